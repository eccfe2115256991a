// The private key of a service account, as read from its key file, and the
// login token signed with it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Shared by the login and its renewals; held in memory only.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// What a key file holds: the key (null when a PKCS#12 file does not open
// with the password or holds none), and from a JSON key file the account's
// e-mail ("client_email") and the key's id ("private_key_id").
struct ServiceKey {
  PrivateKey key;
  std::string email;
  std::string keyId;
};

// What a login asks for, kept to sign the token of each renewal.
struct LoginGrant {
  PrivateKey key;
  std::string email;     // the token's issuer, UTF-8
  std::string keyId;     // the header's "kid", or empty for none
  std::string scope;     // both scopes, separated by a space
  std::string audience;  // the token URL
  std::string keyFilePath;  // named when the key cannot sign
};

// The signed login token of the grant at the time, or empty when the key
// cannot sign it.
std::string SignedLoginToken(const LoginGrant& grant, std::int64_t issuedAt);

// The form body of the token request for a signed login token.
std::string TokenRequestBody(const std::string& token);
