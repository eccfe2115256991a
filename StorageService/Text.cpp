// Text helpers of the request entry and the routes: percent coding, UTF-8 and splitting.
#include <algorithm>
#include <cctype>

#include "ServiceImpl.h"

namespace storage {

namespace {

// Converts percent-encoded text to raw bytes and back, and compares, checks and splits strings.
// Decoding looks up each hex digit, and a -1 for a non-digit fails the whole string rather than
// passing the escape through. Decoded bytes can hold anything, a NUL or broken UTF-8 included, so
// the UTF-8 check is a separate step on the result. The functions share no state.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be out of range for isalnum and would make a negative
  // index into hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;       // overlong below U+0800
      else if (c == 0xED) high = 0x9F;  // U+D800 to U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;       // overlong below U+10000
      else if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails here, before its later bytes are read.
    if (end - p < extra + 1) return false;
    if (extra > 0 && (p[1] < low || p[1] > high)) return false;
    for (int k = 2; k <= extra; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // Empty parts are kept, so n separators give n + 1 parts: "a..b" gives three, and an empty
    // text gives one empty part.
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace storage
