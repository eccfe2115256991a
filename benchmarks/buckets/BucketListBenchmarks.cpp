// The bucket-list refresh (A26) of a project with 10,000 buckets, served in
// pages of 1,000 by a tarnwick-storage process, against a curl loop over the
// same pages (one curl per page, each following the page token of the one
// before). The host is this process: its peak resident memory is reported.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "HostSimulator.h"
#include "LocalStorageService.h"
#include "TokenSigning.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int kBuckets = 10000;
constexpr char kEmail[] = "bench@bench.example";

// Resident memory of this process, in MiB: "VmHWM" (peak) or "VmRSS" (now).
double MemoryMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

// One tarnwick-storage process serving a project with kBuckets buckets, and
// one logged-in instance of the extension with that project selected.
struct Bench {
  fs::path directory = fs::temp_directory_path() / ("tarnwick-bucket-bench-" + std::to_string(::getpid()));
  pid_t pid = -1;
  std::string origin, caFile, token;
  std::unique_ptr<hostsim::Library> library;
  std::unique_ptr<hostsim::Instance> instance;
  double peakBeforeMiB = 0;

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
      char name[32];
      for (int i = 0; i < kBuckets; ++i) {
        std::snprintf(name, sizeof name, "bench-bucket-%05d", i);
        service.AddBucket("bench-1", name);
      }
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
      std::cerr << "error: " << hostsim::Narrow(instance->ExpressionText(0)) << " ("
                << hostsim::Narrow(instance->ExpressionText(1)) << ")\n";
    });
    instance->Action(25, {hostsim::Widen(key.string()), hostsim::Widen(kEmail), std::u16string(u"full-control")});
    instance->Action(1);
    instance->Action(4, {std::u16string(u"Bench")});
    instance->RunUntilIdle(std::chrono::seconds(10), std::chrono::milliseconds(10));
    peakBeforeMiB = MemoryMiB("VmHWM:");
    token = AccessToken(key);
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

  // A token of its own for curl, from the token endpoint through curl.
  std::string AccessToken(const fs::path& key) const {
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string input =
        "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." +
        storage_client::Base64Url(json{{"aud", origin + "/oauth2/v4/token"}, {"exp", now + 3600}, {"iat", now},
                                       {"iss", kEmail},
                                       {"scope", origin + "/auth/devstorage.read_only"}}.dump());
    const std::string assertion = input + "." + storage_client::Base64Url(storage_client::SignRs256(key, input));
    const json reply = json::parse(Curl("-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data "
                                        "'grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                                        assertion + "' '" + origin + "/oauth2/v4/token'"));
    return reply.at("access_token");
  }

  // curl's output for the arguments; throws when it fails.
  std::string Curl(const std::string& arguments) const {
    const std::string command = "curl -sS --fail --cacert '" + caFile + "' " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    std::string output;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    if (::pclose(pipe) != 0) throw std::runtime_error("curl failed: " + command);
    return output;
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

void BM_RefreshBucketList(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    b.instance->Action(26);
    if (b.instance->ExpressionInt(7) != kBuckets) state.SkipWithError("not every bucket was listed");
  }
  state.counters["buckets"] = kBuckets;
  state.counters["host_peak_before_MiB"] = b.peakBeforeMiB;
  state.counters["host_peak_MiB"] = MemoryMiB("VmHWM:");
  state.counters["host_now_MiB"] = MemoryMiB("VmRSS:");
}

// The same pages, one curl per page; only the page token is read from each.
void BM_CurlLoopOverThePages(benchmark::State& state) {
  Bench& b = TheBench();
  const std::string list = b.origin + "/storage/v1/b/?projection=full&project=bench-1";
  for (auto _ : state) {
    int pages = 0;
    std::string pageToken;
    do {
      const json page = json::parse(b.Curl("-H 'Authorization: Bearer " + b.token + "' '" + list +
                                           (pageToken.empty() ? "" : "&pageToken=" + pageToken) + "'"));
      pageToken = page.value("nextPageToken", "");
      ++pages;
    } while (!pageToken.empty());
    if (pages != kBuckets / 1000) state.SkipWithError("unexpected number of pages");
  }
}

}  // namespace

BENCHMARK(BM_CurlLoopOverThePages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshBucketList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
