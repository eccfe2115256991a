// A host in a library: loads an extension library, builds the host's records
// and run-header routines, and drives instances of the extension's object the
// way the game-creation tool's runtime does. Used by the tests and by the
// event-script runner tarnwick-run.
//
// Threads: every member is for the host's thread (the thread that created the
// Instance), except that the extension may call RequestHandle from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "HostInterface.h"

namespace hostsim {

using namespace std::chrono_literals;

// Why a library could not be used.
struct LoadError : std::runtime_error {
  enum class Reason {
    CannotOpen,        // the system loader failed (missing file, not a library of this ABI,
                       // unresolved symbol, or on Windows an entry point that refused the attach)
    MissingExport,     // one of the entry points is not exported
    InitializeFailed,  // Initialize answered non-zero
  };
  LoadError(Reason reason, const std::string& what) : std::runtime_error(what), reason(reason) {}
  Reason reason;
};

struct MessageBox {
  std::u16string title;
  std::u16string text;
  int icon = 0;  // 0 none, 1 error
};

// One call the library made to the host record's HostService routine.
struct HostServiceCall {
  void* first = nullptr;  // the record it passed (LoadObject passes its settings record)
  Marrowkit::HostWord code = 0;
  Marrowkit::HostWord arguments[3] = {0, 0, 0};
};

// One loaded copy of an extension library. Loading the same path twice gives
// the same copy (the system loader shares it); its attach runs once per copy.
// A copy is never unloaded: worker threads of the extension may still run its
// code after the host is done with it, so it stays mapped until the process
// ends.
class Library {
 public:
  // On Linux dlopen (RTLD_NOW | RTLD_LOCAL), then DllMain(handle, 1, NULL) on
  // a new copy; on Windows LoadLibraryW, whose loader runs the DLL's entry
  // point itself (no DllMain export is needed there). Throws LoadError.
  explicit Library(std::filesystem::path path);
  ~Library();  // calls Free when Initialize succeeded
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  void* Handle() const;

  // The entry points, with the host's records.
  std::int32_t Initialize();
  bool Initialized() const { return initialized_; }
  std::int32_t Free();
  std::uint32_t GetInfos(std::int32_t code);
  const char16_t* const* Dependencies();
  Marrowkit::InfoRecord RunObjectInfos();  // GetRunObjectInfos into a fresh zeroed record
  std::int32_t RunObjectInfosAnswer() const { return lastInfosAnswer_; }
  std::int32_t GetRunObjectDataSize();
  // Also UnloadObject afterwards. The settings record stays until the next
  // LoadObject, so the HostService calls that name it can still be read.
  std::int32_t LoadObject(std::uint8_t checkboxBits = 0);
  void* Symbol(const char* name);  // dlsym / GetProcAddress in this copy; null when missing
  Marrowkit::HostRecord* Record();

  // HostService calls of this copy, in order.
  const std::vector<HostServiceCall>& HostServiceCalls();
  // Message boxes this copy showed, when it exports its handler installer
  // (otherwise the copy writes them to standard error itself).
  std::vector<MessageBox> MessageBoxes();
  void ClearMessageBoxes();
  bool CapturesMessageBoxes() const;
  // Also called, on the showing thread, for every captured box.
  void OnMessageBox(std::function<void(const MessageBox&)> observer);

  struct Copy;  // one loaded copy, shared by every Library on it

 private:
  friend class Instance;
  const Marrowkit::InfoRecord& InstanceInfos();  // cached for instances

  std::filesystem::path path_;
  std::shared_ptr<Copy> copy_;
  bool initialized_ = false;
  bool haveInfos_ = false;
  std::int32_t lastInfosAnswer_ = 0;
  Marrowkit::InfoRecord infos_{};
  std::vector<std::uint8_t> loadSettings_;  // the last LoadObject's settings record
};

// A parameter the host answers to a fetch: an integer, a float (answered as
// its bits), a text (answered as a pointer to a zero-terminated copy the host
// owns during the call) or a null text pointer.
using Param = std::variant<std::int32_t, float, std::u16string, std::nullptr_t>;

enum class AceKind { Action, Condition, Expression };

// One fetch a routine made during a call.
struct Fetch {
  enum class Routine { Parameter, FirstExpressionParameter, NextExpressionParameter };
  Routine routine = Routine::Parameter;
  std::int32_t kind = 0;           // the kind it asked for
  Marrowkit::HostWord word = 0;    // the expression's parameter word it passed
};

// What one ACE call did.
struct CallRecord {
  static constexpr std::size_t kMaxFetches = 32;
  AceKind kind = AceKind::Action;
  int number = 0;
  std::size_t given = 0;             // parameters the caller supplied
  std::size_t fetchCount = 0;        // fetches made (may exceed kMaxFetches; then only the first are kept)
  Fetch fetches[kMaxFetches];
  std::size_t overFetches = 0;       // fetches past the supplied parameters (answered 0)
  Marrowkit::HostWord answer = 0;    // the routine's 32-bit answer
  std::uint16_t flags = 0;           // RunObject flags after the call
  std::vector<std::int32_t> Kinds() const;
};

// One placed object of the extension in a running frame: its RunObject, run
// header and settings record, created with CreateRunObject.
class Instance {
 public:
  // Initializes the library first when that was not done (LoadError when it
  // fails). checkboxBits is byte 24 of the settings record.
  explicit Instance(Library& library, std::uint8_t checkboxBits = 0);
  ~Instance();  // Destroy, when not done yet
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void Destroy();  // DestroyRunObject; later calls do nothing
  // DestroyRunObject now, even from inside a call of the library (in a
  // handler of an event it triggered), as a host that frees the object in
  // the middle of its events. Later ACE and handle calls throw.
  void DestroyAtOnce();
  bool Destroyed() const { return destroyed_; }

  // Calls by number through the routine arrays. Numbers at or past the end
  // of an array are called through its first slot (every slot holds the same
  // routine), so out-of-range numbers reach the library's fallbacks.
  void Action(int number, const std::vector<Param>& params = {});
  bool Condition(int number, const std::vector<Param>& params = {});
  std::int32_t ExpressionInt(int number, const std::vector<Param>& params = {});
  float ExpressionFloat(int number, const std::vector<Param>& params = {});
  // Reads the answer as a text block the host handed out during the call;
  // throws std::logic_error when the answer is anything else.
  std::u16string ExpressionText(int number, const std::vector<Param>& params = {});
  Marrowkit::HostWord ExpressionRaw(int number, const std::vector<Param>& params = {});
  Marrowkit::HostWord ConditionRaw(int number, const std::vector<Param>& params = {});

  const CallRecord& LastCall() const { return lastCall_; }
  // With recording on, every call (nested ones included, in completion order).
  void RecordCalls(bool on) { recordCalls_ = on; }
  const std::vector<CallRecord>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // TriggerCondition: every number in order, and handlers. A handler for n
  // runs when the extension triggers n and the condition routine for n then
  // answers true, as the host evaluates an event; handlers may call ACEs. An
  // exception thrown by a handler is kept and rethrown when the outermost
  // call of this Instance returns.
  const std::vector<int>& Triggered() const { return triggered_; }
  void ClearTriggered() { triggered_.clear(); }
  void On(int condition, std::function<void()> handler);
  bool HasHandler(int condition) const;
  // Called for every TriggerCondition before the handlers (whether or not any).
  void OnEveryTrigger(std::function<void(int condition)> observer);

  // HandleRunObject once; the answer's low 16 bits.
  std::int32_t HandleOnce();
  std::int32_t LastHandleAnswer() const { return lastHandleAnswer_; }
  int HandleCount() const { return handleCount_; }
  bool HandleDue() const;
  int RequestHandleCount() const;
  // The host's frame loop: call HandleRunObject whenever a call is due or the
  // last call answered 0. Idle (true) when the last answer was 1, no call is
  // due and nothing arrived for `quiet`; false when `timeout` passes first.
  bool RunUntilIdle(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet = 200ms);
  // Frames until `condition` is triggered (counting from this call); false on timeout.
  bool RunUntilTriggered(int condition, std::chrono::milliseconds timeout);

  // Host-only routines called from another thread, and run-header calls that
  // reached this instance after Destroy.
  int WrongThreadCalls() const;
  int LateCalls() const;
  std::size_t StringSpaceBlocks() const;  // blocks handed out and not yet freed
  // A host without room: every request for string space answers 0 until cleared.
  void RefuseStringSpace(bool refuse) { refuseStringSpace_ = refuse; }

  Marrowkit::RunObject& Object();
  const std::uint8_t* SettingsRecord() const;
  Library& Owner() { return library_; }

  struct Block;  // the host-side memory of the instance

 private:
  friend struct Routines;
  struct Frame;
  Marrowkit::HostWord Call(AceKind kind, int number, const std::vector<Param>& params);
  void Enter();
  void Leave();
  bool RunFrames(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet, bool stopWhenIdle);
  void TriggerFromLibrary(int condition);
  Marrowkit::HostWord FetchFromLibrary(Fetch::Routine routine, std::int32_t kind, Marrowkit::HostWord word);
  Marrowkit::HostWord StringSpaceFromLibrary(std::size_t bytes);
  void FreeStringSpace();
  bool OwnsText(Marrowkit::HostWord word, std::size_t* units) const;

  Library& library_;
  Block* block_;  // kept for the life of the process (see Library)
  Marrowkit::InfoRecord infos_{};
  bool destroyed_ = false;
  bool pendingDestroy_ = false;
  int depth_ = 0;
  static constexpr int kNoCondition = -1000000;
  int waitingFor_ = kNoCondition;
  bool waitHit_ = false;
  std::vector<Frame> frames_;
  CallRecord lastCall_;
  bool recordCalls_ = false;
  std::vector<CallRecord> calls_;
  std::vector<int> triggered_;
  std::map<int, std::vector<std::function<void()>>> handlers_;
  std::function<void(int)> everyTrigger_;
  std::exception_ptr handlerError_;
  struct Space;
  std::vector<Space> spaces_;
  bool refuseStringSpace_ = false;
  std::int32_t lastHandleAnswer_ = -1;
  int handleCount_ = 0;
};

// Run-header calls that reached a destroyed instance of any library.
int LateCallsAnywhere();

// UTF-8 <-> UTF-16 for hosts and tests (malformed input becomes U+FFFD).
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view wide);

}  // namespace hostsim
