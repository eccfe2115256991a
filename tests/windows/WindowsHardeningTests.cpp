// The Windows library against an HTTPS server of the test's own: redirects
// to another host, certificates that name the origin loosely or hold a weak
// key, and a header section without end.
#include <atomic>
#include <fstream>

#include "TlsTestServer.h"
#include "WineHost.h"

namespace wine {
namespace {

const std::string kToken = R"({"access_token":"token-of-the-origin","expires_in":3600,"token_type":"Bearer"})";

// Points the library at a server of the test's own through its environment, and has it trust the
// CA that signs that server's certificate.
class WindowsHardeningTest : public WindowsServiceTest {
 protected:
  void SetUp() override {
    WindowsServiceTest::SetUp();
    caFile_ = directory_ / "test-ca.pem";
    Ca().WriteCertificate(caFile_);
  }
  // One CA serves all the tests, so the file written in SetUp and the certificates issued later
  // belong to the same signer.
  static tlstest::TestCa& Ca() {
    static tlstest::TestCa ca;
    return ca;
  }
  std::map<std::string, std::string> Environment(const tlstest::TlsTestServer& server,
                                                 const std::string& host = "localhost") const {
    auto environment = ServiceEnvironment();
    environment["TARNWICK_SERVICE_ORIGIN"] = "https://" + host + ":" + std::to_string(server.Port());
    environment["TARNWICK_CA_FILE"] = WindowsPath(caFile_);
    return environment;
  }
  // The prints after each action show what it left behind: an empty account means that the login
  // failed.
  static std::string LoginAndRefresh() {
    return ScriptWith(R"({"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "read-only"]},
      {"print": ["account ", {"expr": "Account_Email"}]},
      {"action": "Projects_Refresh"},
      {"print": ["projects ", {"expr": "Projects_Count"}]},)");
  }
  static tlstest::Certificate Good() { return Ca().Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}); }

  std::filesystem::path caFile_;
};

// The second server would answer anything with a good token, so a client that followed a redirect
// would leave a request in its record.
TEST_F(WindowsHardeningTest, RedirectsAreRefusalsAndNothingLeavesForAnotherHost) {
  tlstest::TlsTestServer elsewhere(Good(), [](const tlstest::Request&, const tlstest::TlsTestServer::Send& send) {
    send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
  });
  const std::string location = "Location: https://localhost:" + std::to_string(elsewhere.Port()) + "/stolen";
  // Atomic because the server's connection threads read it while the test thread changes it
  // between the two runs. It is declared before the origin server, whose callback refers to it,
  // and so outlives that server.
  std::atomic<bool> tokenRedirected{true};
  tlstest::TlsTestServer origin(Good(), [&](const tlstest::Request& request, const tlstest::TlsTestServer::Send& send) {
    if (request.target == "/oauth2/v4/token" && !tokenRedirected)
      return (void)send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // would hand the login request to the other host.
    const int status = request.target == "/oauth2/v4/token" ? 307 : 301;
    send(tlstest::TlsTestServer::Reply(status, status == 307 ? "Temporary Redirect" : "Moved Permanently",
                                       R"({"totalItems":0,"projects":[]})", {location}));
  });
  const Outcome post = Script(LoginAndRefresh(), Environment(origin));
  // The doubled backslashes match a literal \r\n in the output, where the script prints the line
  // break in escaped form.
  EXPECT_NE(post.out.find("error: HTTP Error 307:\\r\\nTemporary Redirect / Account Service Login"), std::string::npos)
      << post.out;
  EXPECT_NE(post.out.find("account \n"), std::string::npos) << post.out;
  // Now the login succeeds, and the redirect meets the project request that follows it.
  tokenRedirected = false;
  const Outcome get = Script(LoginAndRefresh(), Environment(origin));
  EXPECT_NE(get.out.find("error: HTTP Error 301:\\r\\nMoved Permanently / Refreshing project list"), std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("projects 0\n"), std::string::npos) << get.out;
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(WindowsHardeningTest, CertificatesMustNameTheOriginStrictlyAndHoldStrongKeys) {
  struct Case {
    const char* name;
    std::string host, commonName;
    std::vector<std::string> altNames;
    int bits;
    bool accepted;
  };
  // The first case is the control, and the last differs from it in key size alone. The second has
  // a matching common name that must not count beside alternative names. The wildcard case leaves
  // the common name empty, so that only "l*" could match.
  const std::vector<Case> cases = {
      {"names of both kinds", "localhost", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 2048, true},
      {"the common name beside alternative names", "localhost", "localhost", {"DNS:elsewhere.example"}, 2048, false},
      {"an address as the only common name", "127.0.0.1", "127.0.0.1", {}, 2048, false},
      {"a partial wildcard", "localhost", "", {"DNS:l*"}, 2048, false},
      {"a 1024-bit key", "localhost", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::TlsTestServer server(Ca().Issue(c.commonName, c.altNames, c.bits),
                                  [](const tlstest::Request&, const tlstest::TlsTestServer::Send& send) {
                                    send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
                                  });
    const Outcome run = Script(ScriptWith(R"({"action": "Account_ServiceLogin", "args": ["${KEY_FILE}", "${EMAIL}", "read-only"]},
      {"print": ["account ", {"expr": "Account_Email"}]},)"),
                               Environment(server, c.host));
    if (c.accepted) {
      // The whole output is compared, so an error event in the accepted case would fail the test
      // too.
      EXPECT_EQ(run.out, std::string("account ") + kEmail + "\nend\n");
    } else {
      EXPECT_NE(run.out.find("error: The service's certificate could not be verified"), std::string::npos) << run.out;
      // The error text alone would not show when the client gave up; the empty record shows that
      // no complete request arrived before it did.
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST_F(WindowsHardeningTest, AHeaderSectionWithoutEndIsRefused) {
  tlstest::TlsTestServer origin(Good(), [](const tlstest::Request& request, const tlstest::TlsTestServer::Send& send) {
    if (request.target == "/oauth2/v4/token") return (void)send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
    const std::string block(16384, 'a');
    // The block holds no line break, so this header never ends. The opening is 28 bytes, and four
    // blocks bring the total to 65564, past the limit of 65536. The loop stops when send returns
    // false, once the client has gone or the server is stopping.
    if (send("HTTP/1.1 200 OK\r\nX-Endless: "))
      while (send(block)) {
      }
  });
  const Outcome run = Script(LoginAndRefresh(), Environment(origin));
  EXPECT_NE(run.out.find("error: The service's reply is too large: its status line and headers pass 65536 bytes "
                         "(64 KiB), the most that are read for them. / Refreshing project list"),
            std::string::npos)
      << run.out;
  // The script goes on after the refusal and still counts no projects.
  EXPECT_NE(run.out.find("projects 0\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace wine
