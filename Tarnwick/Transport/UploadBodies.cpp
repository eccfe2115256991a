/*
 * Builds multipart upload bodies and compares what the service says it stored with the checksums
 * of what was sent. MultipartBody hashes the content first, since the MD5 goes into the JSON
 * resource that precedes the content. CheckStored is for the resource in the service's reply and
 * reports a difference by throwing.
 */
#include "UploadBodies.h"

#include <openssl/rand.h>

#include <cstdio>

#include "../Replies/ReplyMembers.h"
#include "Digests.h"

namespace uploads {

web::json::value Resource(const std::string& md5, const std::string& contentType,
                          const web::json::value& metadata) {
  web::json::value resource = web::json::value::object();
  if (!md5.empty()) resource[U("md5Hash")] = web::json::value::string(ToRest(md5));
  resource[U("contentType")] = web::json::value::string(ToRest(contentType));
  if (metadata.is_object() && metadata.size() > 0) resource[U("metadata")] = metadata;
  return resource;
}

std::string Boundary() {
  unsigned char random[12] = {};
  RAND_bytes(random, sizeof random);
  std::string boundary = "tarnwick-";
  for (const unsigned char byte : random) {
    // Two hex digits and the terminator: 12 bytes become 24 digits, which with the 9-character
    // prefix make a boundary of 33.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    boundary += hex;
  }
  return boundary;
}

Multipart MultipartBody(const void* content, std::size_t size, const std::string& contentType,
                        const web::json::value& metadata) {
  digest::ContentDigest digest(true, false);
  digest.Update(content, size);
  Multipart multipart;
  multipart.md5 = digest.Md5Text();
  const std::string boundary = Boundary();
  const web::json::value resource = Resource(multipart.md5, contentType, metadata);
  multipart.contentType = "multipart/related; boundary=" + boundary;
  const std::string json = FromRest(resource.serialize());
  // The boundary occurs three times and the fixed text stays under 128 characters, so the content
  // is appended without moving the body.
  multipart.body.reserve(size + json.size() + contentType.size() + 4 * boundary.size() + 128);
  multipart.body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + json +
                    "\r\n--" + boundary + "\r\nContent-Type: " + contentType + "\r\n\r\n";
  multipart.body.append(static_cast<const char*>(content), size);
  multipart.body += "\r\n--" + boundary + "--\r\n";
  return multipart;
}

void CheckStored(const web::json::value& resource, const std::string& md5, const std::string& crc32c) {
  // CRC32C comes first, and the first checksum that can be compared settles it: the MD5 counts
  // only when no CRC32C was passed or the resource has none.
  for (const auto& [name, sent] : {std::pair<const char*, const std::string*>{"crc32c", &crc32c}, {"md5Hash", &md5}}) {
    if (sent->empty() || !Has(resource, name)) continue;
    const std::string stored = TextMember(resource, name);
    if (stored != *sent)
      throw digest::DigestMismatch(std::string("The service stored other bytes than were uploaded (their ") +
                                   (sent == &md5 ? "MD5 " : "CRC32C ") + stored + " instead of " + *sent + ").");
    return;
  }
}

}  // namespace uploads
