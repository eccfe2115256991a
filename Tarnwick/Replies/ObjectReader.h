// Builds object records from the object resources of the storage JSON API.
// Free of the host, so that it can be linked and fed on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Transport/RequestPipeline.h"

// A record for one resource of the given bucket. A missing or mistyped
// required member throws UnexpectedReply naming it; "md5Hash", "crc32c",
// "contentType", "owner" and "metadata", which the service leaves out for
// some objects, read as empty when absent.
std::shared_ptr<Extension::Object> ReadObject(const std::shared_ptr<Extension::Bucket>& bucket,
                                              const JsonValue& resource);
// The same, for an object just uploaded from the given file.
std::shared_ptr<Extension::Object> ReadObject(const std::shared_ptr<Extension::Bucket>& bucket,
                                              const JsonValue& resource,
                                              std::u16string uploadedFromPath);

// The generation and metageneration of a resource into the record; the
// members it lacks leave theirs as they are.
void ReadChangeMarkers(const JsonValue& resource, Extension::Object& object);

// What a newer resource of a listed object says has changed: its markers,
// digests and update time, each only when the resource gives it.
struct ObjectChanges {
  std::u16string generation, metageneration, md5Hash, crc32c, updated;
};
ObjectChanges ReadObjectChanges(const JsonValue& resource);
// Under dataLock_.
void ApplyObjectChanges(const ObjectChanges& changes, Extension::Object& object);

// The decimal "size" text: leading white space and one sign, then digits up to
// the first other character; no digits give 0, values beyond 64 bits saturate.
std::int64_t ParseObjectSize(std::string_view text);
