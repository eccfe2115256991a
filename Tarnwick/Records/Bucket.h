// A bucket of a project, with its listed objects and its lifecycle rules, and
// the reader that makes one from a bucket resource.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../Extension.h"
#include "LifecycleRule.h"

struct Extension::Bucket {
  std::u16string encodedName;  // name as it goes into a request target
  std::u16string id;
  std::u16string selfLink;
  std::u16string projectNumber;  // digits, kept as text
  std::u16string name;
  std::u16string timeCreated;  // times exactly as the service writes them
  std::u16string updated;
  std::u16string ownerEntity;
  std::u16string ownerEntityId;
  std::u16string location;
  bool versioningEnabled = false;
  std::weak_ptr<Project> project;  // the project it was read for; not kept alive by it
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<std::shared_ptr<LifecycleRule>> lifecycleRules;
  bool loggingServiceAccess = false;  // the analytics group may write logs here
  std::u16string logBucket;           // logging destination, or empty
  std::u16string logObjectPrefix;
  bool objectListLoaded = false;  // the full object list is present
  // The folders of the latest listing with a delimiter: the name prefixes up
  // to and with the delimiter, in the service's order; empty after any other.
  std::vector<std::u16string> folders;
};

// A new record from one bucket resource, for the given project. The analytics
// group is the one that writes access logs; an ACL entry of it with a role
// other than WRITER leaves the access false and sets *warning (when given) to
// the text the game is told. Throws RecordReadError or UnexpectedReply for a
// resource that cannot be read.
std::shared_ptr<Extension::Bucket> ReadBucket(const JsonValue& resource,
                                              const std::shared_ptr<Extension::Project>& project,
                                              std::u16string_view analyticsGroupEmail,
                                              std::u16string* warning = nullptr);
