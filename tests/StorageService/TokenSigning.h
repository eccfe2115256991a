// Client-side helpers for talking to the local storage service as the
// extension does: base64url and RS256 signatures with a PKCS#12 key file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <filesystem>
#include <string>

namespace storage_client {

inline std::string Base64Url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::string SignRs256With(EVP_PKEY* key, const std::string& input);

// Signs with the private key of a PKCS#12 key file, as the extension's login does.
inline std::string SignRs256(const std::filesystem::path& keyFile, const std::string& input) {
  BIO* bio = BIO_new_file(keyFile.c_str(), "rb");
  PKCS12* bundle = d2i_PKCS12_bio(bio, nullptr);
  BIO_free(bio);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  PKCS12_parse(bundle, "bramblewix", &key, &certificate, nullptr);
  PKCS12_free(bundle);
  X509_free(certificate);
  return SignRs256With(key, input);
}

// Signs with a PEM private key, the "private_key" of a JSON key file.
inline std::string SignRs256Pem(const std::string& pem, const std::string& input) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return SignRs256With(key, input);
}

// Takes the key.
inline std::string SignRs256With(EVP_PKEY* key, const std::string& input) {
  if (key == nullptr) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return signature;
}

}  // namespace storage_client
