// The settings file that a shipped game carries beside the library: read
// when an instance is made, the environment still winning, and a file with a
// fault left out whole with one error event that names the file and the line.
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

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

// The token URL, which is also the login token's audience, and the project
// list's URL need not be built on the origin.
TEST_F(SettingsFileTest, TheTokenAndProjectListUrlsNeedNotBeOnTheOrigin) {
  const std::string elsewhere = "https://localhost:" + std::to_string(service_->Port());
  WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\n"
                "TARNWICK_CA_FILE=" + service_->CaFile().string() + "\n"
                "TARNWICK_TOKEN_URL=" + elsewhere + "/oauth2/v4/token\n"
                "TARNWICK_PROJECT_LIST_URL=" + elsewhere + "/v1/projects\n");
  TestInstance instance(Copy());
  LogIn(instance);
  instance->Action(ace::Projects_Refresh);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);

  const auto token = RequestsTo("/oauth2/v4/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Header("Host"), elsewhere.substr(8));
  std::string claims = token[0].body.substr(token[0].body.find('.') + 1);
  claims = claims.substr(0, claims.find('.'));
  for (char& c : claims) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (claims.size() % 4 != 0) claims.push_back('=');
  std::string decoded(claims.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(claims.data()),
                                     static_cast<int>(claims.size()));
  ASSERT_GT(length, 0);
  decoded.resize(static_cast<std::size_t>(length) - std::count(claims.begin(), claims.end(), '='));
  EXPECT_EQ(nlohmann::json::parse(decoded)["aud"], elsewhere + "/oauth2/v4/token");
  EXPECT_EQ(RequestsTo("/v1/projects").size(), 1u);
  EXPECT_EQ(RequestsTo("/v1/projects")[0].Header("Host"), elsewhere.substr(8));
  EXPECT_TRUE(RequestsTo("/registry").empty());

  // A URL that is no HTTPS URL is reported by every request.
  ::setenv("TARNWICK_TOKEN_URL", "http://localhost/token", 1);
  TestInstance insecure(Copy());
  insecure->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
  EXPECT_EQ(insecure.TakeErrors(),
            (std::vector<ReportedError>{
                {u"The URL \"http://localhost/token\" is not an HTTPS URL; check TARNWICK_TOKEN_URL.",
                 u"Account Service Login"}}));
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
