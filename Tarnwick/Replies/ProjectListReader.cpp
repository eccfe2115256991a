#include "ProjectListReader.h"

#include <cstdint>

ProjectList ReadProjectList(const JsonValue& reply) {
  const std::int64_t totalItems =
      IntegerMember(reply, "totalItems", 0, std::numeric_limits<std::int32_t>::max());
  ProjectList list;
  if (totalItems == 0 && reply.is_object() && !reply.has_field(U("projects"))) return list;
  const web::json::array& entries = ArrayMember(reply, "projects");
  if (static_cast<std::uint64_t>(totalItems) != entries.size()) {
    list.countMatches = false;
    return list;
  }
  list.projects.reserve(entries.size());
  for (const JsonValue& entry : entries)
    list.projects.push_back({TextMember(entry, "id"), TextMember(entry, "friendlyName"),
                             TextMember(entry, "numericId")});
  return list;
}
