// The object reader over an object resource or each item of a list page, and
// the size text on its own.
#include <cstdlib>

#include "Replies/ObjectReader.h"
#include "ReplyJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int64_t parsed = ParseObjectSize(text);
  if (text.find_first_of("0123456789") == std::string_view::npos && parsed != 0) std::abort();

  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  static const auto bucket = std::make_shared<Extension::Bucket>();
  EachResource(*reply, [](const web::json::value& resource) {
    try {
      ReadObject(bucket, resource);
    } catch (const UnexpectedReply&) {
    } catch (const web::json::json_exception&) {
    }
  });
  return 0;
}
