// The service account's key file, read for the login in either form (PKCS#12
// or the JSON service-account key), and the login's token signed with it.
#include "ServiceKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "../Extension.h"

namespace {

constexpr char16_t kTokenActionText[] = u"Creating JSON web token";
// A key file is a few KiB; nothing past this is read.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;
constexpr char kJwtBearerForm[] =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct ContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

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

PrivateKey Shared(EVP_PKEY* key) { return PrivateKey(key, EVP_PKEY_free); }

// The bytes of a key file, wiped when they are no longer needed.
struct Secret {
  std::string bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// A JSON key file begins with "{", after white space or a byte order mark; a
// PKCS#12 file is DER and begins with a SEQUENCE tag.
bool LooksLikeJson(const std::string& bytes) {
  std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  at = bytes.find_first_not_of(" \t\r\n", at);
  return at != std::string::npos && bytes[at] == '{';
}

// Never asks for a password: an encrypted PEM key simply does not read.
int NoPassword(char*, int, int, void*) { return 0; }

std::string Sign(EVP_PKEY* key, const std::string& input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string signature;
  std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t length = 0;
  if (context && EVP_PKEY_sign_init(context.get()) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) > 0 &&
      EVP_PKEY_sign(context.get(), nullptr, &length, digest, sizeof digest) > 0) {
    std::vector<unsigned char> bytes(length);
    if (EVP_PKEY_sign(context.get(), bytes.data(), &length, digest, sizeof digest) > 0)
      signature = Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
  }
  ERR_clear_error();
  return signature;
}

}  // namespace

std::string SignedLoginToken(const LoginGrant& grant, std::int64_t issuedAt) {
  if (!grant.key) return {};
  // Both objects are serialized without white space, their members sorted by
  // name; without a key id the header is the fixed {"alg":"RS256","typ":"JWT"}.
  std::string header = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
  if (!grant.keyId.empty()) {
    JsonValue fields = JsonValue::object(false);
    Field(fields, "alg") = JsonText("RS256");
    Field(fields, "kid") = JsonText(grant.keyId);
    Field(fields, "typ") = JsonText("JWT");
    header = Base64UrlEncode(FromRest(fields.serialize()));
  }
  JsonValue claims = JsonValue::object(false);
  Field(claims, "aud") = JsonText(grant.audience);
  Field(claims, "exp") = JsonValue::number(static_cast<int64_t>(issuedAt + 3600));
  Field(claims, "iat") = JsonValue::number(static_cast<int64_t>(issuedAt));
  Field(claims, "iss") = JsonText(grant.email);
  Field(claims, "scope") = JsonText(grant.scope);
  const std::string signingInput = header + "." + Base64UrlEncode(FromRest(claims.serialize()));
  const std::string signature = Sign(grant.key.get(), signingInput);
  return signature.empty() ? std::string() : signingInput + "." + signature;
}

std::string TokenRequestBody(const std::string& token) { return kJwtBearerForm + PercentEncode(token); }

std::optional<ServiceKey> Extension::LoadServiceKey(const std::string& keyFilePath) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  LoadCipherProviders();
  ERR_clear_error();
  Secret file;
  {
    Bio opened(BIO_new_file(keyFilePath.c_str(), "rb"));
    if (!opened) {
      ReportError(u"OpenSSL failed reading PKCS#12, file open failed", kTokenActionText);
      return std::nullopt;
    }
    char block[4096];
    int read = 0;
    while (file.bytes.size() < kMaxKeyFileBytes && (read = BIO_read(opened.get(), block, sizeof block)) > 0)
      file.bytes.append(block, static_cast<std::size_t>(read));
    OPENSSL_cleanse(block, sizeof block);
  }
  if (LooksLikeJson(file.bytes)) return ReadJsonKey(file.bytes);

  Bio memory(BIO_new_mem_buf(file.bytes.data(), static_cast<int>(file.bytes.size())));
  std::unique_ptr<PKCS12, Pkcs12Deleter> p12(memory ? d2i_PKCS12_bio(memory.get(), nullptr) : nullptr);
  if (!p12) {
    ReportError(u"OpenSSL failed reading PKCS#12 from opened file binary. error=" +
                    Utf16(std::to_string(ERR_get_error())) + u"\n",
                kTokenActionText);
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // A wrong password leaves the key empty; signing then reports the failure.
  PKCS12_parse(p12.get(), pipeline_.Config().keyFilePassword.c_str(), &key, &certificate, &chain);
  X509_free(certificate);
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  return ServiceKey{Shared(key), {}, {}};
}

// The JSON service-account key: "type" "service_account", the PEM key in
// "private_key", the account in "client_email" and the key's id in
// "private_key_id". No text of the file goes into a report.
std::optional<ServiceKey> Extension::ReadJsonKey(const std::string& bytes) {
  JsonValue json;
  try {
    json = JsonValue::parse(bytes);
  } catch (const web::json::json_exception&) {
    ReportError(u"The JSON key file is not valid JSON.", kTokenActionText);
    return std::nullopt;
  }
  const auto text = [&json](const char* name) -> std::optional<std::string> {
    if (!json.is_object() || !json.has_field(ToRest(name)) || !json.at(ToRest(name)).is_string())
      return std::nullopt;
    return FromRest(json.at(ToRest(name)).as_string());
  };
  if (text("type") != std::optional<std::string>("service_account")) {
    ReportError(u"The JSON key file is not a service-account key: its \"type\" is not \"service_account\".",
                kTokenActionText);
    return std::nullopt;
  }
  ServiceKey read;
  for (const char* name : {"client_email", "private_key"})
    if (!text(name) || text(name)->empty()) {
      ReportError(u"The JSON key file has no text \"" + Utf16(name) + u"\".", kTokenActionText);
      return std::nullopt;
    }
  read.email = *text("client_email");
  read.keyId = text("private_key_id").value_or(std::string());
  Secret pem{*text("private_key")};
  Bio memory(BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())));
  EVP_PKEY* key = memory ? PEM_read_bio_PrivateKey(memory.get(), nullptr, NoPassword, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) {
    ReportError(u"The JSON key file's \"private_key\" is not a PEM private key.", kTokenActionText);
    return std::nullopt;
  }
  read.key = Shared(key);
  return read;
}
