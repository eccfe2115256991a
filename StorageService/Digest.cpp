// CRC-32C with the CPU's instruction where present, the slicing-by-8 tables
// elsewhere, and the single pass that feeds CRC-32C and MD5 together.
#include "Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <nmmintrin.h>
#define TARNWICK_X86 1
#endif

#include "Internal.h"

namespace storage::detail {

namespace {

// Tables for the reflected polynomial 0x82F63B78.
struct Crc32cTables {
  // t[0] is the usual one-byte table. t[s][b] is the effect of byte b once s zero bytes have
  // followed it, which lets eight bytes be combined in one step.
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  Crc32cTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Works through one byte bit by bit, lowest bit first, as the reflected polynomial requires.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

// Built on first use; C++ guarantees that concurrent first callers see one finished table.
const Crc32cTables& Tables() {
  static const Crc32cTables tables;
  return tables;
}

// Small enough that the CRC and the MD5 read one slice from the first-level cache.
constexpr std::size_t kSlice = 16 * 1024;

}  // namespace

std::uint32_t Crc32cPortable(std::uint32_t crc, const char* data, std::size_t length) {
  const auto& t = Tables().t;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // Inverted on entry and again on return, so callers pass and receive finished values. Start with
  // 0 and feed each result into the next call to continue over several pieces.
  crc = ~crc;
  while (length >= 8) {
    // Assembled byte by byte, so the result does not depend on the machine's byte order or on
    // alignment.
    const std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
    // The first byte has seven more behind it in this block and uses t[7]; the last has none and
    // uses t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

#ifdef TARNWICK_X86
// On x86, Crc32cHardware may run only when this is true; without SSE4.2 its instruction is
// illegal.
bool HasCrc32cInstruction() {
  static const bool present = __builtin_cpu_supports("sse4.2");
  return present;
}

// Four bytes a step in the 32-bit build, eight in the 64-bit one: several GB/s, far
// ahead of MD5 and of TLS.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(std::uint32_t crc, const char* data,
                                                                std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
  // Single bytes up to a 4-byte boundary: an address ending in 1 takes three such steps.
  while (length > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0) {
    c = _mm_crc32_u8(c, *p++);
    --length;
  }
#if defined(__x86_64__)
  while (length >= 8) {
    std::uint64_t word;
    // The pointer is only known to be 4-byte aligned here, and memcpy is valid for any alignment.
    std::memcpy(&word, p, 8);
    c = static_cast<std::uint32_t>(_mm_crc32_u64(c, word));
    p += 8;
    length -= 8;
  }
#else
  // Takes 16 bytes a round, then 4, then 1: 22 bytes are one round, one word and two single bytes.
  while (length >= 16) {
    std::uint32_t words[4];
    std::memcpy(words, p, 16);
    c = _mm_crc32_u32(c, words[0]);
    c = _mm_crc32_u32(c, words[1]);
    c = _mm_crc32_u32(c, words[2]);
    c = _mm_crc32_u32(c, words[3]);
    p += 16;
    length -= 16;
  }
  while (length >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    c = _mm_crc32_u32(c, word);
    p += 4;
    length -= 4;
  }
#endif
  while (length-- > 0) c = _mm_crc32_u8(c, *p++);
  return ~c;
}
#else
bool HasCrc32cInstruction() { return false; }
std::uint32_t Crc32cHardware(std::uint32_t crc, const char* data, std::size_t length) {
  return Crc32cPortable(crc, data, length);
}
#endif

std::uint32_t Crc32c(std::uint32_t crc, const char* data, std::size_t length) {
  return HasCrc32cInstruction() ? Crc32cHardware(crc, data, length) : Crc32cPortable(crc, data, length);
}

std::string Crc32cText(std::uint32_t crc) {
  // The highest byte goes first whatever the machine's order, so a CRC of 0 gives "AAAAAA==".
  const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return Base64(std::string(bytes, 4));
}

ContentDigest::ContentDigest() : md5_(EVP_MD_CTX_new()) {
  if (md5_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5_)); }

// Both sums take the same slice before moving on: 40000 bytes go through as 16384, 16384 and 7232.
// Pieces of any length may be passed, since the state carries over between calls.
void ContentDigest::Update(const char* data, std::size_t length) {
  const bool hardware = HasCrc32cInstruction();
  size_ += length;
  while (length > 0) {
    const std::size_t step = std::min(length, kSlice);
    crc_ = hardware ? Crc32cHardware(crc_, data, step) : Crc32cPortable(crc_, data, step);
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_), data, step);
    data += step;
    length -= step;
  }
}

std::string ContentDigest::Crc32cText() const { return detail::Crc32cText(crc_); }

// The first call closes the MD5 and keeps its text for later calls, so Update must not follow it.
// Crc32cText has no such limit and can be read at any point.
std::string ContentDigest::Md5Text() {
  if (!finished_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_), digest, &length);
    md5Text_ = Base64(std::string(reinterpret_cast<char*>(digest), length));
    finished_ = true;
  }
  return md5Text_;
}

}  // namespace storage::detail
