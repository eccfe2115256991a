// Reading the token endpoint's reply, free of the host.
#pragma once

#include <cstdint>
#include <string>

#include "ReplyMembers.h"

struct TokenReply {
  enum class Outcome {
    Granted,       // accessToken and expiresIn are set
    ServiceError,  // "error" is an object: serviceError is set
    LoginError,    // "error" is anything else: error and description are set
  };
  Outcome outcome = Outcome::Granted;
  std::string accessToken;
  std::int64_t expiresIn = 0;
  ServiceError serviceError;
  std::string error, description;  // texts as sent, other values serialized
};

// Throws UnexpectedReply for a grant without "access_token" or "expires_in",
// with them of another type, or with a negative lifetime.
TokenReply ReadTokenReply(const JsonValue& reply);
