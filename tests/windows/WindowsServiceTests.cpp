// The Windows library's login against the local storage service: key files
// of both PKCS#12 forms, the JSON form, and on a path of any characters, the certificates it
// trusts (the CA file of the settings, the system's store), the settings
// file, and a service that cannot be reached.
#include <cstdio>
#include <fstream>

#include "WineHost.h"

namespace wine {
namespace {

class WindowsLoginTest : public WindowsServiceTest {
 protected:
  static std::string LoginScript() {
    return ScriptWith(R"({"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "full-control"]},
      {"print": ["account ", {"expr": "Account_Email"}]},)");
  }
  std::string LoggedIn() const { return std::string("account ") + kEmail + "\nend\n"; }
};

int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST_F(WindowsLoginTest, LogsInWithKeyFilesOfBothFormsOnAnyPath) {
  // The same key in the form older tools write (RC2 and 3DES, which OpenSSL
  // keeps in its legacy provider), and on a path of letters of three scripts.
  const auto legacy = directory_ / "legacy.p12";
  const auto pem = directory_ / "key.pem";
  ASSERT_EQ(Shell("openssl pkcs12 -in '" + keyFile_.string() + "' -passin pass:bramblewix -nodes -out '" +
                  pem.string() + "' && openssl pkcs12 -export -legacy -in '" + pem.string() +
                  "' -passout pass:bramblewix -out '" + legacy.string() + "'"),
            0);
  ASSERT_EQ(Shell("openssl pkcs12 -in '" + legacy.string() + "' -passin pass:bramblewix -info -noout -legacy 2>&1 |"
                  " grep -q RC2"),
            0);
  const auto unusual = directory_ / "clé-ключ-鍵" / "compte.p12";
  std::filesystem::create_directories(unusual.parent_path());
  std::filesystem::copy_file(keyFile_, unusual);

  for (const auto& key : {keyFile_, legacy, unusual}) {
    auto environment = ServiceEnvironment();
    environment["KEY_FILE"] = WindowsPath(key);
    const Outcome run = Script(LoginScript(), environment);
    EXPECT_EQ(run.code, 0) << key;
    EXPECT_EQ(run.out, LoggedIn()) << key;
  }

  // A JSON key file names its account, which an empty e-mail takes.
  storage::AccountOptions account;
  account.email = "keeper@tarnwick-test.example";
  account.projectIds = {kProject};
  account.keyFile = directory_ / "clé-ключ-鍵" / "keeper.json";
  account.keyFileForm = storage::AccountOptions::KeyFileForm::Json;
  service_->AddServiceAccount(account);
  auto environment = ServiceEnvironment();
  environment["KEY_FILE"] = WindowsPath(account.keyFile);
  environment["EMAIL"] = "";
  const Outcome run = Script(LoginScript(), environment);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "account " + account.email + "\nend\n");
}

TEST_F(WindowsLoginTest, TrustsTheCaFileOrTheSystemStoreAndNothingElse) {
  auto environment = ServiceEnvironment();
  environment.erase("TARNWICK_CA_FILE");
  const Outcome untrusted = Script(LoginScript(), environment);
  EXPECT_NE(untrusted.out.find("error: "), std::string::npos) << untrusted.out;
  EXPECT_NE(untrusted.out.find("certificate"), std::string::npos) << untrusted.out;
  EXPECT_EQ(untrusted.out.find("account " + std::string(kEmail)), std::string::npos) << untrusted.out;

  // A prefix of its own whose root store holds the service's CA.
  const auto prefix = directory_ / "prefix";
  ASSERT_EQ(Shell("cp -a '" TARNWICK_WINE_PREFIX "' '" + prefix.string() + "'"), 0);
  const auto der = directory_ / "ca.der";
  ASSERT_EQ(Shell("openssl x509 -in '" + service_->CaFile().string() + "' -outform DER -out '" + der.string() + "'"),
            0);
  const Outcome added = Wine({Tool("add-root-certificate.exe").string(), WindowsPath(der)}, {}, prefix);
  ASSERT_EQ(added.out, "added\n");
  const Outcome fromStore = Script(LoginScript(), environment, {}, {}, prefix);
  EXPECT_EQ(fromStore.out, LoggedIn());
  Wine({"wineserver", "-k"}, {}, prefix);
}

TEST_F(WindowsLoginTest, ASettingsFileBesideTheLibraryServesAShippedGame) {
  const auto library = directory_ / "game" / "Tarnwick.mfx";
  std::filesystem::create_directories(library.parent_path());
  std::filesystem::copy_file(Library(), library);
  const auto settings = library.parent_path() / "Tarnwick.ini";
  auto environment = ServiceEnvironment();
  std::ofstream(settings) << "# where the game's saves go\n"
                          << "TARNWICK_SERVICE_ORIGIN = " << environment["TARNWICK_SERVICE_ORIGIN"] << "\r\n"
                          << "; the company's CA\n"
                          << "TARNWICK_CA_FILE=" << environment["TARNWICK_CA_FILE"] << "\n\n"
                          << "TARNWICK_REQUEST_TIMEOUT=20\n";
  const auto fromFile = [&] {
    auto keyOnly = environment;
    keyOnly.erase("TARNWICK_SERVICE_ORIGIN");
    keyOnly.erase("TARNWICK_CA_FILE");
    return keyOnly;
  }();
  const Outcome served = Script(LoginScript(), fromFile, library);
  EXPECT_EQ(served.out, LoggedIn());

  // The environment still wins.
  auto elsewhere = fromFile;
  elsewhere["TARNWICK_SERVICE_ORIGIN"] = "https://localhost:1";
  const Outcome overridden = Script(LoginScript(), elsewhere, library);
  EXPECT_NE(overridden.out.find("https://localhost:1"), std::string::npos) << overridden.out;

  // A fault leaves the whole file out: one error event that names the file
  // and the line, and the defaults hold.
  std::ofstream(settings, std::ios::app) << "TARNWICK_REQUEST_TIMEOUT=soon\n";
  const Outcome faulty = Script(ScriptWith(R"({"print": ["timeout default holds"]},)"), fromFile, library);
  EXPECT_EQ(faulty.out,
            "timeout default holds\nend\nevent OnError\nerror: The settings file \"" + WindowsPath(settings) +
                "\", line 7: TARNWICK_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"soon\";"
                " the default settings hold. / Reading the settings file\n");
}

// What a Windows editor saves as "Unicode" (UTF-16 with its mark), with the
// CA file beside it given by a relative path.
TEST_F(WindowsLoginTest, ASettingsFileInUtf16WithARelativeCaFileIsRead) {
  const auto library = directory_ / "game" / "Tarnwick.mfx";
  std::filesystem::create_directories(library.parent_path() / "certs");
  std::filesystem::copy_file(Library(), library);
  std::filesystem::copy_file(service_->CaFile(), library.parent_path() / "certs" / "ca.pem");
  auto environment = ServiceEnvironment();
  const std::string text = "# caf\xC3\xA9\r\nTARNWICK_SERVICE_ORIGIN=" + environment["TARNWICK_SERVICE_ORIGIN"] +
                           "\r\nTARNWICK_CA_FILE=certs\\ca.pem\r\n";
  std::string bytes = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\xC3\xA9") == 0) {
      bytes += std::string("\xE9\0", 2);
      ++i;
    } else {
      bytes += std::string{text[i], '\0'};
    }
  }
  std::ofstream(library.parent_path() / "Tarnwick.ini", std::ios::binary) << bytes;
  environment.erase("TARNWICK_SERVICE_ORIGIN");
  environment.erase("TARNWICK_CA_FILE");
  const Outcome served = Script(LoginScript(), environment, library);
  EXPECT_EQ(served.out, LoggedIn());
}

// 600 threads are more than Windows starts with the game's stacks: the value
// is refused with its range, and the game goes on with the default pool.
TEST_F(WindowsLoginTest, AWorkerPoolBeyondItsRangeIsPassedOverWithOneErrorEvent) {
  auto environment = ServiceEnvironment();
  environment["TARNWICK_WORKER_THREADS"] = "600";
  const Outcome run = Script(LoginScript(), environment);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, LoggedIn() +
                         "event OnError\nerror: The environment variable TARNWICK_WORKER_THREADS must be a whole "
                         "number of threads from 1 to 256, not \"600\"; it is passed over. / Reading the settings\n");
}

TEST_F(WindowsLoginTest, AServiceThatCannotBeReachedIsOneErrorEvent) {
  auto environment = ServiceEnvironment();
  environment["TARNWICK_SERVICE_ORIGIN"] = "https://localhost:1";
  const Outcome run = Script(LoginScript(), environment);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "account \nend\nevent OnError\nerror: The connection to the service at https://localhost:1 failed"
            " (Failed to connect to any resolved endpoint). / Account Service Login\n");
}

}  // namespace
}  // namespace wine
