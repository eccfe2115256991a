// Service-account login: a signed JSON Web Token exchanged for an access token.
#include "../Extension.h"
#include "../Replies/TokenReplyReader.h"
#include "../System/Clock.h"

namespace {

constexpr char16_t kLoginActionText[] = u"Account Service Login";
constexpr char kTokenHeaderSegment[] = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr char kJwtBearerForm[] =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

// The storage scope a permission word asks for, or empty for an unknown word.
std::string StorageScope(std::u16string_view permission) {
  if (permission == u"full-control") return "/auth/devstorage.full_control";
  if (permission == u"read-only") return "/auth/devstorage.read_only";
  if (permission == u"read-write") return "/auth/devstorage.read_write";
  return {};
}

// The claims object serialized without white space, members sorted by name.
std::string Claims(const std::string& audience, std::int64_t issuedAt, const std::string& issuer,
                   const std::string& scope) {
  JsonValue claims = JsonValue::object(false);
  Field(claims, "aud") = JsonText(audience);
  Field(claims, "exp") = JsonValue::number(static_cast<int64_t>(issuedAt + 3600));
  Field(claims, "iat") = JsonValue::number(static_cast<int64_t>(issuedAt));
  Field(claims, "iss") = JsonText(issuer);
  Field(claims, "scope") = JsonText(scope);
  return FromRest(claims.serialize());
}

}  // namespace

void Extension::Account_ServiceLogin(const char16_t* keyFilePath, const char16_t* email,
                                     const char16_t* permission) {
  // Taken first: the host may destroy the instance from another thread while
  // the key is read and the token signed.
  auto self = shared_from_this();
  const std::string keyPath = Utf8(keyFilePath);
  const std::u16string accountEmail(email);
  const std::string storageScope = StorageScope(permission);
  if (storageScope.empty()) {
    ReportError(u"Using unrecognised perm in Service Login.", kLoginActionText);
    return;
  }
  const std::string& origin = pipeline_.Config().serviceOrigin;
  const std::string scope = origin + storageScope + " " + origin + "/auth/cloud-platform";
  const std::int64_t now = UnixSeconds();

  const std::string signingInput = std::string(kTokenHeaderSegment) + "." +
                                   Base64UrlEncode(Claims(pipeline_.TokenUrl(), now,
                                                          Utf8(accountEmail), scope));
  const std::string signature = SignJwt(signingInput, keyPath);
  if (signature.empty()) return;
  const std::string token = signingInput + "." + signature;

  web::http::http_request request = MakeRequest(web::http::methods::POST, "");
  request.set_body(kJwtBearerForm + PercentEncode(token), "application/x-www-form-urlencoded");

  const std::u16string loginScope = Utf16(scope);
  Wait(SendRequest(
      pipeline_.TokenClient(), request, kLoginActionText,
      [self, accountEmail, loginScope](const JsonValue& reply) {
        self->OnTokenReply(reply, accountEmail, loginScope);
      },
      kTokenReplyLimit, ErrorMember::Continuation));
}

void Extension::OnTokenReply(const JsonValue& reply, const std::u16string& email,
                             const std::u16string& scope) {
  // The whole reply is read before anything changes, so a malformed one
  // leaves the previous login in place. The token is not renewed, so its
  // lifetime is only checked.
  const TokenReply read = ReadTokenReply(reply);
  if (read.outcome == TokenReply::Outcome::ServiceError) {
    ReportServiceError(read.serviceError, kLoginActionText);
    return;
  }
  if (read.outcome == TokenReply::Outcome::LoginError) {
    ReportError(u"Login Error " + Utf16(read.error) + u":\r\n" + Utf16(read.description) +
                    u"\r\nConfirm you entered the correct credientials.",
                kLoginActionText);
    return;
  }

  Lock hold(dataLock_);
  serviceAccountEmail_ = email;
  userAccountEmail_.clear();
  loginScope_ = scope;
  projects_.clear();
  selectedProject_.reset();
  selectedBucket_.reset();
  selectedObject_.reset();
  currentRule_.reset();
  currentRuleIndex_ = -1;
  // The clients and their open connections stay; the next request carries the new token.
  pipeline_.StoreAccessToken(read.accessToken);
}

void Extension::Account_UserLogin(const char16_t* userName, const char16_t* password) {
  constexpr char16_t kUserLoginText[] = u"User Account Login";
  if (*userName == u'\0')
    ReportError(u"Username argument is blank. Change cancelled.", kUserLoginText);
  else if (*password == u'\0')
    ReportError(u"Password argument is blank. Change cancelled.", kUserLoginText);
  else
    ReportError(u"User login temporarily disabled. Two-legged service login auth only.",
                kUserLoginText);
}

HostText Extension::Account_Email() {
  if (!CheckLoggedIn(u"Reading account email", false)) return ReturnText(u"");
  Lock hold(dataLock_);
  return ReturnText(!serviceAccountEmail_.empty() ? serviceAccountEmail_ : userAccountEmail_);
}
