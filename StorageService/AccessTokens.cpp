// Signed access tokens: "twk1." + base64url(claims) + "." + base64url(HMAC).
#include "AccessTokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Internal.h"

namespace storage::detail {

namespace {

constexpr const char* kPrefix = "twk1.";
constexpr std::size_t kSecretBytes = 32;

// A file that cannot be opened reads as empty, which LoadSecret takes as "no secret yet".
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory's secret. A new one is written to a private file and linked into place,
// so that two processes starting at once agree on the one that got there first.
std::string LoadSecret(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / "token-secret";
  std::string secret = ReadAll(path);
  if (secret.size() >= kSecretBytes) return secret;
  const std::filesystem::path temporary = directory / ("token-secret." + RandomToken(9));
  const std::string fresh = RandomToken(kSecretBytes);
  // O_EXCL refuses a name that already exists, and mode 0600 limits the file to its owner from the
  // moment it is created.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw std::runtime_error("cannot write the token secret");
  const bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
  ::fsync(fd);
  ::close(fd);
  // link fails when the name is taken, where a rename would replace the other process's secret and
  // void tokens signed with it. A short write is never linked. After a failed link the secret is
  // read again from the final path.
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (linked) return fresh;
  secret = ReadAll(path);
  if (secret.size() < kSecretBytes) throw std::runtime_error("cannot read the token secret");
  return secret;
}

}  // namespace

AccessTokens::AccessTokens(const std::filesystem::path& dataDirectory)
    : secret_(LoadSecret(dataDirectory)) {}

// The MAC covers the prefix as well as the encoded claims, so Issue and Check must pass exactly
// the same text.
std::string AccessTokens::Sign(const std::string& input) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length) == nullptr)
    throw std::runtime_error("HMAC failed");
  return Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

std::string AccessTokens::Issue(const AccessToken& token) const {
  // The nonce makes every token its own, also two of one account in the same second.
  const nlohmann::json claims = {
      {"e", token.email}, {"r", token.readOnly}, {"x", token.expires}, {"n", RandomToken(9)}};
  const std::string input = kPrefix + Base64Url(claims.dump());
  return input + "." + Sign(input);
}

std::optional<AccessToken> AccessTokens::Check(const std::string& text, std::int64_t now) const {
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::size_t dot = text.rfind('.');
  // The prefix ends in a dot of its own: in "twk1.abc" the last dot is at 4, below the prefix
  // length of 5, so there is no signature part.
  if (dot < std::char_traits<char>::length(kPrefix)) return std::nullopt;
  const std::string input = text.substr(0, dot), expected = Sign(input), given = text.substr(dot + 1);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both;
  // its time does not depend on where they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
    return std::nullopt;
  // The claims are decoded and parsed only once the signature has matched.
  const auto claimsText = Base64UrlDecode(input.substr(std::char_traits<char>::length(kPrefix)));
  if (!claimsText) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test
  // below.
  const auto claims = nlohmann::json::parse(*claimsText, nullptr, false);
  if (!claims.is_object() || !claims.contains("e") || !claims["e"].is_string() || !claims.contains("r") ||
      !claims["r"].is_boolean() || !claims.contains("x") || !claims["x"].is_number_integer())
    return std::nullopt;
  AccessToken token{claims["e"], claims["r"], claims["x"]};
  // The expiry second itself still counts: a token with expires 100 passes at 100 and is refused
  // at 101.
  if (token.expires < now) return std::nullopt;
  return token;
}

}  // namespace storage::detail
