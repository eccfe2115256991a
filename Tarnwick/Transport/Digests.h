// The digests the service keeps of an object's bytes, computed as the bytes
// pass: MD5 and CRC-32C (Castagnoli), each as the object resource shows it
// (the base64 of its bytes, the CRC's in big-endian order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace digest {

// What the service said an object's bytes hash to: its CRC-32C, and its MD5
// except for a composite object. A download checks the CRC-32C, which finds
// any damage on the way as surely and costs a fraction of the MD5 where the
// processor computes it; the MD5 where no CRC-32C is given. Both empty:
// nothing to check.
struct Expected {
  std::string md5;
  std::string crc32c;
  bool Empty() const { return md5.empty() && crc32c.empty(); }
};

// Feeds bytes in pieces of any size, one caller at a time.
class ContentDigest {
 public:
  // Only the digests asked for are computed: a download checks one.
  ContentDigest(bool md5, bool crc32c);
  explicit ContentDigest(const Expected& expected)
      : ContentDigest(expected.crc32c.empty() && !expected.md5.empty(), !expected.crc32c.empty()) {}
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void Update(const void* data, std::size_t length);
  std::uint64_t Size() const { return size_; }
  // Each ends its digest on the first call; empty when it was not computed.
  std::string Md5Text();
  std::string Crc32cText() const;
  // Empty when the bytes match what is expected, else what differs.
  std::string Mismatch(const Expected& expected);

 private:
  void* md5_ = nullptr;  // the OpenSSL digest context
  bool crc32c_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::string md5Text_;
};

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t length);

// Bytes that reached the library whose digest is not the one the service
// gave for them (or gave back for an upload).
struct DigestMismatch : std::runtime_error {
  explicit DigestMismatch(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace digest
