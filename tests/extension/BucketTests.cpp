// The bucket list of a project, its selections, its loop and the bucket
// expressions, against the local service.
#include <nlohmann/json.hpp>
#include <set>

#include "Fixtures.h"

namespace {

// Drives an extension instance through its numbered actions, conditions and expressions and
// compares its answers, its errors and the requests it sent with what the test expects. A test
// logs in with some buckets through Ready, may queue canned replies with ListingPage and AddFault,
// and refreshes. It then reads the list back through Listed and the selection through expressions.
// Reported errors pile up in the instance until TakeErrors collects them, so each check sees the
// errors since the previous one. Later tests run events that change or destroy what is being
// looped over, and downloads that land during a loop.
const std::u16string kRebuilding = u"Rebuilding bucket list for project Production";

// A bucket resource as the service writes one; `more` adds members.
std::string Resource(const std::string& name, const std::string& more = "") {
  // The text stays open until the final brace, so `more` has to begin with a comma, as in
  // `,"acl":[...]`. The id and the name are the same text, and no owner is written.
  return R"({"kind":"storage#bucket","id":")" + name + R"(","selfLink":"https://x.example/b/)" +
         name + R"(","projectNumber":"1001","name":")" + name +
         R"(","timeCreated":"2026-01-02T03:04:05.678Z","location":"US")" + more + "}";
}

// Replaces one reply to a bucket list request. Rules queued one after another answer successive
// requests, which is how a test scripts a first and a second page.
storage::FaultRule ListingPage(const std::string& body, int status = 200) {
  storage::FaultRule rule;
  rule.method = "GET";
  rule.pathPrefix = "/storage/v1/b";  // the bucket list
  rule.status = status;
  rule.body = body;
  // Used up after one reply, so a later refresh gets the service's own list again.
  rule.times = 1;
  return rule;
}

// Adds a synchronous refresh and a way to read the list back. Listed and the loop handler it
// installs share listing_, which says where the handler writes.
class BucketTest : public ServiceTest {
 protected:
  // Logs in, selects the project Production and loads its buckets.
  void Ready(TestInstance& instance, const std::vector<std::string>& names) {
    LogInWithBuckets(instance, names);
  }
  // The errors are read straight after the action, so this relies on the refresh being finished
  // when Action returns. It also takes errors still waiting from earlier steps and fails on them.
  void Refresh(TestInstance& instance) {
    instance->Action(ace::Buckets_Refresh);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
  // The names of the listed buckets, in order, by looping over them.
  std::vector<std::u16string> Listed(TestInstance& instance, const std::u16string& prefix = u"") {
    // Looping moves the selection: afterwards the last visited bucket is the selected one. Don't
    // call this between selecting a bucket and checking that selection.
    std::vector<std::u16string> names;
    // One handler per instance is enough, as it finds the current target through listing_. If a
    // test has installed its own loop handler, that one stays and this method returns an empty
    // list.
    if (!instance->HasHandler(ace::OnBucketLoop))
      instance->On(ace::OnBucketLoop, [this, &instance] {
        // The handler outlives the call that installed it, so a loop started elsewhere must find
        // null here and write nothing.
        if (listing_) listing_->push_back(instance->ExpressionText(ace::Bucket_Name));
      });
    // Points at a local, which works because the loop events run inside the Action call below.
    listing_ = &names;
    instance->Action(ace::Buckets_LoopByName, {prefix});
    listing_ = nullptr;
    return names;
  }

 private:
  // Set only while Listed runs its loop, null otherwise.
  std::vector<std::u16string>* listing_ = nullptr;
};

using Names = std::vector<std::u16string>;

}  // namespace

TEST_F(BucketTest, RefreshListsTheProjectAndSelectsByNameAndId) {
  TestInstance instance(Library());
  Ready(instance, {"my-logs", "logging", "my-bucket", "logs-2020"});
  // The first request of a listing carries no page token. The full projection matters for the
  // owner checked below; a bucket fetched without it has an empty owner name.
  EXPECT_EQ(RequestsTo("/storage/v1/b")[0].target, "/storage/v1/b?projection=full&project=alpha-1");
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 4);

  // Read right after the action, so the test passes only if the event ran inside the action and
  // the new bucket was already selected by then.
  bool selectedDuringTheAction = false;
  instance->On(ace::OnBucketSelected, [&] {
    selectedDuringTheAction = instance->ExpressionText(ace::Bucket_Name) == u"my-bucket";
  });
  // The case differs from the listed name on purpose: selecting matches without regard to case,
  // and the expressions give the listed spelling.
  instance->Action(ace::Bucket_SelectByName, {u"My-Bucket"});
  EXPECT_TRUE(selectedDuringTheAction);
  EXPECT_EQ(RequestsTo("/storage/v1/b").size(), 1u);  // a listed bucket needs no download
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"my-bucket");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_ID), u"my-bucket");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_OwnerName), u"project-owners-1001");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_OwnerID), u"");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_URI),
            Widen(service_->Origin()) + u"/storage/v1/b/my-bucket");
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_ObjectCount), -1);  // object list not loaded
  // A selected bucket without rules answers 0, while -1 is the answer when no bucket is selected.
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_LifecycleRuleCount), 0);
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucket), u"");
  EXPECT_FALSE(instance->Condition(ace::Bucket_HasLoggingServiceAccess));
  EXPECT_TRUE(instance->Condition(ace::Bucket_Exists, {u"MY-LOGS"}));
  // One letter short of "my-logs", so the condition has to compare whole names and not beginnings.
  EXPECT_FALSE(instance->Condition(ace::Bucket_Exists, {u"my-log"}));

  instance->Action(ace::Bucket_SelectByID, {u"LOGGING"});
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"logging");
  EXPECT_TRUE(instance.TakeErrors().empty());

  // An unknown ID is refused at once, from the list, whereas an unknown name starts a download.
  // The refusal also clears the earlier selection, as the empty name below shows.
  instance->Action(ace::Bucket_SelectByID, {u"abc"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Can't select a bucket with ID \"abc\", it does not exist in this project.",
                 u"Selecting bucket by ID"}}));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"");
}

TEST_F(BucketTest, GuardsAndEmptyAnswersBeforeAnythingIsSelected) {
  TestInstance instance(Library());
  const std::vector<int> texts = {ace::Bucket_Name, ace::Bucket_ID, ace::Bucket_OwnerName,
                                  ace::Bucket_OwnerID, ace::Bucket_URI, ace::Bucket_LoggingBucket,
                                  ace::Bucket_LoggingBucketAgain, ace::LifecycleRule_CreatedBefore,
                                  ace::LifecycleRule_MatchesStorageClass, ace::LifecycleRule_Action};
  const std::vector<int> integers = {ace::Bucket_ObjectCount, ace::Bucket_LifecycleRuleCount,
                                     ace::LifecycleRule_Age, ace::LifecycleRule_NumNewerVersions,
                                     ace::LifecycleRule_IsLive, ace::LifecycleRule_Index};
  // Run twice: before the login, and again with a project but no bucket selected. Texts must be
  // empty and integers -1 both times.
  auto expectEmpty = [&] {
    for (int number : texts) EXPECT_EQ(instance->ExpressionText(number), u"") << "E" << number;
    for (int number : integers) EXPECT_EQ(instance->ExpressionInt(number), -1) << "E" << number;
  };
  expectEmpty();
  EXPECT_TRUE(instance.TakeErrors().empty());  // expressions report nothing

  LogInAndRefresh(instance);
  // Comes before a project is selected, to get the first of the three errors. The two calls after
  // the selection then meet the other guard, that the bucket list was never loaded.
  instance->Action(ace::Buckets_Refresh);
  instance->Action(ace::Project_SelectByName, {u"Production"});
  EXPECT_FALSE(instance->Condition(ace::Bucket_Exists, {u"x"}));
  instance->Action(ace::Buckets_LoopByName, {u""});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Failed: No valid project selected yet.", u"Refreshing bucket list"},
                {u"Failed: The current project's full list of buckets is not downloaded yet. Call "
                 u"the Refresh Bucket List action first.",
                 u"Testing if a bucket exists in the current project"},
                {u"Failed: The current project's full list of buckets is not downloaded yet. Call "
                 u"the Refresh Bucket List action first.",
                 u"Looping buckets by name"}}));
  // The guards refuse before anything is sent, so the service saw no bucket list request at all.
  EXPECT_TRUE(RequestsTo("/storage/v1/b").empty());
  expectEmpty();
}

TEST_F(BucketTest, PagesFollowTheTokenAndEndAsTheyShould) {
  using storage::FaultRule;
  // One scripted refresh: the pages the service will send, and the list, errors and request count
  // that must result.
  struct Case {
    const char* what;
    std::vector<FaultRule> pages;
    Names listed;
    std::vector<ReportedError> errors;  // empty message: any text
    std::size_t requests;
    // Compared only when two requests are expected. The token is percent-encoded, so "a b+/c=="
    // has to arrive as "a%20b%2B%2Fc%3D%3D".
    std::string secondQuery = "&pageToken=abc";  // what the second request adds
  };
  const std::string a = Resource("a-1"), b = Resource("b-2"), c = Resource("c-3");
  const std::string readerRefusal =
      u8"Unexpected permissions for 'cloud-storage-analytics@storage.local' group. For logging, "
      u8"WRITER is needed, and anything bar WRITER is unexpected.";
  // The service's own buckets, listed before each case. A case that expects these names shows that
  // an unusable first page leaves the old list in place.
  const Names before = {u"before-1", u"before-2"};
  // A page without items ends the listing even when it has a token, and a failing second page
  // keeps the buckets of the first. The reader case reports an error but still lists its bucket,
  // unlike the cases after it. Bucket numbers in the messages count from 1. The two 32-bit cases
  // use 4294967297 and -4294967295, which would both become a plausible 1 if cut down to 32 bits,
  // so they must be reported instead.
  const std::vector<Case> cases = {
      {"two pages", {ListingPage("{\"items\":[" + a + "," + b + "],\"nextPageToken\":\"abc\"}"),
                     ListingPage("{\"items\":[" + c + "]}")},
       {u"a-1", u"b-2", u"c-3"}, {}, 2},
      {"a first page without items", {ListingPage("{\"kind\":\"storage#buckets\"}")}, {}, {}, 1},
      {"no items but a token", {ListingPage(R"({"nextPageToken":"abc"})")}, {}, {}, 1},
      {"a failing second page",
       {ListingPage("{\"items\":[" + a + "," + b + "],\"nextPageToken\":\"abc\"}"),
        ListingPage(R"({"error":{"code":500,"message":"Backend trouble"}})", 500)},
       {u"a-1", u"b-2"}, {{u"HTTP Error 500:\r\nBackend trouble", kRebuilding}}, 2},
      {"a token of other characters, encoded",
       {ListingPage("{\"items\":[" + a + "],\"nextPageToken\":\"a b+/c==\"}"),
        ListingPage("{\"items\":[" + c + "]}")},
       {u"a-1", u"c-3"}, {}, 2, "&pageToken=a%20b%2B%2Fc%3D%3D"},
      // A bucket that cannot be read is left out, with one error event naming
      // it; the rest of the page is listed.
      {"the analytics group as a reader",
       {ListingPage("{\"items\":[" + a + "," +
                    Resource("b-2", R"(,"acl":[{"entity":"group-cloud-storage-analytics@storage.local","role":"READER"}])") +
                    "]}")},
       {u"a-1", u"b-2"}, {{hostsim::Widen(readerRefusal), kRebuilding}}, 1},
      {"an empty class list",
       {ListingPage("{\"items\":[" + a + "," +
                    Resource("b-2", R"(,"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"matchesStorageClass":[]}}]})") +
                    "]}")},
       {u"a-1"},
       {{u"The bucket \"b-2\" is left out of the list: Unexpected empty matchesStorageClass action.",
         kRebuilding}},
       1},
      {"a missing id", {ListingPage("{\"items\":[{\"name\":\"x\"}," + a + "]}")}, {u"a-1"},
       {{u"The bucket \"x\" is left out of the list: The service's reply is not what was expected: "
         u"the member \"id\" is missing.",
         kRebuilding}},
       1},
      {"a mistyped name",
       {ListingPage("{\"items\":[" + a + R"(,{"id":"x","selfLink":"s","projectNumber":"1","name":7}]})")},
       {u"a-1"},
       {{u"The bucket number 2 of the page is left out of the list: The service's reply is not what "
         u"was expected: the member \"name\" is not a text.",
         kRebuilding}},
       1},
      {"a mistyped rule age",
       {ListingPage("{\"items\":[" + a + "," +
                    Resource("b-2", R"(,"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":"30"}}]})") +
                    "]}")},
       {u"a-1"}, {{u"", kRebuilding}}, 1},
      {"a rule age beyond 32 bits",
       {ListingPage("{\"items\":[" +
                    Resource("b-2", R"(,"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":4294967297}}]})") +
                    "]}")},
       {}, {{u"", kRebuilding}}, 1},
      {"a newer-versions count beyond 32 bits",
       {ListingPage("{\"items\":[" +
                    Resource("b-2", R"(,"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"numNewerVersions":-4294967295}}]})") +
                    "]}")},
       {}, {{u"", kRebuilding}}, 1},
      {"a bucket that is no object", {ListingPage("{\"items\":[" + a + ",3]}")}, {u"a-1"},
       {{u"The bucket number 2 of the page is left out of the list: The service's reply is not what "
         u"was expected: a bucket resource is not an object.",
         kRebuilding}},
       1},
      // A page that is not a page is lost whole.
      {"items that are no array", {ListingPage(R"({"items":{}})")}, before, {{u"", kRebuilding}}, 1},
      {"a page that is no object", {ListingPage("[1,2]")}, before, {{u"", kRebuilding}}, 1},
  };
  // All cases share this instance, so each one starts from the list and state that the one before
  // left behind.
  TestInstance instance(Library());
  Ready(instance, {"before-1", "before-2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearFaults();
    // Drops the requests of the login and of earlier cases, so the count below covers this refresh
    // alone.
    service_->ClearRequests();
    for (const auto& page : c.pages) service_->AddFault(page);
    instance->Action(ace::Buckets_Refresh);
    const auto errors = instance.TakeErrors();
    // Must stop the test on a mismatch, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].actionText, c.errors[i].actionText);
      if (!c.errors[i].message.empty()) {
        EXPECT_EQ(errors[i].message, c.errors[i].message);
      } else {
        EXPECT_FALSE(errors[i].message.empty());
      }
    }
    const auto requests = RequestsTo("/storage/v1/b");
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 2) {
      // The second request repeats the whole first query and adds the token, so project and
      // projection are kept from page to page.
      EXPECT_EQ(requests[1].target, requests[0].target + c.secondQuery);
    }
    // The list was loaded before, so the loop runs whatever this refresh did.
    EXPECT_EQ(Listed(instance), c.listed);
    EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), static_cast<int>(c.listed.size()));
    // A page that was not asked for would otherwise answer the recovering refresh on the next
    // line.
    service_->ClearFaults();
    Refresh(instance);  // the model is free again for the next case
    // An assertion and not an expectation, since the cases that keep the old list mean nothing
    // unless it is back to these names.
    ASSERT_EQ(Listed(instance), before);
  }
}

// Buckets the service describes without some members, or with the analytics
// group in another role, are listed all the same, over pages whose tokens hold
// '+', '/' and '='.
TEST_F(BucketTest, EveryBucketTheServiceMaySendIsListed) {
  TestInstance instance(Library());
  Ready(instance, {"a-logs", "b-plain", "c-reader", "d-unprefixed", "e-last"});
  // Gives the group a role through the service itself, so the odd entry arrives in a real listing
  // and not in a canned page.
  CallService("POST", "/storage/v1/b/c-reader/acl",
              R"({"entity":"group-cloud-storage-analytics@storage.local","role":"READER"})");
  const auto unprefixed = nlohmann::json::parse(
      CallService("PATCH", "/storage/v1/b/d-unprefixed", R"({"logging":{"logBucket":"a-logs"}})"));
  // Checks that the service stored the logging member without a prefix. If it filled one in, this
  // bucket would no longer test the missing member.
  ASSERT_EQ(unprefixed["logging"], (nlohmann::json{{"logBucket", "a-logs"}}));
  // Five buckets at two a page make three pages of 2, 2 and 1, which is the number of requests
  // expected below.
  service_->SetListPageSize(2);
  service_->ClearRequests();
  instance->Action(ace::Buckets_Refresh);
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Unexpected permissions for 'cloud-storage-analytics@storage.local' group. For "
                 u"logging, WRITER is needed, and anything bar WRITER is unexpected.",
                 kRebuilding}}));
  // The question mark keeps this to list requests and leaves out paths of single buckets.
  const auto pages = RequestsTo("/storage/v1/b?");
  ASSERT_EQ(pages.size(), 3u);
  // A search for the text at position 0 only, which is a starts-with test. %2B%2F is the encoded
  // "+/", and the %3D%3D checked next is the encoded "==" at the token's end.
  EXPECT_EQ(pages[1].target.rfind(pages[0].target + "&pageToken=%2B%2F", 0), 0u);
  EXPECT_EQ(pages[1].target.substr(pages[1].target.size() - 6), "%3D%3D");
  EXPECT_EQ(Listed(instance), (Names{u"a-logs", u"b-plain", u"c-reader", u"d-unprefixed", u"e-last"}));
  instance->Action(ace::Bucket_SelectByName, {u"c-reader"});
  // Only the role WRITER counts as logging access, so being in the list as a reader answers false.
  EXPECT_FALSE(instance->Condition(ace::Bucket_HasLoggingServiceAccess));
  instance->Action(ace::Bucket_SelectByName, {u"d-unprefixed"});
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucket), u"a-logs");
  EXPECT_TRUE(instance.TakeErrors().empty());
}

TEST_F(BucketTest, ASelectedBucketKeepsItsRecordAcrossARefresh) {
  TestInstance instance(Library());
  Ready(instance, {"my-bucket"});
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  // The same bucket with a logging member it did not have before, so the old and the new record
  // can be told apart by one expression.
  service_->AddFault(ListingPage(
      "{\"items\":[" +
      Resource("my-bucket", R"(,"logging":{"logBucket":"new-logs","logObjectPrefix":"p"})") + "]}"));
  Refresh(instance);
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"my-bucket");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucket), u"");  // the old record
  // Selecting again picks up the record from the refreshed list. Until then the selection holds on
  // to the one it was made with.
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucket), u"new-logs");
}

TEST_F(BucketTest, LoopVisitsMatchingBucketsInListOrder) {
  TestInstance instance(Library());
  Ready(instance, {"my-logs", "logging", "logs-2020", "alpha-bucket"});
  // The buckets were added in another order, alpha-bucket last, and come back sorted by name.
  EXPECT_EQ(Listed(instance), (Names{u"alpha-bucket", u"logging", u"logs-2020", u"my-logs"}));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"my-logs");
  // The prefix ignores case and counts only at the start of a name: "my-logs" contains "log" but
  // is not visited.
  EXPECT_EQ(Listed(instance, u"LOG"), (Names{u"logging", u"logs-2020"}));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"logs-2020");
  EXPECT_EQ(Listed(instance, u"zzz"), Names{});

  // An empty page empties the list but still counts as loaded, so looping over it visits nothing
  // and reports no error.
  service_->AddFault(ListingPage("{}"));
  Refresh(instance);
  EXPECT_EQ(Listed(instance), Names{});
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// An event that drops the looped bucket from the list makes the loop look at
// the same position again, so the bucket that moved up is not skipped.
TEST_F(BucketTest, LoopRetakesThePositionOfARemovedBucket) {
  TestInstance instance(Library());
  Ready(instance, {"a-one", "b-two", "c-three"});
  Names visited;
  // Position 0 is a-one. Its event refreshes the list to b-two and c-three, so b-two moves to
  // position 0. A loop that went on to position 1 would visit c-three and miss b-two.
  instance->On(ace::OnBucketLoop, [&] {
    visited.push_back(instance->ExpressionText(ace::Bucket_Name));
    // Only the first visit changes the list; the later ones just record the name.
    if (visited.size() > 1) return;
    instance->Action(ace::Bucket_SelectByID, {u"none"});  // lets go of a-one
    service_->AddFault(ListingPage("{\"items\":[" + Resource("b-two") + "," + Resource("c-three") + "]}"));
    // The bare action is used because Refresh would take the pending error about the ID "none" and
    // fail on it.
    instance->Action(ace::Buckets_Refresh);
  });
  instance->Action(ace::Buckets_LoopByName, {u""});
  EXPECT_EQ(visited, (Names{u"a-one", u"b-two", u"c-three"}));
  EXPECT_EQ(instance.TakeErrors().size(), 1u);  // the id that was not found
}

TEST_F(BucketTest, SelectByNameDownloadsAnUnlistedBucket) {
  TestInstance instance(Library());
  Ready(instance, {"a-one", "b-two"});
  instance->Action(ace::Bucket_SelectByName, {u"a-one"});
  // Added after the list was loaded, so the instance can learn of it only by asking the service.
  service_->AddBucket("alpha-1", "late-bucket");
  Names during;
  instance->On(ace::OnBucketSelected, [&] {
    during.push_back(instance->ExpressionText(ace::Bucket_Name));
    during.push_back(instance->ExpressionText(ace::Bucket_OwnerName));
  });
  instance->Action(ace::Bucket_SelectByName, {u"late-bucket"});
  // Unlike selecting a listed bucket, this returns before the event. The selection is empty in
  // between and is filled once the reply has been handled.
  EXPECT_TRUE(during.empty());
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"");  // cleared at once
  ASSERT_TRUE(instance->RunUntilTriggered(ace::OnBucketSelected, 20s));
  EXPECT_EQ(during, (Names{u"late-bucket", u""}));  // no projection: no owner
  EXPECT_EQ(RequestsTo("/storage/v1/b/late")[0].target, "/storage/v1/b/late-bucket");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"late-bucket");
  // A downloaded bucket joins the list, so the loop finds it without a refresh.
  EXPECT_EQ(Listed(instance), (Names{u"a-one", u"b-two", u"late-bucket"}));

  // The refusal comes with the service's reply, hence the wait. The selection stays cleared and
  // the count stays at 3, the two first buckets and the late one.
  instance->Action(ace::Bucket_SelectByName, {u"no-such-bucket"});
  const auto errors = instance.WaitForErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, u"Selecting bucket by name");
  EXPECT_EQ(errors[0].message.rfind(u"HTTP Error 404:\r\n", 0), 0u);
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"");
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 3);
}

// The host may destroy the object inside the events of the bucket loop, the
// rule loop and an immediate selection; each stops without touching it again.
TEST_F(BucketTest, TheHostMayDestroyTheInstanceInsideBucketEvents) {
  struct Case {
    // The event in which the instance is destroyed, and the only one that may be triggered by
    // `run`.
    int condition;
    std::function<void(TestInstance&)> run;
  };
  const std::vector<Case> cases = {
      {ace::OnBucketLoop, [](TestInstance& i) { i->Action(ace::Buckets_LoopByName, {u""}); }},
      {ace::OnBucketSelected,
       [](TestInstance& i) { i->Action(ace::Bucket_SelectByName, {u"b-two"}); }},
      {ace::OnLifecycleRuleLoop, [](TestInstance& i) { i->Action(ace::LifecycleRules_Loop); }},
  };
  service_->AddBucket("alpha-1", "a-one");
  service_->AddBucket("alpha-1", "b-two");
  // Two rules here and two buckets below give both loops a second step, so a loop that went on
  // after the destruction would have something to visit.
  const std::string rules =
      R"(,"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":1}},{"action":{"type":"Delete"},"condition":{"age":2}}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    TestInstance instance(Library());
    LogInAndRefresh(instance);
    instance->Action(ace::Project_SelectByName, {u"Production"});
    service_->AddFault(ListingPage("{\"items\":[" + Resource("a-one", rules) + "," +
                                   Resource("b-two", rules) + "]}"));
    Refresh(instance);
    // Selected before the handler is set, as otherwise the OnBucketSelected case would destroy the
    // instance during the preparation.
    instance->Action(ace::Bucket_SelectByName, {u"a-one"});
    instance->On(c.condition, [&] { instance->DestroyAtOnce(); });
    // Forgets the events of the preparation, so that the final check sees just those of the tested
    // action.
    instance->ClearTriggered();
    c.run(instance);
    EXPECT_TRUE(instance->Destroyed());
    // Exactly one entry: neither the second bucket or rule nor any other event followed the
    // destruction.
    EXPECT_EQ(instance->Triggered(), std::vector<int>{c.condition});
  }
}

// Downloads of unlisted buckets land on worker threads while the host loops
// over the list and reads the selection (the thread-sanitizer run watches this).
TEST_F(BucketTest, DownloadsLandWhileTheHostLoopsAndReads) {
  TestInstance instance(Library());
  Ready(instance, {"a-one", "b-two"});
  const std::vector<std::string> late = {"late-1", "late-2", "late-3", "late-4"};
  for (const auto& name : late) service_->AddBucket("alpha-1", name);
  int selected = 0;
  instance->On(ace::OnBucketSelected, [&] { ++selected; });
  // The downloads are started without waiting in between, so several can be under way during the
  // rounds below.
  for (const auto& name : late) instance->Action(ace::Bucket_SelectByName, {Widen(name)});
  std::size_t visits = 0;
  // Ends when the list holds 2 + 4 = 6 buckets, or after 50 rounds if the replies are slow. The
  // wait further down covers the rest.
  for (int round = 0; round < 50 && instance->ExpressionInt(ace::Project_BucketCount) < 6; ++round) {
    visits += Listed(instance).size();
    // The values are dropped; the reads are there to touch the selection while replies are being
    // stored.
    instance->ExpressionText(ace::Bucket_Name);
    instance->ExpressionInt(ace::Bucket_LifecycleRuleCount);
  }
  ASSERT_TRUE(instance.WaitUntil([&] { return selected == 4; }));
  EXPECT_GE(visits, 2u);
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 6);
  const auto names = Listed(instance);
  // The two first buckets keep the front places. The late ones may arrive in any order, so they
  // are compared as a set.
  EXPECT_EQ(std::set<std::u16string>(names.begin() + 2, names.end()),
            (std::set<std::u16string>{u"late-1", u"late-2", u"late-3", u"late-4"}));
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// A reply may clear the selection between an action's guards and its read of
// the selection: each call still either sends its request or reports an error.
TEST_F(BucketTest, ActionsMeetTheSelectionClearedAfterTheirGuards) {
  TestInstance instance(Library());
  Ready(instance, {"my-bucket", "log-bucket"});
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  // Gives the bucket one rule, so that each loop that gets to run has a rule with index 0 to be
  // counted by.
  instance->Action(ace::LifecycleRule_Add, {30, u"", 0, -1, u"", u"Delete"});
  ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Bucket_LifecycleRuleCount) == 1; }));
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  // Counts requests that change the bucket or something under its path, and leaves out the GETs.
  const auto changesSent = [this] {
    std::size_t count = 0;
    for (const auto& request : RequestsTo("/storage/v1/b/my-bucket")) count += request.method != "GET";
    return count;
  };
  // The rule added above has already sent a change, which must not count as an answer to the calls
  // below.
  const std::size_t changesBefore = changesSent();
  int loops = 0;  // loops that ran, by their first rule
  instance->On(ace::OnLifecycleRuleLoop,
               [&] { loops += instance->ExpressionInt(ace::LifecycleRule_Index) == 0; });
  using Call = std::function<void()>;
  // Each call should end in one countable way: a loop event, a changing request, or an error of
  // its own.
  const std::vector<Call> calls = {
      [&] { instance->Action(ace::LifecycleRules_Loop); },
      [&] { instance->Action(ace::LifecycleRule_Add, {30, u"", 0, -1, u"", u"Delete"}); },
      // Out of range, so that the rules only grow and every loop visits one.
      [&] { instance->Action(ace::LifecycleRule_Delete, {1000}); },
      [&] { instance->Action(ace::Bucket_SetLoggingDestination, {u"log-bucket", u"log/"}); },
      [&] { instance->Action(ace::Bucket_SetLoggingServiceAccess, {0}); },
  };
  constexpr int kRounds = 40;
  WhileSelectionChurns(*instance, [&] {
    for (int round = 0; round < kRounds; ++round)
      for (const Call& call : calls) call();
  });
  // 40 rounds of 5 calls, so 200 answers are expected.
  const std::size_t calledTimes = kRounds * calls.size();
  std::size_t refused = 0;  // errors of the calls themselves, not of replies
  const auto answered = [&] { return refused + loops + (changesSent() - changesBefore); };
  instance.WaitUntil([&] {
    // HTTP errors are replies to requests that changesSent already counts, so counting them here
    // would count a call twice. TakeErrors hands over each error once, hence the running sum.
    for (const auto& error : instance.TakeErrors()) refused += error.message.rfind(u"HTTP Error", 0) != 0;
    // Also ends on too many answers, which the equality check below then reports.
    return answered() >= calledTimes;
  }, 10s);
  EXPECT_EQ(answered(), calledTimes);
  // Without a single refusal the selection was never found cleared, and the test would have shown
  // nothing about that case.
  EXPECT_GT(refused, 0u) << "the churn reached the actions";
}
