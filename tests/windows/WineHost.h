// Runs the Windows library under wine as the Windows host simulator loads it:
// event scripts through tarnwick-run.exe against a local storage service on
// this machine, with the environment each run names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LocalStorageService.h"

namespace wine {

// The Windows tree's files, named by the build.
std::filesystem::path WindowsTree();
std::filesystem::path Library();  // Tarnwick.mfx
std::filesystem::path Runner();   // tarnwick-run.exe
std::filesystem::path Tool(const std::string& name);  // a test tool of tests/windows

// The Windows name of a file of this machine (wine's Z: drive).
std::string WindowsPath(const std::filesystem::path& path);

struct Outcome {
  int code = -1;
  std::string out;  // standard output and error, as printed
};

// A program under wine (headless, no debug channels) in the shared prefix,
// or in `prefix` when given, with these environment variables added. A run
// past the limit is stopped and answers 124.
Outcome Wine(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
             const std::filesystem::path& prefix = {}, int limitSeconds = 300);

// The event script through tarnwick-run.exe with the given library (the
// built one by default) and the runner's time limit.
Outcome Script(const std::string& script, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& library = {}, const std::filesystem::path& runner = {},
               const std::filesystem::path& prefix = {}, int limitSeconds = 60);

// A folder of its own per test, removed afterwards.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path directory_;
};

// A local storage service with a project, a bucket and a service account.
class WindowsServiceTest : public WindowsTest {
 protected:
  static constexpr char kEmail[] = "runner@tarnwick-test.example";
  static constexpr char kProject[] = "alpha-1";
  static constexpr char kBucket[] = "windows-saves";

  void SetUp() override;
  void TearDown() override;
  // What a run needs to reach the service: its origin by DNS name (wine
  // checks certificate names by name only), the CA file and the key file.
  std::map<std::string, std::string> ServiceEnvironment() const;
  // Steps that log in and select the project and the bucket.
  static std::string LogInSteps();

  std::filesystem::path keyFile_;
  std::unique_ptr<storage::LocalStorageService> service_;
};

// The steps' JSON of a script whose errors are printed as "error: TEXT / ACTION".
std::string ScriptWith(const std::string& steps, const std::string& moreHandlers = "");

}  // namespace wine
