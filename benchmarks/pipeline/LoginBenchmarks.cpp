// A service login (A25) and a project-list refresh (A1) against a
// tarnwick-storage process, beside two curl calls doing the same (the token
// request and the listing); then the memory and threads of this process, the
// host, across 500 logins of one instance.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "ExtensionBench.h"
#include "HostSimulator.h"
#include "ProcessStatus.h"
#include "TokenRequest.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using bench::kEmail;
struct Bench : bench::ExtensionBench {
  int errors = 0;

  Bench()
      : ExtensionBench(
            "tarnwick-login-bench",
            [](storage::LocalStorageService& service) { service.AddProject("bench-2", "4243", "Second"); },
            {"bench-1", "bench-2"}) {}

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
    return bench::CommandOutput(bench::CurlCommand(service->CaFile(), "", arguments));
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
    const json reply = json::parse(b.Curl("-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data '" +
                                          bench::TokenRequestBody(b.origin, kEmail, "devstorage.read_only", b.key) +
                                          "' '" + b.origin + "/oauth2/v4/token'"));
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
    const double rssBefore = bench::StatusNumber("VmRSS:"), sizeBefore = bench::StatusNumber("VmSize:"),
                 threadsBefore = bench::StatusNumber("Threads:");
    for (int i = 1; i <= 500; ++i) {
      instance->Action(25, {hostsim::Widen(b.key.string()), hostsim::Widen(kEmail), std::u16string(u"read-only")});
      if (i % 50 == 0) instance->Action(1);
    }
    instance->HandleOnce();
    state.counters["rss_before_MiB"] = rssBefore / 1024;
    state.counters["rss_after_MiB"] = bench::StatusNumber("VmRSS:") / 1024;
    state.counters["vm_before_MiB"] = sizeBefore / 1024;
    state.counters["vm_after_MiB"] = bench::StatusNumber("VmSize:") / 1024;
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_after"] = bench::StatusNumber("Threads:");
    if (b.errors != 0) state.SkipWithError("a login failed");
  }
}

}  // namespace

BENCHMARK(BM_TwoCurlCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoginAndRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoginAndRefreshOnNewConnections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveHundredLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
