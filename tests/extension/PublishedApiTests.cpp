// Every request each action sends, as the local service recorded it, held
// against the service's API as its publisher describes it
// (tests/api/storage-v1.json, PublishedApi.h): a shipped game talks to the
// real service, which refuses or misreads what our local one lets pass.
#include <cstring>
#include <functional>
#include <string>

#include "ObjectFixture.h"
#include "PublishedApi.h"

namespace {

using Action = storage::FaultRule::Action;
// These numbers go straight to Action. They match the A12 and A30 in the labels of the steps that
// use them, so a changed number would run a different action under the old label.
constexpr int kBucket_DeleteCurrent = 12;
constexpr int kBucket_Create = 30;

// The description is constructed on the first call and kept for the life of the process, so the
// requests of all tests here are checked against one shared object.
const PublishedApi& Api() {
  static const PublishedApi api(TARNWICK_PUBLISHED_API_FILE);
  return api;
}

// Builds by hand what the service would have recorded. An empty contentType adds no header at all,
// so the checker meets a missing Content-Type and not a blank one.
storage::RecordedRequest Request(std::string method, std::string target, std::string contentType = "",
                                 std::string body = "") {
  storage::RecordedRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", std::move(contentType));
  request.body = std::move(body);
  return request;
}

// A query value as a server reads it: %XX decoded, "+" a space.
std::string QueryValue(const std::string& target, const std::string& key) {
  // Takes the first place where the key is followed by "=", wherever that is in the target. A key
  // that is not there gives an empty string, just as an empty value does.
  const std::size_t at = target.find(key + "=");
  if (at == std::string::npos) return {};
  // For "/b?pageToken=t&x=1" the key is at 3, the value starts at 13 and "&" is at 14, so the
  // length is 14 - 3 - 9 - 1 = 1. Without a later "&" the find gives npos; the unsigned result is
  // still far larger than the string, and substr stops at its end.
  const std::string raw = target.substr(at + key.size() + 1, target.find('&', at) - at - key.size() - 1);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Needs two characters after the "%", so a cut-off escape such as "%2" at the end is copied as
    // it stands. An escape without hex digits, such as "%zz", makes stoi throw, which fails the
    // test.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      // With the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      // This is what shows up a token sent without encoding: a raw "Cg+a/b==" reads back as "Cg
      // a/b==" and no longer equals the token.
      value += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return value;
}

class PublishedApiTest : public ObjectTest {
 protected:
  // Clears the service's log, runs the work (which waits until the action is
  // done), then holds every request the service received meanwhile against
  // the API; answers them.
  std::vector<storage::RecordedRequest> Sends(const std::string& action, const std::function<void()>& work,
                                              std::size_t atLeast = 1) {
    // Drops what earlier steps sent, such as an Upload made outside Sends, so that it neither
    // counts towards atLeast nor is reported under this action's name.
    service_->ClearRequests();
    // The log is read as soon as this returns. Work that does not wait for its action would leave
    // late requests unchecked, or let them fall into the next action's log.
    work();
    const auto requests = service_->Requests();
    // Without a minimum an action that sends nothing would pass, since the loop below would have
    // nothing to check. It is an EXPECT because the fatal ASSERT macros can only be used in
    // functions that return void.
    EXPECT_GE(requests.size(), atLeast) << action << " sent fewer requests than it should";
    // A bad request does not stop the loop, so one run reports each request that breaks the API.
    // Bodies are cut to 300 characters to keep the message readable.
    for (const auto& request : requests)
      if (const std::string problems = Api().Check(request); !problems.empty())
        ADD_FAILURE() << action << " sent " << request.method << " " << request.target
                      << (request.body.empty() ? "" : " with the body " + request.body.substr(0, 300))
                      << ", which leaves the published API:\n"
                      << problems;
    return requests;
  }

  // Comparing with an empty list, instead of asking whether the list is empty, puts the reported
  // errors into the failure message.
  static void NoErrors(TestInstance& instance) {
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
};

// The checker itself, on requests that leave the API in one way each, and on
// a few that keep to it.
TEST(PublishedApiCheck, FindsEachWayARequestLeavesTheApi) {
  // Each row looks for one part of the problems, so a request with two faults takes two rows:
  // "/storage/v1/b/?project=p" is read as a single bucket's path with an empty name, and that path
  // takes no "project".
  const struct {
    storage::RecordedRequest request;
    std::string expected;  // a part of the problems; "" when the request keeps to the API
  } cases[] = {
      {Request("GET", "/storage/v1/b?project=p&pageToken=a%2Bb%2Fc%3D%3D&projection=full"), ""},
      {Request("PATCH", "/storage/v1/b/x/o/y%2Fz", "application/json",
               R"({"kind":"storage#object","metadata":{"k":null,"l":"v"}})"), ""},
      {Request("POST", "/upload/storage/v1/b/x/o?uploadType=media&name=a%20b", "image/png", "\x89PNG"), ""},
      {Request("POST", "/oauth2/v4/token", "application/x-www-form-urlencoded",
               "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=aa.bb.cc"), ""},
      {Request("GET", "/registry/v2/projects?pageSize=50&pageToken=t"), ""},
      {Request("GET", "/storage/v1/b/?project=p"), "the path parameter {bucket} is empty"},
      {Request("GET", "/storage/v1/b/?project=p"), "\"project\" is not one of its parameters"},
      {Request("GET", "/storage/v1/b"), "required query parameter \"project\" is missing"},
      {Request("GET", "/storage/v1/b?project=p&projection=most"), "is none of"},
      {Request("GET", "/storage/v1/b/x/o?pageToken=a+b/c=="), "is not percent-encoded"},
      {Request("GET", "/storage/v1/b/x/o/a b"), "path segment \"a b\" is not percent-encoded"},
      {Request("PUT", "/storage/v1/b/x/o"), "no PUT at this path"},
      {Request("GET", "/storage/v1/b/x/objects"), "the path of no method"},
      {Request("GET", "/storage/v1/b/x/o/y?alt=media&generation=12x"), "is not an int64 number"},
      {Request("PATCH", "/storage/v1/b/x/o/y", "application/json", R"({"kind":"storage#bucket"})"),
       "is not this resource's kind \"storage#object\""},
      {Request("POST", "/storage/v1/b/x/o/y/rewriteTo/b/x/o/z", "text/plain; charset=utf-8", "{}"),
       "not as application/json"},
      {Request("PATCH", "/storage/v1/b/x", "application/json",
               R"({"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":"30"}}]}})"),
       "lifecycle.rule[0].condition.age (\"30\") is not a JSON integer"},
      {Request("POST", "/storage/v1/b?project=p", "application/json", R"({"name":"x","projectNumber":5})"),
       "projectNumber (5) is not a JSON string (uint64)"},
      {Request("POST", "/storage/v1/b?project=p", "application/json", R"({"name":null})"), "null outside a patch"},
      {Request("PATCH", "/storage/v1/b/x?projection=full", "application/json",
               R"({"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"matchesStorageClass":["DRA"]}}]}})"),
       "matchesStorageClass[0] (\"DRA\") is none of"},
      {Request("PATCH", "/storage/v1/b/x", "application/json", R"({"colour":"red"})"),
       "\"colour\", which its schema does not know"},
      {Request("DELETE", "/storage/v1/b/x", "application/json", "{}"), "it takes no body"},
      {Request("POST", "/upload/storage/v1/b/x/o?name=y"), "\"uploadType\" is missing"},
      {Request("POST", "/upload/storage/v1/b/x/o?uploadType=media"), "names its object in the query"},
      {Request("POST", "/oauth2/v4/token", "application/x-www-form-urlencoded", "grant_type=password&assertion=a.b.c"),
       "\"grant_type\" is not"},
      {Request("POST", "/oauth2/v4/token", "application/json", "{}"), "not sent as application/x-www-form-urlencoded"},
      {Request("GET", "/registry/v2/projects?maxResults=ten"), "is not an integer"},
  };
  for (const auto& c : cases) {
    const std::string problems = Api().Check(c.request);
    // Rows that expect no problem need a branch of their own: searching for an empty string
    // succeeds at position 0 in any text, so the find below would pass whatever the checker said.
    if (c.expected.empty())
      EXPECT_EQ(problems, "") << c.request.method << " " << c.request.target;
    else
      EXPECT_NE(problems.find(c.expected), std::string::npos)
          << c.request.method << " " << c.request.target << " gave:\n" << problems;
  }
}

// Every action that sends a request, and E18, each with every list in more
// than one page and a rewrite in several calls.
TEST_F(PublishedApiTest, EveryActionSendsOnlyWhatThePublishedApiDescribes) {
  TestInstance instance(Library());
  // With one item to a page, a list of two or more items needs a page token. The minimum counts
  // given to the list steps below rest on this.
  service_->SetListPageSize(1);
  Sends("A25 Account_ServiceLogin", [&] { LogIn(instance); });
  Sends("A1 Projects_Refresh", [&] {
    instance->Action(ace::Projects_Refresh);
    NoErrors(instance);
  });
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  // Two buckets at one to a page take at least two requests, and the count of 2 shows that both
  // pages reached the model.
  Sends("A26 Buckets_Refresh", [&] {
    instance->Action(ace::Buckets_Refresh);
    NoErrors(instance);
    EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 2);
  }, 2);
  // Added after the list was fetched, so the instance does not know this bucket and has to ask the
  // service for it when it is selected.
  service_->AddBucket("alpha-1", "late-bucket");
  Sends("A9 Bucket_SelectByName (a bucket not listed)", [&] {
    instance->Action(ace::Bucket_SelectByName, {u"late-bucket"});
    AwaitEvent(instance, ace::OnBucketSelected);
  });

  // The new bucket becomes the current one, as the name check shows. The upload and the deletion
  // that follow both act on it, so they must stay after this step.
  Sends("A30 Bucket_Create", [&] {
    instance->Action(kBucket_Create, {u"api-new", u"EU", u"nearline"});
    NoErrors(instance);
    EXPECT_EQ(instance->ExpressionText(ace::Bucket_Name), u"api-new");
  });
  // Puts an object into the bucket, so that its deletion has more to do than remove an empty
  // bucket; at least three requests are expected of it.
  Upload(instance, u"doomed", u"x");
  Sends("A12 Bucket_DeleteCurrent", [&] {
    instance->Action(kBucket_DeleteCurrent);
    EXPECT_TRUE(Eventually(instance, [&] { return !instance->Condition(ace::Bucket_Exists, {u"api-new"}); }));
  }, 3);

  // The bucket that was current has just been deleted, so another must be selected before the
  // object steps can upload anything.
  instance->Action(ace::Bucket_SelectByName, {Widen(kBucket)});
  // The ten characters matter later: the download as text expects them back, and the number of
  // rewrite calls is worked out from them.
  Sends("A19 Object_CreateFromText", [&] { Upload(instance, u"notes.txt", u"0123456789"); });
  LowMemory memory(4096);
  // Has to stop the test here, because the strcpy below would otherwise write through a failed
  // mapping.
  ASSERT_NE(memory.bytes, MAP_FAILED);
  std::strcpy(memory.bytes, "from memory");
  Sends("A21 Object_CreateFromMemory", [&] {
    // 11 is the length of "from memory" without its closing zero, so the terminator is not part of
    // the upload.
    instance->Action(ace::Object_CreateFromMemory, {u"memory.bin", memory.Address(), 11, u"application/octet-stream"});
    AwaitEvent(instance, ace::OnObjectUploaded);
  });
  const auto file = WriteFile("upload.txt", "from a file");
  Sends("A20 Object_CreateFromFile", [&] {
    instance->Action(ace::Object_CreateFromFile, {u"file.txt", Widen(file.string()), u""});
    AwaitEvent(instance, ace::OnObjectUploaded);
  });
  NoErrors(instance);
  // The three uploads above, at one object to a page, make at least three list requests.
  Sends("A27 Objects_Refresh", [&] { Refresh(instance); }, 3);

  Select(instance, u"notes.txt");
  const auto target = directory_ / "download.txt";
  Sends("A22 Object_DownloadToFile", [&] {
    instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
    AwaitEvent(instance, ace::OnObjectDownloaded);
  });
  // Reading the expression is what sends the request, and it returns the content itself, so there
  // is no event to wait for.
  Sends("E18 Object_ContentAsText",
        [&] { EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), u"0123456789"); });
  // The value reads back in quotes: setting blue gives "blue" with the quote marks as part of the
  // text.
  Sends("A23 Object_SetMetadata (a value)", [&] {
    instance->Action(ace::Object_SetMetadata, {u"colour", u"blue"});
    EXPECT_TRUE(Eventually(instance, [&] {
      return instance->ExpressionText(ace::Object_Metadata, {u"colour"}) == u"\"blue\"";
    }));
  });
  // An empty value removes the key. This relies on the step before having set it; otherwise the
  // wait would be met at once, before any change was made.
  Sends("A23 Object_SetMetadata (removing)", [&] {
    instance->Action(ace::Object_SetMetadata, {u"colour", u""});
    EXPECT_TRUE(Eventually(instance, [&] {
      return instance->ExpressionText(ace::Object_Metadata, {u"colour"}).empty();
    }));
  });

  Select(instance, u"file.txt");
  // The ten bytes of notes.txt then move as 4, 4 and 2, which gives the three calls expected
  // below.
  service_->SetRewriteBytesPerCall(4);
  Sends("A28 Object_RewriteCurrentWithAnother (in three calls)", [&] {
    // An empty bucket name stands for the current bucket, so notes.txt is read from beside
    // file.txt, the selected object that it overwrites.
    instance->Action(ace::Object_RewriteCurrentWithAnother, {u"", u"notes.txt"});
    AwaitEvent(instance, ace::OnObjectRewritten);
  }, 3);
  // Leaves an object named "copy" in bucket-two, which the last step of this test selects.
  Sends("A29 Object_RewriteAnotherWithCurrent", [&] {
    instance->Action(ace::Object_RewriteAnotherWithCurrent, {u"bucket-two", u"copy"});
    AwaitEvent(instance, ace::OnObjectRewritten);
  }, 2);
  service_->SetRewriteBytesPerCall(0);
  NoErrors(instance);

  // One rule carries numbers, a date and a list of classes, so several JSON types pass the
  // checker, which refuses for instance an age sent as "30" in quotes.
  Sends("A33 LifecycleRule_Add", [&] {
    instance->Action(ace::LifecycleRule_Add, {30, u"2020-01-01", 2, 1, u"STANDARD, NEARLINE",
                                              u"SetStorageClass COLDLINE"});
    EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionInt(ace::Bucket_LifecycleRuleCount) == 1; }));
  });
  // Index 0 is the rule just added. The step above waits until the count is 1, so the rule is
  // known to the instance before it is deleted.
  Sends("A17 LifecycleRule_Delete", [&] {
    instance->Action(ace::LifecycleRule_Delete, {0});
    EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionInt(ace::Bucket_LifecycleRuleCount) == 0; }));
  });
  Sends("A31 Bucket_SetLoggingDestination (on)", [&] {
    instance->Action(ace::Bucket_SetLoggingDestination, {u"bucket-two", u"logs/"});
    EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionText(ace::Bucket_LoggingBucket) == u"bucket-two"; }));
  });
  // Two empty strings turn logging off, and the wait ends when the logging bucket reads back
  // empty.
  Sends("A31 Bucket_SetLoggingDestination (off)", [&] {
    instance->Action(ace::Bucket_SetLoggingDestination, {u"", u""});
    EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionText(ace::Bucket_LoggingBucket).empty(); }));
  });
  // Granting comes first so that the revoking step has an access to take away.
  Sends("A32 Bucket_SetLoggingServiceAccess (granting)", [&] {
    instance->Action(ace::Bucket_SetLoggingServiceAccess, {1});
    EXPECT_TRUE(Eventually(instance, [&] { return instance->Condition(ace::Bucket_HasLoggingServiceAccess); }));
  });
  Sends("A32 Bucket_SetLoggingServiceAccess (revoking)", [&] {
    instance->Action(ace::Bucket_SetLoggingServiceAccess, {0});
    EXPECT_TRUE(Eventually(instance, [&] { return !instance->Condition(ace::Bucket_HasLoggingServiceAccess); }));
  });

  // The rule changes brought the bucket back as a new record, without its objects.
  Refresh(instance);
  Select(instance, u"notes.txt");
  // Kept until the other steps that need notes.txt are done.
  Sends("A24 Object_DeleteCurrent", [&] {
    instance->Action(ace::Object_DeleteCurrent);
    EXPECT_TRUE(Eventually(instance, [&] { return !instance->Condition(ace::Object_Exists, {u"notes.txt"}); }));
  });
  instance->Action(ace::Bucket_SelectByName, {u"bucket-two"});
  // The objects of bucket-two have not been listed by this instance, so "copy" has to be asked for
  // by name.
  Sends("A18 Object_SelectByName (an object not listed)", [&] {
    instance->Action(ace::Object_SelectByName, {u"copy"});
    AwaitEvent(instance, ace::OnObjectSelected);
  });
  NoErrors(instance);
}

// The service's tokens may hold "+", "/" and "=" (those of the local service
// never do, so its replies are stood in for here): each must reach the
// service as it was given.
TEST_F(PublishedApiTest, PageAndRewriteTokensReachTheServiceIntact) {
  const std::string token = "Cg+a/b==";
  const std::string bucket = R"({"kind":"storage#bucket","id":"bucket-one","name":"bucket-one",)"
                             R"("selfLink":"https://example.invalid/b/bucket-one","projectNumber":"1001",)"
                             R"("timeCreated":"2027-01-01T00:00:00.000Z","location":"US"})";
  // The size is a JSON string, as the API writes its 64-bit numbers.
  const auto object = [](const std::string& name) {
    return R"({"kind":"storage#object","id":"bucket-one/)" + name + R"(","name":")" + name +
           R"(","bucket":"bucket-one","selfLink":"https://example.invalid/o/)" + name +
           R"(","timeCreated":"2027-01-01T00:00:00.000Z","size":"2","md5Hash":"xMpCOKC5I4INzFCab3WEmw==",)"
           R"("crc32c":"AAAAAA==","contentType":"text/plain"})";
  };
  // Only a page with more to come carries nextPageToken; its absence is what ends the listing.
  const auto page = [&](const std::string& kind, const std::string& item, bool more) {
    return R"({"kind":")" + kind + R"(","items":[)" + item + "]" +
           (more ? R"(,"nextPageToken":")" + token + "\"" : std::string()) + "}";
  };
  // Each rule answers one request and is then spent, so two rules on the same path serve the first
  // and the second request in the order they were added.
  const auto reply = [](const std::string& path, std::string body) {
    auto rule = Rule("", path, Action::Reply, 200, std::move(body));
    rule.times = 1;
    return rule;
  };
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});

  service_->AddFault(reply("/storage/v1/b", page("storage#buckets", bucket, true)));
  // The closing page has neither items nor a token, and the refresh must accept that without an
  // error.
  service_->AddFault(reply("/storage/v1/b", R"({"kind":"storage#buckets"})"));
  auto sent = Sends("A26 Buckets_Refresh (a page token)", [&] {
    instance->Action(ace::Buckets_Refresh);
    NoErrors(instance);
  }, 2);
  // Guards the index below, and shows that listing stopped at the page without a token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QueryValue(sent[1].target, "pageToken"), token) << sent[1].target;

  instance->Action(ace::Bucket_SelectByName, {Widen(kBucket)});
  service_->AddFault(reply("/storage/v1/b/bucket-one/o", page("storage#objects", object("a"), true)));
  service_->AddFault(reply("/storage/v1/b/bucket-one/o", page("storage#objects", object("b"), false)));
  sent = Sends("A27 Objects_Refresh (a page token)", [&] { Refresh(instance); }, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QueryValue(sent[1].target, "pageToken"), token) << sent[1].target;

  Select(instance, u"a");
  // Stops before the destination's name; the source is b and the current object a is what gets
  // overwritten.
  const std::string rewrite = "/storage/v1/b/bucket-one/o/b/rewriteTo/";
  // With done false the action has to call again and hand back this token; the second reply, with
  // done true and the resource, lets it finish.
  service_->AddFault(reply(rewrite, R"({"kind":"storage#rewriteResponse","done":false,"rewriteToken":")" +
                                        token + R"(","totalBytesRewritten":"1","objectSize":"2"})"));
  service_->AddFault(reply(rewrite, R"({"kind":"storage#rewriteResponse","done":true,"resource":)" +
                                        object("a") + "}"));
  sent = Sends("A28 Object_RewriteCurrentWithAnother (a rewrite token)", [&] {
    instance->Action(ace::Object_RewriteCurrentWithAnother, {u"", u"b"});
    AwaitEvent(instance, ace::OnObjectRewritten);
  }, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QueryValue(sent[1].target, "rewriteToken"), token) << sent[1].target;
  NoErrors(instance);
}

}  // namespace
