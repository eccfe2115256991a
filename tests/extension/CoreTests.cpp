// The instance, its guards, its queues and the members that trigger the
// game's events.
#include <thread>

#include "Fixtures.h"

using namespace std::chrono_literals;

namespace {

// These tests work on an instance alone; those of CoreServiceTest also use the local service.
class CoreTest : public ExtensionTest {};
class CoreServiceTest : public ServiceTest {};

const std::u16string kNotLoggedIn = u"Failed: You haven't logged in yet.";

}  // namespace

TEST_F(CoreTest, FreshInstanceAnswersEmptyValuesAndRaisesNothing) {
  TestInstance instance(Library());
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 0);
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
  for (int text : {ace::Error_Text, ace::Error_ActionText, ace::Account_Email, ace::Project_Name,
                   ace::Project_ID, ace::Project_Number})
    EXPECT_EQ(instance->ExpressionText(text), u"") << "expression " << text;
  // The answer 1 says that nothing is left to deliver, and 0 asks for another call. The queue
  // tests below build on this.
  EXPECT_EQ(instance->HandleOnce(), 1);
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// Runs each guarded action without a login and compares the complete list of errors. The table
// records the uneven cases as well: looping projects by ID reports nothing, and selecting by ID
// reports two errors for one call.
TEST_F(CoreTest, GuardsReportTheirTextsUnderTheActionDescription) {
  struct Case {
    int action;
    std::vector<hostsim::Param> params;
    std::vector<ReportedError> errors;
  };
  const std::vector<Case> cases = {
      {ace::Projects_Refresh, {}, {{kNotLoggedIn, u"Refreshing project list"}}},
      {ace::Projects_LoopByName, {u""}, {{kNotLoggedIn, u"Listing projects by name"}}},
      {ace::Projects_LoopByID, {u""}, {}},
      {ace::Project_SelectByName, {u"x"}, {{kNotLoggedIn, u"Selecting project by name"}}},
      {ace::Project_SelectByID,
       {u"x"},
       {{kNotLoggedIn, u"Selecting project by id"},
        {u"Can't select a project, not logged in.", u"Selecting project by id"}}},
      {ace::Project_SelectByNumber, {u"1"}, {{kNotLoggedIn, u"Selecting project by number"}}},
      {ace::Account_UserLogin,
       {u"", u"pw"},
       {{u"Username argument is blank. Change cancelled.", u"User Account Login"}}},
      {ace::Account_UserLogin,
       {u"me", u""},
       {{u"Password argument is blank. Change cancelled.", u"User Account Login"}}},
      {ace::Account_UserLogin,
       {u"me", u"pw"},
       {{u"User login temporarily disabled. Two-legged service login auth only.",
         u"User Account Login"}}},
  };
  TestInstance instance(Library());
  // One instance serves all cases; taking the errors after each action keeps them from showing up
  // in the next.
  for (const Case& c : cases) {
    instance->Action(c.action, c.params);
    EXPECT_EQ(instance.TakeErrors(), c.errors) << "action " << c.action;
  }
  EXPECT_FALSE(instance->Condition(ace::Project_Exists, {u"x"}));
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{kNotLoggedIn, u"Testing if a project exists"}}));
}

TEST_F(CoreTest, AnErrorIsNeverDeliveredInsideTheActionThatReportedIt) {
  TestInstance instance(Library());
  // Any delivery before the action returns runs this handler and fails the test.
  instance->On(ace::OnError, [] { FAIL() << "delivered during the action"; });
  instance->Action(ace::Projects_Refresh);
  // Instead of delivering, the action asks the host for a handle call, in which the error will be
  // delivered.
  EXPECT_GE(instance->RequestHandleCount(), 1);
  EXPECT_EQ(instance->ExpressionText(ace::Error_Text), kNotLoggedIn);  // the oldest undelivered
}

TEST_F(CoreTest, OneHandleCallDeliversOneErrorThenOneEvent) {
  TestInstance instance(Library());
  ReportFromWorker(*instance, u"first", u"A");
  ReportFromWorker(*instance, u"second", u"B");
  QueueEventFromWorker(*instance, ace::OnObjectUploaded);

  instance->ClearTriggered();
  // Two errors and one event are waiting. The first call delivers one of each, the error first,
  // and answers 0 because an error is left; the second delivers that one and answers 1.
  EXPECT_EQ(instance->HandleOnce(), 0);
  EXPECT_EQ(instance->Triggered(), (std::vector<int>{ace::OnError, ace::OnObjectUploaded}));
  EXPECT_EQ(instance->HandleOnce(), 1);
  EXPECT_EQ(instance->Triggered(),
            (std::vector<int>{ace::OnError, ace::OnObjectUploaded, ace::OnError}));
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"first", u"A"}, {u"second", u"B"}}));
}

// What the delivered events queue counts in the answer, whether an action
// queued it on the host's thread or a worker did.
TEST_F(CoreTest, TheHandleAnswerCoversWhatTheEventsQueued) {
  struct Case {
    int condition;
    bool fromWorker;
  };
  for (const Case& c : {Case{ace::OnError, false}, Case{ace::OnError, true},
                        Case{ace::OnObjectUploaded, false}, Case{ace::OnObjectUploaded, true}}) {
    TestInstance instance(Library());
    bool queued = false;
    instance->On(c.condition, [&] {
      // Queues once, on the first delivery. Otherwise each delivered error would queue the next
      // and the queue would never empty.
      if (std::exchange(queued, true)) return;
      if (c.fromWorker)
        ReportFromWorker(*instance, u"queued meanwhile", u"B");
      else
        instance->Action(ace::Projects_Refresh);
    });
    if (c.condition == ace::OnError)
      ReportFromWorker(*instance, u"delivered", u"A");
    else
      QueueEventFromWorker(*instance, c.condition);
    // The queues held a single item when the call began, and its event added another. An answer
    // worked out before the event ran would be 1, and the new error would be left waiting.
    EXPECT_EQ(instance->HandleOnce(), 0) << c.condition << (c.fromWorker ? " worker" : " host");
    EXPECT_EQ(instance->HandleOnce(), 1);
    EXPECT_EQ(instance.TakeErrors().back().actionText,
              c.fromWorker ? u"B" : u"Refreshing project list");
  }
}

TEST_F(CoreTest, ABusyEventLockPostponesDelivery) {
  TestInstance instance(Library());
  ReportFromWorker(*instance, u"waiting", u"A");
  // The lock is held for 300 ms while this thread goes on.
  HoldEventLock(*instance, 300);
  instance->ClearTriggered();
  // The call neither waits for the lock nor gives up: it delivers nothing and answers 0, so that
  // the host comes back.
  EXPECT_EQ(instance->HandleOnce(), 0);
  EXPECT_TRUE(instance->Triggered().empty());
  EXPECT_EQ(instance->ExpressionText(ace::Error_Text), u"");  // E0 never waits either
  // 400 ms outlasts the 300 ms for which the lock is held, so the next call can deliver.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(instance->HandleOnce(), 1);
  EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{u"waiting", u"A"}}));
}

TEST_F(CoreTest, WorkersCanQueueWhileAnEventRuns) {
  TestInstance instance(Library());
  bool first = true;
  instance->On(ace::OnError, [&] {
    if (!first) return;
    // Cleared before queueing, because the error queued here triggers this handler again.
    first = false;
    // Returns only once the worker has queued: the delivery holds no lock.
    ReportFromWorker(*instance, u"queued during OnError", u"B");
    QueueEventFromWorker(*instance, ace::OnObjectUploaded);
    // Inside the event the expression still gives the error being delivered, although a newer one
    // has joined the queue.
    EXPECT_EQ(instance->ExpressionText(ace::Error_Text), u"delivered");
  });
  ReportFromWorker(*instance, u"delivered", u"A");
  instance.Drain();
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"delivered", u"A"}, {u"queued during OnError", u"B"}}));
  EXPECT_EQ(std::count(instance->Triggered().begin(), instance->Triggered().end(),
                       ace::OnObjectUploaded),
            1);
}

TEST_F(CoreTest, InstancesKeepSeparateQueues) {
  TestInstance first(Library());
  TestInstance second(Library());
  // The error belongs to the first instance; a handle call on the second must find nothing to
  // deliver.
  first->Action(ace::Projects_Refresh);
  EXPECT_EQ(second->HandleOnce(), 1);
  EXPECT_TRUE(second.TakeErrors().empty());
  EXPECT_EQ(first.TakeErrors().size(), 1u);
}

TEST_F(CoreTest, CheckboxBitsSetTheFullInformationFlags) {
  // The two lowest bits map to two flags: 1 and 2 set one each, 3 sets both and 0 neither.
  for (std::uint8_t bits : {0, 1, 2, 3}) {
    TestInstance instance(Library(), bits);
    EXPECT_EQ(FullInfoFlags(*instance), bits);
  }
}

// A request still in flight when the host destroys the instance is answered
// afterwards; what its continuation reports must not reach the host.
TEST_F(CoreServiceTest, AReplyArrivingAfterTheDestroyNeverReachesTheHost) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  storage::FaultRule slow;
  slow.method = "GET";
  slow.pathPrefix = "/storage/v1/b/";
  slow.action = storage::FaultRule::Action::Delay;
  slow.delay = 300ms;
  service_->AddFault(slow);
  instance->Action(ace::Bucket_SelectByName, {u"not-listed"});  // returns before its reply
  // Taken before the destruction, so that any later request for a handle call shows up as a
  // difference.
  const int handleRequests = instance->RequestHandleCount();
  instance->Destroy();
  // The request goes out from another thread, so the test polls for up to 100 times 50 ms, or 5 s,
  // until the service has seen it.
  for (int i = 0; i < 100 && RequestsTo("/storage/v1/b/").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(RequestsTo("/storage/v1/b/").size(), 1u);
  // The reply is held back for 300 ms, which leaves about 500 ms for the continuation to run.
  std::this_thread::sleep_for(800ms);  // the delayed reply (an error) and its continuation
  EXPECT_EQ(instance->RequestHandleCount(), handleRequests);
  EXPECT_EQ(instance->LateCalls(), 0);
}

// A host may destroy the object from inside any event the library triggers.
// The member that triggered it must stop without reading the freed instance
// (the test library overwrites what it frees) nor reaching the host again.
TEST_F(CoreTest, TheHostMayDestroyTheInstanceInsideADeliveredEvent) {
  struct Case {
    int destroyingCondition;
    std::vector<int> triggered;
  };
  // A handle call delivers an error and then an event. Destroyed in the error, the instance must
  // not trigger the event; destroyed in the event, it has triggered both.
  for (const Case& c : {Case{ace::OnError, {ace::OnError}},
                        Case{ace::OnObjectUploaded, {ace::OnError, ace::OnObjectUploaded}}}) {
    TestInstance instance(Library());
    instance->On(c.destroyingCondition, [&] { instance->DestroyAtOnce(); });
    ReportFromWorker(*instance, u"first", u"A");
    QueueEventFromWorker(*instance, ace::OnObjectUploaded);
    // This error is still queued when the object is destroyed, so a handle call that carried on
    // would find work left.
    ReportFromWorker(*instance, u"second", u"B");
    instance->ClearTriggered();
    instance->HandleOnce();
    EXPECT_TRUE(instance->Destroyed());
    EXPECT_EQ(instance->Triggered(), c.triggered) << "destroyed in " << c.destroyingCondition;
  }
}

TEST_F(CoreServiceTest, TheHostMayDestroyTheInstanceInsideAProjectLoop) {
  for (int loop : {ace::Projects_LoopByName, ace::Projects_LoopByID}) {
    TestInstance instance(Library());
    LogInAndRefresh(instance);
    instance->On(ace::OnProjectLoop, [&] { instance->DestroyAtOnce(); });
    instance->ClearTriggered();
    // The handler destroys the object on the first visit, so a single loop event may be recorded.
    instance->Action(loop, {u""});
    EXPECT_TRUE(instance->Destroyed());
    EXPECT_EQ(instance->Triggered(), std::vector<int>{ace::OnProjectLoop}) << "loop " << loop;
  }
}

// A login waits for its reply on the host's thread, inside a loop too; as a
// new login it empties the project list, so the loop ends after it.
TEST_F(CoreServiceTest, ALoginInsideAProjectLoopFinishesAndEndsTheLoop) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  std::vector<std::u16string> visited;
  instance->On(ace::OnProjectLoop, [&] {
    visited.push_back(instance->ExpressionText(ace::Project_ID));
    // The login starts inside the event of a loop that is still running over the project list.
    instance->Action(ace::Account_ServiceLogin,
                     {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
  });
  instance->Action(ace::Projects_LoopByID, {u""});
  // One visit: the login emptied the list, so the loop found no further project when it went on.
  EXPECT_EQ(visited, std::vector<std::u16string>{u"alpha-1"});
  // One token request from the preparation and one from the login inside the loop.
  EXPECT_EQ(RequestsTo("/oauth2/v4/token").size(), 2u);
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
  EXPECT_TRUE(instance.TakeErrors().empty());
}
