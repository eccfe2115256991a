// Texts at the HTTP library's interfaces: JSON names and values, URIs,
// headers and reason phrases. The library's text type, utility::string_t, is
// std::string (UTF-8) on Linux and std::wstring (UTF-16) on Windows; the
// extension keeps UTF-8 and every text crosses here.
#pragma once

#include <cpprest/json.h>

#include <string>

using RestText = utility::string_t;

#ifdef _WIN32
RestText ToRest(const std::string& utf8);
std::string FromRest(const RestText& text);
#else
inline RestText ToRest(const std::string& utf8) { return utf8; }
inline std::string FromRest(const RestText& text) { return text; }
#endif

// A JSON text value from UTF-8.
inline web::json::value JsonText(const std::string& utf8) { return web::json::value::string(ToRest(utf8)); }
// The member of a JSON object by its UTF-8 name, added when missing.
inline web::json::value& Field(web::json::value& object, const std::string& name) {
  return object[ToRest(name)];
}
