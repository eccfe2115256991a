// An instance's link to the host: the run-header routines it may call, and the
// parameter words of the ACE call in progress.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "HostInterface.h"

namespace Marrowkit {

class HostRuntime {
 public:
  explicit HostRuntime(RunObject* runObject) : runObject_(runObject) {}

  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Host thread only.
  RunObject* Object() const { return runObject_; }
  void TriggerCondition(int condition) const;
  // A host-owned copy of the text, zero-terminated, as an expression result.
  HostWord CopyText(std::u16string_view text) const;
  // A host-owned text written in place, for a long one: a block of capacity
  // units and a terminator, fill writes into it and returns how many units
  // it wrote (at most capacity), and the terminator follows them.
  HostWord FillText(std::size_t capacity, const std::function<std::size_t(char16_t*)>& fill) const;
  HostWord FetchParameter(FetchKind kind) const;
  HostWord FetchFirstExpressionParameter(FetchKind kind, HostWord word) const;
  HostWord FetchNextExpressionParameter(FetchKind kind, HostWord word) const;

  void StoreParameterWords(HostWord first, HostWord second) {
    parameterWords_[0] = first;
    parameterWords_[1] = second;
  }

  // Any thread. Does nothing once the link is cut.
  void RequestHandle() const;

  // Called when the host destroys the instance: afterwards no routine reaches
  // the RunObject, which the host may free.
  void Cut();
  // Host thread only (Cut is called there too).
  bool IsCut() const { return cut_; }

 private:
  RunHeader* Header() const { return runObject_->runHeader; }

  RunObject* runObject_;
  HostWord parameterWords_[2] = {0, 0};
  mutable std::mutex linkMutex_;  // guards the link against Cut from another call
  bool cut_ = false;
};

}  // namespace Marrowkit
