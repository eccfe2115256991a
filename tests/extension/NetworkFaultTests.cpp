// Transfers on a network that breaks them: each fault of the local service
// (a flipped byte either way, a cut, a busy service with and without
// Retry-After, a stall) put to each transfer, with retries on and short waits.
// Each trial ends CORRECT (the bytes end equal, after retries or not), ERROR
// (one error event, nothing left wrong) or SILENT (success reported, the
// bytes differ), and the test prints the table it measured.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "ObjectFixture.h"

namespace {

using Action = storage::FaultRule::Action;
constexpr std::size_t kSize = 256 * 1024;

enum class Outcome { Correct, Error, Silent, Damaged };
const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Correct: return "CORRECT";
    case Outcome::Error: return "ERROR";
    case Outcome::Silent: return "SILENT";
    case Outcome::Damaged: return "ERROR, target damaged";
  }
  return "?";
}

enum class Transfer { ToFile, AsText, FromText, FromFile, FromLargeFile };
const char* Name(Transfer transfer) {
  switch (transfer) {
    case Transfer::ToFile: return "download to file (A22)";
    case Transfer::AsText: return "content as text (E18)";
    case Transfer::FromText: return "upload from text (A19)";
    case Transfer::FromFile: return "upload from file (A20)";
    case Transfer::FromLargeFile: return "resumable upload from file (A20)";
  }
  return "?";
}

struct Fault {
  const char* name;
  Action action;
  int status;
  std::string retryAfter;
  int times;
  std::uint64_t offset;  // 0: half the object
  bool correctable;      // a retry or resume can make it CORRECT
};

std::string Content(char seed) {
  std::string text(kSize, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

int Trials() {
  const char* text = std::getenv("TARNWICK_FAULT_TRIALS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

}  // namespace

class NetworkFaultTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    ::setenv("TARNWICK_RETRY_TIME", "20", 1);
    ::setenv("TARNWICK_RETRY_FIRST_WAIT", "50", 1);
  }

  const std::vector<Fault>& Faults() {
    static const std::vector<Fault> faults = {
        {"one byte of the body flipped", Action::FlipReplyByte, 200, "", 1, 1000, false},
        {"cut halfway", Action::CutReply, 200, "", 1, 0, true},
        {"503 with Retry-After", Action::Reply, 503, "1", 2, 0, true},
        {"503 without Retry-After", Action::Reply, 503, "", 2, 0, true},
        {"429 with Retry-After", Action::Reply, 429, "1", 2, 0, true},
        {"429 without Retry-After", Action::Reply, 429, "", 2, 0, true},
        {"stalled past the time-out", Action::Stall, 200, "", 1, 0, true},
        {"stalled past the time-out mid-body", Action::StallReply, 200, "", 1, 0, true},
    };
    return faults;
  }

  storage::FaultRule RuleFor(Transfer transfer, const Fault& fault) {
    const bool upload = transfer != Transfer::ToFile && transfer != Transfer::AsText;
    // A resumable upload's bytes go in its PUTs.
    storage::FaultRule rule = Rule(transfer == Transfer::FromLargeFile ? "PUT" : upload ? "POST" : "GET", upload ? "/upload/" : "/storage/v1/b/bucket-one/o/obj",
                                   fault.action, fault.status,
                                   fault.action == Action::Reply ? R"({"error":{"code":)" + std::to_string(fault.status) +
                                                                       R"(,"message":"busy"}})"
                                                                 : "");
    // Uploads meet their flips and cuts on the way in.
    if (upload && fault.action == Action::FlipReplyByte) rule.action = Action::FlipRequestByte;
    if (upload && fault.action == Action::CutReply) rule.action = Action::CutRequest;
    rule.retryAfter = fault.retryAfter;
    rule.times = fault.times;
    rule.offset = fault.offset != 0 ? fault.offset : kSize / 2;
    rule.delay = std::chrono::milliseconds(3000);  // past the tests' 2 s time-out
    return rule;
  }

  // Runs frames until the success event or an error has run; true for the success.
  static bool AwaitOutcome(TestInstance& instance, int success) {
    const auto seen = [&instance](int condition) {
      const auto& triggered = instance->Triggered();
      return std::find(triggered.begin(), triggered.end(), condition) != triggered.end();
    };
    EXPECT_TRUE(instance.WaitUntil([&] { return seen(success) || seen(ace::OnError); }, std::chrono::seconds(60)));
    return seen(success);
  }

  // One trial of the fault against the transfer.
  Outcome Trial(TestInstance& instance, Transfer transfer, const Fault& fault, const std::string& content,
                int trial) {
    const std::u16string name = Widen("up-" + std::to_string(trial) + "-" + fault.name);
    const auto target = directory_ / "target.txt";
    WriteFile("target.txt", "the older file");
    const std::string upload = Content(static_cast<char>(trial + 3));
    const auto source = WriteFile("source.txt", upload);
    if (transfer == Transfer::ToFile || transfer == Transfer::AsText) Select(instance, u"obj");
    service_->ClearFaults();
    service_->AddFault(RuleFor(transfer, fault));
    std::u16string text;
    bool succeeded = false;
    instance->ClearTriggered();
    switch (transfer) {
      case Transfer::ToFile:
        instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
        succeeded = AwaitOutcome(instance, ace::OnObjectDownloaded);
        break;
      case Transfer::AsText:
        text = instance->ExpressionText(ace::Object_ContentAsText);
        instance->RunUntilIdle(std::chrono::milliseconds(200), std::chrono::milliseconds(20));
        break;
      case Transfer::FromText:
        instance->Action(ace::Object_CreateFromText, {name, Widen(upload)});
        succeeded = AwaitOutcome(instance, ace::OnObjectUploaded);
        break;
      case Transfer::FromFile:
      case Transfer::FromLargeFile:
        instance->Action(ace::Object_CreateFromFile, {name, Widen(source.string()), u"text/plain"});
        succeeded = AwaitOutcome(instance, ace::OnObjectUploaded);
        break;
    }
    instance->RunUntilIdle(std::chrono::milliseconds(100), std::chrono::milliseconds(20));
    const auto errors = instance.TakeErrors();
    service_->ClearFaults();
    if (transfer == Transfer::AsText) succeeded = errors.empty();
    EXPECT_LE(errors.size(), 1u) << "one failure, one error event";
    if (succeeded) {
      EXPECT_TRUE(errors.empty());
    }
    // What the bytes are now.
    switch (transfer) {
      case Transfer::ToFile:
        if (succeeded) return ReadFile(target) == content ? Outcome::Correct : Outcome::Silent;
        return ReadFile(target) == "the older file" ? Outcome::Error : Outcome::Damaged;
      case Transfer::AsText:
        if (succeeded) return text == Widen(content) ? Outcome::Correct : Outcome::Silent;
        return text.empty() ? Outcome::Error : Outcome::Damaged;
      case Transfer::FromText:
      case Transfer::FromFile:
      case Transfer::FromLargeFile: {
        Refresh(instance);
        if (!instance->Condition(ace::Object_Exists, {name})) return succeeded ? Outcome::Silent : Outcome::Error;
        Select(instance, name);
        const bool equal = instance->ExpressionText(ace::Object_ContentAsText) == Widen(upload);
        EXPECT_TRUE(instance.TakeErrors().empty());
        if (succeeded) return equal ? Outcome::Correct : Outcome::Silent;
        return equal ? Outcome::Error : Outcome::Damaged;
      }
    }
    return Outcome::Silent;
  }

  void RunTable(Transfer transfer) {
    TestInstance instance(Library());
    const std::string content = Content(0);
    Prepare(instance);
    Upload(instance, u"obj", Widen(content));
    Refresh(instance);
    std::cout << "| " << Name(transfer) << " | fault | outcome of " << Trials() << " trials |\n";
    for (const Fault& fault : Faults()) {
      if (fault.action == Action::StallReply && transfer != Transfer::ToFile && transfer != Transfer::AsText)
        continue;  // a reply's body: only the downloads have one worth stalling
      SCOPED_TRACE(fault.name);
      std::map<Outcome, int> outcomes;
      for (int trial = 0; trial < Trials(); ++trial) ++outcomes[Trial(instance, transfer, fault, content, trial)];
      std::string row;
      for (const auto& [outcome, count] : outcomes)
        row += (row.empty() ? "" : ", ") + std::string(Name(outcome)) + " " + std::to_string(count);
      std::cout << "| | " << fault.name << " | " << row << " |\n";
      // Every upload's resource carries its MD5 (a resumable one's, read
      // before the session opens): a flipped byte is refused by the service,
      // and what held the name before stays.
      const Outcome expected = fault.correctable ? Outcome::Correct : Outcome::Error;
      EXPECT_EQ(outcomes[expected], Trials()) << row;
      EXPECT_EQ(outcomes[Outcome::Silent], 0) << row;
    }
    EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
  }
};

TEST_F(NetworkFaultTest, DownloadsToFileUnderEachFault) { RunTable(Transfer::ToFile); }
TEST_F(NetworkFaultTest, ContentAsTextUnderEachFault) { RunTable(Transfer::AsText); }
TEST_F(NetworkFaultTest, UploadsFromTextUnderEachFault) { RunTable(Transfer::FromText); }
TEST_F(NetworkFaultTest, UploadsFromFileUnderEachFault) { RunTable(Transfer::FromFile); }
TEST_F(NetworkFaultTest, ResumableUploadsUnderEachFault) {
  ::setenv("TARNWICK_RESUMABLE_UPLOAD_SIZE", "65536", 1);
  RunTable(Transfer::FromLargeFile);
}

// A cut download goes on with Range from the bytes it wrote, of its generation;
// a cut resumable upload asks what arrived and sends only the rest.
TEST_F(NetworkFaultTest, CutTransfersGoOnWhereTheyStopped) {
  ::setenv("TARNWICK_RESUMABLE_UPLOAD_SIZE", "65536", 1);
  TestInstance instance(Library());
  // The library hands a body on in blocks of 1 MiB: a cut keeps the whole ones.
  std::string large;
  while (large.size() < 3 * 1024 * 1024) large += Content(static_cast<char>(large.size() / kSize));
  PrepareWithObject(instance, u"obj", Widen(large));
  auto cut = Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::CutReply);
  cut.offset = large.size() - 512 * 1024;
  cut.times = 1;
  service_->AddFault(cut);
  service_->ClearRequests();
  const auto target = directory_ / "resumed.txt";
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  AwaitEvent(instance, ace::OnObjectDownloaded);
  EXPECT_TRUE(instance.TakeErrors().empty());
  EXPECT_EQ(ReadFile(target), large);
  const auto gets = RequestsTo("/storage/v1/b/bucket-one/o/obj");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].Header("Range"), "");
  const std::string range = gets[1].Header("Range");
  EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
  EXPECT_NE(range.rfind("bytes=0-", 0), 0u) << range;
  EXPECT_EQ(gets[1].target, gets[0].target);  // the same generation

  const std::string content = Content(0);
  const auto source = WriteFile("large.txt", content);
  auto cutUpload = Rule("PUT", "/upload/", Action::CutRequest);
  cutUpload.offset = kSize / 2;
  cutUpload.times = 1;
  service_->AddFault(cutUpload);
  service_->ClearRequests();
  instance->Action(ace::Object_CreateFromFile, {u"large", Widen(source.string()), u"text/plain"});
  AwaitEvent(instance, ace::OnObjectUploaded);
  EXPECT_TRUE(instance.TakeErrors().empty());
  std::vector<std::string> ranges;
  for (const auto& put : RequestsTo("/upload/"))
    if (put.method == "PUT") ranges.push_back(put.Header("Content-Range"));
  const std::string total = "/" + std::to_string(kSize);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes 0-" + std::to_string(kSize - 1) + total);
  EXPECT_EQ(ranges[1], "bytes *" + total);  // what arrived?
  EXPECT_EQ(ranges[2], "bytes " + std::to_string(kSize / 2) + "-" + std::to_string(kSize - 1) + total);
  Refresh(instance);
  Select(instance, u"large");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), Widen(content));
}

// Refusals that a second try cannot change are reported after one try.
TEST_F(NetworkFaultTest, RefusalsAreNotRetried) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"content");
  const auto target = directory_ / "out.txt";
  for (const int status : {400, 404, 412}) {
    SCOPED_TRACE(status);
    for (const bool upload : {false, true}) {
      if (!upload) Select(instance, u"obj");  // an upload clears the selection
      service_->ClearFaults();
      service_->ClearRequests();
      const std::string path = upload ? "/upload/" : "/storage/v1/b/bucket-one/o/obj";
      service_->AddFault(Rule(upload ? "POST" : "GET", path, Action::Reply, status,
                              R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"no"}})"));
      if (upload) instance->Action(ace::Object_CreateFromText, {u"new", u"x"});
      else instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
      const auto errors = AwaitErrors(instance);
      ASSERT_EQ(errors.size(), 1u);
      instance->RunUntilIdle(std::chrono::milliseconds(300), std::chrono::milliseconds(20));
      EXPECT_EQ(RequestsTo(path).size(), 1u);
    }
  }
}

// A download fetches the generation its record describes: once the name holds a
// newer one, the listed record's download is refused instead of bringing other bytes.
TEST_F(NetworkFaultTest, DownloadsArePinnedToTheirRecordsGeneration) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"first");
  Upload(instance, u"obj", u"second");
  Select(instance, u"obj");  // the listed record, of the first generation
  const auto target = WriteFile("pinned.txt", "kept");
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  const auto errors = AwaitErrors(instance);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Narrow(errors[0].message).rfind("Failed to download object to file. Error status 404:", 0), 0u)
      << Narrow(errors[0].message);
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_EQ(instance->ExpressionText(ace::Object_ContentAsText), u"");
  EXPECT_EQ(instance.TakeErrors().size(), 1u);
}

// A failure that outlasts its retries is one error event, as without them.
TEST_F(NetworkFaultTest, AFailureThatOutlastsItsRetriesIsOneErrorEvent) {
  ::setenv("TARNWICK_RETRY_TIME", "1", 1);
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"content");
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::Reply, 503,
                          R"({"error":{"code":503,"message":"busy"}})"));
  service_->ClearRequests();
  const auto target = WriteFile("kept.txt", "kept");
  instance->Action(ace::Object_DownloadToFile, {Widen(target.string())});
  const auto errors = AwaitErrors(instance);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Narrow(errors[0].message).rfind("Failed to download object to file. Error status 503:", 0), 0u);
  EXPECT_GT(RequestsTo("/storage/v1/b/bucket-one/o/obj").size(), 1u);
  EXPECT_EQ(ReadFile(target), "kept");
}

// The game sees each action's outcome once, whatever its tries: an upload that
// met the busy service twice announces itself once, after an error that a later
// action met at once, and nothing else arrives.
TEST_F(NetworkFaultTest, RetriesAddNoEventsAndKeepTheirOrder) {
  TestInstance instance(Library());
  PrepareWithObject(instance, u"obj", u"content");
  auto busy = Rule("POST", "/upload/", Action::Reply, 503, R"({"error":{"code":503,"message":"busy"}})");
  busy.retryAfter = "1";
  busy.times = 2;
  service_->AddFault(busy);
  service_->AddFault(Rule("GET", "/storage/v1/b/bucket-one/o/obj", Action::Reply, 404,
                          R"({"error":{"code":404,"message":"gone"}})"));
  service_->ClearRequests();
  instance->ClearTriggered();
  instance->Action(ace::Object_CreateFromText, {u"late", u"bytes"});
  Select(instance, u"obj");
  instance->Action(ace::Object_DownloadToFile, {Widen((directory_ / "never.txt").string())});
  AwaitEvent(instance, ace::OnObjectUploaded);
  instance->RunUntilIdle(std::chrono::milliseconds(500), std::chrono::milliseconds(200));
  std::vector<int> outcomes;
  for (const int condition : instance->Triggered())
    if (condition == ace::OnError || condition == ace::OnObjectUploaded || condition == ace::OnObjectDownloaded)
      outcomes.push_back(condition);
  EXPECT_EQ(outcomes, (std::vector<int>{ace::OnError, ace::OnObjectUploaded}));
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].actionText, u"Downloading current object to file");
  EXPECT_EQ(instance->ExpressionInt(ace::Uploads_PendingCount), 0);
  EXPECT_EQ(RequestsTo("/upload/").size(), 3u);  // two refused, the third taken
}
