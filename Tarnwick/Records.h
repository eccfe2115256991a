// The model records. Lists, selections, queued events and running
// continuations share them: a record lives while anything refers to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct Bucket;
struct Object;
struct LifecycleRule;

struct Project {
  std::u16string encodedId;  // id as it goes into a request target
  std::u16string id;
  std::u16string friendlyName;
  std::u16string numericId;  // digits, kept as text
  std::vector<std::shared_ptr<Bucket>> buckets;
  bool bucketListLoaded = false;
};

struct Bucket {
  std::u16string encodedName;
  std::u16string name;
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<std::shared_ptr<LifecycleRule>> lifecycleRules;
  bool objectListLoaded = false;
};

struct Object {
  std::u16string encodedName;
  std::u16string name;
};

struct LifecycleRule {};
