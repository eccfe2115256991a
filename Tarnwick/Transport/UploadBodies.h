// What makes an upload checked: its bytes' MD5 travels in the object resource
// of a multipart upload, so that the service refuses a body that changed on
// the way, and the resource the service gives back must name the same MD5.
#pragma once

#include <cpprest/json.h>

#include <cstddef>
#include <string>

namespace uploads {

// A multipart upload's body: the object resource (with the content's MD5, its
// type and the metadata set for it), then the content; and the request's
// Content-Type.
struct Multipart {
  std::string contentType;
  std::string body;
  std::string md5;
};
Multipart MultipartBody(const void* content, std::size_t size, const std::string& contentType,
                        const web::json::value& metadata);
// An upload's object resource: the content's MD5 (none when empty), its type
// and the metadata set for it, when there is any.
web::json::value Resource(const std::string& md5, const std::string& contentType,
                          const web::json::value& metadata);
// A multipart boundary no content is likely to hold; a clash would only fail
// the upload.
std::string Boundary();

// Throws digest::DigestMismatch when the stored object's CRC32C is not
// `crc32c`, or without one its MD5 not `md5` (nothing is checked without either).
void CheckStored(const web::json::value& resource, const std::string& md5, const std::string& crc32c = {});

}  // namespace uploads
