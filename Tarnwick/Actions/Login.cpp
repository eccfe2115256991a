// Service-account login: a signed JSON Web Token exchanged for an access
// token, renewed the same way before it expires.
#include "../Extension.h"
#include "../Replies/TokenReplyReader.h"
#include "../System/Clock.h"

namespace {

constexpr char16_t kLoginActionText[] = u"Account Service Login";
constexpr char16_t kTokenActionText[] = u"Creating JSON web token";
constexpr char16_t kRenewalActionText[] = u"Renewing service login";

// The storage scope a permission word asks for, or empty for an unknown word.
std::string StorageScope(std::u16string_view permission) {
  if (permission == u"full-control") return "/auth/devstorage.full_control";
  if (permission == u"read-only") return "/auth/devstorage.read_only";
  if (permission == u"read-write") return "/auth/devstorage.read_write";
  return {};
}

std::u16string SigningFailure(const std::string& keyFilePath) {
  return Utf16("Creating JSON web token from file \"" + keyFilePath + "\" for login.");
}

web::http::http_request TokenRequest(const std::string& token) {
  web::http::http_request request = MakeRequest(web::http::methods::POST, "");
  request.set_body(TokenRequestBody(token), "application/x-www-form-urlencoded");
  return request;
}

}  // namespace

void Extension::Account_ServiceLogin(const char16_t* keyFilePath, const char16_t* email,
                                     const char16_t* permission) {
  // Taken first: the host may destroy the instance from another thread while
  // the key is read and the token signed.
  auto self = shared_from_this();
  const std::string keyPath = Utf8(keyFilePath);
  const std::u16string givenEmail(email);
  const std::string storageScope = StorageScope(permission);
  if (storageScope.empty()) {
    ReportError(u"Using unrecognised perm in Service Login.", kLoginActionText);
    return;
  }
  const std::string& origin = pipeline_.Config().serviceOrigin;
  LoginGrant grant;
  grant.scope = origin + storageScope + " " + origin + "/auth/cloud-platform";
  grant.audience = pipeline_.TokenUrl();
  grant.keyFilePath = keyPath;

  std::optional<ServiceKey> key = LoadServiceKey(keyPath);
  if (!key) {
    ReportError(SigningFailure(keyPath), kTokenActionText);
    return;
  }
  // A JSON key file names its account: the e-mail given must be that one, or
  // empty to take it from the file.
  grant.email = Utf8(givenEmail);
  if (!key->email.empty()) {
    if (grant.email.empty()) {
      grant.email = key->email;
    } else if (grant.email != key->email) {
      ReportError(u"The e-mail \"" + givenEmail + u"\" is not the key file's account \"" +
                      Utf16(key->email) + u"\".",
                  kLoginActionText);
      return;
    }
  }
  grant.key = std::move(key->key);
  grant.keyId = std::move(key->keyId);

  const std::string token = SignedLoginToken(grant, UnixSeconds());
  if (token.empty()) {
    ReportError(SigningFailure(keyPath), kTokenActionText);
    return;
  }
  Wait(SendRequest(
      pipeline_.TokenClient(), TokenRequest(token), kLoginActionText,
      [self, grant](const JsonValue& reply) { self->OnTokenReply(reply, grant); },
      kTokenReplyLimit, ErrorMember::Continuation));
}

void Extension::OnTokenReply(const JsonValue& reply, const LoginGrant& grant) {
  // The whole reply is read before anything changes, so a malformed one
  // leaves the previous login in place.
  const TokenReply read = ReadTokenReply(reply);
  if (!TokenGranted(read, kLoginActionText)) return;

  // The key stays in memory for the renewals of this login, and goes with
  // the next login or the instance.
  const std::weak_ptr<Extension> weak = weak_from_this();
  RequestPipeline::Renewal renew = [weak, grant] {
    const auto self = weak.lock();
    if (!self || self->stopTransfers_->load())
      return pplx::task_from_result(std::optional<RequestPipeline::GrantedToken>());
    return self->RenewLogin(grant);
  };

  Lock hold(dataLock_);
  serviceAccountEmail_ = Utf16(grant.email);
  userAccountEmail_.clear();
  loginScope_ = Utf16(grant.scope);
  projects_.clear();
  selectedProject_.reset();
  selectedBucket_.reset();
  selectedObject_.reset();
  currentRule_.reset();
  currentRuleIndex_ = -1;
  // The clients and their open connections stay; the next request carries the new token.
  pipeline_.StoreAccessToken(read.accessToken, read.expiresIn, std::move(renew));
}

bool Extension::TokenGranted(const TokenReply& read, std::u16string_view actionText) {
  if (read.outcome == TokenReply::Outcome::Granted) return true;
  if (read.outcome == TokenReply::Outcome::ServiceError)
    ReportServiceError(read.serviceError, actionText);
  else
    ReportError(u"Login Error " + Utf16(read.error) + u":\r\n" + Utf16(read.description) +
                    u"\r\nConfirm you entered the correct credientials.",
                actionText);
  return false;
}

// A renewal asks for a new token as the login did; its failure is one error
// event under its own description, and the login in force stays as it is.
pplx::task<std::optional<RequestPipeline::GrantedToken>> Extension::RenewLogin(const LoginGrant& grant) {
  using Granted_ = std::optional<RequestPipeline::GrantedToken>;
  const std::string token = SignedLoginToken(grant, UnixSeconds());
  if (token.empty()) {
    ReportError(SigningFailure(grant.keyFilePath), kRenewalActionText);
    return pplx::task_from_result(Granted_());
  }
  auto self = shared_from_this();
  auto granted = std::make_shared<Granted_>();
  return SendRequest(
             pipeline_.TokenClient(), TokenRequest(token), kRenewalActionText,
             [self, granted](const JsonValue& reply) {
               const TokenReply read = ReadTokenReply(reply);
               if (self->TokenGranted(read, kRenewalActionText))
                 *granted = RequestPipeline::GrantedToken{read.accessToken, read.expiresIn};
             },
             kTokenReplyLimit, ErrorMember::Continuation)
      .then([granted](pplx::task<void> done) {
        try {
          done.get();
        } catch (...) {
        }
        return *granted;
      });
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
