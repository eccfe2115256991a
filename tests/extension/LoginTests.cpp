// The service-account login against the local storage service.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Fixtures.h"

using namespace std::chrono_literals;

namespace {

class LoginTest : public ServiceTest {
 protected:
  // Starts a login and leaves its errors for the caller to take, which suits the tests where it is
  // meant to fail. The action waits for the outcome, so the errors are there as soon as it
  // returns.
  void LoginWith(TestInstance& instance, const std::string& keyFile,
                 const std::u16string& permission = u"full-control") {
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile), Widen(kEmail), permission});
  }
};

// Two action texts tell the stages of a login apart: trouble with the key file is reported under
// the second, while a refused permission word, an e-mail that does not match the file and any
// failure in talking to the service come under the first.
const std::u16string kLoginText = u"Account Service Login";
const std::u16string kTokenText = u"Creating JSON web token";

std::string Base64UrlDecode(std::string text) {
  // Turns the URL form of base64 into the plain one that EVP_DecodeBlock reads: the two differing
  // characters are swapped, then the left-out padding is put back up to a multiple of four.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  // Four characters decode to three bytes, so a buffer as long as the text is large enough.
  std::string out(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte per '=' is cut off. For
  // example "QQ" becomes "QQ==", which decodes to 3 bytes, and 3 - 2 leaves the single byte "A".
  out.resize(static_cast<std::size_t>(length) - std::count(text.begin(), text.end(), '='));
  return out;
}

// An empty part between two separators is kept, but none is added after a trailing one: "a..b"
// gives three parts and "a.b." gives two. An empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// Returns what the command printed. The redirection is appended at the end, so in a chain or
// pipeline it covers the last command only. The exit status is not passed on, which is why callers
// look at the output or at the files a command should have made.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a caller goes on to use the file. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so callers that depend on its content
// check the size.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The claims of the token that a login sent.
std::string SentClaims(const storage::RecordedRequest& tokenRequest) {
  // The 10 is the length of "assertion=". The assertion is the last field of the form, so the rest
  // of the body is the whole token.
  const std::string jwt = tokenRequest.body.substr(tokenRequest.body.find("assertion=") + 10);
  // The claims are the middle one of the three segments; at() throws if the token has fewer.
  return Base64UrlDecode(Split(jwt, '.').at(1));
}

}  // namespace

TEST_F(LoginTest, SendsASignedTokenAndLogsIn) {
  TestInstance instance(Library());
  LogIn(instance);

  const auto token = RequestsTo("/oauth2/v4/token");
  // Stops here on any other count, as the checks below index the first request.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].target, "/oauth2/v4/token");
  EXPECT_EQ(token[0].Header("Authorization"), "");
  EXPECT_EQ(token[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string prefix =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // body begins with the prefix without scanning the rest.
  ASSERT_EQ(token[0].body.rfind(prefix, 0), 0u) << token[0].body;

  // The token is made of unreserved characters only, so the form leaves it as it is.
  const std::string jwt = token[0].body.substr(prefix.size());
  ASSERT_EQ(jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  const auto segments = Split(jwt, '.');
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(Base64UrlDecode(segments[0]), R"({"alg":"RS256","typ":"JWT"})");

  const std::string claims = Base64UrlDecode(segments[1]);
  const std::string origin = service_->Origin();
  // The 6 skips the name itself, quotes and colon included, and std::stoll then stops at the comma
  // after the number.
  const auto iatAt = claims.find("\"iat\":") + 6;
  const long long iat = std::stoll(claims.substr(iatAt));
  // The time comes from the extension's clock, so it is compared with a minute of leeway; the
  // exact value read here is then used in the full comparison.
  EXPECT_NEAR(static_cast<double>(iat), static_cast<double>(std::time(nullptr)), 60);
  // Compared as text and not as parsed JSON, which fixes the order of the members and the absence
  // of spaces too. The token expires 3600 seconds after it is issued.
  EXPECT_EQ(claims, "{\"aud\":\"" + origin + "/oauth2/v4/token\",\"exp\":" +
                        std::to_string(iat + 3600) + ",\"iat\":" + std::to_string(iat) +
                        ",\"iss\":\"" + kEmail + "\",\"scope\":\"" + origin +
                        "/auth/devstorage.full_control " + origin + "/auth/cloud-platform\"}");
  // Base64 without padding takes 4n/3 characters rounded up, which is what the + 2 does: 1 byte
  // gives 6/3 = 2, 2 bytes give 10/3 = 3, and 3 bytes give 14/3 = 4.
  EXPECT_EQ(segments[1].size(), (claims.size() * 4 + 2) / 3);

  // An independent verifier accepts the signature with the account's public key.
  WriteFile(directory_ / "input", segments[0] + "." + segments[1]);
  // The signature is stored as raw bytes because openssl dgst expects it so, while the signed
  // input is the encoded header and claims joined by a dot, not their decoded text.
  WriteFile(directory_ / "signature", Base64UrlDecode(segments[2]));
  const std::string keys = directory_.string();
  // Takes the public key from the certificate in the key file. The first pipeline uses -legacy;
  // where that fails, the last command in it gets no certificate and fails too, so the second
  // pipeline runs without the option and overwrites the file.
  Shell("openssl pkcs12 -in " + keyFile_.string() + " -nokeys -passin pass:bramblewix -legacy" +
      " | openssl x509 -pubkey -noout > " + keys + "/public.pem || openssl pkcs12 -in " +
      keyFile_.string() + " -nokeys -passin pass:bramblewix | openssl x509 -pubkey -noout > " +
      keys + "/public.pem");
  EXPECT_NE(Shell("openssl dgst -sha256 -verify " + keys + "/public.pem -signature " + keys +
                "/signature " + keys + "/input")
                .find("Verified OK"),
            std::string::npos);

  // From now on the service clients carry the new token.
  instance->Action(ace::Projects_Refresh);
  const auto listing = RequestsTo("/registry/v2/projects");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Header("Authorization").rfind("Bearer ", 0), 0u);
  // "Bearer " is 7 characters long, so a longer header holds a token after it.
  EXPECT_GT(listing[0].Header("Authorization").size(), 7u);
}

TEST_F(LoginTest, RefusesUnknownPermissionWordsWithoutSending) {
  TestInstance instance(Library());
  // The words are matched exactly: a capital letter, an underscore for the hyphen, a trailing
  // space and an empty word are each refused.
  for (const std::u16string word : {u"Full-control", u"full_control", u"read-only ", u""}) {
    LoginWith(instance, keyFile_.string(), word);
    EXPECT_EQ(instance.TakeErrors(),
              (std::vector<ReportedError>{{u"Using unrecognised perm in Service Login.", kLoginText}}));
  }
  EXPECT_TRUE(RequestsTo("/oauth2").empty());
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
}

TEST_F(LoginTest, KeyFileFailuresStopBeforeSending) {
  const auto garbage = directory_ / "not-a-key.p12";
  WriteFile(garbage, "this is not PKCS#12");
  const std::u16string signFailed = u"Creating JSON web token from file \"";

  TestInstance instance(Library());
  // Two errors come for one failed login: first the cause, then a summary that names the file,
  // here with nothing between its quotes.
  LoginWith(instance, "");
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"OpenSSL failed reading PKCS#12, file open failed", kTokenText},
                {signFailed + u"\" for login.", kTokenText}}));

  LoginWith(instance, garbage.string());
  const auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  // Only the start is compared, as the rest of the message is OpenSSL's own description of the
  // error.
  EXPECT_EQ(errors[0].message.rfind(
                u"OpenSSL failed reading PKCS#12 from opened file binary. error=", 0),
            0u);
  EXPECT_EQ(errors[0].message.back(), u'\n');
  EXPECT_EQ(errors[1], (ReportedError{signFailed + Widen(garbage.string()) + u"\" for login.",
                                      kTokenText}));

  ::setenv("TARNWICK_KEY_FILE_PASSWORD", "not-the-password", 1);
  TestInstance wrongPassword(Library());
  LoginWith(wrongPassword, keyFile_.string());
  // With a wrong password the file is still a readable PKCS#12 structure, so the error about
  // reading it is missing and only the summary is left.
  EXPECT_EQ(wrongPassword.TakeErrors(),
            (std::vector<ReportedError>{
                {signFailed + Widen(keyFile_.string()) + u"\" for login.", kTokenText}}));
  EXPECT_TRUE(RequestsTo("/oauth2").empty());
}

// The two refusals differ in shape. One carries an error code such as invalid_grant and becomes
// "Login Error" with a closing hint for the user; the other is an object with a code and a message
// and becomes "HTTP Error" without the hint.
TEST_F(LoginTest, TokenRefusalsReadBothErrorForms) {
  TestInstance instance(Library());
  // The service itself refuses an account it does not know.
  instance->Action(ace::Account_ServiceLogin,
                   {Widen(keyFile_.string()), u"stranger@tarnwick-test.example", u"read-only"});
  auto errors = instance.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message.rfind(u"Login Error invalid_grant:\r\n", 0), 0u);
  const std::u16string tail = u"\r\nConfirm you entered the correct credientials.";
  // The service's own description stands between the fixed start and this fixed end and is left
  // open here.
  EXPECT_EQ(errors[0].message.substr(errors[0].message.size() - tail.size()), tail);
  EXPECT_EQ(errors[0].actionText, kLoginText);

  // This reply takes the place of the service's own, so the login is refused although its key and
  // e-mail are good.
  storage::FaultRule rule;
  rule.method = "POST";
  rule.pathPrefix = "/oauth2/v4/token";
  rule.status = 403;
  rule.body = R"({"error":{"code":403,"message":"Account disabled"}})";
  service_->AddFault(rule);
  LoginWith(instance, keyFile_.string());
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"HTTP Error 403:\r\nAccount disabled", kLoginText}}));
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
}

// Each way a chain can fail reaches the game as an error event under the
// action's description, and the waiting action returns.
TEST_F(LoginTest, FailingRepliesOfBothWaitingActionsBecomeErrorEvents) {
  using Action = storage::FaultRule::Action;
  // One way for a reply to fail, used twice in the loop: for the token request and for the project
  // list. `expectedStart` therefore holds only the part of the message that both have in common.
  struct Case {
    const char* name;
    Action action;
    int status;
    std::string body;
    std::string contentType;
    std::u16string expectedStart;
  };
  // A status of 200 does not make a reply good: HTML, JSON that breaks off and JSON without the
  // needed members each have their own message. The text for missing members stops at the opening
  // quote, since the two requests look for different members. An empty 502 reply still gives the
  // status line of the message.
  const std::vector<Case> cases = {
      {"error object", Action::Reply, 500, R"({"error":{"code":500,"message":"Backend down"}})",
       "application/json", u"HTTP Error 500:\r\nBackend down"},
      {"not JSON", Action::Reply, 200, "<html>hello</html>", "text/html",
       u"The service's reply is not JSON"},
      {"malformed JSON", Action::Reply, 200, "{\"access_token\": ", "application/json",
       u"The service's reply is not valid JSON"},
      {"missing members", Action::Reply, 200, R"({"unexpected":true})", "application/json",
       u"The service's reply is not what was expected: the member \""},
      {"bare refusal", Action::Reply, 502, "", "", u"HTTP Error 502:\r\n"},
      {"dropped connection", Action::CloseMidBody, 200, R"({"access_token":"abc")", "application/json",
       u"The connection to the service"},
      {"stall", Action::Stall, 200, "", "", u"The service did not answer within 2 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule added at the end of the previous round is still set and has to go before the next
    // one starts.
    service_->ClearFaults();
    TestInstance instance(Library());
    storage::FaultRule rule;
    rule.action = c.action;
    rule.status = c.status;
    rule.body = c.body;
    rule.contentType = c.contentType;
    // Longer than the 2 seconds after which the extension gives up, so the stall case ends by the
    // time limit and not by a late reply.
    rule.delay = 4s;
    rule.pathPrefix = "/oauth2/v4/token";
    service_->AddFault(rule);
    LoginWith(instance, keyFile_.string());
    auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.rfind(c.expectedStart, 0), 0u) << Narrow(errors[0].message);
    EXPECT_EQ(errors[0].actionText, kLoginText);

    // The login has to succeed this time, so the fault is lifted first and the same rule is then
    // aimed at the project list. Adding it before the login would be too early for a clean start
    // of the second half only if it still pointed at the token path.
    service_->ClearFaults();
    LogIn(instance);
    rule.pathPrefix = "/registry/v2/projects";
    service_->AddFault(rule);
    instance->Action(ace::Projects_Refresh);
    errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.rfind(c.expectedStart, 0), 0u) << Narrow(errors[0].message);
    EXPECT_EQ(errors[0].actionText, u"Refreshing project list");
    // A failed refresh leaves no projects behind.
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
  }
}

TEST_F(LoginTest, RefusesAServiceWhoseCertificateFailsValidation) {
  for (auto kind : {storage::CertificateKind::Untrusted, storage::CertificateKind::WrongHost}) {
    // Starts the service anew with the certificate of this round, before the instance is made, so
    // that the login meets it. One certificate has no trusted issuer and the other is made out to
    // a different host.
    StartService(kind);
    TestInstance instance(Library());
    LoginWith(instance, keyFile_.string());
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.rfind(u"The service's certificate could not be verified", 0), 0u)
        << Narrow(errors[0].message);
    // It names the CA file that was trusted besides the system's.
    EXPECT_NE(errors[0].message.find(u"the CA file \"" + Widen(service_->CaFile().string()) + u"\""),
              std::u16string::npos)
        << Narrow(errors[0].message);
    EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
    // The connection ends at the certificate check, so the signed token is not sent to such a
    // service.
    EXPECT_TRUE(RequestsTo("/oauth2").empty());
  }
}

TEST_F(LoginTest, ASecondLoginResetsTheModel) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  instance->Action(ace::Project_SelectByID, {u"beta-2"});
  // Makes sure there is a selection to lose; without it the empty values after the second login
  // would prove nothing.
  ASSERT_EQ(instance->ExpressionText(ace::Project_ID), u"beta-2");

  LogIn(instance, u"read-only");
  EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 0);
  EXPECT_EQ(instance->ExpressionText(ace::Project_ID), u"");
}

// The token is stamped from a 64-bit clock: a time past 2038 survives.
TEST_F(LoginTest, TheTokenIsStampedWithSixtyFourBitSeconds) {
  // A function the library exports for tests. Symbol gives an untyped address, so the signature
  // written here must match the exported one, with a 64-bit argument.
  auto setClock = reinterpret_cast<void (*)(std::int64_t)>(Library().Symbol("TarnwickTestSetClock"));
  ASSERT_NE(setClock, nullptr);
  // Well above 2147483647, the largest signed 32-bit value, which is reached in 2038.
  setClock(4102444800);  // 2100-01-01
  TestInstance instance(Library());
  LoginWith(instance, keyFile_.string());
  // Called right after the login and ahead of the ASSERT below, which could otherwise leave the
  // test with the year 2100 still set.
  setClock(0);
  instance.TakeErrors();  // the service refuses a token from the future
  // The request is recorded even though the service refuses it, so the claims can be read from it.
  // The expected exp is 4102444800 + 3600 = 4102448400.
  const auto token = RequestsTo("/oauth2/v4/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string claims = SentClaims(token[0]);
  EXPECT_NE(claims.find("\"exp\":4102448400,\"iat\":4102444800,"), std::string::npos) << claims;
}

// A host may destroy the instance from another thread while A25 reads the
// key file (here a pipe that the test writes only after the destroy); the
// login goes on with its own reference and sends its request.
TEST_F(LoginTest, DestroyingTheInstanceWhileTheKeyIsReadHarmsNothing) {
  // Opening a pipe and reading from it both block until the other end acts, which lets the test
  // hold the login at a known point inside the reading of the key.
  const auto pipe = directory_ / "key.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Read beforehand, so the thread has nothing left to do between the destroy and the write but to
  // hand over the bytes.
  const std::string key = ReadFile(keyFile_);
  auto destroy = reinterpret_cast<void (*)(Marrowkit::RunObject*, std::int32_t)>(
      Library().Symbol("DestroyRunObject"));
  ASSERT_NE(destroy, nullptr);

  auto instance = std::make_unique<hostsim::Instance>(Library());
  // The thread uses locals by reference and is joined before they go out of scope. It needs to run
  // beside the login, because the action below does not return until the key has been written and
  // the pipe closed.
  std::thread host([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY);  // returns once A25 has opened the pipe
    // The order makes the test: the pipe is open, so the login is under way, and nothing has been
    // written, so it cannot have finished reading.
    destroy(&instance->Object(), 0);
    EXPECT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    ::close(fd);
  });
  instance->Action(ace::Account_ServiceLogin, {Widen(pipe.string()), Widen(kEmail), u"full-control"});
  host.join();
  // The request shows that the login ran to its end after the destroy.
  EXPECT_EQ(RequestsTo("/oauth2/v4/token").size(), 1u);
}

// The claims carry each permission's scope words, and an e-mail that JSON
// must escape stays the same e-mail.
TEST_F(LoginTest, ClaimsCarryEachPermissionsScopesAndTheEscapedEmail) {
  const std::string origin = service_->Origin();
  // Holds a quote, a backslash, a slash, a two-byte UTF-8 letter and a tab, so both characters
  // that JSON must escape and some that it need not are covered.
  const std::string email = "o\"hara\\b/\xC3\xA4\t@tarnwick-test.example";
  const std::vector<std::pair<std::u16string, std::string>> permissions = {
      {u"full-control", "full_control"}, {u"read-only", "read_only"}, {u"read-write", "read_write"}};
  TestInstance instance(Library());
  for (const auto& [permission, scope] : permissions) {
    SCOPED_TRACE(Narrow(permission));
    // Dropping the requests of the previous round keeps the expected count at one.
    service_->ClearRequests();
    instance->Action(ace::Account_ServiceLogin, {Widen(keyFile_.string()), Widen(email), permission});
    instance.TakeErrors();  // the service knows no such account
    const auto token = RequestsTo("/oauth2/v4/token");
    ASSERT_EQ(token.size(), 1u);
    const std::string claims = SentClaims(token[0]);
    const auto parsed = nlohmann::json::parse(claims);
    EXPECT_EQ(parsed["iss"], email);
    EXPECT_EQ(parsed["scope"], origin + "/auth/devstorage." + scope + " " + origin + "/auth/cloud-platform");
    // Parsing alone would accept several spellings, so the raw text is checked as well: quote,
    // backslash and tab are escaped, while the slash and the UTF-8 bytes stay as they are.
    EXPECT_NE(claims.find("\"iss\":\"o\\\"hara\\\\b/\xC3\xA4\\t@"), std::string::npos) << claims;
  }
}

// Files that hold no RSA key the login can use stop it before anything is sent.
TEST_F(LoginTest, KeyFilesWithoutAUsableRsaKeyStopBeforeSending) {
  const std::string d = directory_.string();
  const std::string key = keyFile_.string();
  Shell("openssl pkcs12 -in " + key + " -nokeys -passin pass:bramblewix -out " + d + "/cert.pem -legacy || openssl pkcs12 -in " + key + " -nokeys -passin pass:bramblewix -out " + d + "/cert.pem");
  // A well-formed PKCS#12 file that holds a certificate and no private key.
  Shell("openssl pkcs12 -export -nokeys -in " + d + "/cert.pem -passout pass:bramblewix -out " + d + "/cert-only.p12");
  // An elliptic-curve key with its own certificate: complete and readable, but not RSA, which the
  // RS256 signature needs.
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=ec -days 2 -keyout " + d + "/ec.key -out " + d + "/ec.crt");
  Shell("openssl pkcs12 -export -inkey " + d + "/ec.key -in " + d + "/ec.crt -passout pass:bramblewix -out " + d + "/ec.p12");
  const std::string whole = ReadFile(keyFile_);
  WriteFile(directory_ / "cut.p12", whole.substr(0, whole.size() / 2));
  // Shell does not report a failed command, so the sizes show whether the files were made. A
  // missing file would also stop the login, but for another reason than the one tested.
  ASSERT_GT(ReadFile(directory_ / "cert-only.p12").size(), 0u);
  ASSERT_GT(ReadFile(directory_ / "ec.p12").size(), 0u);

  const std::u16string notRead = u"OpenSSL failed reading PKCS#12 from opened file binary. error=";
  struct Case {
    std::string file;
    bool unreadable;  // the first error says the file is no PKCS#12 structure
  };
  // The first case is the directory itself, which is reported as opened but unreadable, like the
  // file cut in half. The other two parse as PKCS#12 and fail only for want of a usable key, so
  // they give the summary error alone.
  const std::vector<Case> cases = {
      {d, true}, {d + "/cut.p12", true}, {d + "/cert-only.p12", false}, {d + "/ec.p12", false}};
  TestInstance instance(Library());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LoginWith(instance, c.file);
    const auto errors = instance.TakeErrors();
    ASSERT_EQ(errors.size(), c.unreadable ? 2u : 1u);
    if (c.unreadable) {
      EXPECT_EQ(errors[0].message.substr(0, notRead.size()), notRead);
    }
    // The summary comes last in both kinds of case, which is why back() fits one error as well as
    // two.
    EXPECT_EQ(errors.back(), (ReportedError{u"Creating JSON web token from file \"" + Widen(c.file) +
                                                u"\" for login.", kTokenText}));
  }
  EXPECT_TRUE(RequestsTo("/oauth2").empty());
}

// The key's password, the access token and the signed assertion appear in
// neither the debug log nor any error text, on success or failure.
TEST_F(LoginTest, SecretsStayOutOfTheDebugLogAndTheErrorTexts) {
  const auto log = directory_ / "debug.log";
  ::setenv("MARROWKIT_DEBUG_LOG", log.c_str(), 1);
  // Declared outside the block so that the errors outlive the instance, which is gone before the
  // log is read.
  std::vector<ReportedError> errors;
  {
    TestInstance instance(Library());
    LogInAndRefresh(instance);
    storage::FaultRule refusal;
    refusal.pathPrefix = "/registry/v2/projects";
    refusal.status = 401;
    refusal.body = R"({"error":{"code":401,"message":"Invalid Credentials"}})";
    // Limits the refusal to a single request, so it meets the refresh below and no later one.
    refusal.times = 1;
    service_->AddFault(refusal);
    instance->Action(ace::Projects_Refresh);
    LoginWith(instance, keyFile_.string(), u"read-write");
    instance->Action(ace::Account_ServiceLogin,
                     {Widen(keyFile_.string()), u"stranger@tarnwick-test.example", u"read-only"});
    errors = instance.TakeErrors();
  }
  ::setenv("TARNWICK_KEY_FILE_PASSWORD", "a-wrong-password", 1);
  {
    TestInstance wrong(Library());
    LoginWith(wrong, keyFile_.string());
    for (auto& error : wrong.TakeErrors()) errors.push_back(error);
  }
  ::unsetenv("MARROWKIT_DEBUG_LOG");
  // At least one error each from the refused refresh, the unknown account and the wrong password;
  // with fewer, a failure path did not run and the search would cover too little.
  ASSERT_GE(errors.size(), 3u);

  std::vector<std::string> secrets = {"bramblewix", "a-wrong-password"};
  for (const auto& request : RequestsTo("/oauth2/v4/token")) {
    const std::string assertion = request.body.substr(request.body.find("assertion=") + 10);
    secrets.push_back(assertion);
    // Searched for separately, since a text holding the signature without the rest of the token
    // would not match the full assertion.
    secrets.push_back(Split(assertion, '.').at(2));  // the signature
  }
  for (const auto& request : RequestsTo("/registry/v2/projects"))
    secrets.push_back(request.Header("Authorization").substr(7));
  const std::string logged = ReadFile(log);
  // An empty log would pass the search below without showing anything.
  EXPECT_FALSE(logged.empty());
  for (const std::string& secret : secrets) {
    // An empty text is found in any string and a very short one may turn up by chance, so each
    // secret must have some length for the search to mean something.
    ASSERT_GT(secret.size(), 8u);
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    for (const auto& error : errors) {
      EXPECT_EQ(Narrow(error.message).find(secret), std::string::npos) << secret;
      EXPECT_EQ(Narrow(error.actionText).find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(LoginTest, ReadsKeyFilesInTheLegacyFormOfOlderTools) {
  // RC2 for the certificate, 3DES for the key: OpenSSL keeps both in its
  // legacy provider.
  const auto legacy = directory_ / "legacy.p12";
  const auto pem = directory_ / "key.pem";
  // Unpacks the key and certificate to plain PEM and packs them again with the old algorithms, so
  // the login can still use the same account.
  Shell("openssl pkcs12 -in " + keyFile_.string() + " -passin pass:bramblewix -nodes -out " + pem.string() +
        " && openssl pkcs12 -export -legacy -in " + pem.string() + " -passout pass:bramblewix -out " +
        legacy.string());
  // Confirms that the repacked file really uses RC2; otherwise the login could succeed without the
  // legacy provider being needed.
  ASSERT_NE(Shell("openssl pkcs12 -in " + legacy.string() + " -passin pass:bramblewix -info -noout -legacy")
                .find("RC2"),
            std::string::npos);
  TestInstance instance(Library());
  LoginWith(instance, legacy.string());
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
}

namespace {

constexpr char kKeeperEmail[] = "keeper@tarnwick-test.example";

// Adds a second account whose key comes as a JSON file, next to the PKCS#12 account of the other
// tests.
class JsonKeyTest : public LoginTest {
 protected:
  void SetUp() override {
    // Comes first because the directory and the service used below are set up by the base fixture.
    LoginTest::SetUp();
    jsonKeyFile_ = directory_ / "keeper.json";
    storage::AccountOptions account;
    account.email = kKeeperEmail;
    account.projectIds = {"alpha-1"};
    // Tells the service where to write the account's key. The file exists only after
    // AddServiceAccount, so it is parsed after that call.
    account.keyFile = jsonKeyFile_;
    account.keyFileForm = storage::AccountOptions::KeyFileForm::Json;
    service_->AddServiceAccount(account);
    jsonKey_ = nlohmann::json::parse(ReadFile(jsonKeyFile_));
  }
  // A copy of the JSON key file changed by `edit`.
  std::string EditedKey(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
    // Edits a copy, so jsonKey_ stays as the service wrote it and one test can derive several
    // files from it.
    nlohmann::json key = jsonKey_;
    edit(key);
    const auto path = directory_ / name;
    WriteFile(path, key.dump());
    return path.string();
  }
  std::filesystem::path jsonKeyFile_;
  nlohmann::json jsonKey_;
};

// The token's header as the login sent it.
std::string SentHeader(const storage::RecordedRequest& tokenRequest) {
  const std::string jwt = tokenRequest.body.substr(tokenRequest.body.find("assertion=") + 10);
  return Base64UrlDecode(Split(jwt, '.').at(0));
}

}  // namespace

// A JSON key file logs in as its account, with its key's id in the token's
// header, which the service checks; an empty e-mail takes the file's.
TEST_F(JsonKeyTest, LogsInWithTheAccountAndKeyIdOfTheFile) {
  ASSERT_EQ(jsonKey_["type"], "service_account");
  const std::string keyId = jsonKey_["private_key_id"];
  ASSERT_EQ(keyId.size(), 40u);
  for (const std::u16string& email : {Widen(kKeeperEmail), std::u16string()}) {
    SCOPED_TRACE(Narrow(email));
    service_->ClearRequests();
    TestInstance instance(Library());
    instance->Action(ace::Account_ServiceLogin, {Widen(jsonKeyFile_.string()), email, u"read-only"});
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kKeeperEmail));
    instance->Action(ace::Projects_Refresh);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 1);
    const auto token = RequestsTo("/oauth2/v4/token");
    ASSERT_EQ(token.size(), 1u);
    // The whole header is compared, so the key id must stand between alg and typ and nothing else
    // may be added.
    EXPECT_EQ(SentHeader(token[0]), R"({"alg":"RS256","kid":")" + keyId + R"(","typ":"JWT"})");
    EXPECT_EQ(nlohmann::json::parse(SentClaims(token[0]))["iss"], kKeeperEmail);
  }

  // Without a key id the header is the fixed one; a key id that is not the
  // account's is refused by the service.
  TestInstance instance(Library());
  const std::string noId = EditedKey("no-id.json", [](nlohmann::json& key) { key.erase("private_key_id"); });
  service_->ClearRequests();
  instance->Action(ace::Account_ServiceLogin, {Widen(noId), Widen(kKeeperEmail), u"read-only"});
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  ASSERT_EQ(RequestsTo("/oauth2/v4/token").size(), 1u);
  // The login above succeeded, so the service accepts a token that names no key.
  EXPECT_EQ(SentHeader(RequestsTo("/oauth2/v4/token")[0]), R"({"alg":"RS256","typ":"JWT"})");

  // Only the id differs from the good file; the token is still signed with the account's real key.
  // The refusal therefore shows that the service looks at the id sent in the header.
  const std::string otherId = EditedKey("other-id.json", [](nlohmann::json& key) {
    key["private_key_id"] = "0123456789abcdef0123456789abcdef01234567";
  });
  instance->Action(ace::Account_ServiceLogin, {Widen(otherId), u"", u"read-only"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Login Error invalid_grant:\r\nInvalid JWT Signature."
                 u"\r\nConfirm you entered the correct credientials.",
                 kLoginText}}));
}

// A JSON key file that is not a usable service-account key, or that names
// another account than the e-mail given, stops the login before anything is
// sent, and no text of the file reaches an error.
TEST_F(JsonKeyTest, KeysThatCannotBeUsedStopBeforeSending) {
  const std::string pem = jsonKey_["private_key"];
  // Each file with the first of its two errors. A key protected by a password gives the same text
  // as one that is no PEM at all.
  std::vector<std::pair<std::string, std::u16string>> cases = {
      {"broken.json", u"The JSON key file is not valid JSON."},
      {"user.json", u"The JSON key file is not a service-account key: its \"type\" is not \"service_account\"."},
      {"no-email.json", u"The JSON key file has no text \"client_email\"."},
      {"no-key.json", u"The JSON key file has no text \"private_key\"."},
      {"not-pem.json", u"The JSON key file's \"private_key\" is not a PEM private key."},
      {"encrypted.json", u"The JSON key file's \"private_key\" is not a PEM private key."},
  };
  // Breaks off the JSON with raw key text, so an error that quoted the place of the parse failure
  // would carry part of the key and fail the exact comparison below.
  WriteFile(directory_ / "broken.json", "{\"type\": \"service_account\", " + pem.substr(0, 200));
  EditedKey("user.json", [](nlohmann::json& key) { key["type"] = "authorized_user"; });
  EditedKey("no-email.json", [](nlohmann::json& key) { key.erase("client_email"); });
  // A number in place of the text, which is reported just like a missing member.
  EditedKey("no-key.json", [](nlohmann::json& key) { key["private_key"] = 7; });
  // Starting at character 40 skips the BEGIN line, which leaves base64 text without its PEM frame.
  EditedKey("not-pem.json", [&](nlohmann::json& key) { key["private_key"] = pem.substr(40, 300); });
  WriteFile(directory_ / "plain.pem", pem);
  const std::string encrypted = Shell("openssl pkcs8 -topk8 -in " + (directory_ / "plain.pem").string() +
                                      " -passout pass:secret-word -v2 aes-256-cbc");
  // Shows that openssl did encrypt the key, as its output is used as the key text and would
  // otherwise hold an error message.
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos) << encrypted;
  EditedKey("encrypted.json", [&](nlohmann::json& key) { key["private_key"] = encrypted; });

  TestInstance instance(Library());
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string path = (directory_ / name).string();
    LoginWith(instance, path);
    const auto errors = instance.TakeErrors();
    EXPECT_EQ(errors, (std::vector<ReportedError>{
                          {text, kTokenText},
                          {u"Creating JSON web token from file \"" + Widen(path) + u"\" for login.", kTokenText}}));
  }
  // The file itself is good here, and only the e-mail belongs to a different account. The error
  // comes alone and under the login's own text, without the summary about the file.
  instance->Action(ace::Account_ServiceLogin,
                   {Widen(jsonKeyFile_.string()), Widen(kEmail), u"read-only"});
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{{u"The e-mail \"" + Widen(kEmail) +
                                             u"\" is not the key file's account \"" +
                                             Widen(kKeeperEmail) + u"\".",
                                         kLoginText}}));
  EXPECT_TRUE(RequestsTo("/oauth2").empty());
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), u"");
}

// Nothing of a JSON key file's private key reaches the debug log or an error
// text, whether the login succeeds, its key is damaged or its e-mail is not
// the file's.
TEST_F(JsonKeyTest, TheKeyStaysOutOfTheDebugLogAndTheErrorTexts) {
  const std::string pem = jsonKey_["private_key"];
  // Half of the key keeps its BEGIN line and many real lines, so this failure path handles text
  // that the search below would recognise.
  const std::string damaged = EditedKey("damaged.json", [&](nlohmann::json& key) {
    key["private_key"] = pem.substr(0, pem.size() / 2);
  });
  const auto log = directory_ / "debug.log";
  ::setenv("MARROWKIT_DEBUG_LOG", log.c_str(), 1);
  std::vector<ReportedError> errors;
  {
    TestInstance instance(Library());
    instance->Action(ace::Account_ServiceLogin, {Widen(jsonKeyFile_.string()), u"", u"read-only"});
    instance->Action(ace::Account_ServiceLogin, {Widen(damaged), u"", u"read-only"});
    instance->Action(ace::Account_ServiceLogin, {Widen(jsonKeyFile_.string()), Widen(kEmail), u"read-only"});
    errors = instance.TakeErrors();
  }
  ::unsetenv("MARROWKIT_DEBUG_LOG");
  // The first login gives no error, the damaged key gives two, the cause and the summary, and the
  // e-mail of another account gives one.
  ASSERT_EQ(errors.size(), 3u);
  // Every line of the key's body, long enough to be the key's own.
  std::vector<std::string> secrets;
  // The frame lines are public text and a short last line could match by chance, so both are left
  // out.
  for (const std::string& line : Split(pem, '\n'))
    if (line.size() >= 32 && line.find("-----") == std::string::npos) secrets.push_back(line);
  // Guards against a key text that did not split into lines as expected, which would leave little
  // or nothing to search for.
  ASSERT_GT(secrets.size(), 10u);
  const std::string logged = ReadFile(log);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    for (const auto& error : errors) EXPECT_EQ(Narrow(error.message).find(secret), std::string::npos) << secret;
  }
}
