// The host simulator against a small extension library of its own: loading,
// the entry points, parameter fetching, conditions triggered inside calls,
// handle calls asked for from worker threads, message boxes per copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Definition.h"
#include "HostSimulator.h"

using namespace hostsim;
using namespace std::chrono_literals;
using Routine = Fetch::Routine;

namespace {

// These values are the numbers passed to the library as action, condition and expression numbers,
// so their order has to match the library's own tables. A new entry in the middle would shift
// those after it; the totals 8, 4 and 7 are checked against the info record below.
enum { Trigger = 0, Remember, QueueEvents, QueueError, ShowBox, LateRequest, ReportNow, RememberFloat };
enum { OnError = 0, OnTick, Equal, OnNever };
enum { ErrorText = 0, Sum, Remembered, Half, Settings, Concat, Number };

// Created on first use and never deleted, so it outlives each instance made from it. Tests that
// use it share its records, such as message boxes and host service calls; they must clear them or
// compare with an earlier count.
Library& Fake() {
  static Library* library = new Library(FAKE_LIBRARY);
  return *library;
}

// Only the first fetchCount entries of fetches are read, which keeps the order in which the
// library asked.
std::vector<Routine> RoutinesOf(const CallRecord& call) {
  std::vector<Routine> routines;
  for (std::size_t i = 0; i < call.fetchCount; ++i) routines.push_back(call.fetches[i].routine);
  return routines;
}

TEST(HostSimulatorLoading, FailuresNameTheirReason) {
  struct Case {
    const char* path;
    LoadError::Reason reason;
    const char* mentions;
  } cases[] = {
      {"/nonexistent/Nothing.mfx", LoadError::Reason::CannotOpen, "Nothing.mfx"},
      {FAKE_INCOMPLETE_LIBRARY, LoadError::Reason::MissingExport, "PauseRunObject"},
  };
  for (const Case& c : cases) {
    // ADD_FAILURE is reached only when the constructor returns; it records the failure without
    // throwing, so it can't be mistaken for the LoadError.
    try {
      Library library(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const LoadError& e) {
      EXPECT_EQ(e.reason, c.reason) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }

  ::setenv("HOSTSIM_FAKE_INITIALIZE", "fail", 1);
  // Loading has to succeed even with the variable set, as it stands outside the try block. The
  // failure is expected only when the first instance is created.
  Library library(FAKE_LIBRARY);
  try {
    Instance instance(library);
    ADD_FAILURE() << "an instance was created without a successful Initialize";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.reason, LoadError::Reason::InitializeFailed);
  }
  ::unsetenv("HOSTSIM_FAKE_INITIALIZE");
  // A failed attempt must not leave the library marked as initialized.
  EXPECT_FALSE(library.Initialized());
}

TEST(HostSimulatorLibrary, AnswersTheEntryPointsWithTheHostRecords) {
  Library& library = Fake();
  EXPECT_EQ(library.GetInfos(0), 768u);
  EXPECT_EQ(library.GetInfos(3), 0u);
  // The list ends with a null pointer: with one dependency, index 0 is its name and index 1 is
  // null.
  const char16_t* const* dependencies = library.Dependencies();
  ASSERT_NE(dependencies, nullptr);
  EXPECT_EQ(std::u16string(dependencies[0]), u"fake.dat");
  EXPECT_EQ(dependencies[1], nullptr);
  EXPECT_EQ(library.GetRunObjectDataSize(), 188);

  Marrowkit::InfoRecord info = library.RunObjectInfos();
  EXPECT_EQ(library.RunObjectInfosAnswer(), 1);
  EXPECT_EQ(info.actionCount, 8);
  EXPECT_EQ(info.conditionCount, 4);
  EXPECT_EQ(info.expressionCount, 7);
  EXPECT_EQ(info.settingsSize, 25);
  // The identifier is compared as four bytes in memory order, with an explicit length because no
  // terminator follows them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.identifier), 4), "FAKE");

  // The library is shared between tests, so the new call is found by growth of the list, not by
  // its absolute size. The ASSERT also guards back() against an empty list.
  const std::size_t before = library.HostServiceCalls().size();
  EXPECT_EQ(library.LoadObject(3), 0);
  ASSERT_EQ(library.HostServiceCalls().size(), before + 1);
  const HostServiceCall& call = library.HostServiceCalls().back();
  EXPECT_EQ(call.code, 18u);
  EXPECT_NE(call.first, nullptr);
  EXPECT_EQ(call.arguments[0], 0u);
}

TEST(HostSimulatorInstance, AnswersFetchesInOrderWithTheirKinds) {
  Instance instance(Fake(), 0x02);
  EXPECT_EQ(instance.ExpressionInt(Settings), 2);  // checkbox byte of the settings record

  instance.Action(Remember, {u"kept text", 41});
  // The text is fetched with kind -1 and the integer with kind 0, both through Parameter. The
  // expressions below go through the first/next pair instead, where text has kind 1 and a float
  // kind 2.
  EXPECT_EQ(instance.LastCall().Kinds(), (std::vector<std::int32_t>{-1, 0}));
  EXPECT_EQ(RoutinesOf(instance.LastCall()), (std::vector<Routine>{Routine::Parameter, Routine::Parameter}));
  EXPECT_EQ(instance.ExpressionText(Remembered), u"kept text");
  EXPECT_EQ(instance.Object().flags & Marrowkit::kFlagTextResult, Marrowkit::kFlagTextResult);
  EXPECT_EQ(instance.ExpressionInt(Number), 41);
  // The result flags describe the latest answer only: the integer 41 must clear the text flag that
  // the previous expression set.
  EXPECT_EQ(instance.Object().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult), 0);

  EXPECT_EQ(instance.ExpressionInt(Sum, {-5, 12}), 7);
  EXPECT_EQ(RoutinesOf(instance.LastCall()),
            (std::vector<Routine>{Routine::FirstExpressionParameter, Routine::NextExpressionParameter}));
  // 1.5 is exact in binary floating point, so a plain equality check is enough.
  EXPECT_EQ(instance.ExpressionFloat(Half, {3.0f}), 1.5f);
  EXPECT_EQ(instance.LastCall().Kinds(), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(instance.LastCall().flags & Marrowkit::kFlagFloatResult, Marrowkit::kFlagFloatResult);
  EXPECT_EQ(instance.ExpressionText(Concat, {u"ab", u"cd"}), u"abcd");
  EXPECT_EQ(instance.LastCall().Kinds(), (std::vector<std::int32_t>{1, 1}));

  // Fewer parameters than fetches: the rest are answered 0 and counted.
  EXPECT_EQ(instance.ExpressionInt(Sum, {4}), 4);
  // Sum fetches twice but was given one value: 4 + 0 = 4, with one parameter given and one fetch
  // too many.
  EXPECT_EQ(instance.LastCall().given, 1u);
  EXPECT_EQ(instance.LastCall().overFetches, 1u);

  EXPECT_TRUE(instance.Condition(Equal, {3, 3}));
  EXPECT_FALSE(instance.Condition(Equal, {3, 4}));

  // A null text pointer reaches the library as 0.
  Fake().ClearMessageBoxes();
  // The library reports the null pointer with a message box, so the boxes of the shared library
  // are cleared first and exactly one is expected.
  instance.Action(Remember, {nullptr, 1});
  ASSERT_EQ(Fake().MessageBoxes().size(), 1u);
  EXPECT_EQ(Fake().MessageBoxes()[0].text, u"null text");

  // An integer answer is no text the host handed out.
  EXPECT_THROW(instance.ExpressionText(Number), std::logic_error);
  // Numbers past the array still reach the library's routine.
  EXPECT_EQ(instance.ExpressionInt(40), 0);
  EXPECT_EQ(instance.Object().aceNumber, 40);
  EXPECT_EQ(instance.WrongThreadCalls(), 0);
}

TEST(HostSimulatorInstance, RunsHandlersOfTriggeredConditionsInsideTheCall) {
  Instance instance(Fake());
  instance.Action(Remember, {u"inner", 9});
  std::vector<std::int32_t> seen;
  // The handler evaluates expressions while the Trigger action is still running, so this checks
  // that calls into one instance can nest.
  instance.On(OnTick, [&] {
    seen.push_back(instance.ExpressionInt(Number));
    EXPECT_EQ(instance.ExpressionText(Remembered), u"inner");
  });
  bool neverRan = false;
  instance.On(OnNever, [&] { neverRan = true; });

  instance.Action(Trigger, {OnTick});
  instance.Action(Trigger, {OnNever});
  instance.Action(Trigger, {OnError});  // no handler: recorded only
  EXPECT_EQ(seen, (std::vector<std::int32_t>{9}));
  EXPECT_FALSE(neverRan) << "the event runs only when its condition routine answers true";
  // The record lists each triggered condition in order, whether or not its handler ran: OnNever
  // was answered false and OnError had no handler yet.
  EXPECT_EQ(instance.Triggered(), (std::vector<int>{OnTick, OnNever, OnError}));
  EXPECT_EQ(instance.Object().aceNumber, Trigger) << "nested calls restore the outer number";

  instance.On(OnError, [] { throw std::runtime_error("from a handler"); });
  // The exception has to pass through the running action and come out at its caller, not vanish
  // inside the library call.
  EXPECT_THROW(instance.Action(Trigger, {OnError}), std::runtime_error);
  instance.Action(Trigger, {OnTick});  // the instance goes on working
  // One entry dates from before the exception and one from after it.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(HostSimulatorInstance, MakesHandleCallsThatWorkerThreadsAskFor) {
  Instance instance(Fake());
  std::u16string delivered;
  // The error text is read inside the handler because it is expected to be available while the
  // error event runs.
  instance.On(OnError, [&] { delivered = instance.ExpressionText(ErrorText); });

  instance.Action(QueueEvents, {3, 30});
  instance.Action(QueueError, {u"from a worker"});
  EXPECT_TRUE(instance.RunUntilIdle(5s, 200ms));
  EXPECT_EQ(delivered, u"from a worker") << "read while the error event runs";
  // Triggered() is called twice here, which is valid only as long as it returns a reference to one
  // container and not a copy.
  EXPECT_EQ(std::count(instance.Triggered().begin(), instance.Triggered().end(), OnTick), 3);
  // Three ticks and one error need at least four requests; the check is a lower bound, so extra
  // requests do no harm.
  EXPECT_GE(instance.RequestHandleCount(), 4);
  EXPECT_FALSE(instance.HandleDue());
  EXPECT_EQ(instance.LastHandleAnswer(), 1);

  // Without this, the three earlier ticks would still be in the record when the next wait looks
  // for one.
  instance.ClearTriggered();
  instance.Action(QueueEvents, {1, 100});
  EXPECT_TRUE(instance.RunUntilTriggered(OnTick, 5s));
  // Nothing triggers OnNever, so this wait uses up its 100 ms and answers false.
  EXPECT_FALSE(instance.RunUntilTriggered(OnNever, 100ms));

  // An error reported on the host's thread waits for the next handle call.
  instance.Action(ReportNow, {u"later"});
  // The handle call stays due until HandleOnce makes it; only then does the OnError handler
  // replace the text left in delivered by the worker's error.
  EXPECT_TRUE(instance.HandleDue());
  EXPECT_EQ(instance.HandleOnce(), 1);
  EXPECT_EQ(delivered, u"later");
}

TEST(HostSimulatorInstance, CountsRequestsThatArriveAfterDestruction) {
  Instance instance(Fake());
  // This counter spans instances, so the test compares it with its value at the start and not with
  // zero.
  const int before = LateCallsAnywhere();
  instance.Action(LateRequest, {50});
  // The instance has to be gone before the delayed request arrives, so nothing may wait between
  // the action and this call.
  instance.Destroy();
  instance.Destroy();  // a second destruction does nothing
  // Polls for up to about a second (100 times 10 ms) and stops as soon as the late request is
  // counted.
  for (int i = 0; i < 100 && instance.LateCalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(instance.LateCalls(), 1);
  EXPECT_EQ(LateCallsAnywhere(), before + 1);
  EXPECT_THROW(instance.Action(Remember, {u"x", 1}), std::logic_error);
}

TEST(HostSimulatorLibrary, CapturesMessageBoxesPerCopy) {
  namespace fs = std::filesystem;
  // The process number keeps test programs running at the same time out of each other's folder.
  fs::path folder = fs::temp_directory_path() / ("hostsim-copy-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::copy_file(FAKE_LIBRARY, folder / "Other.mfx", fs::copy_options::overwrite_existing);

  Library first(FAKE_LIBRARY);
  Library second(folder / "Other.mfx");
  Library again(FAKE_LIBRARY);
  // Loading the same file again gives the handle already open, while a copy under another path is
  // a separate file with a handle and captured boxes of its own.
  EXPECT_EQ(first.Handle(), again.Handle());
  EXPECT_NE(first.Handle(), second.Handle());
  first.ClearMessageBoxes();
  Instance a(first), b(second);
  a.Action(ShowBox, {u"First", u"one\r\ntwo"});
  b.Action(ShowBox, {u"Second", u"three"});

  ASSERT_EQ(first.MessageBoxes().size(), 1u);
  EXPECT_EQ(first.MessageBoxes()[0].title, u"First");
  EXPECT_EQ(first.MessageBoxes()[0].text, u"one\r\ntwo");
  EXPECT_EQ(first.MessageBoxes()[0].icon, 1);
  EXPECT_EQ(again.MessageBoxes().size(), 1u) << "the same copy";
  ASSERT_EQ(second.MessageBoxes().size(), 1u);
  EXPECT_EQ(second.MessageBoxes()[0].title, u"Second");

  Library silent(FAKE_SILENT_LIBRARY);
  EXPECT_FALSE(silent.CapturesMessageBoxes());
  EXPECT_TRUE(first.CapturesMessageBoxes());
  // On Linux a loaded library stays mapped after its file is removed, so the folder can go while
  // second still exists.
  fs::remove_all(folder);
}

TEST(HostSimulatorText, ConvertsBothWays) {
  // Seven UTF-8 bytes (1 + 2 + 4) become four UTF-16 units (1 + 1 + 2), as the last character
  // needs a surrogate pair.
  EXPECT_EQ(Widen("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
  EXPECT_EQ(Narrow(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // 0xFF can't occur in UTF-8: it turns into one replacement character and the letters around it
  // survive.
  EXPECT_EQ(Widen("x\xFFy"), u"x\uFFFDy");
  // The explicit lengths keep the zero in the middle; a plain literal would end at it.
  EXPECT_EQ(Widen(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// A host's tools read a replaced definition before the library does; one
// nested deeper than their stack allows is refused, not a crash.
TEST(HostDefinition, DeepNestingIsRefused) {
  const std::string deep = "//1\n{\"A\":" + std::string(200000, '[') + "\"Text\"" +
                           std::string(200000, ']') + ",\"L\":{}}";
  EXPECT_THROW(Definition::Parse(deep), DefinitionError);
  // A hundred levels must still parse, so the limit refuses extreme depth and not nesting as such.
  const std::string shallow = "//1\n{\"A\":" + std::string(100, '[') + std::string(100, ']') +
                              ",\"L\":{\"Actions\":[{\"Parameters\":[[\"Text\"]]}]}}";
  EXPECT_EQ(Definition::Parse(shallow).Of(AceKind::Action).at(0).parameterTypes,
            std::vector<std::string>{"Text"});
}

}  // namespace
