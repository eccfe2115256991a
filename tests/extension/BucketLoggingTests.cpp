// The naming rules for bucket names the game types, a bucket's logging
// destination and the logging service's access, and how every bucket
// continuation ends when the service fails.
#include "Fixtures.h"

namespace {

// ReportedError pairs a message with the text of the action that raised it; these two are the
// action texts. The naming rules report under "Check bucket name" instead, even when a logging
// action started the check.
const std::u16string kDestination = u"Setting logging destination";
const std::u16string kAccess = u"Modifying logging service access";
// Compared as part of the POST body when access is granted. The expected DELETE target spells the
// same entity out by hand with its @ as %40, so a change here has to be made there too.
const std::string kGroupEntity = "group-cloud-storage-analytics@storage.local";

class BucketLoggingTest : public ServiceTest {
 protected:
  // Leaves two buckets listed and my-bucket selected. The tests patch my-bucket and use my-logs as
  // the destination, and the last test counts on exactly two listed buckets.
  void Ready(TestInstance& instance) {
    LogInWithBuckets(instance, {"my-bucket", "my-logs"});
    instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  }
  // Gives the newest recorded request whose target starts with the prefix. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value; the blank record returned on an empty
  // list avoids calling back() on it, and the caller's comparisons then fail in the usual way.
  storage::RecordedRequest LastTo(const std::string& prefix) const {
    const auto requests = RequestsTo(prefix);
    EXPECT_FALSE(requests.empty()) << prefix;
    return requests.empty() ? storage::RecordedRequest{} : requests.back();
  }
};

}  // namespace

// Each name is tried as a logging destination with an empty prefix: a name
// that keeps every rule gets as far as the prefix check.
TEST_F(BucketLoggingTest, NameRulesReportTheFirstBrokenRule) {
  // The messages are compared character for character, so a change in wording or spacing in the
  // extension has to be repeated here.
  const std::u16string charset =
      u"Bucket names can only contain lowercase letters, hyphen, underscore or dots. If dots, it's "
      u"considered a domain name.";
  const std::u16string length =
      u"Bucket name failure: A string split by periods cannot have any token shorter than 3 or "
      u"longer than 63 characters.";
  const std::u16string edge =
      u"The bucket name cannot have a dot, hyphen or underscore immediatelybefore or after a dot. "
      u"It must not start or end with one of those three, either.";
  const std::u16string tooLong =
      u"A name that contains dots must be a domain name, and cannot exceed 222 characters.";
  const std::u16string address =
      u"A name that contains dots cannot be formatted like an IP address. It must be a domain name.";
  const std::u16string reserved =
      u"A name cannot start with 'lorv' or contain 'lorvex', or anything spelt close to it.";
  // Being empty, it also serves as the marker that the loop tests to choose the expected error.
  const std::u16string passes;  // reaches the prefix check
  // 63 characters is the longest a token may be: piece63 alone passes, and one more letter breaks
  // the length rule.
  const std::u16string piece63(63, u'a');
  // Three tokens of 63, three dots and 30 letters: 189 + 3 + 30 = 222. Each token is within 3 to
  // 63, so adding one more b (223 in all, last token 31) can break only the rule on the total.
  const std::u16string dotted222 = piece63 + u"." + piece63 + u"." + piece63 + u"." +
                                   std::u16string(30, u'b');  // 222 characters
  ASSERT_EQ(dotted222.size(), 222u);
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"my-bucket_01", passes},   {u"My-Bucket", charset},   {u"my bucket", charset},
      {u"my/bucket", charset},     {u"ab", length},           {piece63 + u"a", length},
      {piece63, passes},           {u"abc..def", length},
      {u".abc", length},           {u"abc.", length},         {u"-abc", edge},
      {u"abc_", edge},             {u"abc.-def", edge},       {u"abc.def", passes},
      {dotted222, passes},         {dotted222 + u"b", tooLong}, {u"192.168.100.200", address},
      {u"192.168.1.1", length},    {u"123abc.456", passes},   {u"lornname", passes},
      {u"lorvbucket", reserved},   {u"lorvexbucket", reserved}, {u"my-lorvex-bucket", reserved},
      {u"lo-rvex", passes},
  };
  TestInstance instance(Library());
  Ready(instance);
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(Narrow(name));
    // The empty prefix makes even a good name end in an error, so every case gives one event and
    // no case sends a request.
    instance->Action(ace::Bucket_SetLoggingDestination, {name, u""});
    const ReportedError expected =
        message.empty() ? ReportedError{u"Can't use an empty object name prefix.", kDestination}
                        : ReportedError{message, u"Check bucket name"};
    // Comparing the whole list also catches a name that reports a second broken rule. Taking the
    // errors empties the list for the next name.
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{expected});
  }
  instance.TakeErrors();
  EXPECT_TRUE(RequestsTo("/storage/v1/b/my-bucket").empty());
}

TEST_F(BucketLoggingTest, DestinationIsSetAndCleared) {
  TestInstance instance(Library());
  Ready(instance);
  // An empty bucket name means switching logging off, which is accepted only when the prefix is
  // empty as well.
  instance->Action(ace::Bucket_SetLoggingDestination, {u"", u"log_"});
  instance->Action(ace::Bucket_SetLoggingDestination, {u"Bad_Logs", u"log_"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Both parameters should be blank if disabling logging.", kDestination},
                {u"Bucket names can only contain lowercase letters, hyphen, underscore or dots. If "
                 u"dots, it's considered a domain name.",
                 u"Check bucket name"}}));
  EXPECT_TRUE(RequestsTo("/storage/v1/b/my-bucket").empty());

  // The action returns before the reply is in, so the test waits for the record to show the
  // destination before it looks at the request.
  instance->Action(ace::Bucket_SetLoggingDestination, {u"my-logs", u"log_"});
  ASSERT_TRUE(instance.WaitUntil(
      [&] { return instance->ExpressionText(ace::Bucket_LoggingBucket) == u"my-logs"; }));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucketAgain), u"my-logs");
  auto patch = LastTo("/storage/v1/b/my-bucket");
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/storage/v1/b/my-bucket");
  // The body is compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(patch.body, R"({"logging":{"logBucket":"my-logs","logObjectPrefix":"log_"}})");

  // With both parameters blank, the PATCH carries an explicit null, which removes the setting;
  // leaving the key out would keep it as it was.
  instance->Action(ace::Bucket_SetLoggingDestination, {u"", u""});
  ASSERT_TRUE(instance.WaitUntil(
      [&] { return instance->ExpressionText(ace::Bucket_LoggingBucket).empty(); }));
  EXPECT_EQ(LastTo("/storage/v1/b/my-bucket").body, R"({"logging":null})");
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// The reply finds the bucket by name in the list; one refreshed away meanwhile
// is reported, and the list is not changed.
TEST_F(BucketLoggingTest, DestinationReplyForABucketThatLeftTheList) {
  TestInstance instance(Library());
  Ready(instance);
  // The PATCH is held at the service until the refresh has emptied the list:
  // a fixed delay there ran out first on a loaded sanitizer run.
  storage::FaultRule held;
  held.method = "PATCH";
  held.pathPrefix = "/storage/v1/b/my-bucket";
  held.action = storage::FaultRule::Action::Hold;
  storage::FaultRule listing;
  listing.method = "GET";
  listing.pathPrefix = "/storage/v1/b";  // the bucket list
  listing.status = 200;
  // A listing without any items, so the refresh ends with no buckets in the list.
  listing.body = "{}";
  service_->AddFault(held);
  service_->AddFault(listing);
  // The order matters: the PATCH has to be under way while my-bucket is still selected, and only
  // then may the refresh take the bucket out of the list.
  instance->Action(ace::Bucket_SetLoggingDestination, {u"my-logs", u"log_"});
  instance->Action(ace::Buckets_Refresh);
  // EXPECT lets the test go on to ReleaseHeld even if the wait fails. Releasing before the count
  // is 0 could let the reply still find its bucket, and no warning would come.
  EXPECT_TRUE(instance.WaitUntil([&] { return instance->ExpressionInt(ace::Project_BucketCount) == 0; }));
  service_->ReleaseHeld();
  EXPECT_EQ(instance.WaitForErrors(1),
            (std::vector<ReportedError>{
                {u"Warning: Unexpectedly lost track of a bucket while a PATCH request was "
                 u"completing. Recommend Bucket List Refresh.",
                 kDestination}}));
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_LoggingBucket), u"");
}

TEST_F(BucketLoggingTest, ServiceAccessIsGrantedAndWithdrawn) {
  // This instance never logs in. The value 2 is still reported as a bad parameter, so the range is
  // checked before the login; the condition answers false and raises an error of its own under a
  // different action text.
  TestInstance fresh(Library());
  fresh->Action(ace::Bucket_SetLoggingServiceAccess, {2});
  EXPECT_FALSE(fresh->Condition(ace::Bucket_HasLoggingServiceAccess));
  EXPECT_EQ(fresh.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Set Logging Service Access action requires 0 or 1 for Enabled parameter.", kAccess},
                {u"Failed: You haven't logged in yet.", u"Reading logging-destination-bucket name"}}));

  TestInstance instance(Library());
  Ready(instance);
  // Makes my-bucket a source of logs first, which is what brings on the warning when it is then
  // granted access.
  instance->Action(ace::Bucket_SetLoggingDestination, {u"my-logs", u"log_"});
  ASSERT_TRUE(instance.WaitUntil(
      [&] { return instance->ExpressionText(ace::Bucket_LoggingBucket) == u"my-logs"; }));
  instance->Action(ace::Bucket_SetLoggingServiceAccess, {1});
  ASSERT_TRUE(instance.WaitUntil(
      [&] { return instance->Condition(ace::Bucket_HasLoggingServiceAccess); }));
  // The warning arrives as an error event although the grant went through: the condition is
  // already true, and the POST is checked below.
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"WARNING: The bucket you've just set to grant logging service access is already a "
                 u"*source* for logging.You will get excess log information as the action of "
                 u"writing the logs may itself cause log entries.If this is unintended behaviour, "
                 u"ensure you disable logging on this bucket.",
                 kAccess}}));
  // The /acl prefix keeps out the earlier PATCH to the bucket itself, which the shorter prefix
  // would match as well.
  auto post = LastTo("/storage/v1/b/my-bucket/acl");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/storage/v1/b/my-bucket/acl");
  EXPECT_EQ(post.body, R"({"entity":")" + kGroupEntity + R"(","role":"WRITER"})");

  // A refreshed record reads the access from the bucket's ACL.
  instance->Action(ace::Buckets_Refresh);
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  EXPECT_TRUE(instance->Condition(ace::Bucket_HasLoggingServiceAccess));

  // my-bucket is still a source of logs here, yet the error list must stay empty at the end: the
  // warning belongs to granting only.
  instance->Action(ace::Bucket_SetLoggingServiceAccess, {0});
  ASSERT_TRUE(instance.WaitUntil(
      [&] { return !instance->Condition(ace::Bucket_HasLoggingServiceAccess); }));
  auto removal = LastTo("/storage/v1/b/my-bucket/acl");
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.target,
            "/storage/v1/b/my-bucket/acl/group-cloud-storage-analytics%40storage.local");
  EXPECT_TRUE(instance.TakeErrors().empty());

  // An unknown ID leaves no valid bucket selected. The errors of the selection itself are dropped,
  // so that the next check sees only what the condition reports.
  instance->Action(ace::Bucket_SelectByID, {u"none"});
  instance.TakeErrors();
  EXPECT_FALSE(instance->Condition(ace::Bucket_HasLoggingServiceAccess));
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Failed: No valid bucket selected yet.", u"Reading logging-destination-bucket name"}}));
}

// Every continuation of the bucket actions, answered four bad ways: one error
// event under the action's description, the host alive and the model free.
TEST_F(BucketLoggingTest, EveryContinuationEndsInOneErrorEvent) {
  using Action = storage::FaultRule::Action;
  // One action with the request that the fault is to hit. The fault matches on method and path
  // prefix together, so the PATCH rows do not catch the POST and DELETE sent to the acl path below
  // the same bucket.
  struct Continuation {
    const char* what;
    std::string method, path;
    std::u16string actionText;
    std::function<void(TestInstance&)> run;
    // Runs before the fault is installed, so its own requests get normal answers. It does nothing
    // unless a row replaces it.
    std::function<void(TestInstance&)> prepare = [](TestInstance&) {};
  };
  struct Fault {
    const char* what;
    Action action;
    int status;
    std::string body, contentType;
  };
  const std::vector<Continuation> continuations = {
      {"bucket list page", "GET", "/storage/v1/b", u"Rebuilding bucket list for project Production",
       [](TestInstance& i) { i->Action(ace::Buckets_Refresh); }},
      {"bucket download", "GET", "/storage/v1/b/unlisted", u"Selecting bucket by name",
       [](TestInstance& i) { i->Action(ace::Bucket_SelectByName, {u"unlisted"}); }},
      {"rule added", "PATCH", "/storage/v1/b/my-bucket", u"Adding new lifecycle rule to bucket",
       [](TestInstance& i) {
         i->Action(ace::LifecycleRule_Add, {30, u"", 0, -1, u"", u"Delete"});
       }},
      {"rule deleted", "PATCH", "/storage/v1/b/my-bucket", u"Deleting a lifecycle rule from bucket",
       [](TestInstance& i) { i->Action(ace::LifecycleRule_Delete, {0}); },
       [](TestInstance& i) {
         // Deleting rule 0 needs a rule to be there. One left over from an earlier round is used
         // again, so rules do not pile up with each fault.
         if (i->ExpressionInt(ace::Bucket_LifecycleRuleCount) > 0) return;
         i->Action(ace::LifecycleRule_Add, {30, u"", 0, -1, u"", u"Delete"});
         // A failing ASSERT inside a lambda leaves only the lambda; the round itself goes on.
         ASSERT_TRUE(i.WaitUntil([&] { return i->ExpressionInt(ace::Bucket_LifecycleRuleCount) > 0; }));
       }},
      {"logging destination", "PATCH", "/storage/v1/b/my-bucket", kDestination,
       // Switching logging off: a stalled request that the service carries out
       // late leaves no destination that would make a later grant warn.
       [](TestInstance& i) { i->Action(ace::Bucket_SetLoggingDestination, {u"", u""}); }},
      {"access granted", "POST", "/storage/v1/b/my-bucket/acl", kAccess,
       [](TestInstance& i) { i->Action(ace::Bucket_SetLoggingServiceAccess, {1}); }},
      {"access withdrawn", "DELETE", "/storage/v1/b/my-bucket/acl", kAccess,
       [](TestInstance& i) { i->Action(ace::Bucket_SetLoggingServiceAccess, {0}); }},
  };
  // The second and third carry status 200, so a continuation that looked at the status alone would
  // take them for success.
  const std::vector<Fault> faults = {
      {"error object", Action::Reply, 403, R"({"error":{"code":403,"message":"Refused here"}})",
       "application/json"},
      {"not JSON", Action::Reply, 200, "<html>busy</html>", "text/html"},
      {"dropped connection", Action::CloseMidBody, 200, R"({"kind":"storage#bucket","id":"x"})",
       "application/json"},
      {"stall past the time-out", Action::Stall, 200, "", "application/json"},
  };
  // One instance serves all 28 rounds (7 continuations by 4 faults), so a lock left held or a late
  // error from one round shows up in a later step.
  TestInstance instance(Library());
  Ready(instance);
  for (const Continuation& c : continuations)
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(c.what) + ", " + f.what);
      // The round before may have moved the selection, as the download of "unlisted" tries to, and
      // most rows act on the selected bucket.
      instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
      c.prepare(instance);
      storage::FaultRule rule;
      rule.method = c.method;
      rule.pathPrefix = c.path;
      rule.action = f.action;
      rule.status = f.status;
      rule.body = f.body;
      rule.contentType = f.contentType;
      rule.delay = 3000ms;  // the tests' time-out is 2 seconds
      // The HTTP library sends a timed-out request again on a fresh connection
      // once, so a stall holds up every attempt.
      rule.times = f.action == Action::Stall ? -1 : 1;
      // A stall rule has no limit on its uses and would still be in force in the next round if it
      // were not cleared.
      service_->ClearFaults();
      service_->AddFault(rule);
      c.run(instance);
      const auto errors = instance.WaitForErrors(1);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].actionText, c.actionText);
      // Only the error object fixes the message. "not JSON" is a Reply too, but with status 200,
      // and for the other faults just the action text is checked.
      if (f.action == Action::Reply && f.status == 403) {
        EXPECT_EQ(errors[0].message, u"HTTP Error 403:\r\nRefused here");
      }
      // The model is free: a refresh's page step takes dataLock on a worker.
      service_->ClearFaults();
      // The empty error list here also shows that the failed action raised no second event in the
      // meantime.
      instance->Action(ace::Buckets_Refresh);
      ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
      ASSERT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 2);
    }
}
