// The UTF-8 / UTF-16 crossing of RestText.h for Windows, where the HTTP
// library's texts are wide.
#include "RestText.h"

#include <cpprest/asyncrt_utils.h>

RestText ToRest(const std::string& utf8) { return utility::conversions::utf8_to_utf16(utf8); }

std::string FromRest(const RestText& text) { return utility::conversions::utf16_to_utf8(text); }
