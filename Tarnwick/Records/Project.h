// A project the login can see, with the buckets listed in it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../Extension.h"

struct Extension::Project {
  std::u16string encodedId;  // id as it goes into a request target
  std::u16string id;
  std::u16string friendlyName;
  std::u16string numericId;  // digits, kept as text
  std::vector<std::shared_ptr<Bucket>> buckets;
  bool bucketListLoaded = false;  // the full bucket list is present
};
