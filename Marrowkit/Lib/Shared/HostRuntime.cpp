#include "HostRuntime.h"

#include <cstring>

namespace Marrowkit {

void HostRuntime::TriggerCondition(int condition) const {
  if (cut_) return;
  Header()->triggerCondition(runObject_, static_cast<HostWord>(condition), 0);
}

HostWord HostRuntime::CopyText(std::u16string_view text) const {
  if (cut_) return 0;
  const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
  const HostWord block = Header()->stringSpace(runObject_, 0, static_cast<HostWord>(bytes));
  if (block == 0) return 0;
  auto* out = reinterpret_cast<char16_t*>(block);
  if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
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
