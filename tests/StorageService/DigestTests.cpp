// CRC-32C (instruction and tables) and the combined digest of object bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "Digest.h"
#include "Internal.h"

namespace {

using storage::detail::ContentDigest;
using storage::detail::Crc32cHardware;
using storage::detail::Crc32cPortable;
using storage::detail::HasCrc32cInstruction;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated. The cast keeps the low eight bits of each number.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The reference value comes from OpenSSL in one call, independent of ContentDigest; only the
// Base64 step is shared with the tested code. The 16 digest bytes give 24 characters.
std::string Md5Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return storage::detail::Base64(std::string(reinterpret_cast<char*>(digest), length));
}

// The check values of the iSCSI standard's CRC-32C test patterns.
struct KnownValue {
  std::string bytes;
  std::uint32_t crc;
};
std::vector<KnownValue> KnownValues() {
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  return {{"", 0},
          {"123456789", 0xE3069283u},
          {std::string(32, '\0'), 0x8A9136AAu},
          {std::string(32, '\xFF'), 0x62A8AB43u},
          {ascending, 0x46DD794Eu},
          {descending, 0x113FDB5Cu}};
}

TEST(Crc32c, BothRoutinesGiveTheStandardCheckValues) {
  for (const auto& [bytes, crc] : KnownValues()) {
    // The first argument is the checksum so far: 0 starts a new one, and an earlier result
    // continues it.
    EXPECT_EQ(Crc32cPortable(0, bytes.data(), bytes.size()), crc) << bytes.size() << " bytes";
    EXPECT_EQ(storage::detail::Crc32c(0, bytes.data(), bytes.size()), crc) << bytes.size() << " bytes";
    // The hardware routine may run only where the CPU has the instruction; elsewhere it would end
    // the program.
    if (HasCrc32cInstruction()) {
      EXPECT_EQ(Crc32cHardware(0, bytes.data(), bytes.size()), crc);
    }
  }
}

// Every alignment, length and split point within a few words, where the instruction's
// byte, word and tail steps meet.
TEST(Crc32c, InstructionMatchesTablesAtEveryAlignmentAndSplit) {
  if (!HasCrc32cInstruction()) GTEST_SKIP() << "this CPU has no CRC-32C instruction";
  const std::string bytes = RandomBytes(512, 7);
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t length = 0; length + offset <= 80; ++length)
      for (std::size_t split = 0; split <= length; split += 5) {
        const char* p = bytes.data() + offset;
        const std::uint32_t expected = Crc32cPortable(0, p, length);
        // The result of the first part is handed to the second. With length 12 and split 5, five
        // bytes start from 0 and the other seven continue from their checksum.
        const std::uint32_t joined = Crc32cHardware(Crc32cHardware(0, p, split), p + split, length - split);
        // ASSERT stops at the first mismatch, which would otherwise be reported for thousands of
        // combinations.
        ASSERT_EQ(joined, expected) << "offset " << offset << " length " << length << " split " << split;
      }
  // The loops above stop at 80 bytes; 3 MiB also covers any path taken only for long input.
  const std::string large = RandomBytes(3 << 20, 11);
  EXPECT_EQ(Crc32cHardware(0, large.data(), large.size()), Crc32cPortable(0, large.data(), large.size()));
}

// Pieces of any size, below, at and across the digest's internal slice, give the digests
// of the whole.
TEST(ContentDigest, PiecesOfAnySizeGiveTheDigestsOfTheWhole) {
  // The extra 333 bytes make the last piece a short one: pieces of 16384 give 64 full ones and
  // then 333 bytes.
  const std::string bytes = RandomBytes((1 << 20) + 333, 3);
  const std::string md5 = Md5Base64(bytes);
  const std::uint32_t crc = Crc32cPortable(0, bytes.data(), bytes.size());
  for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{16384}, std::size_t{16385},
                            std::size_t{65536}, bytes.size()}) {
    ContentDigest digest;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      digest.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(digest.Size(), bytes.size());
    EXPECT_EQ(digest.Crc32c(), crc) << "pieces of " << piece;
    EXPECT_EQ(digest.Crc32cText(), storage::detail::Crc32cText(crc));
    EXPECT_EQ(digest.Md5Text(), md5) << "pieces of " << piece;
    // Asking for the text must not use up the digest's state, so a second call has to give the
    // same answer.
    EXPECT_EQ(digest.Md5Text(), md5) << "asked twice";
  }
  ContentDigest empty;
  EXPECT_EQ(empty.Md5Text(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // Without input the checksum is 0, and its four zero bytes are "AAAAAA==" in base64.
  EXPECT_EQ(empty.Crc32cText(), "AAAAAA==");
}

}  // namespace
