// What a hostile or broken server may send the library, against an HTTPS
// server of the test's own: redirects to another host, certificates that do
// not name the origin or hold weak keys, header sections without end.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Fixtures.h"
#include "TlsTestServer.h"

using namespace std::chrono_literals;

namespace {

const std::u16string kLoginText = u"Account Service Login";
const std::u16string kRefreshText = u"Refreshing project list";
const std::string kToken = R"({"access_token":"token-of-the-origin","expires_in":3600,"token_type":"Bearer"})";

class HardeningTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    caFile_ = directory_ / "test-ca.pem";
    Ca().WriteCertificate(caFile_);
  }
  static tlstest::TestCa& Ca() {
    static tlstest::TestCa ca;  // its key is made once per process
    return ca;
  }
  // New instances talk to this server, trusting the test's CA.
  void UseServer(const tlstest::TlsTestServer& server, const std::string& host = "localhost") {
    ::setenv("TARNWICK_SERVICE_ORIGIN", ("https://" + host + ":" + std::to_string(server.Port())).c_str(), 1);
    ::setenv("TARNWICK_CA_FILE", caFile_.c_str(), 1);
  }
  void LogInTo(TestInstance& instance) {
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
  }
  static tlstest::Certificate Good() { return Ca().Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}); }

  std::filesystem::path caFile_;
};

// No client follows a redirect: a GET and a POST answered with each of the
// four to another host are refusals named by their status, nothing reaches
// that host, and the bearer token goes only to the origin. A redirect's body,
// however long, is read only as far as an error text keeps.
TEST_F(HardeningTest, RedirectsAreRefusalsAndNothingLeavesForAnotherHost) {
  tlstest::TlsTestServer elsewhere(Good(), [](const tlstest::Request&, const tlstest::TlsTestServer::Send& send) {
    send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
  });
  const std::string location = "Location: https://localhost:" + std::to_string(elsewhere.Port()) + "/stolen";
  struct Redirect {
    int status;
    std::string reason;
  };
  std::atomic<int> redirectTokens{0}, redirectListings{0};
  Redirect current{};
  std::mutex lock;
  tlstest::TlsTestServer origin(Good(), [&](const tlstest::Request& request,
                                           const tlstest::TlsTestServer::Send& send) {
    Redirect redirect;
    {
      std::lock_guard<std::mutex> hold(lock);
      redirect = current;
    }
    const bool token = request.target == "/oauth2/v4/token";
    if ((token ? redirectTokens : redirectListings).load() == 0)
      return (void)send(tlstest::TlsTestServer::Reply(200, "OK", token ? kToken : R"({"totalItems":0,"projects":[]})"));
    if (redirect.status == 0) {  // a redirect that declares 3 GB and sends as long as it is read
      std::string block(65536, '.');
      if (!send("HTTP/1.1 302 Found\r\n" + location + "\r\nContent-Type: text/html\r\nContent-Length: 3000000000\r\n\r\n"))
        return;
      while (send(block)) {
      }
      return;
    }
    send(tlstest::TlsTestServer::Reply(redirect.status, redirect.reason,
                                       R"({"totalItems":1,"projects":[{"id":"x","numericId":"9","friendlyName":"X"}]})",
                                       {location}));
  });
  UseServer(origin);
  const std::vector<Redirect> redirects = {
      {301, "Moved Permanently"}, {302, "Found"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {0, "Found"}};
  for (const Redirect& redirect : redirects) {
    SCOPED_TRACE(redirect.status);
    {
      std::lock_guard<std::mutex> hold(lock);
      current = redirect;
    }
    const std::u16string expected =
        u"HTTP Error " + Widen(std::to_string(redirect.status == 0 ? 302 : redirect.status)) + u":\r\n" +
        Widen(redirect.reason);
    TestInstance instance(Library());
    redirectTokens = 1;
    LogInTo(instance);
    EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{expected, kLoginText}}));
    EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
    redirectTokens = 0;
    LogInTo(instance);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    redirectListings = 1;
    instance->Action(ace::Projects_Refresh);
    EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{expected, kRefreshText}}));
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
    redirectListings = 0;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  int listings = 0;
  for (const auto& request : origin.Requests()) {
    if (request.target != "/registry/v2/projects") continue;
    ++listings;
    EXPECT_EQ(request.Header("Authorization"), "Bearer token-of-the-origin");
  }
  EXPECT_EQ(listings, static_cast<int>(redirects.size()));
}

// The server's certificate must name the origin's host as RFC 6125 has it,
// with a key of 2048 bits or more.
TEST_F(HardeningTest, CertificatesMustNameTheOriginStrictlyAndHoldStrongKeys) {
  struct Case {
    const char* name;
    std::string host, commonName;
    std::vector<std::string> altNames;
    int bits;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"names of both kinds, by name", "localhost", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 2048, true},
      {"names of both kinds, by address", "127.0.0.1", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 2048, true},
      {"the common name only, no alternative names", "localhost", "localhost", {}, 2048, true},
      {"the common name beside alternative names", "localhost", "localhost", {"DNS:elsewhere.example"}, 2048, false},
      {"an address as the common name beside other names", "127.0.0.1", "127.0.0.1", {"DNS:elsewhere.example"},
       2048, false},
      {"an address as the only common name", "127.0.0.1", "127.0.0.1", {}, 2048, false},
      {"a wildcard address as the common name", "127.0.0.1", "127.0.0.*", {}, 2048, false},
      {"an address as a DNS name", "127.0.0.1", "", {"DNS:127.0.0.1"}, 2048, false},
      {"a bare wildcard", "localhost", "", {"DNS:*"}, 2048, false},
      {"a partial wildcard", "localhost", "", {"DNS:l*"}, 2048, false},
      {"a wildcard over a bare name", "localhost", "", {"DNS:*.localhost", "DNS:*host"}, 2048, false},
      {"a 1024-bit key", "localhost", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlstest::TlsTestServer server(Ca().Issue(c.commonName, c.altNames, c.bits),
                                  [](const tlstest::Request&, const tlstest::TlsTestServer::Send& send) {
                                    send(tlstest::TlsTestServer::Reply(200, "OK", kToken));
                                  });
    UseServer(server, c.host);
    TestInstance instance(Library());
    LogInTo(instance);
    const auto errors = instance.TakeErrors();
    if (c.accepted) {
      EXPECT_EQ(errors, std::vector<ReportedError>{});
      EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::u16string expected = u"The service's certificate could not be verified";
    EXPECT_EQ(errors[0].message.substr(0, expected.size()), expected) << Narrow(errors[0].message);
    EXPECT_EQ(errors[0].actionText, kLoginText);
    EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
    EXPECT_TRUE(server.Requests().empty());
  }
}

// The status line and headers of a reply have a ceiling of 64 KiB: past it,
// one error event that names it, the connection closed (a header section
// without end stops being sent), the model as it was, and the next request
// served; within it, the reply is read.
TEST_F(HardeningTest, HeaderSectionsPastTheirCeilingAreRefusedAndTheirConnectionClosed) {
  const std::string listing = R"({"totalItems":1,"projects":[{"id":"x","numericId":"9","friendlyName":"X"}]})";
  // Header lines of `bytes` bytes in all, each of 1000.
  const auto lines = [](std::size_t bytes) {
    std::string text;
    for (int n = 0; text.size() < bytes; ++n) text += "X-Padding-" + std::to_string(n) + ": " + std::string(980, 'p') + "\r\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string head;  // after the status line; empty: sent without end
    bool endlessLine;
    bool read;
  };
  const std::vector<Case> cases = {
      {"one header line without end", "", true, false},
      {"header lines without end", "", false, false},
      {"headers past the ceiling", lines(70 * 1024), false, false},
      {"headers within the ceiling", lines(60 * 1024), false, true},
  };
  std::atomic<int> current{-1}, endlessEnded{0};
  std::atomic<bool> tokenToo{false};
  tlstest::TlsTestServer origin(Good(), [&](const tlstest::Request& request, const tlstest::TlsTestServer::Send& send) {
    const int index = current.load();
    if ((request.target == "/oauth2/v4/token" && !tokenToo) || index < 0)
      return (void)send(tlstest::TlsTestServer::Reply(200, "OK", request.target == "/oauth2/v4/token" ? kToken : listing));
    const Case& c = cases[static_cast<std::size_t>(index)];
    if (!c.head.empty()) {
      send("HTTP/1.1 200 OK\r\n" + c.head + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(listing.size()) + "\r\n\r\n" + listing);
      return;
    }
    const std::string block = c.endlessLine ? std::string(16384, 'a') : lines(16384);
    if (send(c.endlessLine ? "HTTP/1.1 200 OK\r\nX-Endless: " : "HTTP/1.1 200 OK\r\n"))
      while (send(block)) {
      }
    ++endlessEnded;
  });
  UseServer(origin);
  // A time-out long enough for an endless section to exhaust the game's
  // memory first, as it once did: the ceiling, not the time-out, ends it.
  ::setenv("TARNWICK_REQUEST_TIMEOUT", "20", 1);
  TestInstance instance(Library());
  LogInTo(instance);
  ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const std::u16string tooLarge =
      u"The service's reply is too large: its status line and headers pass 65536 bytes (64 KiB), the most that are "
      u"read for them.";
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    current = -1;
    instance->Action(ace::Projects_Refresh);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    instance->Action(ace::Project_SelectByID, {u"x"});
    current = static_cast<int>(index);
    const int endedBefore = endlessEnded.load();
    instance->Action(ace::Projects_Refresh);
    if (c.read) {
      EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    } else {
      EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{tooLarge, kRefreshText}}));
      if (c.head.empty()) {
        EXPECT_TRUE(instance.WaitUntil([&] { return endlessEnded.load() > endedBefore; }, 10s));
      }
    }
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 1);
    EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"x");
  }
  // A token reply too.
  current = 0;
  tokenToo = true;
  TestInstance fresh(Library());
  LogInTo(fresh);
  EXPECT_EQ(fresh.TakeErrors(), (std::vector<ReportedError>{{tooLarge, kLoginText}}));
  EXPECT_EQ(fresh->ExpressionText(ace::Account_Email), u"");
}

}  // namespace
