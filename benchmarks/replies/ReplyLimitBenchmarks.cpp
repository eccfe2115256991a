// The host process's peak memory while the extension reads replies into
// memory: replies past their limits (a token reply, the project list and an
// object read as text, each declaring a huge length or chunked without end,
// and an object listed past the text limit) and replies just within them (a
// listing page of 1,000 objects with 8 KiB of metadata each, the project list
// and an object text near their limits). The local storage service runs in a
// child process, so that its memory is not the host's, and takes its fault
// rules from this process through a pipe. Each benchmark runs once, with the
// default limits.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ExtensionBench.h"
#include "HostSimulator.h"
#include "LocalStorageService.h"
#include "ProcessStatus.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Must match the extension's own default. If that default were larger, "past" would be read
// without trouble and its benchmark would be skipped with "no error event".
constexpr std::uint64_t kDefaultLimit = 16 * kMiB;  // lists and object texts
constexpr char kBucket[] = "bench-bucket";
constexpr char kPages[] = "page-bucket";

// Actions, conditions and expressions are numbered separately, so 18 is both an action
// (kObjectSelectByName) and an expression (kContentAsText), and 0 is both kOnError and kErrorText.
enum { kServiceLogin = 25, kProjectsRefresh = 1, kSelectProjectById = 5, kBucketsRefresh = 26,
       kBucketSelectByName = 9, kObjectsRefresh = 27, kObjectSelectByName = 18 };
enum { kOnError = 0 };
enum { kErrorText = 0, kProjectsCount = 3, kBucketObjectCount = 13, kContentAsText = 18 };

// The service in a child process, made before this process has a thread.
class ForkedService {
 public:
  // Returns once the child has started its service: the two Answer() calls block until Serve() has
  // written the origin and the CA file, in that order.
  explicit ForkedService(const fs::path& data) {
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Each side closes the pipe ends it does not use. Otherwise the child would hold a writer to
    // its own command pipe and miss the end of input when the parent goes, and the parent would
    // likewise miss the child's end in Answer(). The child leaves by _exit, so it runs none of the
    // exit handlers or static destructors copied from the parent.
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      Serve(data, ::fdopen(commands[0], "r"), ::fdopen(answers[1], "w"));
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = ::fdopen(commands[1], "w");
    answers_ = ::fdopen(answers[0], "r");
    origin_ = Answer();
    caFile_ = Answer();
  }
  // Waiting for the child reaps it and ensures that it no longer uses the data directory when
  // ~Bench() deletes that.
  ~ForkedService() {
    std::fputs("quit\n", commands_);  // answered by the child's end
    std::fclose(commands_);
    std::fclose(answers_);
    ::waitpid(pid_, nullptr, 0);
  }
  // A Flood rule on the path's GET or POST: `bytes` of the body repeated,
  // chunked or with its length declared; kEndless only chunked.
  void Flood(const std::string& path, bool chunked, std::uint64_t bytes, const std::string& body) {
    // Sent as one line of words, such as "flood 0 3000000000 /oauth2/v4/token [". Serve() splits
    // it at whitespace, so neither path nor body may contain a space, and the line must fit its
    // 4096-byte buffer.
    Command("flood " + std::to_string(chunked) + " " + std::to_string(bytes) + " " + path + " " + body);
  }
  void Clear() { Command("clear"); }
  pid_t Pid() const { return pid_; }
  const std::string& Origin() const { return origin_; }
  const std::string& CaFile() const { return caFile_; }

 private:
  // The child's whole life: it announces the service, then handles one command per line until
  // "quit" or the end of the pipe, which also comes if the parent dies.
  static void Serve(const fs::path& data, std::FILE* commands, std::FILE* answers) {
    storage::ServiceOptions options;
    options.dataDirectory = data;
    storage::LocalStorageService service(options);
    service.Start();
    std::fprintf(answers, "%s\n%s\n", service.Origin().c_str(), service.CaFile().c_str());
    // A stream on a pipe is fully buffered, so without the flush the parent would wait in Answer()
    // for ever.
    std::fflush(answers);
    char line[4096];
    while (std::fgets(line, sizeof line, commands) != nullptr) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "quit") break;
      if (verb == "clear") service.ClearFaults();
      if (verb == "flood") {
        storage::FaultRule rule;
        rule.action = storage::FaultRule::Action::Flood;
        rule.status = 200;
        // The order of these words must match the line built by Flood().
        words >> rule.chunked >> rule.floodBytes >> rule.pathPrefix >> rule.body;
        // The body also picks the content type: the word "text" stands for an object's text,
        // anything else is sent as JSON.
        rule.contentType = rule.body == "text" ? "text/plain" : "application/json";
        service.AddFault(rule);
      }
      // Written after the rule is added or cleared, so when Command() returns in the parent the
      // change is already in force for the next request.
      std::fputs("ok\n", answers);
      std::fflush(answers);
    }
    service.Stop();
  }
  // One answer is read for each command, which keeps the two pipes in step. The answer's text is
  // not examined; a closed pipe throws.
  void Command(const std::string& line) {
    std::fprintf(commands_, "%s\n", line.c_str());
    std::fflush(commands_);
    Answer();
  }
  std::string Answer() {
    char line[4096];
    if (std::fgets(line, sizeof line, answers_) == nullptr) throw std::runtime_error("the service ended");
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
  std::string origin_, caFile_;
};

// Starts the peak afresh at the current resident size.
double ResetPeak() {
  // On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. The temporary
  // stream closes at the end of this statement, so the reset has happened before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return bench::StatusMiB("VmRSS:");
}

struct Bench {
  // The process id keeps runs at the same time apart. It is declared before key, whose initializer
  // uses it.
  fs::path directory = fs::temp_directory_path() / ("tarnwick-reply-bench-" + std::to_string(::getpid()));
  fs::path key = directory / "bench.p12";
  std::string token;
  // These are pointers because each needs an earlier step of the constructor: the service needs
  // the data on disk, the library the environment variables, the instance the library.
  std::unique_ptr<ForkedService> service;
  std::unique_ptr<hostsim::Library> library;
  std::unique_ptr<hostsim::Instance> instance;
  std::vector<std::string> errors;
  std::uint64_t pageBytes = 0;  // of the page of 1,000 objects, as curl would read it

  Bench() {
    fs::remove_all(directory);
    {
      storage::ServiceOptions options;
      options.dataDirectory = directory / "data";
      // Fills the data directory without being started, and is destroyed at the end of this block,
      // before the child opens the same directory. The token issued here is the one Seed()
      // presents to the child's service.
      storage::LocalStorageService seeding(options);
      seeding.AddProject("bench-1", "4242", "Bench");
      seeding.AddServiceAccount({bench::kEmail, {"bench-1"}, key});
      seeding.AddBucket("bench-1", kBucket);
      seeding.AddBucket("bench-1", kPages);
      token = seeding.IssueAccessToken(bench::kEmail, false);
    }
    service = std::make_unique<ForkedService>(directory / "data");
    Seed();
    ::setenv("TARNWICK_SERVICE_ORIGIN", service->Origin().c_str(), 1);
    ::setenv("TARNWICK_CA_FILE", service->CaFile().c_str(), 1);
    // Loaded after the two variables are set, so the extension can find the child's origin and CA
    // file whenever it looks for them.
    library = std::make_unique<hostsim::Library>(TARNWICK_LIBRARY);
    if (library->Initialize() != 0) throw std::runtime_error("Initialize failed");
    instance = std::make_unique<hostsim::Instance>(*library);
    // Measure() judges each run by this list, so errors must be collected from the first login on.
    instance->On(kOnError, [this] { errors.push_back(hostsim::Narrow(instance->ExpressionText(kErrorText))); });
    LogIn();
    instance->Action(kProjectsRefresh);
    instance->Action(kSelectProjectById, {std::u16string(u"bench-1")});
    instance->Action(kBucketsRefresh);
    Select(kBucket);
    Settle();
  }
  // The instance goes before the library, which is destroyed as a member after this body. The
  // child ends before its directory is removed, and the error_code keeps a failed removal from
  // throwing out of a destructor.
  ~Bench() {
    instance.reset();
    service.reset();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  // The objects: texts near and past the text limit, one whose reply floods,
  // and 1,000 objects with 8 KiB of metadata each for a full listing page.
  void Seed() {
    // Takes the digits after the last colon, so an origin ending in ":8443" gives 8443.
    const auto port = std::stoi(service->Origin().substr(service->Origin().rfind(':') + 1));
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(service->CaFile().c_str());
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const auto upload = [&](const std::string& bucket, const std::string& name, std::string body) {
      const auto reply = client.Post(("/upload/storage/v1/b/" + bucket + "/o?uploadType=media&name=" + name).c_str(),
                                     headers, body, "text/plain; charset=utf-8");
      if (!reply || reply->status != 200) throw std::runtime_error("upload of " + name + " failed");
    };
    // 16,776,192 bytes, 1 KiB below the limit; "past" is 16,777,217 bytes, one above it.
    upload(kBucket, "within", std::string(kDefaultLimit - 1024, 'w'));
    upload(kBucket, "past", std::string(kDefaultLimit + 1, 'p'));
    // Only five bytes, so its listed size is harmless and an error when it is read must come from
    // the flooded reply.
    upload(kBucket, "flooded", "small");
    json metadata = json::object();
    // 16 values of 500 characters with their keys and punctuation come to 8,183 bytes of JSON, so
    // 1,000 objects make a page of roughly 8 MiB, under the 16 MiB limit.
    for (int key = 0; key < 16; ++key) metadata["key-" + std::to_string(key)] = std::string(500, 'm');
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "item-%04d", i);
      const std::string part = json{{"name", name}, {"metadata", metadata}}.dump();
      // The first part carries the name and metadata, the second a single byte of content. The
      // boundary "b" must be the one named in the content type below.
      const std::string body = "--b\r\nContent-Type: application/json\r\n\r\n" + part +
                               "\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n";
      const auto reply = client.Post(("/upload/storage/v1/b/" + std::string(kPages) + "/o?uploadType=multipart").c_str(),
                                     headers, body, "multipart/related; boundary=b");
      if (!reply || reply->status != 200) throw std::runtime_error(std::string("upload of ") + name + " failed");
    }
    const auto page = client.Get(("/storage/v1/b/" + std::string(kPages) + "/o").c_str(), headers);
    if (!page || page->status != 200) throw std::runtime_error("the listing failed");
    pageBytes = page->body.size();
  }

  void LogIn() {
    instance->Action(kServiceLogin, {hostsim::Widen(key.string()), hostsim::Widen(bench::kEmail),
                                     std::u16string(u"full-control")});
    Settle();
  }
  void Select(const std::string& bucket) {
    instance->Action(kBucketSelectByName, {hostsim::Widen(bucket)});
    instance->Action(kObjectsRefresh);
    Settle();
  }
  void Settle() { instance->RunUntilIdle(10s, 50ms); }
};

// Built on first use. Measure() calls it ahead of its loop, so forking, seeding and the first
// login are not timed.
Bench& TheBench() {
  static Bench bench;
  return bench;
}

// Runs the work once with the peak reset before it; the counters give the
// host's peak above its idle figure and what it still holds after the work,
// the label the error.
void Measure(benchmark::State& state, const std::function<void(Bench&)>& prepare,
             const std::function<void(Bench&)>& work, bool shouldFail) {
  Bench& b = TheBench();
  for (auto _ : state) {
    state.PauseTiming();
    prepare(b);
    b.Settle();
    // Errors raised while preparing do not count; only those from the measured work do.
    b.errors.clear();
    // Read after preparing, so memory taken by the selection or listing belongs to the idle
    // figure. With 40 MiB idle and a peak of 60, the counter shows 20.
    const double idle = ResetPeak();
    state.ResumeTiming();
    work(b);
    b.Settle();
    state.PauseTiming();
    state.counters["host_peak_above_idle_MiB"] = bench::StatusMiB("VmHWM:") - idle;
    state.counters["host_after_above_idle_MiB"] = bench::StatusMiB("VmRSS:") - idle;
    // The benchmarks share one service, so a rule left behind would flood the next one's requests.
    b.service->Clear();
    // True when the outcome is not the expected one: a failure was due but no error came, or
    // success was due and one did. The string is static so that the pointer handed over outlives
    // this block.
    if (shouldFail != !b.errors.empty()) {
      static std::string why;
      why = b.errors.empty() ? "no error event" : b.errors[0];
      state.SkipWithError(why.c_str());
    } else if (!b.errors.empty()) {
      // A refused reply has to raise exactly one error event.
      if (b.errors.size() != 1) state.SkipWithError("more than one error event");
      state.SetLabel(b.errors[0]);
    }
    state.ResumeTiming();
  }
}

void Nothing(Bench&) {}
void Login(Bench& b) { b.LogIn(); }
void RefreshProjects(Bench& b) { b.instance->Action(kProjectsRefresh); }
void ReadText(Bench& b) { b.instance->ExpressionRaw(kContentAsText); }
// Selects kBucket again first, as another bucket may be current. The lambda keeps the bare
// pointer, so name must outlive it, as a literal does.
std::function<void(Bench&)> SelectObject(const char* name) {
  return [name](Bench& b) {
    b.Select(kBucket);
    b.instance->Action(kObjectSelectByName, {hostsim::Widen(name)});
  };
}
// The default body repeats an opening bracket, so the JSON is never complete however much is read.
// The pointers are captured as they are and must be literals or live as long.
std::function<void(Bench&)> Flood(const char* path, bool chunked, std::uint64_t bytes, const char* body = "[") {
  return [=](Bench& b) { b.service->Flood(path, chunked, bytes, body); };
}
// About 2,861 MiB, some 179 times the limit, and more than a signed 32-bit integer can hold.
constexpr std::uint64_t kHuge = 3000000000;
constexpr std::uint64_t kEndless = storage::FaultRule::kEndless;

void BM_TokenReply_DeclaresHugeLength(benchmark::State& s) {
  Measure(s, Flood("/oauth2/v4/token", false, kHuge), Login, true);
}
void BM_TokenReply_ChunkedWithoutEnd(benchmark::State& s) {
  Measure(s, Flood("/oauth2/v4/token", true, kEndless), Login, true);
}
void BM_ProjectList_DeclaresHugeLength(benchmark::State& s) {
  Measure(s, Flood("/registry/v2/projects", false, kHuge), RefreshProjects, true);
}
void BM_ProjectList_ChunkedWithoutEnd(benchmark::State& s) {
  Measure(s, Flood("/registry/v2/projects", true, kEndless), RefreshProjects, true);
}
void BM_ObjectText_DeclaresHugeLength(benchmark::State& s) {
  // The object is selected before the rule is added, and the rule's path names the object itself,
  // so the bucket's listing at ".../o" is not flooded.
  Measure(s,
          [](Bench& b) {
            SelectObject("flooded")(b);
            b.service->Flood(std::string("/storage/v1/b/") + kBucket + "/o/flooded", false, kHuge, "text");
          },
          ReadText, true);
}
void BM_ObjectText_ChunkedWithoutEnd(benchmark::State& s) {
  Measure(s,
          [](Bench& b) {
            SelectObject("flooded")(b);
            b.service->Flood(std::string("/storage/v1/b/") + kBucket + "/o/flooded", true, kEndless, "text");
          },
          ReadText, true);
}
// No fault rule here: the object really is one byte too long.
void BM_ObjectText_ListedPastTheLimit(benchmark::State& s) { Measure(s, SelectObject("past"), ReadText, true); }

// Replies that succeed, for comparison: what a reply near its limit costs.
void BM_ObjectText_JustWithinTheLimit(benchmark::State& s) { Measure(s, SelectObject("within"), ReadText, false); }
// Here the work is the whole selection, bucket and listing together. The two counters below are
// set after Measure() and show how much was listed, 1,000 objects being expected.
void BM_ObjectList_PageOf1000WithMetadata(benchmark::State& s) {
  Measure(s, Nothing, [](Bench& b) { b.Select(kPages); }, false);
  s.counters["page_MiB"] = static_cast<double>(TheBench().pageBytes) / kMiB;
  s.counters["objects"] = TheBench().instance->ExpressionInt(kBucketObjectCount);
}

}  // namespace

// One iteration, since a second would overwrite the counters of the first. Real time is used
// because much of the wait is for the child process, whose CPU time is not this one's.
BENCHMARK(BM_TokenReply_DeclaresHugeLength)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokenReply_ChunkedWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectList_DeclaresHugeLength)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectList_ChunkedWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectText_DeclaresHugeLength)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectText_ChunkedWithoutEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectText_ListedPastTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectText_JustWithinTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjectList_PageOf1000WithMetadata)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
