// The local storage service driven over real HTTPS the way the extension
// drives it: token exchange, bearer token, buckets, objects, rewrite, and the
// test seams (request log, fault rules).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Internal.h"
#include "LocalStorageService.h"
#include "TlsServer.h"
#include "TokenSigning.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using storage_client::Base64Url;
using storage_client::SignRs256;
using storage_client::SignRs256Pem;

// A query value percent-encoded, as clients put the service's tokens into a query.
std::string Encoded(const std::string& value) {
  // Percent-encoding takes two hex digits for a byte, the high four bits first: '/' is 0x2F, so c
  // >> 4 picks '2' and c & 15 picks 'F', giving "%2F".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned char because isalnum is undefined for negative values and a
  // negative c >> 4 would index before kHex. The characters let through unchanged are letters,
  // digits and the four marks tested here; '+', '/' and '=' are all encoded, which page and
  // rewrite tokens rely on.
  for (const unsigned char c : value)
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  return out;
}

// The two accounts that SetUp creates. This one may write, so LogIn, Claims and Assertion take it
// as their default.
constexpr char kEmail[] = "runner@storage-test.example";
// The second account is created read-only. Tests use it to show that a full_control scope does not
// lift the account's own limit, and as the owner of a key that must not verify another account's
// claims.
constexpr char kReader[] = "reader@storage-test.example";


// EVP_EncodeBlock writes four characters for every three bytes begun and then a NUL, so the buffer
// is one longer than the text and is cut to the returned length, which leaves the NUL out. For the
// 16 bytes of an MD5 the buffer is 4 * 6 + 1 = 25 and the result 24 characters; an empty input
// gives an empty string.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

// The form in which the service reports md5Hash: Base64 of the raw digest bytes, not of their hex
// text. EVP_Digest sets length to the 16 bytes that MD5 fills of the larger buffer.
std::string Md5Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return Base64(std::string(reinterpret_cast<char*>(digest), length));
}


// The fixture runs the service inside the test process on a data directory of its own and talks to
// it over TLS like an outside client. The helpers build on one another: Claims and Assertion make
// a signed login, LogIn turns it into a bearer token, Call sends a request with that token, and
// CallJson, MakeBucket and Upload check the status as well. They ask service_ for its port and CA
// file at each use, so they go on working after Start has replaced the service.
class StorageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the directories of tests that run at the same time
    // in several processes apart.
    directory_ = std::filesystem::temp_directory_path() /
                 ("tarnwick-storage-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory of the same name can be left from an earlier run that ended before TearDown; its
    // catalogue would otherwise bring old buckets and accounts into this test.
    std::filesystem::remove_all(directory_);
    Start();
    service_->AddProject("alpha-1", "1001", "Production");
    service_->AddProject("beta-2", "1002", "Prototype");
    // Neither account is given this third project, so the tests can check that it is left out of
    // listings and refused when it is asked for by name.
    service_->AddProject("hidden-3", "1003", "Somebody else's");
    AddAccount(kEmail, false);
    AddAccount(kReader, true);
  }
  // The service goes first, because it still works with files in the directory. The removal takes
  // an error_code so that a failure to delete does not throw out of TearDown.
  void TearDown() override {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  void Start(storage::CertificateKind kind = storage::CertificateKind::Trusted,
             std::vector<std::string> extraAudiences = {}, std::chrono::seconds keepAlive = 5s) {
    // Start also serves as a restart. The running service is destroyed before the next one is made
    // on the same data directory; assigning the new one straight to service_ would have both alive
    // for a moment. What a caller took from the old service, such as its port or origin, may no
    // longer hold afterwards.
    service_.reset();
    storage::ServiceOptions options;
    options.dataDirectory = directory_ / "data";
    options.certificate = kind;
    options.extraAudiences = std::move(extraAudiences);
    options.keepAlive = keepAlive;
    service_ = std::make_unique<storage::LocalStorageService>(options);
    service_->Start();
  }

  // The service writes the account's key to KeyFile(email), where Assertion later finds it. Adding
  // an email that exists changes that account, which is how a test makes a writing account
  // read-only while one of its tokens is in use.
  void AddAccount(const std::string& email, bool readOnly) {
    storage::AccountOptions account;
    account.email = email;
    account.projectIds = {"alpha-1", "beta-2"};
    account.keyFile = KeyFile(email);
    account.readOnly = readOnly;
    service_->AddServiceAccount(account);
  }

  // AddAccount and Assertion both go through this path. An account made in another way, with its
  // key elsewhere, has to sign its claims itself, as the command line test does.
  std::filesystem::path KeyFile(const std::string& email) const { return directory_ / (email + ".p12"); }

  // A new client for the service as it is now, trusting nothing but the service's own CA file.
  // Tests that need one connection to last over several requests keep the client and turn
  // keep-alive on.
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->Port());
    client->set_ca_cert_path(service_->CaFile().c_str());
    client->enable_server_certificate_verification(true);
    // Targets are passed already percent-encoded. With the library's own encoding off they go out
    // as written, which the deliberately broken ones such as "sturdy%zzbucket" depend on.
    client->set_url_encode(false);
    client->set_read_timeout(30, 0);
    return client;
  }

  // A signed assertion; the claims can be changed before signing.
  std::string Assertion(json claims, const std::string& email = kEmail) const {
    // The first part is a fixed, already encoded token header. The signature covers the header,
    // the dot and the encoded claims exactly as they are sent, so the same string is signed here
    // and then put in front of the signature.
    const std::string input = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + Base64Url(claims.dump());
    return input + "." + Base64Url(SignRs256(KeyFile(email), input));
  }
  // Claims that the service accepts as they stand, for tests to spoil one at a time. The lifetime
  // is exactly the longest allowed: exp - iat is 3600, and the tests show that 3601 is refused.
  // The scope claim holds two scopes separated by a space, of which the first decides between
  // reading and writing.
  json Claims(const std::string& email = kEmail, const std::string& scope = "full_control") const {
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string origin = service_->Origin();
    return {{"aud", origin + "/oauth2/v4/token"}, {"exp", now + 3600}, {"iat", now}, {"iss", email},
            {"scope", origin + "/auth/devstorage." + scope + " " + origin + "/auth/cloud-platform"}};
  }
  // The assertion goes into the form unencoded, since base64url text and the dots between its
  // parts have no character that a form would change. The colons of the grant type are written as
  // %3A.
  httplib::Result PostToken(const std::string& assertion) const {
    return Client()->Post("/oauth2/v4/token",
                          "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion,
                          "application/x-www-form-urlencoded");
  }
  // The check is an EXPECT because ASSERT macros work only in functions that return nothing. A
  // refused login therefore also returns, with an empty token, and Call then sends no
  // Authorization header.
  std::string LogIn(const std::string& email = kEmail, const std::string& scope = "full_control") const {
    auto reply = PostToken(Assertion(Claims(email, scope), email));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? json::parse(reply->body).value("access_token", "") : "";
  }

  // A request with the bearer token; the body, when given, is sent with its type.
  httplib::Result Call(const std::string& method, const std::string& target, const std::string& token,
                       const std::string& body = "", const std::string& type = "application/json") const {
    httplib::Headers headers;
    // An empty token means no Authorization header at all, which differs from sending an unknown
    // token; the route test checks both.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto client = Client();
    // Bodies are passed on for POST, PATCH and PUT alone; for GET and DELETE the body and type
    // arguments are dropped.
    if (method == "GET") return client->Get(target.c_str(), headers);
    if (method == "DELETE") return client->Delete(target.c_str(), headers);
    if (method == "POST") return client->Post(target.c_str(), headers, body, type.c_str());
    if (method == "PATCH") return client->Patch(target.c_str(), headers, body, type.c_str());
    // Whatever method was not matched above goes out as PUT, so a mistyped method name would show
    // up as a PUT and not as an error of this helper.
    return client->Put(target.c_str(), headers, body, type.c_str());
  }
  // Checks the status and returns the parsed body. A missing reply is recorded as a failure and
  // gives a null value, so the caller runs on.
  json CallJson(const std::string& method, const std::string& target, const std::string& token,
                const std::string& body = "", int expected = 200) const {
    auto reply = Call(method, target, token, body);
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no reply";
      return {};
    }
    EXPECT_EQ(reply->status, expected) << method << " " << target << ": " << reply->body;
    // A reply without a body, such as a 204, becomes null and is not handed to the parser, which
    // would throw on empty text.
    return reply->body.empty() ? json() : json::parse(reply->body);
  }
  // Creates a bucket in location US with class STANDARD; tests that depend on another class or on
  // versioning send their own request. A refusal fails the test through CallJson's check for 200.
  void MakeBucket(const std::string& token, const std::string& name, const std::string& project = "alpha-1") const {
    CallJson("POST", "/storage/v1/b?projection=full&project=" + project, token,
             json{{"kind", "storage#bucket"}, {"name", name}, {"location", "US"}, {"storageClass", "STANDARD"}}.dump());
  }
  // Sends the bytes as a media upload and returns the object the service describes. The name goes
  // into the query as given, so callers encode it themselves: "notes%2Fa%20b.txt" stores "notes/a
  // b.txt".
  json Upload(const std::string& token, const std::string& bucket, const std::string& encodedName,
              const std::string& bytes, const std::string& type = "text/plain") const {
    auto reply = Call("POST", "/upload/storage/v1/b/" + bucket + "/o?uploadType=media&name=" + encodedName, token,
                      bytes, type);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? json::parse(reply->body) : json();
  }

  // Holds the service's data directory, "data", and beside it the key files, so that removing this
  // one directory clears up after the test.
  std::filesystem::path directory_;
  // Held by pointer because Start destroys and rebuilds the service within a test.
  std::unique_ptr<storage::LocalStorageService> service_;
};

// The ASSERTs in here end this helper and not the test that called it, so a caller that goes on to
// use the reply still needs a check of its own. The content type is compared by its start, which
// leaves room for a charset.
void ExpectErrorObject(const httplib::Result& reply, int status) {
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, status) << reply->body;
  EXPECT_EQ(reply->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  // Parsing without exceptions gives a discarded value for text that is not JSON, and that fails
  // the is_object check below with the body shown.
  const json body = json::parse(reply->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply->body;
  EXPECT_EQ(body["error"]["code"], status) << reply->body;
  EXPECT_TRUE(body["error"]["message"].is_string());
  EXPECT_TRUE(body["error"]["errors"].is_array());
}

}  // namespace

// Each refused assertion starts from a login that would be accepted and is spoiled in one place,
// so the refusal can be put down to that place. The valid form is then shown to work with the
// localhost audience, which keeps the refusals from passing merely because logins fail in general.
TEST_F(StorageServiceTest, TokenEndpointChecksEveryClaim) {
  const std::string origin = service_->Origin();
  const long long now = static_cast<long long>(std::time(nullptr));
  // Lays the given claims over a fresh valid set: members with the same key are replaced, the
  // others stay. The result is signed properly, so the signature is not what gets such a case
  // refused.
  auto with = [&](json changes) {
    json claims = Claims();
    claims.update(changes);
    return Assertion(claims);
  };
  std::string tampered = Assertion(Claims());
  // The fifth character from the end lies in a full group of four, where every bit belongs to the
  // signature. The last character can carry padding bits, and a change there might decode to the
  // same bytes. Choosing 'B' when the character is already 'A' makes sure that something changes.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  const std::string othersKey = [&] {  // claims of one account signed with the other's key
    // The claims name the default account, while the signature below is made with the reader's
    // key: a sound signature, only by the wrong signer.
    const std::string input = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + Base64Url(Claims().dump());
    return input + "." + Base64Url(SignRs256(KeyFile(kReader), input));
  }();
  struct Case {
    const char* name;
    std::string assertion;
    const char* error;
  };
  // The time cases are kept apart. "expired" lasted a correct hour that is over, "longer than an
  // hour" exceeds the limit by one second, and "issued in the future" lasts just 3000 seconds, so
  // its start is the sole thing wrong with it. An unknown scope has an error name of its own,
  // invalid_scope.
  const std::vector<Case> cases = {
      {"bad signature", tampered, "invalid_grant"},
      {"signed by another key", othersKey, "invalid_grant"},
      {"wrong audience", with({{"aud", origin + "/token"}}), "invalid_grant"},
      {"plain http audience", with({{"aud", "http://127.0.0.1:" + std::to_string(service_->Port()) + "/oauth2/v4/token"}}),
       "invalid_grant"},
      {"expired", with({{"iat", now - 7200}, {"exp", now - 3600}}), "invalid_grant"},
      {"longer than an hour", with({{"iat", now}, {"exp", now + 3601}}), "invalid_grant"},
      {"issued in the future", with({{"iat", now + 3000}, {"exp", now + 6000}}),
       "invalid_grant"},
      {"exp as text", with({{"exp", std::to_string(now + 3600)}}), "invalid_grant"},
      {"unknown account", with({{"iss", "stranger@storage-test.example"}}), "invalid_grant"},
      {"unknown scope", with({{"scope", origin + "/auth/devstorage.everything"}}), "invalid_scope"},
      {"not a token", "abc.def", "invalid_grant"},
  };
  // Keeps the whole reply body under the case's name, so that refusals can be compared with one
  // another after the loop.
  std::map<std::string, std::string> descriptions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = PostToken(c.assertion);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    const json body = json::parse(reply->body);
    EXPECT_EQ(body.value("error", ""), c.error);
    // The null default makes a missing description fail the is_string check; reading the member
    // directly from a const value would not be a defined way to find out that it is absent.
    EXPECT_TRUE(body.value("error_description", json()).is_string());
    descriptions[c.name] = reply->body;
  }
  // The refusals do not tell which accounts exist.
  EXPECT_EQ(descriptions["unknown account"], descriptions["bad signature"]);
  // The bodies must be equal byte for byte: a different wording for a known account with a wrong
  // key would tell the two situations apart.
  EXPECT_EQ(descriptions["unknown account"], descriptions["signed by another key"]);
  // A form with another grant type is refused before it matters that its assertion is no token.
  auto wrongGrant = Client()->Post("/oauth2/v4/token", "grant_type=password&assertion=x",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrongGrant);
  EXPECT_EQ(wrongGrant->status, 400);

  // The localhost form of the origin is accepted as the audience too.
  json localhost = Claims();
  // Only the host part differs from the usual audience; scheme, port and path stay those of the
  // running service.
  localhost["aud"] = "https://localhost:" + std::to_string(service_->Port()) + "/oauth2/v4/token";
  auto reply = PostToken(Assertion(localhost));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json token = json::parse(reply->body);
  EXPECT_TRUE(token["access_token"].is_string());
  EXPECT_EQ(token["expires_in"], 3600);
  EXPECT_EQ(token["token_type"], "Bearer");
  // A further login gets a token of its own and is not handed the earlier one again.
  EXPECT_NE(token["access_token"], json::parse(PostToken(Assertion(Claims()))->body)["access_token"]);
}

// A login library that signs for its own token address gets in only where the service
// names that address as an extra audience; every other claim is checked as ever, and the
// scopes may name the origin of the service the library was made for.
TEST_F(StorageServiceTest, ExtraAudiencesAreAcceptedOnlyWhereConfigured) {
  const std::string extra = "https://login.elsewhere.example/token";
  const std::string elsewhere = "https://apis.elsewhere.example/auth/";
  const long long now = static_cast<long long>(std::time(nullptr));
  // The base case here is the outside library's login: audience and scopes both name other hosts,
  // while the issuer and the signing key are still the local account's.
  auto with = [&](json changes, const std::string& email = kEmail) {
    json claims = Claims(email);
    claims["aud"] = extra;
    claims["scope"] = elsewhere + "devstorage.read_write " + elsewhere + "cloud-platform";
    // with({}) passes a null json, and update() throws on a value that is not an object, so null
    // is taken to mean no changes.
    if (!changes.is_null()) claims.update(changes);
    return Assertion(claims, email);
  };
  // Boils a login down to one word for the table: an empty string when a token came, "no reply"
  // when nothing came, otherwise the error name, or "?" for a refusal that has none.
  auto error = [&](const std::string& assertion) {
    auto reply = PostToken(assertion);
    if (!reply) return std::string("no reply");
    return reply->status == 200 ? std::string() : json::parse(reply->body).value("error", "?");
  };
  EXPECT_EQ(error(with({})), "invalid_grant");  // not configured

  // The address stands second in the list, so a service that looked at the first entry alone would
  // fail. The accounts are read back from the data directory, and the assertions are built after
  // this restart because Claims uses the new service's origin.
  Start(storage::CertificateKind::Trusted, {"https://other.example/token", extra});
  std::string tampered = with({});
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string assertion;
    const char* error;  // "" for a token
  };
  // The table separates two rules. A login for the extra audience may use scopes of another https
  // origin or of the service itself, while a login for the service's own audience may not use the
  // other origin's scopes, as the last entry shows. Signature, account, times and scope names are
  // checked in both.
  const std::vector<Case> cases = {
      {"extra audience, scopes of elsewhere", with({}), ""},
      {"extra audience, the service's scopes", with({{"scope", service_->Origin() + "/auth/devstorage.full_control"}}), ""},
      {"the service's audience", Assertion(Claims()), ""},
      {"an audience not named", with({{"aud", "https://login.elsewhere.example/other"}}), "invalid_grant"},
      {"bad signature", tampered, "invalid_grant"},
      {"unknown account", with({{"iss", "stranger@storage-test.example"}}), "invalid_grant"},
      {"expired", with({{"iat", now - 7200}, {"exp", now - 3600}}), "invalid_grant"},
      {"longer than an hour", with({{"iat", now}, {"exp", now + 3601}}), "invalid_grant"},
      {"issued in the future", with({{"iat", now + 3000}, {"exp", now + 6000}}), "invalid_grant"},
      {"unknown scope", with({{"scope", elsewhere + "devstorage.everything"}}), "invalid_scope"},
      {"plain http scope", with({{"scope", "http://apis.elsewhere.example/auth/devstorage.read_write"}}), "invalid_scope"},
      {"no scope", with({{"scope", ""}}), "invalid_scope"},
      {"the service's audience, scopes of elsewhere",
       [&] {
         // This case starts from Claims() and not from with(), since with() would set the extra
         // audience; here the audience is the service's and only the scope is foreign.
         json claims = Claims();
         claims["scope"] = elsewhere + "devstorage.read_write";
         return Assertion(claims);
       }(),
       "invalid_scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.assertion), c.error);
  }

  // The token grants what the scopes and the account allow.
  auto token = [&](const std::string& assertion) {
    // A refused login gives an empty token, and the request made with it then goes out without one
    // and fails its own check.
    auto reply = PostToken(assertion);
    return reply && reply->status == 200 ? json::parse(reply->body).value("access_token", "") : "";
  };
  // The scope read_write from the other origin is enough to create a bucket, so the token carries
  // real rights and is not merely issued.
  CallJson("POST", "/storage/v1/b?project=alpha-1", token(with({})), R"({"name":"elsewhere-bucket"})");
  // The same audience with a read-only scope: the bucket can be read with this token, but the
  // DELETE that follows is refused with 403.
  const std::string reading = token(with({{"scope", elsewhere + "devstorage.read_only"}}));
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/elsewhere-bucket", reading)["name"], "elsewhere-bucket");
  ExpectErrorObject(Call("DELETE", "/storage/v1/b/elsewhere-bucket", reading), 403);
  // Here the scope allows writing but the account does not; the narrower of the two decides.
  ExpectErrorObject(Call("DELETE", "/storage/v1/b/elsewhere-bucket", token(with({}, kReader))), 403);

  // The program's serve option names them the same way, as a comma-separated list.
  int out[2];
  // The program chooses its own port, so the test has to learn it from what the program prints.
  // This pipe becomes the child's standard output.
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child has no use for the reading end and closes its copy; the writing end has just become
  // its descriptor 1.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The program works on the data directory of the service that is still running in this process,
  // so it knows the same accounts and keys. The tested address again stands second in the list.
  const std::string data = (directory_ / "data").string(), audiences = "https://other.example/token," + extra;
  const char* argv[] = {TARNWICK_STORAGE_PROGRAM, "serve", "--data", data.c_str(), "--port", "0",
                        "--extra-audience", audiences.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  // A read can return part of a line, so the text is gathered until the origin line has come and
  // ends in a line feed. The parent has closed its own writing end, so a child that exits early
  // gives end of file and breaks the loop instead of blocking it.
  for (ssize_t count; printed.find("origin: ") == std::string::npos || printed.back() != '\n';) {
    if ((count = ::read(out[0], buffer, sizeof buffer)) <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(out[0]);
  const std::size_t at = printed.find("origin: https://127.0.0.1:");
  // The text searched for is 26 characters long, so the digits of the port follow directly. When
  // the line never came the port is 0, the request fails, and the check below prints what the
  // program wrote.
  const int port = at == std::string::npos ? 0 : std::atoi(printed.c_str() + at + 26);
  httplib::SSLClient program("127.0.0.1", port);
  // Both services use one data directory and with it one CA, so the CA file of the service in this
  // process also vouches for the program's certificate.
  program.set_ca_cert_path(service_->CaFile().c_str());
  program.enable_server_certificate_verification(true);
  // The same assertion suits both services, because with({}) names the outside audience and scopes
  // and nothing that contains a port.
  auto reply = program.Post("/oauth2/v4/token",
                            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + with({}),
                            "application/x-www-form-urlencoded");
  ::kill(child, SIGTERM);
  // The child is ended and waited for before the reply is checked. An ASSERT that failed earlier
  // would return from the test and leave the program running.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(reply) << printed;
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The program must leave by its own exit with code 0 when it gets SIGTERM; being killed by the
  // signal would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Separates the two kinds of refusal: 401 when the request carries no token the service accepts,
// 403 when the token is good but may not write.
TEST_F(StorageServiceTest, RoutesNeedALiveBearerTokenAndReadOnlyTokensOnlyRead) {
  // The two calls cover a missing Authorization header and one whose token is not in the service's
  // form.
  ExpectErrorObject(Call("GET", "/registry/v2/projects", ""), 401);
  ExpectErrorObject(Call("GET", "/storage/v1/b?project=alpha-1", "not-a-token"), 401);

  const std::string writer = LogIn();
  // A token whose signature is missing, cut short or another token's is refused.
  const std::string signature = writer.substr(writer.rfind('.') + 1), signedPart = writer.substr(0, writer.rfind('.'));
  // A genuine signature of the same service, made for another token's content. It is refused
  // because a signature must belong to the part in front of it.
  const std::string othersSignature = [&] {
    const std::string other = LogIn(kReader);
    return other.substr(other.rfind('.') + 1);
  }();
  // The variants run from no signature, with and without its dot, over signatures cut by one
  // character, to half and to a single character, to another token's, one with a character too
  // many and one behind a doubled dot. A comparison over the shorter length alone would let the
  // cut ones through.
  for (const std::string& forged : {signedPart + ".", signedPart, signedPart + "." + signature.substr(0, signature.size() - 1),
                                    signedPart + "." + signature.substr(0, signature.size() / 2),
                                    signedPart + "." + signature.substr(0, 1), signedPart + "." + othersSignature,
                                    signedPart + "." + signature + "A", signedPart + ".." + signature}) {
    SCOPED_TRACE(forged);
    ExpectErrorObject(Call("GET", "/registry/v2/projects", forged), 401);
  }
  MakeBucket(writer, "shared-bucket");
  // Two ways to end up with reading rights only: a writing account that asks for the read_only
  // scope, and a read-only account that asks for full_control. Both must behave alike on the calls
  // below.
  for (const auto& [email, scope] : {std::pair<std::string, std::string>{kEmail, "read_only"},
                                     {kReader, "full_control"}}) {
    SCOPED_TRACE(email + " " + scope);
    const std::string reader = LogIn(email, scope);
    CallJson("GET", "/storage/v1/b/shared-bucket", reader);
    ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", reader, R"({"name":"reader-bucket"})"), 403);
    ExpectErrorObject(Call("POST", "/upload/storage/v1/b/shared-bucket/o?uploadType=media&name=x", reader, "x",
                           "text/plain"),
                      403);
    ExpectErrorObject(Call("DELETE", "/storage/v1/b/shared-bucket", reader), 403);
  }
  // read_write counts as writing.
  MakeBucket(LogIn(kEmail, "read_write"), "written-bucket");
  // Only the bearer scheme carries a token.
  for (const char* scheme : {"Basic ", "Digest ", "Bearer"}) {
    SCOPED_TRACE(scheme);
    // The last entry in the list has no space after "Bearer", so the scheme and the token run
    // together into one word, which is no bearer credential either.
    ExpectErrorObject(Client()->Get("/registry/v2/projects", {{"Authorization", scheme + writer}}), 401);
  }
  // A token follows its account: made read-only since, it writes nothing; removed, it is refused.
  const std::string reader = LogIn(kReader);
  // The writer's token was issued while the account could write. It is still accepted as a token,
  // hence 403 and not 401, but the account's present state decides what it may do.
  AddAccount(kEmail, true);
  ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", writer, R"({"name":"late-bucket"})"), 403);
  // The account is removed behind the service's back, straight from its database with the sqlite3
  // command line tool, which must therefore be installed. Deleting the row is enough for the next
  // request to be refused, so the service may not keep its own idea of which accounts exist.
  ASSERT_EQ(std::system(("sqlite3 " + (directory_ / "data" / "storage.db").string() + " \"DELETE FROM accounts WHERE email = '" +
                         kReader + "'\"").c_str()),
            0);
  // With the account gone the token stands for nobody, so even a read gets 401.
  ExpectErrorObject(Call("GET", "/storage/v1/b/shared-bucket", reader), 401);
}

// SetUp made three projects and gave the account two. The count and the list must agree on two,
// and the numeric id comes back as the text it was entered as.
TEST_F(StorageServiceTest, ListsTheProjectsTheAccountSees) {
  const json listing = CallJson("GET", "/registry/v2/projects", LogIn());
  EXPECT_EQ(listing["totalItems"], 2);
  ASSERT_EQ(listing["projects"].size(), 2u);
  const json& first = listing["projects"][0];
  EXPECT_EQ(first["id"], "alpha-1");
  EXPECT_EQ(first["numericId"], "1001");
  EXPECT_EQ(first["friendlyName"], "Production");
  EXPECT_EQ(first["projectReference"]["projectId"], "alpha-1");
  EXPECT_TRUE(first["kind"].is_string());
  EXPECT_EQ(listing["projects"][1]["id"], "beta-2");

  // A project the account does not see stays out of reach.
  ExpectErrorObject(Call("GET", "/storage/v1/b?project=hidden-3", LogIn()), 403);
}

// Follows one bucket through creation, patches, access entries and deletion. The steps build on
// one another: the metageneration checked halfway depends on how many patches succeeded before it.
TEST_F(StorageServiceTest, BucketsFromCreationToDeletion) {
  const std::string token = LogIn();
  const std::string name = "my-bucket_01";
  // projection=full asks for the ACL and the owner in the reply; the same bucket read without it
  // further down has neither.
  json bucket = CallJson("POST", "/storage/v1/b?projection=full&project=alpha-1", token,
                         json{{"kind", "storage#bucket"}, {"name", name}, {"location", "EU"},
                              {"storageClass", "NEARLINE"}}.dump());
  EXPECT_EQ(bucket["name"], name);
  EXPECT_EQ(bucket["id"], name);
  // The project's number, not its id, appears here and in the name of the owners' group: "1001" as
  // given to AddProject for alpha-1.
  EXPECT_EQ(bucket["projectNumber"], "1001");
  EXPECT_EQ(bucket["location"], "EU");
  EXPECT_EQ(bucket["storageClass"], "NEARLINE");
  EXPECT_EQ(bucket["selfLink"], service_->Origin() + "/storage/v1/b/" + name);
  EXPECT_EQ(bucket["owner"]["entity"], "project-owners-1001");
  EXPECT_EQ(bucket["acl"][0]["entity"], "project-owners-1001");
  EXPECT_EQ(bucket["acl"][0]["role"], "OWNER");
  EXPECT_EQ(bucket["timeCreated"].get<std::string>().size(), 24u);  // 2024-01-02T03:04:05.678Z
  EXPECT_EQ(bucket["timeCreated"].get<std::string>().back(), 'Z');

  // Among the names refused are one of two characters, one with capitals, one that starts with a
  // hyphen, one shaped like an IPv4 address and one with two dots in a row.
  for (const char* bad : {"ab", "My-Bucket", "-abc", "192.168.100.200", "lorvbucket", "abc..def"})
    ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", token, json{{"name", bad}}.dump()), 400);
  // Bucket names are shared by all projects: the name is taken although the bucket that has it
  // belongs to alpha-1 and this request is for beta-2.
  ExpectErrorObject(Call("POST", "/storage/v1/b?project=beta-2", token, json{{"name", name}}.dump()), 409);

  // Without a projection the single bucket has no ACL and no owner.
  bucket = CallJson("GET", "/storage/v1/b/" + name, token);
  EXPECT_FALSE(bucket.contains("acl"));
  EXPECT_FALSE(bucket.contains("owner"));

  // Patches: lifecycle and logging, with null clearing the logging.
  const json rule = {{"action", {{"type", "SetStorageClass"}, {"storageClass", "COLDLINE"}}},
                     {"condition", {{"age", 30}, {"matchesStorageClass", {"NEARLINE"}}}}};
  // Lifecycle and logging are set by one request, which counts as one change of the bucket.
  bucket = CallJson("PATCH", "/storage/v1/b/" + name + "?projection=full", token,
                    json{{"lifecycle", {{"rule", {rule}}}}, {"logging", {{"logBucket", "my-logs"}, {"logObjectPrefix", "log_"}}}}.dump());
  EXPECT_EQ(bucket["lifecycle"]["rule"][0], rule);
  EXPECT_EQ(bucket["logging"]["logBucket"], "my-logs");
  EXPECT_TRUE(bucket.contains("acl"));
  // This patch names logging alone. The null removes that member, and members a patch does not
  // mention keep their values.
  bucket = CallJson("PATCH", "/storage/v1/b/" + name, token, R"({"logging":null})");
  EXPECT_FALSE(bucket.contains("logging"));
  // A bucket starts at metageneration 1, and each of the two patches so far added one, which makes
  // 3. The number is sent as text.
  EXPECT_EQ(bucket["metageneration"], "3");
  // A rule with an unknown action type is refused as a whole patch with 400.
  ExpectErrorObject(Call("PATCH", "/storage/v1/b/" + name, token, R"({"lifecycle":{"rule":[{"action":{"type":"Explode"}}]}})"), 400);
  // Logging without a prefix comes back without one.
  bucket = CallJson("PATCH", "/storage/v1/b/" + name, token, R"({"logging":{"logBucket":"my-logs"}})");
  // The comparison takes in the whole object, so an empty logObjectPrefix added by the service
  // would fail it.
  EXPECT_EQ(bucket["logging"], (json{{"logBucket", "my-logs"}}));
  // A body of another kind, or not sent as JSON, is refused.
  ExpectErrorObject(Call("PATCH", "/storage/v1/b/" + name, token, R"({"kind":"storage#object"})"), 400);
  // The same empty patch would be fine as JSON; it is the declared content type that gets it
  // refused.
  ExpectErrorObject(Call("PATCH", "/storage/v1/b/" + name, token, "{}", "text/plain"), 400);

  // ACL entries.
  const std::string group = "group-cloud-storage-analytics@tarnwick.example";
  // The entity's name holds an '@'. It goes into the JSON as it is, and the DELETE further down
  // writes it as %40 in the path.
  const json entry = CallJson("POST", "/storage/v1/b/" + name + "/acl", token, json{{"entity", group}, {"role", "WRITER"}}.dump());
  EXPECT_EQ(entry["entity"], group);
  EXPECT_EQ(entry["role"], "WRITER");
  // A new entry is added behind those the bucket already has, such as the owners' entry checked
  // after creation, so it is found at the back.
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/" + name + "?projection=full", token)["acl"].back()["entity"], group);
  auto removed = Call("DELETE", "/storage/v1/b/" + name + "/acl/group-cloud-storage-analytics%40tarnwick.example", token);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  // The entry is gone, so the second removal finds nothing. This time the '@' stands unencoded in
  // the path.
  ExpectErrorObject(Call("DELETE", "/storage/v1/b/" + name + "/acl/" + group, token), 404);

  // A bucket that holds objects is not deleted.
  Upload(token, name, "a", "x");
  // The object just uploaded blocks the removal with 409, a conflict with the bucket's state. Once
  // the object has been deleted the same request succeeds.
  ExpectErrorObject(Call("DELETE", "/storage/v1/b/" + name, token), 409);
  ASSERT_EQ(Call("DELETE", "/storage/v1/b/" + name + "/o/a", token)->status, 204);
  auto deleted = Call("DELETE", "/storage/v1/b/" + name, token);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // A 204 carries no body, so there is nothing to parse here and Call is used where CallJson would
  // only check for 200.
  EXPECT_EQ(deleted->body, "");
  ExpectErrorObject(Call("GET", "/storage/v1/b/" + name, token), 404);
}

// Names are created out of order and read back in small pages. Comparing the joined pages with the
// full sorted list shows in one go that nothing is lost, repeated or out of place at the page
// ends.
TEST_F(StorageServiceTest, ListsPageByPageInNameOrder) {
  const std::string token = LogIn();
  // With two entries to a page, five entries take three pages of 2, 2 and 1, so the last page is
  // neither full nor empty.
  service_->SetListPageSize(2);
  for (const char* name : {"echo-bucket", "alpha-bucket", "delta-bucket", "charlie-bucket", "bravo-bucket"})
    MakeBucket(token, name);
  // A bucket of the other project, which must not turn up in alpha-1's listing.
  MakeBucket(token, "other-project", "beta-2");
  // The names are percent-encoded and out of order. In the listing they appear decoded and are
  // sorted in that form: "a" before "a b" before "b/1".
  for (const char* name : {"b%2F2", "a%20b", "c", "a", "b%2F1"}) Upload(token, "alpha-bucket", name, name);
  Upload(token, "alpha-bucket", "b%2F1", "replaced");  // an upload over an existing name replaces it

  // Follows nextPageToken until a page has none, and returns the names with the number of pages.
  // The joiner is '&' when the target already has a query and '?' when the token starts one.
  auto collect = [&](const std::string& target, char joiner) {
    std::vector<std::string> names;
    std::string suffix;
    int pages = 0;
    for (;;) {
      const json page = CallJson("GET", target + suffix, token);
      ++pages;
      for (const auto& item : page.value("items", json::array())) names.push_back(item["name"]);
      if (!page.contains("nextPageToken")) break;
      // The token must be percent-encoded: it holds a '+', which a query would turn into a space.
      suffix = std::string(1, joiner) + "pageToken=" + Encoded(page["nextPageToken"].get<std::string>());
    }
    return std::make_pair(names, pages);
  };
  const auto buckets = collect("/storage/v1/b?projection=full&project=alpha-1", '&');
  EXPECT_EQ(buckets.first, (std::vector<std::string>{"alpha-bucket", "bravo-bucket", "charlie-bucket",
                                                     "delta-bucket", "echo-bucket"}));
  // Three pages show that SetListPageSize took effect; with everything on one page the order alone
  // would also be right.
  EXPECT_EQ(buckets.second, 3);
  const auto objects = collect("/storage/v1/b/alpha-bucket/o", '?');
  EXPECT_EQ(objects.first, (std::vector<std::string>{"a", "a b", "b/1", "b/2", "c"}));
  EXPECT_EQ(objects.second, 3);

  // An empty bucket's listing has no "items".
  const json empty = CallJson("GET", "/storage/v1/b/bravo-bucket/o", token);
  // Both members are left out of an empty listing, not sent as an empty list and an empty token.
  // The collecting helper above therefore asks for "items" with a default.
  EXPECT_FALSE(empty.contains("items"));
  EXPECT_FALSE(empty.contains("nextPageToken"));
  // The percent signs are not followed by hex digits, so this token cannot even be decoded.
  ExpectErrorObject(Call("GET", "/storage/v1/b/alpha-bucket/o?pageToken=%%%", token), 400);

  // Tokens hold '+', '/' and '=', as the real service's may: sent unencoded, the '+'
  // reads as a space and the token is refused.
  const json first = CallJson("GET", "/storage/v1/b/alpha-bucket/o", token);
  const std::string next = first["nextPageToken"];
  // These two checks make sure the token really has the characters that need encoding; without
  // them the refusal below could have another cause.
  EXPECT_EQ(next.rfind("+/", 0), 0u);
  EXPECT_EQ(next.substr(next.size() - 2), "==");
  ExpectErrorObject(Call("GET", "/storage/v1/b/alpha-bucket/o?pageToken=" + next, token), 400);
  // "b/" is no bucket list but a bucket with an empty name.
  ExpectErrorObject(Call("GET", "/storage/v1/b/?project=alpha-1", token), 404);
}

// One object from upload to deletion. The name has a slash and a space so that it travels encoded
// in targets and links and plain in the reply's members.
TEST_F(StorageServiceTest, ObjectsUploadDownloadPatchAndDelete) {
  const std::string token = LogIn();
  MakeBucket(token, "objects-bucket");
  const std::string bytes = "123456789";
  // The content type comes with a parameter, and the service must keep the whole text, since the
  // same string is expected in the object and in the download's header.
  const json object = Upload(token, "objects-bucket", "notes%2Fa%20b.txt", bytes, "text/plain; charset=utf-8");
  EXPECT_EQ(object["name"], "notes/a b.txt");
  EXPECT_EQ(object["bucket"], "objects-bucket");
  // Sizes are sent as text, so the nine bytes appear as "9" and not as a number.
  EXPECT_EQ(object["size"], "9");
  EXPECT_EQ(object["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ(object["md5Hash"], Md5Base64(bytes));
  EXPECT_EQ(object["crc32c"], "4waSgw==");  // CRC-32C of "123456789" is 0xE3069283
  // The link carries the name percent-encoded, the slash included, so it can be requested as it
  // stands.
  EXPECT_EQ(object["selfLink"], service_->Origin() + "/storage/v1/b/objects-bucket/o/notes%2Fa%20b.txt");
  for (const char* member : {"id", "timeCreated", "updated", "generation"}) EXPECT_TRUE(object[member].is_string()) << member;

  const std::string target = "/storage/v1/b/objects-bucket/o/notes%2Fa%20b.txt";
  auto media = Call("GET", target + "?alt=media", token);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  EXPECT_EQ(media->body, bytes);
  EXPECT_EQ(media->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(CallJson("GET", target, token)["md5Hash"], Md5Base64(bytes));

  // Metadata patches merge; null removes a key.
  CallJson("PATCH", target, token, R"({"kind":"storage#object","metadata":{"colour":"\"red\"","size":"big"}})");
  // The first patch left colour and size in place. This one removes size through null and adds
  // shape, and colour stays because it is not mentioned.
  const json patched = CallJson("PATCH", target, token, R"({"metadata":{"size":null,"shape":"round"}})");
  EXPECT_EQ(patched["metadata"], (json{{"colour", "\"red\""}, {"shape", "round"}}));
  // Metadata values have to be text: a number is refused and not converted.
  ExpectErrorObject(Call("PATCH", target, token, R"({"metadata":{"n":5}})"), 400);

  // An empty upload is an empty object.
  EXPECT_EQ(Upload(token, "objects-bucket", "empty", "", "application/octet-stream")["size"], "0");
  // An object of no bytes is still an object: its download succeeds with an empty body and is not
  // taken for a missing one.
  EXPECT_EQ(Call("GET", "/storage/v1/b/objects-bucket/o/empty?alt=media", token)->body, "");

  auto deleted = Call("DELETE", target, token);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(deleted->body, "");
  // After the deletion both the download and a second DELETE answer 404, so a repeated removal is
  // reported and does not pass as done.
  ExpectErrorObject(Call("GET", target + "?alt=media", token), 404);
  ExpectErrorObject(Call("DELETE", target, token), 404);
  ExpectErrorObject(Call("POST", "/upload/storage/v1/b/no-such-bucket/o?uploadType=media&name=x", token, "x", "text/plain"), 404);
}

// A rewrite copies at most the set number of bytes in one call and hands back a token with which
// the next call goes on. The test follows such a copy to its end and then does one that fits into
// a single call.
TEST_F(StorageServiceTest, RewriteTakesAsManyCallsAsTheBudgetNeeds) {
  const std::string token = LogIn();
  MakeBucket(token, "source-bucket");
  MakeBucket(token, "target-bucket");
  // The length is no multiple of the budget, so the last call has a remainder to copy: 25 = 10 +
  // 10 + 5.
  const std::string bytes = "abcdefghijklmnopqrstuvwxy";  // 25 bytes
  Upload(token, "source-bucket", "src", bytes, "image/png");
  service_->SetRewriteBytesPerCall(10);

  const std::string target = "/storage/v1/b/source-bucket/o/src/rewriteTo/b/target-bucket/o/dst%2Fcopy";
  json reply = CallJson("POST", target, token, "{}");
  int calls = 1;
  // The service reports the total so far, not the share of the single call, and does so as text.
  std::vector<std::string> progress{reply["totalBytesRewritten"]};
  while (reply["done"] == false) {
    ASSERT_TRUE(reply["rewriteToken"].is_string());
    // The following calls send no body. The destination is in the path and the progress is found
    // through the token, which has to be encoded for the query.
    reply = CallJson("POST", target + "?rewriteToken=" + Encoded(reply["rewriteToken"].get<std::string>()), token);
    progress.push_back(reply["totalBytesRewritten"]);
    // Ends the test after ten calls should "done" never turn true; the loop would otherwise go on
    // for good.
    ASSERT_LT(++calls, 10);
  }
  EXPECT_EQ(calls, 3);
  // These are running totals: 10 after the first call, 20 after the second, and 25, not 30, after
  // the third, since the object ends there.
  EXPECT_EQ(progress, (std::vector<std::string>{"10", "20", "25"}));
  EXPECT_EQ(reply["objectSize"], "25");
  EXPECT_EQ(reply["resource"]["name"], "dst/copy");
  EXPECT_EQ(reply["resource"]["bucket"], "target-bucket");
  // The request named no type for the destination, so the copy takes over the source's.
  EXPECT_EQ(reply["resource"]["contentType"], "image/png");
  EXPECT_EQ(reply["resource"]["md5Hash"], Md5Base64(bytes));
  EXPECT_EQ(Call("GET", "/storage/v1/b/target-bucket/o/dst%2Fcopy?alt=media", token)->body, bytes);

  // Within the budget it is done in one call.
  service_->SetRewriteBytesPerCall(0);
  // With the limit set to 0 the 25 bytes go over in one call. Source and destination are the same
  // object here, which must work as well.
  reply = CallJson("POST", "/storage/v1/b/source-bucket/o/src/rewriteTo/b/source-bucket/o/src", token, "{}");
  EXPECT_EQ(reply["done"], true);
  // A token the service did not hand out is refused with 400 and is not taken for the start of a
  // new copy.
  ExpectErrorObject(Call("POST", target + "?rewriteToken=made-up", token, ""), 400);
  ExpectErrorObject(Call("POST", "/storage/v1/b/source-bucket/o/missing/rewriteTo/b/target-bucket/o/x", token, "{}"), 404);
}

// Writes an account, a bucket, an object and a bucket setting, replaces the service by another on
// the same directory and reads them back.
TEST_F(StorageServiceTest, EverythingSurvivesARestart) {
  std::string token = LogIn();
  MakeBucket(token, "kept-bucket");
  Upload(token, "kept-bucket", "kept", "still here", "text/plain");
  CallJson("PATCH", "/storage/v1/b/kept-bucket", token, R"({"logging":{"logBucket":"logs-bucket","logObjectPrefix":"p"}})");
  const int firstPort = service_->Port();
  // Without arguments Start uses the same data directory as before, so whatever the checks below
  // find has come from disk.
  Start();
  EXPECT_NE(service_->Port(), 0);
  (void)firstPort;

  token = LogIn();  // the account and its key survive; tokens do not need to
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/kept-bucket", token)["logging"]["logBucket"], "logs-bucket");
  EXPECT_EQ(Call("GET", "/storage/v1/b/kept-bucket/o/kept?alt=media", token)->body, "still here");
  // The project list is kept as well, along with which projects the account may see.
  EXPECT_EQ(CallJson("GET", "/registry/v2/projects", token)["totalItems"], 2);
}

// The command line program writes to the data directory of the running service, and the service
// must see the change at its next request, with no restart in between.
TEST_F(StorageServiceTest, AccountsAndProjectsAddedFromTheCommandLineWhileRunning) {
  const std::string data = (directory_ / "data").string();
  const std::string key = (directory_ / "cli.p12").string();
  const std::string program = TARNWICK_STORAGE_PROGRAM;
  // std::system gives 0 when the command ended with exit code 0. Ordinary output is thrown away
  // here, and for the commands expected to fail it is the error output instead.
  ASSERT_EQ(std::system((program + " add-project --data " + data + " --id cli-4 --number 1004 --name 'From CLI' > /dev/null").c_str()), 0);
  // The projects are listed as cli-4, then alpha-1, and the account is read-only; the checks below
  // depend on both.
  ASSERT_EQ(std::system((program + " add-account --data " + data + " --email cli@storage-test.example --projects cli-4,alpha-1 --key-file " + key + " --read-only > /dev/null").c_str()), 0);
  // The number has a letter in it, so the command must fail and not take the leading digits.
  EXPECT_NE(std::system((program + " add-project --data " + data + " --id bad --number 12a --name x 2> /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((program + " add-bucket --data " + data + " --project cli-4 --name cli-bucket > /dev/null").c_str()), 0);
  // The four bad calls are a number with a letter above, then a name already in use, a name with a
  // capital letter, and a project that does not exist.
  EXPECT_NE(std::system((program + " add-bucket --data " + data + " --project cli-4 --name cli-bucket 2> /dev/null").c_str()), 0);
  EXPECT_NE(std::system((program + " add-bucket --data " + data + " --project cli-4 --name Bad 2> /dev/null").c_str()), 0);
  EXPECT_NE(std::system((program + " add-bucket --data " + data + " --project none --name fine-name 2> /dev/null").c_str()), 0);

  // Signed by hand because Assertion would look for the key under the account's email, while the
  // command was told to write it to cli.p12.
  const std::string input = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + Base64Url(Claims("cli@storage-test.example").dump());
  auto reply = PostToken(input + "." + Base64Url(SignRs256(key, input)));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const std::string token = json::parse(reply->body)["access_token"];
  const json listing = CallJson("GET", "/registry/v2/projects", token);
  ASSERT_EQ(listing["totalItems"], 2);
  // The listing is ordered by id: alpha-1 comes first although the command named cli-4 first.
  EXPECT_EQ(listing["projects"][0]["id"], "alpha-1");
  EXPECT_EQ(listing["projects"][1]["friendlyName"], "From CLI");
  // The flag --read-only reached the account: its login succeeds with full_control claims, yet it
  // cannot create a bucket. The list read next accordingly has the one bucket made by the command.
  ExpectErrorObject(Call("POST", "/storage/v1/b?project=cli-4", token, R"({"name":"cli-bucket-2"})"), 403);
  const json buckets = CallJson("GET", "/storage/v1/b?projection=full&project=cli-4", token);
  ASSERT_EQ(buckets["items"].size(), 1u);
  EXPECT_EQ(buckets["items"][0]["name"], "cli-bucket");
  EXPECT_EQ(buckets["items"][0]["acl"][0]["entity"], "project-owners-1004");
}

// add-account writes the JSON form of key file on request, private to its owner; a
// token's "kid", when it has one, must name the account's key.
TEST_F(StorageServiceTest, JsonKeyFilesAndTheirKeyIds) {
  // The account is made by the program and not by AddAccount, since the key format is chosen on
  // the command line.
  const std::string data = (directory_ / "data").string();
  const auto key = directory_ / "cli.json";
  const std::string program = TARNWICK_STORAGE_PROGRAM;
  ASSERT_EQ(std::system((program + " add-account --data " + data +
                         " --email cli@storage-test.example --projects alpha-1 --key-format json --key-file " +
                         key.string() + " > /dev/null").c_str()), 0);
  // A format the program does not know makes it fail. The key file read afterwards must still be
  // the one from the first command.
  EXPECT_NE(std::system((program + " add-account --data " + data +
                         " --email cli@storage-test.example --key-format pem --key-file " + key.string() +
                         " 2> /dev/null").c_str()), 0);
  // The mask keeps the nine permission bits for owner, group and others. Read and write for the
  // owner alone is mode 0600.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(key);
  const json file = json::parse(in);
  for (const char* member : {"type", "project_id", "private_key_id", "private_key", "client_email", "client_id",
                             "auth_uri", "token_uri", "auth_provider_x509_cert_url", "client_x509_cert_url",
                             "universe_domain"})
    EXPECT_TRUE(file.contains(member) && file[member].is_string()) << member;
  EXPECT_EQ(file["type"], "service_account");
  EXPECT_EQ(file["client_email"], "cli@storage-test.example");
  EXPECT_EQ(file["project_id"], "alpha-1");

  // The claims are encoded once and shared by the cases, so that only the token header differs
  // between them.
  const std::string claims = Base64Url(Claims("cli@storage-test.example").dump());
  struct Case {
    json header;
    int status;
  };
  // The "kid" may be the key's own or left out altogether. One that names another key, or is a
  // number and not text, gets the login refused even though the signature is made with the right
  // key.
  const std::vector<Case> cases = {
      {{{"alg", "RS256"}, {"kid", file["private_key_id"]}, {"typ", "JWT"}}, 200},
      {{{"alg", "RS256"}, {"typ", "JWT"}}, 200},
      {{{"alg", "RS256"}, {"kid", "0123456789abcdef0123456789abcdef01234567"}, {"typ", "JWT"}}, 400},
      {{{"alg", "RS256"}, {"kid", 7}, {"typ", "JWT"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.dump());
    const std::string input = Base64Url(c.header.dump()) + "." + claims;
    // The JSON key file holds its private key as PEM text, so it is signed with directly and no
    // .p12 file is read.
    auto reply = PostToken(input + "." + Base64Url(SignRs256Pem(file["private_key"], input)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(reply->body)["error"], "invalid_grant");
    }
  }
}

// The token command prints a token that the running service takes without a login, on
// the same data directory, and that outlives a restart; tokens are signed, not guessed.
TEST_F(StorageServiceTest, TokenCommandPrintsATokenTheRunningServiceAccepts) {
  // The command is given the running service's data directory and no address: it makes the token
  // from what is stored there and does not contact the service.
  const std::string command = std::string(TARNWICK_STORAGE_PROGRAM) + " token --data " + (directory_ / "data").string();
  // Runs a command line and returns what it printed, without the line end, since the token goes
  // straight into a header. The status is that of pclose, or -1 when the command could not be
  // started.
  auto run = [](const std::string& line, int& status) {
    std::string out;
    FILE* pipe = ::popen((line + " 2>/dev/null").c_str(), "r");
    // A token longer than 511 characters arrives in several pieces, which the loop joins again.
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    status = pipe ? ::pclose(pipe) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  int status = 0;
  const std::string full = run(command + " --email " + kEmail, status);
  ASSERT_EQ(status, 0);
  const std::string reading = run(command + " --email " + kEmail + " --read-only", status);
  ASSERT_EQ(status, 0);
  // No --read-only here, but the account itself is read-only, so the token may read and nothing
  // more. Both kinds are checked below.
  const std::string readerAccount = run(command + " --email " + kReader, status);
  ASSERT_EQ(status, 0);
  // For an unknown account the command must report failure through its exit code; its output is
  // not looked at.
  run(command + " --email nobody@storage-test.example", status);
  EXPECT_NE(status, 0);

  CallJson("POST", "/storage/v1/b?project=alpha-1", full, R"({"name":"token-bucket"})");
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/token-bucket", reading)["name"], "token-bucket");
  ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", reading, R"({"name":"other-bucket"})"), 403);
  ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", readerAccount, R"({"name":"other-bucket"})"), 403);
  std::string forged = full;
  // Changes one character in the middle of a good token, to 'B' if it was 'A' already, so that the
  // text certainly differs.
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  ExpectErrorObject(Call("GET", "/storage/v1/b/token-bucket", forged), 401);
  ExpectErrorObject(Call("GET", "/storage/v1/b/token-bucket", "twk1.e30.AAAA"), 401);

  // A token from an ordinary login, kept across the restart next to the one the command printed.
  // Both must be accepted by the new service, so accepting a token cannot depend on a list in the
  // old one's memory.
  const std::string login = LogIn();
  Start();
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/token-bucket", full)["name"], "token-bucket");
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/token-bucket", login)["name"], "token-bucket");
}

// Goes through the kinds of fault one after another on the same request. Rules meant for one use
// end by themselves and the others are removed with ClearFaults, so that no rule reaches into the
// next step; the count at the end relies on that.
TEST_F(StorageServiceTest, FaultRulesShapeTheReplies) {
  const std::string token = LogIn();
  using Action = storage::FaultRule::Action;
  // Builds a rule for the project listing with values that suit the kinds of fault used here. A
  // positive count is used up by that many requests, while the default of -1 keeps the rule until
  // ClearFaults.
  auto rule = [](Action action, std::string body = "", int times = -1) {
    storage::FaultRule r;
    r.method = "GET";
    r.pathPrefix = "/registry/v2/projects";
    r.action = action;
    r.status = 503;
    r.body = std::move(body);
    r.delay = 300ms;
    r.times = times;
    return r;
  };
  // The undisturbed reply, taken before the first rule, is the yardstick for the steps below.
  const std::string listing = Call("GET", "/registry/v2/projects", token)->body;

  service_->AddFault(rule(Action::Reply, R"({"error":{"code":503,"message":"Backend down"}})", 1));
  auto reply = Call("GET", "/registry/v2/projects", token);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, R"({"error":{"code":503,"message":"Backend down"}})");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Call("GET", "/registry/v2/projects", token)->body, listing);  // used up after once

  // A delayed reply is otherwise unchanged. The test compares its content and does not measure the
  // time.
  service_->AddFault(rule(Action::Delay, "", 1));
  EXPECT_EQ(Call("GET", "/registry/v2/projects", token)->body, listing);

  service_->AddFault(rule(Action::Truncate));
  reply = Call("GET", "/registry/v2/projects", token);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Half of the normal body arrives under status 200, and the client takes it for a complete
  // reply, so a reader can notice the cut only by the content.
  EXPECT_EQ(reply->body, listing.substr(0, listing.size() / 2));
  service_->ClearFaults();

  service_->AddFault(rule(Action::Drip, "{}", 1));
  reply = Call("GET", "/registry/v2/projects", token);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "{}");
  // The dripped body is sent in chunks, so its length is not announced beforehand. The client must
  // still put "{}" together.
  EXPECT_EQ(reply->get_header_value("Transfer-Encoding"), "chunked");

  // The connection ends before the body does, so the client has no reply at all, not a short one.
  // The same is tried with an empty rule body after this.
  service_->AddFault(rule(Action::CloseMidBody, R"({"access_token":"abc"})"));
  EXPECT_FALSE(Call("GET", "/registry/v2/projects", token));
  service_->ClearFaults();
  service_->AddFault(rule(Action::CloseMidBody));
  EXPECT_FALSE(Call("GET", "/registry/v2/projects", token));
  service_->ClearFaults();

  // The stall is set to 3 seconds and the client below waits just 1, so the client must give up
  // first.
  storage::FaultRule stall = rule(Action::Stall);
  stall.delay = 3s;
  service_->AddFault(stall);
  auto client = Client();
  client->set_read_timeout(1, 0);
  EXPECT_FALSE(client->Get("/registry/v2/projects", {{"Authorization", "Bearer " + token}}));
  service_->ClearFaults();

  // Rules match by method and decoded path, and other requests pass.
  storage::FaultRule onUpload = rule(Action::Reply, "", 1);
  // The copy of the rule is turned into one for uploads to a single bucket. The path prefix is
  // written decoded, while the request below spells the hyphen as %2D and must match all the same.
  onUpload.method = "POST";
  onUpload.pathPrefix = "/upload/storage/v1/b/any-bucket/o";
  onUpload.status = 502;
  onUpload.contentType = "";
  service_->AddFault(onUpload);
  // A GET passes by untouched and does not use up the rule, which is good for one request.
  EXPECT_EQ(Call("GET", "/registry/v2/projects", token)->body, listing);
  reply = Call("POST", "/upload/storage/v1/b/any%2Dbucket/o?uploadType=media&name=x", token, "body", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "");
  // Counted through: the reply, the delay, the cut body, the dripped body, two closed connections,
  // the stall and the refused upload make 8. Requests that no rule matched are not in it.
  EXPECT_EQ(service_->FaultsApplied(), 8u);  // one per request a rule shaped

  // The log holds every request as received.
  const auto log = service_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().method, "POST");
  // The log keeps the target as it was sent, still percent-encoded, although rules are matched
  // against the decoded path.
  EXPECT_EQ(log.back().target, "/upload/storage/v1/b/any%2Dbucket/o?uploadType=media&name=x");
  EXPECT_EQ(log.back().body, "body");
  // The header is asked for in small letters and found, although the client sends it as
  // "Content-Type".
  EXPECT_EQ(log.back().Header("content-type"), "text/plain");
  service_->ClearRequests();
  EXPECT_TRUE(service_->Requests().empty());
}

// Each case must get an error in the service's JSON form with its own status. The checks at the
// end show that none of them created a bucket or an object along the way.
TEST_F(StorageServiceTest, BadInputGetsAnErrorObjectAndHarmsNothing) {
  const std::string token = LogIn();
  MakeBucket(token, "sturdy-bucket");
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
  };
  // The two long targets stand on either side of the length limit: 9000 letters are refused with
  // 414, while 8100 are still read and end in an ordinary 404. The oversized body is 2 MiB of
  // spaces, refused with 413 for its size before its content could matter.
  const std::vector<Case> cases = {
      {"malformed JSON", "POST", "/storage/v1/b?project=alpha-1", "{\"name\": ", 400},
      {"not an object", "POST", "/storage/v1/b?project=alpha-1", "[1,2]", 400},
      {"unknown member", "POST", "/storage/v1/b?project=alpha-1", R"({"name":"fine-name","colour":"red"})", 400},
      {"huge bucket name", "POST", "/storage/v1/b?project=alpha-1", json{{"name", std::string(5000, 'a')}}.dump(), 400},
      {"huge object name", "POST", "/upload/storage/v1/b/sturdy-bucket/o?uploadType=media&name=" + std::string(2000, 'x'), "x", 400},
      {"broken percent-encoding", "GET", "/storage/v1/b/sturdy%zzbucket", "", 400},
      {"broken query", "GET", "/storage/v1/b/sturdy-bucket/o?prefix=%4", "", 400},
      {"invalid UTF-8 name", "POST", "/upload/storage/v1/b/sturdy-bucket/o?uploadType=media&name=%FF%FE", "x", 400},
      {"oversized JSON body", "PATCH", "/storage/v1/b/sturdy-bucket", std::string(2 * 1024 * 1024, ' '), 413},
      {"unknown route", "GET", "/storage/v1/nothing-here", "", 404},
      {"missing project", "GET", "/storage/v1/b", "", 400},
      {"other upload type", "POST", "/upload/storage/v1/b/sturdy-bucket/o?uploadType=chunky&name=x", "x", 400},
      {"target too long", "GET", "/storage/v1/b/" + std::string(9000, 'b'), "", 414},
      {"long target within the limit", "GET", "/storage/v1/b/" + std::string(8100, 'b'), "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErrorObject(Call(c.method, c.target, token, c.body), c.status);
  }
  // One bucket, the one made at the start, and no object: the refused creations and uploads left
  // nothing.
  EXPECT_EQ(CallJson("GET", "/storage/v1/b?project=alpha-1", token)["items"].size(), 1u);
  EXPECT_FALSE(CallJson("GET", "/storage/v1/b/sturdy-bucket/o", token).contains("items"));
}

// 24 clients upload and download at the same time, each with its own object, so a reply or a body
// that went to the wrong connection would be noticed.
TEST_F(StorageServiceTest, ServesManyConnectionsAtOnce) {
  const std::string token = LogIn();
  MakeBucket(token, "busy-bucket");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&, t] {
      const std::string name = "object-" + std::to_string(t);
      // Every thread has its own length and its own letter, 100000 bytes of 'a' for the first and
      // 100001 of 'b' for the second, so the bodies of two threads cannot be equal.
      const std::string bytes(100000 + t, static_cast<char>('a' + t % 26));
      // Each thread makes its own client, so the requests really run side by side and do not wait
      // for one another on a shared connection.
      auto client = Client();
      httplib::Headers headers{{"Authorization", "Bearer " + token}};
      for (int round = 0; round < 4; ++round) {
        auto up = client->Post(("/upload/storage/v1/b/busy-bucket/o?uploadType=media&name=" + name).c_str(), headers,
                               bytes, "application/octet-stream");
        auto down = client->Get(("/storage/v1/b/busy-bucket/o/" + name + "?alt=media").c_str(), headers);
        // A round counts only when both calls succeeded and the download equals the upload; a
        // single slip leaves the total below 96.
        if (up && up->status == 200 && down && down->status == 200 && down->body == bytes) ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 24 * 4);
  // Later rounds replace the thread's object, so 96 uploads leave 24 objects, one for each name.
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/busy-bucket/o", token)["items"].size(), 24u);
}

namespace {

// The subject alternative names of the certificate the service presents on `port`, as
// "DNS:name" and "IP:address".
std::vector<std::string> PresentedNames(int port) {
  // Stays empty when the connection or the handshake fails, so the comparison in the caller fails
  // then too.
  std::vector<std::string> found;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No CA is loaded and the certificate is not verified, since the aim is to read the certificate
  // and not to trust it.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_connect(ssl) == 1) {
    // This call hands over a reference of its own, which is why the certificate is freed below.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    // Without the extension this is null. The count of a null list is -1, so the loop does not
    // run, and freeing null does nothing.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      // Names of other kinds, such as email addresses, are skipped.
      const ASN1_STRING* text = name->type == GEN_DNS ? name->d.dNSName : name->type == GEN_IPADD ? name->d.iPAddress : nullptr;
      if (text == nullptr) continue;
      const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                              static_cast<std::size_t>(ASN1_STRING_length(text)));
      char ip[INET6_ADDRSTRLEN] = "?";
      // An IP name is stored as 4 bytes for IPv4 or 16 for IPv6, and the size tells which. The
      // buffer is long enough for either as text, and "?" stays in it should the conversion fail.
      if (name->type == GEN_IPADD) ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), ip, sizeof ip);
      found.push_back(name->type == GEN_DNS ? "DNS:" + bytes : std::string("IP:") + ip);
    }
    GENERAL_NAMES_free(names);
    X509_free(certificate);
  }
  // SSL_set_fd leaves the descriptor in the caller's hands, so freeing the SSL object does not
  // close it and it is closed separately.
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  return found;
}

}  // namespace

// Restarts the service with certificates a careful client must reject. The trusted case comes
// first, to show that the same client does get through otherwise.
TEST_F(StorageServiceTest, CertificateVariantsFailValidation) {
  EXPECT_TRUE(Client()->Get("/registry/v2/projects"));  // trusted: a reply (401) arrives
  // It names the loopback address and, for clients that check DNS names only, localhost.
  EXPECT_EQ(PresentedNames(service_->Port()), (std::vector<std::string>{"IP:127.0.0.1", "DNS:localhost"}));
  for (auto kind : {storage::CertificateKind::Untrusted, storage::CertificateKind::WrongHost}) {
    Start(kind);
    auto reply = Client()->Get("/registry/v2/projects");
    EXPECT_FALSE(reply);
    // The kind of error matters: a service that was not running would also give no reply, but with
    // another error.
    EXPECT_EQ(reply.error(), httplib::Error::SSLServerVerification);
    // The client broke off during the handshake, so no request, and with it no token, reached the
    // service.
    EXPECT_TRUE(service_->Requests().empty());
  }
}

namespace {

// A TLS connection of the test's own, for what no HTTP client does: a request sent
// byte by byte or held open, bytes exactly as given. Its reads and writes give up after
// `seconds`; the certificate is not checked.
class RawTls {
 public:
  // The time-outs are set before connecting, so they also limit the handshake, which waits for the
  // service's answers. If a step fails, ssl_ ends up null; Open() then says so, Send() and Heard()
  // return false and Rest() returns nothing.
  explicit RawTls(int port, int seconds = 10) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The context and the SSL object have not been made yet at this point, and the destructor
    // copes with their null pointers.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      // The SSL object is dropped at once so that Open() reports the failure; the context and the
      // socket stay until the destructor.
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~RawTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    ::close(fd_);
  }
  // The object owns a descriptor and two OpenSSL objects, and a copy would release them a second
  // time.
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool Open() const { return ssl_ != nullptr; }
  bool Send(const std::string& bytes) {
    // The socket blocks and partial writes are not switched on, so a positive result means that
    // all the bytes went out. A closed connection or the time-out gives false.
    return ssl_ != nullptr && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // The service answered or closed the connection (it did not when it never opened).
  // What arrived may be only the session tickets that follow the handshake.
  bool Heard() {
    // A look without waiting: poll is called with a time-out of 0, so a thread can go through many
    // connections quickly.
    pollfd entry{fd_, POLLIN, 0};
    // SSL_pending is asked first, because bytes OpenSSL has already taken from the socket are no
    // longer visible to poll.
    if (ssl_ == nullptr || (SSL_pending(ssl_) == 0 && ::poll(&entry, 1, 0) <= 0)) return false;
    // A readable socket may hold nothing but session tickets. A blocking peek would use them up
    // and then wait for more, so the socket is made non-blocking for this one call and gets its
    // old flags back afterwards.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    // Peeking leaves the byte in place, so Rest() still returns the reply from its beginning.
    const int got = SSL_peek(ssl_, &byte, 1);
    // WANT_READ means that no application data has come and the connection is still open. Data, an
    // orderly close and a broken connection all count as heard.
    const bool heard = got > 0 || SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ;
    ::fcntl(fd_, F_SETFL, flags);
    return heard;
  }
  // Everything the service sends until it closes the connection (or the time-out passes).
  std::string Rest() {
    // The time-out applies to each read, not to the whole. An empty result can mean a close
    // without an answer as well as a time-out, so a test that must tell them apart asks Heard()
    // afterwards.
    std::string reply;
    char buffer[16384];
    if (ssl_ != nullptr)
      for (int count; (count = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(count));
    return reply;
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Sends bytes exactly as given over TLS and returns everything the service answers
// until it closes the connection (or 10 seconds pass): for requests that no HTTP
// client library would send.
std::string RawExchange(int port, const std::string& request) {
  // A failed connection shows up as a failed Send and gives an empty string, which StatusOf turns
  // into 0 and no expected status equals.
  RawTls connection(port);
  return connection.Send(request) ? connection.Rest() : std::string();
}

int StatusOf(const std::string& reply) {
  // The prefix is nine characters long, so the status starts at index 9: "HTTP/1.1 400 ..." gives
  // 400. Anything that does not start that way, an empty reply included, gives 0.
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

}  // namespace

// Asks for parts of a ten-byte object whose digits equal their own positions, so the expected body
// can be read off the range.
TEST_F(StorageServiceTest, RangeRequestsAnswerPartsOfTheObject) {
  const std::string token = LogIn();
  MakeBucket(token, "range-bucket");
  Upload(token, "range-bucket", "digits", "0123456789");
  struct Case {
    const char* range;
    int status;
    std::string contentRange, body;
  };
  // "bytes=-3" means the last three bytes, 10 - 3 = 7 up to 9, and a suffix longer than the object
  // gives all of it. A start at 10 lies just behind the last byte. The last range starts at 2^32 +
  // 4: cut down to 32 bits it would become 4 and wrongly be answered with bytes 4 to 9.
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=7-100", 206, "bytes 7-9/10", "789"},  // the end is clamped
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=4294967300-4294967400", 416, "bytes */10", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = Client()->Get("/storage/v1/b/range-bucket/o/digits?alt=media",
                               {{"Authorization", "Bearer " + token}, {"Range", c.range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // A refused range reports the object's size with a star in place of the positions, so a client
    // can correct its request.
    EXPECT_EQ(reply->get_header_value("Content-Range"), c.contentRange);
    if (c.status == 206) EXPECT_EQ(reply->body, c.body);
    else ExpectErrorObject(reply, 416);
  }
  auto whole = Client()->Get("/storage/v1/b/range-bucket/o/digits?alt=media", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // A request without a range gets 200 and not 206, with the stored size in a header of its own.
  EXPECT_EQ(whole->get_header_value("X-Stored-Content-Length"), "10");
}

// Three separate matters: HEAD requests, a request whose Content-Length is no number, and an
// object whose file has disappeared. The last one empties the objects folder and therefore has to
// come at the end.
TEST_F(StorageServiceTest, HeadBadLengthsAndInternalErrorsAnswerSoundly) {
  const std::string token = LogIn();
  MakeBucket(token, "head-bucket");
  Upload(token, "head-bucket", "seven", "1234567");
  const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  for (const char* target : {"/storage/v1/b/head-bucket/o/seven?alt=media", "/storage/v1/b/head-bucket/o/seven",
                             "/storage/v1/b/head-bucket"}) {
    SCOPED_TRACE(target);
    auto head = Client()->Head(target, bearer);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
  }
  // HEAD announces the length a GET would deliver, 7, though no body follows.
  EXPECT_EQ(Client()->Head("/storage/v1/b/head-bucket/o/seven?alt=media", bearer)->get_header_value("Content-Length"), "7");

  // A length that is not a number is refused, and nothing is stored.
  const std::string reply = RawExchange(
      service_->Port(), "POST /upload/storage/v1/b/head-bucket/o?uploadType=media&name=nothing HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: text/plain\r\nContent-Length: abc\r\nConnection: close\r\n\r\nxyz");
  // The request goes out over RawExchange because an HTTP client library would compute the length
  // itself.
  EXPECT_EQ(StatusOf(reply), 400) << reply;
  ExpectErrorObject(Call("GET", "/storage/v1/b/head-bucket/o/nothing", token), 404);

  // An object whose file has gone answers 500 without naming the data directory's files.
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "data" / "objects"))
    std::filesystem::remove(entry.path());
  // The catalogue still knows the object, so the lookup succeeds and the failure comes when its
  // file is opened; that is why the answer is 500 and not 404.
  auto broken = Call("GET", "/storage/v1/b/head-bucket/o/seven?alt=media", token);
  ExpectErrorObject(broken, 500);
  // Neither the directory's path nor the folder's name may appear in the message, so a client
  // learns nothing about where the files lie.
  EXPECT_EQ(broken->body.find(directory_.string()), std::string::npos) << broken->body;
  EXPECT_EQ(broken->body.find("objects"), std::string::npos) << broken->body;
}

// Text reaches the service in two places here, percent-encoded in the object's name and as raw
// bytes in the Content-Type header, and both have to be strict UTF-8.
TEST_F(StorageServiceTest, TextThatIsNotStrictUtf8IsRefusedAndNothingIsCommitted) {
  const std::string token = LogIn();
  MakeBucket(token, "text-bucket");
  struct Case {
    const char* name;
    std::string encodedName, contentType;
  };
  // The first four cases spoil the name and send a good type; the last two send a good name and
  // spoil the type. A refusal can thus be put down to one of the two.
  const std::vector<Case> cases = {
      {"encoded surrogate", "a%ED%A0%80", "text/plain"},
      {"overlong slash", "a%E0%80%AF", "text/plain"},
      {"overlong four bytes", "a%F0%8F%BF%BF", "text/plain"},
      {"above U+10FFFF", "a%F4%90%80%80", "text/plain"},
      {"content type with a surrogate", "fine", "text/plain; name=\xED\xA0\x80"},
      {"content type that is not UTF-8", "fine", "text/plain; name=\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErrorObject(Call("POST", "/upload/storage/v1/b/text-bucket/o?uploadType=media&name=" + c.encodedName, token,
                           "bytes", c.contentType),
                      400);
    // The bucket is listed after every case and not just at the end, so the trace names the case
    // that left an object behind.
    const json listing = CallJson("GET", "/storage/v1/b/text-bucket/o", token);
    EXPECT_FALSE(listing.contains("items")) << listing.dump();
  }
  // Text echoed into an error message gets the error it deserves.
  ExpectErrorObject(Call("GET", "/storage/v1/b/text-bucket/o/%FF%FE", token), 404);
  // The bad byte stands in a parameter's value here. The answer still has to be valid JSON, which
  // ExpectErrorObject checks by parsing it.
  ExpectErrorObject(Call("GET", "/storage/v1/b/text-bucket?projection=%FF", token), 400);
  // Valid text of every length of sequence is kept.
  EXPECT_EQ(Upload(token, "text-bucket", "%C3%A9%E2%82%AC%F0%9F%8E%B2", "x", "text/plain; name=\xC3\xA9")["name"],
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB2");
}

// Sends requests whose end two readers could see in different places. The service has to refuse
// them and may not pick one of the readings.
TEST_F(StorageServiceTest, AmbiguousFramingIsRefused) {
  const std::string token = LogIn();
  MakeBucket(token, "framing-bucket");
  // This common part stops before the length headers, so each case supplies the whole framing
  // itself.
  const std::string start = "POST /upload/storage/v1/b/framing-bucket/o?uploadType=media&name=smuggled HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nContent-Type: text/plain\r\n";
  struct Case {
    const char* name;
    std::string headers;
  };
  // Even two equal lengths are refused. The NUL is added as a string of one character, because a
  // literal taken as a C string would end at it.
  const std::vector<Case> cases = {
      {"two lengths", "Content-Length: 3\r\nContent-Length: 3\r\n"},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      {"NUL in a header", "Content-Length: 3\r\nX-Note: a" + std::string(1, '\0') + "b\r\n"},
      {"negative length", "Content-Length: -3\r\n"},
      {"line without a colon", "Content-Length: 3\r\nX-Note value\r\n"},
      {"bare line feed", "Content-Length: 3\nX-Note: a\r\n"},
      {"folded line", "Content-Length: 3\r\nX-Note: a\r\n b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes after the headers work under both readings: as chunks they are "xyz", and as a
    // body of length 3 they are the first three bytes. A service that settled for either one would
    // therefore have something to store.
    const std::string reply = RawExchange(service_->Port(), start + c.headers + "Connection: close\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), 400) << reply;
  }
  // No case stored an object under either reading.
  EXPECT_FALSE(CallJson("GET", "/storage/v1/b/framing-bucket/o", token).contains("items"));
}

// Every precondition on every call that changes or reads an object: a failed one answers
// 412 and changes nothing; generation= reads that generation or answers 404.
TEST_F(StorageServiceTest, PreconditionsGuardEveryCallAndGenerationsAreReadable) {
  const std::string token = LogIn();
  MakeBucket(token, "guarded-bucket");
  // The target already has a query, so the preconditions are appended with '&'.
  const std::string upload = "/upload/storage/v1/b/guarded-bucket/o?uploadType=media&name=doc";
  // ifGenerationMatch=0 stands for "no such object yet", which holds for the first upload and for
  // none after it.
  auto first = Call("POST", upload + "&ifGenerationMatch=0", token, "one", "text/plain");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "");
  const std::string g1 = json::parse(first->body)["generation"];
  // Sent through CallJson, so the content type is that helper's application/json; the check of the
  // live object's type below relies on it. The condition names the generation just made and
  // therefore holds.
  const std::string g2 = CallJson("POST", upload + "&ifGenerationMatch=" + g1, token, "two")["generation"];
  ASSERT_NE(g1, g2);
  const std::string object = "/storage/v1/b/guarded-bucket/o/doc";
  // Source and destination are the same object, so either side's precondition can be tried on it.
  const std::string rewrite = object + "/rewriteTo/b/guarded-bucket/o/doc";
  struct Case {
    const char* what;
    std::string method, target, body;
  };
  // While these run the live object has generation g2 and metageneration 1, and every condition
  // contradicts one of the two. They cover uploads, reads, patches, updates, deletions, rewrites
  // and copies, for the destination as well as the source.
  const std::vector<Case> failing = {
      {"upload, must not exist", "POST", upload + "&ifGenerationMatch=0", "three"},
      {"upload, old generation", "POST", upload + "&ifGenerationMatch=" + g1, "three"},
      {"upload, generation not match", "POST", upload + "&ifGenerationNotMatch=" + g2, "three"},
      {"upload, metageneration", "POST", upload + "&ifMetagenerationMatch=2", "three"},
      {"get, old generation", "GET", object + "?ifGenerationMatch=" + g1, ""},
      {"get, metageneration not match", "GET", object + "?ifMetagenerationNotMatch=1", ""},
      {"media, generation not match", "GET", object + "?alt=media&ifGenerationNotMatch=" + g2, ""},
      {"patch, metageneration", "PATCH", object + "?ifMetagenerationMatch=7", R"({"metadata":{"k":"v"}})"},
      {"patch, generation", "PATCH", object + "?ifGenerationMatch=" + g1, R"({"contentType":"x/y"})"},
      {"update, metageneration not match", "PUT", object + "?ifMetagenerationNotMatch=1", R"({"contentType":"x/y"})"},
      {"delete, old generation", "DELETE", object + "?ifGenerationMatch=" + g1, ""},
      {"delete, metageneration", "DELETE", object + "?ifMetagenerationMatch=3", ""},
      {"rewrite, destination exists", "POST", rewrite + "?ifGenerationMatch=0", "{}"},
      {"rewrite, source generation", "POST", rewrite + "?ifSourceGenerationMatch=" + g1, "{}"},
      {"copy, source metageneration", "POST", object + "/copyTo/b/guarded-bucket/o/copy?ifSourceMetagenerationMatch=4", ""},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    // Uploads carry plain bytes and the other calls JSON. The type is set to match, so that a
    // wrong type cannot be the reason for a refusal.
    const bool upload = c.target.rfind("/upload/", 0) == 0;
    ExpectErrorObject(Call(c.method, c.target, token, c.body, upload ? "text/plain" : "application/json"), 412);
  }
  // Read after the whole table: generation, metageneration, type and content are still those of
  // the second upload, so no refused call changed anything on its way.
  const json live = CallJson("GET", object, token);
  EXPECT_EQ(live["generation"], g2);
  EXPECT_EQ(live["metageneration"], "1");
  EXPECT_EQ(live["contentType"], "application/json");  // the second upload's
  EXPECT_FALSE(live.contains("metadata"));
  EXPECT_EQ(Call("GET", object + "?alt=media", token)->body, "two");
  // The refused copy did not create its destination either.
  ExpectErrorObject(Call("GET", "/storage/v1/b/guarded-bucket/o/copy", token), 404);
  // A condition that is not a number is an error in the request, 400, and not a condition that
  // failed, 412.
  ExpectErrorObject(Call("GET", object + "?ifGenerationMatch=abc", token), 400);

  // Those that hold let the call through.
  EXPECT_EQ(Call("GET", object + "?alt=media&generation=" + g2 + "&ifGenerationMatch=" + g2, token)->body, "two");
  ExpectErrorObject(Call("GET", object + "?alt=media&generation=" + g1, token), 404);  // replaced, no versioning
  ExpectErrorObject(Call("GET", object + "?generation=" + g1, token), 404);
  // A patch raises the metageneration from 1 to 2 and leaves the generation alone, which the
  // DELETE at the end confirms by asking for g2 together with 2.
  EXPECT_EQ(CallJson("PATCH", object + "?ifMetagenerationMatch=1", token, R"({"metadata":{"k":"v"}})")["metageneration"], "2");
  EXPECT_EQ(CallJson("POST", object + "/copyTo/b/guarded-bucket/o/copy?ifGenerationMatch=0", token, "")["name"], "copy");
  auto removed = Call("DELETE", object + "?ifGenerationMatch=" + g2 + "&ifMetagenerationMatch=2", token);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
}

// With versioning on, replaced and deleted objects stay as older generations: listed
// with versions=true, read by generation, removed one by one; the bucket stays until then.
TEST_F(StorageServiceTest, VersionedBucketsKeepOlderGenerations) {
  const std::string token = LogIn();
  // Versioning is switched on when the bucket is made, so the first upload is already covered by
  // it.
  CallJson("POST", "/storage/v1/b?project=alpha-1", token, R"({"name":"kept-versions","versioning":{"enabled":true}})");
  const std::string g1 = Upload(token, "kept-versions", "v", "first")["generation"];
  const std::string g2 = Upload(token, "kept-versions", "v", "second")["generation"];
  auto removed = Call("DELETE", "/storage/v1/b/kept-versions/o/v", token);
  ASSERT_TRUE(removed && removed->status == 204);
  // The deletion took away the live object. The ordinary listing is empty, while both generations
  // are still there for a listing with versions=true.
  EXPECT_FALSE(CallJson("GET", "/storage/v1/b/kept-versions/o", token).contains("items"));
  const std::string g3 = Upload(token, "kept-versions", "v", "third")["generation"];

  std::vector<std::string> generations;
  std::string suffix;
  // Three versions with two to a page need two pages. The bound of five ends the loop even if the
  // service kept handing out tokens.
  for (int page = 0; page < 5; ++page) {
    const json listing = CallJson("GET", "/storage/v1/b/kept-versions/o?versions=true&maxResults=2" + suffix, token);
    for (const auto& item : listing.value("items", json::array())) generations.push_back(item["generation"]);
    if (!listing.contains("nextPageToken")) break;
    suffix = "&pageToken=" + Encoded(listing["nextPageToken"].get<std::string>());
  }
  // Older generations come first, and a page ending between two versions of one name neither loses
  // nor repeats any.
  EXPECT_EQ(generations, (std::vector<std::string>{g1, g2, g3}));
  EXPECT_EQ(Call("GET", "/storage/v1/b/kept-versions/o/v?alt=media&generation=" + g1, token)->body, "first");
  EXPECT_EQ(Call("GET", "/storage/v1/b/kept-versions/o/v?alt=media", token)->body, "third");
  // The copy is made from a generation that is no longer live. "second" has 6 bytes, which tells
  // it from "first" and "third" with 5.
  EXPECT_EQ(CallJson("POST", "/storage/v1/b/kept-versions/o/v/rewriteTo/b/kept-versions/o/w?sourceGeneration=" + g2,
                     token, "{}")["resource"]["size"], "6");
  // A DELETE that names a generation removes that one for good and leaves the live object alone.
  for (const std::string& generation : {g1, g2}) {
    auto gone = Call("DELETE", "/storage/v1/b/kept-versions/o/v?generation=" + generation, token);
    ASSERT_TRUE(gone && gone->status == 204);
  }
  ExpectErrorObject(Call("GET", "/storage/v1/b/kept-versions/o/v?generation=" + g1, token), 404);
  // What is left is the live "v" of the third upload and the copy "w".
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/kept-versions/o?versions=true", token)["items"].size(), 2u);
}

// A delimiter folds the names below each "folder" into one prefix, across pages too;
// startOffset and endOffset bound the names.
TEST_F(StorageServiceTest, ListingsFoldPrefixesAtTheDelimiterAndKeepToOffsets) {
  const std::string token = LogIn();
  MakeBucket(token, "folders-bucket");
  for (const char* name : {"a%2F1", "a%2F2", "a%2Fb%2F3", "b%2F1", "c", "d%2Fx", "e"}) Upload(token, "folders-bucket", name, "x");
  // Collects the items and prefixes of all pages in the order they come. The lists are compared
  // exactly, so a prefix repeated on a later page would be seen. At most ten pages are read.
  auto list = [&](const std::string& query) {
    std::vector<std::string> items, prefixes;
    std::string suffix;
    for (int page = 0; page < 10; ++page) {
      const json listing = CallJson("GET", "/storage/v1/b/folders-bucket/o?" + query + suffix, token);
      for (const auto& item : listing.value("items", json::array())) items.push_back(item["name"]);
      for (const auto& prefix : listing.value("prefixes", json::array())) prefixes.push_back(prefix);
      if (!listing.contains("nextPageToken")) break;
      suffix = "&pageToken=" + Encoded(listing["nextPageToken"].get<std::string>());
    }
    return std::make_pair(items, prefixes);
  };
  using Names = std::vector<std::string>;
  struct Case {
    std::string query;
    Names items, prefixes;
  };
  // With a delimiter a/1, a/2 and a/b/3 become the one prefix "a/", and with prefix=a/ only what
  // follows it is folded, so a/b/3 gives "a/b/". One entry to a page makes the page end in the
  // middle of a folder. The start offset is included and the end is not: from "b" to "d" there are
  // b/1 and c, while d/x sorts behind "d".
  const std::vector<Case> cases = {
      {"delimiter=%2F", {"c", "e"}, {"a/", "b/", "d/"}},
      {"delimiter=%2F&maxResults=1", {"c", "e"}, {"a/", "b/", "d/"}},
      {"delimiter=%2F&maxResults=2", {"c", "e"}, {"a/", "b/", "d/"}},
      {"delimiter=%2F&prefix=a%2F", {"a/1", "a/2"}, {"a/b/"}},
      {"startOffset=b&endOffset=d", {"b/1", "c"}, {}},
      {"startOffset=a%2F2&endOffset=c&delimiter=%2F", {}, {"a/", "b/"}},
      {"prefix=a%2F&maxResults=2", {"a/1", "a/2", "a/b/3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto [items, prefixes] = list(c.query);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(prefixes, c.prefixes);
  }
}

// Bodies as the clients send them: read-only and unknown members are ignored, the
// writable ones stored and returned, a known member of the wrong type refused.
TEST_F(StorageServiceTest, ObjectBodiesStoreWritableMembersAndIgnoreTheRest) {
  const std::string token = LogIn();
  MakeBucket(token, "bodies-bucket");
  // The reply of the upload is kept whole, as the text a client would change and send back and as
  // the yardstick for the members that must not change.
  const json uploaded = Upload(token, "bodies-bucket", "page", "hello");
  const std::string object = "/storage/v1/b/bodies-bucket/o/page";
  json body = uploaded;  // a client sends back what it read, changed
  body["cacheControl"] = "no-cache";
  body["contentDisposition"] = "attachment";
  body["contentEncoding"] = "identity";
  body["contentLanguage"] = "en";
  body["contentType"] = "text/html";
  body["metadata"] = {{"a", "1"}, {"b", "2"}};
  // From here on come members a client cannot set, with false values, and one the service does not
  // know. The patch must succeed and pass over them.
  body["name"] = "renamed";
  body["size"] = "999";
  body["md5Hash"] = "AAAA";
  body["generation"] = "1";
  body["colour"] = "teal";
  const json patched = CallJson("PATCH", object, token, body.dump());
  for (const char* member : {"cacheControl", "contentDisposition", "contentEncoding", "contentLanguage", "contentType"})
    EXPECT_EQ(patched[member], body[member]) << member;
  // Compared with the reply of the upload and not with the body sent, whose name, size, digest and
  // generation were wrong on purpose.
  for (const char* member : {"name", "size", "md5Hash", "generation", "bucket", "id", "selfLink"})
    EXPECT_EQ(patched[member], uploaded[member]) << member;
  EXPECT_FALSE(patched.contains("colour"));
  EXPECT_EQ(CallJson("GET", object, token)["cacheControl"], "no-cache");
  // null removes a single metadata key as well as a whole member; the key "b" is not mentioned and
  // stays.
  EXPECT_EQ(CallJson("PATCH", object, token, R"({"metadata":{"a":null},"cacheControl":null})")["metadata"], (json{{"b", "2"}}));

  // An update sets every writable member: those it leaves out are cleared.
  const json updated = CallJson("PUT", object, token, R"({"name":"page","contentLanguage":"de","storageClass":"NEARLINE"})");
  EXPECT_EQ(updated["contentLanguage"], "de");
  EXPECT_EQ(updated["storageClass"], "NEARLINE");
  EXPECT_FALSE(updated.contains("contentDisposition"));
  EXPECT_FALSE(updated.contains("metadata"));
  EXPECT_FALSE(updated.contains("contentType"));  // an object stored without a type has none
  EXPECT_EQ(updated["size"], "5");

  // Wrong kinds of value, an unknown storage class and a language with a line feed in it. Unlike
  // an unknown member, a known one with a bad value is refused.
  for (const char* wrong : {R"({"cacheControl":5})", R"({"contentType":["a"]})", R"({"metadata":"a=1"})",
                            R"({"storageClass":"SHINY"})", R"({"contentLanguage":"e\nn"})"}) {
    SCOPED_TRACE(wrong);
    ExpectErrorObject(Call("PATCH", object, token, wrong), 400);
  }
  // The upload made 1 and two patches and one update brought it to 4. The five refused patches did
  // not count.
  EXPECT_EQ(CallJson("GET", object, token)["metageneration"], "4");

  // A rewrite's body sets the destination's members the same way.
  const json rewritten = CallJson("POST", object + "/rewriteTo/b/bodies-bucket/o/copy", token,
                                  R"({"name":"ignored","contentType":"text/markdown","kind":"storage#object","x":1})");
  EXPECT_EQ(rewritten["resource"]["name"], "copy");
  EXPECT_EQ(rewritten["resource"]["contentType"], "text/markdown");
}

// Compose joins objects with the CRC-32C of the whole; copyTo copies in one call; the
// bucket's storage layout says its namespace is flat.
TEST_F(StorageServiceTest, ComposeCopyToAndStorageLayout) {
  const std::string token = LogIn();
  MakeBucket(token, "compose-bucket");
  // The generation is kept because the compose request makes it a condition for this source.
  const std::string g1 = Upload(token, "compose-bucket", "part-1", "Hello, ")["generation"];
  Upload(token, "compose-bucket", "part-2", "world");
  // The sources are joined in the order listed. The condition belongs to one source and the second
  // has none; the destination brings its own type and metadata.
  const json composed = CallJson(
      "POST", "/storage/v1/b/compose-bucket/o/whole/compose", token,
      json{{"kind", "storage#composeRequest"},
           {"sourceObjects", {{{"name", "part-1"}, {"objectPreconditions", {{"ifGenerationMatch", g1}}}}, {{"name", "part-2"}}}},
           {"destination", {{"contentType", "text/plain"}, {"metadata", {{"joined", "yes"}}}}}}
          .dump());
  // The two parts have 7 and 5 bytes, which gives the size of 12 checked below.
  const std::string whole = "Hello, world";
  EXPECT_EQ(composed["size"], "12");
  EXPECT_EQ(composed["componentCount"], 2);
  EXPECT_EQ(composed["contentType"], "text/plain");
  // The expected checksum is computed over the joined text in one go, while the service had the
  // bytes from two objects; the results must agree.
  EXPECT_EQ(composed["crc32c"], storage::detail::Crc32cText(storage::detail::Crc32c(0, whole.data(), whole.size())));
  EXPECT_EQ(Call("GET", "/storage/v1/b/compose-bucket/o/whole?alt=media", token)->body, whole);
  // 1 is not the generation of part-1, so the compose is refused and "again" is not made. A
  // missing source and an empty list of sources are refused below with codes of their own.
  ExpectErrorObject(Call("POST", "/storage/v1/b/compose-bucket/o/again/compose", token,
                         json{{"sourceObjects", {{{"name", "part-1"}, {"objectPreconditions", {{"ifGenerationMatch", 1}}}}}}}.dump()), 412);
  ExpectErrorObject(Call("POST", "/storage/v1/b/compose-bucket/o/again/compose", token,
                         json{{"sourceObjects", {{{"name", "missing"}}}}}.dump()), 404);
  ExpectErrorObject(Call("POST", "/storage/v1/b/compose-bucket/o/again/compose", token, R"({"sourceObjects":[]})"), 400);

  // Without a type for the destination the composite object has none, and no MD5.
  const json bare = CallJson("POST", "/storage/v1/b/compose-bucket/o/bare/compose", token,
                             R"({"sourceObjects":[{"name":"part-1"}]})");
  EXPECT_FALSE(bare.contains("contentType"));
  // A composite object goes without an MD5, so its integrity has to be checked with the CRC-32C.
  EXPECT_FALSE(bare.contains("md5Hash"));
  EXPECT_TRUE(bare.contains("crc32c"));

  MakeBucket(token, "copies-bucket");
  const json copied = CallJson("POST", "/storage/v1/b/compose-bucket/o/whole/copyTo/b/copies-bucket/o/dir%2Fcopy", token,
                               R"({"contentLanguage":"en"})");
  // copyTo answers with the object itself, whereas a rewrite wraps it in a "resource" next to its
  // progress.
  EXPECT_EQ(copied["kind"], "storage#object");
  EXPECT_EQ(copied["bucket"], "copies-bucket");
  EXPECT_EQ(copied["name"], "dir/copy");
  EXPECT_EQ(copied["contentLanguage"], "en");
  EXPECT_EQ(copied["crc32c"], composed["crc32c"]);
  EXPECT_EQ(Call("GET", "/storage/v1/b/copies-bucket/o/dir%2Fcopy?alt=media", token)->body, whole);

  const json layout = CallJson("GET", "/storage/v1/b/copies-bucket/storageLayout", token);
  EXPECT_EQ(layout["kind"], "storage#storageLayout");
  EXPECT_EQ(layout["bucket"], "copies-bucket");
  EXPECT_EQ(layout["hierarchicalNamespace"]["enabled"], false);
  ExpectErrorObject(Call("GET", "/storage/v1/b/no-such-bucket/storageLayout", token), 404);
}

namespace {

// The same seed gives the same bytes, so a failure can be repeated. The result is meant to look
// irregular and is no source of real randomness.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (auto& byte : bytes) {
    // A linear congruential step; unsigned arithmetic wraps around, which is well defined. The
    // byte is taken from bit 16 upwards because the low bits of such a generator repeat after a
    // short while.
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Builds the usual two-part body, the metadata as JSON and then the media. The CRLF in front of
// each delimiter belongs to the delimiter, so the media part ends exactly with the given bytes.
std::string MultipartBody(const std::string& boundary, const json& metadata, const std::string& mediaType,
                          const std::string& media) {
  return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata.dump() + "\r\n--" +
         boundary + "\r\nContent-Type: " + mediaType + "\r\n\r\n" + media + "\r\n--" + boundary + "--\r\n";
}

}  // namespace

// Every way of writing a new object gives it the bucket's storage class, unless the
// request names one (in any letter case); a rewrite does not keep the source's class.
TEST_F(StorageServiceTest, NewObjectsTakeTheBucketsStorageClassUnlessTheyNameOne) {
  const std::string token = LogIn();
  // Everything is written into this NEARLINE bucket, so the expected class differs from the
  // STANDARD of a bucket that names none.
  CallJson("POST", "/storage/v1/b?project=alpha-1", token, R"({"name":"cold-bucket","storageClass":"NEARLINE"})");
  MakeBucket(token, "warm-bucket");
  Upload(token, "warm-bucket", "warm-source", "warm bytes");
  Upload(token, "cold-bucket", "part", "part bytes");
  // The compose source is moved to another class than its bucket's. Otherwise a composite that
  // took the class from its source would look right by chance.
  CallJson("PATCH", "/storage/v1/b/cold-bucket/o/part", token, R"({"storageClass":"STANDARD"})");
  const std::string upload = "/upload/storage/v1/b/cold-bucket/o";
  // Turns a reply into the object it describes, or into null after recording the failure.
  auto object = [](const httplib::Result& reply) {
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply && reply->status == 200 ? json::parse(reply->body) : json();
  };
  struct Case {
    const char* what;
    bool named;  // the request can name a class
    // Writes an object with the given name and members and returns it as the service describes it.
    // The table can thus treat six different requests alike.
    std::function<json(const std::string& name, const json& members)> write;
  };
  // A media upload has no place for metadata, so it cannot name a class and is tried without one
  // only. The other five run both ways.
  const std::vector<Case> cases = {
      {"media upload", false,
       [&](const std::string& name, const json&) { return object(Call("POST", upload + "?uploadType=media&name=" + name, token, "m", "text/plain")); }},
      {"multipart upload", true,
       [&](const std::string& name, json members) {
         // The lambda takes the members by value because it adds the object's name to them.
         members["name"] = name;
         return object(Call("POST", upload + "?uploadType=multipart", token, MultipartBody("b", members, "text/plain", "m"),
                            "multipart/related; boundary=b"));
       }},
      {"resumable upload", true,
       [&](const std::string& name, json members) {
         members["name"] = name;
         auto started = Call("POST", upload + "?uploadType=resumable", token, members.dump());
         if (!started || started->status != 200) return object(started);
         // The service answers with the session's full address. The origin is cut off because the
         // client wants a path.
         const std::string session = started->get_header_value("Location").substr(service_->Origin().size());
         // The PUT carries no token and no Content-Range: the session's address identifies it, and
         // the body is the whole object.
         return object(Client()->Put(session.c_str(), "m", "application/octet-stream"));
       }},
      {"compose", true,
       [&](const std::string& name, const json& members) {
         // The same source twice is enough for a compose, and neither of the two has the class
         // expected of the result.
         return object(Call("POST", "/storage/v1/b/cold-bucket/o/" + name + "/compose", token,
                            json{{"sourceObjects", {{{"name", "part"}}, {{"name", "part"}}}}, {"destination", members}}.dump()));
       }},
      {"rewrite", true,
       [&](const std::string& name, const json& members) {
         return object(Call("POST", "/storage/v1/b/warm-bucket/o/warm-source/rewriteTo/b/cold-bucket/o/" + name, token,
                            members.dump()))
             .value("resource", json());
       }},
      {"copy", true,
       [&](const std::string& name, const json& members) {
         return object(Call("POST", "/storage/v1/b/warm-bucket/o/warm-source/copyTo/b/cold-bucket/o/" + name, token,
                            members.dump()));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The number in the name keeps the cases apart; without it a later case would overwrite the
    // object of an earlier one.
    const json plain = c.write("plain-" + std::to_string(n), json::object());
    EXPECT_EQ(plain.value("storageClass", ""), "NEARLINE");
    // The class is also read back, so it is stored and not just put into the reply.
    EXPECT_EQ(CallJson("GET", "/storage/v1/b/cold-bucket/o/plain-" + std::to_string(n), token).value("storageClass", ""),
              "NEARLINE");
    if (c.named) {
      // Given in small letters and returned in capitals.
      EXPECT_EQ(c.write("named-" + std::to_string(n), {{"storageClass", "archive"}}).value("storageClass", ""), "ARCHIVE");
    }
    ++n;
  }
  // The other direction: plain-0 is NEARLINE, and its copy in the STANDARD bucket takes the class
  // of its new home.
  const json back = CallJson("POST", "/storage/v1/b/cold-bucket/o/plain-0/copyTo/b/warm-bucket/o/back", token, "{}");
  EXPECT_EQ(back["storageClass"], "STANDARD");
}

// uploadType=multipart: the metadata part names the object and sets its members, the
// media part is its bytes, with delimiter-like lines and pieces of any size inside.
TEST_F(StorageServiceTest, MultipartUploadsTakeTheMetadataAndTheMediaPart) {
  const std::string token = LogIn();
  MakeBucket(token, "multi-bucket");
  // A '=' is not allowed in an unquoted parameter value, so the content type below puts the
  // boundary in quotes.
  const std::string boundary = "===============7330845974216740156==";
  const std::string type = "multipart/related; boundary=\"" + boundary + "\"";
  const std::string target = "/upload/storage/v1/b/multi-bucket/o?uploadType=multipart";
  // The media begins with lines that look like delimiters but are not, one of them with the first
  // 20 characters of the real boundary. More than 1 MiB of pseudo-random bytes follows, so that
  // the body arrives in many pieces.
  const std::string media = "line one\r\n--not the boundary\r\n--" + boundary.substr(0, 20) + "\r\n" +
                            RandomBytes((1 << 20) + 77, 5);
  // The "size" in the metadata is wrong on purpose. The real size is expected below, so what a
  // client claims there is ignored.
  const json metadata = {{"name", "saves/slot 1.bin"}, {"contentType", "application/x-save"},
                         {"metadata", {{"level", "3"}}}, {"cacheControl", "private"}, {"size", "1"}};
  auto reply = Call("POST", target, token, MultipartBody(boundary, metadata, "application/octet-stream", media), type);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json object = json::parse(reply->body);
  EXPECT_EQ(object["name"], "saves/slot 1.bin");
  // The type in the metadata takes precedence over the media part's own application/octet-stream.
  EXPECT_EQ(object["contentType"], "application/x-save");
  EXPECT_EQ(object["metadata"]["level"], "3");
  EXPECT_EQ(object["cacheControl"], "private");
  EXPECT_EQ(object["size"], std::to_string(media.size()));
  EXPECT_EQ(object["md5Hash"], Md5Base64(media));
  EXPECT_EQ(Call("GET", "/storage/v1/b/multi-bucket/o/saves%2Fslot%201.bin?alt=media", token)->body, media);

  // The query's name wins; the media part's type serves when the metadata has none; the
  // digests the client gives are checked.
  const std::string plain = "--b\r\n\r\n{}\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--";
  // The metadata is an empty object, so name and precondition both come from the query. The object
  // stored here is the one that the first refused case collides with.
  auto second = Call("POST", target + "&name=query-name&ifGenerationMatch=0", token, plain, "multipart/related; boundary=b");
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "");
  EXPECT_EQ(json::parse(second->body)["contentType"], "text/plain");
  EXPECT_EQ(json::parse(second->body)["name"], "query-name");

  struct Case {
    const char* what;
    std::string body, type;
    int status;
  };
  // The cases fail for different reasons: an existing object, a digest that does not match, a body
  // that is not complete, a missing boundary, metadata that is no JSON object and a missing name.
  // The wrong digests show that the bytes are checked before the object appears.
  const std::vector<Case> refused = {
      {"exists already", plain, "multipart/related; boundary=b", 412},
      {"wrong md5Hash", MultipartBody("b", {{"name", "x"}, {"md5Hash", Md5Base64("other")}}, "text/plain", "hi"),
       "multipart/related; boundary=b", 400},
      {"wrong crc32c", MultipartBody("b", {{"name", "x"}, {"crc32c", "AAAAAA=="}}, "text/plain", "hi"),
       "multipart/related; boundary=b", 400},
      {"no media part", "--b\r\n\r\n{\"name\":\"x\"}\r\n--b--", "multipart/related; boundary=b", 400},
      {"no closing boundary", "--b\r\n\r\n{\"name\":\"x\"}\r\n--b\r\n\r\nhi", "multipart/related; boundary=b", 400},
      {"no boundary", plain, "multipart/related", 400},
      {"metadata not JSON", MultipartBody("b", "x", "text/plain", "hi"), "multipart/related; boundary=b", 400},
      {"no name", MultipartBody("b", json::object(), "text/plain", "hi"), "multipart/related; boundary=b", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Only the 412 case gets a name and a condition in the query. For the others a name in the
    // query would cover up that the metadata has none.
    ExpectErrorObject(Call("POST", target + (c.status == 412 ? "&name=query-name&ifGenerationMatch=0" : ""), token,
                           c.body, c.type), c.status);
  }
  // Several refused bodies name the object "x"; it must not exist afterwards, nor may the refused
  // overwrite have changed query-name.
  ExpectErrorObject(Call("GET", "/storage/v1/b/multi-bucket/o/x", token), 404);
  EXPECT_EQ(Call("GET", "/storage/v1/b/multi-bucket/o/query-name?alt=media", token)->body, "hi");
}

namespace {

// A multipart body whose lines all end in `eol`: each part is its header lines (joined
// by '\n', "" for none) and its content.
std::string Related(const std::string& boundary, const std::string& eol,
                    const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [headers, content] : parts) {
    body += "--" + boundary + eol;
    // Splits the headers at '\n' so that each line can end in the line end under test. min()
    // catches the last line, which has no '\n' after it, and an empty string skips the loop and
    // leaves just the blank line that ends the headers.
    for (std::size_t start = 0; start < headers.size();) {
      const std::size_t end = std::min(headers.find('\n', start), headers.size());
      body += headers.substr(start, end - start) + eol;
      start = end + 1;
    }
    // The first line end closes the header section and the last one belongs to the delimiter that
    // follows, not to the content.
    body += eol + content + eol;
  }
  return body + "--" + boundary + "--" + eol;
}

}  // namespace

// The framings clients send: the boundary quoted either way or bare, lines ending in CRLF
// or in LF alone, parts without headers, and the boundary's text inside the media where
// it is no delimiter. A body that is not whole is refused and leaves nothing behind.
TEST_F(StorageServiceTest, MultipartBodiesInEveryFramingClientsUse) {
  const std::string token = LogIn();
  MakeBucket(token, "framing-bucket");
  const std::string b = "===============7330845974216740156==";
  const std::string metaType = "Content-Type: application/json; charset=UTF-8";
  const std::string png = "Content-Type: image/png";
  // Holds the boundary in places where it does not delimit: followed by more text, followed by a
  // dash and more, in the middle of a line, and without its leading dashes. Cutting the media at
  // one of them would change the MD5 compared below.
  const std::string media = "one\n--" + b + "tail\r\n--" + b + "-not-the-end\nx--" + b + "--\n" + b + "\r" +
                            RandomBytes(70000, 3) + "end";
  auto meta = [](const std::string& name) { return json{{"name", name}}.dump(); };
  struct Case {
    const char* what;
    std::string type, body;
    int status;
    std::string mediaType;  // the stored object's, when it is accepted
  };
  // The accepted cases combine the quoting of the boundary with both line ends, and add parts
  // without headers and blanks behind the delimiters. The refused ones name their objects "lost-"
  // and a number, so a stored one would stand out in the final listing. The limit for a boundary
  // is 70 characters, and the case uses 71.
  const std::vector<Case> cases = {
      {"double-quoted, CRLF", "multipart/related; boundary=\"" + b + "\"",
       Related(b, "\r\n", {{metaType, meta("dq-crlf")}, {png, media}}), 200, "image/png"},
      {"double-quoted, LF", "multipart/related; boundary=\"" + b + "\"",
       Related(b, "\n", {{metaType, meta("dq-lf")}, {png, media}}), 200, "image/png"},
      {"single-quoted, LF", "multipart/related; boundary='" + b + "'",
       Related(b, "\n", {{metaType, meta("sq-lf")}, {png, media}}), 200, "image/png"},
      {"single-quoted, CRLF", "multipart/related; boundary='" + b + "'",
       Related(b, "\r\n", {{metaType, meta("sq-crlf")}, {png, media}}), 200, "image/png"},
      {"bare, LF", "Multipart/Related; BOUNDARY=" + b, Related(b, "\n", {{metaType, meta("bare-lf")}, {png, media}}), 200,
       "image/png"},
      {"bare, CRLF, after another parameter", "multipart/related; type=\"application/json\"; boundary=" + b,
       Related(b, "\r\n", {{metaType, meta("bare-crlf")}, {png, media}}), 200, "image/png"},
      {"parts without a type", "multipart/related; boundary='" + b + "'",
       Related(b, "\n", {{"", meta("untyped")}, {"", media}}), 200, "application/octet-stream"},
      {"padding after the delimiters", "multipart/related; boundary=" + b,
       "--" + b + " \t\n\n" + meta("padded") + "\n--" + b + "  \r\n" + png + "\n\n" + media + "\n--" + b + "--", 200,
       "image/png"},
      {"no media part, LF", "multipart/related; boundary='" + b + "'", Related(b, "\n", {{metaType, meta("lost-1")}}), 400, ""},
      {"three parts, LF", "multipart/related; boundary='" + b + "'",
       Related(b, "\n", {{metaType, meta("lost-2")}, {png, media}, {png, media}}), 400, ""},
      {"no closing delimiter, LF", "multipart/related; boundary='" + b + "'",
       "--" + b + "\n" + metaType + "\n\n" + meta("lost-3") + "\n--" + b + "\n" + png + "\n\n" + media, 400, ""},
      {"another boundary in the body", "multipart/related; boundary='" + b + "'",
       Related("other-boundary", "\n", {{metaType, meta("lost-4")}, {png, media}}), 400, ""},
      {"a boundary past 70 characters", "multipart/related; boundary=" + std::string(71, 'b'),
       Related(std::string(71, 'b'), "\n", {{metaType, meta("lost-7")}, {png, media}}), 400, ""},
      {"unterminated quote", "multipart/related; boundary='" + b,
       Related(b, "\n", {{metaType, meta("lost-5")}, {png, media}}), 400, ""},
      {"a header line without a name", "multipart/related; boundary=" + b,
       Related(b, "\n", {{metaType + "\nno colon here", meta("lost-6")}, {png, media}}), 400, ""},
  };
  const std::string target = "/upload/storage/v1/b/framing-bucket/o?uploadType=multipart";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = Call("POST", target, token, c.body, c.type);
    ASSERT_TRUE(reply);
    if (c.status != 200) {
      ExpectErrorObject(reply, c.status);
      // Status 400 has many possible causes. The word "multipart" in the message shows that the
      // body's framing was what the service objected to.
      EXPECT_NE(json::parse(reply->body)["error"]["message"].get<std::string>().find("multipart"), std::string::npos)
          << reply->body;
      continue;
    }
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json object = json::parse(reply->body);
    EXPECT_EQ(object["contentType"], c.mediaType);
    EXPECT_EQ(object["md5Hash"], Md5Base64(media));
    EXPECT_EQ(Call("GET", "/storage/v1/b/framing-bucket/o/" + object["name"].get<std::string>() + "?alt=media", token)->body,
              media);
  }
  const json listing = CallJson("GET", "/storage/v1/b/framing-bucket/o", token);
  std::vector<std::string> names;
  for (const auto& item : listing["items"]) names.push_back(item["name"]);
  // The eight accepted names in sorted order. None of the refused ones appears, not even those
  // with complete metadata and media parts.
  EXPECT_EQ(names, (std::vector<std::string>{"bare-crlf", "bare-lf", "dq-crlf", "dq-lf", "padded", "sq-crlf", "sq-lf",
                                             "untyped"}));
  // Looks at the folder itself, since the data of a refused upload may lie in a temporary file
  // that no listing shows.
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "data" / "objects"))
    EXPECT_NE(entry.path().filename().string().rfind("tmp-", 0), 0u) << entry.path();
}

// uploadType=resumable: a session, chunks with Content-Range, a connection that breaks in
// the middle of a chunk, the status query, and the rest from where the service says.
TEST_F(StorageServiceTest, ResumableUploadsGoOnAfterABrokenConnection) {
  const std::string token = LogIn();
  MakeBucket(token, "resume-bucket");
  // 787,432 bytes: three chunks of 256 KiB and a last piece of 1000, so the object does not end on
  // a chunk boundary.
  const std::string data = RandomBytes(3 * 256 * 1024 + 1000, 9);
  const std::string total = std::to_string(data.size());
  // Opens a session and returns its address without the origin, ready for Client(). The address
  // has to lie under the path that was asked for, because the service offers two forms of it.
  auto start = [&](const std::string& path, const std::string& name, const json& metadata) {
    auto reply = Call("POST", path + "?uploadType=resumable" + name, token, metadata.dump());
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "");
    const std::string location = reply ? reply->get_header_value("Location") : "";
    EXPECT_EQ(location.rfind(service_->Origin() + path, 0), 0u) << location;
    return location.substr(service_->Origin().size());
  };
  auto put = [&](const std::string& session, const std::string& range, const std::string& body) {
    httplib::Headers headers = {{"Content-Range", range}};
    return Client()->Put(session.c_str(), headers, body, "application/octet-stream");
  };
  const std::string session = start("/upload/storage/v1/b/resume-bucket/o", "",
                                    {{"name", "big.bin"}, {"contentType", "application/x-test"}, {"metadata", {{"a", "b"}}}});

  // 308 here means that the upload is not complete. Without a Range header the service holds
  // nothing yet, which "bytes=0-0" could not express, since that stands for one byte.
  auto reply = put(session, "bytes */*", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 308);
  EXPECT_FALSE(reply->has_header("Range"));
  // Positions include the last byte, so 262,144 bytes are 0 to 262143. The star says that the
  // total size is not known yet.
  reply = put(session, "bytes 0-262143/*", data.substr(0, 262144));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 308);
  EXPECT_EQ(reply->get_header_value("Range"), "bytes=0-262143");

  // The next chunk announces 256 KiB and breaks after 100,000 bytes.
  {
    // The library asks this function for the body piece by piece. Returning false at 100,000 makes
    // it give up, while the headers have already promised the whole chunk, so the service sees the
    // connection end too early.
    auto client = Client();
    const std::string chunk = data.substr(262144, 262144);
    client->Put(session.c_str(), {{"Content-Range", "bytes 262144-524287/*"}}, chunk.size(),
                [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                  if (offset >= 100000) return false;
                  sink.write(chunk.data() + offset, 100000 - offset);
                  return true;
                },
                "application/octet-stream");
  }
  reply = put(session, "bytes */*", "");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 308);
  const std::string range = reply->get_header_value("Range");
  ASSERT_EQ(range.rfind("bytes=0-", 0), 0u) << range;
  // "bytes=0-" is eight characters long, and what follows is the position of the last byte held;
  // one more is the number of bytes.
  const std::uint64_t held = std::stoull(range.substr(8)) + 1;
  // How much of the broken chunk the service received is a matter of timing. The first chunk must
  // be there in full, and more than was sent cannot be.
  EXPECT_GE(held, 262144u);
  EXPECT_LE(held, 262144u + 100000u);

  // A chunk past what the service holds is refused; one that overlaps is taken from there.
  ExpectErrorObject(put(session, "bytes " + std::to_string(held + 10) + "-" + std::to_string(held + 19) + "/*",
                        data.substr(held + 10, 10)), 400);
  // The last piece starts five bytes before the end of what is held, as from a client that is
  // unsure how much arrived. The service has to skip the bytes it already has.
  const std::uint64_t from = held - 5;
  reply = Client()->Put(session.c_str(), {}, "", "application/octet-stream");  // no Content-Range, no body: status
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 308);
  // Here the total is given after the slash, so this piece is known to be the last. The headers
  // hold no Authorization.
  httplib::Headers noToken = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" + total}};
  reply = Client()->Put(session.c_str(), noToken, data.substr(from), "application/octet-stream");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const json object = json::parse(reply->body);
  EXPECT_EQ(object["name"], "big.bin");
  EXPECT_EQ(object["size"], total);
  EXPECT_EQ(object["contentType"], "application/x-test");
  EXPECT_EQ(object["metadata"]["a"], "b");
  // The digest covers both joints, the one after the broken chunk and the overlap. A byte stored
  // twice or left out would change it.
  EXPECT_EQ(object["md5Hash"], Md5Base64(data));
  EXPECT_EQ(Call("GET", "/storage/v1/b/resume-bucket/o/big.bin?alt=media", token)->body, data);
  reply = put(session, "bytes */*", "");  // asked again, the session answers with the object
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The same generation shows that the repeated query returned the finished object and did not
  // store it anew.
  EXPECT_EQ(json::parse(reply->body)["generation"], object["generation"]);

  // The other address form, the whole object in one PUT, the final size given last.
  // (The test's client decodes percent signs in Location, so this name has none.)
  const std::string other = start("/resumable/upload/storage/v1/b/resume-bucket/o", "&name=one-put", json::object());
  // Without a Content-Range the body counts as the whole object, and one PUT finishes the session.
  reply = Client()->Put(other.c_str(), {{"Authorization", "Bearer " + token}}, std::string("whole"), "text/plain");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(json::parse(reply->body)["size"], "5");
  const std::string last = start("/upload/storage/v1/b/resume-bucket/o", "&name=last", json::object());
  // Three bytes with an unknown total leave the session open. The empty PUT below names the total
  // as 3, which is what the service holds, and that completes the object.
  reply = put(last, "bytes 0-2/*", "abc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 308);
  reply = put(last, "bytes */3", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;

  // A cancelled session is gone; a precondition is checked when it starts and at the end.
  const std::string cancelled = start("/upload/storage/v1/b/resume-bucket/o", "&name=never", json::object());
  auto removed = Client()->Delete(cancelled.c_str());
  ASSERT_TRUE(removed);
  // A successful cancellation is answered with 499; the session's address then leads nowhere.
  EXPECT_EQ(removed->status, 499);
  ExpectErrorObject(put(cancelled, "bytes */*", ""), 404);
  ExpectErrorObject(Call("GET", "/storage/v1/b/resume-bucket/o/never", token), 404);
  // "last" was stored above, so the condition already fails when the session is to start.
  ExpectErrorObject(Call("POST", "/upload/storage/v1/b/resume-bucket/o?uploadType=resumable&name=last&ifGenerationMatch=0",
                         token, "{}"), 412);
  const std::string guarded = start("/upload/storage/v1/b/resume-bucket/o", "&name=raced&ifGenerationMatch=0", json::object());
  // The session started while the name was free. This upload takes it in the meantime, so the same
  // condition fails when the session is about to finish, and the first content stays.
  Upload(token, "resume-bucket", "raced", "first");
  ExpectErrorObject(put(guarded, "bytes 0-1/2", "no"), 412);
  EXPECT_EQ(Call("GET", "/storage/v1/b/resume-bucket/o/raced?alt=media", token)->body, "first");
}

// A session writes as its account: a read-only token of that account sends, ends and
// cancels nothing, and each account has its own share of sessions.
TEST_F(StorageServiceTest, ResumableSessionsWriteOnlyForWritersAndAreCappedPerAccount) {
  // Both tokens belong to the same account; only the scope differs.
  const std::string writer = LogIn(), reading = LogIn(kEmail, "read_only");
  MakeBucket(writer, "session-bucket");
  const std::string upload = "/upload/storage/v1/b/session-bucket/o?uploadType=resumable&name=";
  auto start = [&](const std::string& token, const std::string& name) {
    return Call("POST", upload + name, token, "{}");
  };
  auto started = start(writer, "guarded");
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
  const std::string session = started->get_header_value("Location").substr(service_->Origin().size());
  // Knowing the session's address is enough to write when no token is sent. A token that is sent
  // gets checked, and a read-only one is refused for data, for the status query and for
  // cancelling.
  const httplib::Headers asReader = {{"Authorization", "Bearer " + reading}};
  ExpectErrorObject(Client()->Put(session.c_str(), asReader, std::string("whole"), "text/plain"), 403);
  ExpectErrorObject(Client()->Put(session.c_str(), {{"Authorization", "Bearer " + reading}, {"Content-Range", "bytes */*"}},
                                  std::string(), "text/plain"),
                    403);
  ExpectErrorObject(Client()->Delete(session.c_str(), asReader), 403);
  ExpectErrorObject(start(reading, "never"), 403);
  ExpectErrorObject(Call("GET", "/storage/v1/b/session-bucket/o/guarded", writer), 404);
  // The refused calls have not harmed the session: it still accepts the whole object.
  auto finished = Client()->Put(session.c_str(), std::string("whole"), "text/plain");  // the address alone
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200) << finished->body;

  // One account that fills its share gets 429; another still starts its own.
  const std::string other = "other@storage-test.example";
  AddAccount(other, false);
  auto client = Client();
  client->set_keep_alive(true);
  // Counts the sessions of the account: with the finished one, the loop may open 99 more, s1 to
  // s99. The attempt for s100 gets 429 while made stands at 100.
  int made = 1;  // the finished session above counts until it expires
  // The bound of 1000 ends the loop should the service set no limit, and the comparison below then
  // fails.
  for (; made < 1000; ++made) {
    auto reply = client->Post((upload + "s" + std::to_string(made)).c_str(), {{"Authorization", "Bearer " + writer}}, "{}",
                         "application/json");
    ASSERT_TRUE(reply);
    if (reply->status != 200) {
      ExpectErrorObject(reply, 429);
      break;
    }
  }
  EXPECT_EQ(made, 100);
  // The second account is not affected by the first one's full share.
  auto others = start(LogIn(other), "theirs");
  ASSERT_TRUE(others);
  EXPECT_EQ(others->status, 200) << others->body;
}

// A bucket read, changed and sent back whole, as clients do: the read-only members are
// ignored, the writable ones stored; an update clears those it leaves out.
TEST_F(StorageServiceTest, BucketBodiesStoreWritableMembersAndIgnoreTheRest) {
  const std::string token = LogIn();
  // The second entry leaves out the optional members. The whole array is compared later, so
  // members filled in by the service would be noticed.
  const json cors = json::array({{{"origin", {"https://game.example", "*"}},
                                  {"method", {"GET", "HEAD"}},
                                  {"responseHeader", {"Content-Type", "x-save-level"}},
                                  {"maxAgeSeconds", 3600}},
                                 {{"origin", {"https://editor.example"}}, {"method", {"PUT"}}}});
  const json made = CallJson("POST", "/storage/v1/b?project=alpha-1", token,
                             json{{"name", "cors-bucket"}, {"cors", cors}}.dump());
  EXPECT_EQ(made["cors"], cors);
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/cors-bucket", token)["cors"], cors);

  MakeBucket(token, "settings-bucket");
  json bucket = CallJson("GET", "/storage/v1/b/settings-bucket", token);
  // A copy taken before the changes, for the members that have to keep their values.
  const json before = bucket;
  bucket["cors"] = cors;
  bucket["labels"] = {{"team", "art"}};
  bucket["versioning"] = {{"enabled", true}};
  bucket["iamConfiguration"] = {{"uniformBucketLevelAccess", {{"enabled", true}}}, {"publicAccessPrevention", "enforced"}};
  bucket["lifecycle"] = {{"rule", {{{"action", {{"type", "Delete"}}}, {"condition", {{"age", 30}}}}}}};
  // From here on the members cannot be changed by a client, and the last is unknown to the
  // service. They travel in the same body as the real changes.
  bucket["name"] = "renamed-bucket";
  bucket["location"] = "EU";
  bucket["timeCreated"] = "2001-01-01T00:00:00.000Z";
  bucket["colour"] = "teal";
  const json patched = CallJson("PATCH", "/storage/v1/b/settings-bucket", token, bucket.dump());
  for (const char* member : {"cors", "labels", "versioning", "iamConfiguration", "lifecycle"})
    EXPECT_EQ(patched[member], bucket[member]) << member;
  for (const char* member : {"name", "id", "location", "timeCreated", "selfLink"}) EXPECT_EQ(patched[member], before[member]) << member;
  EXPECT_FALSE(patched.contains("colour"));
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/settings-bucket", token)["iamConfiguration"], bucket["iamConfiguration"]);
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/settings-bucket", token)["cors"], cors);
  // An empty list clears the member, so it disappears from the bucket and does not come back as
  // [].
  EXPECT_FALSE(CallJson("PATCH", "/storage/v1/b/cors-bucket", token, R"({"cors":[]})").contains("cors"));

  // A PUT replaces: labels are set to the new value, and the four members the body leaves out are
  // cleared, unlike in a PATCH.
  const json updated = CallJson("PUT", "/storage/v1/b/settings-bucket", token, R"({"name":"settings-bucket","labels":{"k":"v"}})");
  EXPECT_EQ(updated["labels"], (json{{"k", "v"}}));
  for (const char* member : {"cors", "versioning", "iamConfiguration", "lifecycle"}) EXPECT_FALSE(updated.contains(member)) << member;
  // The wrong values sit at different depths, from a member that is no list down to a single
  // method that is no text, a negative age and an unknown member inside a CORS entry. At the top
  // level an unknown member was ignored above; in here it is refused.
  for (const char* wrong : {R"({"cors":{"origin":["*"]}})", R"({"cors":[{"origin":"*"}]})", R"({"cors":[{"method":[1]}]})",
                            R"({"cors":[{"maxAgeSeconds":"60"}]})", R"({"cors":[{"maxAgeSeconds":-1}]})", R"({"cors":[{"colour":["teal"]}]})",
                            R"({"iamConfiguration":true})", R"({"iamConfiguration":{"uniformBucketLevelAccess":{"enabled":"yes"}}})",
                            R"({"versioning":{"enabled":1}})", R"({"labels":{"k":1}})", R"({"storageClass":5})"}) {
    SCOPED_TRACE(wrong);
    ExpectErrorObject(Call("PATCH", "/storage/v1/b/settings-bucket", token, wrong), 400);
  }
}

// Checks TCP_NODELAY on the service's side of a connection. With Nagle's algorithm on, small
// pieces of a reply could wait for the other side's acknowledgement.
TEST_F(StorageServiceTest, EveryConnectionSendsWithoutDelay) {
  auto client = Client();
  // The connection has to stay open after the reply, or there would be no accepted socket left to
  // look at.
  client->set_keep_alive(true);
  ASSERT_TRUE(client->Get("/registry/v2/projects"));
  // The service runs in this process: its accepted sockets are among our descriptors.
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local, peerLength = sizeof peer;
    // Three tests pick out the accepted sockets. The descriptor must be an IPv4 socket, its own
    // port must be the service's, which leaves out the client's end, and it must have a peer,
    // which leaves out the listening socket.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != service_->Port() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    ++accepted;
  }
  // One connection was made, so one socket must have been found. Without this count the test would
  // also pass if the filter let nothing through.
  EXPECT_EQ(accepted, 1);
}

// Two limits: the size of a request's headers, and the memory that the request log takes up.
TEST_F(StorageServiceTest, LargeHeadersAreRefusedAndTheLogStaysBounded) {
  const std::string token = LogIn();
  httplib::Headers large{{"Authorization", "Bearer " + token}};
  // 40 headers of 4000 characters come to about 160,000 bytes.
  for (int i = 0; i < 40; ++i) large.emplace("X-Padding-" + std::to_string(i), std::string(4000, 'p'));
  auto refused = Client()->Get("/registry/v2/projects", large);
  ExpectErrorObject(refused, 431);

  MakeBucket(token, "log-bucket");
  auto client = Client();
  client->set_keep_alive(true);
  const std::string body(100 * 1024, 'b');
  // The log keeps at most 64 KiB of a body. 300 uploads would still come to 18.75 MiB, more than
  // the 16 MiB allowed below, so the service must also drop older records.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(client->Post(("/upload/storage/v1/b/log-bucket/o?uploadType=media&name=o" + std::to_string(i)).c_str(),
                           {{"Authorization", "Bearer " + token}}, body, "application/octet-stream")->status,
              200);
  const auto log = service_->Requests();
  std::size_t bytes = 0;
  for (const auto& record : log) {
    bytes += record.body.size() + record.target.size();
    for (const auto& [key, value] : record.headers) bytes += key.size() + value.size();
  }
  EXPECT_LE(bytes, 16u * 1024 * 1024);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().target, "/upload/storage/v1/b/log-bucket/o?uploadType=media&name=o299");
  // The body was 100 KiB long. Its size in the log shows that it was shortened there, and not
  // stored whole or left out.
  EXPECT_EQ(log.back().body.size(), 64u * 1024);
}

// Opens 100 connections that say nothing at all, not even the start of TLS, and checks that a
// working client gets its answer and that the silent ones are closed.
TEST_F(StorageServiceTest, IdleConnectionsStarveNoOneAndAreDropped) {
  const std::string token = LogIn();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(service_->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let the service take them all
  // A working client is served at once; it gives up long before the 30-second read time-out.
  auto client = Client();
  // Both limits are 8 seconds, so a client that had to queue behind the silent connections would
  // fail here.
  client->set_connection_timeout(8, 0);
  client->set_read_timeout(8, 0);
  auto reply = client->Get("/registry/v2/projects", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // A connection that never starts TLS is dropped within a few seconds.
  timeval timeout{20, 0};
  ::setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  // 0 means that the service closed the connection, and an error such as a reset counts as dropped
  // too. EAGAIN is the exception: it means that the 20 seconds passed and the connection was still
  // open.
  const ssize_t got = ::recv(idle.front(), &byte, 1, 0);
  // errno is saved at once, before a later call can overwrite it.
  const int error = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && error != EAGAIN)) << got << " " << error;
  for (int fd : idle) ::close(fd);
}

// Connections that send their header section or their body a byte at a time, from the
// moment they open: each is cut off at its deadline, and while 200 of them trickle a
// working client is served.
TEST_F(StorageServiceTest, SlowClientsAreCutOffAndStarveNoOne) {
  const std::string token = LogIn();
  MakeBucket(token, "slow-bucket");
  struct Slow {
    std::string opening;  // sent at once, then a byte a second
    std::unique_ptr<RawTls> connection;
    std::string reply;  // what the service sent before it closed the connection
  };
  // Entry 0 sends a slow body and the other 200 a slow header section. The vector keeps its size
  // from here on, so the threads can hold pointers to its entries.
  std::vector<Slow> slow(201);
  // The headers are complete and promise 100,000 bytes, which at a byte a second would take more
  // than a day.
  slow[0].opening = "POST /upload/storage/v1/b/slow-bucket/o?uploadType=media&name=slow HTTP/1.1\r\n"
                    "Host: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
  // The header line is left open, so each further "s" makes its value longer and the header
  // section does not end.
  for (std::size_t i = 1; i < slow.size(); ++i) slow[i].opening = "GET /registry/v2/projects HTTP/1.1\r\nX-Slow: ";
  constexpr std::size_t kThreads = 8;
  // The threads share just these counters and the stop flag. Each entry of slow belongs to a
  // single thread, and the main thread reads the replies after joining, so no lock is needed.
  std::atomic<std::size_t> opened{0}, cut{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (std::size_t t = 0; t < kThreads; ++t)
    tricklers.emplace_back([&, t] {
      std::vector<Slow*> mine;  // opened, not yet cut off
      // Thread t looks after the entries t, t + 8, t + 16 and so on, which splits the 201
      // connections without overlap.
      std::size_t next = t;
      auto due = std::chrono::steady_clock::now();
      while (!stop) {
        // One connection is opened per pass, with the trickling done in between. Opening all of
        // them first would leave the early ones silent for too long.
        if (next < slow.size()) {
          Slow& s = slow[next];
          s.connection = std::make_unique<RawTls>(service_->Port());
          s.connection->Send(s.opening);
          mine.push_back(&s);
          next += kThreads;
          ++opened;
        } else {
          std::this_thread::sleep_for(50ms);
        }
        // The threads come by more often than once a second; this lets them send a byte to each
        // connection about once a second.
        if (std::chrono::steady_clock::now() < due) continue;
        due = std::chrono::steady_clock::now() + 1s;
        for (auto it = mine.begin(); it != mine.end();) {
          RawTls& connection = *(*it)->connection;
          // As long as the service has said nothing the next byte goes out. An answer, a close or
          // a connection that never opened ends the entry: its reply is read, it leaves the list
          // and it counts as cut off.
          if (connection.Open() && !connection.Heard()) {
            connection.Send("s");
            ++it;
            continue;
          }
          (*it)->reply = connection.Rest();
          it = mine.erase(it);
          ++cut;
        }
      }
    });
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 90s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50ms);
    // The condition is asked once more, so that a change during the last pause still counts.
    return done();
  };
  // EXPECT and not ASSERT: returning from here would destroy threads that are still running, which
  // ends the whole program.
  EXPECT_TRUE(waitFor([&] { return opened == slow.size(); }));
  auto client = Client();
  client->set_connection_timeout(30, 0);
  // Made while the slow connections are being served; the reply has to come although all of them
  // count against the same address.
  const auto reply = client->Get("/registry/v2/projects", {{"Authorization", "Bearer " + token}});
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : httplib::to_string(reply.error()));
  EXPECT_TRUE(waitFor([&] { return cut == slow.size(); })) << cut << " of " << slow.size() << " cut off";
  stop = true;
  for (auto& trickler : tricklers) trickler.join();
  // Each slow header section is refused (408) or, pushed out by newer connections of the
  // same address, closed; the slow body is refused, and nothing is stored.
  EXPECT_EQ(StatusOf(slow[0].reply), 400) << slow[0].reply;
  int refused = 0;
  for (std::size_t i = 1; i < slow.size(); ++i) {
    // The comparison gives 0 or 1, so this counts the connections that got a 408.
    refused += StatusOf(slow[i].reply) == 408;
    EXPECT_TRUE(slow[i].reply.empty() || StatusOf(slow[i].reply) == 408) << slow[i].reply;
  }
  // A connection that was pushed out has an empty reply, which is allowed. At least one must have
  // got the 408, or the deadline itself would not have been seen at work.
  EXPECT_GT(refused, 0);
  ExpectErrorObject(Call("GET", "/storage/v1/b/slow-bucket/o/slow", token), 404);
}

// One address holds at most kMaxConnectionsPerAddress connections: a new one pushes out
// the one that waits longest for a request, and is refused while all are serving one.
TEST_F(StorageServiceTest, OneAddressHoldsAtMostItsShareOfConnections) {
  Start(storage::CertificateKind::Trusted, {}, 120s);  // idle connections stay open meanwhile
  const std::string token = LogIn();
  // The login has been logged as well. Emptying the log lets the counts below start from zero.
  service_->ClearRequests();
  const int port = service_->Port();
  storage::FaultRule hold;
  hold.pathPrefix = "/storage/v1/b/held";
  hold.action = storage::FaultRule::Action::Hold;
  service_->AddFault(hold);
  // The request has no token. The Hold rule keeps it waiting all the same, and once it is released
  // it is answered with 401, which is how the test recognises it at the end.
  const std::string held = "GET /storage/v1/b/held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Waits until the log has this many requests. Having sent a request does not mean that the
  // service has read it, and only then does its connection count as busy.
  const auto loggedReach = [&](std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (service_->Requests().size() < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    return service_->Requests().size() >= count;
  };
  // Opened before the others, so it is the connection that has been waiting longest for a request.
  // Its 60 seconds of patience are shorter than the service's keep-alive of 120.
  RawTls idle(port, 60);
  ASSERT_TRUE(idle.Open());
  std::vector<std::unique_ptr<RawTls>> busy;
  // One fewer than the limit, because the idle connection takes a place too. Together they fill
  // the address's share exactly.
  for (std::size_t i = 0; i + 1 < storage::kMaxConnectionsPerAddress; ++i) {
    busy.push_back(std::make_unique<RawTls>(port, 60));
    ASSERT_TRUE(busy.back()->Send(held)) << i;
  }
  ASSERT_TRUE(loggedReach(busy.size()));
  // The address's last place: the idle connection makes room.
  auto reply = Client()->Get("/registry/v2/projects", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(idle.Rest(), "");  // closed, long before its keep-alive time
  // Rest() returns an empty string after a time-out as well. Heard() tells the two apart: it is
  // true because the connection was closed.
  EXPECT_TRUE(idle.Heard());
  busy.push_back(std::make_unique<RawTls>(port, 60));
  ASSERT_TRUE(busy.back()->Send(held));
  // One more than the held requests, since the project listing in between was logged too.
  ASSERT_TRUE(loggedReach(busy.size() + 1));
  // Every place serves a request: one more connection is refused.
  EXPECT_FALSE(RawTls(port).Open());
  service_->ReleaseHeld();
  // The held requests now get their answers, so their connections were kept and not dropped to
  // make room.
  for (auto& connection : busy) EXPECT_EQ(StatusOf(connection->Rest()), 401);
  reply = Client()->Get("/registry/v2/projects", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Every file that holds a secret (the keys, the token secret, the account catalogue and
// its journal, the account key files) is its owner's alone from the moment it exists,
// whatever the umask: made so, never made wider and then narrowed.
TEST_F(StorageServiceTest, SecretFilesAreTheOwnersAloneFromTheStart) {
  // With an empty umask a file gets exactly the mode it is created with. A file that relied on the
  // umask to keep others out would be found.
  const mode_t umaskBefore = ::umask(0);
  const auto data = directory_ / "private", keys = directory_ / "private-keys";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(keys);
  // A key file that already exists and is open to everybody. Writing the new key into it and
  // narrowing it afterwards would leave the key readable for a moment, and would show up as a
  // change of attributes.
  std::ofstream(keys / "replaced.p12") << "an older key file, readable to all";
  std::filesystem::permissions(keys / "replaced.p12", std::filesystem::perms::all);
  // Non-blocking, so that the loop that reads the events at the end stops when there are no more
  // and does not wait.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches are set after the modes above were changed and before the service starts, so the
  // test's own change is not reported and the service's first file already is.
  ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_ATTRIB), 0);
  ASSERT_GE(::inotify_add_watch(watch, keys.c_str(), IN_ATTRIB), 0);
  {
    // This block ends the service before the events are read, so what it does to its files on the
    // way out is included.
    storage::ServiceOptions options;
    options.dataDirectory = data;
    storage::LocalStorageService service(options);
    service.Start();
    for (const char* name : {"fresh.p12", "replaced.p12"}) {
      storage::AccountOptions account;
      account.email = std::string("owner-") + name + "@storage-test.example";
      account.keyFile = keys / name;
      service.AddServiceAccount(account);
    }
    const std::string command = std::string(TARNWICK_STORAGE_PROGRAM) + " add-account --data " + data.string() +
                                " --email cli@storage-test.example --projects alpha-1 --key-file " +
                                (keys / "cli.p12").string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The two journal files exist only while the database is open, so they have to be looked at
    // inside this block.
    for (const char* name : {"ca-key.pem", "server-key.pem", "token-secret", "storage.db", "storage.db-wal", "storage.db-shm"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(std::filesystem::exists(data / name));
      EXPECT_EQ(std::filesystem::status(data / name).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    for (const char* name : {"fresh.p12", "replaced.p12", "cli.p12"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(std::filesystem::status(keys / name).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  ::umask(umaskBefore);
  // A mode changed after creation shows as a change of attributes. (So does a change of
  // the link count: the token secret is linked into place, and SQLite removes its journal
  // files as they end, which are made with the database's mode.)
  std::vector<std::string> changed;
  // The events are read into this buffer as structures, so it needs their alignment.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + got;) {
      // One read returns several events of different lengths: a fixed head followed by len bytes
      // of name, padding included. The step to the next one adds both.
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      // The names left out are those that change their link count without a change of mode. The
      // check therefore cannot vouch for them; their modes have been looked at above.
      if (name.rfind("token-secret", 0) != 0 && name.rfind("storage.db-", 0) != 0) changed.push_back(name);
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  // Compared with an empty list, so a failure prints the names of the files concerned.
  EXPECT_EQ(changed, std::vector<std::string>{});
}

// A service that starts clears up temporary files left by one that is gone. Those of a service
// that is still running have to stay, and the test checks both sides.
TEST_F(StorageServiceTest, TemporaryFilesOfRunningServicesAreNeverSwept) {
  const std::string token = LogIn();
  MakeBucket(token, "sweep-bucket");
  const std::string bytes = "abcdefghijklmnopqrstuvwxy";
  Upload(token, "sweep-bucket", "src", bytes);
  // With 10 bytes to a call the copy of 25 bytes is unfinished after the first, so the service
  // still needs the part it has copied.
  service_->SetRewriteBytesPerCall(10);
  const std::string target = "/storage/v1/b/sweep-bucket/o/src/rewriteTo/b/sweep-bucket/o/copy";
  json reply = CallJson("POST", target, token, "{}");
  ASSERT_EQ(reply["done"], false);

  // The command line and a second service on the same data directory leave it alone.
  const std::string data = (directory_ / "data").string();
  ASSERT_EQ(std::system((std::string(TARNWICK_STORAGE_PROGRAM) + " add-project --data " + data +
                         " --id swept-5 --number 1005 --name Swept > /dev/null").c_str()),
            0);
  storage::ServiceOptions options;
  options.dataDirectory = directory_ / "data";
  // A second service in the same process on the same directory. Its start must not take the first
  // one's unfinished copy for a leftover.
  storage::LocalStorageService second(options);
  second.Start();
  while (reply["done"] == false)
    reply = CallJson("POST", target + "?rewriteToken=" + Encoded(reply["rewriteToken"].get<std::string>()), token);
  // The copy was finished after both visitors had come and gone over the directory, and its
  // content is complete.
  EXPECT_EQ(Call("GET", "/storage/v1/b/sweep-bucket/o/copy?alt=media", token)->body, bytes);
  // The second service has to stop here, because the sweep is done by one that starts alone.
  second.Stop();

  // What a service that is gone left behind is swept when one starts alone.
  const auto leftover = directory_ / "data" / "objects" / "tmp-left-by-a-crash";
  // Stands for the file of a service that crashed. The stream is closed at the end of the
  // statement, and Start() below then replaces the first service by one that has the directory to
  // itself.
  std::ofstream(leftover) << "x";
  Start();
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

// Eight clients upload to one name at the same moment. Whichever order the service chooses, the
// object that stays must be the one with the highest generation it confirmed.
TEST_F(StorageServiceTest, TheLiveObjectHasTheNewestAcknowledgedGeneration) {
  const std::string token = LogIn();
  MakeBucket(token, "race-bucket");
  const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  std::vector<std::unique_ptr<httplib::SSLClient>> clients;
  // Connections and TLS handshakes are done in advance, so that the uploads of a round start close
  // together.
  for (int w = 0; w < 8; ++w) {
    clients.push_back(Client());
    clients.back()->set_keep_alive(true);
    ASSERT_TRUE(clients.back()->Get("/registry/v2/projects", bearer));  // connected before the race
  }
  int wrong = 0;
  for (int round = 0; round < 40; ++round) {
    // One slot for each writer, so no lock is needed. A slot stays 0 when the upload failed.
    std::vector<long long> acknowledged(8, 0);
    // A simple starting gate: the writers prepare their bodies, then wait for one another, and all
    // go on once eight are there.
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        const std::string body(64 * 1024 + w, 'w');
        ++ready;
        while (ready < 8) std::this_thread::yield();
        auto reply = clients[static_cast<std::size_t>(w)]->Post(
            "/upload/storage/v1/b/race-bucket/o?uploadType=media&name=same", bearer, body, "application/octet-stream");
        if (reply && reply->status == 200)
          acknowledged[static_cast<std::size_t>(w)] = std::stoll(json::parse(reply->body)["generation"].get<std::string>());
      });
    for (auto& writer : writers) writer.join();
    // The generations were turned into numbers. As text "9" would count as larger than "10".
    const long long newest = *std::max_element(acknowledged.begin(), acknowledged.end());
    const json live = CallJson("GET", "/storage/v1/b/race-bucket/o/same", token);
    // Counted over the 40 rounds and checked at the end, since such a race may go wrong in a few
    // of them only.
    if (std::stoll(live["generation"].get<std::string>()) != newest) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// Starts 300 copies and leaves them unfinished. They may use up neither descriptors nor more than
// a bounded number of temporary files.
TEST_F(StorageServiceTest, AbandonedRewritesHoldNoFilesAndAreBounded) {
  const std::string token = LogIn();
  MakeBucket(token, "abandon-bucket");
  Upload(token, "abandon-bucket", "src", std::string(100, 's'));
  service_->SetRewriteBytesPerCall(10);
  // The service runs in this process, so its open files are among these descriptors. The one used
  // for reading the folder is included both times and cancels out.
  auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = openFiles();
  auto client = Client();
  client->set_keep_alive(true);
  std::vector<std::string> tokens;
  // Each call copies 10 of the 100 bytes and gets a token that, apart from two, is not used again.
  for (int i = 0; i < 300; ++i) {
    auto reply = client->Post(("/storage/v1/b/abandon-bucket/o/src/rewriteTo/b/abandon-bucket/o/c" + std::to_string(i)).c_str(),
                              {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    tokens.push_back(json::parse(reply->body)["rewriteToken"]);
  }
  // Room for a few descriptors, such as the client's connection; one per unfinished copy would
  // make about 300.
  EXPECT_LT(openFiles() - before, 20);
  int temporary = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "data" / "objects"))
    temporary += entry.path().filename().string().rfind("tmp-", 0) == 0;
  // At least 44 of the 300 unfinished copies must have been given up to keep within 256.
  EXPECT_LE(temporary, 256);
  // The oldest were pushed out; the newest still finishes.
  ExpectErrorObject(Call("POST", "/storage/v1/b/abandon-bucket/o/src/rewriteTo/b/abandon-bucket/o/c0?rewriteToken=" + Encoded(tokens[0]), token), 400);
  service_->SetRewriteBytesPerCall(0);
  // The limit per call is off by now, so the remaining 90 bytes of the newest copy come over in
  // one go.
  const json done = CallJson("POST", "/storage/v1/b/abandon-bucket/o/src/rewriteTo/b/abandon-bucket/o/c299?rewriteToken=" + Encoded(tokens[299]), token);
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(Call("GET", "/storage/v1/b/abandon-bucket/o/c299?alt=media", token)->body, std::string(100, 's'));
}

// Two subjects: what a read-only token may not do to an existing bucket and object, and which
// storage classes are accepted and how they are kept.
TEST_F(StorageServiceTest, ReadOnlyTokensChangeNothingAndEveryStorageClassMakesABucket) {
  const std::string writer = LogIn();
  MakeBucket(writer, "guarded-bucket");
  Upload(writer, "guarded-bucket", "kept", "kept bytes");
  // Read in full before the attempts, so that they can be compared as a whole afterwards.
  const json bucketBefore = CallJson("GET", "/storage/v1/b/guarded-bucket?projection=full", writer);
  const json objectBefore = CallJson("GET", "/storage/v1/b/guarded-bucket/o/kept", writer);
  const std::string reader = LogIn(kEmail, "read_only");
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"PATCH", "/storage/v1/b/guarded-bucket", R"({"logging":{"logBucket":"x-logs"}})"},
      {"POST", "/storage/v1/b/guarded-bucket/acl", R"({"entity":"user-a@example.com","role":"READER"})"},
      {"DELETE", "/storage/v1/b/guarded-bucket/acl/project-owners-1001", ""},
      {"PATCH", "/storage/v1/b/guarded-bucket/o/kept", R"({"metadata":{"k":"v"}})"},
      {"DELETE", "/storage/v1/b/guarded-bucket/o/kept", ""},
      {"POST", "/storage/v1/b/guarded-bucket/o/kept/rewriteTo/b/guarded-bucket/o/copy", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectErrorObject(Call(c.method, c.target, reader, c.body), 403);
  }
  // Comparing the whole resource also covers its metageneration and times, so a refused call that
  // had merely touched the bucket would be noticed.
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/guarded-bucket?projection=full", writer), bucketBefore);
  EXPECT_EQ(CallJson("GET", "/storage/v1/b/guarded-bucket/o/kept", writer), objectBefore);
  ExpectErrorObject(Call("GET", "/storage/v1/b/guarded-bucket/o/copy", writer), 404);

  // Storage classes in any letter case, kept in capitals.
  int n = 0;
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"STANDARD", "STANDARD"}, {"nearline", "NEARLINE"}, {"Coldline", "COLDLINE"}, {"archive", "ARCHIVE"},
           {"multi_regional", "MULTI_REGIONAL"}, {"REGIONAL", "REGIONAL"},
           {"Durable_Reduced_Availability", "DURABLE_REDUCED_AVAILABILITY"}}) {
    SCOPED_TRACE(given);
    const std::string name = "class-bucket-" + std::to_string(n++);
    const json made = CallJson("POST", "/storage/v1/b?projection=full&project=alpha-1", writer,
                               json{{"kind", "storage#bucket"}, {"name", name}, {"location", "europe-west1"},
                                    {"storageClass", given}}.dump());
    EXPECT_EQ(made["storageClass"], kept);
    // The location is turned into capitals like the class.
    EXPECT_EQ(made["location"], "EUROPE-WEST1");
    EXPECT_EQ(CallJson("GET", "/storage/v1/b/" + name, writer)["storageClass"], kept);
  }
  EXPECT_EQ(CallJson("PATCH", "/storage/v1/b/class-bucket-0", writer, R"({"storageClass":"coldLine"})")["storageClass"],
            "COLDLINE");
  // The change is stored: read back and given to new objects. A bucket made without a
  // class is STANDARD, as the service makes it.
  CallJson("POST", "/storage/v1/b?project=alpha-1", writer, R"({"name":"classless-bucket"})");
  for (const auto& [bucket, kept] : std::vector<std::pair<std::string, std::string>>{
           {"class-bucket-0", "COLDLINE"}, {"classless-bucket", "STANDARD"}}) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(CallJson("GET", "/storage/v1/b/" + bucket, writer)["storageClass"], kept);
    EXPECT_EQ(Upload(writer, bucket, "new-object", "bytes")["storageClass"], kept);
  }
  EXPECT_EQ(CallJson("PATCH", "/storage/v1/b/guarded-bucket/o/kept", writer, R"({"storageClass":"archive"})")["storageClass"],
            "ARCHIVE");
  // An unknown word, an empty text and a valid name with a blank behind it. The blank is not
  // trimmed away.
  for (const char* wrong : {"COLD", "", "standard "}) {
    SCOPED_TRACE(wrong);
    ExpectErrorObject(Call("POST", "/storage/v1/b?project=alpha-1", writer,
                           json{{"name", "class-bucket-x"}, {"storageClass", wrong}}.dump()),
                      400);
  }
}

namespace {

// The bytes of the n-th upload of a race: its number, then a filler of its own, always
// the same size, so that a body mixed from two uploads or cut short is told apart.
constexpr std::size_t kRacedSize = 4 * 1024;
// Makes the content from the number alone: upload 27 starts with "upload 27" and is filled up with
// 'b', since 27 % 26 is 1, to 4096 bytes.
std::string RacedBytes(int n) {
  std::string bytes = "upload " + std::to_string(n) + "\n";
  bytes.resize(kRacedSize, static_cast<char>('a' + n % 26));
  return bytes;
}
// Reads the number behind the seven characters of "upload ", builds that upload anew and compares.
// A body cut short, or one with another upload's filler in it, does not match.
bool OneUpload(const std::string& bytes) {
  return bytes.rfind("upload ", 0) == 0 && bytes == RacedBytes(std::atoi(bytes.c_str() + 7));
}

}  // namespace

// Readers of an object's bytes (a download, a compose or a copy from it) while other
// calls delete the object and upload it again, which removes the file of the generation
// a reader may just have looked up: each read gets one upload's bytes whole, or 404.
TEST_F(StorageServiceTest, ReadsRacingDeletesAndOverwritesGetOneWholeUploadOr404) {
  const std::string token = LogIn();
  MakeBucket(token, "raced-bucket");
  const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  struct Case {
    const char* name;
    std::function<std::string(int reader)> target;  // the read; a POST when it has a body
    std::string body;
    std::function<std::string(int reader)> made;  // the object a read makes, or nothing
    int writes;  // by each writer: two uploads, then a delete, and again
  };
  const auto none = [](int) { return std::string(); };
  // The three reads differ in what they do with the raced object: send it, join it into another or
  // copy it. The download case gets more writes, because the moment in which it can be disturbed
  // is the shortest.
  const std::vector<Case> cases = {
      {"download", [](int) { return std::string("/storage/v1/b/raced-bucket/o/raced?alt=media"); }, "", none, 150},
      {"compose source",
       [](int r) { return "/storage/v1/b/raced-bucket/o/composed-" + std::to_string(r) + "/compose"; },
       R"({"sourceObjects":[{"name":"raced"}]})", [](int r) { return "composed-" + std::to_string(r); }, 60},
      {"copy source",
       [](int r) { return "/storage/v1/b/raced-bucket/o/raced/copyTo/b/raced-bucket/o/copied-" + std::to_string(r); },
       "{}", [](int r) { return "copied-" + std::to_string(r); }, 60},
  };
  // More readers than writers: a read fails only when a removal lands in the moment between
  // its lookup and its open, which a download's few instructions make rare.
  constexpr int kReaders = 6, kWriters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object exists when the readers start. Its number 0 is not used by the writers, which
    // count from 1.
    Upload(token, "raced-bucket", "raced", RacedBytes(0), "application/octet-stream");
    std::vector<std::unique_ptr<httplib::SSLClient>> clients;
    // The clients 0 to 5 belong to the readers and 6 to 8 to the writers, so no client is used by
    // two threads.
    for (int i = 0; i < kReaders + kWriters; ++i) {
      clients.push_back(Client());
      clients.back()->set_keep_alive(true);
      clients.back()->set_tcp_nodelay(true);  // a small request body goes out at once
      ASSERT_TRUE(clients.back()->Get("/registry/v2/projects", bearer));  // connected before the race
    }
    std::mutex faultsMutex;
    std::vector<std::string> faults;  // the first wrong answers
    std::atomic<int> whole{0}, missing{0}, wrong{0}, writersLeft{kWriters};
    // Counts every wrong answer but keeps only the first five texts, shortened, so that a broken
    // service does not flood the output. The lock is for the vector; the counter is atomic.
    auto fault = [&](const std::string& call, const httplib::Result& reply) {
      ++wrong;
      std::lock_guard<std::mutex> lock(faultsMutex);
      if (faults.size() < 5)
        faults.push_back(call + ": " + (reply ? std::to_string(reply->status) + " " + reply->body.substr(0, 200) : "no reply"));
    };
    std::vector<char> made(kReaders, 0);  // one byte per reader: no bits shared between threads
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r)
      threads.emplace_back([&, r] {
        auto& client = *clients[static_cast<std::size_t>(r)];
        const std::string target = c.target(r);
        // The readers go on as long as a writer is left, so reads and writes overlap until the
        // end.
        while (writersLeft > 0) {
          auto reply = c.body.empty() ? client.Get(target.c_str(), bearer)
                                      : client.Post(target.c_str(), bearer, c.body, "application/json");
          // 404 is a right answer here, because the object is in fact gone for moments at a time.
          bool good = reply && reply->status == 404;
          if (reply && reply->status == 200) {
            // A download must be one upload's bytes. A compose or a copy answers with the object
            // it made, whose size is checked now and whose bytes are checked after the race.
            good = c.body.empty() ? OneUpload(reply->body)
                                  : json::parse(reply->body, nullptr, false).value("size", "") == std::to_string(kRacedSize);
            if (!c.body.empty()) made[static_cast<std::size_t>(r)] = 1;
          }
          // good is true only when there is a reply, so it can be read here without another check.
          if (good) ++(reply->status == 200 ? whole : missing);
          else fault(target, reply);
        }
      });
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        auto& client = *clients[static_cast<std::size_t>(kReaders + w)];
        for (int i = 0; i < c.writes; ++i) {
          // Two uploads, then a delete, over and over. Another writer may have deleted the object
          // just before, so 404 is accepted as well as 204.
          if (i % 3 == 2) {
            auto reply = client.Delete("/storage/v1/b/raced-bucket/o/raced", bearer);
            if (!reply || (reply->status != 204 && reply->status != 404)) fault("delete", reply);
          } else {
            // The numbers do not repeat: with 150 writes, writer 0 uses numbers up to 150 and
            // writer 1 starts at 151.
            auto reply = client.Post("/upload/storage/v1/b/raced-bucket/o?uploadType=media&name=raced", bearer,
                                     RacedBytes(1 + w * c.writes + i), "application/octet-stream");
            if (!reply || reply->status != 200) fault("upload", reply);
          }
        }
        // The last writer to get here brings the count to 0, which ends the readers' loops.
        --writersLeft;
      });
    for (auto& thread : threads) thread.join();
    // The service runs in this process, so its messages on standard error are in the captured
    // text. It is fetched after all threads have ended.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The message is put together only when the check fails, and then at least one fault has been
    // recorded, so front() has something to return.
    EXPECT_EQ(wrong, 0) << "the first: " << faults.front();
    EXPECT_EQ(errors.find("failed"), std::string::npos) << errors;
    EXPECT_GT(whole, 0);  // the reads met the object present and absent
    EXPECT_GT(missing, 0);
    // Looks at what the reads left behind. A reader that never succeeded made no object and is
    // skipped; for the others the stored bytes must be one upload's, whole.
    for (int r = 0; r < kReaders; ++r) {
      if (!made[static_cast<std::size_t>(r)]) continue;
      auto reply = Call("GET", "/storage/v1/b/raced-bucket/o/" + c.made(r) + "?alt=media", token);
      EXPECT_TRUE(reply && reply->status == 200 && OneUpload(reply->body)) << c.made(r);
    }
  }
}
