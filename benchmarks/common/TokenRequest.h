// The body of a token request to the service, with an assertion signed by a
// service account's key file as the extension's login signs it.
#pragma once

#include <filesystem>
#include <string>

namespace bench {

// The form body for POST <origin>/oauth2/v4/token; scope is the last part of
// the scope's URL, such as "devstorage.read_only".
std::string TokenRequestBody(const std::string& origin, const std::string& email, const std::string& scope,
                             const std::filesystem::path& keyFile);

}  // namespace bench
