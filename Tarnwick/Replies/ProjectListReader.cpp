#include "ProjectListReader.h"

namespace {

// A reply without "projects" is an empty page when it counts no items and
// nothing else in it could have been meant for a list.
bool IsEmptyListing(const JsonValue& reply, const std::optional<std::int64_t>& totalItems) {
  if (!reply.is_object() || (totalItems && *totalItems != 0)) return false;
  for (const auto& member : reply.as_object()) {
    const std::string name = FromRest(member.first);
    if (name != "kind" && name != "etag" && name != "nextPageToken" && name != "totalItems")
      return false;
  }
  return true;
}

ListedProject ReadEntry(const JsonValue& entry) {
  if (Has(entry, "id") || !Has(entry, "projectId"))
    return {TextMember(entry, "id"), TextMember(entry, "friendlyName"), TextMember(entry, "numericId")};
  return {TextMember(entry, "projectId"), TextMember(entry, "name"),
          TextMember(entry, "projectNumber")};
}

}  // namespace

ProjectListPage ReadProjectListPage(const JsonValue& reply) {
  ProjectListPage page;
  if (Has(reply, "totalItems"))
    page.totalItems =
        IntegerMember(reply, "totalItems", 0, std::numeric_limits<std::int32_t>::max());
  if (Has(reply, "nextPageToken")) page.nextPageToken = TextMember(reply, "nextPageToken");
  if (!Has(reply, "projects") && IsEmptyListing(reply, page.totalItems)) return page;
  const web::json::array& entries = ArrayMember(reply, "projects");
  page.projects.reserve(entries.size());
  for (const JsonValue& entry : entries) page.projects.push_back(ReadEntry(entry));
  return page;
}

bool CountMatches(const std::optional<std::int64_t>& totalItems, std::size_t listed) {
  return !totalItems || static_cast<std::uint64_t>(*totalItems) == listed;
}
