// The request pipeline against the local storage service: the encoders, how
// replies are read, connections, time-outs and failure texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "Fixtures.h"

using namespace std::chrono_literals;

namespace {

class PipelineTest : public ServiceTest {
 protected:
  template <typename Function>
  Function Seam(const char* name) {
    void* symbol = Library().Symbol(name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing test seam ") + name);
    return reinterpret_cast<Function>(symbol);
  }

  std::string Encode(const char* seam, const std::string& bytes) {
    using Encoder = std::size_t (*)(const char*, std::size_t, char*, std::size_t);
    std::string out(bytes.size() * 3 + 4, '\0');
    out.resize(Seam<Encoder>(seam)(bytes.data(), bytes.size(), out.data(), out.size()));
    return out;
  }

  std::u16string UrlEncodeText(const std::u16string& text) {
    using Encoder = std::size_t (*)(const char16_t*, std::size_t, char16_t*, std::size_t);
    std::u16string out(text.size() * 9 + 4, u'\0');
    out.resize(Seam<Encoder>("TarnwickTestUrlEncodeText")(text.data(), text.size(), out.data(),
                                                           out.size()));
    return out;
  }

  // Runs work on this thread while a worker stores the token and rebuilds
  // the clients again and again, as a login continuation does.
  void WhileClientsChurn(TestInstance& instance, const std::function<void()>& work) {
    using Churn = void (*)(Marrowkit::RunObject*, void (*)(void*), void*);
    Seam<Churn>("TarnwickTestChurnClientsWhile")(
        &instance->Object(), [](void* context) { (*static_cast<const std::function<void()>*>(context))(); },
        const_cast<std::function<void()>*>(&work));
  }
};

storage::FaultRule Answer(const std::string& method, const std::string& path, int status,
                          const std::string& body) {
  storage::FaultRule rule;
  rule.method = method;
  rule.pathPrefix = path;
  rule.status = status;
  rule.body = body;
  rule.times = 1;
  return rule;
}

// A TCP server on the loopback that is no HTTPS server: each connection gets
// the given bytes (none: it is closed at once) after the client's first ones.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (int connection; (connection = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        char hello[512];
        if (::recv(connection, hello, sizeof hello, 0) > 0 && !answer_.empty())
          (void)!::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::u16string kRefreshText = u"Refreshing project list";
const std::u16string kLoginText = u"Account Service Login";
const std::u16string kUnexpected = u"The service's reply is not what was expected: the member \"";

}  // namespace

TEST_F(PipelineTest, EncodersOnTheirEdgeCases) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  const std::vector<std::pair<std::string, std::string>> percent = {
      {"", ""},
      {unreserved, unreserved},
      {" /+?&=%", "%20%2F%2B%3F%26%3D%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F\x80\xFF", 4), "%00%7F%80%FF"},
  };
  for (const auto& [bytes, encoded] : percent)
    EXPECT_EQ(Encode("TarnwickTestPercentEncode", bytes), encoded) << encoded;

  // RFC 4648's vectors, and the two letters where base64url differs.
  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, encoded] : base64)
    EXPECT_EQ(Encode("TarnwickTestBase64UrlEncode", bytes), encoded) << encoded;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string encoded = Encode("TarnwickTestBase64UrlEncode", all.substr(0, n));
    EXPECT_EQ(encoded.size(), (4 * n + 2) / 3);
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
  }

  EXPECT_EQ(UrlEncodeText(Widen(unreserved)), Widen(unreserved));
  EXPECT_EQ(UrlEncodeText(u"caf\u00E9/b?c"), u"caf%C3%A9%2Fb%3Fc");
  EXPECT_EQ(UrlEncodeText(u"\U0001F600"), u"%F0%9F%98%80");
  EXPECT_EQ(UrlEncodeText(u""), u"");
}

// Integers are read with 64 bits, and one that its field cannot hold is an
// unexpected reply that changes nothing.
TEST_F(PipelineTest, IntegersOutsideTheirFieldsRangeAreUnexpectedReplies) {
  const std::string entry = R"({"id":"x","numericId":"9","friendlyName":"X"})";
  struct Case {
    const char* name;
    storage::FaultRule rule;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"count past 32 bits",
       Answer("GET", "/registry/v2/projects", 200,
              R"({"totalItems":4294967297,"projects":[)" + entry + "]}"),
       kUnexpected + u"totalItems\" is out of range."},
      {"negative count", Answer("GET", "/registry/v2/projects", 200, R"({"totalItems":-1,"projects":[]})"),
       kUnexpected + u"totalItems\" is out of range."},
      {"count past 64 bits",
       Answer("GET", "/registry/v2/projects", 200, R"({"totalItems":18446744073709551617,"projects":[]})"),
       kUnexpected + u"totalItems\" is "},
      {"no projects", Answer("GET", "/registry/v2/projects", 200, R"({"totalItems":2})"),
       kUnexpected + u"projects\" is missing."},
      {"error code past 32 bits",
       Answer("GET", "/registry/v2/projects", 403,
              R"({"error":{"code":4294967699,"message":"Forbidden"}})"),
       kUnexpected + u"code\" is out of range."},
  };
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->AddFault(c.rule);
    instance->Action(ace::Projects_Refresh);
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.substr(0, c.expected.size()), c.expected) << Narrow(errors[0].message);
    EXPECT_EQ(errors[0].actionText, kRefreshText);
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
  }

  // A token whose lifetime is negative does not log in; a long one does.
  service_->AddFault(Answer("POST", "/oauth2/v4/token", 200,
                            R"({"access_token":"abc","expires_in":-1,"token_type":"Bearer"})"));
  TestInstance fresh(Library());
  fresh->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
  EXPECT_EQ(fresh.TakeErrors(),
            (std::vector<ReportedError>{{kUnexpected + u"expires_in\" is out of range.", kLoginText}}));
  EXPECT_EQ(fresh->ExpressionText(ace::Account_Email), u"");
  storage::FaultRule longLived = Answer("POST", "/oauth2/v4/token", 200,
                                        R"({"access_token":"abc","expires_in":4294967296})");
  service_->AddFault(longLived);
  fresh->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
  EXPECT_TRUE(fresh.TakeErrors().empty());
  EXPECT_EQ(fresh->ExpressionText(ace::Account_Email), Widen(kEmail));
}

// The host's thread reads the clients and the token while a login on a
// worker replaces them; the thread-sanitizer run shows a race here.
TEST_F(PipelineTest, RequestsStayWholeWhileALoginReplacesTheClients) {
  TestInstance instance(Library());
  LogIn(instance);
  int refreshes = 0;
  WhileClientsChurn(instance, [&] {
    for (const auto end = std::chrono::steady_clock::now() + 1500ms;
         std::chrono::steady_clock::now() < end; ++refreshes)
      instance->Action(ace::Projects_Refresh);
  });
  EXPECT_GT(refreshes, 1);
  EXPECT_TRUE(instance.TakeErrors().empty());
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
}

// The service closes idle connections; the next requests of a login and a
// refresh meet pooled connections that are closed and go out again on new ones.
TEST_F(PipelineTest, ALoginAfterTheServiceClosedIdleConnectionsSucceeds) {
  StartService(storage::CertificateKind::Trusted, 1s);
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  std::this_thread::sleep_for(2500ms);
  LogInAndRefresh(instance);
  EXPECT_EQ(RequestsTo("/oauth2/v4/token").size(), 2u);
  EXPECT_EQ(RequestsTo("/registry/v2/projects").size(), 2u);
}

// A later login keeps the clients and their connections; each request
// carries the token of the login in force when it was sent.
// A connection goes back to the pool only after the reply's continuation
// ran, so a login that follows at once may find it still out: over three
// logins some connection must come back, where rebuilt clients open a new
// one every time.
TEST_F(PipelineTest, LoginsKeepTheConnectionsAndSendTheirOwnToken) {
  TestInstance instance(Library());
  for (int login = 0; login < 3; ++login) {
    LogInAndRefresh(instance);
    std::this_thread::sleep_for(100ms);
  }
  const auto tokens = RequestsTo("/oauth2/v4/token");
  const auto listings = RequestsTo("/registry/v2/projects");
  ASSERT_EQ(tokens.size(), 3u);
  ASSERT_EQ(listings.size(), 3u);
  const auto ports = [](const auto& requests) {
    std::set<int> seen;
    for (const auto& request : requests) seen.insert(request.clientPort);
    return seen.size();
  };
  EXPECT_LT(ports(tokens), 3u);
  EXPECT_LT(ports(listings), 3u);
  EXPECT_NE(listings[0].Header("Authorization"), listings[1].Header("Authorization"));
  EXPECT_NE(listings[1].Header("Authorization"), listings[2].Header("Authorization"));
  EXPECT_EQ(tokens[1].Header("Authorization"), "");
}

// From sending to the last byte of the reply, a request ends within the
// time-out, however the service stalls or drips.
TEST_F(PipelineTest, EachRequestEndsWithinTheTimeOut) {
  using Action = storage::FaultRule::Action;
  struct Case {
    const char* name;
    const char* timeout;
    std::string path;
    Action action;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"stalled listing on a pooled connection", "1", "/registry/v2/projects", Action::Stall,
       u"The service did not answer within 1 second."},
      {"dripping listing", "2", "/registry/v2/projects", Action::Drip,
       u"The service did not answer within 2 seconds."},
      {"dripping token reply", "2", "/oauth2/v4/token", Action::Drip,
       u"The service did not answer within 2 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TARNWICK_REQUEST_TIMEOUT", c.timeout, 1);
    TestInstance instance(Library());
    LogIn(instance);
    storage::FaultRule rule = Answer("", c.path, 200, R"({"totalItems":0,"padding":"........"})");
    rule.action = c.action;
    rule.delay = 700ms;  // dripping: 37 bytes take 26 s; stalling: 6 s
    if (c.action == Action::Stall) rule.delay = 6s;
    service_->AddFault(rule);
    const auto start = std::chrono::steady_clock::now();
    if (c.path == "/oauth2/v4/token")
      instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
    else
      instance->Action(ace::Projects_Refresh);
    const double elapsed = SecondsSince(start);
    const double timeout = std::stod(c.timeout);
    EXPECT_GT(elapsed, timeout - 0.3);
    EXPECT_LT(elapsed, timeout + 1.5);
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.expected);
    service_->ClearFaults();
  }
}

// Error replies of any JSON type are read as JSON; only a certificate that
// does not verify is named so, other handshake failures are connection failures.
TEST_F(PipelineTest, FailuresAreNamedForWhatFailed) {
  struct Reply {
    const char* name;
    int status;
    std::string contentType, body;
    std::u16string expected;
  };
  const std::vector<Reply> replies = {
      {"problem+json error", 404, "application/problem+json",
       R"({"error":{"code":404,"message":"No such project"}})", u"HTTP Error 404:\r\nNo such project"},
      {"problem+json refusal", 409, "application/problem+json; charset=utf-8",
       R"({"title":"Conflict"})", u"HTTP Error 409:\r\nConflict"},
      {"+json that does not parse", 200, "application/vnd.listing+JSON", "{\"totalItems\":",
       u"The service's reply is not valid JSON"},
      {"not JSON", 200, "text/plain", "totalItems: 3",
       u"The service's reply is not JSON (Content-Type \"text/plain\")."},
  };
  TestInstance instance(Library());
  LogIn(instance);
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.name);
    storage::FaultRule rule = Answer("GET", "/registry/v2/projects", r.status, r.body);
    rule.contentType = r.contentType;
    service_->AddFault(rule);
    instance->Action(ace::Projects_Refresh);
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.substr(0, r.expected.size()), r.expected) << Narrow(errors[0].message);
  }

  for (const char* answer : {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""}) {
    SCOPED_TRACE(answer);
    RawServer server(answer);
    ::setenv("TARNWICK_SERVICE_ORIGIN", server.Origin().c_str(), 1);
    TestInstance elsewhere(Library());
    elsewhere->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
    const auto errors = elsewhere.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    const std::u16string expected = u"The connection to the service at " + Widen(server.Origin()) + u" failed";
    EXPECT_EQ(errors[0].message.substr(0, expected.size()), expected) << Narrow(errors[0].message);
  }
}

// Each rule of the reply chain at its edges: an "error" member is the
// service's refusal whatever the status; without one, every status from 300
// on (a redirect is never followed) is a refusal named by its reason phrase,
// whatever the body; below 300 the body is read.
TEST_F(PipelineTest, RepliesAtTheEdgesOfEachRuleOfTheChain) {
  const std::string listing = R"({"totalItems":1,"projects":[{"id":"x","numericId":"9","friendlyName":"X"}]})";
  const std::string error = R"({"error":{"code":403,"message":"No access"}})";
  const std::u16string refused = u"HTTP Error 403:\r\nNo access";
  struct Case {
    int status;
    std::string contentType, body;
    std::u16string expected;  // empty: the listing was read
  };
  const std::vector<Case> cases = {
      {299, "application/json", listing, u""},
      {300, "application/json", listing, u"HTTP Error 300:\r\nMultiple Choice"},
      {399, "application/json", listing, u"HTTP Error 399:\r\nInternal Server Error"},
      {399, "application/json", error, refused},
      {400, "application/json", "{}", u"HTTP Error 400:\r\nBad Request"},
      {400, "", "", u"HTTP Error 400:\r\nBad Request"},
      {400, "application/json", listing, u"HTTP Error 400:\r\nBad Request"},
      {400, "application/json", error, refused},
      {401, "text/html", "<p>who?</p>", u"HTTP Error 401:\r\nUnauthorized"},
      {499, "application/json", "{}", u"HTTP Error 499:\r\nInternal Server Error"},
      {500, "application/json", "{}", u"HTTP Error 500:\r\nInternal Server Error"},
      {500, "application/json", error, refused},
      {599, "application/json", listing, u"HTTP Error 599:\r\nInternal Server Error"},
      {200, "application/json", error, refused},
      {200, "application/json", listing, u""},
      // The host copies a text up to its first zero: the message arrives whole.
      {403, "application/json", R"({"error":{"code":403,"message":"No\u0000access"}})",
       u"HTTP Error 403:\r\nNo\uFFFDaccess"},
  };
  TestInstance instance(Library());
  LogIn(instance);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    instance->Action(ace::Projects_Refresh);  // three projects before each case
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    storage::FaultRule rule = Answer("GET", "/registry/v2/projects", c.status, c.body);
    rule.contentType = c.contentType;
    service_->AddFault(rule);
    instance->Action(ace::Projects_Refresh);
    if (c.expected.empty()) {
      EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
      EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 1);
    } else {
      EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{c.expected, kRefreshText}}));
      EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
    }
  }
}

// A reply read into memory holds at most its limit: one that declares more is
// refused before its body is read, one without a length is cut off where it
// passes the limit. Either way one error event that names the limit, the
// model as it was, and the connection closed: the service's flood ends, and
// the next request goes out on another connection.
TEST_F(PipelineTest, RepliesPastTheirLimitAreRefusedOrCutOff) {
  ::setenv("TARNWICK_LIST_REPLY_LIMIT", "262144", 1);
  // Nothing here waits for a time-out: a loaded machine must not turn a reply into one.
  ::setenv("TARNWICK_REQUEST_TIMEOUT", "60", 1);
  // A JSON text of exactly `size` bytes.
  const auto padded = [](const std::string& members, std::uint64_t size) {
    const std::string start = "{" + members + ",\"pad\":\"", end = "\"}";
    return start + std::string(size - start.size() - end.size(), '.') + end;
  };
  struct Reader {
    const char* name;
    std::string path;
    std::u16string actionText;
    std::uint64_t limit;
    std::u16string limitText;
    std::string members;  // of a reply that succeeds, or "" when none is tried
    int projectsAfterSuccess;
    std::function<void(TestInstance&)> run;
  };
  const std::vector<Reader> readers = {
      {"token reply", "/oauth2/v4/token", kLoginText, 64 * 1024, u"65536 bytes (64 KiB)",
       R"("access_token":"abc","expires_in":3600)", 0,
       [this](TestInstance& i) {
         i->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
       }},
      {"project list", "/registry/v2/projects", kRefreshText, 256 * 1024,
       u"262144 bytes (256 KiB, set by TARNWICK_LIST_REPLY_LIMIT)",
       R"("totalItems":1,"projects":[{"id":"x","numericId":"9","friendlyName":"X"}])", 1,
       [](TestInstance& i) { i->Action(ace::Projects_Refresh); }},
      {"bucket record", "/storage/v1/b/unlisted", u"Selecting bucket by name", 1024 * 1024,
       u"1048576 bytes (1 MiB)", "", 0,
       [](TestInstance& i) {
         i->Action(ace::Project_SelectByName, {u"Production"});
         i->Action(ace::Bucket_SelectByName, {u"unlisted"});
       }},
  };
  struct Shape {
    const char* name;
    bool chunked;
    std::uint64_t bytes;  // sent in all; 0: the reader's limit and `pastLimit` more
    int pastLimit;
  };
  const std::vector<Shape> shapes = {
      {"declared far past", false, 3000000000, 0}, {"chunked without end", true, storage::FaultRule::kEndless, 0},
      {"declared just within", false, 0, 0},       {"declared just past", false, 0, 1},
      {"chunked just within", true, 0, 0},         {"chunked just past", true, 0, 1},
  };
  TestInstance instance(Library());
  for (const Reader& reader : readers)
    for (const Shape& shape : shapes) {
      const bool nearLimit = shape.bytes == 0, succeeds = nearLimit && shape.pastLimit == 0;
      if (succeeds && reader.members.empty()) continue;
      SCOPED_TRACE(std::string(reader.name) + " / " + shape.name);
      LogInAndRefresh(instance);
      storage::FaultRule rule = Answer("", reader.path, 200, "");
      rule.action = storage::FaultRule::Action::Flood;
      rule.chunked = shape.chunked;
      rule.floodBytes = nearLimit ? reader.limit + shape.pastLimit : shape.bytes;
      // Near the limit: a reply that would succeed but for its length.
      rule.body = nearLimit && !reader.members.empty() ? padded(reader.members, rule.floodBytes)
                                                       : std::string(1000, '[');
      service_->AddFault(rule);
      reader.run(instance);
      // A bucket's selection returns before its reply: its event is waited for.
      const auto errors = succeeds ? instance.TakeErrors() : instance.WaitForErrors(1);
      if (succeeds) {
        EXPECT_EQ(errors, std::vector<ReportedError>{});
        EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), reader.projectsAfterSuccess);
        continue;
      }
      const std::u16string expected =
          shape.chunked ? u"The service's reply is too large: it was cut off after " + reader.limitText +
                              u", the most that are read for it."
                        : u"The service's reply is too large: it declares " +
                              Widen(std::to_string(rule.floodBytes)) + u" bytes, and at most " +
                              reader.limitText + u" are read for it.";
      EXPECT_EQ(errors, (std::vector<ReportedError>{{expected, reader.actionText}}));
      EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
      EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 0);
      EXPECT_TRUE(instance.WaitUntil([this] { return service_->FloodsRunning() == 0; }, 60s));
      const int floodedOn = RequestsTo(reader.path).back().clientPort;
      service_->ClearRequests();
      reader.run(instance);
      // The service's own answer: for the unlisted bucket an error, whose event is waited
      // for (it would otherwise reach the next case).
      if (reader.members.empty()) instance.WaitForErrors(1);
      else instance.TakeErrors();
      ASSERT_FALSE(RequestsTo(reader.path).empty());
      EXPECT_NE(RequestsTo(reader.path).front().clientPort, floodedOn);
    }
}

// A page of a list is held to the list ceiling, not to the 1 MiB of one
// record: a bucket page and an object page past 1 MiB (and well within the
// list's 16 MiB) each list whole.
TEST_F(PipelineTest, ListPagesPastOneRecordsCeilingListWhole) {
  TestInstance instance(Library());
  LogInWithBuckets(instance, {"gallery"});
  const std::string pad(1000, 'p');
  std::string buckets = R"({"kind":"storage#buckets","items":[)";
  for (int i = 0; i < 1200; ++i) {
    const std::string name = "page-bucket-" + std::to_string(i);
    buckets += std::string(i ? "," : "") + R"({"kind":"storage#bucket","id":")" + name +
               R"(","selfLink":"https://example.invalid/b/)" + name + R"(","projectNumber":"1001",)" +
               R"("name":")" + name + R"(","timeCreated":"2027-01-01T00:00:00.000Z","location":"US",)" +
               R"("labels":{"pad":")" + pad + R"("}})";
  }
  buckets += "]}";
  ASSERT_GT(buckets.size(), 1024u * 1024u);
  service_->AddFault(Answer("GET", "/storage/v1/b", 200, buckets));
  instance->Action(ace::Buckets_Refresh);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 1200);

  service_->ClearFaults();
  instance->Action(ace::Buckets_Refresh);
  instance->Action(ace::Bucket_SelectByName, {u"gallery"});
  // 200 objects with 8,000 bytes of metadata each: a page of 1.7 MB.
  const std::string note(8000, 'n');
  std::string objects = R"({"kind":"storage#objects","items":[)";
  for (int i = 0; i < 200; ++i) {
    const std::string name = "shot-" + std::to_string(i);
    objects += std::string(i ? "," : "") + R"({"kind":"storage#object","id":"gallery/)" + name +
               R"(/1","selfLink":"https://example.invalid/b/gallery/o/)" + name + R"(","name":")" +
               name + R"(","bucket":"gallery","timeCreated":"2027-01-01T00:00:00.000Z",)" +
               R"("size":"5","md5Hash":"XUFAKrxLKna5cZ2REBfFkg==","crc32c":"mnG7TA==",)" +
               R"("contentType":"text/plain","metadata":{"note":")" + note + R"("}})";
  }
  objects += "]}";
  ASSERT_GT(objects.size(), 1024u * 1024u);
  service_->AddFault(Answer("GET", "/storage/v1/b/gallery/o", 200, objects));
  instance->Action(ace::Objects_Refresh);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(instance->ExpressionInt(ace::Bucket_ObjectCount), 200);
}

TEST_F(PipelineTest, AnOriginThatIsNotHttpsIsReportedAndNothingIsSent) {
  std::string origin = service_->Origin();
  origin.replace(0, 5, "http");
  ::setenv("TARNWICK_SERVICE_ORIGIN", origin.c_str(), 1);
  TestInstance instance(Library());
  instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"The service origin \"" + Widen(origin) +
                     u"\" is not an HTTPS origin; check TARNWICK_SERVICE_ORIGIN.",
                 kLoginText}}));
  EXPECT_TRUE(service_->Requests().empty());
}

// An origin with more than scheme, host and port is refused without being
// repeated: what it holds may be a password.
TEST_F(PipelineTest, AnOriginWithMoreThanItsHostIsRefusedUnrepeated) {
  const std::string origin = service_->Origin();
  const std::u16string refused =
      u"The service origin holds more than the scheme, host and port of an HTTPS address (a user name, password, "
      u"path or query); check TARNWICK_SERVICE_ORIGIN.";
  for (const std::string& given : {"https://runner:s3cret-pass@" + origin.substr(8), origin + "/storage?key=s3cret",
                                   origin + "/?key=s3cret", origin + "#s3cret"}) {
    SCOPED_TRACE(given);
    ::setenv("TARNWICK_SERVICE_ORIGIN", given.c_str(), 1);
    TestInstance instance(Library());
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(kEmail), u"read-only"});
    EXPECT_EQ(instance.TakeErrors(), (std::vector<ReportedError>{{refused, kLoginText}}));
  }
  EXPECT_TRUE(service_->Requests().empty());
}
