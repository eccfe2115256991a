/*
 * Forwards calls to the routines in the RunObject's header and gets host-owned text blocks for
 * expression results. CopyText goes through FillText, which asks the host for a block and answers
 * its address as a host word. RequestHandle and Cut share linkMutex_, so a request from another
 * thread either finishes before the cut or sees cut_ and does nothing.
 */
#include "HostRuntime.h"

#include <cstring>
#include <limits>

namespace Marrowkit {

void HostRuntime::TriggerCondition(int condition) const {
  // cut_ is read without the lock because this and Cut both run on the host thread.
  if (cut_) return;
  Header()->triggerCondition(runObject_, static_cast<HostWord>(condition), 0);
}

HostWord HostRuntime::CopyText(std::u16string_view text) const {
  return FillText(text.size(), [text](char16_t* out) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    return text.size();
  });
}

HostWord HostRuntime::FillText(std::size_t capacity, const std::function<std::size_t(char16_t*)>& fill) const {
  // The block's size is a host word: a longer text gets none, as when the
  // host has no room for it.
  if (cut_ || capacity >= std::numeric_limits<HostWord>::max() / sizeof(char16_t)) return 0;
  // One extra unit holds the terminator: a capacity of 5 asks for 12 bytes.
  const std::size_t bytes = (capacity + 1) * sizeof(char16_t);
  const HostWord block = Header()->stringSpace(runObject_, 0, static_cast<HostWord>(bytes));
  if (block == 0) return 0;
  auto* out = reinterpret_cast<char16_t*>(block);
  // The terminator goes where fill stopped, so a count above capacity would write past the block.
  out[fill(out)] = u'\0';
  return block;
}

HostWord HostRuntime::FetchParameter(FetchKind kind) const {
  return Header()->fetchParameter(runObject_, static_cast<HostWord>(kind), 0);
}

HostWord HostRuntime::FetchFirstExpressionParameter(FetchKind kind, HostWord word) const {
  return Header()->fetchFirstExpressionParameter(runObject_, static_cast<HostWord>(kind), word);
}

HostWord HostRuntime::FetchNextExpressionParameter(FetchKind kind, HostWord word) const {
  return Header()->fetchNextExpressionParameter(runObject_, static_cast<HostWord>(kind), word);
}

void HostRuntime::RequestHandle() const {
  std::lock_guard<std::mutex> hold(linkMutex_);
  if (cut_) return;
  Header()->requestHandle(runObject_, 0, 0);
}

void HostRuntime::Cut() {
  std::lock_guard<std::mutex> hold(linkMutex_);
  cut_ = true;
}

}  // namespace Marrowkit
