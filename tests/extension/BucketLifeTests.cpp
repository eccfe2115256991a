// Creating and deleting buckets, and the downloads one level deeper that the
// two full-information check boxes ask for, against the local service.
#include <nlohmann/json.hpp>

#include <thread>

#include "Fixtures.h"

namespace {

constexpr int kBucket_CreateOld = 8;
constexpr int kBucket_DeleteCurrent = 12;
constexpr int kBucket_Create = 30;
constexpr std::uint8_t kFullInfoOnEveryProject = 1;
constexpr std::uint8_t kFullInfoOnEveryBucket = 2;

const std::u16string kCreateText = u"Creating new bucket";
const std::u16string kDeleteText = u"Deleting current bucket";
const std::string kBuckets = "/storage/v1/b";

class BucketLifeTest : public ServiceTest {
 protected:
  // Production with the buckets listed and the first one selected.
  void Ready(TestInstance& instance, const std::vector<std::string>& names) {
    LogInWithBuckets(instance, names);
    if (!names.empty()) instance->Action(ace::Bucket_SelectByName, {Widen(names[0])});
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }

  // Uploads `count` small objects, "file 00" on, into the selected bucket.
  void Fill(TestInstance& instance, int count) {
    for (int i = 0; i < count; ++i)
      instance->Action(ace::Object_CreateFromText,
                       {u"file " + Widen(std::to_string(i / 10) + std::to_string(i % 10)), u"content"});
    ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Uploads_PendingCount) == 0; }));
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }

  std::size_t Count(const std::string& method, const std::string& targetPrefix) const {
    std::size_t n = 0;
    for (const auto& request : RequestsTo(targetPrefix)) n += request.method == method ? 1 : 0;
    return n;
  }

  // Whether the service still holds the bucket, asked over HTTPS as anyone would.
  bool ServiceHas(TestInstance& instance, const std::string& name) {
    instance->Action(ace::Buckets_Refresh);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    return instance->Condition(ace::Bucket_Exists, {Widen(name)});
  }

  static storage::FaultRule Rule(const std::string& method, const std::string& pathPrefix,
                                 storage::FaultRule::Action action, int status = 500,
                                 std::string body = "", std::chrono::milliseconds delay = 0ms) {
    storage::FaultRule rule;
    rule.method = method;
    rule.pathPrefix = pathPrefix;
    rule.action = action;
    rule.status = status;
    rule.body = std::move(body);
    rule.delay = delay;
    return rule;
  }
};

}  // namespace

TEST_F(BucketLifeTest, CreateSendsTheClassOfTheTableAndSelectsTheNewBucket) {
  const std::u16string kClassMessage =
      u"Storage class could not be recognised; must be \"Multi-Regional\", \"Regional\", "
      u"\"Nearline\", \"Coldline\", \"Archive\", \"Standard\" or \"DRA\".";
  struct Case {
    std::u16string storageClass, location;
    std::string sentClass, sentLocation;  // sentClass empty: refused, nothing sent
  };
  const std::vector<Case> cases = {
      {u"", u"", "STANDARD", "US"},
      {u"standard", u"EU", "STANDARD", "EU"},
      {u"Regional", u"europe-west1", "REGIONAL", "europe-west1"},
      {u"Multi-Regional", u"US", "MULTI_REGIONAL", "US"},
      {u"multi_regional", u"asia", "MULTI_REGIONAL", "asia"},
      {u"nearline", u"", "NEARLINE", "US"},
      {u"COLDLINE", u"", "COLDLINE", "US"},
      {u"Archive", u"", "ARCHIVE", "US"},
      {u"dra", u"", "DURABLE_REDUCED_AVAILABILITY", "US"},
      {u"durable_reduced_availability", u"", "DURABLE_REDUCED_AVAILABILITY", "US"},
      {u"cold", u"", "", ""},
      {u"multi regional", u"", "", ""},
      {u" STANDARD", u"", "", ""},
  };
  TestInstance instance(Library());
  Ready(instance, {"existing"});
  Fill(instance, 1);
  instance->Action(ace::Objects_Refresh);
  instance->Action(ace::Object_SelectByName, {u"file 00"});
  instance.Drain();
  ASSERT_EQ(instance->ExpressionText(ace::Object_Name), u"file 00");
  int listed = 1;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Narrow(c.storageClass));
    const std::string name = "made-" + std::to_string(i);
    service_->ClearRequests();
    instance->ClearTriggered();
    instance->Action(kBucket_Create, {Widen(name), c.location, c.storageClass});
    const auto posts = RequestsTo(kBuckets + "?");
    if (c.sentClass.empty()) {
      EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{kClassMessage, kCreateText}}));
      EXPECT_TRUE(posts.empty());
      continue;
    }
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].target, "/storage/v1/b?projection=full&project=alpha-1");
    EXPECT_EQ(nlohmann::json::parse(posts[0].body),
              (nlohmann::json{{"kind", "storage#bucket"}, {"name", name},
                              {"location", c.sentLocation}, {"storageClass", c.sentClass}}));
    // The new record is last in the list and selected, with no object; the
    // action raised no condition (the error recorder's OnError included).
    EXPECT_EQ(instance->Triggered(), std::vector<int>{});
    EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), ++listed);
    EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), Widen(name));
    EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");
  }
}

TEST_F(BucketLifeTest, CreateRefusesBeforeSendingAndReportsTheService) {
  TestInstance instance(Library());
  Ready(instance, {"my-bucket"});
  service_->AddBucket("alpha-1", "taken-elsewhere");  // not in the loaded list
  service_->ClearRequests();
  struct Case {
    std::u16string name;
    std::vector<ReportedError> errors;
    bool sent;
  };
  const std::vector<Case> cases = {
      // A listed name in other letters is found before any naming rule is tested.
      {u"My-Bucket", {{u"The bucket list already has a bucket with this name.", kCreateText}}, false},
      {u"Bad_Name", {}, false},  // only the naming rule's own event, checked below
      {u"taken-elsewhere",
       {{u"HTTP Error 409:\r\nYour previous request to create the named bucket succeeded and you already own it.",
         kCreateText}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    service_->ClearRequests();
    instance->Action(kBucket_Create, {c.name, u"", u""});
    auto errors = instance.TakeErrors();
    if (c.name == u"Bad_Name") {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, u"Check bucket name");
    } else if (c.sent) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, kCreateText);
      EXPECT_EQ(errors[0].message.rfind(u"HTTP Error 409:\r\n", 0), 0u) << Narrow(errors[0].message);
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    EXPECT_EQ(RequestsTo(kBuckets).size(), c.sent ? 1u : 0u);
    // Nothing changed: the listed bucket stays selected and alone.
    EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 1);
    EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"my-bucket");
  }
}

TEST_F(BucketLifeTest, OldCreateAsksForTheEventsToBeRemadeEveryTime) {
  if (!Library().CapturesMessageBoxes()) GTEST_SKIP() << "this copy shows no capturable boxes";
  TestInstance instance(Library());
  Ready(instance, {"my-bucket"});
  Library().ClearMessageBoxes();
  service_->ClearRequests();
  for (int call = 0; call < 2; ++call) {
    instance->Action(kBucket_CreateOld, {u"new-bucket", u"US"});
    EXPECT_EQ(instance.TakeErrors(),
              (std::vector<ReportedError>{
                  {u"The Bucket Create actions need to be remade as a new parameter was added.", kCreateText}}));
    const auto boxes = Library().MessageBoxes();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(call + 1));
    EXPECT_EQ(boxes.back().title, u"Tarnwick ext error");
    EXPECT_EQ(boxes.back().text,
              u"At least one of the Bucket Create actions need to be remade as a new parameter was added.");
    EXPECT_EQ(boxes.back().icon, 1);
  }
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(BucketLifeTest, DeletingAnEmptyBucketSendsOneDeletionAndLeavesTheOtherSelection) {
  TestInstance instance(Library());
  Ready(instance, {"empty-one", "other"});
  service_->ClearRequests();
  // Slow enough that the game selects another bucket before the answer.
  service_->AddFault(Rule("DELETE", "/storage/v1/b/empty-one", storage::FaultRule::Action::Delay, 0, "", 300ms));
  instance->Action(kBucket_DeleteCurrent);
  instance->Action(ace::Bucket_SelectByName, {u"other"});
  ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Project_BucketCount) == 1; }));
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(Count("DELETE", kBuckets), 1u);
  EXPECT_EQ(Count("DELETE", "/storage/v1/b/empty-one"), 1u);
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"other");

  // Deleted while selected: the selection goes with it.
  instance->Action(kBucket_DeleteCurrent);
  ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Project_BucketCount) == 0; }));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"");
  EXPECT_FALSE(ServiceHas(instance, "other"));
}

// 40 objects: 32 deletions go out at once, each one that ends starts the
// next, and the bucket deletion follows the last. The service holds every
// object deletion for 3 seconds, so a 33rd arriving sooner after the first
// would be a 33rd in flight.
TEST_F(BucketLifeTest, DeletionKeepsThirtyTwoInFlightAndDeletesTheBucketLast) {
  ::setenv("TARNWICK_REQUEST_TIMEOUT", "20", 1);
  TestInstance instance(Library());
  Ready(instance, {"doomed", "kept"});
  Fill(instance, 40);
  service_->ClearRequests();
  const std::string objects = "/storage/v1/b/doomed/o/";
  service_->AddFault(Rule("DELETE", objects, storage::FaultRule::Action::Delay, 0, "", 3000ms));
  instance->Action(kBucket_DeleteCurrent);
  // The action returned with the deletions still held by the service.
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 2);
  ASSERT_TRUE(instance.WaitUntil([&] { return Count("DELETE", objects) >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(instance.WaitUntil([&] { return Count("DELETE", objects) >= 33; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);
  EXPECT_EQ(Count("DELETE", "/storage/v1/b/doomed"), Count("DELETE", objects));

  ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Project_BucketCount) == 1; }));
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  std::vector<std::string> deletions;
  for (const auto& r : RequestsTo("/storage/v1/b/doomed"))
    if (r.method == "DELETE") deletions.push_back(r.target);
  ASSERT_EQ(deletions.size(), 41u);
  EXPECT_EQ(deletions.back(), "/storage/v1/b/doomed");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"");
  EXPECT_FALSE(ServiceHas(instance, "doomed"));
  EXPECT_TRUE(ServiceHas(instance, "kept"));
}

TEST_F(BucketLifeTest, ARefusedObjectDeletionStopsTheRunAndKeepsTheBucket) {
  TestInstance instance(Library());
  Ready(instance, {"doomed"});
  Fill(instance, 40);
  service_->ClearRequests();
  auto refusal = Rule("DELETE", "/storage/v1/b/doomed/o/file 01", storage::FaultRule::Action::Reply, 403,
                      R"({"error":{"code":403,"message":"Not this one"}})");
  refusal.times = 1;
  service_->AddFault(refusal);
  instance->Action(kBucket_DeleteCurrent);
  EXPECT_EQ(instance.WaitForErrors(1),
            (std::vector<ReportedError>{{u"HTTP Error 403:\r\nNot this one", kDeleteText}}));
  instance->RunUntilIdle(2s, 500ms);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  // The objects sent before the refusal arrived may be gone; the bucket is not.
  EXPECT_EQ(Count("DELETE", "/storage/v1/b/doomed/o/file%2001"), 1u);
  EXPECT_LE(Count("DELETE", "/storage/v1/b/doomed/o/"), 40u);
  for (const auto& r : RequestsTo("/storage/v1/b/doomed"))
    EXPECT_FALSE(r.method == "DELETE" && r.target == "/storage/v1/b/doomed");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"doomed");
  EXPECT_TRUE(ServiceHas(instance, "doomed"));

  // The deletions under way when the refusal arrived still end, without an
  // event. The next run lists the objects afresh, so it waits until no
  // deletion has arrived for a second: else it may list an object that one of
  // them is removing, and its own deletion of it meets a 404.
  for (std::size_t seen = 0, now = Count("DELETE", "/storage/v1/b/doomed/o/"); now != seen;
       now = Count("DELETE", "/storage/v1/b/doomed/o/")) {
    seen = now;
    std::this_thread::sleep_for(1s);
  }

  // A later deletion starts over with a fresh list and ends the bucket.
  instance->Action(ace::Bucket_SelectByName, {u"doomed"});
  instance->Action(kBucket_DeleteCurrent);
  ASSERT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Project_BucketCount) == 0; }));
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
}

TEST_F(BucketLifeTest, AnUnreadableObjectListStopsTheDeletionBeforeAnyIsSent) {
  TestInstance instance(Library());
  Ready(instance, {"doomed"});
  Fill(instance, 2);
  const std::u16string id = [&] { return instance->ExpressionText(ace::Bucket_ID); }();
  service_->ClearRequests();
  service_->AddFault(Rule("GET", "/storage/v1/b/doomed/o", storage::FaultRule::Action::Reply, 500,
                          R"({"error":{"code":500,"message":"Busy"}})"));
  instance->Action(kBucket_DeleteCurrent);
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"HTTP Error 500:\r\nBusy", u"Rebuilding object list for bucket doomed"},
                {u"Can't delete bucket ID \"" + id + u"\", couldn't look up bucket contents.", kDeleteText}}));
  EXPECT_EQ(Count("DELETE", kBuckets), 0u);
}

// The lanes stop when the host destroys the instance: nothing after the
// deletions in flight is sent.
TEST_F(BucketLifeTest, ADestroyedInstanceStartsNoFurtherDeletion) {
  ::setenv("TARNWICK_REQUEST_TIMEOUT", "20", 1);
  auto instance = std::make_unique<TestInstance>(Library());
  Ready(*instance, {"doomed"});
  Fill(*instance, 40);
  service_->ClearRequests();
  const std::string objects = "/storage/v1/b/doomed/o/";
  service_->AddFault(Rule("DELETE", objects, storage::FaultRule::Action::Delay, 0, "", 3000ms));
  (*instance)->Action(kBucket_DeleteCurrent);
  ASSERT_TRUE(instance->WaitUntil([&] { return Count("DELETE", objects) >= 32; }));
  instance.reset();
  // On a slow machine some lanes may have ended and sent their next deletion
  // just before the destroy; those arrive within the first second. A lane that
  // went on after the destroy would send again once its delayed reply came.
  std::this_thread::sleep_for(1000ms);
  const std::size_t settled = Count("DELETE", objects);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(Count("DELETE", objects), settled);
  for (const auto& r : RequestsTo("/storage/v1/b/doomed"))
    EXPECT_NE(r.target, "/storage/v1/b/doomed");
}

// Each continuation of creation and deletion against each way a reply can
// fail: one error event, the host alive and the model free.
TEST_F(BucketLifeTest, EveryContinuationEndsInOneErrorEventWhateverTheReply) {
  using Action = storage::FaultRule::Action;
  struct Continuation {
    const char* what;
    std::string method, path;
    std::function<void(TestInstance&, int)> run;  // int: a number for fresh names
  };
  struct Fault {
    const char* what;
    Action action;
    int status;
    std::string body, contentType;
  };
  const std::vector<Continuation> continuations = {
      {"bucket created", "POST", "/storage/v1/b",
       [](TestInstance& i, int n) {
         i->Action(kBucket_Create, {u"fresh-" + Widen(std::to_string(n)), u"", u""});
       }},
      {"object deleted", "DELETE", "/storage/v1/b/victim-", nullptr},
      {"bucket deleted", "DELETE", "/storage/v1/b/victim-", nullptr},
  };
  const std::vector<Fault> faults = {
      {"error object", Action::Reply, 403, R"({"error":{"code":403,"message":"Refused here"}})",
       "application/json"},
      {"not JSON", Action::Reply, 200, "<html>busy</html>", "text/html"},
      {"dropped connection", Action::CloseMidBody, 200, R"({"kind":"storage#bucket","id":"x"})",
       "application/json"},
      {"truncated body", Action::Truncate, 200, R"({"kind":"storage#bucket","id":"x","name":"x"})",
       "application/json"},
      {"stall past the time-out", Action::Stall, 200, "", "application/json"},
  };
  TestInstance instance(Library());
  Ready(instance, {"listed"});
  int n = 0;
  for (const Continuation& c : continuations)
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(c.what) + ", " + f.what);
      ++n;
      std::string path = c.path;
      const bool deletion = c.run == nullptr;
      if (deletion) {
        // A bucket of its own, with one object when its deletion is the one that fails.
        const std::string victim = "victim-" + std::to_string(n);
        service_->AddBucket("alpha-1", victim);
        instance->Action(ace::Buckets_Refresh);
        instance->Action(ace::Bucket_SelectByName, {Widen(victim)});
        const bool withObject = std::string(c.what) == "object deleted";
        if (withObject) Fill(instance, 1);
        path = "/storage/v1/b/" + victim + (withObject ? "/o/" : "");
      }
      storage::FaultRule rule = Rule(c.method, path, f.action, f.status, f.body, 3000ms);
      rule.contentType = f.contentType;
      // The HTTP library sends a timed-out request again once; a stall holds up both.
      rule.times = f.action == Action::Stall ? -1 : 1;
      service_->ClearFaults();
      service_->AddFault(rule);
      if (deletion) {
        instance->Action(kBucket_DeleteCurrent);
      } else {
        c.run(instance, n);
      }
      const auto errors = instance.WaitForErrors(1);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, std::string(c.what) == "bucket created" ? kCreateText : kDeleteText);
      if (f.status == 403) {
        EXPECT_EQ(errors[0].message, u"HTTP Error 403:\r\nRefused here");
      }
      instance->RunUntilIdle(1s, 300ms);
      EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
      // The host is alive and dataLock free: a refresh's page step takes it on a worker.
      service_->ClearFaults();
      instance->Action(ace::Buckets_Refresh);
      ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
      ASSERT_GE(instance->ExpressionInt(ace::Project_BucketCount), 1);
    }
}

TEST_F(BucketLifeTest, FullInformationGoesOneLevelDeeperWhereTheBoxesAreTicked) {
  service_->AddBucket("alpha-1", "first");
  service_->AddBucket("alpha-1", "second");
  service_->AddBucket("beta-2", "third");
  {
    // Two objects in "first", uploaded by a plain instance.
    TestInstance filler(Library());
    LogInAndRefresh(filler);
    filler->Action(ace::Project_SelectByID, {u"alpha-1"});
    filler->Action(ace::Buckets_Refresh);
    filler->Action(ace::Bucket_SelectByName, {u"first"});
    Fill(filler, 2);
  }
  struct Case {
    std::uint8_t boxes;
    std::size_t bucketListings, objectListings;  // requests one A1 sends
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {kFullInfoOnEveryBucket, 0, 0},
      {kFullInfoOnEveryProject, 3, 0},  // one bucket page per project
      {kFullInfoOnEveryProject | kFullInfoOnEveryBucket, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.boxes));
    TestInstance instance(Library(), c.boxes);
    LogIn(instance);
    service_->ClearRequests();
    instance->Action(ace::Projects_Refresh);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    EXPECT_EQ(Count("GET", "/storage/v1/b?"), c.bucketListings);
    std::size_t objectListings = 0;
    for (const auto& r : RequestsTo("/storage/v1/b/"))
      objectListings += r.target.find("/o") != std::string::npos ? 1 : 0;
    EXPECT_EQ(objectListings, c.objectListings);
    instance->Action(ace::Project_SelectByID, {u"alpha-1"});
    // E7 answers from the listing itself when the projects went deeper.
    EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount),
              (c.boxes & kFullInfoOnEveryProject) ? 2 : 0);
    if (!(c.boxes & kFullInfoOnEveryProject)) instance->Action(ace::Buckets_Refresh);
    instance->Action(ace::Bucket_SelectByName, {u"first"});
    // E13 answers after a bucket-list refresh only with the bucket box ticked.
    EXPECT_EQ(instance->ExpressionInt(ace::Bucket_ObjectCount),
              (c.boxes & kFullInfoOnEveryBucket) ? 2 : -1);
    instance.TakeErrors();
  }
}

// A bucket downloaded by A9 has its object list before OnBucketSelected arrives.
TEST_F(BucketLifeTest, ADownloadedBucketBringsItsObjectsWithTheBucketBox) {
  for (const std::uint8_t boxes : {std::uint8_t{0}, kFullInfoOnEveryBucket}) {
    SCOPED_TRACE(static_cast<int>(boxes));
    TestInstance instance(Library(), boxes);
    LogInAndRefresh(instance);
    instance->Action(ace::Project_SelectByID, {u"alpha-1"});
    int countInEvent = -2;
    instance->On(ace::OnBucketSelected,
                 [&] { countInEvent = instance->ExpressionInt(ace::Bucket_ObjectCount); });
    const std::string name = "late-" + std::to_string(boxes);
    service_->AddBucket("alpha-1", name);
    instance->Action(ace::Bucket_SelectByName, {Widen(name)});
    ASSERT_TRUE(instance->RunUntilTriggered(ace::OnBucketSelected, 20s));
    EXPECT_EQ(countInEvent, boxes ? 0 : -1);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
}

// A project whose bucket list cannot be read stays listed without it, and
// the refresh goes on with the next project.
TEST_F(BucketLifeTest, AFailedDeeperListingLeavesThatRecordWithoutItsList) {
  service_->AddBucket("alpha-1", "first");
  service_->AddBucket("beta-2", "third");
  auto refusal = Rule("GET", "/storage/v1/b", storage::FaultRule::Action::Reply, 500,
                      R"({"error":{"code":500,"message":"Busy"}})");
  refusal.times = 1;  // the first project's page
  service_->AddFault(refusal);
  TestInstance instance(Library(), kFullInfoOnEveryProject);
  LogIn(instance);
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{
                                       {u"HTTP Error 500:\r\nBusy", u"Rebuilding bucket list for project Production"}}));
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 0);
  instance.TakeErrors();
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 1);
}

// A created bucket with both boxes ticked: the project's list is read again
// and the new record, still selected, gets its object list.
TEST_F(BucketLifeTest, CreationWithFullInformationReadsTheListsAgain) {
  TestInstance instance(Library(), kFullInfoOnEveryProject | kFullInfoOnEveryBucket);
  service_->AddBucket("alpha-1", "first");
  LogIn(instance);
  instance->Action(ace::Projects_Refresh);
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  service_->ClearRequests();
  instance->Action(kBucket_Create, {u"new-one", u"", u"nearline"});
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(Count("GET", "/storage/v1/b?"), 1u);
  EXPECT_EQ(Count("GET", "/storage/v1/b/new-one/o"), 2u);  // in the new list, then the selected record
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"new-one");
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_ObjectCount), 0);
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 2);
}
