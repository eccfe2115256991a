/*
 * Converts text between UTF-8 and UTF-16 in a single pass over the input, with no state kept
 * between calls. Both converters count their output as they go and write it only when given a
 * buffer, so a caller runs the same code twice: once with null to learn the size, once to fill.
 * CopyZeroTerminated does just that. The buffer's size is never checked, so it must hold the count
 * from the first run.
 */
#include "TextCodec.h"

#include <cstdint>
#include <cstring>

namespace Marrowkit::TextCodec {

namespace {

// Advances count even when nothing is written, which keeps the measuring and the writing run in
// step. U+1F600 leaves v = 0xF600 and becomes D83D DE00.
inline void Put(char16_t* out, std::size_t& count, char32_t code) noexcept {
  if (code >= 0x10000) {
    if (out != nullptr) {
      const char32_t v = code - 0x10000;
      out[count] = static_cast<char16_t>(0xD800 + (v >> 10));
      out[count + 1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
    count += 2;
  } else {
    if (out != nullptr) out[count] = static_cast<char16_t>(code);
    count += 1;
  }
}

}  // namespace

std::size_t Utf8ToUtf16(const char* in, std::size_t length, char16_t* out) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      // A run of ASCII, the common text, needs none of the checks below.
      std::size_t end = i + 1;
      while (end < length && bytes[end] < 0x80) ++end;
      if (out != nullptr)
        for (std::size_t k = i; k < end; ++k) out[count + (k - i)] = static_cast<char16_t>(bytes[k]);
      count += end - i;
      i = end;
      continue;
    }
    // Bounds of the first continuation byte; later ones are always 80..BF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    int needed;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (lead == 0xE0) lower = 0xA0;  // no overlong forms
      if (lead == 0xED) upper = 0x9F;  // no surrogates
      needed = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (lead == 0xF0) lower = 0x90;  // no overlong forms
      if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
      needed = 3;
      code = lead & 0x07;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
      // and by F5 and above.
      Put(out, count, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int taken = 0;
    while (taken < needed) {
      // In E2 82 41 the 41 stops the loop after one continuation byte: the first two bytes become
      // one U+FFFD and 41 is then read as 'A'.
      if (j >= length || bytes[j] < lower || bytes[j] > upper) break;
      code = (code << 6) | (bytes[j] & 0x3F);
      // The narrowed bounds apply to the first continuation byte only.
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++taken;
    }
    // A broken sequence is replaced as a whole; the byte that broke it starts
    // the next one.
    Put(out, count, taken < needed ? kReplacement : code);
    i = j;
  }
  return count;
}

std::size_t Utf16ToUtf8(const char16_t* in, std::size_t length, char* out) noexcept {
  std::size_t count = 0;
  auto put = [&](unsigned value) {
    if (out != nullptr) out[count] = static_cast<char>(value);
    ++count;
  };
  for (std::size_t i = 0; i < length; ++i) {
    char32_t code = in[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      // Undoes the split made in Put: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of i skips the low half.
      code = 0x10000 + ((code - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
  }
  return count;
}

std::unique_ptr<char16_t[]> CopyZeroTerminated(const char* utf8) {
  const char* text = utf8 != nullptr ? utf8 : "";
  // A sequence cut off at the end of the text is broken by the zero byte, which is then converted
  // by itself, so the copy stays terminated.
  const std::size_t length = std::strlen(text) + 1;  // the terminator converts too
  const std::size_t units = Utf8ToUtf16(text, length, nullptr);
  auto copy = std::make_unique<char16_t[]>(units > 0 ? units : 1);
  Utf8ToUtf16(text, length, copy.get());
  return copy;
}

}  // namespace Marrowkit::TextCodec
