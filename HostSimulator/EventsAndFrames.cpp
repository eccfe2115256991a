// Events and frames: conditions the library triggers and the handlers that
// take them, handle requests from any thread, and the host's frame loop that
// calls HandleRunObject until the object is idle or a condition arrives.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "HostSimulator.h"
#include "InstanceBlock.h"
#include "LibraryCopy.h"

namespace hostsim {

using Marrowkit::HostWord;
using Marrowkit::RunObject;

std::atomic<int> lateAnywhere{0};

namespace {
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

HostWord MK_STDCALL Routines::RequestHandle(RunObject* ro, HostWord, HostWord) {
  Instance::Block* block = BlockOf(ro);
  if (block == nullptr) return 0;
  if (block->destroyed.load()) {
    ++block->late;
    ++lateAnywhere;
    return 0;
  }
  ++block->requests;
  // The arrival time is stored before the due flag, so whoever sees the flag set also finds a time
  // at least this recent.
  block->lastArrival.store(NowNanos());
  {
    // Setting the flag under the mutex keeps the wake-up from falling between a waiter's test of
    // the flag and its going to sleep.
    std::lock_guard<std::mutex> hold(block->mutex);
    block->due.store(true);
  }
  block->arrived.notify_all();
  return 0;
}

HostWord MK_STDCALL Routines::TriggerCondition(RunObject* ro, HostWord condition, HostWord) {
  Instance* owner = HostSide(ro);
  if (owner == nullptr) return 0;
  try {
    owner->TriggerFromLibrary(static_cast<int>(static_cast<std::int32_t>(condition)));
  } catch (...) {
  }
  return 0;
}

void Instance::On(int condition, std::function<void()> handler) {
  handlers_[condition].push_back(std::move(handler));
}

bool Instance::HasHandler(int condition) const { return handlers_.count(condition) != 0; }

void Instance::OnEveryTrigger(std::function<void(int)> observer) { everyTrigger_ = std::move(observer); }

void Instance::TriggerFromLibrary(int condition) {
  triggered_.push_back(condition);
  // Noted before handlers are looked up, so a wait ends even for a condition that has no handler
  // or whose routine answers false.
  if (condition == waitingFor_) waitHit_ = true;
  try {
    if (everyTrigger_) everyTrigger_(condition);
    auto found = handlers_.find(condition);
    if (found == handlers_.end()) return;
    // The host evaluates the event: the condition routine first.
    if (!Condition(condition)) return;
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      // A handler may add another one for the same condition, which can move the vector's
      // elements. The index and the copy keep the running handler alive, and a handler added this
      // way still runs in this pass.
      std::function<void()> handler = found->second[i];
      handler();
    }
  } catch (...) {
    // Only the first error is kept. Leave throws it once the outermost call has ended, so that it
    // does not unwind through the library's code.
    if (!handlerError_) handlerError_ = std::current_exception();
  }
}

std::int32_t Instance::HandleOnce() {
  // Cleared before the call, so a request made while the library is running stays due for another
  // one.
  block_->due.store(false);
  Enter();
  auto answer = static_cast<std::int32_t>(library_.copy_->handleRunObject(&Object()) & 0xFFFF);
  lastHandleAnswer_ = answer;
  ++handleCount_;
  Leave();
  return answer;
}

bool Instance::HandleDue() const { return block_->due.load(); }

int Instance::RequestHandleCount() const { return block_->requests.load(); }

int Instance::WrongThreadCalls() const { return block_->wrongThread.load(); }

int Instance::LateCalls() const { return block_->late.load(); }

bool Instance::RunFrames(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet,
                         bool stopWhenIdle) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto lastActivity = Clock::now();
  for (;;) {
    // Tested before the deadline, so a condition that arrived during the last call counts even if
    // time has run out.
    if (waitHit_) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (destroyed_) return stopWhenIdle;
    // An answer of 1 rests the object until a request comes. After 0 it is called again following
    // a pause of at most 1 ms, and after other answers without a pause.
    if (block_->due.load() || lastHandleAnswer_ != 1) {
      HandleOnce();
      lastActivity = Clock::now();
      if (lastHandleAnswer_ == 0 && !block_->due.load()) {
        // the next frame
        std::unique_lock<std::mutex> hold(block_->mutex);
        block_->arrived.wait_for(hold, 1ms, [&] { return block_->due.load(); });
      }
      continue;
    }
    auto arrival = Clock::time_point(std::chrono::nanoseconds(block_->lastArrival.load()));
    // A request may have stored its arrival but not yet its due flag. Taking the later time keeps
    // the quiet period from ending in that gap.
    auto since = std::max(lastActivity, arrival);
    if (stopWhenIdle && now - since >= quiet) return true;
    auto until = stopWhenIdle ? std::min(since + quiet, deadline) : deadline;
    std::unique_lock<std::mutex> hold(block_->mutex);
    block_->arrived.wait_until(hold, until, [&] { return block_->due.load(); });
  }
}

bool Instance::RunUntilIdle(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
  waitingFor_ = kNoCondition;
  waitHit_ = false;
  return RunFrames(timeout, quiet, true);
}

bool Instance::RunUntilTriggered(int condition, std::chrono::milliseconds timeout) {
  waitingFor_ = condition;
  waitHit_ = false;
  bool hit = false;
  try {
    hit = RunFrames(timeout, 0ms, false);
  } catch (...) {
    waitingFor_ = kNoCondition;
    throw;
  }
  // A run that ended by timeout or by the object's destruction reports false.
  hit = hit && waitHit_;
  waitingFor_ = kNoCondition;
  waitHit_ = false;
  return hit;
}

int LateCallsAnywhere() { return lateAnywhere.load(); }

}  // namespace hostsim
