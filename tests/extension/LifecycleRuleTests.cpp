// Lifecycle rules of the selected bucket: the rule set sent on every change,
// the checks before it, the loop and the expressions of the looped rule.
#include <nlohmann/json.hpp>

#include "Fixtures.h"

namespace {

// The action text that goes with an error message. The expectations below compare message and
// action text as a pair, so a right message under the wrong action also fails.
const std::u16string kAdd = u"Adding new lifecycle rule to bucket";
const std::u16string kDelete = u"Deleting a lifecycle rule from bucket";

// One set of arguments for the add action, in the order Add passes them. Values that leave a
// condition out of the sent rule are an age or numNewerVersions of 0 or below, an empty
// createdBefore or classes, and -1 for isLive, whose 0 and 1 are sent as false and true. `classes`
// is a comma-separated list.
struct Rule {
  std::int32_t age;
  std::u16string createdBefore;
  std::int32_t numNewerVersions;
  std::int32_t isLive;
  std::u16string classes;
  std::u16string action;
};

class LifecycleRuleTest : public ServiceTest {
 protected:
  // my-bucket selected among three.
  void Ready(TestInstance& instance, const std::u16string& permission = u"full-control") {
    LogInWithBuckets(instance, {"a-bucket", "my-bucket", "z-bucket"}, permission);
    // The selection is what the lifecycle actions work on, so this has to come after the buckets
    // are there.
    instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  }
  // Only starts the change. When the checks pass, the reply is still to come on return, so a test
  // that looks at the new rules calls WaitForRules next; when a check fails, the error can be
  // taken at once.
  void Add(TestInstance& instance, const Rule& rule) {
    instance->Action(ace::LifecycleRule_Add, {rule.age, rule.createdBefore, rule.numNewerVersions,
                                              rule.isLive, rule.classes, rule.action});
  }
  // Waits for the reply to the change that leaves the bucket with `count` rules.
  void WaitForRules(TestInstance& instance, int count) {
    // `count` must differ from the present number of rules, or the wait ends before the reply is
    // in. A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(instance.WaitUntil(
        [&] { return instance->ExpressionInt(ace::Bucket_LifecycleRuleCount) == count; }));
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
  // The bodies of the changes sent to the bucket, oldest first. CallService requests are recorded
  // too, so reads of the same path are dropped by their method, while a PATCH that a test sends
  // itself is counted.
  std::vector<std::string> Patches() const {
    std::vector<std::string> bodies;
    for (const auto& request : RequestsTo("/storage/v1/b/my-bucket"))
      if (request.method == "PATCH") {
        // Checked here so that each change a test looks at is also known to have asked for the
        // full projection.
        EXPECT_EQ(request.target, "/storage/v1/b/my-bucket?projection=full");
        bodies.push_back(request.body);
      }
    return bodies;
  }
  // The bucket names in the order of the extension's own list. The loop runs its handler before
  // the action returns, which is why `names` is complete on the next line.
  std::vector<std::u16string> Listed(TestInstance& instance) {
    std::vector<std::u16string> names;
    instance->On(ace::OnBucketLoop,
                 [&] { names.push_back(instance->ExpressionText(ace::Bucket_Name)); });
    instance->Action(ace::Buckets_LoopByName, {u""});
    return names;
  }
};

}  // namespace

// The cases build on each other in one bucket: case i finds i rules there and leaves i + 1. Each
// expected body is put together from what the service holds just before the add, followed by the
// literal of the case.
TEST_F(LifecycleRuleTest, EachAddSendsTheRulesAsReadAndTheNewOneInMemberOrder) {
  struct Case {
    Rule rule;
    std::string json;  // the new rule as sent
  };
  // The second case shows two different limits: an age of -5 counts as a condition for the check,
  // which refuses 0, but only a positive age is sent, so the condition object goes out empty. The
  // third shows that spaces around class names are dropped and that the word after SetStorageClass
  // becomes a member of its own.
  const std::vector<Case> cases = {
      {{30, u"", 0, -1, u"", u"Delete"}, R"({"action":{"type":"Delete"},"condition":{"age":30}})"},
      {{-5, u"", 0, -1, u"", u"Delete"}, R"({"action":{"type":"Delete"},"condition":{}})"},
      {{0, u"2026-01-01", 2, 1, u" NEARLINE, COLDLINE", u"SetStorageClass COLDLINE"},
       R"({"action":{"type":"SetStorageClass","storageClass":"COLDLINE"},"condition":{"createdBefore":"2026-01-01","numNewerVersions":2,"isLive":true,"matchesStorageClass":["NEARLINE","COLDLINE"]}})"},
      {{7, u"", -3, 0, u"ARCHIVE", u"SetStorageClass ARCHIVE"},
       R"({"action":{"type":"SetStorageClass","storageClass":"ARCHIVE"},"condition":{"age":7,"isLive":false,"matchesStorageClass":["ARCHIVE"]}})"},
  };
  TestInstance instance(Library());
  Ready(instance);
  storage::FaultRule slow;  // holds the reply back while the record is looked at
  slow.method = "PATCH";
  slow.pathPrefix = "/storage/v1/b/my-bucket";
  slow.action = storage::FaultRule::Action::Delay;
  slow.delay = 300ms;
  service_->AddFault(slow);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].json);
    // The rules the bucket has go first, as the service sent them.
    std::string rules;
    // Has to be read before the add, as the reply changes what the service holds. Parsing and
    // dumping with nlohmann::json gives compact text with sorted member names.
    const auto bucket = nlohmann::json::parse(CallService("GET", "/storage/v1/b/my-bucket"));
    // A const json object may not be indexed with a name it lacks, hence the test for a bucket
    // without rules. Each rule brings its own trailing comma, so the new rule can follow directly,
    // and with no rules the text stays empty.
    if (bucket.contains("lifecycle"))
      for (const auto& rule : bucket["lifecycle"]["rule"]) rules += rule.dump() + ",";
    Add(instance, cases[i].rule);
    // The record changes only with the reply.
    EXPECT_EQ(instance->ExpressionInt(ace::Bucket_LifecycleRuleCount), static_cast<int>(i));
    WaitForRules(instance, static_cast<int>(i + 1));
    // Stops the test on a wrong count, since back() on an empty vector is undefined.
    ASSERT_EQ(Patches().size(), i + 1);
    EXPECT_EQ(Patches().back(), "{\"lifecycle\":{\"rule\":[" + rules + cases[i].json + "]}}");
  }
  // The changed bucket keeps its place and stays selected.
  EXPECT_EQ(Listed(instance), (std::vector<std::u16string>{u"a-bucket", u"my-bucket", u"z-bucket"}));
}

// Rules set elsewhere, with conditions and an action the extension has no
// field for, go back exactly as the service sent them when one rule is added
// or deleted.
TEST_F(LifecycleRuleTest, RulesSetElsewhereGoBackAsTheServiceSentThem) {
  const std::vector<std::string> setElsewhere = {
      R"({"action":{"type":"Delete"},"condition":{"age":30,"matchesPrefix":["tmp/"]}})",
      R"({"action":{"type":"Delete"},"condition":{"daysSinceNoncurrentTime":3,"isLive":false}})",
      R"({"action":{"type":"Delete"},"condition":{"daysSinceCustomTime":365}})",
      R"({"action":{"type":"SetStorageClass","storageClass":"COLDLINE"},"condition":{)"
      R"("customTimeBefore":"2026-01-01","matchesPattern":"logs/*","matchesStorageClass":["STANDARD"],)"
      R"("matchesSuffix":[".log",".txt"],"noncurrentTimeBefore":"2025-06-30","numNewerVersions":2,)"
      R"("sizeAboveBytes":"1048576","sizeBelowBytes":"9000000000"}})",
      R"({"action":{"type":"AbortIncompleteMultipartUpload"},"condition":{"age":7}})",
  };
  // Builds the body of a whole rule set. The comma goes in front of a rule only when there is text
  // already, so two rules a and b give a,b with none at either end.
  auto joined = [](const std::vector<std::string>& rules) {
    std::string text;
    for (const auto& rule : rules) text += (text.empty() ? "" : ",") + rule;
    return "{\"lifecycle\":{\"rule\":[" + text + "]}}";
  };
  // The rules as the service stores and sends them, each as compact JSON.
  auto stored = [&] {
    std::vector<std::string> rules;
    const auto bucket = nlohmann::json::parse(CallService("GET", "/storage/v1/b/my-bucket"));
    // Indexed without a check for the member, which holds because the bucket has rules at each
    // call: five, then six, then five.
    for (const auto& rule : bucket["lifecycle"]["rule"]) rules.push_back(rule.dump());
    return rules;
  };
  TestInstance instance(Library());
  Ready(instance);
  // Sent by the test, not by the extension, yet recorded under the same path. It is the first
  // entry of Patches(), which is why the counts below are 2 after one add and 3 after one
  // deletion, and it needs the projection in its target to pass the check there.
  CallService("PATCH", "/storage/v1/b/my-bucket?projection=full", joined(setElsewhere));
  const std::vector<std::string> before = stored();
  ASSERT_EQ(before.size(), setElsewhere.size());
  // The rules were set past the instance, so it has to read the buckets again and select anew
  // before its count can show them.
  instance->Action(ace::Buckets_Refresh);
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  ASSERT_EQ(instance->ExpressionInt(ace::Bucket_LifecycleRuleCount), 5);

  // The expressions read the members they know.
  std::vector<std::u16string> seen;
  instance->On(ace::OnLifecycleRuleLoop, [&] {
    seen.push_back(instance->ExpressionText(ace::LifecycleRule_Action) + u"|" +
                   Widen(std::to_string(instance->ExpressionInt(ace::LifecycleRule_Age))) + u"|" +
                   Widen(std::to_string(instance->ExpressionInt(ace::LifecycleRule_IsLive))) + u"|" +
                   Widen(std::to_string(instance->ExpressionInt(ace::LifecycleRule_NumNewerVersions))) +
                   u"|" + instance->ExpressionText(ace::LifecycleRule_MatchesStorageClass));
  });
  instance->Action(ace::LifecycleRules_Loop);
  // Number expressions give -1 for a condition the rule lacks, and text expressions give an empty
  // text. The second rule's 0 is a real isLive of false, and the third rule, with only a condition
  // that has no expression, reads as -1 throughout.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Delete|30|-1|-1|", u"Delete|-1|0|-1|",
                                               u"Delete|-1|-1|-1|",
                                               u"SetStorageClass COLDLINE|-1|-1|2|STANDARD",
                                               u"AbortIncompleteMultipartUpload|7|-1|-1|"}));

  // The game's class words are sent as the service names the classes.
  Add(instance, {10, u"", 0, -1, u"MULTI-REGIONAL, DRA", u"Delete"});
  WaitForRules(instance, 6);
  std::vector<std::string> added = before;
  added.push_back(
      R"({"action":{"type":"Delete"},"condition":{"age":10,"matchesStorageClass":["MULTI_REGIONAL","DURABLE_REDUCED_AVAILABILITY"]}})");
  ASSERT_EQ(Patches().size(), 2u);
  EXPECT_EQ(Patches().back(), joined(added));
  const std::vector<std::string> afterAdd = stored();
  // Guards the iterator arithmetic on the next line, which needs at least five elements.
  ASSERT_EQ(afterAdd.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(afterAdd.begin(), afterAdd.begin() + 5), before);

  // The index counts from 0, so this removes the second rule, the one with
  // daysSinceNoncurrentTime. The expected body is made by erasing the same position from the
  // stored rules.
  instance->Action(ace::LifecycleRule_Delete, {1});
  WaitForRules(instance, 5);
  std::vector<std::string> deleted = afterAdd;
  deleted.erase(deleted.begin() + 1);
  ASSERT_EQ(Patches().size(), 3u);
  EXPECT_EQ(Patches().back(), joined(deleted));
  EXPECT_EQ(stored(), deleted);
}

TEST_F(LifecycleRuleTest, AddChecksRunInOrderAndSendNothing) {
  const std::u16string actionMessage =
      u"A lifecycle rule action must be \"Delete\", \"SetStorageClass NEARLINE\", "
      u"\"SetStorageClass COLDLINE\", or \"SetStorageClass ARCHIVE\" (case sensitive).";
  const std::u16string noCondition = u"A lifecycle rule must have at least one filtering condition.";
  struct Case {
    Rule rule;
    std::u16string message;
  };
  // A class list alone does not count as a condition, so the first case is refused although it
  // names one. In the last case isLive 0 does count, which lets the add get as far as the class
  // list. Names are split at commas, so "NEARLINE," yields NEARLINE and an empty name, and the
  // empty one is reported.
  const std::vector<Case> cases = {
      {{0, u"", 0, -1, u"NEARLINE", u"Delete"}, noCondition},
      {{0, u"", 0, -1, u"", u"delete"}, noCondition},  // the first failing check only
      {{30, u"", 0, -1, u"", u"delete"}, actionMessage},
      {{30, u"", 0, -1, u"", u"SetStorageClass STANDARD"}, actionMessage},
      {{30, u"", 0, -1, u"NEARLINE,", u"Delete"},
       u"Lifecycle bucket list contains \"\", invalid type."},
      {{30, u"", 0, -1, u"nearline", u"Delete"},
       u"Lifecycle bucket list contains \"nearline\", invalid type."},
      {{0, u"", 0, 0, u"COLDLINE,,NEARLINE", u"Delete"},
       u"Lifecycle bucket list contains \"\", invalid type."},
  };
  TestInstance instance(Library());
  Ready(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.rule.classes + u"|" + c.rule.action));
    Add(instance, c.rule);
    // Taking the errors also empties the list, so each case sees its own error alone.
    EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{c.message, kAdd}}));
  }
  EXPECT_TRUE(Patches().empty());

  TestInstance reader(Library());
  LogIn(reader, u"read-only");
  reader->Action(ace::Projects_Refresh);
  reader->Action(ace::Project_SelectByName, {u"Production"});
  reader->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  // The selection completes only with this event, and the two actions below need the bucket
  // selected.
  ASSERT_TRUE(reader->RunUntilTriggered(ace::OnBucketSelected, 20s));
  Add(reader, {30, u"", 0, -1, u"", u"Delete"});
  reader->Action(ace::LifecycleRule_Delete, {0});
  const std::u16string needsFullControl =
      u"Changes to lifecycle rules require full-control permissions (selected in login).";
  // The bucket has no rules, and the deletion reports that, not the permission; the add reports
  // the permission.
  EXPECT_EQ(reader.TakeErrors(),
            (std::vector<ReportedError>{
                {needsFullControl, kAdd},
                {u"This bucket contains no lifecycle rules, so cannot delete one.", kDelete}}));
  EXPECT_TRUE(Patches().empty());
}

TEST_F(LifecycleRuleTest, LoopDeleteAndTheRuleExpressions) {
  TestInstance instance(Library());
  Ready(instance);
  int count = 0;
  for (const Rule& rule : {Rule{30, u"", 0, -1, u"", u"Delete"},
                           Rule{0, u"2026-05-06", 0, -1, u"NEARLINE,COLDLINE", u"SetStorageClass ARCHIVE"},
                           Rule{0, u"", 4, 0, u"", u"SetStorageClass NEARLINE"}}) {
    Add(instance, rule);
    WaitForRules(instance, ++count);
  }

  struct Seen {
    int index, age, newer, live;
    std::u16string action, createdBefore, classes;
    // Needed for comparing the two vectors as a whole below.
    bool operator==(const Seen& o) const {
      return index == o.index && age == o.age && newer == o.newer && live == o.live &&
             action == o.action && createdBefore == o.createdBefore && classes == o.classes;
    }
  };
  std::vector<Seen> seen;
  instance->On(ace::OnLifecycleRuleLoop, [&] {
    // The values must stand in the order of Seen's members: four of them are ints in a row, so two
    // swapped ones would still compile.
    seen.push_back({instance->ExpressionInt(ace::LifecycleRule_Index),
                    instance->ExpressionInt(ace::LifecycleRule_Age),
                    instance->ExpressionInt(ace::LifecycleRule_NumNewerVersions),
                    instance->ExpressionInt(ace::LifecycleRule_IsLive),
                    instance->ExpressionText(ace::LifecycleRule_Action),
                    instance->ExpressionText(ace::LifecycleRule_CreatedBefore),
                    instance->ExpressionText(ace::LifecycleRule_MatchesStorageClass)});
    // Changing the selection inside the handler checks that the loop goes on with the rules of
    // my-bucket, not with those of the bucket now selected.
    instance->Action(ace::Bucket_SelectByID, {u"a-bucket"});  // the next step selects again
  });
  instance->Action(ace::LifecycleRules_Loop);
  // The classes were given as "NEARLINE,COLDLINE" and read back joined with a comma and a space.
  const std::vector<Seen> expected = {
      {0, 30, -1, -1, u"Delete", u"", u""},
      {1, -1, -1, -1, u"SetStorageClass ARCHIVE", u"2026-05-06", u"NEARLINE, COLDLINE"},
      {2, -1, 4, 0, u"SetStorageClass NEARLINE", u"", u""}};
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);
  EXPECT_EQ(instance->ExpressionInt(ace::LifecycleRule_Index), 2);  // stays on the last rule

  // Selected again so that the deletions are aimed at my-bucket, whatever the handler left
  // selected.
  instance->Action(ace::Bucket_SelectByName, {u"my-bucket"});
  // With three rules the valid indexes are 0 to 2, so 3 and -1 are the nearest values outside on
  // either side.
  instance->Action(ace::LifecycleRule_Delete, {3});
  instance->Action(ace::LifecycleRule_Delete, {-1});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"The Lifecycle Rule index 3 is not valid, must be between 0 and 2.", kDelete},
                {u"The Lifecycle Rule index -1 is not valid, must be between 0 and 2.", kDelete}}));

  const std::size_t before = Patches().size();
  instance->Action(ace::LifecycleRule_Delete, {1});
  WaitForRules(instance, 2);
  ASSERT_EQ(Patches().size(), before + 1);
  // The last rule was added with type before storageClass but goes back with its members sorted,
  // because a deletion sends the remaining rules as the service returned them.
  EXPECT_EQ(Patches().back(),
            R"({"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":30}},)"
            R"({"action":{"storageClass":"NEARLINE","type":"SetStorageClass"},"condition":{"isLive":false,"numNewerVersions":4}}]}})");
  EXPECT_EQ(instance->ExpressionInt(ace::LifecycleRule_Index), -1);  // the change ended the loop's rule
  EXPECT_EQ(instance->ExpressionText(ace::LifecycleRule_Action), u"");
  // A deletion brings the bucket back as a new record at the end of the list.
  EXPECT_EQ(Listed(instance), (std::vector<std::u16string>{u"a-bucket", u"z-bucket", u"my-bucket"}));
}

// A bucket is selected with full-control, so neither a lacking selection nor the permission can be
// the reason for the errors.
TEST_F(LifecycleRuleTest, OutdatedActionsOnlyReport) {
  TestInstance instance(Library());
  Ready(instance);
  instance->Action(ace::LifecycleRule_AddOld, {30, u"", 0});
  instance->Action(ace::LifecycleRule_SetIsLive, {0, 1});
  instance->Action(ace::Bucket_EnableNotificationChannel, {0, 0});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"You're using the old action for adding a lifecycle rule. Recreate your event.", kAdd},
                {u"This Set Rule Is Live action was deprecated. Delete and create a new rule if you "
                 u"need to modify it.",
                 u"Changing is-live rule for lifecycle rule"},
                {u"Missing Func", u"Extension::Bucket_EnableNotificationChannel"}}));
  EXPECT_TRUE(Patches().empty());
}
