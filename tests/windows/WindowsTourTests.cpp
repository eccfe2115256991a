// The tour, the main job's event script, run by the Windows host simulator
// with the Windows library prints what the Linux build prints.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "PublishedApi.h"
#include "WineHost.h"

extern char** environ;

namespace wine {
namespace {

class WindowsTourTest : public WindowsTest {
 protected:
  // The service as scripts/tour.sh prepares it.
  std::unique_ptr<storage::LocalStorageService> StartTourService(const std::string& name) {
    storage::ServiceOptions options;
    options.dataDirectory = directory_ / name;
    auto service = std::make_unique<storage::LocalStorageService>(options);
    service->Start();
    service->AddProject("tour-alpha", "4242", "Tour Alpha");
    service->AddProject("tour-beta", "4343", "Tour Beta");
    storage::AccountOptions account;
    account.email = "tour@tarnwick.local";
    account.projectIds = {"tour-alpha", "tour-beta"};
    account.keyFile = directory_ / (name + ".p12");
    service->AddServiceAccount(account);
    for (const char* bucket : {"tour-saves", "tour-logs", "tour-logs-archive", "tour-objects"})
      service->AddBucket("tour-alpha", bucket);
    service->AddBucket("tour-beta", "tour-beta-bucket");
    return service;
  }
};

// Runs a Linux program with the variables added to this process's own.
std::string RunLinux(std::vector<std::string> command, const std::map<std::string, std::string>& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  int ends[2];
  if (::pipe(ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  ::close(ends[0]);
  if (spawned == 0) ::waitpid(child, nullptr, 0);
  return out;
}

// The run's own texts (the download's path, the service's origin) named.
std::string Masked(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [own, name] : names)
    for (std::size_t at; (at = text.find(own)) != std::string::npos;) text.replace(at, own.size(), name);
  return text;
}

// The tour's "wait idle" steps take the object as idle after this long without
// a request. The deletion of a bucket with its objects is a chain of requests
// whose gaps, under wine on a loaded machine, can pass the runner's default.
constexpr char kQuiet[] = "2000";

// Uploads in flight together end in any order: each run of upload events
// (an event line and the line its handler prints) is put in order, and the
// count still in flight after they start is read as "some" or none.
std::string UploadsInOrder(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    std::vector<std::string> run;
    while (i + 1 < lines.size() && lines[i] == "event OnObjectUploaded") {
      run.push_back(lines[i] + "\n" + lines[i + 1] + "\n");
      i += 2;
    }
    std::sort(run.begin(), run.end());
    for (const auto& unit : run) out += unit;
    if (!run.empty()) continue;
    // How many of them are still in flight right after they were started
    // depends on how fast the first ones end: only that some are is compared.
    const std::string inFlight = "  uploads in flight: ";
    if (lines[i].rfind(inFlight, 0) == 0 && lines[i] != inFlight + "0") lines[i] = inFlight + "some";
    out += lines[i++] + "\n";
  }
  return out;
}

TEST_F(WindowsTourTest, PrintsWhatTheLinuxBuildPrints) {
  const auto picture = directory_ / "tour.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n a picture for the tour";
  const std::string script = TARNWICK_SOURCE_DIR "/examples/tour.json";

  const auto linuxService = StartTourService("linux");
  const auto linuxDownload = (directory_ / "linux-downloaded.txt").string();
  const std::string linuxOrigin = linuxService->Origin();
  const std::string onLinux = RunLinux(
      {TARNWICK_LINUX_RUNNER, "--timeout", "60", "--quiet", kQuiet, script},
      {{"TARNWICK_SERVICE_ORIGIN", linuxService->Origin()},
       {"TARNWICK_CA_FILE", linuxService->CaFile().string()},
       {"TOUR_KEY_FILE", (directory_ / "linux.p12").string()},
       {"TOUR_EMAIL", "tour@tarnwick.local"},
       {"TOUR_FILE", picture.string()},
       {"TOUR_DOWNLOAD", linuxDownload}});
  linuxService->Stop();

  const auto windowsService = StartTourService("windows");
  const std::string windowsOrigin = windowsService->Origin();
  const auto windowsDownload = WindowsPath(directory_ / "windows-downloaded.txt");
  const Outcome onWindows = Wine({Runner().string(), "--library", WindowsPath(Library()), "--timeout", "60", "--quiet", kQuiet,
                              WindowsPath(script)},
                             {{"TARNWICK_SERVICE_ORIGIN", "https://localhost:" + std::to_string(windowsService->Port())},
                              {"TARNWICK_CA_FILE", WindowsPath(windowsService->CaFile())},
                              {"TOUR_KEY_FILE", WindowsPath(directory_ / "windows.p12")},
                              {"TOUR_EMAIL", "tour@tarnwick.local"},
                              {"TOUR_FILE", WindowsPath(picture)},
                              {"TOUR_DOWNLOAD", windowsDownload}});
  EXPECT_EQ(onWindows.code, 0) << onWindows.out;
  // The product's requests, as the service recorded them, keep to the
  // service's API as its publisher describes it.
  const PublishedApi api(TARNWICK_PUBLISHED_API_FILE);
  for (const auto& request : windowsService->Requests())
    if (const std::string problems = api.Check(request); !problems.empty())
      ADD_FAILURE() << "the tour on Windows sent " << request.method << " " << request.target
                    << (request.body.empty() ? "" : " with the body " + request.body.substr(0, 300))
                    << ", which leaves the published API:\n"
                    << problems;
  EXPECT_GT(onLinux.size(), 1000u) << onLinux;
  EXPECT_EQ(UploadsInOrder(Masked(onWindows.out, {{windowsDownload, "<download>"}, {windowsOrigin, "<origin>"}})),
            UploadsInOrder(Masked(onLinux, {{linuxDownload, "<download>"}, {linuxOrigin, "<origin>"}})));
}

}  // namespace
}  // namespace wine
