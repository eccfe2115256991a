// The extension's object transfers through the host simulator against a
// tarnwick-storage process, beside curl doing the same on the same service:
// A20 and A22 with a 1 GiB file, A21 and E18 with 16 MiB objects eight times
// over, each in rounds of its own with curl and the extension taking turns
// to go first, then a sparse 5 GiB file up and down once, and A27 on a
// bucket of 100,000 objects in pages of 1,000.
//
// The extension's time runs from the action's call to its event (E18: the
// expression's call), so the host's start, login and listing are outside it.
// curl's start and TLS handshake are taken out by subtracting a curl of an
// empty object, timed beside it. Medians over the rounds are reported, with
// the load average before and after.
//
//   object_benchmarks [--rounds N] [--library PATH] [--only A20,A22,A21,E18]
//                     [--skip-huge] [--skip-listing]
#define _FILE_OFFSET_BITS 64
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kBigSize = 1ull << 30;
constexpr std::uint64_t kTextSize = 16ull << 20;  // the default most E18 reads
constexpr int kTextRepeats = 8;
constexpr std::uint64_t kHugeSize = 5ull << 30;
constexpr int kListedObjects = 100000;
constexpr char kEmail[] = "bench@bench.example";

// ACE numbers.
enum { kServiceLogin = 25, kProjectsRefresh = 1, kSelectProjectById = 5, kBucketsRefresh = 26,
       kBucketSelectByName = 9, kObjectsRefresh = 27, kCreateFromFile = 20, kCreateFromMemory = 21,
       kDownloadToFile = 22, kObjectSelectByName = 18 };
enum { kOnError = 0, kOnObjectDownloaded = 1, kOnObjectUploaded = 2 };
enum { kErrorText = 0, kBucketObjectCount = 13, kContentAsText = 18 };

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Starts the peak afresh at the current resident size.
double ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return bench::StatusMiB("VmRSS:");
}

double PeakAbove(double idle) { return bench::StatusMiB("VmHWM:") - idle; }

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

void WritePattern(const fs::path& path, std::uint64_t size, char first) {
  std::ofstream file(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(first + i % 26);
  for (std::uint64_t written = 0; written < size; written += block.size())
    file.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
}

// The service keeps its objects in memory when the machine has room for
// them (they come to about 7.1 GiB). On disk, the write-back of the uploads
// lands on whichever upload takes the dirty pages past the kernel's limit —
// curl's in the second round, in every run — a cost of the service's disk
// and not of the client that is measured.
fs::path ServiceData(const fs::path& directory) {
  constexpr std::uintmax_t kRoom = 12ull << 30;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uintmax_t availableKiB = 0;
  while (meminfo >> key && key != "MemAvailable:") meminfo.ignore(256, '\n');
  meminfo >> availableKiB;
  std::error_code error;
  const fs::path memory = "/dev/shm";
  const bool room = fs::space(memory, error).available >= kRoom && !error && availableKiB * 1024 >= kRoom;
  return room ? memory / (directory.filename().string() + "-data") : directory / "data";
}

struct Options {
  int rounds = 8;  // even: each side goes first as often
  std::string library = TARNWICK_LIBRARY;
  bool huge = true, listing = true;
  std::string only = "A20,A22,A21,E18";  // the transfers to run, by number
  bool Runs(const char* number) const { return only.find(number) != std::string::npos; }
};

struct Bench {
  explicit Bench(const Options& options);
  ~Bench();

  // Runs the action and frames until its event: the seconds from the call
  // to the event, or a negative number with the error in `failure`.
  double Timed(int action, const std::vector<hostsim::Param>& params, int event);
  double Curl(const std::string& arguments) const;
  std::string CurlCommand(const std::string& arguments) const {
    return bench::CurlCommand(caFile, token, arguments);
  }
  void Select(const std::u16string& bucket, const std::u16string& object = u"");

  fs::path directory = fs::temp_directory_path() / ("tarnwick-object-bench-" + std::to_string(::getpid()));
  fs::path serviceData = ServiceData(directory);
  fs::path bigFile = directory / "big.bin", textFile = directory / "text.txt", hugeFile = directory / "huge.bin";
  std::unique_ptr<bench::StorageProcess> service;
  int port = 0;
  std::string origin, caFile, token, failure;
  std::unique_ptr<hostsim::Library> library;
  std::unique_ptr<hostsim::Instance> instance;
  Clock::time_point eventAt;
};

Bench::Bench(const Options& options) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  std::printf("the service's objects: %s\n", serviceData.c_str());
  const std::string program = TARNWICK_STORAGE_PROGRAM, data = serviceData.string();
  bench::RunQuietly(program + " add-project --data " + data + " --id bench-1 --number 4242 --name Bench");
  bench::RunQuietly(program + " add-account --data " + data + " --email " + kEmail +
                    " --projects bench-1 --key-file " + (directory / "bench.p12").string());
  for (const char* bucket : {"big-bucket", "list-bucket"})
    bench::RunQuietly(program + " add-bucket --data " + data + " --project bench-1 --name " + bucket);
  service = std::make_unique<bench::StorageProcess>(program, data);
  origin = service->Origin();
  caFile = service->CaFile();
  port = service->Port();

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(caFile.c_str());
  auto reply = client.Post("/oauth2/v4/token",
                           bench::TokenRequestBody(origin, kEmail, "devstorage.full_control", directory / "bench.p12"),
                           "application/x-www-form-urlencoded");
  token = json::parse(reply->body)["access_token"];

  WritePattern(bigFile, kBigSize, 'a');
  WritePattern(textFile, kTextSize, 'A');
  bench::RunQuietly(CurlCommand("-o /dev/null -X POST -H 'Content-Type: text/plain' -T " + textFile.string() + " '" +
                                origin + "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=text.txt'"));
  bench::RunQuietly(CurlCommand("-o /dev/null -H 'Content-Type: text/plain' --data-binary '' '" + origin +
                                "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=empty.txt'"));
  // Unmeasured, before the rounds: the big objects are made and one of them
  // replaced. The first upload that takes the service's memory (or the page
  // cache) past what it held before pays for the machine's fresh pages: here
  // curl's first replacing upload took about 3 s more than every later one,
  // each of which reuses the pages of the object it replaces.
  for (const char* name : {"big.bin", "curl.bin", "curl.bin"})
    bench::RunQuietly(CurlCommand("-o /dev/null -X POST -H 'Expect:' -T " + bigFile.string() + " '" + origin +
                                  "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=" + name + "'"));
  {
    std::ofstream huge(hugeFile, std::ios::binary);
    const std::string mark(1024, 'm');
    for (const std::uint64_t at : {0ull, (4ull << 30) + 3, kHugeSize - 1024}) {
      huge.seekp(static_cast<std::streamoff>(at));
      huge.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    }
  }
  fs::resize_file(hugeFile, kHugeSize);

  library = bench::LoadExtension(options.library, *service);
  instance = std::make_unique<hostsim::Instance>(*library);
  instance->On(kOnError, [this] { failure = hostsim::Narrow(instance->ExpressionText(kErrorText)); });
  for (const int event : {kOnObjectDownloaded, kOnObjectUploaded})
    instance->On(event, [this] { eventAt = Clock::now(); });
  instance->Action(kServiceLogin, {hostsim::Widen((directory / "bench.p12").string()), hostsim::Widen(kEmail),
                                   std::u16string(u"full-control")});
  instance->Action(kProjectsRefresh);
  instance->Action(kSelectProjectById, {std::u16string(u"bench-1")});
  instance->Action(kBucketsRefresh);
  Select(u"big-bucket");
}

Bench::~Bench() {
  instance.reset();
  service->Stop();
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  fs::remove_all(serviceData, ignored);
}

void Bench::Select(const std::u16string& bucket, const std::u16string& object) {
  instance->Action(kBucketSelectByName, {bucket});
  instance->Action(kObjectsRefresh);
  if (!object.empty()) instance->Action(kObjectSelectByName, {object});
  instance->RunUntilIdle(10s, 50ms);
}

double Bench::Timed(int action, const std::vector<hostsim::Param>& params, int event) {
  failure.clear();
  instance->ClearTriggered();
  const auto ran = [&] {
    const auto& triggered = instance->Triggered();
    return std::find(triggered.begin(), triggered.end(), event) != triggered.end();
  };
  const Clock::time_point start = Clock::now();
  instance->Action(action, params);
  while (!ran() && failure.empty() && Clock::now() - start < 30min) instance->RunUntilIdle(200ms, 20ms);
  instance->RunUntilIdle(10s, 20ms);
  if (!ran() || !failure.empty()) {
    if (failure.empty()) failure = "no event";
    return -1;
  }
  return Seconds(eventAt - start);
}

double Bench::Curl(const std::string& arguments) const {
  const std::string command = CurlCommand(arguments) + " > /dev/null";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed: " + arguments);
  return Seconds(Clock::now() - start);
}

// One transfer's figures over the rounds.
struct Row {
  Row(std::string what, std::uint64_t size) : name(std::move(what)), bytes(size) {}
  std::string name;
  std::uint64_t bytes;
  std::vector<double> curl, extension, peak;
  void Add(double curlSeconds, double extensionSeconds, double peakMiB) {
    std::fprintf(stderr, "  %s: curl %.3f s, extension %.3f s, peak %.1f MiB\n", name.c_str(), curlSeconds,
                 extensionSeconds, peakMiB);
    curl.push_back(curlSeconds);
    extension.push_back(extensionSeconds);
    peak.push_back(peakMiB);
  }
  void Print() const {
    const double c = Median(curl), e = Median(extension);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < curl.size(); ++i) ratios.push_back(curl[i] / extension[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("| %s | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.2f (%.2f to %.2f) | %.1f MiB |\n", name.c_str(), c,
                bytes / c / 1e6, e, bytes / e / 1e6, c / e, *low, *high,
                *std::max_element(peak.begin(), peak.end()));
  }
};

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--library" && i + 1 < argc) options.library = argv[++i];
    else if (arg == "--only" && i + 1 < argc) options.only = argv[++i];
    else if (arg == "--skip-huge") options.huge = false;
    else if (arg == "--skip-listing") options.listing = false;
    else std::fprintf(stderr, "ignored: %s\n", arg.c_str());  // scripts/bench.sh passes its arguments to all
  }
  return options;
}

bool Transfers(Bench& b, const Options& options) {
  const fs::path copy = b.directory / "copy.bin", curlCopy = b.directory / "curl-copy.bin";
  const std::string upload = "'" + b.origin + "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=";
  const std::string media = "'" + b.origin + "/storage/v1/b/big-bucket/o/";
  Row up{"A20 upload from a file, 1 GiB", kBigSize}, down{"A22 download to a file, 1 GiB", kBigSize},
      memory{"A21 upload from memory, 16 MiB × 8", kTextSize * kTextRepeats},
      text{"E18 content as text, 16 MiB × 8", kTextSize * kTextRepeats};
  std::vector<char> bytes(kTextSize);
  std::ifstream(b.textFile, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto address = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(bytes.data()));
  std::string curlUploads, curlTexts;
  for (int i = 0; i < kTextRepeats; ++i) {
    // --next starts the options afresh.
    curlUploads += (i ? " --next -sS --fail --cacert '" + b.caFile + "' " : std::string()) +
                   "-o /dev/null -H 'Authorization: Bearer " + b.token +
                   "' -H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @" + b.textFile.string() + " " +
                   upload + "curl-memory.bin'";
    curlTexts += " " + media + "text.txt?alt=media'";
  }
  // Each transfer is one kind of run: a curl command (its time with curl's
  // fixed cost taken out) and the extension's side.
  struct Transfer {
    const char* number;
    Row* row;
    std::function<double()> curl, extension;
  };
  // curl's fixed cost, timed beside each of its runs: its start, the
  // handshake and one request.
  const auto emptyUpload = [&] {
    return b.Curl("-o /dev/null -H 'Content-Type: text/plain' --data-binary '' " + upload + "curl-empty.txt'");
  };
  const auto emptyDownload = [&] { return b.Curl("-o /dev/null " + media + "empty.txt?alt=media'"); };
  double idle = 0;
  bool checked = false;  // A22's first copy is compared with the file
  const auto timesEight = [&](const std::function<double()>& one) {
    idle = ResetPeak();
    double sum = 0;
    for (int i = 0; i < kTextRepeats; ++i) {
      const double seconds = one();
      if (seconds < 0) return seconds;
      sum += seconds;
    }
    return sum;
  };
  const std::vector<Transfer> transfers = {
      {"A20", &up,
       [&] {
         const double whole =
             b.Curl("-o /dev/null -X POST -H 'Expect:' -H 'Content-Type: application/octet-stream' -T " +
                    b.bigFile.string() + " " + upload + "curl.bin'");
         return whole - emptyUpload();
       },
       [&] {
         idle = ResetPeak();
         return b.Timed(kCreateFromFile,
                        {hostsim::Widen("big.bin"), hostsim::Widen(b.bigFile.string()),
                         std::u16string(u"application/octet-stream")},
                        kOnObjectUploaded);
       }},
      {"A22", &down,
       [&] {
         fs::remove(curlCopy);
         const double whole = b.Curl("-o " + curlCopy.string() + " " + media + "big.bin?alt=media'");
         return whole - emptyDownload();
       },
       [&] {
         fs::remove(copy);
         b.Select(u"big-bucket", u"big.bin");
         idle = ResetPeak();
         const double seconds = b.Timed(kDownloadToFile, {hostsim::Widen(copy.string())}, kOnObjectDownloaded);
         if (seconds >= 0 && !checked && Md5(copy) != Md5(b.bigFile)) return b.failure = "the copy differs", -1.0;
         checked = true;
         return seconds;
       }},
      {"A21", &memory,
       [&] {
         const double whole = b.Curl(curlUploads);
         return whole - emptyUpload();
       },
       [&] {
         return timesEight([&] {
           return b.Timed(kCreateFromMemory,
                          {hostsim::Widen("memory.bin"), address, static_cast<std::int32_t>(kTextSize),
                           std::u16string(u"application/octet-stream")},
                          kOnObjectUploaded);
         });
       }},
      {"E18", &text,
       [&] {
         const double whole = b.Curl("-o /dev/null" + curlTexts);
         return whole - emptyDownload();
       },
       [&] {
         b.Select(u"big-bucket", u"text.txt");
         return timesEight([&] {
           const Clock::time_point start = Clock::now();
           const std::size_t length = b.instance->ExpressionText(kContentAsText).size();
           if (length != kTextSize) return b.failure = "a text of another length", -1.0;
           return Seconds(Clock::now() - start);
         });
       }},
  };
  // The rounds of one transfer run together, so that what one transfer
  // leaves behind (memory just given back, pages still being written) does
  // not land on another: after a round of A22, the next upload of 1 GiB,
  // whoever made it, took twice as long. Within them curl goes first in odd
  // rounds and the extension in even ones.
  for (const Transfer& transfer : transfers) {
    if (!options.Runs(transfer.number)) continue;
    for (int round = 1; round <= options.rounds; ++round) {
      std::fprintf(stderr, "%s, round %d of %d (load %s)\n", transfer.number, round, options.rounds,
                   LoadAverage().c_str());
      const bool curlFirst = round % 2 == 1;
      double curlSeconds = curlFirst ? transfer.curl() : 0;
      const double extensionSeconds = transfer.extension();
      if (extensionSeconds < 0) {
        std::fprintf(stderr, "%s failed: %s\n", transfer.number, b.failure.c_str());
        return false;
      }
      const double peak = PeakAbove(idle);
      if (!curlFirst) curlSeconds = transfer.curl();
      transfer.row->Add(curlSeconds, extensionSeconds, peak);
      // Untimed: the round's downloads reach the disk before the next round.
      // A22's rounds write 2 GiB each, faster than this disk takes them, so
      // that otherwise their dirty pages pass the kernel's limit after a few
      // rounds and the disk sets the pace of both sides.
      ::sync();
    }
  }
  std::printf("\n| Transfer | curl | extension | curl's time / the extension's (range of the rounds) | host's peak above idle (most of the rounds) |\n|---|---|---|---|---|\n");
  for (const Row* row : {&up, &down, &memory, &text})
    if (!row->curl.empty()) row->Print();
  return true;
}

bool Huge(Bench& b) {
  const fs::path copy = b.directory / "huge-copy.bin";
  double idle = ResetPeak();
  const double up = b.Timed(kCreateFromFile, {hostsim::Widen("huge.bin"), hostsim::Widen(b.hugeFile.string()),
                                              std::u16string(u"application/octet-stream")}, kOnObjectUploaded);
  const double upPeak = PeakAbove(idle);
  if (up < 0) return std::fprintf(stderr, "A20 of 5 GiB failed: %s\n", b.failure.c_str()), false;
  b.Select(u"big-bucket", u"huge.bin");
  idle = ResetPeak();
  const double down = b.Timed(kDownloadToFile, {hostsim::Widen(copy.string())}, kOnObjectDownloaded);
  const double downPeak = PeakAbove(idle);
  if (down < 0) return std::fprintf(stderr, "A22 of 5 GiB failed: %s\n", b.failure.c_str()), false;
  const bool intact = fs::file_size(copy) == kHugeSize && Md5(copy) == Md5(b.hugeFile);
  std::printf("\n| Sparse 5 GiB | time | throughput | host's peak above idle |\n|---|---|---|---|\n");
  std::printf("| A20 upload | %.2f s | %.0f MB/s | %.1f MiB |\n", up, kHugeSize / up / 1e6, upPeak);
  std::printf("| A22 download, %s | %.2f s | %.0f MB/s | %.1f MiB |\n", intact ? "digest equal" : "DIFFERS", down,
              kHugeSize / down / 1e6, downPeak);
  fs::remove(copy);
  return intact;
}

void FillListBucket(Bench& b) {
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
}

// curl fetching the same pages one after the other, each page's token read
// from the page before, against A27 listing them all.
void Listing(Bench& b, const Options& options) {
  FillListBucket(b);
  std::vector<double> curl, extension;
  int listed = 0, counted = 0;
  for (int round = 0; round < options.rounds; ++round) {
    Clock::time_point start = Clock::now();
    listed = 0;
    std::string suffix;
    for (;;) {
      const json page = json::parse(
          bench::CommandOutput(b.CurlCommand("'" + b.origin + "/storage/v1/b/list-bucket/o" + suffix + "'")));
      listed += static_cast<int>(page.value("items", json::array()).size());
      if (!page.contains("nextPageToken")) break;
      suffix = "?pageToken=" + bench::QueryValue(page["nextPageToken"].get<std::string>());
    }
    curl.push_back(Seconds(Clock::now() - start));
    b.instance->Action(kBucketSelectByName, {std::u16string(u"list-bucket")});
    start = Clock::now();
    b.instance->Action(kObjectsRefresh);
    extension.push_back(Seconds(Clock::now() - start));
    counted = b.instance->ExpressionInt(kBucketObjectCount);
  }
  b.Select(u"big-bucket");
  const double c = Median(curl), e = Median(extension);
  std::printf("\n| Listing 100,000 objects in pages of 1,000 | curl | A27 | A27's time / curl's |\n|---|---|---|---|\n");
  std::printf("| %d and %d objects | %.2f s | %.2f s | %.2f |\n", listed, counted, c, e, e / c);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ReadOptions(argc, argv);
  std::printf("load average before: %s\n", LoadAverage().c_str());
  bool ok = true;
  {
    Bench b(options);
    ok = Transfers(b, options);
    if (ok && options.huge) ok = Huge(b);
    if (ok && options.listing) Listing(b, options);
  }
  std::printf("\nload average after: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
