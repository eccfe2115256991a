// tarnwick-soak: every transfer kind in a loop for a given time, in one
// process of the event-script runner per build (the ELF library, and the
// Windows library under wine when a Windows tree is given), against one
// tarnwick-storage process. Each round logs in again, uploads from text, from
// a file and from memory, downloads to a file, reads an object as text, sets
// metadata, rewrites, deletes and lists the objects, the projects and the
// buckets: 12 requests. Every --sample seconds
// it prints each process's resident memory, threads and open descriptors
// (under wine, where every handle of a file or socket holds one, they stand
// for its handles); at the end, the growth of each per 1,000 requests from
// the first sample after the warm-up to the last.
//
//   tarnwick-soak [--minutes 15] [--sample 30] [--warm-up 60] [--windows-tree build-windows]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ExtensionBench.h"
#include "ProcessStatus.h"

namespace {

// The runners report finished rounds, not requests, so requests are rounds times this number: 50
// rounds count as 600. A change to the script that alters its requests must change this too.
constexpr int kRequestsPerRound = 12;

struct Options {
  double minutes = 15;
  int sampleSeconds = 30;
  int warmUpSeconds = 60;
  // Empty means that no wine process is started.
  std::string windowsTree;
};

// The round: each step starts the next from the event of the one before.
std::string Script() {
  // The variable step tells OnObjectUploaded which upload has ended: "text" starts the file
  // upload, "file" the download, and the remaining value, "memory", the rewrite, whose event
  // starts the next round. The ${...} names stay unfilled here, for each runner to fill from its
  // own environment, so one script serves both. RUN begins the object names, which keeps the two
  // processes' objects apart in their common bucket. The printed "round" and "error " must match
  // what the reader thread looks for.
  return R"({"on start": [
    {"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "full-control"]},
    {"action": "Projects_Refresh"},
    {"action": "Project_SelectByID", "args": ["bench-1"]},
    {"action": "Buckets_Refresh"},
    {"action": "Bucket_SelectByName", "args": ["soak"]},
    {"set": "step", "to": "text"},
    {"action": "Object_CreateFromText", "args": ["${RUN}/text", "a text of the soak"]}
  ],
  "on": {
    "OnError": [{"print": ["error ", {"expr": "Error_Text"}, " / ", {"expr": "Error_ActionText"}]}],
    "OnObjectUploaded": [
      {"if": {"equal": [{"var": "step"}, "text"]}, "then": [
        {"set": "step", "to": "file"},
        {"action": "Object_CreateFromFile", "args": ["${RUN}/file", "${SOURCE}", ""]}
      ], "else": [
      {"if": {"equal": [{"var": "step"}, "file"]}, "then": [
        {"set": "step", "to": "download"},
        {"action": "Object_DownloadToFile", "args": ["${TARGET}"]}
      ], "else": [
        {"set": "step", "to": "rewrite"},
        {"action": "Object_RewriteCurrentWithAnother", "args": ["soak", "${RUN}/text"]}
      ]}]}
    ],
    "OnObjectDownloaded": [
      {"set": "read", "to": {"expr": "Object_ContentAsText"}},
      {"action": "Object_SetMetadata", "args": ["round", "done"]},
      {"set": "step", "to": "memory"},
      {"action": "Object_CreateFromMemory", "args": ["${RUN}/memory", {"address of": "bytes of the soak's memory upload"}, 32, "application/octet-stream"]}
    ],
    "OnObjectRewritten": [
      {"action": "Object_DeleteCurrent"},
      {"action": "Objects_Refresh"},
      {"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "full-control"]},
      {"action": "Projects_Refresh"},
      {"action": "Project_SelectByID", "args": ["bench-1"]},
      {"action": "Buckets_Refresh"},
      {"action": "Bucket_SelectByName", "args": ["soak"]},
      {"print": "round"},
      {"set": "step", "to": "text"},
      {"action": "Object_CreateFromText", "args": ["${RUN}/text", "a text of the soak"]}
    ]
  }})";
}

// Wine's drive Z: stands for the root folder by default, so the path is made absolute first:
// /tmp/a/../b.json becomes Z:\tmp\b.json.
std::string WindowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

// One runner process and what it printed.
struct Run {
  std::string name;
  pid_t pid = -1;
  // The reader thread raises these while the main thread samples them, hence atomic.
  std::atomic<long> rounds{0}, errors{0};
  std::thread reader;
  struct Sample {
    double seconds;
    long requests;
    double residentKiB, threads, descriptors;
  };
  std::vector<Sample> samples;
};

// The run must stay at its address and outlive the reader thread, which holds a reference to it
// until the pipe ends. The child's standard output and error share that pipe, so the reader gets
// both.
void Start(Run& run, const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(pipeEnds[1], 1);
    ::dup2(pipeEnds[1], 2);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // putenv keeps the pointer rather than a copy; the strings last until execvp replaces the
    // process.
    for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. _Exit skips the exit handlers and the unflushed stream
    // buffers that the child inherited.
    std::_Exit(127);
  }
  ::close(pipeEnds[1]);
  // The parent has given up its write end, since the reader would otherwise wait for an end of
  // file that never comes. The thread takes the descriptor by value because pipeEnds is gone once
  // Start returns.
  const int from = pipeEnds[0];
  run.reader = std::thread([&run, from] {
    std::FILE* in = ::fdopen(from, "r");
    char line[4096];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      if (std::strcmp(line, "round\n") == 0) {
        ++run.rounds;
      } else if (std::strncmp(line, "event ", 6) != 0) {
        // The count rises before the test, so the 19th error is still echoed, and from the 20th on
        // no line is, error or not; the counting goes on.
        if (std::strncmp(line, "error ", 6) == 0) ++run.errors;
        if (run.errors < 20) std::fprintf(stderr, "%s: %s", run.name.c_str(), line);
      }
    }
    std::fclose(in);
  });
}

double Descriptors(pid_t pid) {
  std::error_code ignored;
  double count = 0;
  // With an error code to fill, a folder that cannot be opened gives the end iterator instead of
  // an exception, so a process that is gone counts 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

void Report(const Run& run, int warmUpSeconds) {
  const Run::Sample* first = nullptr;
  for (const auto& sample : run.samples)
    if (sample.seconds >= warmUpSeconds) {
      first = &sample;
      break;
    }
  // Growth needs two samples with requests between them; equal counts would make the divisor below
  // zero.
  if (first == nullptr || run.samples.empty() || run.samples.back().requests <= first->requests) {
    std::printf("%s: too few samples after the warm-up\n", run.name.c_str());
    return;
  }
  const Run::Sample& last = run.samples.back();
  // From 600 to 3,000 requests this is 2.4, so 120 KiB more memory is printed as +50.00 KiB.
  const double thousands = (last.requests - first->requests) / 1000.0;
  // The totals of requests and errors cover the whole run, warm-up included; only the growth
  // leaves it out.
  std::printf("%s: %ld requests (%ld errors); per 1,000 requests after the warm-up: memory %+.2f KiB, threads %+.3f, "
              "descriptors %+.3f (from %.0f KiB, %.0f threads, %.0f descriptors)\n",
              run.name.c_str(), last.requests, run.errors.load(), (last.residentKiB - first->residentKiB) / thousands,
              (last.threads - first->threads) / thousands, (last.descriptors - first->descriptors) / thousands,
              first->residentKiB, first->threads, first->descriptors);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--minutes") options.minutes = std::stod(value);
    else if (arg == "--sample") options.sampleSeconds = std::stoi(value);
    else if (arg == "--warm-up") options.warmUpSeconds = std::stoi(value);
    else if (arg == "--windows-tree") options.windowsTree = value;
    else {
      std::fprintf(stderr, "tarnwick-soak: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // The script selects this project and bucket, so the bucket is made before any runner starts.
  bench::ExtensionBench bench("tarnwick-soak", [](storage::LocalStorageService& service) {
    service.AddBucket("bench-1", "soak");
  });
  const auto source = bench.directory / "source.txt";  // text/plain: read as text too
  // The unnamed stream closes at the end of the statement, so the whole 64 KiB are written before
  // a runner opens the file. The script is written the same way.
  std::ofstream(source, std::ios::binary) << std::string(64 * 1024, 's');
  const auto script = bench.directory / "soak.json";
  std::ofstream(script) << Script();
  const int seconds = static_cast<int>(options.minutes * 60);
  const std::string limit = std::to_string(seconds);
  const std::string quiet = std::to_string(seconds * 1000);  // never idle while it loops

  // Each Run is held by pointer because its reader thread refers to it: when the vector grows, the
  // pointers move and the Runs do not.
  std::vector<std::unique_ptr<Run>> runs;
  runs.push_back(std::make_unique<Run>());
  runs.back()->name = "ELF";
  Start(*runs.back(),
        {TARNWICK_RUNNER, "--library", TARNWICK_LIBRARY, "--definition", TARNWICK_DEFINITION_FILE, "--timeout", limit,
         "--quiet", quiet, script.string()},
        {"TARNWICK_SERVICE_ORIGIN=" + bench.origin, "TARNWICK_CA_FILE=" + bench.service->CaFile(),
         "KEY_FILE=" + bench.key.string(), std::string("EMAIL=") + bench::kEmail, "SOURCE=" + source.string(),
         "TARGET=" + (bench.directory / "target-elf.bin").string(), "RUN=elf"});
  if (!options.windowsTree.empty()) {
    const std::filesystem::path tree = options.windowsTree;
    runs.push_back(std::make_unique<Run>());
    runs.back()->name = "wine";
    // The program's path keeps its Linux form, as it is an argument to wine itself; the paths
    // opened by the runner and the library go through WindowsPath. Wine's own debug messages are
    // turned off, or the reader would echo them.
    Start(*runs.back(),
          {"wine", (tree / "HostSimulator" / "tarnwick-run.exe").string(), "--library",
           WindowsPath(tree / "Tarnwick" / "Tarnwick.mfx"), "--timeout", limit, "--quiet", quiet,
           WindowsPath(script)},
          {"WINEDEBUG=-all", "TARNWICK_SERVICE_ORIGIN=" + bench.origin,
           "TARNWICK_CA_FILE=" + WindowsPath(bench.service->CaFile()), "KEY_FILE=" + WindowsPath(bench.key),
           std::string("EMAIL=") + bench::kEmail, "SOURCE=" + WindowsPath(source),
           "TARGET=" + WindowsPath(bench.directory / "target-wine.bin"), "RUN=wine"});
  }

  std::printf("soak of %.1f minutes, %d requests a round; seconds, then per process: requests, resident KiB, threads, "
              "descriptors\n", options.minutes, kRequestsPerRound);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(options.sampleSeconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Sampling stops a second before the runners' time limit, as a process that has ended would
    // spoil the last sample and with it the growth. With 900 seconds and a sample every 30, the
    // last one is taken at about 870.
    if (elapsed > seconds - 1) break;
    std::printf("%6.0f", elapsed);
    for (auto& run : runs) {
      // The process is not waited for until the loop is over, so its number cannot pass to another
      // process while it is sampled here.
      const Run::Sample sample{elapsed, run->rounds * kRequestsPerRound, bench::StatusNumber("VmRSS:", run->pid),
                               bench::StatusNumber("Threads:", run->pid), Descriptors(run->pid)};
      run->samples.push_back(sample);
      std::printf("  %s %ld %.0f %.0f %.0f", run->name.c_str(), sample.requests, sample.residentKiB, sample.threads,
                  sample.descriptors);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (auto& run : runs) {
    int status = 0;
    ::waitpid(run->pid, &status, 0);  // the runner ends at its time limit
    // The join comes after the wait and before the report, so the error count is final; a Run
    // destroyed with its thread unjoined would end the program.
    run->reader.join();
  }
  for (const auto& run : runs) Report(*run, options.warmUpSeconds);
  return 0;
}
