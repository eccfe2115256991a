/*
 * Runs programs under wine for the tests and gives those tests their folder and storage service.
 * Script saves its JSON to a temporary file and hands the runner's command line to Wine, which
 * spawns it, waits, and returns the exit code with the captured text. A service test joins
 * LogInSteps with its own steps through ScriptWith and passes ServiceEnvironment along. That map
 * reads the port and CA file from the service, so it needs SetUp to have run.
 */
#include "WineHost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace wine {

std::filesystem::path WindowsTree() { return TARNWICK_WINDOWS_TREE; }
std::filesystem::path Library() { return WindowsTree() / "Tarnwick" / "Tarnwick.mfx"; }
std::filesystem::path Runner() { return WindowsTree() / "HostSimulator" / "tarnwick-run.exe"; }
std::filesystem::path Tool(const std::string& name) { return WindowsTree() / "tests" / "windows" / name; }

// A relative path is resolved against the current directory first, and dot segments are folded:
// /tmp/a/../b.json becomes Z:\tmp\b.json.
std::string WindowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

Outcome Wine(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
             const std::filesystem::path& prefix, int limitSeconds) {
  // The caller's environment without the display and the settings of an
  // earlier run, then the run's own.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // WINE has no equals sign and so drops WINEPREFIX, WINEDEBUG and the like together.
    if (variable.rfind("DISPLAY=", 0) == 0 || variable.rfind("TARNWICK_", 0) == 0 ||
        variable.rfind("MARROWKIT_", 0) == 0 || variable.rfind("WINE", 0) == 0)
      continue;
    variables.push_back(variable);
  }
  variables.push_back("WINEPREFIX=" + (prefix.empty() ? std::string(TARNWICK_WINE_PREFIX) : prefix.string()));
  variables.push_back("WINEARCH=win32");
  variables.push_back("WINEDEBUG=-all");
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);

  // The time limit is kept by the timeout program, which is why the wait below needs no timer of
  // its own.
  std::vector<std::string> command = {"timeout", std::to_string(limitSeconds), "wine"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  // These pointers reach into the strings of command and variables, so neither vector may change
  // until the spawn has returned.
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // The output goes to a file, not a pipe: programs that wine starts on the
  // way (its server and the prefix's services) inherit the descriptors and
  // may outlive the run, so a pipe would not end with the program.
  char outputPath[] = "/tmp/tarnwick-wine-output-XXXXXX";
  // mkstemp writes the final name into the array, which is then used to read and unlink the file.
  const int output = ::mkstemp(outputPath);
  if (output < 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one descriptor's file offset, so errors and normal output follow each other
  // instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "timeout", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output);
  Outcome run;
  if (spawned == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, the same code as a failed spawn.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  {
    std::ifstream in(outputPath, std::ios::binary);
    run.out.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::unlink(outputPath);
  // wine writes carriage returns before the line feeds of a console program.
  std::string cleaned;
  for (const char c : run.out)
    if (c != '\r') cleaned += c;
  run.out = cleaned;
  return run;
}

Outcome Script(const std::string& script, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& library, const std::filesystem::path& runner,
               const std::filesystem::path& prefix, int limitSeconds) {
  static int serial = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarnwick-wine-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".json");
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before wine opens it.
  std::ofstream(path) << script;
  // The outer limit leaves a minute beyond the runner's: with 60 the runner gets 60 seconds and
  // timeout 120, so the runner's own limit comes first.
  Outcome run = Wine({(runner.empty() ? Runner() : runner).string(), "--library",
                      WindowsPath(library.empty() ? Library() : library), "--timeout",
                      std::to_string(limitSeconds), WindowsPath(path)},
                     environment, prefix, limitSeconds + 60);
  std::filesystem::remove(path);
  return run;
}

void WindowsTest::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  directory_ = std::filesystem::temp_directory_path() /
               ("tarnwick-windows-" + std::to_string(::getpid()) + "-" + test->name());
  std::filesystem::remove_all(directory_);
  std::filesystem::create_directories(directory_);
}

void WindowsTest::TearDown() {
  std::error_code ignored;
  // The error code overload reports a failed removal without throwing, so leftovers don't fail the
  // test.
  std::filesystem::remove_all(directory_, ignored);
}

void WindowsServiceTest::SetUp() {
  // The base class must go first, because the key file and service paths are built from
  // directory_.
  WindowsTest::SetUp();
  keyFile_ = directory_ / "account.p12";
  storage::ServiceOptions options;
  options.dataDirectory = directory_ / "service";
  service_ = std::make_unique<storage::LocalStorageService>(options);
  service_->Start();
  service_->AddProject(kProject, "1001", "Production");
  service_->AddBucket(kProject, kBucket);
  storage::AccountOptions account;
  account.email = kEmail;
  account.projectIds = {kProject};
  account.keyFile = keyFile_;
  service_->AddServiceAccount(account);
}

void WindowsServiceTest::TearDown() {
  // The pointer is still null if SetUp ended early. The service stops before the base class
  // removes the folder holding its data.
  if (service_) service_->Stop();
  service_.reset();
  WindowsTest::TearDown();
}

std::map<std::string, std::string> WindowsServiceTest::ServiceEnvironment() const {
  return {{"TARNWICK_SERVICE_ORIGIN", "https://localhost:" + std::to_string(service_->Port())},
          {"TARNWICK_CA_FILE", WindowsPath(service_->CaFile())},
          {"TARNWICK_REQUEST_TIMEOUT", "20"},
          // Retries, short: a lasting fault still ends in its error event soon.
          {"TARNWICK_RETRY_TIME", "2"},
          {"TARNWICK_RETRY_FIRST_WAIT", "50"},
          {"KEY_FILE", WindowsPath(keyFile_)},
          {"EMAIL", kEmail}};
}

std::string WindowsServiceTest::LogInSteps() {
  // The project and bucket are spelled out here and must match kProject and kBucket. The trailing
  // comma lets more steps follow.
  return R"(
    {"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "full-control"]},
    {"action": "Projects_Refresh"},
    {"action": "Project_SelectByID", "args": ["alpha-1"]},
    {"action": "Buckets_Refresh"},
    {"action": "Bucket_SelectByName", "args": ["windows-saves"]},
    {"print": ["logged in as ", {"expr": "Account_Email"}, ", bucket ", {"expr": "Bucket_Name"}]},)";
}

std::string ScriptWith(const std::string& steps, const std::string& moreHandlers) {
  // Steps must be empty or end with a comma, since the closing print follows directly;
  // moreHandlers takes no leading comma, as one is added here.
  return R"({"on start": [)" + steps + R"( {"print": "end"}],
    "on": {"OnError": [{"print": ["error: ", {"expr": "Error_Text"}, " / ", {"expr": "Error_ActionText"}]}])" +
         (moreHandlers.empty() ? "" : ", " + moreHandlers) + "}}";
}

}  // namespace wine
