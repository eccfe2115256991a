// The UTF-8 / UTF-16 codec of the frame. It behaves like the platform
// converter used without flags: the input is converted over its exact length
// (zero units included), and every malformed part of the input becomes one
// U+FFFD. For UTF-8 a malformed part is a maximal prefix of a valid sequence
// (or a single byte that cannot start one); for UTF-16 it is an unpaired
// surrogate.
#pragma once

#include <cstddef>
#include <memory>

namespace Marrowkit::TextCodec {

constexpr char16_t kReplacement = u'\uFFFD';

// Number of UTF-16 units the input becomes; writes them when out is not null.
std::size_t Utf8ToUtf16(const char* in, std::size_t length, char16_t* out) noexcept;
// Number of UTF-8 bytes the input becomes; writes them when out is not null.
std::size_t Utf16ToUtf8(const char16_t* in, std::size_t length, char* out) noexcept;

// A newly allocated zero-terminated wide copy of a zero-terminated UTF-8 text
// (at least the terminator). A null input reads as the empty text.
std::unique_ptr<char16_t[]> CopyZeroTerminated(const char* utf8);

}  // namespace Marrowkit::TextCodec
