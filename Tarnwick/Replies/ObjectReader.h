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

// The decimal "size" text: leading white space and one sign, then digits up to
// the first other character; no digits give 0, values beyond 64 bits saturate.
std::int64_t ParseObjectSize(std::string_view text);
