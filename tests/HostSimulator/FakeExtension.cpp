// A small extension library with the host's entry points and routine arrays,
// used to check the host simulator itself: it fetches typed parameters,
// answers integer, float and text expressions, triggers conditions inside
// actions, queues events and errors from worker threads and asks the host
// for handle calls from there, shows message boxes and calls HostService.
//
// Numbers (see FakeExtension.json):
//   actions     0 Fake_Trigger(int)  1 Fake_Remember(text, int)  2 Fake_QueueEvents(int count, int delay ms)
//               3 Fake_QueueError(text)  4 Fake_ShowBox(text, text)  5 Fake_LateRequest(int delay ms)
//               6 Fake_ReportNow(text)  7 Fake_RememberFloat(float)
//   conditions  0 OnError  1 OnTick  2 Fake_Equal(int, int)  3 OnNever (answers false)
//   expressions 0 Fake_ErrorText  1 Fake_Sum(int, int)  2 Fake_Remembered  3 Fake_Half(float)
//               4 Fake_Settings  5 Fake_Concat(text, text)  6 Fake_Number
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostInterface.h"

using namespace Marrowkit;

namespace {

// One instance's data, shared by the host's calls and the worker threads. Workers queue errors or
// events under the mutex and then ask for a handle call; HandleRunObject delivers them as
// conditions, and expressions read the values back. The queueing workers own a share of it, so it
// can outlive DestroyRunObject. The fields text, number, real and settings are used without the
// lock, by host calls only.
struct State {
  RunObject* ro = nullptr;
  std::mutex mutex;  // guards the queues and `alive`
  bool alive = true;
  std::deque<std::u16string> errors;
  int events = 0;
  std::u16string text;
  std::int32_t number = 0;
  float real = 0;
  std::uint8_t settings = 0;
};

using BoxHandler = void(MK_STDCALL*)(const char16_t*, const char16_t*, int);
// One handler for the whole library, not one per instance; null until the host sets it.
BoxHandler boxHandler = nullptr;
void* moduleHandle = nullptr;

// The extension field points to a heap-allocated shared_ptr, not to the State itself, and is valid
// only between CreateRunObject and DestroyRunObject. Callers copy the pointer, which keeps the
// State alive for the rest of their call.
std::shared_ptr<State>& StateOf(RunObject* ro) {
  return *reinterpret_cast<std::shared_ptr<State>*>(ro->extension);
}

// The call names no position, so parameters must be fetched in their declared order. Callers use
// one statement per fetch because C++ leaves the evaluation order of function arguments open.
HostWord Fetch(RunObject* ro, FetchKind kind) { return ro->runHeader->fetchParameter(ro, kind, 0); }

// A float travels as its bit pattern in the low 32 bits: 0x3F800000 becomes 1.0, not a large
// number.
float FloatOf(HostWord word) {
  auto bits = static_cast<std::uint32_t>(word);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

HostWord CopyText(RunObject* ro, const std::u16string& text) {
  // Counts the terminating zero as well: three characters need (3 + 1) * 2 = 8 bytes.
  auto bytes = (text.size() + 1) * sizeof(char16_t);
  auto word = ro->runHeader->stringSpace(ro, 0, bytes);
  if (word == 0) return 0;
  std::memcpy(reinterpret_cast<void*>(word), text.c_str(), bytes);
  return word;
}

// Without a handler only a fixed marker goes to stderr; title and text are not printed.
void ShowBox(const char16_t* title, const char16_t* text) {
  if (boxHandler != nullptr) {
    boxHandler(title, text, 1);
    return;
  }
  std::fputs("[box]\n", stderr);
}

// Asks for a handle call unless the instance is gone.
void RequestIfAlive(const std::shared_ptr<State>& state) {
  // The lock is held during the request, so DestroyRunObject, which needs it to clear the flag,
  // cannot finish meanwhile. Callers must not hold the mutex already, as it is not recursive.
  std::lock_guard<std::mutex> hold(state->mutex);
  if (state->alive) state->ro->runHeader->requestHandle(state->ro, 0, 0);
}

HostWord MK_STDCALL RouteAction(RunObject* ro, HostWord, HostWord) {
  auto state = StateOf(ro);
  switch (ro->aceNumber) {
    case 0: {
      auto n = static_cast<std::int32_t>(Fetch(ro, kFetchInteger));
      // The condition is triggered from inside the running action, without going through the
      // queues.
      ro->runHeader->triggerCondition(ro, static_cast<HostWord>(n), 0);
      break;
    }
    case 1: {
      auto text = reinterpret_cast<const char16_t*>(Fetch(ro, kFetchOther));
      auto n = static_cast<std::int32_t>(Fetch(ro, kFetchInteger));
      // Checked only after both fetches, so the integer is consumed even when the text is null.
      if (text == nullptr) {
        ShowBox(u"Fake", u"null text");
        break;
      }
      // Copies the characters, so later expressions don't depend on the host's buffer.
      state->text = text;
      state->number = n;
      break;
    }
    case 2: {
      auto count = static_cast<std::int32_t>(Fetch(ro, kFetchInteger));
      auto delay = static_cast<std::int32_t>(Fetch(ro, kFetchInteger));
      // The thread is detached and outlives this action, so it captures its own share of the
      // state, not the run object.
      std::thread([state, count, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
          // All at once, so that the first one's delivery finds the others queued.
          std::lock_guard<std::mutex> hold(state->mutex);
          state->events += count;
        }
        // Runs after the block above has released the mutex, which RequestIfAlive takes itself. A
        // count of 3 queues three events and makes three requests.
        for (int i = 0; i < count; ++i) RequestIfAlive(state);
      }).detach();
      break;
    }
    case 3: {
      // The text is copied before the thread starts, because the worker runs on after the action
      // has returned.
      std::u16string message = reinterpret_cast<const char16_t*>(Fetch(ro, kFetchOther));
      std::thread([state, message] {
        {
          std::lock_guard<std::mutex> hold(state->mutex);
          state->errors.push_back(message);
        }
        RequestIfAlive(state);
      }).detach();
      break;
    }
    case 4: {
      auto title = reinterpret_cast<const char16_t*>(Fetch(ro, kFetchOther));
      auto text = reinterpret_cast<const char16_t*>(Fetch(ro, kFetchOther));
      ShowBox(title, text);
      break;
    }
    case 5: {
      auto delay = static_cast<std::int32_t>(Fetch(ro, kFetchInteger));
      RunObject* target = ro;
      std::thread([target, delay] {
        // deliberately ignores `alive`: a library that calls late
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        target->runHeader->requestHandle(target, 0, 0);
      }).detach();
      break;
    }
    case 6: {
      std::u16string message = reinterpret_cast<const char16_t*>(Fetch(ro, kFetchOther));
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->errors.push_back(message);
      }
      // Requested with the mutex released, since HandleRunObject locks it too and would block if
      // the host ran it from within this call.
      ro->runHeader->requestHandle(ro, 0, 0);
      break;
    }
    case 7:
      state->real = FloatOf(Fetch(ro, kFetchFloat));
      break;
    default:
      break;
  }
  return 0;
}

// Numbers 0 and 1 answer true because HandleRunObject triggers them only when there is something
// to report. Number 3 falls to the default and answers false.
HostWord MK_STDCALL RouteCondition(RunObject* ro, HostWord, HostWord) {
  switch (ro->aceNumber) {
    case 0:
    case 1:
      return 1;
    case 2: {
      auto a = Fetch(ro, kFetchInteger);
      auto b = Fetch(ro, kFetchInteger);
      return a == b ? 1 : 0;
    }
    default:
      return 0;
  }
}

HostWord MK_STDCALL RouteExpression(RunObject* ro, HostWord word) {
  auto state = StateOf(ro);
  // An expression with parameters must call first once and then next for the following one; both
  // pass on the word the host supplied.
  auto first = [&](FetchKind kind) { return ro->runHeader->fetchFirstExpressionParameter(ro, kind, word); };
  auto next = [&](FetchKind kind) { return ro->runHeader->fetchNextExpressionParameter(ro, kind, word); };
  switch (ro->aceNumber) {
    case 0: {
      std::u16string text;
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        // Reads the front error without removing it, so handlers can ask repeatedly during one
        // delivery. HandleRunObject removes it afterwards. An empty queue gives an empty text.
        if (!state->errors.empty()) text = state->errors.front();
      }
      // The flag marks the returned word as a text pointer; without a flag the result is a plain
      // integer.
      ro->flags |= kFlagTextResult;
      return CopyText(ro, text);
    }
    case 1: {
      auto a = static_cast<std::int32_t>(first(kFetchInteger));
      auto b = static_cast<std::int32_t>(next(kFetchInteger));
      // Going through an unsigned 32-bit value keeps the sign from spreading into a wider word: -3
      // + 1 returns 0xFFFFFFFE.
      return static_cast<std::uint32_t>(a + b);
    }
    case 2:
      ro->flags |= kFlagTextResult;
      return CopyText(ro, state->text);
    case 3: {
      // The result goes back as bits too: 3.0 gives 1.5, returned as 0x3FC00000.
      float half = FloatOf(first(kFetchFloat)) / 2;
      std::uint32_t bits;
      std::memcpy(&bits, &half, sizeof bits);
      ro->flags |= kFlagFloatResult;
      return bits;
    }
    case 4:
      return state->settings;
    case 5: {
      auto a = reinterpret_cast<const char16_t*>(first(kFetchText));
      auto b = reinterpret_cast<const char16_t*>(next(kFetchText));
      ro->flags |= kFlagTextResult;
      // The flag is already set here, so a missing operand still yields a valid, empty text.
      if (a == nullptr || b == nullptr) return CopyText(ro, u"");
      return CopyText(ro, std::u16string(a) + b);
    }
    case 6:
      return static_cast<std::uint32_t>(state->number);
    default:
      return 0;
  }
}

// The three arrays are indexed by number and end in a null entry. The counts in GetRunObjectInfos
// leave that entry out, so a new routine means changing both.
ActionRoutine actions[] = {RouteAction, RouteAction, RouteAction, RouteAction, RouteAction,
                           RouteAction, RouteAction, RouteAction, nullptr};
ConditionRoutine conditions[] = {RouteCondition, RouteCondition, RouteCondition, RouteCondition, nullptr};
ExpressionRoutine expressions[] = {RouteExpression, RouteExpression, RouteExpression, RouteExpression,
                                   RouteExpression, RouteExpression, RouteExpression, nullptr};

}  // namespace

// C linkage keeps the names unmangled for lookup, and default visibility exports them even when
// the build hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::uint32_t MK_STDCALL DllMain(void* module, std::uint32_t reason, void*) {
  // Reason 1 is process attach; only the first module handle is kept.
  if (reason == 1 && moduleHandle == nullptr) moduleHandle = module;
  return 1;
}
EXPORT std::uint32_t MK_STDCALL Initialize(HostRecord*, std::int32_t) {
  const char* mode = std::getenv("HOSTSIM_FAKE_INITIALIZE");
  // Setting the variable to "fail" makes loading report 0xFFFFFFFF; unset or any other value
  // reports 0.
  return mode != nullptr && std::strcmp(mode, "fail") == 0 ? static_cast<std::uint32_t>(-1) : 0;
}
EXPORT std::uint32_t MK_STDCALL Free(HostRecord*) { return 0; }
EXPORT std::uint32_t MK_STDCALL GetInfos(std::int32_t code) { return code == 0 ? 768 : 0; }
EXPORT const char16_t** MK_STDCALL GetDependencies() {
  // Static, so the null-terminated list stays valid after the return.
  static const char16_t* list[] = {u"fake.dat", nullptr};
  return list;
}
EXPORT std::uint32_t MK_STDCALL LoadObject(HostRecord* record, const char16_t*, void* settings, std::int32_t) {
  record->hostService(settings, 18, 0, 0, 0);
  return 0;
}
EXPORT void MK_STDCALL UnloadObject(HostRecord*, void*, std::int32_t) {}
EXPORT std::uint32_t MK_STDCALL GetRunObjectDataSize(HostRecord*, void*) { return 188; }
EXPORT std::uint32_t MK_STDCALL GetRunObjectInfos(HostRecord*, InfoRecord* info) {
  info->conditions = conditions;
  info->actions = actions;
  info->expressions = expressions;
  info->conditionCount = 4;
  info->actionCount = 8;
  info->expressionCount = 7;
  info->settingsSize = 25;
  info->value24 = 100;
  // Copies exactly four characters, without a terminating zero.
  std::memcpy(&info->identifier, "FAKE", 4);
  info->buildNumber = 1;
  return 1;
}
EXPORT std::uint32_t MK_STDCALL CreateRunObject(RunObject* ro, void* settings, void*) {
  // The settings block must reach at least one byte past its leading bytes, since that byte is
  // read here.
  auto* holder = new std::shared_ptr<State>(std::make_shared<State>());
  (*holder)->ro = ro;
  (*holder)->settings = static_cast<std::uint8_t*>(settings)[kSettingsLeadingBytes];
  ro->extension = reinterpret_cast<Extension*>(holder);
  return 0;
}
EXPORT std::uint32_t MK_STDCALL DestroyRunObject(RunObject* ro, std::int32_t) {
  // The field is cleared at the end, so a second call does nothing.
  if (ro->extension == nullptr) return 0;
  auto* holder = reinterpret_cast<std::shared_ptr<State>*>(ro->extension);
  {
    // The block ends before the delete, because dropping the last share destroys the mutex, which
    // must not be locked then. Workers that still hold a share find alive false and make no
    // request.
    std::lock_guard<std::mutex> hold((*holder)->mutex);
    (*holder)->alive = false;
  }
  delete holder;
  ro->extension = nullptr;
  return 0;
}
// Delivers at most one error and one event per call and returns 1 once both queues are empty. With
// three events queued and nothing else, successive calls return 0, 0 and 1.
EXPORT std::uint32_t MK_STDCALL HandleRunObject(RunObject* ro) {
  auto state = StateOf(ro);
  bool error = false, event = false;
  {
    // Only a snapshot is taken under the lock. The triggers run without it, because the error
    // expression locks the same mutex.
    std::lock_guard<std::mutex> hold(state->mutex);
    error = !state->errors.empty();
    event = state->events > 0;
  }
  if (error) {
    ro->runHeader->triggerCondition(ro, 0, 0);  // the handlers read the error meanwhile
    std::lock_guard<std::mutex> hold(state->mutex);
    // Workers add only at the back, so the front is still the error just delivered.
    state->errors.pop_front();
  }
  if (event) {
    {
      std::lock_guard<std::mutex> hold(state->mutex);
      // An event carries no data for handlers to read, so unlike an error it is taken off before
      // its trigger.
      --state->events;
    }
    ro->runHeader->triggerCondition(ro, 1, 0);
  }
  // Looks at the queues again, as workers or handlers may have added to them since the snapshot.
  std::lock_guard<std::mutex> hold(state->mutex);
  return state->errors.empty() && state->events == 0 ? 1 : 0;
}
#ifndef FAKE_WITHOUT_PAUSE
// Defining FAKE_WITHOUT_PAUSE builds a library that lacks this export.
EXPORT std::uint32_t MK_STDCALL PauseRunObject(RunObject*) { return 0; }
#endif
EXPORT std::uint32_t MK_STDCALL ContinueRunObject(RunObject*) { return 0; }
#ifndef FAKE_WITHOUT_BOX_HANDLER
// When this export is compiled out, the handler stays null and ShowBox writes to stderr.
EXPORT void MK_STDCALL MarrowkitSetMessageBoxHandler(BoxHandler handler) { boxHandler = handler; }
#endif
