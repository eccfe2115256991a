// Reading members of a JSON reply. A member that is missing, of another type
// or outside the range its field can hold throws UnexpectedReply, which the
// reply chain reports with the member's name. Free of the host, so that the
// readers built on it can be linked alone.
#pragma once

#include <cpprest/json.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "RestText.h"

using JsonValue = web::json::value;

struct UnexpectedReply : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when the value is an object with the member, whatever its type.
bool Has(const JsonValue& object, const char* name);
const JsonValue& Member(const JsonValue& object, const char* name);
std::string TextMember(const JsonValue& object, const char* name);
bool TruthMember(const JsonValue& object, const char* name);
const JsonValue& ObjectMember(const JsonValue& object, const char* name);
// Integers are read with 64 bits; a value outside [least, most] is unexpected.
std::int64_t IntegerMember(const JsonValue& object, const char* name,
                           std::int64_t least = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t most = std::numeric_limits<std::int64_t>::max());
const web::json::array& ArrayMember(const JsonValue& object, const char* name);

// The service's "error" object: its code and message.
struct ServiceError {
  std::int32_t code = 0;
  std::string message;
};
ServiceError ReadServiceError(const JsonValue& error);
