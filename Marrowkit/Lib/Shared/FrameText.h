// Small text helpers of the frame: ASCII case-insensitive comparison of the
// definition's names, and the frame's message boxes from UTF-8 texts.
#pragma once

#include <cstddef>
#include <cstring>

#include "Marrowkit.h"

namespace Marrowkit {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  return *a == *b;
}

inline bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text == '\0' || LowerAscii(*text) != LowerAscii(*prefix)) return false;
  }
  return true;
}

inline void ShowFrameBox(const char* title, const char* text, BoxIcon icon) {
  ShowMessageBox(std::string_view(title), std::string_view(text), icon);
}

}  // namespace Marrowkit
