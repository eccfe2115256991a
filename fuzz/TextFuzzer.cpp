// The frame's text conversions: UTF-8 to wide and back with their checks, the
// codec under them, and the zero-terminated copy. Valid UTF-8 must come back
// unchanged; anything else comes back as its replacement characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Marrowkit.h"
#include "TextCodec.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Codec = Marrowkit::TextCodec;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Measuring and writing agree, and a second round trip changes nothing.
  const std::size_t units = Codec::Utf8ToUtf16(bytes.data(), bytes.size(), nullptr);
  std::u16string wide(units, u'\0');
  Require(Codec::Utf8ToUtf16(bytes.data(), bytes.size(), wide.data()) == units);
  const std::size_t length = Codec::Utf16ToUtf8(wide.data(), wide.size(), nullptr);
  std::string back(length, '\0');
  Require(Codec::Utf16ToUtf8(wide.data(), wide.size(), back.data()) == length);
  std::u16string again(Codec::Utf8ToUtf16(back.data(), back.size(), nullptr), u'\0');
  Codec::Utf8ToUtf16(back.data(), back.size(), again.data());
  Require(again == wide);
  Require(back == bytes || wide.find(Codec::kReplacement) != std::u16string::npos);

  // The same bytes read as UTF-16 units (unpaired surrogates included).
  std::u16string units16(size / 2, u'\0');
  std::memcpy(units16.data(), data, units16.size() * 2);
  const std::size_t utf8Length = Codec::Utf16ToUtf8(units16.data(), units16.size(), nullptr);
  std::string utf8(utf8Length, '\0');
  Require(Codec::Utf16ToUtf8(units16.data(), units16.size(), utf8.data()) == utf8Length);

  // The checked conversions refuse a trailing zero by design: callers never
  // pass one.
  if (!bytes.empty() && bytes.back() != '\0') {
    Require(Marrowkit::ConvertUtf8ToWide(bytes) == wide);
    Require(Marrowkit::ConvertWideToUtf8(wide) == back);
  }
  if (!units16.empty() && units16.back() != u'\0') {
    Require(Marrowkit::ConvertWideToUtf8(units16) == utf8);
  }

  const std::string zeroTerminated = bytes.substr(0, bytes.find('\0'));
  const auto copy = Codec::CopyZeroTerminated(zeroTerminated.c_str());
  std::size_t n = 0;
  while (copy[n] != 0) ++n;
  Require(std::u16string(copy.get(), n) ==
          (zeroTerminated.empty() ? std::u16string() : Marrowkit::ConvertUtf8ToWide(zeroTerminated)));
  return 0;
}
