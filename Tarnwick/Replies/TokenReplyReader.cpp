#include "TokenReplyReader.h"

namespace {

std::string TextOf(const JsonValue& value) {
  return FromRest(value.is_string() ? value.as_string() : value.serialize());
}

}  // namespace

TokenReply ReadTokenReply(const JsonValue& reply) {
  TokenReply read;
  if (reply.is_object() && reply.has_field(U("error"))) {
    const JsonValue& error = reply.at(U("error"));
    if (error.is_object()) {
      read.outcome = TokenReply::Outcome::ServiceError;
      read.serviceError = ReadServiceError(error);
      return read;
    }
    read.outcome = TokenReply::Outcome::LoginError;
    read.error = TextOf(error);
    if (reply.has_field(U("error_description"))) read.description = TextOf(reply.at(U("error_description")));
    return read;
  }
  read.accessToken = TextMember(reply, "access_token");
  read.expiresIn = IntegerMember(reply, "expires_in", 0);
  return read;
}
