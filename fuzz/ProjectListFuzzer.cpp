// The project listing's reader over a page of either form of listing.
#include "Replies/ProjectListReader.h"
#include "ReplyJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  try {
    const ProjectListPage page = ReadProjectListPage(*reply);
    if (page.totalItems && *page.totalItems < 0) std::abort();
    // CountMatches may not claim a match for a total that differs from the projects read: a total
    // of 3 beside 2 projects must give false. Without a total, either answer passes.
    if (CountMatches(page.totalItems, page.projects.size()) && page.totalItems &&
        static_cast<std::size_t>(*page.totalItems) != page.projects.size())
      std::abort();
  } catch (const UnexpectedReply&) {
  } catch (const web::json::json_exception&) {
  }
  return 0;
}
