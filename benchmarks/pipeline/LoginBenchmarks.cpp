// A service login (A25) and a project-list refresh (A1) against a
// tarnwick-storage process, beside two curl calls doing the same (the token
// request and the listing); then the memory and threads of this process, the
// host, across 500 logins of one instance.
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

constexpr char kEmail[] = "bench@bench.example";

// A number from /proc/self/status ("VmRSS:", "VmSize:" in KiB, "Threads:").
double Status(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
  return 0;
}

struct Bench {
  fs::path directory = fs::temp_directory_path() / ("tarnwick-login-bench-" + std::to_string(::getpid()));
  fs::path key = directory / "bench.p12";
  pid_t pid = -1;
  std::string origin, caFile;
  std::unique_ptr<hostsim::Library> library;
  int errors = 0;

  Bench() {
    fs::remove_all(directory);
    const fs::path data = directory / "data";
    {
      storage::ServiceOptions options;
      options.dataDirectory = data;
      storage::LocalStorageService service(options);
      service.AddProject("bench-1", "4242", "Bench");
      service.AddProject("bench-2", "4243", "Second");
      storage::AccountOptions account;
      account.email = kEmail;
      account.projectIds = {"bench-1", "bench-2"};
      account.keyFile = key;
      service.AddServiceAccount(account);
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
  }
  ~Bench() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  std::unique_ptr<hostsim::Instance> NewInstance() {
    auto instance = std::make_unique<hostsim::Instance>(*library);
    hostsim::Instance* raw = instance.get();
    instance->On(0, [this, raw] {
      ++errors;
      std::cerr << "error: " << hostsim::Narrow(raw->ExpressionText(0)) << '\n';
    });
    return instance;
  }

  void LogInAndRefresh(hostsim::Instance& instance) {
    instance.Action(25, {hostsim::Widen(key.string()), hostsim::Widen(kEmail), std::u16string(u"read-only")});
    instance.Action(1);
    instance.HandleOnce();  // delivers an error, if any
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

// One instance logging in again and again: its clients and connections stay.
void BM_LoginAndRefresh(benchmark::State& state) {
  Bench& b = TheBench();
  auto instance = b.NewInstance();
  b.LogInAndRefresh(*instance);
  for (auto _ : state) b.LogInAndRefresh(*instance);
  if (b.errors != 0 || instance->ExpressionInt(3) != 2) state.SkipWithError("the login or the refresh failed");
}

// A new instance for each: new clients, so two new TLS connections each time.
void BM_LoginAndRefreshOnNewConnections(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    auto instance = b.NewInstance();
    b.LogInAndRefresh(*instance);
    if (instance->ExpressionInt(3) != 2) state.SkipWithError("the login or the refresh failed");
    state.PauseTiming();
    instance.reset();
    state.ResumeTiming();
  }
}

// The same two requests by curl, with the token signed in this process as the
// extension signs it.
void BM_TwoCurlCalls(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string input =
        "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." +
        storage_client::Base64Url(json{{"aud", b.origin + "/oauth2/v4/token"}, {"exp", now + 3600}, {"iat", now},
                                       {"iss", kEmail},
                                       {"scope", b.origin + "/auth/devstorage.read_only"}}.dump());
    const std::string assertion = input + "." + storage_client::Base64Url(storage_client::SignRs256(b.key, input));
    const json reply = json::parse(b.Curl("-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data "
                                          "'grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                                          assertion + "' '" + b.origin + "/oauth2/v4/token'"));
    const std::string token = reply.at("access_token");
    const json listing =
        json::parse(b.Curl("-H 'Authorization: Bearer " + token + "' '" + b.origin + "/registry/v2/projects'"));
    if (listing.at("totalItems") != 2) state.SkipWithError("unexpected listing");
  }
}

// The host's memory and threads before and after 500 logins of one instance
// (each with a refresh every 50th).
void BM_FiveHundredLogins(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    auto instance = b.NewInstance();
    b.LogInAndRefresh(*instance);
    const double rssBefore = Status("VmRSS:"), sizeBefore = Status("VmSize:"), threadsBefore = Status("Threads:");
    for (int i = 1; i <= 500; ++i) {
      instance->Action(25, {hostsim::Widen(b.key.string()), hostsim::Widen(kEmail), std::u16string(u"read-only")});
      if (i % 50 == 0) instance->Action(1);
    }
    instance->HandleOnce();
    state.counters["rss_before_MiB"] = rssBefore / 1024;
    state.counters["rss_after_MiB"] = Status("VmRSS:") / 1024;
    state.counters["vm_before_MiB"] = sizeBefore / 1024;
    state.counters["vm_after_MiB"] = Status("VmSize:") / 1024;
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_after"] = Status("Threads:");
    if (b.errors != 0) state.SkipWithError("a login failed");
  }
}

}  // namespace

BENCHMARK(BM_TwoCurlCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoginAndRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoginAndRefreshOnNewConnections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveHundredLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
