// The extension's object transfers through the host simulator against a
// tarnwick-storage process, beside curl doing the same on the same service:
// A20 and A22 with a 1 GiB file, a sparse file just under 4 GiB up and down, and A27 on a
// bucket of 100,000 objects in pages of 1,000. The host process's peak memory
// above its idle figure is reported with each transfer. Each runs once.
#define _FILE_OFFSET_BITS 64
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Commands.h"
#include "ExtensionBench.h"
#include "HostSimulator.h"
#include "ProcessStatus.h"
#include "StorageProcess.h"
#include "TokenRequest.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBigSize = 1ull << 30;
// The largest the local service takes on i386: its HTTP server refuses
// bodies beyond a 32-bit size_t.
constexpr std::uint64_t kHugeSize = (4ull << 30) - (1ull << 20);
constexpr int kListedObjects = 100000;
constexpr char kEmail[] = "bench@bench.example";

// ACE numbers.
enum { kServiceLogin = 25, kProjectsRefresh = 1, kSelectProjectById = 5, kBucketsRefresh = 26,
       kBucketSelectByName = 9, kObjectsRefresh = 27, kCreateFromFile = 20, kDownloadToFile = 22,
       kObjectSelectByName = 18 };
enum { kOnError = 0, kOnObjectDownloaded = 1, kOnObjectUploaded = 2 };
enum { kErrorText = 0, kBucketObjectCount = 13 };

// Starts the peak afresh at the current resident size.
double ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return bench::StatusMiB("VmRSS:");
}

struct Bench {
  fs::path directory = fs::temp_directory_path() / ("tarnwick-object-bench-" + std::to_string(::getpid()));
  std::unique_ptr<bench::StorageProcess> service;
  int port = 0;
  std::string origin, caFile, token;
  fs::path bigFile = directory / "big.bin", hugeFile = directory / "huge.bin";
  std::unique_ptr<hostsim::Library> library;
  std::unique_ptr<hostsim::Instance> instance;

  Bench() {
    fs::remove_all(directory);
    fs::create_directories(directory);
    const std::string program = TARNWICK_STORAGE_PROGRAM, data = (directory / "data").string();
    bench::RunQuietly(program + " add-project --data " + data + " --id bench-1 --number 4242 --name Bench");
    bench::RunQuietly(program + " add-account --data " + data + " --email " + kEmail +
                      " --projects bench-1 --key-file " + (directory / "bench.p12").string());
    for (const char* bucket : {"big-bucket", "list-bucket"})
      bench::RunQuietly(program + " add-bucket --data " + data + " --project bench-1 --name " + bucket);
    service = std::make_unique<bench::StorageProcess>(program, data);
    origin = service->Origin();
    caFile = service->CaFile();
    port = service->Port();
    Login();
    std::ofstream file(bigFile, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t written = 0; written < kBigSize; written += block.size()) file.write(block.data(), block.size());
    std::ofstream huge(hugeFile, std::ios::binary);
    for (const std::uint64_t at : {0ull, (2ull << 30) + 3, kHugeSize - 1024}) {
      huge.seekp(static_cast<std::streamoff>(at));
      huge.write(block.data(), 1024);
    }
    huge.close();
    fs::resize_file(hugeFile, kHugeSize);
  }
  ~Bench() {
    instance.reset();
    service->Stop();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  // One login for curl (its bearer token) and one through the extension.
  void Login() {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(caFile.c_str());
    auto reply = client.Post("/oauth2/v4/token",
                             bench::TokenRequestBody(origin, kEmail, "devstorage.full_control", directory / "bench.p12"),
                             "application/x-www-form-urlencoded");
    token = json::parse(reply->body)["access_token"];
    library = bench::LoadExtension(TARNWICK_LIBRARY, *service);
    instance = std::make_unique<hostsim::Instance>(*library);
    instance->On(kOnError, [this] { errors.push_back(hostsim::Narrow(instance->ExpressionText(kErrorText))); });
    instance->Action(kServiceLogin, {hostsim::Widen((directory / "bench.p12").string()), hostsim::Widen(kEmail),
                                     std::u16string(u"full-control")});
    instance->Action(kProjectsRefresh);
    instance->Action(kSelectProjectById, {std::u16string(u"bench-1")});
    instance->Action(kBucketsRefresh);
    SelectBucket(u"big-bucket");
    Settle();
  }
  void SelectBucket(const std::u16string& name) {
    instance->Action(kBucketSelectByName, {name});
    instance->Action(kObjectsRefresh);
  }
  void Settle() { instance->RunUntilIdle(10s, 50ms); }
  // Runs frames until the condition has run; false on an error.
  bool Await(int condition) {
    errors.clear();
    instance->ClearTriggered();
    auto ran = [&] {
      const auto& triggered = instance->Triggered();
      return std::find(triggered.begin(), triggered.end(), condition) != triggered.end();
    };
    for (auto end = std::chrono::steady_clock::now() + 30min; !ran() && errors.empty();) {
      if (std::chrono::steady_clock::now() > end) return false;
      instance->RunUntilIdle(200ms, 20ms);
    }
    Settle();
    return ran() && errors.empty();
  }
  std::string Curl(const std::string& arguments) const { return bench::CurlCommand(caFile, token, arguments); }
  std::vector<std::string> errors;
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

std::string Md5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> block(4 << 20);
  while (in.read(block.data(), block.size()) || in.gcount() > 0)
    EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// A20 of the file and A22 of the object into a fresh file, timed apart.
void Transfer(benchmark::State& state, const fs::path& file, const std::string& name, bool up, bool verify) {
  Bench& b = TheBench();
  const fs::path copy = b.directory / ("copy-" + name);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    if (!up) {
      b.instance->Action(kObjectSelectByName, {hostsim::Widen(name)});
      b.Settle();
    }
    const double idle = ResetPeak();
    state.ResumeTiming();
    bool ok;
    if (up) {
      b.instance->Action(kCreateFromFile, {hostsim::Widen(name), hostsim::Widen(file.string()),
                                           std::u16string(u"application/octet-stream")});
      ok = b.Await(kOnObjectUploaded);
    } else {
      b.instance->Action(kDownloadToFile, {hostsim::Widen(copy.string())});
      ok = b.Await(kOnObjectDownloaded);
    }
    state.PauseTiming();
    state.counters["host_peak_above_idle_MiB"] = bench::StatusMiB("VmHWM:") - idle;
    if (!ok) {
      static std::string why;
      why = b.errors.empty() ? "no event" : b.errors[0];
      state.SkipWithError(why.c_str());
      break;
    }
    if (!up && verify && Md5(copy) != Md5(file)) {
      state.SkipWithError("the download differs");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)) * state.iterations());
}

void BM_A20_Upload_1GiB(benchmark::State& state) { Transfer(state, TheBench().bigFile, "big.bin", true, false); }
void BM_A22_Download_1GiB(benchmark::State& state) { Transfer(state, TheBench().bigFile, "big.bin", false, true); }
void BM_A20_Upload_4GiB_Sparse(benchmark::State& state) { Transfer(state, TheBench().hugeFile, "huge.bin", true, false); }
void BM_A22_Download_4GiB_Sparse(benchmark::State& state) { Transfer(state, TheBench().hugeFile, "huge.bin", false, true); }

void BM_Curl_Upload_1GiB(benchmark::State& state) {
  Bench& b = TheBench();
  // -T streams the file; --data-binary would read it into memory first.
  const std::string command = b.Curl("-o /dev/null -X POST -H 'Content-Type: application/octet-stream' -T " +
                                     b.bigFile.string() + " '" + b.origin +
                                     "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=curl.bin'");
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(kBigSize) * state.iterations());
}

void BM_Curl_Download_1GiB(benchmark::State& state) {
  Bench& b = TheBench();
  const std::string command = b.Curl("-o " + (b.directory / "curl-copy.bin").string() + " '" + b.origin +
                                     "/storage/v1/b/big-bucket/o/big.bin?alt=media'");
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(kBigSize) * state.iterations());
}

void FillListBucket() {
  static bool filled = false;
  if (filled) return;
  Bench& b = TheBench();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&b, t] {
      httplib::SSLClient client("127.0.0.1", b.port);
      client.set_ca_cert_path(b.caFile.c_str());
      const httplib::Headers headers{{"Authorization", "Bearer " + b.token}};
      for (int i = t; i < kListedObjects; i += 16) {
        char name[32];
        std::snprintf(name, sizeof name, "item-%06d", i);
        client.Post((std::string("/upload/storage/v1/b/list-bucket/o?uploadType=media&name=") + name).c_str(),
                    headers, "", "text/plain");
      }
    });
  for (auto& thread : threads) thread.join();
  filled = true;
}

void BM_A27_List_100k(benchmark::State& state) {
  FillListBucket();
  Bench& b = TheBench();
  b.SelectBucket(u"list-bucket");
  for (auto _ : state) b.instance->Action(kObjectsRefresh);
  state.counters["objects"] = b.instance->ExpressionInt(kBucketObjectCount);
  b.SelectBucket(u"big-bucket");
}

// curl fetching the same pages one after the other, each page's token read
// from the page before.
void BM_Curl_List_100k(benchmark::State& state) {
  FillListBucket();
  Bench& b = TheBench();
  int listed = 0;
  for (auto _ : state) {
    listed = 0;
    std::string suffix;
    for (;;) {
      const json page =
          json::parse(bench::CommandOutput(b.Curl("'" + b.origin + "/storage/v1/b/list-bucket/o" + suffix + "'")));
      listed += static_cast<int>(page.value("items", json::array()).size());
      if (!page.contains("nextPageToken")) break;
      suffix = "?pageToken=" + page["nextPageToken"].get<std::string>();
    }
  }
  state.counters["objects"] = listed;
}

}  // namespace

BENCHMARK(BM_Curl_Upload_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_A20_Upload_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Download_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_A22_Download_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_A20_Upload_4GiB_Sparse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_A22_Download_4GiB_Sparse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_List_100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_A27_List_100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
