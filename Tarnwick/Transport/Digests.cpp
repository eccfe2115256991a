/*
 * Keeps a running CRC-32C and MD5 over bytes that come in pieces, and compares one of them with
 * the text the service gave. Update feeds whichever digests were chosen at construction, the text
 * methods turn their state into base64, and Mismatch looks at the CRC-32C first. Crc32c takes the
 * processor's instruction where it can and the tables otherwise, with the same result.
 */
#include "Digests.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace digest {

namespace {

// Slicing by eight: eight tables, eight bytes a step.
struct Crc32cTables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  Crc32cTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is the effect of byte i once s zero bytes have followed it. t[0] must be complete
    // first, as it is looked up at indexes beyond i.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Crc32cTables& Tables() {
  static const Crc32cTables tables;
  return tables;
}

std::string Base64(const unsigned char* bytes, std::size_t length) {
  // One byte more than the text, since EVP_EncodeBlock also writes a closing zero that its return
  // value leaves out: 4 bytes give 8 characters, 16 give 24.
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, static_cast<int>(length));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

#if defined(__i386__) || defined(__x86_64__)
// The processor's own CRC-32C instruction (SSE 4.2), where it has one.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::uint32_t crc, const unsigned char* p,
                                                                     std::size_t length) {
  crc = ~crc;
  for (; length >= 4; p += 4, length -= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    crc = __builtin_ia32_crc32si(crc, word);
  }
  while (length-- > 0) crc = __builtin_ia32_crc32qi(crc, *p++);
  return ~crc;
}

bool HasCrc32cInstruction() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}
#endif

}  // namespace

// The inversions at the start and the end cancel out between calls, so the result for one piece is
// the crc to pass in with the next; a new run begins with 0.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t length) {
#if defined(__i386__) || defined(__x86_64__)
  if (HasCrc32cInstruction()) return Crc32cInstruction(crc, static_cast<const unsigned char*>(data), length);
#endif
  const auto& t = Tables().t;
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (length >= 8) {
    const std::uint32_t low = (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24) ^
                              crc;
    // p[0] has seven bytes after it and so uses t[7]; p[7] has none and uses t[0].
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

ContentDigest::ContentDigest(bool md5, bool crc32c) : crc32c_(crc32c) {
  if (!md5) return;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    // The destructor does not run for a constructor that throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(context);
    throw std::runtime_error("the MD5 digest could not be started");
  }
  md5_ = context;
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_)); }

void ContentDigest::Update(const void* data, std::size_t length) {
  if (length == 0) return;
  size_ += length;
  if (crc32c_) crc_ = Crc32c(crc_, data, length);
  if (md5_ != nullptr && md5Text_.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_), data, length);
}

std::string ContentDigest::Md5Text() {
  if (md5_ == nullptr) return {};
  // A context can be finalized only once. The kept text marks the MD5 as ended, and Update then
  // stops feeding it.
  if (md5Text_.empty()) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_), bytes, &length);
    md5Text_ = Base64(bytes, length);
  }
  return md5Text_;
}

std::string ContentDigest::Crc32cText() const {
  if (!crc32c_) return {};
  // Shifted out from the top byte whatever the machine's byte order: 0x01020304 gives "AQIDBA==".
  const unsigned char bytes[4] = {static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
                                  static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
  return Base64(bytes, 4);
}

std::string ContentDigest::Mismatch(const Expected& expected) {
  if (crc32c_ && !expected.crc32c.empty()) {
    const std::string got = Crc32cText();
    if (got != expected.crc32c) return "CRC32C " + got + " instead of " + expected.crc32c;
  } else if (md5_ != nullptr && !expected.md5.empty()) {
    const std::string got = Md5Text();
    if (got != expected.md5) return "MD5 " + got + " instead of " + expected.md5;
  }
  return {};
}

}  // namespace digest
