// The service account's PKCS#12 key file, read for the login, and the
// signature of the login's token made with it.
#include "../Extension.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

namespace {

constexpr char16_t kTokenActionText[] = u"Creating JSON web token";

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct ContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Key files written by older tools protect their certificates with RC2 and
// their keys with 3DES, which OpenSSL 3 keeps in its legacy provider. Loading
// a provider by name turns off the implicit default one, so both are loaded,
// once for the process; a system without the legacy provider reads the
// current form only.
void LoadCipherProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
}

}  // namespace

PrivateKey Extension::LoadServiceKey(const std::string& keyFilePath) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  LoadCipherProviders();
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(keyFilePath.c_str(), "rb"));
  if (!file) {
    ReportError(u"OpenSSL failed reading PKCS#12, file open failed", kTokenActionText);
    return nullptr;
  }
  std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12_bio(file.get(), nullptr));
  if (!p12) {
    ReportError(u"OpenSSL failed reading PKCS#12 from opened file binary. error=" +
                    Utf16(std::to_string(ERR_get_error())) + u"\n",
                kTokenActionText);
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // A wrong password leaves the key empty; signing then reports the failure.
  PKCS12_parse(p12.get(), pipeline_.Config().keyFilePassword.c_str(), &key, &certificate, &chain);
  X509_free(certificate);
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  return PrivateKey(key);
}

std::string Extension::SignJwt(const std::string& signingInput, const std::string& keyFilePath) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_Digest(signingInput.data(), signingInput.size(), digest, nullptr, EVP_sha256(), nullptr);

  std::string signature;
  const PrivateKey key = LoadServiceKey(keyFilePath);
  if (key) {
    std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t length = 0;
    if (context && EVP_PKEY_sign_init(context.get()) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) > 0 &&
        EVP_PKEY_sign(context.get(), nullptr, &length, digest, sizeof digest) > 0) {
      std::vector<unsigned char> bytes(length);
      if (EVP_PKEY_sign(context.get(), bytes.data(), &length, digest, sizeof digest) > 0)
        signature = Base64UrlEncode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
    }
    ERR_clear_error();
  }
  if (signature.empty())
    ReportError(Utf16("Creating JSON web token from file \"" + keyFilePath + "\" for login."),
                kTokenActionText);
  return signature;
}
