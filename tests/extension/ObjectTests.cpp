// The object list, selection, loop, expressions, content types, rewrite and
// metadata, against the local service.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ObjectFixture.h"

namespace {

using Action = storage::FaultRule::Action;
// The action text an error carries when a full refresh fails while a bucket is selected. Without a
// selected bucket, the guard reports "Rebuilding object list in current bucket" instead.
const std::u16string kListText = u"Rebuilding object list for bucket bucket-one";

// Builds one object resource by plain concatenation, so the arguments go into the JSON unescaped.
// A size written as "\\t 42 MiB" in C++ therefore reaches the parser as a JSON tab escape, and
// extra must begin with its own comma. The resource has no "updated", "generation" or
// "metageneration" member, which the tests of missing members rely on.
std::string Item(const std::string& name, const std::string& size, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","id":"id-)" + name + R"(","selfLink":"link","timeCreated":"T1",)" +
         R"("size":")" + size + R"(","md5Hash":"m","crc32c":"c","contentType":"text/plain")" + extra + "}";
}

// Joins the items with a comma before each but the first, so an empty vector gives a valid empty
// array. The reply holds no page token, which makes it the last page of a listing.
std::string Listing(const std::vector<std::string>& items) {
  std::string body = R"({"kind":"storage#objects","items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + "]}";
}

}  // namespace

// Checks the listing against the requests it causes, then the loop's order, its prefix match and
// the selection it leaves behind.
TEST_F(ObjectTest, ListsPageByPageAndLoopsByPrefix) {
  TestInstance instance(Library());
  Prepare(instance);
  EXPECT_TRUE(Loop(instance).empty());
  for (const auto* name : {u"a b/c", u"ABC", u"a", u"xab"}) Upload(instance, name, u"x");
  // Four objects at three a page make two requests. The recorded requests are cleared after the
  // uploads and before the refresh, so the count below covers this listing alone.
  service_->SetListPageSize(3);
  service_->ClearRequests();
  Refresh(instance);

  const auto pages = RequestsTo("/storage/v1/b/bucket-one/o");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, "/storage/v1/b/bucket-one/o");
  // The service's tokens hold '+', '/' and '=': they go into the query encoded.
  EXPECT_EQ(pages[1].target.rfind("/storage/v1/b/bucket-one/o?pageToken=%2B%2F", 0), 0u);
  // Six characters is the length of "%3D%3D", so this also shows that the token ends the target
  // and no parameter follows it.
  EXPECT_EQ(pages[1].target.substr(pages[1].target.size() - 6), "%3D%3D");
  const std::vector<std::u16string> all = Loop(instance);
  // The order is by character code, not by upload: the capital "ABC" comes before "a", and "a"
  // before the longer "a b/c".
  EXPECT_EQ(all, (std::vector<std::u16string>{u"ABC", u"a", u"a b/c", u"xab"}));
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"xab");  // the last match stays selected
  // The prefix ignores case and has to match at the start: "ab" finds "ABC", but neither "xab",
  // where it comes later, nor "a b/c", where a space follows the "a".
  EXPECT_EQ(Loop(instance, u"ab"), std::vector<std::u16string>{u"ABC"});
  // A loop without a match raises no event and leaves the selection alone, so the "ABC" of the
  // loop before is still selected on the next line.
  EXPECT_TRUE(Loop(instance, u"zz").empty());
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"ABC");

  // Existence compares whole names without regard to case. "A B/C" finds "a b/c", while "a b" is
  // merely the start of that name and finds nothing.
  EXPECT_TRUE(instance->Condition(ace::Object_Exists, {u"A B/C"}));
  EXPECT_FALSE(instance->Condition(ace::Object_Exists, {u"a b"}));
  EXPECT_TRUE(instance.TakeErrors().empty());
}

// The service lists by prefix, page by page; with a delimiter the names under
// a folder come as the folder, also on pages that hold folders alone.
TEST_F(ObjectTest, ListsByPrefixAndFolders) {
  TestInstance instance(Library());
  Prepare(instance);
  std::vector<std::u16string> folders;
  instance->On(ace::OnFolderLoop, [&] { folders.push_back(instance->ExpressionText(ace::Folder_Name)); });
  for (const auto* name : {u"backups/robin/1", u"backups/robin/2", u"backups/kit/1", u"backups/top", u"other"})
    Upload(instance, name, u"x");
  // With one entry a page, the two objects under the prefix need two requests, and the second has
  // to repeat the prefix next to its page token.
  service_->SetListPageSize(1);
  service_->ClearRequests();
  instance->Action(ace::Objects_RefreshByPrefix, {u"backups/robin/", u""});
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const auto pages = RequestsTo("/storage/v1/b/bucket-one/o");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, "/storage/v1/b/bucket-one/o?prefix=backups%2Frobin%2F");
  EXPECT_EQ(pages[1].target.rfind("/storage/v1/b/bucket-one/o?prefix=backups%2Frobin%2F&pageToken=", 0), 0u);
  EXPECT_EQ(Loop(instance), (std::vector<std::u16string>{u"backups/robin/1", u"backups/robin/2"}));
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_ObjectCount), 2);
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_FolderCount), 0);

  // With "/" as the delimiter, "backups/top" is the one object directly below the prefix. The two
  // robin objects fold into one folder and the kit object into another, hence a folder count of
  // two.
  instance->Action(ace::Objects_RefreshByPrefix, {u"backups/", u"/"});
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(Loop(instance), std::vector<std::u16string>{u"backups/top"});
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_FolderCount), 2);
  // Folder indexes start at zero, so 1 names the second folder. An index past the end or below
  // zero gives an empty text and no error; an error would show up in the Refresh further down,
  // which expects none.
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_FolderName, {1}), u"backups/robin/");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_FolderName, {2}), u"");
  EXPECT_EQ(instance->ExpressionText(ace::Bucket_FolderName, {-1}), u"");
  instance->Action(ace::Folders_Loop);
  EXPECT_EQ(folders, (std::vector<std::u16string>{u"backups/kit/", u"backups/robin/"}));

  // The whole list again: every object, no folders.
  Refresh(instance);
  EXPECT_EQ(Loop(instance).size(), 5u);
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_FolderCount), 0);
  folders.clear();
  instance->Action(ace::Folders_Loop);
  EXPECT_TRUE(folders.empty());

  // Without a login the refresh stops at its guard. The folder count is then -1, which keeps "no
  // list" apart from the 0 of a list that has no folders.
  TestInstance fresh(Library());
  fresh->Action(ace::Objects_RefreshByPrefix, {u"a", u""});
  EXPECT_EQ(fresh.TakeErrors(), (std::vector<ReportedError>{{u"Failed: You haven't logged in yet.",
                                                             u"Rebuilding object list by prefix in current bucket"}}));
  EXPECT_EQ(fresh->ExpressionInt(ace::Bucket_FolderCount), -1);
}

// Makes the second page of a refresh fail and checks which records remain and how the failure is
// reported.
TEST_F(ObjectTest, ARefreshReplacesTheListAndAFailedPageKeepsWhatArrived) {
  TestInstance instance(Library());
  Prepare(instance);
  for (const auto* name : {u"a", u"b", u"c"}) Upload(instance, name, u"x");
  service_->SetListPageSize(2);
  Refresh(instance);
  ASSERT_EQ(Loop(instance).size(), 3u);

  auto failing = Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 503,
                      R"({"error":{"code":503,"message":"busy"}})");
  // Faults are tried in the order they are added. The delay rule takes the first page's request
  // and lets the service answer it as usual; with its single use spent, the second page's request
  // falls through to the 503. Without the limit of one, the delay would match both pages and the
  // failure would not be reached.
  auto first = Rule("GET", "/storage/v1/b/bucket-one/o", Action::Delay);
  first.times = 1;
  service_->AddFault(first);
  service_->AddFault(failing);
  instance->Action(ace::Objects_Refresh);
  EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{u"HTTP Error 503:\r\nbusy", kListText}}));
  // The earlier list of three is gone, and the first page of the new one stands: "a" and "b"
  // arrived, while "c" was on the page that failed. The loop still runs on this partial list
  // instead of asking for a refresh.
  EXPECT_EQ(Loop(instance), (std::vector<std::u16string>{u"a", u"b"}));  // still counted as full info
}

// Feeds hand-written resources through the listing, to pin down how each member reads when it is
// odd, too large or absent.
TEST_F(ObjectTest, RecordsKeepTheServiceTexts) {
  TestInstance instance(Library());
  Prepare(instance);
  // "plain" has a size beyond 32 bits and no update time, "full" has a size with stray characters
  // and the optional members, and "owner" has an owner without an entityId. The Refresh below
  // expects no error, so each of these has to be accepted.
  service_->AddFault(Rule(
      "GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200,
      Listing({Item("plain", "12345678901", R"(,"metadata":{"Colour":"red","k":"v"})"),
               Item("full", " +268435456x",
                    R"(,"updated":"T2","timeDeleted":"T3","owner":{"entity":"user-e","entityId":"E1"})"),
               Item("owner", "0", R"(,"owner":{"entity":"user-o"})")})));
  Refresh(instance);
  Select(instance, u"plain");
  EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), 2147483647);  // beyond 31 bits
  EXPECT_EQ(instance->ExpressionText(ace::Object_TimeCreated), u"T1");
  // The resource has no "updated" member, so the update time falls back to the creation time.
  EXPECT_EQ(instance->ExpressionText(ace::Object_TimeUpdated), u"T1");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentType), u"text/plain");
  // Metadata keys are looked up without regard to case: "COLOUR" finds "Colour". An unknown key
  // gives an empty text.
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"COLOUR"}), u"red");
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"none"}), u"");
  Select(instance, u"full");
  // The number is read from " +268435456x": the leading space and the plus sign are skipped, and
  // reading stops at the "x".
  EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), 268435456);
  EXPECT_EQ(instance->ExpressionText(ace::Object_TimeUpdated), u"T2");
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});

  // A record that lacks a required member fails the page.
  service_->ClearFaults();
  // The item has a name and an id but no selfLink. The message has to name that member, so that
  // the user can tell what was absent from the reply.
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200,
                          R"({"items":[{"name":"n","id":"i"}]})"));
  instance->Action(ace::Objects_Refresh);
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, kListText);
  EXPECT_NE(errors[0].message.find(u"selfLink"), std::u16string::npos);
}

// The markers follow every newer resource the instance reads: an upload, a
// metadata change, a selection that downloads the object; a resource without
// them reads as empty.
TEST_F(ObjectTest, ChangeMarkersFollowTheNewestResource) {
  TestInstance instance(Library());
  Prepare(instance);
  // The order is generation, metageneration, MD5, CRC32C; the indexes 0 to 3 used below depend on
  // it.
  const auto markers = [&] {
    return std::vector<std::u16string>{instance->ExpressionText(ace::Object_Generation),
                                       instance->ExpressionText(ace::Object_Metageneration),
                                       instance->ExpressionText(ace::Object_MD5),
                                       instance->ExpressionText(ace::Object_CRC32C)};
  };
  std::vector<std::u16string> uploaded;
  // Reads the markers inside the event, so they have to be in place before the event is raised.
  // The handler stays registered and overwrites the vector on each later upload.
  instance->On(ace::OnObjectUploaded, [&] { uploaded = markers(); });
  Upload(instance, u"pack", u"hello");
  ASSERT_EQ(uploaded.size(), 4u);
  EXPECT_FALSE(uploaded[0].empty());
  // The generation is a text of decimal digits alone: a search for any other character finds none.
  EXPECT_EQ(uploaded[0].find_first_not_of(u"0123456789"), std::u16string::npos);
  EXPECT_EQ(uploaded[1], u"1");
  EXPECT_EQ(uploaded[2], u"XUFAKrxLKna5cZ2REBfFkg==");  // the MD5 of "hello"
  EXPECT_EQ(uploaded[3], u"mnG7TA==");                  // its CRC32C

  Refresh(instance);
  Select(instance, u"pack");
  EXPECT_EQ(markers(), uploaded);
  instance->Action(ace::Object_SetMetadata, {u"level", u"3"});
  // A metadata change is awaited by polling the metageneration. It goes from 1 to 2 while the
  // generation keeps its value, because the content has not changed.
  EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionText(ace::Object_Metageneration) == u"2"; }));
  EXPECT_EQ(instance->ExpressionText(ace::Object_Generation), uploaded[0]);

  // The same bytes again: a new generation with the same digests; a
  // selection that downloads the object reads the same.
  const auto first = uploaded;
  Upload(instance, u"pack", u"hello");
  EXPECT_NE(uploaded[0], first[0]);
  // A new generation starts its metageneration at 1 again, although the metadata change had raised
  // the previous one to 2.
  EXPECT_EQ(uploaded[1], u"1");
  EXPECT_EQ(uploaded[2], first[2]);
  EXPECT_EQ(uploaded[3], first[3]);
  // An empty listing takes "pack" out of the list, so selecting it has to download the record. The
  // fault must be cleared before that: its path is also the beginning of the object's own path,
  // and the download would otherwise receive the listing as its reply.
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200, R"({"kind":"storage#objects"})"));
  Refresh(instance);
  service_->ClearFaults();
  Select(instance, u"pack");
  EXPECT_EQ(markers(), uploaded);

  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200, Listing({Item("old", "1")})));
  Refresh(instance);
  Select(instance, u"old");
  // The two members that Item leaves out read as empty, and nothing is carried over from the
  // object selected before. The digests are the literal "m" and "c" that Item writes.
  EXPECT_EQ(markers(), (std::vector<std::u16string>{u"", u"", u"m", u"c"}));
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
}

// The service sends sizes as texts, and the host reads them as 32-bit integers. The cases cover
// the largest such integer and one above it, a number too long for 64 bits, and texts that are not
// plain numbers.
TEST_F(ObjectTest, SizesAsTheHostReadsThem) {
  // Values above 2147483647 stop at that limit instead of wrapping. A text without a leading
  // number gives 0, and "\\t 42 MiB" gives 42: the tab and the space are skipped, and reading ends
  // after the digits.
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"0", 0},           {"268435455", 268435455},   {"268435456", 268435456},
      {"300000000", 300000000}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
      {"12345678901", 2147483647}, {"99999999999999999999", 2147483647}, {"abc", 0},
      {"\\t 42 MiB", 42}};
  std::vector<std::string> items;
  // Each record is named after its index, "o0", "o1" and so on, so that the loop below can select
  // the record belonging to a case.
  for (std::size_t i = 0; i < cases.size(); ++i) items.push_back(Item("o" + std::to_string(i), cases[i].first));
  TestInstance instance(Library());
  Prepare(instance);
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200, Listing(items)));
  Refresh(instance);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    Select(instance, Widen("o" + std::to_string(i)));
    EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), cases[i].second);
  }
}

// Contrasts the two ways a selection can go: a listed name is served from the list without a
// request, another one needs a download and completes in later frames.
TEST_F(ObjectTest, SelectsListedNamesAtOnceAndDownloadsOthers) {
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"Report.txt", u"r");
  Upload(instance, u"a b/c", u"abc");
  Refresh(instance);
  service_->ClearRequests();

  int selectedNow = 0;
  std::u16string duringEvent;
  instance->On(ace::OnObjectSelected, [&] {
    ++selectedNow;
    duringEvent = instance->ExpressionText(ace::Object_Name);
  });
  instance->Action(ace::Object_SelectByName, {u"REPORT.TXT"});
  // The event runs before the action returns, and the name read inside it has the listed spelling,
  // not the "REPORT.TXT" that was asked for.
  EXPECT_EQ(selectedNow, 1);  // inside the action
  EXPECT_EQ(duringEvent, u"Report.txt");
  EXPECT_TRUE(service_->Requests().empty());

  // Not listed: the record arrives with its event and stays selected.
  TestInstance other(Library());
  // A second instance uploads the object, so the service holds it while the first instance's list
  // does not.
  Prepare(other);
  Upload(other, u"late one", u"later");
  instance->Action(ace::Object_SelectByName, {u"late one"});
  // While the download is on its way nothing is selected; the earlier "Report.txt" does not
  // remain.
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");
  AwaitEvent(instance, ace::OnObjectSelected);
  instance.Drain();
  EXPECT_EQ(duringEvent, u"late one");
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"late one");
  EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/")[0].target,
            "/storage/v1/b/bucket-one/o/late%20one");
  // The downloaded record has joined the list, so the loop finds it without a refresh.
  EXPECT_EQ(Loop(instance).back(), u"late one");

  instance->Action(ace::Object_SelectByName, {u"missing"});
  const auto errors = AwaitErrors(instance);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, u"Downloading object details into cache for selecting");
  EXPECT_EQ(errors[0].message.rfind(u"HTTP Error 404:\r\n", 0), 0u);
  // A failed download leaves the selection empty and does not bring back "late one", which was
  // selected before.
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");
}

// A host without room for a text answers 0 for the space; every text
// expression then answers 0 too, inside the error event as well.
TEST_F(ObjectTest, TextExpressionsAnswerNothingWhenTheHostHasNoRoom) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"notes.txt", u"some content");
  const std::vector<std::pair<int, std::vector<hostsim::Param>>> texts = {
      {ace::Account_Email, {}},         {ace::Project_Name, {}},
      {ace::Project_ID, {}},            {ace::Project_Number, {}},
      {ace::Bucket_Name, {}},           {ace::Bucket_ID, {}},
      {ace::Bucket_OwnerName, {}},      {ace::Bucket_OwnerID, {}},
      {ace::Bucket_URI, {}},            {ace::Bucket_LoggingBucket, {}},
      {ace::Object_Name, {}},           {ace::Object_ContentType, {}},
      {ace::Object_ContentAsText, {}},  {ace::Object_TimeCreated, {}},
      {ace::Object_TimeUpdated, {}},    {ace::Object_Metadata, {u"key"}},
      {ace::Object_DownloadedToPath, {}}, {ace::Object_UploadedFromPath, {}},
      {ace::LifecycleRule_CreatedBefore, {}}, {ace::LifecycleRule_MatchesStorageClass, {}},
      {ace::LifecycleRule_Action, {}},
  };
  instance->RefuseStringSpace(true);
  for (const auto& [number, params] : texts) {
    SCOPED_TRACE(number);
    EXPECT_EQ(instance->ExpressionRaw(number, params), 0u);
  }
  instance->RefuseStringSpace(false);
  // Once there is room again the same expression gives its text, so a refusal leaves no lasting
  // effect.
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
  // The fixture's own handler reads the texts first; this one, after it, finds no room.
  std::vector<Marrowkit::HostWord> inError;
  // Refuses space just for these two reads and then allows it again, so that reads outside this
  // handler get their texts.
  instance->On(ace::OnError, [&] {
    instance->RefuseStringSpace(true);
    inError = {instance->ExpressionRaw(ace::Error_Text), instance->ExpressionRaw(ace::Error_ActionText)};
    instance->RefuseStringSpace(false);
  });
  // An empty object name is refused within the action, which raises the error event at once. The
  // vector starts out empty, so finding two zeros in it also proves that the handler ran.
  instance->Action(ace::Object_CreateFromText, {u"", u"x"});
  EXPECT_EQ(instance.TakeErrors().size(), 1u);
  EXPECT_EQ(inError, (std::vector<Marrowkit::HostWord>{0, 0}));
}

// Walks up the levels of selection: first a project without a bucket, then a bucket whose objects
// have not been listed and where no object is selected.
TEST_F(ObjectTest, GuardsOfTheObjectMembers) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"alpha-1"});
  const std::u16string noBucket = u"Failed: No valid bucket selected yet.";
  instance->Action(ace::Objects_Refresh);
  instance->Action(ace::Object_CreateFromText, {u"n", u"c"});
  // Five calls lead to three errors. The two actions and the existence condition report the
  // missing bucket, while the size and metadata expressions quietly answer -1 and an empty text.
  EXPECT_FALSE(instance->Condition(ace::Object_Exists, {u"n"}));
  EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), -1);
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"k"}), u"");
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {noBucket, u"Rebuilding object list in current bucket"},
                {noBucket, u"Creating object from text"},
                {noBucket, u"Testing if an object exists in the current bucket"}}));
  // A refused creation must not count as pending, or a game waiting for the count to reach zero
  // would wait forever.
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
  EXPECT_TRUE(RequestsTo("/upload/").empty());

  instance->Action(ace::Buckets_Refresh);
  instance->Action(ace::Bucket_SelectByName, {Widen(kBucket)});
  // The bucket is now valid, so the loop gets past the bucket guard and stops at the next one, the
  // missing object list. Reading the content stops at the missing object.
  instance->Action(ace::Objects_LoopByName, {u""});
  instance->ExpressionText(ace::Object_ContentAsText);
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Failed: Bucket full information not downloaded yet. Call the Refresh Object List "
                 u"action first.",
                 u"Looping objects by name"},
                {u"Failed: No valid object selected yet.", u"Reading currently selected object's content"}}));
}

TEST_F(ObjectTest, GuessesContentTypesFromTheWholePath) {
  struct Case {
    std::string file;
    std::string type;  // empty: refused
  };
  // The extension is matched without regard to case, as "picture.PNG" shows. In "folder.d/plain"
  // the last dot belongs to the directory, so what follows it is no known extension. An extension
  // outside the known ones, such as "mp3" here, is refused in the same way as none at all.
  const std::vector<Case> cases = {
      {"picture.PNG", "image/png"},      {"clip.mp4", "video/mp4"},
      {"Main.java", "text/x-java-source,java"}, {"sheet.123", "application/vnd.lotus-1-2-3"},
      {"notes.yaml", "text/yaml"},       {"song.mp3", ""},
      {"no-extension", ""},              {"folder.d/plain", ""},
      {"ends-with-dot.", ""},
  };
  TestInstance instance(Library());
  Prepare(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    service_->ClearRequests();
    const auto path = WriteFile(c.file, "content");
    // The empty third parameter asks for the guess.
    instance->Action(ace::Object_CreateFromFile, {u"up", Widen(path.string()), u""});
    // A refused file never raises the upload event, so waiting for it would run into the 30-second
    // limit and fail the test.
    if (!c.type.empty()) AwaitEvent(instance, ace::OnObjectUploaded);
    const auto errors = instance.TakeErrors();
    const auto uploads = RequestsTo("/upload/storage/v1/b/bucket-one/o");
    if (c.type.empty()) {
      EXPECT_EQ(errors, (std::vector<ReportedError>{
                            {u"Empty Content-Type supplied, and couldn't guess the Content Type "
                             u"from the filepath in Create Object From File.",
                             u"Creating object from file"}}));
      // The refusal comes before anything is sent; the service has seen no upload request for this
      // file.
      EXPECT_TRUE(uploads.empty());
    } else {
      EXPECT_TRUE(errors.empty());
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(UploadedType(uploads[0]), c.type);
    }
  }
}

// Objects the service describes without some members are listed all the same;
// one that cannot be read is left out with one error naming it.
TEST_F(ObjectTest, EveryObjectTheServiceMaySendIsListed) {
  TestInstance instance(Library());
  Prepare(instance);
  const std::string upload = "/upload/storage/v1/b/bucket-one/o?uploadType=media&name=";
  // Talks to the service directly, past the instance, to create objects the instance would not
  // make itself. Each one holds the two bytes "{}", so composing two parts gives the size of 4
  // expected below.
  for (const char* name : {"part-1", "part-2", "untyped"}) CallService("POST", upload + name, "{}");
  CallService("PATCH", "/storage/v1/b/bucket-one/o/untyped", R"({"contentType":null})");
  CallService("POST", "/storage/v1/b/bucket-one/o/whole/compose",
              R"({"sourceObjects":[{"name":"part-1"},{"name":"part-2"}]})");
  const auto whole = nlohmann::json::parse(CallService("GET", "/storage/v1/b/bucket-one/o/whole"));
  // Confirms that the service really leaves these members out; otherwise the listing below would
  // pass without testing their absence.
  ASSERT_FALSE(whole.contains("md5Hash"));  // a composite object has none
  ASSERT_FALSE(whole.contains("contentType"));
  ASSERT_FALSE(nlohmann::json::parse(CallService("GET", "/storage/v1/b/bucket-one/o/untyped")).contains("contentType"));

  service_->SetListPageSize(3);
  Refresh(instance);
  EXPECT_EQ(Loop(instance), (std::vector<std::u16string>{u"part-1", u"part-2", u"untyped", u"whole"}));
  Select(instance, u"whole");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentType), u"");
  EXPECT_EQ(instance->ExpressionInt(ace::Object_Size), 4);
  Select(instance, u"part-1");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentType), u"application/json");

  // The page pairs an item that has just a name with a complete resource fetched from the service.
  // The fetch happens while the rule is being built, before it is added; afterwards the rule's
  // path would match that request as well.
  auto page = Rule("GET", "/storage/v1/b/bucket-one/o", Action::Reply, 200,
                   R"({"items":[{"name":"broken"},)" +
                       CallService("GET", "/storage/v1/b/bucket-one/o/whole") + "]}");
  page.times = 1;
  service_->AddFault(page);
  instance->Action(ace::Objects_Refresh);
  // The item lacks several members, but a single error reports the first one missed. The good item
  // behind it is still taken, and the reply replaces the earlier list of four.
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"The object \"broken\" is left out of the list: The service's reply is not what "
                 u"was expected: the member \"id\" is missing.",
                 u"Rebuilding object list for bucket bucket-one"}}));
  EXPECT_EQ(Loop(instance), std::vector<std::u16string>{u"whole"});
}

// A rewrite copies between the selected object and a named one, and the service may need several
// calls for it. Follows the calls, the record seen in the event, and the refusals midway and
// before the start.
TEST_F(ObjectTest, RewritesInSeveralCallsAndFilesTheCopy) {
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"source", u"0123456789");
  Upload(instance, u"dest", u"old");
  Refresh(instance);
  Select(instance, u"dest");
  // The source has ten bytes, so at four bytes a call the copy takes three calls: 4, 4 and 2.
  service_->SetRewriteBytesPerCall(4);
  service_->ClearRequests();

  std::u16string duringEvent;
  std::int32_t sizeDuring = 0;
  // The record has to be up to date when the event runs: the selected "dest" then shows the
  // source's 10 bytes, not the 3 of "old".
  instance->On(ace::OnObjectRewritten, [&] {
    duringEvent = instance->ExpressionText(ace::Object_Name);
    sizeDuring = instance->ExpressionInt(ace::Object_Size);
  });
  // The selected "dest" is the destination and the named object is the source. An empty bucket
  // name stands for the selected bucket, as the target below shows.
  instance->Action(ace::Object_RewriteCurrentWithAnother, {u"", u"source"});
  AwaitEvent(instance, ace::OnObjectRewritten);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const auto calls = RequestsTo("/storage/v1/b/bucket-one/o/source/rewriteTo/");
  ASSERT_EQ(calls.size(), 3u);
  const std::string first = "/storage/v1/b/bucket-one/o/source/rewriteTo/b/bucket-one/o/dest";
  EXPECT_EQ(calls[0].target, first);
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, "{}");
  // Each further call carries the token of the reply before, '+', '/' and '=' encoded.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i].target.rfind(first + "?rewriteToken=%2B%2F", 0), 0u);
    EXPECT_EQ(calls[i].target.substr(calls[i].target.size() - 6), "%3D%3D");
  }
  EXPECT_EQ(duringEvent, u"dest");
  EXPECT_EQ(sizeDuring, 10);
  // The copy is filed as a further record next to the one already listed, so "dest" appears twice
  // until the next refresh.
  EXPECT_EQ(Loop(instance), (std::vector<std::u16string>{u"dest", u"dest", u"source"}));

  // A further call refused: one error and nothing filed.
  auto pass = Rule("POST", "/storage/v1/b/bucket-one/o/", Action::Delay);
  pass.times = 1;
  service_->AddFault(pass);
  service_->AddFault(Rule("POST", "/storage/v1/b/bucket-one/o/", Action::Reply, 403,
                          R"({"error":{"code":403,"message":"no"}})"));
  Select(instance, u"source");
  // The roles are reversed here: the selected "source" is what gets copied, and "dest" is the
  // destination.
  instance->Action(ace::Object_RewriteAnotherWithCurrent, {u"bucket-one", u"dest"});
  EXPECT_EQ(AwaitErrors(instance), (std::vector<ReportedError>{{u"HTTP Error 403:\r\nno",
                                                                u"Rewriting another object with current one"}}));
  EXPECT_EQ(Loop(instance).size(), 3u);
  service_->ClearFaults();

  // A bucket name that breaks a rule is refused before anything is sent.
  service_->ClearRequests();
  // Bucket names need at least three characters, so "ab" fails. The name check reports its own
  // error first, and the action then adds one that says which step stopped it.
  instance->Action(ace::Object_RewriteCurrentWithAnother, {u"ab", u"source"});
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].actionText, u"Check bucket name");
  EXPECT_EQ(errors[1], (ReportedError{u"Checking bucket name failed.", u"Rewriting current object with another"}));
  EXPECT_TRUE(RequestsTo("/storage/v1/b/bucket-one/o/").empty());
}

// Sets a key, removes it with an empty value and tries a blank key, checking both the request sent
// and the value read back.
TEST_F(ObjectTest, SetsAndRemovesMetadata) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"doc", u"d");
  service_->ClearRequests();
  instance->Action(ace::Object_SetMetadata, {u"colour", u"red"});
  EXPECT_TRUE(Eventually(instance, [&] {
    return instance->ExpressionText(ace::Object_Metadata, {u"colour"}) != u"";
  }));
  auto patches = RequestsTo("/storage/v1/b/bucket-one/o/doc");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].Header("Content-Type").rfind("application/json", 0), 0u);
  // The value travels with quotation marks as part of the text: red is sent as "red" in quotes,
  // and the expression below reads it back with them. Values that arrive in a listing get no such
  // marks.
  EXPECT_EQ(nlohmann::json::parse(patches[0].body),
            nlohmann::json::parse(R"({"kind":"storage#object","metadata":{"colour":"\"red\""}})"));
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"Colour"}), u"\"red\"");

  instance->Action(ace::Object_SetMetadata, {u"colour", u""});
  EXPECT_TRUE(Eventually(instance, [&] {
    return instance->ExpressionText(ace::Object_Metadata, {u"colour"}) == u"";
  }));
  // An empty value is sent as null, which removes the key on the service instead of storing an
  // empty text. The refresh afterwards shows that the key is gone there too, not just from the
  // local record.
  EXPECT_EQ(nlohmann::json::parse(RequestsTo("/storage/v1/b/bucket-one/o/doc").back().body)["metadata"],
            nlohmann::json::parse(R"({"colour":null})"));
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"colour"}), u"");
  Refresh(instance);
  Select(instance, u"doc");
  EXPECT_EQ(instance->ExpressionText(ace::Object_Metadata, {u"colour"}), u"");

  service_->ClearRequests();
  // A blank key is refused before any request is made.
  instance->Action(ace::Object_SetMetadata, {u"", u"v"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"Can't set metadata on current object, key is blank.",
                                         u"Setting metadata on current object"}}));
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(ObjectTest, DeletesTheSelectedRecordOrSelectsItAgainWhenRefused) {
  TestInstance instance(Library());
  Prepare(instance);
  for (const auto* name : {u"keep", u"gone", u"stays"}) Upload(instance, name, u"x");
  Refresh(instance);
  Select(instance, u"gone");
  instance->Action(ace::Object_DeleteCurrent);
  // Polls until the selection empties, which happens when the deletion's reply has been handled.
  EXPECT_TRUE(Eventually(instance, [&] { return instance->ExpressionText(ace::Object_Name).empty(); }));
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(RequestsTo("/storage/v1/b/bucket-one/o/gone").back().method, "DELETE");
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"");
  // The record has left the list as well, without another refresh.
  EXPECT_EQ(Loop(instance), (std::vector<std::u16string>{u"keep", u"stays"}));

  // The refusal arrives slowly, after the game has selected another object.
  auto refusal = Rule("DELETE", "/storage/v1/b/bucket-one/o/keep", Action::Drip, 403,
                      R"({"error":{"code":403,"message":"kept"}})");
  refusal.delay = std::chrono::milliseconds(10);
  service_->AddFault(refusal);
  Select(instance, u"keep");
  instance->Action(ace::Object_DeleteCurrent);
  // Runs the action directly instead of the Select helper, which also drains the instance and
  // checks the name; the refusal could arrive in between and select "keep" again.
  instance->Action(ace::Object_SelectByName, {u"stays"});
  EXPECT_EQ(AwaitErrors(instance),
            (std::vector<ReportedError>{{u"HTTP Error 403:\r\nkept", u"Deleting current object"}}));
  // The refused deletion brings its own object back as the selection, even over the one chosen
  // since. Both objects remain listed.
  EXPECT_EQ(instance->ExpressionText(ace::Object_Name), u"keep");
  EXPECT_EQ(Loop(instance).size(), 2u);
}

// A deletion that succeeds clears the selection only while the deleted
// object is still the selected one.
TEST_F(ObjectTest, ADeletionKeepsAnotherObjectTheGameSelectedMeanwhile) {
  struct Case {
    std::u16string selectedMeanwhile;  // empty: none, the deleted one stays selected
    std::u16string selectedAfter;
  };
  const std::vector<Case> cases = {{u"", u""}, {u"stays", u"stays"}};
  TestInstance instance(Library());
  Prepare(instance);
  Upload(instance, u"stays", u"x");
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.selectedMeanwhile));
    // Each round uploads "gone" again, because the round before deleted it. The upload files the
    // record in the list, so no refresh is needed before selecting it.
    Upload(instance, u"gone", u"x");
    Select(instance, u"gone");
    auto slow = Rule("DELETE", "/storage/v1/b/bucket-one/o/gone", Action::Delay);
    // Half a second is time enough for the selection below to take effect before the deletion's
    // reply. "stays" is listed, so selecting it completes within the action.
    slow.delay = std::chrono::milliseconds(500);
    service_->AddFault(slow);
    instance->Action(ace::Object_DeleteCurrent);
    if (!c.selectedMeanwhile.empty()) instance->Action(ace::Object_SelectByName, {c.selectedMeanwhile});
    // Waits for the record to leave the list rather than for an empty name: in the second case
    // "stays" is selected, and the name never becomes empty.
    EXPECT_TRUE(Eventually(instance, [&] { return !instance->Condition(ace::Object_Exists, {u"gone"}); }));
    EXPECT_EQ(instance->ExpressionText(ace::Object_Name), c.selectedAfter);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    service_->ClearFaults();
  }
}

// The game may destroy the object from inside the events an action runs.
TEST_F(ObjectTest, ADestroyInsideTheLoopOrTheSelectionEndsTheAction) {
  const std::vector<std::pair<int, std::function<void(TestInstance&)>>> cases = {
      {ace::OnObjectLoop, [](TestInstance& i) { i->Action(ace::Objects_LoopByName, {u""}); }},
      {ace::OnObjectSelected, [](TestInstance& i) { i->Action(ace::Object_SelectByName, {u"one"}); }},
  };
  for (const auto& [condition, run] : cases) {
    SCOPED_TRACE(condition);
    TestInstance instance(Library());
    Prepare(instance);
    Upload(instance, u"one", u"1");
    Upload(instance, u"two", u"2");
    instance->On(condition, [&instance] { instance->DestroyAtOnce(); });
    // Forgets the events from the preparation and the uploads, so that the comparison below sees
    // just those the action raised.
    instance->ClearTriggered();
    run(instance);
    EXPECT_TRUE(instance->Destroyed());
    // Exactly one event means that the action stopped after the destruction. The list holds two
    // objects, so a loop that carried on would have raised its condition twice.
    EXPECT_EQ(instance->Triggered(), std::vector<int>{condition});
  }
}

// A reply on a worker (a deletion, a login) may clear the selection between
// an action's guards and the action's own read of it. Every object action that
// works on the selection then reports what is missing; none reads through the
// empty record.
TEST_F(ObjectTest, ActionsMeetTheSelectionClearedAfterTheirGuards) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"kept.txt", u"content");
  // A real file with content, so that creating from a file does not stop at an unreadable path and
  // can get as far as the selection.
  const std::u16string source = Widen(WriteFile("source.txt", "from a file").string());
  const std::u16string target = Widen((directory_ / "target.txt").string());
  using Call = std::function<void()>;
  const std::vector<Call> calls = {
      [&] { instance->Action(ace::Object_SelectByName, {u"kept.txt"}); },
      [&] { instance->Action(ace::Objects_LoopByName, {u""}); },
      [&] { instance->Action(ace::Object_CreateFromText, {u"text.txt", u"x"}); },
      [&] { instance->Action(ace::Object_CreateFromFile, {u"file.txt", source, u"text/plain"}); },
      [&] { instance->Action(ace::Object_DownloadToFile, {target}); },
      [&] { instance->ExpressionText(ace::Object_ContentAsText); },
      [&] { instance->Action(ace::Object_SetMetadata, {u"k", u"v"}); },
      [&] { instance->Action(ace::Object_RewriteCurrentWithAnother, {u"", u"copy.txt"}); },
      [&] { instance->Action(ace::Object_RewriteAnotherWithCurrent, {u"", u"copy.txt"}); },
      [&] { instance->Action(ace::Object_DeleteCurrent); },
  };
  // Forty rounds of ten calls give the other thread many chances to clear the selection at the
  // critical moment, which a single pass would rarely hit.
  WhileSelectionChurns(*instance, [&] {
    for (int round = 0; round < 40; ++round)
      for (const Call& call : calls) call();
  });
  const std::vector<ReportedError> errors = instance.TakeErrors();
  // The shared beginning covers both the missing bucket and the missing object. Other errors may
  // occur as the actions work against each other, and they are not checked.
  const auto missing = std::count_if(errors.begin(), errors.end(), [](const ReportedError& error) {
    return error.message.rfind(u"Failed: No valid", 0) == 0;
  });
  // How often the threads meet varies from run to run, so one such error is enough. With none, the
  // test would have passed without exercising the case it is for.
  EXPECT_GT(missing, 0) << "the churn reached the actions";
}
