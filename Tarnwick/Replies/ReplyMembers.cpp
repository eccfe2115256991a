#include "ReplyMembers.h"

namespace {

[[noreturn]] void Unexpected(const char* name, const char* problem) {
  throw UnexpectedReply(std::string("the member \"") + name + "\" " + problem);
}

}  // namespace

bool Has(const JsonValue& object, const char* name) {
  return object.is_object() && object.has_field(ToRest(name));
}

const JsonValue& Member(const JsonValue& object, const char* name) {
  if (!object.is_object() || !object.has_field(ToRest(name))) Unexpected(name, "is missing");
  return object.at(ToRest(name));
}

std::string TextMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_string()) Unexpected(name, "is not a text");
  return FromRest(value.as_string());
}

bool TruthMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_boolean()) Unexpected(name, "is not true or false");
  return value.as_bool();
}

const JsonValue& ObjectMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_object()) Unexpected(name, "is not an object");
  return value;
}

std::int64_t IntegerMember(const JsonValue& object, const char* name, std::int64_t least,
                           std::int64_t most) {
  const JsonValue& value = Member(object, name);
  if (!value.is_integer()) Unexpected(name, "is not an integer");
  // An integer past the signed 64-bit range is held unsigned by the parser.
  const web::json::number& number = value.as_number();
  if (!number.is_int64()) Unexpected(name, "is out of range");
  const std::int64_t read = number.to_int64();
  if (read < least || read > most) Unexpected(name, "is out of range");
  return read;
}

const web::json::array& ArrayMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_array()) Unexpected(name, "is not an array");
  return value.as_array();
}

ServiceError ReadServiceError(const JsonValue& error) {
  ServiceError read;
  read.code = static_cast<std::int32_t>(IntegerMember(error, "code",
                                                      std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
  read.message = TextMember(error, "message");
  return read;
}
