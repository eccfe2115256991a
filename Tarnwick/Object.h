// A stored object of a bucket.
#pragma once

#include <string>

#include "Extension.h"

struct Extension::Object {
  std::u16string encodedName;  // name as it goes into a request target
  std::u16string name;
};
