// The settings file that a shipped game carries beside the library: read
// when an instance is made, the environment still winning, and a file with a
// fault left out whole with one error event that names the file and the line.
#include <unistd.h>

#include <fstream>

#include "Fixtures.h"

namespace {

class SettingsFileTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A copy of the library of its own, so that its settings file is seen by
    // no other test.
    libraryPath_ = directory_ / "game" / "Tarnwick-seams.mfx";
    std::filesystem::create_directories(libraryPath_.parent_path());
    std::filesystem::copy_file(TARNWICK_SEAMS_LIBRARY, libraryPath_);
    ::unsetenv("TARNWICK_SERVICE_ORIGIN");
    ::unsetenv("TARNWICK_CA_FILE");
  }
  void WriteSettings(const std::string& text) { std::ofstream(SettingsPath()) << text; }
  std::filesystem::path SettingsPath() const { return libraryPath_.parent_path() / "Tarnwick-seams.ini"; }
  hostsim::Library& Copy() {
    if (!copy_) {
      copy_ = std::make_unique<hostsim::Library>(libraryPath_);
      EXPECT_EQ(copy_->Initialize(), 0);
    }
    return *copy_;
  }

  std::filesystem::path libraryPath_;
  std::unique_ptr<hostsim::Library> copy_;
};

TEST_F(SettingsFileTest, ServesEverySettingTheEnvironmentLeavesOut) {
  WriteSettings("# the game's service\n"
                "TARNWICK_SERVICE_ORIGIN = " + service_->Origin() + "/\r\n"
                "; its CA\n\n"
                "TARNWICK_CA_FILE=" + service_->CaFile().string() + "\n"
                "TARNWICK_KEY_FILE_PASSWORD=bramblewix\n"
                "TARNWICK_REQUEST_TIMEOUT=5\n");
  TestInstance instance(Copy());
  LogIn(instance);

  // The environment wins over the file.
  ::setenv("TARNWICK_SERVICE_ORIGIN", "https://127.0.0.1:1", 1);
  TestInstance elsewhere(Copy());
  elsewhere->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
  const auto errors = elsewhere.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(u"https://127.0.0.1:1"), std::u16string::npos) << Narrow(errors[0].message);
}

TEST_F(SettingsFileTest, AFileWithAFaultIsLeftOutWithOneErrorEvent) {
  const std::string path = SettingsPath().string();
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"TARNWICK_REQUEST_TIMEOUT=soon\n",
       "line 2: TARNWICK_REQUEST_TIMEOUT must be a whole number of seconds above 0, not \"soon\""},
      {"# fine\nTARNWICK_WORKER_THREADS=0\n",
       "line 3: TARNWICK_WORKER_THREADS must be a whole number of threads above 0, not \"0\""},
      {"TARNWICK_CA_FILE=" + service_->CaFile().string() + "\nTARNWICK_SERVCE_ORIGIN=https://x\n",
       "line 3: \"TARNWICK_SERVCE_ORIGIN\" is not a setting"},
      {"just some words\n", "line 2: \"just some words\" is not NAME=value"},
  };
  for (const Case& c : cases) {
    WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\n" + c.text);
    TestInstance instance(Copy());
    // The defaults hold: the service's origin in the file is not used.
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
    const auto errors = instance.TakeErrors();
    ASSERT_GE(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0], (ReportedError{Widen("The settings file \"" + path + "\", " + c.problem +
                                              "; the default settings hold."),
                                        u"Reading the settings file"}))
        << c.text;
    EXPECT_EQ(errors.size(), 2u) << "the login against the default origin fails as well";
  }
}

// A game may keep its settings beside its own program instead of beside the
// library; the file beside the library wins when both are there.
TEST_F(SettingsFileTest, AFileBesideTheHostApplicationIsReadWhenNoneIsBesideTheLibrary) {
  // A library name of this test's own, so that no other test's library finds the file.
  const std::string name = "Tarnwick-beside-" + std::to_string(::getpid());
  const auto library = libraryPath_.parent_path() / (name + ".mfx");
  std::filesystem::rename(libraryPath_, library);
  const auto besideApplication = std::filesystem::read_symlink("/proc/self/exe").parent_path() / (name + ".ini");
  std::ofstream(besideApplication) << "TARNWICK_SERVICE_ORIGIN=" << service_->Origin()
                                   << "\nTARNWICK_CA_FILE=" << service_->CaFile().string() << "\n";
  struct Removed {
    std::filesystem::path path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{besideApplication};
  hostsim::Library copy(library);
  ASSERT_EQ(copy.Initialize(), 0);
  {
    TestInstance instance(copy);
    LogIn(instance);
  }
  std::ofstream(libraryPath_.parent_path() / (name + ".ini")) << "TARNWICK_SERVICE_ORIGIN=https://127.0.0.1:1\n";
  TestInstance instance(copy);
  instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(u"https://127.0.0.1:1"), std::u16string::npos) << Narrow(errors[0].message);
}

}  // namespace
