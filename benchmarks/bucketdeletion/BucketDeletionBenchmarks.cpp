// A12 on a bucket of 10,000 small objects, served by a tarnwick-storage
// process, beside curl doing the same work: the object list in pages of
// 1,000, the objects deleted with 32 requests in flight, then the bucket.
// Each run refills the bucket with curl first (not timed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Commands.h"
#include "ExtensionBench.h"
#include "HostSimulator.h"
#include "ProcessStatus.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using bench::kEmail;
constexpr int kObjects = 10000;
constexpr int kInFlight = 32;  // the extension's own limit
constexpr char kBucket[] = "bench-doomed";

struct Bench : bench::ExtensionBench {
  std::unique_ptr<hostsim::Instance> instance;
  int errors = 0;

  Bench()
      : ExtensionBench("tarnwick-deletion-bench",
                       [this](storage::LocalStorageService& service) {
                         token = service.IssueAccessToken(kEmail, false);
                       }) {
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

  std::string Curl(const std::string& arguments) const {
    return bench::CommandOutput(bench::CurlCommand(service->CaFile(), token, arguments));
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
  state.counters["host_peak_MiB"] = bench::StatusMiB("VmHWM:");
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
                                           (pageToken.empty() ? "" : "?pageToken=" + bench::QueryValue(pageToken)) + "'"));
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
