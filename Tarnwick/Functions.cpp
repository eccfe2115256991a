/*
 * Converts text between UTF-8 and UTF-16, encodes bytes for use in URLs and tokens, checks what an
 * action needs before it runs, and signs login tokens with a private key. The guards read the
 * login state and the current selection, taking dataLock_ where they touch shared fields
 * themselves, and pass the outcome through one helper that reports a failure on request. For a
 * token, SignJwt hashes the input, has LoadServiceKey read the key from a PKCS#12 file, and
 * returns the signature through Base64UrlEncode. An empty signature tells the caller that signing
 * failed.
 */
#include "Functions.h"

#include <cstdio>

#include "../Marrowkit/Lib/Shared/Marrowkit.h"

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Upper and lower case ASCII letters lie 32 apart, so 'A' (65) becomes 'a' (97). Other characters
// pass unchanged, so accented letters still differ by case.
char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is only the least size needed: each escaped byte takes three characters, and the string
  // grows as required.
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, a byte above 0x7F would be negative and would index kHex out of
    // bounds. As unsigned, 0xE9 splits into 14 and 9 and gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Escapes the UTF-8 bytes, not the UTF-16 units, so one character can give several escapes: U+00E9
// becomes "%C3%A9". A trailing zero survives both conversions as "%00".
std::u16string UrlEncodeText(std::u16string_view text) {
  return Utf16(PercentEncode(Utf8(text)));
}

std::string Base64UrlEncode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without '=' padding, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left over; the missing low bits stay zero. A lone 'A' (0x41) gives n =
    // 0x410000, whose top two groups are both 16, so the output is "QQ".
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// With equal lengths, a matching prefix is the whole text.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

// The length test comes first because the loop indexes text by positions in prefix. An empty
// prefix matches every text.
bool StartsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// The frame's converters treat a trailing zero as a caller's fault; texts from
// the game or the service may end with one, so trailing zeros are carried
// over around the conversion.
std::u16string Utf16(std::string_view utf8) {
  const std::size_t body = utf8.find_last_not_of('\0') + 1;  // npos + 1 == 0
  std::u16string text = Marrowkit::ConvertUtf8ToWide(utf8.substr(0, body));
  // A zero is one unit in both encodings, so the count carries over directly. Zeros inside the
  // text are not split off and go through the converter.
  text.append(utf8.size() - body, u'\0');
  return text;
}

std::string Utf8(std::u16string_view text) {
  const std::size_t body = text.find_last_not_of(u'\0') + 1;
  std::string utf8 = Marrowkit::ConvertWideToUtf8(text.substr(0, body));
  utf8.append(text.size() - body, '\0');
  return utf8;
}

// ---- Guards ---------------------------------------------------------------

#include "Extension.h"
#include "Bucket.h"
#include "Project.h"

namespace {

bool Guard(Extension& extension, bool holds, std::u16string_view message,
           std::u16string_view actionText, bool report) {
  if (!holds && report) extension.ReportError(message, actionText);
  return holds;
}

}  // namespace

bool Extension::CheckLoggedIn(std::u16string_view actionText, bool report) {
  bool loggedIn;
  {
    // The lock covers only the reading of the login state and is released before Guard may report.
    Lock hold(dataLock_);
    loggedIn = !serviceAccountEmail_.empty() || !userAccountEmail_.empty() ||
               pipeline_.HasBasicCredentials();
  }
  return Guard(*this, loggedIn, u"Failed: You haven't logged in yet.", actionText, report);
}

bool Extension::CheckProjectSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedProject() != nullptr, u"Failed: No valid project selected yet.",
               actionText, report);
}

bool Extension::CheckBucketListLoaded(std::u16string_view actionText, bool report) {
  // The selection is fetched before the lock is taken. A null project counts as not loaded and
  // gets the same message.
  const auto project = SelectedProject();
  Lock hold(dataLock_);
  return Guard(*this, project && project->bucketListLoaded,
               u"Failed: The current project's full list of buckets is not downloaded yet. Call "
               u"the Refresh Bucket List action first.",
               actionText, report);
}

bool Extension::CheckBucketSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedBucket() != nullptr, u"Failed: No valid bucket selected yet.",
               actionText, report);
}

bool Extension::CheckBucketFullInfo(std::u16string_view actionText, bool report) {
  const auto bucket = SelectedBucket();
  Lock hold(dataLock_);
  return Guard(*this, bucket && bucket->objectListLoaded,
               u"Failed: Bucket full information not downloaded yet. Call the Refresh Object List "
               u"action first.",
               actionText, report);
}

bool Extension::CheckObjectSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedObject() != nullptr, u"Failed: No valid object selected yet.",
               actionText, report);
}

// ---- Service-account key and token signing --------------------------------

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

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

}  // namespace

PrivateKey Extension::LoadServiceKey(const std::string& keyFilePath) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  // Old entries in the thread's error queue would otherwise be picked up by ERR_get_error below
  // and reported as the cause of this read's failure.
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
  // Only the key is kept. The certificate and the chain belong to this function after parsing, and
  // both calls accept null when the file held neither or parsing failed.
  X509_free(certificate);
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  return PrivateKey(key);
}

std::string Extension::SignJwt(const std::string& signingInput, const std::string& keyFilePath) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // EVP_PKEY_sign works on a finished digest, not on the message, so the hash made here must match
  // the one named to the context below.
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
      // The first EVP_PKEY_sign call, given no buffer, only sets the largest possible length; the
      // second signs and sets length to the bytes really written, which is what gets encoded.
      std::vector<unsigned char> bytes(length);
      if (EVP_PKEY_sign(context.get(), bytes.data(), &length, digest, sizeof digest) > 0)
        signature = Base64UrlEncode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
    }
    ERR_clear_error();
  }
  // Every failure ends here with an empty signature, so a file that cannot be opened or read gives
  // two reports: the one from LoadServiceKey and this one.
  if (signature.empty())
    ReportError(Utf16("Creating JSON web token from file \"" + keyFilePath + "\" for login."),
                kTokenActionText);
  return signature;
}
