// File-name extensions and their media types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ContentTypeRow {
  const char* extension;
  const char* mimeType;
};

std::size_t ContentTypeRowCount();
const ContentTypeRow& ContentTypeRowAt(std::size_t index);

// The type of the first row whose extension equals the text after the path's
// last dot (A-Z folded to a-z); empty when there is no dot or no such row.
std::string GuessContentTypeForPath(std::string_view utf8Path);
