// UTF-8 <-> UTF-16 for hosts and tests: the texts the library takes and
// gives are char16_t on every system. Malformed input becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "HostSimulator.h"

namespace hostsim {

// Decodes one sequence per pass, and a malformed one costs a single U+FFFD. The reserve is enough,
// since no sequence yields more UTF-16 units than it has bytes.
std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < utf8.size()) {
    unsigned char lead = byte(i);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    // Smallest code point that needs this length; a lower result is an overlong form, such as C0
    // 80 for 0.
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, length = 4, minimum = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // k counts the bytes taken and stops at the first that is no continuation, so that byte is
    // decoded afresh: E2 82 41 gives U+FFFD, then A. A whole E2 82 AC gives 0x20AC.
    std::size_t k = 1;
    for (; k < length && i + k < utf8.size() && (byte(i + k) & 0xC0) == 0x80; ++k) {
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (k < length || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    i += length;
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Narrow(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t cp = wide[i];
    // Joins a high surrogate only with a low one right after it; the i + 1 test guards the end of
    // the text. D83D DE00 becomes 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate has no valid UTF-8 form; its replacement then takes the three-byte branch
      // as EF BF BD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace hostsim
