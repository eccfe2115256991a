// Reading a page of a project listing's reply, free of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ReplyMembers.h"

struct ListedProject {
  std::string id, friendlyName, numericId;  // UTF-8, as listed
};

struct ProjectListPage {
  // The page's "totalItems", the count of the whole list, when it has one.
  std::optional<std::int64_t> totalItems;
  std::vector<ListedProject> projects;
  std::string nextPageToken;  // empty on the last page
};

// Reads either form of listing: entries with "id", "numericId" and
// "friendlyName" under a "totalItems" count, or entries with "projectId",
// "projectNumber" and "name" without one. Throws UnexpectedReply for a reply
// that lacks or mistypes a member, or whose "totalItems" no 32-bit count can
// hold. A page of no projects may leave "projects" out when it holds nothing
// but the listing's own members and counts no items.
ProjectListPage ReadProjectListPage(const JsonValue& reply);

// True when the pages' count, if they give one, is the number of projects
// they listed.
bool CountMatches(const std::optional<std::int64_t>& totalItems, std::size_t listed);
