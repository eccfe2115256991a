// The token endpoint's reply reader: a grant, the service's error object or a
// login error.
#include "ReplyJson.h"
#include "Replies/TokenReplyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  try {
    const TokenReply token = ReadTokenReply(*reply);
    if (token.outcome == TokenReply::Outcome::Granted && token.expiresIn < 0) std::abort();
  } catch (const UnexpectedReply&) {
  } catch (const web::json::json_exception&) {
  }
  return 0;
}
