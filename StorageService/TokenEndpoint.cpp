// The token endpoint (a signed JWT for an access token) and the bearer check of every
// other request.
#include "AccessTokens.h"
#include "ServiceImpl.h"

namespace storage {

namespace {

// Lifetime of the tokens IssueAccessToken makes; Token reads tokenLifetime instead, which is
// loaded for each request.
constexpr std::int64_t kTokenLifetimeSeconds = 3600;
// Allowed on both sides of the clock: an assertion may be issued up to this far ahead of this
// service's time and may have expired up to this long ago.
constexpr std::int64_t kClockSkewSeconds = 300;
constexpr const char* kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

}  // namespace

// --- login ---

// The name of a scope "ORIGIN/auth/NAME", "" when it has none. The origin is this
// service's; with `anyOrigin` (an assertion for an extra audience, whose client names the
// scopes of the service it was made for) it is any https origin.
std::string LocalStorageService::Impl::ScopeName(const std::string& scope, bool anyOrigin) const {
  const std::size_t at = scope.find("/auth/");
  if (at == std::string::npos) return {};
  const std::string origin = scope.substr(0, at);
  bool allowed = false;
  for (const auto& own : Origins()) allowed |= origin == own;
  constexpr std::size_t kScheme = sizeof "https://" - 1;
  if (anyOrigin && origin.rfind("https://", 0) == 0 && origin.size() > kScheme &&
      origin.find('/', kScheme) == std::string::npos)
    allowed = true;
  return allowed ? scope.substr(at + 6) : std::string();
}

// Checks run from the form to the JWT's shape, signature, audience, times and scopes, and the
// first failure leaves through refuse. Code after a refuse can therefore rely on what it tested,
// such as a filled optional.
void LocalStorageService::Impl::Token(Call& c) {
  auto refuse = [](const std::string& error, const std::string& description) {
    throw std::make_pair(error, description);
  };
  // Only the pair thrown by refuse is caught below; other exceptions pass on to the caller.
  try {
    const std::string type = c.req.get_header_value("Content-Type");
    // A prefix test, so that parameters such as "; charset=utf-8" may follow the type.
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0)
      refuse("invalid_request", "The token request must be an application/x-www-form-urlencoded form.");
    std::map<std::string, std::string> form;
    for (const auto& pair : Split(c.body, '&')) {
      if (pair.empty()) continue;
      const std::size_t equals = pair.find('=');
      // Without "=", find gives npos and substr takes the whole pair as the key, with an empty
      // value.
      auto key = PercentDecode(pair.substr(0, equals), true);
      auto value = PercentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
      if (!key || !value) refuse("invalid_request", "The form holds a broken percent-encoding.");
      // emplace leaves an existing key alone, so the first of two equal parameters counts.
      form.emplace(*key, *value);
    }
    // Presence is tested with count before operator[] is used, as that would insert an empty value
    // and hide a missing parameter.
    if (form.count("grant_type") == 0) refuse("invalid_request", "Missing required parameter: grant_type");
    if (form["grant_type"] != kJwtBearer)
      refuse("unsupported_grant_type", "Invalid grant_type: " + form["grant_type"]);
    if (form.count("assertion") == 0) refuse("invalid_request", "Missing required parameter: assertion");
    const auto parts = Split(form["assertion"], '.');
    if (parts.size() != 3) refuse("invalid_grant", "Invalid JWT: the assertion must have three segments.");
    const auto headerText = detail::Base64UrlDecode(parts[0]);
    const auto claimsText = detail::Base64UrlDecode(parts[1]);
    const auto signature = detail::Base64UrlDecode(parts[2]);
    if (!headerText || !claimsText || !signature)
      refuse("invalid_grant", "Invalid JWT: a segment is not base64url.");
    // With exceptions turned off, broken JSON gives a discarded value, which fails the is_object
    // test below.
    const json header = json::parse(*headerText, nullptr, false);
    const json claims = json::parse(*claimsText, nullptr, false);
    if (!header.is_object() || !claims.is_object())
      refuse("invalid_grant", "Invalid JWT: a segment is not a JSON object.");
    if (header.value("alg", std::string()) != "RS256")
      refuse("invalid_grant", "Invalid JWT: the algorithm must be RS256.");
    if (!claims.contains("iss") || !claims["iss"].is_string())
      refuse("invalid_grant", "Invalid JWT: \"iss\" is missing.");
    const std::string email = claims["iss"];
    // An unknown account is refused in the same words as a wrong key: the endpoint does
    // not tell which accounts exist.
    const auto account = catalog->Account(email);
    if (!account) refuse("invalid_grant", "Invalid JWT Signature.");
    // A key id, when the token gives one, must name the account's key; refused
    // as a wrong key is, so that neither tells an account exists.
    if (header.contains("kid") &&
        (!header["kid"].is_string() || header["kid"] != detail::KeyId(account->certificate)))
      refuse("invalid_grant", "Invalid JWT Signature.");
    // The signature covers the two segments as they were sent, still encoded, not the decoded
    // text. The audience, time and scope refusals come after it, so only a holder of the account's
    // key gets to see them.
    if (!detail::VerifyRs256(account->certificate, parts[0] + "." + parts[1], *signature))
      refuse("invalid_grant", "Invalid JWT Signature.");
    const std::string audience = claims.value("aud", std::string());
    bool ownAudience = false;
    for (const auto& origin : Origins()) ownAudience |= audience == origin + "/oauth2/v4/token";
    const auto& extra = options.extraAudiences;
    // Decides more than admission: for an extra audience, ScopeName below accepts the scopes of
    // any https origin.
    const bool extraAudience = !ownAudience && std::find(extra.begin(), extra.end(), audience) != extra.end();
    if (!ownAudience && !extraAudience)
      refuse("invalid_grant", "Invalid JWT: Failed audience check. The right audience is " +
                                  Origin() + "/oauth2/v4/token");
    // Gives nullopt for a missing claim and for one that is not a whole number, such as 1.5 or a
    // quoted "1000".
    const auto integer = [&](const char* name) -> std::optional<std::int64_t> {
      if (!claims.contains(name) || !claims[name].is_number_integer()) return std::nullopt;
      return claims[name].get<std::int64_t>();
    };
    const auto iat = integer("iat"), exp = integer("exp");
    if (!iat || !exp) refuse("invalid_grant", "Invalid JWT: \"iat\" and \"exp\" must be integers.");
    const std::int64_t now = detail::NowMilliseconds() / 1000;
    const char* timeframe =
        "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable "
        "timeframe. Check your iat and exp values in the JWT claim.";
    // With now at 10000, an iat of 10300 and an exp of 13900 still pass; an iat of 10301 does not.
    if (*exp <= *iat || *exp - *iat > 3600 || *iat > now + kClockSkewSeconds)
      refuse("invalid_grant", timeframe);
    // With now at 10000, an exp of 9700 still passes and 9699 is refused.
    if (*exp + kClockSkewSeconds < now) refuse("invalid_grant", timeframe);
    if (!claims.contains("scope") || !claims["scope"].is_string())
      refuse("invalid_scope", "Invalid JWT: \"scope\" is missing.");
    bool full = false, readOnly = false, platform = false;
    int known = 0;
    for (const auto& scope : Split(std::string(claims["scope"]), ' ')) {
      if (scope.empty()) continue;
      // An unaccepted origin gives an empty name, which matches no case below and is refused like
      // an unknown scope.
      const std::string name = ScopeName(scope, extraAudience);
      if (name == "devstorage.full_control" || name == "devstorage.read_write") full = true;
      else if (name == "devstorage.read_only") readOnly = true;
      else if (name == "cloud-platform") platform = true;
      else refuse("invalid_scope", "Invalid OAuth scope: " + scope);
      ++known;
    }
    if (known == 0) refuse("invalid_scope", "Invalid JWT: no scope was requested.");
    Session session;
    session.email = email;
    // A read-only account stays so whatever it asks for. Otherwise read_only limits the token
    // unless a writing devstorage scope is also present: read_only with read_write may write,
    // read_only with cloud-platform may not, and cloud-platform alone may.
    session.readOnly = account->readOnly || (readOnly && !full) || (!full && !readOnly && !platform);
    // Loaded once, so that the expiry stored with the token and the expires_in sent to the client
    // agree even if the setting changes in between.
    const std::int64_t lifetime = tokenLifetime.load();
    const std::string token = tokens->Issue({email, session.readOnly, detail::NowMilliseconds() / 1000 + lifetime});
    SendJson(c, 200, {{"access_token", token}, {"expires_in", lifetime}, {"token_type", "Bearer"}});
  } catch (const std::pair<std::string, std::string>& refusal) {
    // Refusals use OAuth's error and error_description members rather than an ApiError.
    SendJson(c, 400, {{"error", refusal.first}, {"error_description", refusal.second}});
  }
}

// Fills c.session and c.account, which later steps such as RequireWrite depend on.
void LocalStorageService::Impl::Authenticate(Call& c) {
  const std::string header = c.req.get_header_value("Authorization");
  if (header.empty())
    throw ApiError(401, "required",
                   "Anonymous caller does not have access. The request needs an "
                   "\"Authorization: Bearer\" header with an access token.");
  // "Bearer " is seven characters and at least one must follow; the scheme's case does not matter.
  if (header.size() <= 7 || !EqualsIgnoreCase(header.substr(0, 7), "Bearer "))
    throw ApiError(401, "authError", "Invalid Credentials: the Authorization header must hold a bearer token.");
  const auto token = tokens->Check(header.substr(7), detail::NowMilliseconds() / 1000);
  if (!token) throw ApiError(401, "authError", "Invalid Credentials: the access token is unknown or has expired.");
  c.session.email = token->email;
  c.session.readOnly = token->readOnly;
  // The account is looked up again on each call, so a token stops working once its account is
  // gone.
  auto account = catalog->Account(c.session.email);
  if (!account) throw ApiError(401, "authError", "Invalid Credentials: the account no longer exists.");
  // The token's limit and the account's present one both apply: an account made read-only later
  // also loses writing through tokens issued before.
  c.session.readOnly |= account->readOnly;
  c.account = std::move(*account);
}

// Needs the session filled first, by Authenticate or, for an upload session used without a token,
// by ResumableChunk.
void LocalStorageService::Impl::RequireWrite(const Call& c) {
  if (c.session.readOnly)
    throw ApiError(403, "insufficientPermissions",
                   "Insufficient Permission: " + c.session.email + " logged in to read only.");
}
}  // namespace storage

namespace storage {

// Issues a token without an assertion. The flag can only narrow access: passing false for a
// read-only account still gives a read-only token. An unknown account throws
// std::invalid_argument, not an ApiError.
std::string LocalStorageService::IssueAccessToken(const std::string& email, bool readOnly) {
  const auto account = impl_->catalog->Account(email);
  if (!account) throw std::invalid_argument("no account " + email + " in this data directory");
  return impl_->tokens->Issue(
      {email, readOnly || account->readOnly, detail::NowMilliseconds() / 1000 + kTokenLifetimeSeconds});
}

}  // namespace storage
