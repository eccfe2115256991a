// Reading the project listing's reply, free of the host.
#pragma once

#include <string>
#include <vector>

#include "ReplyMembers.h"

struct ListedProject {
  std::string id, friendlyName, numericId;  // UTF-8, as listed
};

struct ProjectList {
  // False when "totalItems" differs from the number of entries; the entries
  // are then not read.
  bool countMatches = true;
  std::vector<ListedProject> projects;
};

// Throws UnexpectedReply for a reply that lacks or mistypes a member, or whose
// "totalItems" no 32-bit count can hold. A listing of no projects may leave
// "projects" out.
ProjectList ReadProjectList(const JsonValue& reply);
