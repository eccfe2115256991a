// The extension's text routines: percent and base64url encoding, UTF-8 and
// UTF-16 conversion (through the frame's converters), comparison ignoring the
// case of A-Z, splitting, reading a text file's encoding and quoting a text
// in an error. Free of the extension's state and of the host's
// records, for the readers and the fuzzers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Every byte but the unreserved A-Z a-z 0-9 - _ . ~ becomes %XX (uppercase).
std::string PercentEncode(std::string_view bytes);
// PercentEncode of the text's UTF-8 form: the form names take in a request target.
std::u16string UrlEncodeText(std::u16string_view text);
// RFC 4648 base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);
// True when text begins with prefix, ignoring the case of A-Z.
bool StartsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix);

std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view text);

// The pieces between the separators, empty ones kept: "a,,b" gives "a", "", "b".
std::vector<std::u16string_view> SplitAt(std::u16string_view text, char16_t separator);

// A text file's bytes as UTF-8: UTF-8 with or without a byte order mark, or
// UTF-16 (either byte order) with one, the mark dropped. False, with the line
// where it stops being such text, for anything else: other encodings, a zero
// character, a broken sequence.
bool DecodeTextFile(const std::string& bytes, std::string& utf8, int& badLine);

// The text quoted in an error: at most some 200 characters of it, cut at a
// character and marked as cut, with every control character (a zero byte
// among them) written as \xHH, so that it is whole however the host copies it.
std::string QuotedForError(const std::string& utf8);
