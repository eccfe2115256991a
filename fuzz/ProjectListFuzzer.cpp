// The project listing's reader over a reply of the registry.
#include "Replies/ProjectListReader.h"
#include "ReplyJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  try {
    const ProjectList list = ReadProjectList(*reply);
    if (!list.countMatches && !list.projects.empty()) std::abort();
  } catch (const UnexpectedReply&) {
  } catch (const web::json::json_exception&) {
  }
  return 0;
}
