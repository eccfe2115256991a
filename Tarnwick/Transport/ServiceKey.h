// The private key of a service account, as read from its key file.
#pragma once

#include <openssl/evp.h>

#include <memory>

struct PrivateKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;
