// CRC-32C and MD5 of object bytes, computed together in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace storage::detail {

// CRC-32C (Castagnoli). Both take the CRC so far (0 to start) and give the CRC after
// `data`; the hardware one uses the SSE 4.2 instruction and may only be called when
// HasCrc32cInstruction() is true. Crc32c (Internal.h) picks the hardware one when it can.
std::uint32_t Crc32cPortable(std::uint32_t crc, const char* data, std::size_t length);
std::uint32_t Crc32cHardware(std::uint32_t crc, const char* data, std::size_t length);
bool HasCrc32cInstruction();

// Both digests of a byte stream fed in pieces of any size. Each piece is walked in
// cache-sized slices, CRC then MD5 on the same slice, so the bytes are read from memory
// once.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void Update(const char* data, std::size_t length);
  std::uint64_t Size() const { return size_; }
  std::uint32_t Crc32c() const { return crc_; }
  std::string Crc32cText() const;  // as the object resource shows it
  std::string Md5Text();           // base64 of the 16 bytes; ends the digest

 private:
  void* md5_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  std::string md5Text_;
};

}  // namespace storage::detail
