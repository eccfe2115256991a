// A bucket of a project, with its listed objects and its lifecycle rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Extension.h"

struct Extension::Bucket {
  std::u16string encodedName;  // name as it goes into a request target
  std::u16string name;
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<std::shared_ptr<LifecycleRule>> lifecycleRules;
  bool objectListLoaded = false;  // the full object list is present
};
