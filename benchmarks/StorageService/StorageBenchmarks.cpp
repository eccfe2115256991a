// Speed of the local storage service over loopback HTTPS: a 1 GiB upload and
// download (beside a plain file copy, and curl doing the same against the
// service and against nginx serving the same file over TLS 1.3), sequential
// small uploads on one connection, and listing 100,000 objects page by page.
// The service runs as its own tarnwick-storage process, so that its peak
// memory can be read from /proc after the transfers. nginx is the one from
// Debian's packages (scripts/bench.sh installs it); without it those two
// benchmarks are skipped.
#define _FILE_OFFSET_BITS 64
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Commands.h"
#include "ProcessStatus.h"
#include "StorageProcess.h"
#include "TokenRequest.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kBigSize = 1ull << 30;
constexpr int kListedObjects = 100000;
constexpr int kSmallUploads = 2000;
const char* const kNginx = "/usr/sbin/nginx";

// One tarnwick-storage process with an account, a project and two buckets.
struct Service {
  // The process id keeps runs at the same time apart. This member must stay above bigFile, whose
  // initializer uses it.
  fs::path directory = fs::temp_directory_path() / ("tarnwick-storage-bench-" + std::to_string(::getpid()));
  std::unique_ptr<bench::StorageProcess> process;
  int port = 0;
  std::string origin, caFile, token;
  fs::path bigFile = directory / "big.bin";

  // Sets up in a fixed order: the project and the account are written by commands that end before
  // the service starts on the same data directory, then the token is fetched, and only then can
  // the buckets be made, since Headers() sends the token.
  Service() {
    fs::remove_all(directory);
    fs::create_directories(directory);
    // TARNWICK_STORAGE_PROGRAM in the environment runs another build of the service.
    const char* chosen = std::getenv("TARNWICK_STORAGE_PROGRAM");
    // The unquoted name is a macro with the default program's path; the quoted one above is the
    // environment variable.
    const std::string program = chosen ? chosen : TARNWICK_STORAGE_PROGRAM, data = (directory / "data").string();
    bench::RunQuietly(program + " add-project --data " + data + " --id bench-1 --number 4242 --name Bench");
    bench::RunQuietly(program + " add-account --data " + data +
                      " --email bench@bench.example --projects bench-1 --key-file " + (directory / "bench.p12").string());
    process = std::make_unique<bench::StorageProcess>(program, data);
    // Client() uses caFile and port, so they are filled in before its first call.
    origin = process->Origin();
    caFile = process->CaFile();
    port = process->Port();
    auto reply = Client()->Post(
        "/oauth2/v4/token",
        bench::TokenRequestBody(origin, "bench@bench.example", "devstorage.full_control", directory / "bench.p12"),
        "application/x-www-form-urlencoded");
    token = json::parse(reply->body)["access_token"];
    for (const char* bucket : {"big-bucket", "list-bucket"})
      Client()->Post("/storage/v1/b?project=bench-1", Headers(), json{{"name", bucket}}.dump(), "application/json");
    std::ofstream file(bigFile, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The byte pattern repeats after 256 bytes and starts 7, 138, 13 (2 * 131 + 7 = 269, less
    // 256). The block is written 2^30 / 2^20 = 1,024 times.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t written = 0; written < kBigSize; written += block.size()) file.write(block.data(), block.size());
  }
  ~Service() {
    // The process is stopped before its files are removed. The error_code overload is needed
    // because an exception leaving a destructor would end the program.
    process->Stop();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  // Each call gives a new client that connects at its first request, so a benchmark calling this
  // inside its timed loop also measures a TCP and TLS handshake.
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(caFile.c_str());
    client->set_tcp_nodelay(true);  // as curl and the widely used clients do
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(300, 0);
    client->set_write_timeout(300, 0);
    return client;
  }
  httplib::Headers Headers() const { return {{"Authorization", "Bearer " + token}}; }
  // Peak resident memory of the service process, in MiB.
  double PeakMiB() const { return bench::StatusMiB("VmHWM:", process->Pid()); }
};

// Built by the first benchmark that asks for it, before that benchmark's timed loop, and shared by
// the rest. Being static, it is destroyed when the program exits normally.
Service& TheService() {
  static Service service;
  return service;
}

void Report(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  // The high-water mark covers the process's whole life, so the figure includes the peaks of
  // benchmarks that ran earlier.
  state.counters["service_peak_MiB"] = TheService().PeakMiB();
}

void BM_PlainFileCopy(benchmark::State& state) {
  Service& s = TheService();
  for (auto _ : state) {
    fs::copy_file(s.bigFile, s.directory / "copy.bin", fs::copy_options::overwrite_existing);
    // The removal is kept out of the time, and each round then writes a new file instead of
    // overwriting one.
    state.PauseTiming();
    fs::remove(s.directory / "copy.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBigSize) * state.iterations());
}

void BM_Upload1GiB(benchmark::State& state) {
  Service& s = TheService();
  for (auto _ : state) {
    // The callback is stored in a std::function, which must be copyable; a stream is not, so the
    // stream and its buffer are held by shared pointers.
    auto input = std::make_shared<std::ifstream>(s.bigFile, std::ios::binary);
    auto buffer = std::make_shared<std::vector<char>>(1 << 20);
    auto reply = s.Client()->Post(
        "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=big", s.Headers(), static_cast<std::size_t>(kBigSize),
        [input, buffer](std::size_t, std::size_t length, httplib::DataSink& sink) {
          // The callback is asked for the bytes still to send, at first the whole 1 GiB, and hands
          // over at most 1 MiB a call. The offset can be ignored because the file is read strictly
          // in order.
          input->read(buffer->data(), static_cast<std::streamsize>(std::min(length, buffer->size())));
          return sink.write(buffer->data(), static_cast<std::size_t>(input->gcount()));
        },
        "application/octet-stream");
    if (!reply || reply->status != 200) state.SkipWithError("upload failed");
  }
  Report(state, kBigSize);
}

// Needs the object "big", which an upload benchmark must have stored before.
void BM_Download1GiB(benchmark::State& state) {
  Service& s = TheService();
  for (auto _ : state) {
    std::ofstream out(s.directory / "down.bin", std::ios::binary | std::ios::trunc);
    // Counted anew in each round, so that a body that ends early is reported as a failure and not
    // as a fast download.
    std::uint64_t received = 0;
    auto reply = s.Client()->Get("/storage/v1/b/big-bucket/o/big?alt=media", s.Headers(),
                                 [&](const char* data, std::size_t length) {
                                   out.write(data, static_cast<std::streamsize>(length));
                                   received += length;
                                   // Returning false would cancel the transfer.
                                   return true;
                                 });
    if (!reply || reply->status != 200 || received != kBigSize) state.SkipWithError("download failed");
  }
  Report(state, kBigSize);
}

// Mean seconds of each curl transfer, for the ratios printed at the end.
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// Runs the same curl command once per round through the shell. The time includes starting curl and
// its handshake, for the service and for nginx alike, so the two can be compared.
void Curl(benchmark::State& state, const std::string& arguments, const std::string& name) {
  Service& s = TheService();
  const std::string command = bench::CurlCommand(s.caFile, s.token, arguments) + " > /dev/null";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  // The name is the key PrintRatios looks up, such as "service upload". Without a round nothing is
  // stored, which avoids dividing by zero and makes PrintRatios pass over the pair.
  if (runs > 0) Seconds()[name] = total / runs;
  // The peak reported is the storage service's even when curl talked to nginx.
  Report(state, kBigSize);
}

// A port nobody listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, which makes bind choose a free one; getsockname then reads the choice back.
  // The socket is closed again so that the caller's server can bind the port.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// nginx on a free port with the service's own certificate and key (so that curl checks
// the same chain against the same CA and the handshakes cost the same), TLS 1.3 only,
// serving the 1 GiB file and taking uploads by PUT. One process, no workers.
struct Nginx {
  // Lies inside the service's directory, so the service is built first and its destructor removes
  // these files too.
  fs::path directory = TheService().directory / "nginx";
  pid_t pid = -1;
  int port = 0;

  Nginx() {
    Service& s = TheService();
    fs::create_directories(directory / "www");
    fs::create_directories(directory / "body");
    // A link spares a second GiB on disk and lets both servers read the same file. Hard links work
    // only within one file system, which the shared parent directory provides.
    fs::create_hard_link(s.bigFile, directory / "www" / "big.bin");
    port = FreePort();
    const fs::path data = s.directory / "data";
    // The unnamed stream is closed at the end of this statement, so the configuration is complete
    // before nginx starts. "daemon off" keeps nginx in the forked process, so that pid stays the
    // one to signal; a body size limit of 0 means no limit, without which the 1 GiB upload would
    // be refused.
    std::ofstream(directory / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (directory / "nginx.pid").string() << ";\n"
        << "error_log " << (directory / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n"
        << "  client_body_temp_path " << (directory / "body").string() << ";\n"
        << "  proxy_temp_path " << (directory / "body").string() << ";\n"
        << "  fastcgi_temp_path " << (directory / "body").string() << ";\n"
        << "  uwsgi_temp_path " << (directory / "body").string() << ";\n"
        << "  scgi_temp_path " << (directory / "body").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
        << "    ssl_certificate " << (data / "server.pem").string() << ";\n"
        << "    ssl_certificate_key " << (data / "server-key.pem").string() << ";\n"
        << "    ssl_protocols TLSv1.3;\n"
        << "    root " << (directory / "www").string() << ";\n"
        << "    client_max_body_size 0;\n"
        << "    location / { dav_methods PUT; }\n  }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      // The strings are named so that their pointers are still valid at execl. If that fails,
      // _exit leaves without running this program's static destructors, which in the child would
      // stop the service and delete its directory.
      const std::string conf = (directory / "nginx.conf").string(), prefix = directory.string() + "/";
      ::execl(kNginx, kNginx, "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
      // Up to 100 tries with 50 ms after each, so about 5 seconds of sleeping in all. The
      // certificate is not checked because the probe only asks whether the server is up; a reply
      // of any status counts.
      httplib::SSLClient probe("127.0.0.1", port);
      probe.enable_server_certificate_verification(false);
      if (probe.Head("/big.bin")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("nginx did not start; see " + (directory / "error.log").string());
  }
  ~Nginx() {
    // When fork failed pid is -1, and kill(-1) would signal every process this user may signal.
    // Waiting afterwards makes sure that nginx has ended before its files go.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port); }
};

// Null means that the benchmark was marked as skipped, and the caller returns without entering its
// timed loop.
Nginx* TheNginx(benchmark::State& state) {
  if (!fs::exists(kNginx)) {
    state.SkipWithError("nginx is not installed (scripts/bench.sh installs it)");
    return nullptr;
  }
  // Reached only when the program exists, so nothing is forked without it. Its constructor calls
  // TheService(), so the service is finished first and, statics being destroyed in reverse,
  // outlives nginx.
  static Nginx nginx;
  return &nginx;
}

void BM_NginxUpload1GiB(benchmark::State& state) {
  Service& s = TheService();
  if (Nginx* nginx = TheNginx(state))
    Curl(state, "--upload-file " + s.bigFile.string() + " '" + nginx->Origin() + "/uploaded.bin'", "nginx upload");
}

void BM_NginxDownload1GiB(benchmark::State& state) {
  Service& s = TheService();
  if (Nginx* nginx = TheNginx(state))
    Curl(state, "-o " + (s.directory / "curl.bin").string() + " '" + nginx->Origin() + "/big.bin'", "nginx download");
}

// Uploads of 1 KiB, one after the other on one kept-alive connection.
void BM_SequentialSmallUploads(benchmark::State& state) {
  Service& s = TheService();
  const std::string body(1024, 'x');
  for (auto _ : state) {
    auto client = s.Client();
    // Without keep-alive the client would close the connection after each request, and the 2,000
    // uploads would measure 2,000 handshakes. The client is made once a round, so one handshake
    // remains in the time.
    client->set_keep_alive(true);
    for (int i = 0; i < kSmallUploads; ++i) {
      const std::string target =
          "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=small-" + std::to_string(i);
      auto reply = client->Post(target.c_str(), s.Headers(), body, "text/plain");
      if (!reply || reply->status != 200) {
        state.SkipWithError("small upload failed");
        break;
      }
    }
  }
  // Counts uploads, so the rate shown is uploads per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(kSmallUploads) * state.iterations());
}

void BM_CurlUpload1GiB(benchmark::State& state) {
  Service& s = TheService();
  // curl sends --upload-file as PUT unless told otherwise, hence -X POST. The single quotes around
  // the URL keep the shell from ending the command at the "&".
  Curl(state, "-X POST -H 'Content-Type: application/octet-stream' --upload-file " + s.bigFile.string() + " '" + s.origin +
                  "/upload/storage/v1/b/big-bucket/o?uploadType=media&name=big'", "service upload");
}

void BM_CurlDownload1GiB(benchmark::State& state) {
  Service& s = TheService();
  Curl(state, "-o " + (s.directory / "curl.bin").string() + " '" + s.origin + "/storage/v1/b/big-bucket/o/big?alt=media'",
       "service download");
}

// Lists 100,000 objects in pages of 1000 (the first run fills the bucket).
void BM_List100kObjects(benchmark::State& state) {
  Service& s = TheService();
  // Static, so that a repeated call of this benchmark finds the bucket filled. The filling comes
  // before the timed loop and is not measured.
  static bool filled = false;
  if (!filled) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&s, t] {
        auto client = s.Client();
        // Thread t takes every 16th number from t on, thread 3 for example 3, 19 and 35. Together
        // they upload each of the 100,000 objects once, 6,250 per thread.
        for (int i = t; i < kListedObjects; i += 16) {
          char name[32];
          // Six digits with leading zeros make the names sort in the order of their numbers.
          std::snprintf(name, sizeof name, "item-%06d", i);
          client->Post((std::string("/upload/storage/v1/b/list-bucket/o?uploadType=media&name=") + name).c_str(),
                       s.Headers(), "", "text/plain");
        }
      });
    for (auto& thread : threads) thread.join();
    filled = true;
  }
  // Outlives the loop for the rate below, which takes the last round's count times the rounds:
  // 100,000 objects in each of 3 rounds make 300,000.
  int listed = 0;
  for (auto _ : state) {
    auto client = s.Client();
    // Empty for the first page, then carries the token of the page before. The listing ends at a
    // page without "nextPageToken"; at 1,000 objects a page that takes 100 requests.
    std::string suffix;
    int pages = 0;
    listed = 0;
    for (;;) {
      auto reply = client->Get(("/storage/v1/b/list-bucket/o" + suffix).c_str(), s.Headers());
      if (!reply || reply->status != 200) {
        const std::string why = reply ? std::to_string(reply->status) + " " + reply->body.substr(0, 200)
                                      : httplib::to_string(reply.error());
        state.SkipWithError(("listing failed: " + why).c_str());
        break;
      }
      const json page = json::parse(reply->body);
      // A page without "items" counts as zero objects.
      listed += static_cast<int>(page.value("items", json::array()).size());
      ++pages;
      if (!page.contains("nextPageToken")) break;
      suffix = "?pageToken=" + page["nextPageToken"].get<std::string>();
    }
    state.counters["objects"] = listed;
    state.counters["pages"] = pages;
  }
  // Seconds per listed object, shown in microseconds by the rate's inversion.
  state.counters["time_per_object"] = benchmark::Counter(
      static_cast<double>(listed) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["service_peak_MiB"] = s.PeakMiB();
}

// The service's throughput over nginx's, both measured with curl in this run.
void PrintRatios() {
  const auto& seconds = Seconds();
  for (const char* direction : {"upload", "download"}) {
    const auto service = seconds.find(std::string("service ") + direction);
    const auto nginx = seconds.find(std::string("nginx ") + direction);
    // A pair is printed only when both sides ran, so not when nginx is missing or a filter left
    // one out.
    if (service == seconds.end() || nginx == seconds.end()) continue;
    // Both moved the same number of bytes, so the ratio of throughputs is the inverse ratio of
    // times: nginx at 2 s against the service at 4 s gives 0.50.
    std::printf("%s, service throughput / nginx throughput: %.2f (%.2f s against %.2f s)\n", direction,
                nginx->second / service->second, service->second, nginx->second);
  }
}

}  // namespace

// Benchmarks run in the order registered here, and the downloads from the service need the object
// its uploads leave behind. Real time is used because much of the work happens in other processes,
// whose CPU time is not counted here. The fixed counts keep the library from repeating 1 GiB
// transfers until it finds the timing stable.
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Upload1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlUpload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NginxUpload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NginxDownload1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SequentialSmallUploads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_List100kObjects)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes its own flags out of argv, so whatever is left is a mistyped or unknown
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Must follow the runs, which fill in the times it compares.
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
