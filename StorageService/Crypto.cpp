// Keys, certificates, key files, signature checks, digests and encodings.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "Internal.h"

namespace storage::detail {
namespace {

// Makes RSA keys and X.509 certificates, verifies signatures, and encodes random bytes and page
// positions as text. Keys and certificates pass between functions as PEM; inside, OpenSSL objects
// are held by unique_ptr with the matching free function. The certificate makers start from
// NewCertificate, set the issuer, add any extensions and call Sign last, because the signature
// covers everything before it. Failures mostly end in Fail, which adds OpenSSL's reason, while
// readers of outside input such as the token decoders return no value.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

[[noreturn]] void Fail(const std::string& what) {
  // Takes the oldest entry off this thread's OpenSSL error queue, so entries left by an earlier
  // call would be reported instead. With an empty queue the message is `what` alone.
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(what + (code != 0 ? std::string(": ") + text : std::string()));
}

KeyPtr NewRsaKey() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) Fail("generating an RSA key");
  return key;
}

KeyPtr ReadKey(const std::string& pem);
std::string KeyPem(EVP_PKEY* key);

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    Fail("writing a key");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before bio frees it.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string CertificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), certificate)) Fail("writing a certificate");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

KeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("reading a key");
  return key;
}

// Returns null for unreadable text, where ReadKey throws; callers have to test the result.
CertPtr ReadCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Some values are computed from the certificates in the context: "hash" from the subject's
  // public key, "keyid:always" from the issuer's key identifier. The subject's key must therefore
  // be set before this is called.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || !X509_add_ext(certificate, extension.get(), -1)) Fail("adding an extension");
}

CertPtr NewCertificate(EVP_PKEY* key, const std::string& commonName, long validDays) {
  CertPtr certificate(X509_new());
  if (!certificate) Fail("making a certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the number is positive and fits in 16 bytes: a first byte of 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starting a day early lets a peer whose clock runs up to a day behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
  // Counted from now, in seconds held by a long: 3650 days are 315,360,000. Where long has 32
  // bits, the limit is 24,855 days.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * 24L * 3600);
  X509_set_pubkey(certificate.get(), key);
  // This is the certificate's own name object, edited in place. The issuer is still unset on
  // return and is left to the caller.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tarnwick local storage"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  return certificate;
}

void Sign(X509* certificate, EVP_PKEY* key) {
  if (!X509_sign(certificate, key, EVP_sha256())) Fail("signing a certificate");
}

std::string PublicDer(EVP_PKEY* key) {
  // Given a null pointer, OpenSSL allocates the buffer, which has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::optional<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Parsed just as a test: a missing, cut off or otherwise unreadable key file gives no value, and
  // the caller goes on to make a key.
  try {
    ReadKey(text.str());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return text.str();
}

// The key of a slot in a folder that several processes share: the first to
// link its complete file in place wins, and every process then reads that one,
// so all agree on each slot's key. A folder that cannot be written leaves the
// key to this process alone.
std::string SharedPoolKey(const std::string& folder, std::size_t slot) {
  const std::string path = folder + "/key-" + std::to_string(slot) + ".pem";
  if (auto kept = ReadKeyFile(path)) return *kept;
  std::string pem = KeyPem(NewRsaKey().get());
  ::mkdir(folder.c_str(), 0700);
  // The temporary file lies in the same folder because a hard link cannot cross file systems.
  // mkstemp replaces the X's in place and creates the file for its owner alone.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return pem;
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  // link fails if the path exists, where rename would overwrite a key that another process may
  // already use. A partly written file is not linked at all.
  if (written) ::link(temporary.c_str(), path.c_str());
  ::unlink(temporary.c_str());
  // Reads back whichever key won. If A and B both make slot 0 and A links first, B's link fails
  // and B returns A's key, dropping its own.
  if (auto kept = ReadKeyFile(path)) return *kept;
  return pem;
}

}  // namespace

// TARNWICK_STORAGE_KEY_POOL names a folder that keeps the pool for every
// process naming it (the test programs do: a 2048-bit key takes about a second
// to generate on i386, and nearly every test starts a service of its own).
std::string PooledKeyPem(std::size_t slot) {
  static std::mutex mutex;
  static std::vector<std::string> pool;
  // Held while keys are generated, so a second thread waits for the slot instead of making another
  // key for it.
  std::lock_guard<std::mutex> lock(mutex);
  const char* folder = std::getenv("TARNWICK_STORAGE_KEY_POOL");
  // Slots are filled in order: asking for slot 2 first also makes 0 and 1. Keys already in the
  // pool stay, even if the variable changes later.
  while (pool.size() <= slot)
    pool.push_back(folder != nullptr && *folder != '\0' ? SharedPoolKey(folder, pool.size())
                                                        : KeyPem(NewRsaKey().get()));
  return pool[slot];
}

std::string PublicKeyOfKey(const std::string& keyPem) { return PublicDer(ReadKey(keyPem).get()); }

std::string PublicKeyOfCertificate(const std::string& certificatePem) {
  CertPtr certificate = ReadCertificate(certificatePem);
  if (!certificate) return {};
  KeyPtr key(X509_get_pubkey(certificate.get()));
  return key ? PublicDer(key.get()) : std::string();
}

// The argument counts random bytes, not characters: 18 bytes become 24 characters.
std::string RandomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    Fail("random bytes");
  return Base64Url(raw);
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the zero byte EVP_EncodeBlock
  // appends. Four bytes need 9; the returned length is 8, and the resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> Base64UrlDecode(const std::string& text) {
  // One character left over carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded = text;
  for (char& c : padded) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const std::size_t pad = (4 - padded.size() % 4) % 4;
  padded.append(pad, '=');
  std::string out(padded.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(padded.data()),
                                     static_cast<int>(padded.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ" is padded to "QQ==" and decodes to
  // length 3; taking off the 2 leaves the single byte "A".
  out.resize(static_cast<std::size_t>(length) - pad);
  return out;
}

namespace {

// Bytes that encode as "+/" at the start of a token.
constexpr char kTokenMark[] = "\xfb\xff";

// Unlike Base64UrlDecode, this takes the standard alphabet, insists on full padding and rejects
// empty text.
std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(length) - pad);
  return out;
}

}  // namespace

// The mark, the name, then one to three bytes that each hold their count, so that the
// length leaves two padding characters.
std::string PageToken(const std::string& lastName) {
  std::string bytes = std::string(kTokenMark, 2) + lastName;
  // Brings the total to one more than a multiple of three. Name "a" makes 3 bytes with the mark
  // and gets 1 more, giving 4; name "ab" makes 4, where the formula yields 0.
  std::size_t fill = (4 - bytes.size() % 3) % 3;
  // Zero becomes 3 because the last byte must hold a count for PageTokenStart to read.
  if (fill == 0) fill = 3;
  bytes.append(fill, static_cast<char>(fill));
  return Base64(bytes);
}

std::optional<std::string> PageTokenStart(const std::string& token) {
  auto bytes = Base64Decode(token);
  if (!bytes || bytes->size() < 3 || bytes->compare(0, 2, kTokenMark, 2) != 0) return std::nullopt;
  const auto fill = static_cast<std::size_t>(static_cast<unsigned char>(bytes->back()));
  // The size test keeps the subtraction below from wrapping around. For name "a" the token holds 4
  // bytes with fill 1, so 4 - 2 - 1 = 1 byte of name is returned.
  if (fill < 1 || fill > 3 || bytes->size() < 2 + fill) return std::nullopt;
  return bytes->substr(2, bytes->size() - 2 - fill);
}

std::string RewriteToken() {
  // Twenty bytes plus the two of the mark leave a remainder of one when divided by three, which
  // gives the "==" ending; another count must keep that.
  std::string raw(20, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    Fail("random bytes");
  return Base64(std::string(kTokenMark, 2) + raw);  // 22 bytes: "+/" ... "=="
}

KeyAndCertificate MakeAuthority(const std::string& commonName, const std::string& keyPem) {
  KeyPtr key = ReadKey(keyPem);
  CertPtr certificate = NewCertificate(key.get(), commonName, 3650);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  AddExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate.get(), certificate.get(), NID_key_usage,
               "critical,keyCertSign,cRLSign,digitalSignature");
  // MakeServerCertificate's "keyid:always" copies this identifier, so it has to be in the
  // authority.
  AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  Sign(certificate.get(), key.get());
  return {KeyPem(key.get()), CertificatePem(certificate.get())};
}

KeyAndCertificate MakeServerCertificate(const KeyAndCertificate& authority,
                                        const std::string& commonName,
                                        const std::string& alternativeNames,
                                        const std::string& keyPem) {
  KeyPtr issuerKey = ReadKey(authority.keyPem);
  CertPtr issuer = ReadCertificate(authority.certificatePem);
  if (!issuer) Fail("reading the authority");
  KeyPtr key = ReadKey(keyPem);
  CertPtr certificate = NewCertificate(key.get(), commonName, 825);
  // Must equal the authority's subject, since clients find the issuer of a certificate by that
  // name.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get()));
  AddExtension(certificate.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate.get(), issuer.get(), NID_key_usage,
               "critical,digitalSignature,keyEncipherment");
  AddExtension(certificate.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  // Uses OpenSSL's configuration syntax, such as "DNS:localhost". TLS clients compare the host
  // with these entries rather than with the common name.
  AddExtension(certificate.get(), issuer.get(), NID_subject_alt_name, alternativeNames);
  AddExtension(certificate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  Sign(certificate.get(), issuerKey.get());
  return {KeyPem(key.get()), CertificatePem(certificate.get())};
}

std::string MakeAccountCertificate(const std::string& email, const std::string& keyPem) {
  KeyPtr key = ReadKey(keyPem);
  CertPtr certificate = NewCertificate(key.get(), email, 3650);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  Sign(certificate.get(), key.get());
  return CertificatePem(certificate.get());
}

std::string KeyId(const std::string& certificatePem) {
  const std::string der = PublicKeyOfCertificate(certificatePem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashes the public key alone, so a new certificate for the same key keeps its id. SHA-1 gives
  // 20 bytes, hence 40 hex digits; 0xA7 becomes "a7".
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned int i = 0; i < length; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

std::string MakeAccountKeyFile(const std::string& email, const std::string& password,
                               const std::filesystem::path& keyFile, const std::string& keyPem) {
  KeyPtr key = ReadKey(keyPem);
  CertPtr certificate = NewCertificate(key.get(), email, 3650);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  Sign(certificate.get(), key.get());
  // The zeros select the library's default ciphers and iteration counts; the null means no further
  // certificates go into the bundle.
  Pkcs12Ptr bundle(PKCS12_create(password.c_str(), "privatekey", key.get(), certificate.get(),
                                 nullptr, 0, 0, 0, 0, 0));
  if (!bundle) Fail("making the PKCS#12 key file");
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (keyFile.has_parent_path()) std::filesystem::create_directories(keyFile.parent_path());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(bundle.get(), &der);
  if (length <= 0) Fail("writing the key file " + keyFile.string());
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  WriteWholeFile(keyFile, bytes, true);
  return CertificatePem(certificate.get());
}

bool VerifyRs256(const std::string& certificatePem, const std::string& input,
                 const std::string& signature) {
  CertPtr certificate = ReadCertificate(certificatePem);
  if (!certificate) return false;
  KeyPtr key(X509_get_pubkey(certificate.get()));
  MdCtxPtr context(EVP_MD_CTX_new());
  // The signature is expected as raw bytes, already decoded from base64. EVP_DigestVerify returns
  // 0 for a mismatch and may return a negative value for an error, so the result is compared with
  // 1.
  bool ok = key && context &&
            EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  // A failed check leaves entries in the error queue, which a later Fail on this thread would
  // report as its own cause.
  ERR_clear_error();
  return ok;
}

Md5::Md5() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_md5(), nullptr);
}
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void Md5::Update(const char* data, std::size_t length) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, length);
}
// Returns 16 raw bytes, not hex. It ends the computation, so it is called once, after the last
// Update.
std::string Md5::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace storage::detail
