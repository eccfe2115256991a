/*
 * Builds a signed JWT assertion and wraps it in the form body of a token request. The claims name
 * the service's own token address as audience and put the scope under its origin, so the body
 * suits only the service at that origin.
 */
#include "TokenRequest.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "TokenSigning.h"

namespace bench {

std::string TokenRequestBody(const std::string& origin, const std::string& email, const std::string& scope,
                             const std::filesystem::path& keyFile) {
  using storage_client::Base64Url;
  const long long now = static_cast<long long>(std::time(nullptr));
  // Valid for an hour from now: issued at 1000, it expires at 4600.
  const std::string input = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." +
                            Base64Url(nlohmann::json{{"aud", origin + "/oauth2/v4/token"},
                                                     {"exp", now + 3600},
                                                     {"iat", now},
                                                     {"iss", email},
                                                     {"scope", origin + "/auth/" + scope}}
                                          .dump());
  // The signature covers exactly the text sent before the last dot, so input must go out
  // unchanged. Base64url text needs no escaping in a form.
  return "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + input + "." +
         Base64Url(storage_client::SignRs256(keyFile, input));
}

}  // namespace bench
