// Reading a fuzzer's input as the reply chain reads a body: cpprestsdk's JSON
// parser over the bytes. Inputs it refuses end there, as a reply the chain
// reports as not JSON.
#pragma once

#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

inline std::optional<web::json::value> ParseReply(const std::uint8_t* data, std::size_t size) {
  std::error_code error;
  web::json::value value =
      web::json::value::parse(std::string(reinterpret_cast<const char*>(data), size), error);
  if (error) return std::nullopt;
  return value;
}

// The resources of a reply: the "items" of a list page, or the reply itself.
template <typename Read>
void EachResource(const web::json::value& reply, Read read) {
  if (reply.is_object() && reply.has_field("items") && reply.at("items").is_array()) {
    for (const web::json::value& item : reply.at("items").as_array()) read(item);
  } else {
    read(reply);
  }
}
