// The bucket-list refresh (A26) of a project with 10,000 buckets, served in
// pages of 1,000 by a tarnwick-storage process, against a curl loop over the
// same pages (one curl per page, each following the page token of the one
// before). The host is this process: its peak resident memory is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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
constexpr int kBuckets = 10000;

// One tarnwick-storage process serving a project with kBuckets buckets, and
// one logged-in instance of the extension with that project selected.
struct Bench : bench::ExtensionBench {
  std::unique_ptr<hostsim::Instance> instance;
  double peakBeforeMiB = 0;

  Bench()
      : ExtensionBench("tarnwick-bucket-bench", [](storage::LocalStorageService& service) {
          char name[32];
          for (int i = 0; i < kBuckets; ++i) {
            std::snprintf(name, sizeof name, "bench-bucket-%05d", i);
            service.AddBucket("bench-1", name);
          }
        }) {
    instance = std::make_unique<hostsim::Instance>(*library);
    instance->On(0, [this] {
      std::cerr << "error: " << hostsim::Narrow(instance->ExpressionText(0)) << " ("
                << hostsim::Narrow(instance->ExpressionText(1)) << ")\n";
    });
    instance->Action(25, {hostsim::Widen(key.string()), hostsim::Widen(kEmail), std::u16string(u"full-control")});
    instance->Action(1);
    instance->Action(4, {std::u16string(u"Bench")});
    instance->RunUntilIdle(std::chrono::seconds(10), std::chrono::milliseconds(10));
    peakBeforeMiB = bench::StatusMiB("VmHWM:");
    token = AccessToken();
  }

  // A token of its own for curl, from the token endpoint through curl.
  std::string AccessToken() const {
    const json reply = json::parse(Curl("-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data '" +
                                        bench::TokenRequestBody(origin, kEmail, "devstorage.read_only", key) + "' '" +
                                        origin + "/oauth2/v4/token'"));
    return reply.at("access_token");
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

void BM_RefreshBucketList(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) {
    b.instance->Action(26);
    if (b.instance->ExpressionInt(7) != kBuckets) state.SkipWithError("not every bucket was listed");
  }
  state.counters["buckets"] = kBuckets;
  state.counters["host_peak_before_MiB"] = b.peakBeforeMiB;
  state.counters["host_peak_MiB"] = bench::StatusMiB("VmHWM:");
  state.counters["host_now_MiB"] = bench::StatusMiB("VmRSS:");
}

// The same pages, one curl per page; only the page token is read from each.
void BM_CurlLoopOverThePages(benchmark::State& state) {
  Bench& b = TheBench();
  const std::string list = b.origin + "/storage/v1/b?projection=full&project=bench-1";
  for (auto _ : state) {
    int pages = 0;
    std::string pageToken;
    do {
      const json page = json::parse(b.Curl("-H 'Authorization: Bearer " + b.token + "' '" + list +
                                           (pageToken.empty() ? "" : "&pageToken=" + bench::QueryValue(pageToken)) + "'"));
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
