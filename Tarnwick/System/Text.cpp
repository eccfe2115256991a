/*
 * Converts, compares and splits texts, keeping nothing between calls. The percent and base64url
 * encoders work on raw bytes, so UrlEncodeText takes its text through Utf8 first and brings the
 * result back through Utf16. Those two leave the conversion itself to Marrowkit and look after
 * trailing zeros themselves. DecodeTextFile does its own decoding, refusing malformed input and
 * counting lines as it goes, while QuotedForError steps through UTF-8 without validating it.
 */
#include "Text.h"

#include <algorithm>
#include <cstdint>

#include "../../Marrowkit/Lib/Shared/Marrowkit.h"

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Adds 32 to the 26 capitals alone, 'A' (0x41) to 'a' (0x61). Other letters stay as they are, so É
// and é compare as different.
char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, and c >> 4
    // would index before kHex. As it is, 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::u16string UrlEncodeText(std::u16string_view text) {
  // The encoded form is pure ASCII, and a zero character has become "%00" by then, so the way back
  // to UTF-16 maps one byte to one unit.
  return Utf16(PercentEncode(Utf8(text)));
}

std::string Base64UrlEncode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters, four for the first
  // three bytes and two for the last.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits. One byte left gives two characters, two give three:
    // 0x4D alone becomes "TQ".
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  // With equal sizes the prefix test covers the whole of both texts.
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

bool StartsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// The frame's converters treat a trailing zero as a caller's fault; texts from
// the game or the service may end with one, so trailing zeros are carried
// over around the conversion.
std::u16string Utf16(std::string_view utf8) {
  const std::size_t body = utf8.find_last_not_of('\0') + 1;  // npos + 1 == 0
  std::u16string text = Marrowkit::ConvertUtf8ToWide(utf8.substr(0, body));
  text.append(utf8.size() - body, u'\0');
  return text;
}

std::string Utf8(std::u16string_view text) {
  // Zeros are counted in UTF-16 units and given back as as many bytes, since U+0000 is one unit in
  // either form. Zeros inside the text still go to the converter.
  const std::size_t body = text.find_last_not_of(u'\0') + 1;
  std::string utf8 = Marrowkit::ConvertWideToUtf8(text.substr(0, body));
  utf8.append(text.size() - body, '\0');
  return utf8;
}

// The pieces are views into text's storage, which must outlive them. There is at least one piece:
// an empty text gives one empty piece, and "a," gives "a" and "".
std::vector<std::u16string_view> SplitAt(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == text.npos ? text.npos : at - start));
    if (at == text.npos) return pieces;
    start = at + 1;
  }
}

// Use text after a true result: on failure the UTF-16 branch leaves what it had decoded so far,
// the UTF-8 branch leaves it empty.
bool DecodeTextFile(const std::string& bytes, std::string& text, int& badLine) {
  text.clear();
  badLine = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool little = byte(0) == 0xFF;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
      return little ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1);
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      if (i + 1 >= bytes.size()) return false;
      std::uint32_t code = unit(i);
      if (code >= 0xDC00 && code <= 0xDFFF) return false;
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (i + 3 >= bytes.size()) return false;
        const std::uint32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra step of i below passes over the second half.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      if (code == 0) return false;
      if (code == '\n') ++badLine;
      if (code < 0x80) {
        text.push_back(char(code));
      } else if (code < 0x800) {
        text.push_back(char(0xC0 | code >> 6));
        text.push_back(char(0x80 | (code & 0x3F)));
      } else if (code < 0x10000) {
        text.push_back(char(0xE0 | code >> 12));
        text.push_back(char(0x80 | (code >> 6 & 0x3F)));
        text.push_back(char(0x80 | (code & 0x3F)));
      } else {
        text.push_back(char(0xF0 | code >> 18));
        text.push_back(char(0x80 | (code >> 12 & 0x3F)));
        text.push_back(char(0x80 | (code >> 6 & 0x3F)));
        text.push_back(char(0x80 | (code & 0x3F)));
      }
    }
    return true;
  }
  const std::size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (std::size_t i = start; i < bytes.size();) {
    const unsigned char lead = byte(i);
    if (lead == 0) return false;
    if (lead == '\n') ++badLine;
    // Zero marks a byte that cannot start a character: a continuation byte, C0 and C1 (overlong
    // forms alone), or F5 and above (past U+10FFFF).
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                   : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    // The shift leaves the lead's payload bits: for length 3 the mask is 0x0F, so E2 82 AC starts
    // with 2 and ends as U+20AC.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = code << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  text = bytes.substr(start);
  return true;
}

std::string QuotedForError(const std::string& utf8) {
  constexpr std::size_t kMostCharacters = 200;
  std::string quoted = "\"";
  std::size_t characters = 0, i = 0;
  for (; i < utf8.size() && characters < kMostCharacters; ++characters) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x20 || lead == 0x7F) {
      static const char kDigits[] = "0123456789ABCDEF";
      quoted += "\\x";
      quoted += kDigits[lead >> 4];
      quoted += kDigits[lead & 0xF];
      ++i;
      continue;
    }
    // A stray continuation byte passes as one character, so malformed text still moves the loop
    // forward.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, utf8.size() - i);
    quoted.append(utf8, i, length);
    i += length;
  }
  quoted += '"';
  // Bytes are left here just when the limit stopped the loop; a text of exactly 200 characters
  // gets no mark.
  if (i < utf8.size()) quoted += " (cut after " + std::to_string(kMostCharacters) + " characters)";
  return quoted;
}
