// Access tokens that any process of one data directory can issue and check: the
// e-mail, the read-only flag and the expiry, signed with HMAC-SHA256 under a secret
// kept in the data directory. The token command makes them while a service runs,
// and they outlive a restart of the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace storage::detail {

struct AccessToken {
  std::string email;
  bool readOnly = false;
  std::int64_t expires = 0;  // seconds since the epoch
};

class AccessTokens {
 public:
  // Reads the secret of the directory, making it on first use.
  explicit AccessTokens(const std::filesystem::path& dataDirectory);
  std::string Issue(const AccessToken& token) const;
  // The token's claims when its signature holds and it has not expired.
  std::optional<AccessToken> Check(const std::string& text, std::int64_t now) const;

 private:
  std::string Sign(const std::string& input) const;
  std::string secret_;
};

}  // namespace storage::detail
