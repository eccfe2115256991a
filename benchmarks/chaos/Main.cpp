// tarnwick-chaos: the random-sequence host. Loads the built library as the
// host does, starts a local storage service in-process and drives several
// instances with random and hostile calls of every number of the definition for a bounded
// count or time; then checks that nothing is left behind. README.md beside
// this file tells the options, the output and the exit codes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ChaosHost.h"
#include "LocalStorageService.h"
#include "ProcessState.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Exit codes of this program. The value 3 is already taken by kExitHung, with which the watchdog
// ends a hung run, so a new code must avoid it.
constexpr int kExitBroken = 1;
constexpr int kExitSetup = 2;

const char kUsage[] =
    "usage: tarnwick-chaos [--seed N] [--calls N] [--seconds S] [--instances N] [--request-timeout S]\n"
    "                      [--settle-every N] [--watchdog S] [--memory-slack-mib N] [--work DIR] [--keep]\n"
    "                      [--library PATH] [--definition PATH] [--catalogue PATH]\n";

// What the command line can set, with the defaults. Times are in seconds. An empty work path means
// that main makes a folder of its own under the system's temporary directory.
struct Options {
  std::uint64_t seed = 1;
  chaos::RunLimits limits;
  int requestTimeout = 1;
  int watchdog = 120;
  std::size_t memorySlackMiB = 8;
  fs::path work;
  bool keep = false;
  fs::path library = TARNWICK_LIBRARY;
  fs::path definition = TARNWICK_DEFINITION_FILE;
  fs::path catalogue = TARNWICK_CATALOGUE_FILE;
};

// Both tests are needed: an empty text leaves end at its start, and "12x" stops at the x. Either
// ends the process with the setup code, so callers only see a parsed value.
std::uint64_t Number(const std::string& option, const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != 0) {
    std::cerr << "tarnwick-chaos: " << option << " takes a number\n" << kUsage;
    std::exit(kExitSetup);
  }
  return value;
}

// Reads the arguments in pairs of name and value; a repeated option keeps its last value.
Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The one option without a value, so it is handled before the test for a following argument.
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    // This comes before the name is looked up: a last argument of "--foo" is told that it needs a
    // value, while a bare "foo" is told that it is no option.
    if (i + 1 >= argc) {
      std::cerr << "tarnwick-chaos: " << arg << (arg.rfind("--", 0) == 0 ? " needs a value\n" : " is no option\n")
                << kUsage;
      std::exit(kExitSetup);
    }
    const char* value = argv[++i];
    // Values too small to run with are raised without a message: --instances 0 gives 1, --watchdog
    // 2 gives 5. For --seconds, 0 stays 0 and means no time limit.
    if (arg == "--seed") options.seed = Number(arg, value);
    else if (arg == "--calls") options.limits.calls = Number(arg, value);
    else if (arg == "--seconds") options.limits.time = std::chrono::seconds(Number(arg, value));
    else if (arg == "--instances") options.limits.instances = std::max<int>(1, static_cast<int>(Number(arg, value)));
    else if (arg == "--request-timeout") options.requestTimeout = std::max<int>(1, static_cast<int>(Number(arg, value)));
    else if (arg == "--settle-every") options.limits.settleEvery = std::max<std::uint64_t>(1, Number(arg, value));
    else if (arg == "--watchdog") options.watchdog = std::max<int>(5, static_cast<int>(Number(arg, value)));
    else if (arg == "--memory-slack-mib") options.memorySlackMiB = Number(arg, value);
    else if (arg == "--work") options.work = value;
    else if (arg == "--library") options.library = value;
    else if (arg == "--definition") options.definition = value;
    else if (arg == "--catalogue") options.catalogue = value;
    else {
      std::cerr << "tarnwick-chaos: unknown option " << arg << "\n" << kUsage;
      std::exit(kExitSetup);
    }
  }
  return options;
}

// Makes missing parent folders first, which is how "dotted.folder" comes to be. The stream is a
// temporary, so the file is written out and closed when the statement ends.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The service's projects and accounts, and the files worth uploading.
chaos::World SetUpWorld(storage::LocalStorageService& service, const fs::path& work) {
  chaos::World world;
  const struct {
    const char* id;
    const char* number;
    const char* name;
  } projects[] = {{"alpha-1", "1001", "Production"},
                  {"beta-2", "1002", "Prototype"},
                  {"gamma-3", "1003", "My Project"},
                  {"delta-4", "1004", "Spiel \xc3\x9c" "ber Alles"}};
  // Runs on across the projects, so that no bucket name occurs twice: alpha-1 gets chaos-bucket-0
  // to 2, beta-2 gets 3 to 5, and delta-4 ends with 11. One of FaultPlan's path prefixes names
  // chaos-bucket-1.
  int bucket = 0;
  for (const auto& project : projects) {
    service.AddProject(project.id, project.number, project.name);
    // Buckets from the pool the calls name, so that selections find some.
    for (int i = 0; i < 3; ++i) service.AddBucket(project.id, "chaos-bucket-" + std::to_string(bucket++));
    // The three lists grow together: the same index means the same project in each.
    world.projectIds.push_back(hostsim::Widen(project.id));
    world.projectNumbers.push_back(hostsim::Widen(project.number));
    world.projectNames.push_back(hostsim::Widen(project.name));
  }
  const struct {
    const char* email;
    std::vector<std::string> projects;
    bool readOnly;
  } accounts[] = {{"builder@chaos.example", {"alpha-1", "beta-2", "gamma-3", "delta-4"}, false},
                  {"viewer@chaos.example", {"alpha-1", "beta-2"}, true},
                  {"narrow@chaos.example", {"gamma-3"}, false}};
  // The accounts differ in what they may do: one writes to all four projects, one only reads two
  // of them, and one sees a single project. The first is also the one WarmUp logs in with.
  for (const auto& account : accounts) {
    storage::AccountOptions options;
    options.email = account.email;
    options.projectIds = account.projects;
    options.keyFile = work / "keys" / (std::string(account.email) + ".p12");
    options.readOnly = account.readOnly;
    // Only the folder is made here; the key file's path goes to the service with the other
    // options.
    fs::create_directories(options.keyFile.parent_path());
    service.AddServiceAccount(options);
    world.accounts.push_back({hostsim::Widen(account.email), options.keyFile});
  }
  std::string binary(20000, '\0');
  // A fixed pattern rather than random bytes, so the file is the same in every run and takes
  // nothing from the seeded generator. Byte 1 is 7919 >> 3 = 989, of which the low eight bits,
  // 221, are kept.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  const std::pair<fs::path, std::string> files[] = {
      {work / "files" / "plain.txt", "plain text\n"},
      {work / "files" / "empty.bin", ""},
      {work / "files" / "image.png", binary},
      {work / "files" / "f\xc3\xbcr-s\xc3\xa9.txt", "non-ASCII name\n"},
      {work / "files" / "no-extension", "no extension\n"},
      {work / "files" / "dotted.folder" / "inside", "the only dot is in the folder\n"},
  };
  for (const auto& [path, bytes] : files) {
    WriteFile(path, bytes);
    world.uploadFiles.push_back(path);
  }
  world.workDirectory = work;
  // Searched after the run: a file found here must have been named by some call.
  world.downloadDirectory = work / "downloads";
  fs::create_directories(world.downloadDirectory);
  return world;
}

// Starts the HTTP worker pool, the TLS library and the definition once, so
// that the start figures hold what stays for the life of the process.
void WarmUp(hostsim::Library& library, const chaos::World& world) {
  // An instance of its own, destroyed before the start figures are taken, so that it doesn't count
  // among those of ChaosHost.
  hostsim::Instance instance(library);
  const auto& account = world.accounts.front();
  instance.Action(25, {hostsim::Widen(account.keyFile.string()), account.email, std::u16string(u"full-control")});
  instance.Action(1);
  instance.RunUntilIdle(10s, 50ms);
  instance.Destroy();
}

// Rounds down: 1535 bytes print as 1 KiB.
std::string KiB(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Freed blocks in the per-thread caches of malloc count as in use; over a
// hundred worker threads fill theirs and look like growth of tens of MiB.
// Without the caches the heap in use is what the process really holds.
void WithoutThreadCaches(char** argv) {
  constexpr char kSetting[] = "glibc.malloc.tcache_count=0";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // Ends the chain of restarts: the new process inherits the variable, finds the setting here and
  // goes on.
  if (tunables != nullptr && std::strstr(tunables, kSetting) != nullptr) return;
  // Settings already in the variable are kept, with the new one joined on by a colon.
  const std::string value = tunables != nullptr && *tunables != 0 ? std::string(tunables) + ":" + kSetting : kSetting;
  ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
  ::execv("/proc/self/exe", argv);  // returns only when it failed: then with the caches
}

}  // namespace

// Takes the process's figures after a warm-up, runs the host, and takes them again until they are
// back near the start or a deadline passes. Broken invariants and leftovers both decide the exit
// code.
int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  // Starts the program afresh with the same arguments, so it stands before any folder, thread or
  // service exists. The options are then parsed a second time.
  WithoutThreadCaches(argv);
  // Noted before the path is filled in, since only a folder named by the program itself may be
  // deleted at the end.
  const bool madeWork = options.work.empty();
  if (madeWork) options.work = fs::temp_directory_path() / ("tarnwick-chaos-" + std::to_string(::getpid()));
  // Empties the folder, including one given with --work: files of an earlier run would otherwise
  // be reported as left behind by this one.
  fs::remove_all(options.work);
  fs::create_directories(options.work);
  // Needs an existing folder, hence after its creation. The resolved, absolute path keeps the
  // later comparisons of file paths to one spelling, even after the change of directory below.
  options.work = fs::canonical(options.work);
  // Temporary files of the library land here, where the end can see them;
  // relative paths it is given land in the work folder.
  const fs::path temporary = options.work / "tmp";
  fs::create_directories(temporary);
  ::setenv("TMPDIR", temporary.c_str(), 1);
  fs::current_path(options.work);

  std::printf("chaos: seed %llu, %d instances, up to %llu calls", static_cast<unsigned long long>(options.seed),
              options.limits.instances, static_cast<unsigned long long>(options.limits.calls));
  if (options.limits.time.count() > 0) std::printf(" or %lld s", static_cast<long long>(options.limits.time.count()));
  std::printf(", request time-out %d s, work folder %s\n", options.requestTimeout, options.work.c_str());
  // Output to a pipe or file is buffered; without the flush this line could be lost if the run is
  // killed or crashes.
  std::fflush(stdout);

  // Declared before the host and the watchdog, which both keep a reference to it and so must be
  // destroyed first.
  chaos::Journal journal;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  chaos::DumpJournalOnCrash(journal);  // a sanitizer reports crashes itself
#endif

  // Declared outside the try block because they are used to the end of main. Locals are destroyed
  // in reverse order, so the library goes before the service it talks to.
  std::unique_ptr<storage::LocalStorageService> service;
  std::unique_ptr<hostsim::Library> library;
  chaos::World world;
  chaos::AceTable aces;
  // Whatever throws in here counts as a failed setup, not as a failed check.
  try {
    storage::ServiceOptions serviceOptions;
    serviceOptions.dataDirectory = options.work / "service";
    service = std::make_unique<storage::LocalStorageService>(serviceOptions);
    service->Start();
    world = SetUpWorld(*service, options.work);
    ::setenv("TARNWICK_SERVICE_ORIGIN", service->Origin().c_str(), 1);
    ::setenv("TARNWICK_CA_FILE", service->CaFile().c_str(), 1);
    ::setenv("TARNWICK_REQUEST_TIMEOUT", std::to_string(options.requestTimeout).c_str(), 1);
    ::unsetenv("TARNWICK_KEY_FILE_PASSWORD");
    aces = chaos::AceTable::Load(options.definition, options.catalogue);
    // Loaded after the environment is set, so that the service's address, the CA file and the
    // time-out are in place whenever the library reads them.
    library = std::make_unique<hostsim::Library>(options.library);
    if (library->Initialize() != 0) throw std::runtime_error("Initialize answered non-zero");
    WarmUp(*library, world);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-chaos: cannot start: %s\n", error.what());
    return kExitSetup;
  }
  std::printf("chaos: %zu numbers from the definition, %d bound by the catalogue\n", aces.All().size(), aces.Bound());

  // Gives requests of the warm-up one time-out to end. A thread still about to finish would raise
  // the start figure and could hide one left behind later.
  std::this_thread::sleep_for(std::chrono::seconds(options.requestTimeout));
  // Cleared before each measurement, here and below, so that the request log weighs on neither
  // side of the comparison.
  service->ClearRequests();
  const chaos::ProcessState start = chaos::ProcessState::Now();

  // One generator serves the whole run. An added or removed draw shifts all that follow, so the
  // same seed then gives a different sequence.
  std::mt19937_64 random(options.seed);
  chaos::ParameterMaker parameters(world, random);
  // Must be the same time-out the library got through the environment, as the plan derives its
  // waits from it: with 1 s, stalls last 1500 ms and delays 250 ms.
  chaos::FaultPlan faults(*service, std::chrono::seconds(options.requestTimeout));
  chaos::ChaosHost host(*library, aces, parameters, faults, journal, random, options.limits);
  const auto began = std::chrono::steady_clock::now();
  host.OnIdle([&](const chaos::Counts& counts) {
    service->ClearRequests();  // the service's log is no part of what is measured
    const chaos::ProcessState now = chaos::ProcessState::Now();
    std::printf("chaos: idle after %llu calls (%.0f s): heap in use %s, resident %s, threads %zu, open files %zu\n",
                static_cast<unsigned long long>(counts.calls),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                KiB(now.heapInUse).c_str(), KiB(now.residentKiB * 1024).c_str(), now.threads, now.openFiles.size());
    std::fflush(stdout);
  });
  {
    // The block ends the watchdog as soon as Run returns. The wait for leftovers below makes no
    // progress in the journal and could otherwise be taken for a hang.
    chaos::Watchdog watchdog(journal, std::chrono::seconds(options.watchdog),
                             "rerun with --seed " + std::to_string(options.seed));
    host.Run();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // What the destroyed instances held must go: requests in flight end within
  // their time-outs, so the figures get that long and some more.
  std::vector<std::string> leftovers, serviceFiles;
  chaos::ProcessState end;
  // The simulator keeps every instance's block for the life of the process,
  // and the service each login's session for an hour.
  const std::size_t slack = (options.memorySlackMiB << 20) + host.Totals().instancesCreated * 4096;
  // With the default time-out of 1 s this allows 15 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 * options.requestTimeout + 10);
  // Measures at least once, then every 100 ms. The lists are emptied in each round, so only what
  // the last round found is reported.
  for (;;) {
    service->ClearRequests();
    end = chaos::ProcessState::Now();
    leftovers.clear();
    // Only growth counts, and the test also keeps the unsigned subtraction from wrapping when
    // fewer threads run than at the start.
    if (end.threads > start.threads)
      leftovers.push_back(std::to_string(end.threads - start.threads) + " more threads than at the start");
    serviceFiles.clear();
    for (const std::string& file : chaos::Added(start.openFiles, end.openFiles)) {
      // The in-process service's own files are no part of the library.
      if (file.rfind((options.work / "service").string() + "/", 0) == 0)
        serviceFiles.push_back(file);
      else
        leftovers.push_back("left open: " + file);
    }
    // With the default of 8 MiB and 100 instances created, the slack is 8388608 + 409600 = 8798208
    // bytes.
    if (end.heapInUse > start.heapInUse + slack)
      leftovers.push_back("heap in use grew from " + KiB(start.heapInUse) + " to " + KiB(end.heapInUse));
    if (leftovers.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  // Looked at once, after the loop, because the loop would clear the entries again.
  for (const fs::path& file : chaos::FilesBelow(temporary)) leftovers.push_back("temporary file left: " + file.string());
  for (const fs::path& file : chaos::FilesBelow(world.downloadDirectory)) {
    // Calls may name a download by its absolute path or relative to the work folder, which is the
    // current directory, so both spellings are looked up.
    const bool handedOut = parameters.DownloadPaths().count(file) != 0 ||
                           parameters.DownloadPaths().count(fs::relative(file, options.work)) != 0;
    if (!handedOut) leftovers.push_back("file left that no call named: " + file.string());
  }
  if (hostsim::LateCallsAnywhere() != 0)
    leftovers.push_back(std::to_string(hostsim::LateCallsAnywhere()) + " run-header calls reached destroyed instances");

  const chaos::Counts& counts = host.Totals();
  std::printf(
      "chaos: %llu calls in %.1f s (%llu actions, %llu conditions, %llu expressions; %llu from inside events), "
      "%llu handle calls, %llu events (%llu errors), %llu message boxes\n",
      (unsigned long long)counts.calls, seconds, (unsigned long long)counts.actions,
      (unsigned long long)counts.conditions, (unsigned long long)counts.expressions,
      (unsigned long long)counts.nestedCalls, (unsigned long long)counts.handleCalls, (unsigned long long)counts.events,
      (unsigned long long)counts.errorEvents, (unsigned long long)counts.messageBoxes);
  std::string byCondition;
  // The bound is the size of Counts::eventsBy and must change with it.
  for (int condition = 0; condition < 32; ++condition)
    if (counts.eventsBy[condition] != 0)
      byCondition += " C" + std::to_string(condition) + " " + std::to_string(counts.eventsBy[condition]);
  std::printf("chaos: events by condition:%s\n", byCondition.c_str());
  // The count comes first in each pair, so that sorting through the reverse iterators puts the
  // most frequent text at the front.
  std::vector<std::pair<std::uint64_t, std::string>> errors;
  for (const auto& [text, times] : host.Errors()) errors.push_back({times, text});
  std::sort(errors.rbegin(), errors.rend());
  std::printf("chaos: %zu different error texts; the most frequent:\n", errors.size());
  for (std::size_t i = 0; i < errors.size() && i < 12; ++i) {
    std::string text = errors[i].second;
    // Line breaks inside an error text become blanks to keep one line for each text. The loop ends
    // because a replaced character is not found again.
    for (std::size_t at; (at = text.find_first_of("\r\n")) != std::string::npos;) text[at] = ' ';
    std::printf("  %6llu  %s\n", static_cast<unsigned long long>(errors[i].first), text.c_str());
  }
  std::printf("chaos: %llu instances created, %llu destroyed (%llu inside events); %llu idle points\n",
              (unsigned long long)counts.instancesCreated, (unsigned long long)counts.destroyed,
              (unsigned long long)counts.destroyedInEvents, (unsigned long long)counts.settles);
  std::printf("chaos: %llu fault rules set, %llu requests met one; %llu invariant checks (%llu expression calls)\n",
              (unsigned long long)faults.RulesSet(), (unsigned long long)service->FaultsApplied(),
              (unsigned long long)host.Checks().Checked(), (unsigned long long)host.Checks().ExpressionCalls());
  std::printf("chaos: %llu checks found the model changing under them and judged single values only\n",
              (unsigned long long)host.Checks().Unsettled());
  std::printf("chaos: heap in use %s at the start, %s at the end; resident peak %s; threads %zu and %zu; "
              "open files %zu and %zu\n",
              KiB(start.heapInUse).c_str(), KiB(end.heapInUse).c_str(), KiB(end.peakResidentKiB * 1024).c_str(),
              start.threads, end.threads, start.openFiles.size(), end.openFiles.size());

  // Only a note: these files belong to the service and don't make the run fail.
  for (const std::string& file : serviceFiles) std::printf("chaos: note: the service still holds %s open\n", file.c_str());
  int exitCode = 0;
  // The count decides, not the list, since Broken() holds just the first violations while
  // BrokenCount() goes on counting.
  if (host.BrokenCount() != 0 || !leftovers.empty()) {
    std::printf("chaos: FAILED: %llu broken invariants, %zu things left behind (seed %llu)\n",
                (unsigned long long)host.BrokenCount(), leftovers.size(), (unsigned long long)options.seed);
    for (const std::string& what : host.Broken()) std::printf("  broken: %s\n", what.c_str());
    for (const std::string& what : leftovers) std::printf("  left: %s\n", what.c_str());
    exitCode = kExitBroken;
  } else {
    std::printf("chaos: passed\n");
  }
  std::fflush(stdout);
  // Stopped before the work folder is removed, because the service's data lies in it.
  service->Stop();
  // After a failure the folder stays for inspection, as it does with --keep or when the caller
  // named it.
  if (madeWork && !options.keep && exitCode == 0) {
    std::error_code ignored;
    // The process leaves the folder before deleting it. Errors of both steps are dropped, so a
    // failed cleanup doesn't change the result of a passed run.
    fs::current_path(options.work.parent_path(), ignored);
    fs::remove_all(options.work, ignored);
  }
  return exitCode;
}
