// The project list, its selections and its loops against the local service.
#include "Fixtures.h"

namespace {

class ProjectTest : public ServiceTest {};

// These strings are the second half of a ReportedError, the text of the action that failed.
// SelectionTextRules compares them exactly, so a change in wording breaks it.
const std::u16string kByName = u"Selecting project by name";
const std::u16string kById = u"Selecting project by id";
const std::u16string kByNumber = u"Selecting project by number";

// Builds a rule that answers a GET under the listing path with status 200 and the given body. It
// leaves `times` at its default, so a test that needs the real service for a later page has to
// limit the rule itself.
storage::FaultRule Listing(const std::string& body) {
  storage::FaultRule rule;
  rule.method = "GET";
  rule.pathPrefix = "/registry/v2/projects";
  rule.status = 200;
  rule.body = body;
  return rule;
}

}  // namespace

TEST_F(ProjectTest, SelectsByNameIdAndNumber) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  EXPECT_EQ(RequestsTo("/registry/v2/projects")[0].target, "/registry/v2/projects");

  // Lookup by name ignores case: "my project" finds "My Project", whose ID is gamma-3 and number
  // 1003.
  instance->Action(ace::Project_SelectByName, {u"my project"});
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"gamma-3");
  EXPECT_EQ(instance->ExpressionText(ace::Project_Name), u"My Project");
  EXPECT_EQ(instance->ExpressionText(ace::Project_Number), u"1003");
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 0);  // bucket list not loaded

  instance->Action(ace::Project_SelectByID, {u"ALPHA-1"});
  EXPECT_EQ(instance->ExpressionText(ace::Project_Name), u"Production");
  instance->Action(ace::Project_SelectByNumber, {u"1002"});
  EXPECT_EQ(instance->ExpressionText(ace::Project_Name), u"Prototype");
  // Exists compares names, again ignoring case, and not IDs. "beta-2" is the ID of a listed
  // project and still gives false.
  EXPECT_TRUE(instance->Condition(ace::Project_Exists, {u"PROTOTYPE"}));
  EXPECT_FALSE(instance->Condition(ace::Project_Exists, {u"beta-2"}));
  EXPECT_TRUE(instance.TakeErrors().empty());
}

TEST_F(ProjectTest, SelectionTextRules) {
  struct Case {
    int action;
    std::u16string argument;
    std::u16string message;
    std::u16string actionText;
  };
  // Arguments are matched untrimmed, so " my project" is looked up with its space and " 1001"
  // fails the digit check although 1001 exists. The solely-whitespace check counts U+00A0 and
  // U+3000 but not tabs, which go on to the lookup and end as "not found". "999" passes the digit
  // check and fails only in the lookup.
  const std::vector<Case> cases = {
      {ace::Project_SelectByName, u" my project",
       u"Couldn't find a project with a name \" my project\".", kByName},
      {ace::Project_SelectByName, u"", u"Can't select a project with a blank name.", kByName},
      {ace::Project_SelectByName, u"\u00A0\u00A0", u"Project name contains solely whitespace.",
       kByName},
      {ace::Project_SelectByName, u"\t\t", u"Couldn't find a project with a name \"\t\t\".",
       kByName},
      {ace::Project_SelectByID, u"", u"Can't select a project with a blank id.", kById},
      {ace::Project_SelectByID, u"\u3000 ", u"Project id contains solely whitespace.", kById},
      {ace::Project_SelectByID, u"delta", u"Couldn't find a project with ID \"delta\".", kById},
      {ace::Project_SelectByNumber, u"", u"Can't select a project with a blank number.", kByNumber},
      {ace::Project_SelectByNumber, u"12a", u"Project number contains a non-numeric character.",
       kByNumber},
      {ace::Project_SelectByNumber, u" 1001",
       u"Project number contains a non-numeric character.", kByNumber},
      {ace::Project_SelectByNumber, u"999", u"Couldn't find a project with number #999.",
       kByNumber},
  };
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.argument));
    // Puts a known selection in place before each case. Without it, a number case, which clears
    // the selection, would leave nothing for the next case to keep.
    instance->Action(ace::Project_SelectByID, {u"alpha-1"});
    instance->Action(c.action, {c.argument});
    // Exactly one error is expected per case, which also relies on TakeErrors removing what it
    // returns. The selection check below holds for rejected text as well: "12a" clears the project
    // just as the unknown "999" does.
    EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{c.message, c.actionText}}));
    // A failed selection keeps the project, except by number, which clears first.
    EXPECT_EQ(instance->ExpressionText(ace::Project_ID),
              c.action == ace::Project_SelectByNumber ? u"" : u"alpha-1");
  }
}

TEST_F(ProjectTest, RefreshKeepsTheSelectedProjectByIdOnly) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"beta-2");

  // The new list holds only alpha-1, and its totalItems agrees with the array, so the refresh
  // succeeds and beta-2 can no longer be found by its ID. The selection then becomes blank without
  // an error being reported.
  service_->AddFault(Listing(
      R"({"kind":"k","totalItems":1,"projects":[{"id":"alpha-1","numericId":"1001","friendlyName":"Production"}]})"));
  instance->Action(ace::Projects_Refresh);
  EXPECT_TRUE(instance.TakeErrors().empty());
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 1);
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"");
}

TEST_F(ProjectTest, ACountMismatchEmptiesTheListButKeepsTheSelection) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  // The footer says 2 but the array has three entries, so the body parses and fails only on the
  // count comparison.
  service_->AddFault(Listing(R"({"totalItems":2,"projects":[
      {"id":"a","numericId":"1","friendlyName":"A"},{"id":"b","numericId":"2","friendlyName":"B"},
      {"id":"c","numericId":"3","friendlyName":"C"}]})"));
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Total items footer does not match content's decoded array size.",
                 u"Refreshing project list"}}));
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
  // beta-2 stays selected although the list is now empty, unlike after a successful refresh that
  // no longer contains it.
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"beta-2");
}

// The whole list arrives over several pages in either form of listing, the
// second at an address of its own; the page tokens, which hold "+", "/" and
// "=", go back percent-encoded.
TEST_F(ProjectTest, ListsEveryPageInEitherForm) {
  // With three projects, a page size of 2 splits the listing into alpha-1 and beta-2, then
  // gamma-3.
  service_->SetListPageSize(2);
  for (const std::string path : {"/registry/v2/projects", "/v1/projects"}) {
    SCOPED_TRACE(path);
    ::setenv("TARNWICK_PROJECT_LIST_URL", (service_->Origin() + path).c_str(), 1);
    TestInstance instance(Library());
    LogIn(instance);
    // Drops the requests made while logging in, so that indexes 0 and 1 below are the two listing
    // pages.
    service_->ClearRequests();
    instance->Action(ace::Projects_Refresh);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    std::vector<std::u16string> visited;
    instance->On(ace::OnProjectLoop,
                 [&] { visited.push_back(instance->ExpressionText(ace::Project_ID)); });
    instance->Action(ace::Projects_LoopByName, {u""});
    EXPECT_EQ(visited, (std::vector<std::u16string>{u"alpha-1", u"beta-2", u"gamma-3"}));
    // gamma-3 came from the second page, so this shows that its number and name were read there
    // too, in both forms.
    instance->Action(ace::Project_SelectByNumber, {u"1003"});
    EXPECT_EQ(instance->ExpressionText(ace::Project_Name), u"My Project");
    const auto requests = service_->Requests();
    // An ASSERT, because the lines below index both requests and must not run if one is absent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, path);
    // The token is "p+/2=". Sent unencoded, its "+" could be read as a space in a query string.
    EXPECT_EQ(requests[1].target, path + "?pageToken=p%2B%2F2%3D");
    EXPECT_EQ(requests[1].Header("Authorization"), requests[0].Header("Authorization"));
  }
}

// A page that fails leaves the list as it was; an empty listing of the other
// form is an empty list.
TEST_F(ProjectTest, AFailedPageLeavesTheListAsItWas) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  auto first = Listing(
      R"({"totalItems":2,"nextPageToken":"broken","projects":[{"id":"a","numericId":"1","friendlyName":"A"}]})");
  // The rule serves the first page only. The follow-up request with the token "broken" then
  // reaches the service itself, which rejects it with a 400.
  first.times = 1;
  service_->AddFault(first);
  instance->Action(ace::Projects_Refresh);
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  // `rfind` with position 0 is a prefix test, so whatever follows this text in the message is left
  // open.
  EXPECT_EQ(errors[0].message.rfind(u"HTTP Error 400:\r\nInvalid page token.", 0), 0u)
      << Narrow(errors[0].message);
  // Still the three earlier projects: entry "a" from the good first page was not added, nor did it
  // replace them.
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);

  // An object with neither totalItems nor projects counts as a successful, empty listing.
  service_->AddFault(Listing("{}"));
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
}

TEST_F(ProjectTest, AMalformedEntryLeavesTheListAsItWas) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  // numericId is a JSON number instead of a string and friendlyName is absent. totalItems matches
  // the array, so the count check is not what rejects this body.
  service_->AddFault(Listing(R"({"totalItems":1,"projects":[{"id":"a","numericId":7}]})"));
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance.TakeErrors().size(), 1u);
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
}

TEST_F(ProjectTest, LoopsVisitMatchingProjectsInOrder) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  std::vector<std::u16string> visited;
  instance->On(ace::OnProjectLoop,
               [&] { visited.push_back(instance->ExpressionText(ace::Project_Name)); });

  // A blank filter matches every project. The last one visited remains selected once the loop
  // ends.
  instance->Action(ace::Projects_LoopByName, {u""});
  EXPECT_EQ(visited, (std::vector<std::u16string>{u"Production", u"Prototype", u"My Project"}));
  EXPECT_EQ(instance->ExpressionText(ace::Project_Name), u"My Project");

  visited.clear();
  // The filter matches the start of the name, ignoring case: "My Project" contains "Pro" but is
  // not visited.
  instance->Action(ace::Projects_LoopByName, {u"pro"});
  EXPECT_EQ(visited, (std::vector<std::u16string>{u"Production", u"Prototype"}));

  visited.clear();
  instance->Action(ace::Projects_LoopByID, {u"GAMMA"});
  EXPECT_EQ(visited, (std::vector<std::u16string>{u"My Project"}));
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// A waiting action run from inside the id loop must finish: its continuation
// takes dataLock on a worker thread while the loop is running.
TEST_F(ProjectTest, AWaitingActionInsideTheIdLoopFinishes) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  int refreshes = 0;
  instance->On(ace::OnProjectLoop, [&] {
    // The counter goes up on every visit, while the refresh runs on the first one only. Its final
    // value is therefore the number of projects visited, not of refreshes.
    if (refreshes++ == 0) instance->Action(ace::Projects_Refresh);
  });
  instance->Action(ace::Projects_LoopByID, {u""});
  EXPECT_EQ(refreshes, 3);  // the loop goes on over the refreshed list
  // One request comes from LogInAndRefresh and one from the refresh inside the loop.
  EXPECT_EQ(RequestsTo("/registry/v2/projects").size(), 2u);
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// The selection installed for an event is undone afterwards, except for the
// selection events, which leave theirs in place.
TEST_F(ProjectTest, EventsRestoreTheEarlierSelection) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  std::u16string during;
  instance->On(ace::OnObjectUploaded, [&] { during = instance->ExpressionText(ace::Project_ID); });
  instance->On(ace::OnBucketSelected, [&] { during = instance->ExpressionText(ace::Project_ID); });

  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  // The event is queued while alpha-1 is selected and delivered by Drain after beta-2 has been
  // chosen. The handler must see the selection from the time of queueing, and beta-2 must be back
  // afterwards.
  QueueEventFromWorker(*instance, ace::OnObjectUploaded);
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  instance.Drain();
  EXPECT_EQ(during, u"alpha-1");
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"beta-2");

  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  // Same order of steps with a selection event: here alpha-1 replaces beta-2 for good.
  QueueEventFromWorker(*instance, ace::OnBucketSelected);
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  instance.Drain();
  EXPECT_EQ(during, u"alpha-1");
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"alpha-1");
}

// A waiting action run from an OnError event finishes: the delivery holds no
// lock that the action's continuation needs.
TEST_F(ProjectTest, AWaitingActionInsideOnErrorFinishes) {
  TestInstance instance(Library());
  // Logs in without loading the list, so the count of 3 at the end can come only from the refresh
  // inside the handler.
  LogIn(instance);
  bool refreshed = false;
  instance->On(ace::OnError, [&] {
    // Lets the handler refresh once, so that an error raised by the refresh itself could not start
    // another.
    if (refreshed) return;
    refreshed = true;
    instance->Action(ace::Projects_Refresh);
  });
  // A blank name is used simply to raise an error; Drain then delivers the OnError event.
  instance->Action(ace::Project_SelectByName, {u""});
  instance.Drain();
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
}

TEST_F(ProjectTest, InstancesKeepSeparateLogins) {
  TestInstance first(Library());
  // Both instances exist before the first logs in, so a login or list shared between them would
  // show up in the second.
  TestInstance second(Library());
  LogInAndRefresh(first);
  EXPECT_EQ(second->ExpressionText(ace::Account_Email), u"");
  EXPECT_EQ(second->ExpressionInt(ace::Projects_Count), 0);
}
