// The settings file that a shipped game carries beside the library: read
// when an instance is made, the environment still winning, and a file with a
// fault left out whole with one error event that names the file and the line.
#include <openssl/evp.h>
#include <sys/resource.h>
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
  const std::string folder = SettingsPath().parent_path().string();
  std::ofstream(folder + "/words.pem") << "no certificate here\n";
  const std::string longLine(300, 'x');
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"TARNWICK_REQUEST_TIMEOUT=soon\n",
       "line 2: TARNWICK_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"soon\""},
      {"TARNWICK_REQUEST_TIMEOUT=2147483647\n",
       "line 2: TARNWICK_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"2147483647\""},
      {"# fine\nTARNWICK_WORKER_THREADS=0\n",
       "line 3: TARNWICK_WORKER_THREADS must be a whole number of threads from 1 to 256, not \"0\""},
      {"TARNWICK_WORKER_THREADS=600\n",
       "line 2: TARNWICK_WORKER_THREADS must be a whole number of threads from 1 to 256, not \"600\""},
      {"TARNWICK_LIST_REPLY_LIMIT=99999999999999999999\n",
       "line 2: TARNWICK_LIST_REPLY_LIMIT must be a whole number of bytes from 1 to 1073741824, not "
       "\"99999999999999999999\""},
      {"TARNWICK_CA_FILE=" + service_->CaFile().string() + "\nTARNWICK_SERVCE_ORIGIN=https://x\n",
       "line 3: \"TARNWICK_SERVCE_ORIGIN\" is not a setting"},
      {"just some words\n", "line 2: \"just some words\" is not NAME=value"},
      // Only the name of a setting is told when its "=" is missing: the rest
      // may be the password.
      {"TARNWICK_KEY_FILE_PASSWORD hunter2\n",
       "line 2: TARNWICK_KEY_FILE_PASSWORD has no \"=\" between its name and its value"},
      {longLine + "\n", "line 2: \"" + longLine.substr(0, 200) + "\" (cut after 200 characters) is not NAME=value"},
      {"TARNWICK_CA_FILE=\"" + service_->CaFile().string() + "\"\n",
       "line 2: TARNWICK_CA_FILE is in quotes; write the value without them"},
      {"TARNWICK_CA_FILE=" + folder + "/missing.pem\n",
       "line 2: TARNWICK_CA_FILE names \"" + folder + "/missing.pem\", which does not exist"},
      // A relative path is read from the settings file's folder.
      {"TARNWICK_CA_FILE=certs/ca.pem\n",
       "line 2: TARNWICK_CA_FILE names \"" + folder + "/certs/ca.pem\", which does not exist"},
      {"TARNWICK_CA_FILE=words.pem\n",
       "line 2: TARNWICK_CA_FILE names \"" + folder + "/words.pem\", which holds no PEM certificate"},
      {"TARNWICK_CA_FILE=" + folder + "\n",
       "line 2: TARNWICK_CA_FILE names \"" + folder + "\", which cannot be read ("},
      // Text that is neither UTF-8 nor UTF-16 with its mark: a zero byte, a
      // Latin-1 letter.
      {std::string("TARNWICK_ANALYTICS_GROUP_EMAIL=a\0b@x\n", 37),
       "line 2: the text is neither UTF-8 nor UTF-16 with a byte order mark"},
      {"\n\nTARNWICK_ANALYTICS_GROUP_EMAIL=caf\xE9@x\n",
       "line 4: the text is neither UTF-8 nor UTF-16 with a byte order mark"},
  };
  for (const Case& c : cases) {
    WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\n" + c.text);
    TestInstance instance(Copy());
    // The defaults hold: the service's origin in the file is not used.
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
    const auto errors = instance.TakeErrors();
    ASSERT_GE(errors.size(), 1u) << c.text;
    const std::u16string expected = Widen("The settings file \"" + path + "\", " + c.problem);
    if (c.problem.back() == '(') {  // the system's reason follows
      EXPECT_EQ(errors[0].message.rfind(expected, 0), 0u) << Narrow(errors[0].message);
    } else {
      EXPECT_EQ(errors[0], (ReportedError{expected + u"; the default settings hold.", u"Reading the settings file"}))
          << c.text;
    }
    EXPECT_EQ(errors[0].message.find(u"hunter2"), std::u16string::npos);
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

// Windows editors save text as UTF-8 with or without a byte order mark, or as
// UTF-16 ("Unicode") with one, little- or big-endian.
TEST_F(SettingsFileTest, ReadsUtf8AndUtf16Files) {
  const std::string text = "# caf\xC3\xA9 \xF0\x9F\x8E\xAE\r\nTARNWICK_SERVICE_ORIGIN=" + service_->Origin() +
                           "\r\nTARNWICK_CA_FILE=" + service_->CaFile().string() + "\r\n";
  std::u16string wide = Widen(text);
  const auto utf16 = [&](bool little) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : wide) {
      const char high = char(unit >> 8), low = char(unit & 0xFF);
      bytes += little ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
  };
  for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, utf16(true), utf16(false)}) {
    WriteSettings(bytes);
    TestInstance instance(Copy());
    LogIn(instance);
  }
}

TEST_F(SettingsFileTest, ARelativeCaFileIsReadFromTheSettingsFilesFolder) {
  std::filesystem::create_directories(SettingsPath().parent_path() / "certs");
  std::filesystem::copy_file(service_->CaFile(), SettingsPath().parent_path() / "certs" / "ca.pem");
  WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\nTARNWICK_CA_FILE=certs/ca.pem\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory_);
  TestInstance instance(Copy());
  LogIn(instance);
  std::filesystem::current_path(previous);
}

// A value the environment gives that is out of its range is passed over with
// one error event; the object works with the rest. The first instance of the
// test's process starts the worker pool: 20,000 threads would exhaust the
// address space, 600 more than Windows starts with the game's stacks.
TEST_F(SettingsFileTest, EnvironmentValuesOutOfTheirRangeArePassedOver) {
  WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\nTARNWICK_CA_FILE=" +
                service_->CaFile().string() + "\n");
  const struct {
    const char* name;
    const char* value;
    const char* expected;
  } cases[] = {
      {"TARNWICK_WORKER_THREADS", "20000", "a whole number of threads from 1 to 256"},
      {"TARNWICK_WORKER_THREADS", "600", "a whole number of threads from 1 to 256"},
      {"TARNWICK_REQUEST_TIMEOUT", "2147483647", "a whole number of seconds from 1 to 86400"},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    TestInstance instance(Copy());
    ::unsetenv(c.name);
    EXPECT_EQ(instance.TakeErrors(),
              (std::vector<ReportedError>{{Widen("The environment variable " + std::string(c.name) + " must be " +
                                                 c.expected + ", not \"" + c.value + "\"; it is passed over."),
                                           u"Reading the settings"}}));
    LogIn(instance);
  }
  ::setenv("TARNWICK_CA_FILE", ("\"" + service_->CaFile().string() + "\"").c_str(), 1);
  TestInstance quoted(Copy());
  ::unsetenv("TARNWICK_CA_FILE");
  EXPECT_EQ(quoted.TakeErrors(),
            (std::vector<ReportedError>{{u"The environment variable TARNWICK_CA_FILE is in quotes; write the value "
                                         u"without them; it is passed over.",
                                         u"Reading the settings"}}));
  LogIn(quoted);  // the file's CA file holds
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A worker pool the system cannot start (here: no address space left for its
// stacks) is one error event, every request tells it, and the threads that
// did start are gone; the next object starts the pool.
TEST_F(SettingsFileTest, APoolThatCannotStartIsOneErrorEventAndNoDeadObject) {
  WriteSettings("TARNWICK_SERVICE_ORIGIN=" + service_->Origin() + "\nTARNWICK_CA_FILE=" +
                service_->CaFile().string() + "\n");
  hostsim::Library& library = Copy();
  ::setenv("TARNWICK_WORKER_THREADS", "64", 1);  // the small-pool run's two would fit
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &previous), 0);
  rlimit tight = previous;
  tight.rlim_cur = rlim_t(pages) * 4096 + 2 * 1024 * 1024;  // room for a few stacks of 256 KiB
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  auto starved = std::make_unique<TestInstance>(library);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &previous), 0);
  const auto errors = starved->TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  const std::u16string start = u"The HTTP worker pool of 64 threads could not be started (";
  EXPECT_EQ(errors[0].message.rfind(start, 0), 0u) << Narrow(errors[0].message);
  EXPECT_EQ(errors[0].actionText, u"Creating the object");
  (*starved)->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"full-control"});
  EXPECT_EQ(starved->TakeErrors(), (std::vector<ReportedError>{{errors[0].message, u"Account Service Login"}}));
  starved.reset();

  ::unsetenv("TARNWICK_WORKER_THREADS");
  TestInstance instance(library);
  LogIn(instance);
}
#endif

}  // namespace
