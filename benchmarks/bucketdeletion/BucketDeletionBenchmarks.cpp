// A12 on a bucket of 10,000 small objects, served by a tarnwick-storage
// process, beside curl doing the same work: the object list in pages of
// 1,000, the objects deleted with 32 requests in flight, then the bucket.
// Each run refills the bucket with curl first (not timed).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "HostSimulator.h"
#include "LocalStorageService.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int kObjects = 10000;
constexpr int kInFlight = 32;  // the extension's own limit
constexpr char kEmail[] = "bench@bench.example";
constexpr char kBucket[] = "bench-doomed";

double MemoryMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

struct Bench {
  fs::path directory = fs::temp_directory_path() / ("tarnwick-deletion-bench-" + std::to_string(::getpid()));
  pid_t pid = -1;
  std::string origin, caFile, token;
  std::unique_ptr<hostsim::Library> library;
  std::unique_ptr<hostsim::Instance> instance;
  int errors = 0;

  Bench() {
    fs::remove_all(directory);
    const fs::path data = directory / "data", key = directory / "bench.p12";
    {
      storage::ServiceOptions options;
      options.dataDirectory = data;
      storage::LocalStorageService service(options);
      service.AddProject("bench-1", "4242", "Bench");
      storage::AccountOptions account;
      account.email = kEmail;
      account.projectIds = {"bench-1"};
      account.keyFile = key;
      service.AddServiceAccount(account);
      token = service.IssueAccessToken(kEmail, false);
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(TARNWICK_STORAGE_PROGRAM, TARNWICK_STORAGE_PROGRAM, "serve", "--data", data.c_str(), "--port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, lines)) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("ca: ", 0) == 0) caFile = text.substr(4);
      if (text.rfind("origin: ", 0) == 0) {
        origin = text.substr(8);
        break;
      }
    }
    ::setenv("TARNWICK_SERVICE_ORIGIN", origin.c_str(), 1);
    ::setenv("TARNWICK_CA_FILE", caFile.c_str(), 1);
    library = std::make_unique<hostsim::Library>(TARNWICK_LIBRARY);
    if (library->Initialize() != 0) throw std::runtime_error("Initialize failed");
    instance = std::make_unique<hostsim::Instance>(*library);
    instance->On(0, [this] {
      ++errors;
      std::cerr << "error: " << hostsim::Narrow(instance->ExpressionText(0)) << " ("
                << hostsim::Narrow(instance->ExpressionText(1)) << ")\n";
    });
    instance->Action(25, {hostsim::Widen(key.string()), hostsim::Widen(kEmail), std::u16string(u"full-control")});
    instance->Action(1);
    instance->Action(4, {std::u16string(u"Bench")});
    instance->Action(26);
    instance->RunUntilIdle(std::chrono::seconds(10), std::chrono::milliseconds(10));
  }
  ~Bench() {
    instance.reset();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  std::string Curl(const std::string& arguments) const {
    const std::string command = "curl -sS --no-progress-meter --fail --cacert '" + caFile + "' -H 'Authorization: Bearer " + token +
                                "' " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    std::string output;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    if (::pclose(pipe) != 0) throw std::runtime_error("curl failed: " + command.substr(0, 300));
    return output;
  }

  // One curl over every URL of the list, kInFlight transfers at a time.
  void CurlParallel(const std::string& options, const std::vector<std::string>& urls) const {
    const fs::path config = directory / "urls.conf";
    {
      std::ofstream out(config);
      for (const auto& url : urls) out << "url = \"" << url << "\"\n";
    }
    Curl("--parallel --parallel-immediate --parallel-max " + std::to_string(kInFlight) + " -o /dev/null " +
         options + " -K '" + config.string() + "'");
  }

  std::string ObjectName(int i) const {
    char name[32];
    std::snprintf(name, sizeof name, "object-%05d", i);
    return name;
  }

  // A new bucket of kObjects small objects, made with curl.
  void Fill() const {
    Curl("-o /dev/null -X POST -H 'Content-Type: application/json' --data '{\"name\":\"" + std::string(kBucket) +
         "\"}' '" + origin + "/storage/v1/b?project=bench-1'");
    std::vector<std::string> urls;
    for (int i = 0; i < kObjects; ++i)
      urls.push_back(origin + "/upload/storage/v1/b/" + kBucket + "/o?uploadType=media&name=" + ObjectName(i));
    CurlParallel("-X POST -H 'Content-Type: text/plain' --data-binary small", urls);
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// A12 with the bucket selected: from the action until the bucket has left the list.
void BM_DeleteBucketWithObjects(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    state.PauseTiming();
    b.Fill();
    b.instance->Action(26);
    b.instance->Action(9, {hostsim::Widen(kBucket)});
    const int before = b.instance->ExpressionInt(7);
    state.ResumeTiming();
    b.instance->Action(12);
    while (b.instance->ExpressionInt(7) == before && b.errors == 0)
      b.instance->RunUntilIdle(std::chrono::milliseconds(20), std::chrono::milliseconds(1));
    if (b.errors != 0) state.SkipWithError("the deletion reported an error");
  }
  state.counters["objects"] = kObjects;
  state.counters["host_peak_MiB"] = MemoryMiB("VmHWM:");
}

// The same work by curl: the list pages one after the other, the objects with
// the same parallelism, then the bucket.
void BM_CurlDeletesTheSame(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    state.PauseTiming();
    b.Fill();
    state.ResumeTiming();
    std::vector<std::string> urls;
    std::string pageToken;
    do {
      const json page = json::parse(b.Curl("'" + b.origin + "/storage/v1/b/" + kBucket + "/o" +
                                           (pageToken.empty() ? "" : "?pageToken=" + pageToken) + "'"));
      for (const auto& item : page.value("items", json::array()))
        urls.push_back(b.origin + "/storage/v1/b/" + kBucket + "/o/" + item.at("name").get<std::string>());
      pageToken = page.value("nextPageToken", "");
    } while (!pageToken.empty());
    if (urls.size() != static_cast<std::size_t>(kObjects)) state.SkipWithError("not every object was listed");
    b.CurlParallel("-X DELETE", urls);
    b.Curl("-o /dev/null -X DELETE '" + b.origin + "/storage/v1/b/" + kBucket + "'");
  }
}

}  // namespace

BENCHMARK(BM_CurlDeletesTheSame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DeleteBucketWithObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
