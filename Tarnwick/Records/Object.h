// A stored object of a bucket, as the service last described it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../Extension.h"

struct Extension::Object {
  std::u16string name;
  std::u16string id;
  std::u16string encodedName;  // name as it goes into a request target
  std::u16string selfLink;
  std::u16string timeCreated;  // times are the service's texts, never parsed
  std::u16string updated;
  std::u16string timeDeleted;
  std::int64_t size = 0;
  std::u16string generation;  // the one this record describes; empty when the resource gave none
  std::u16string md5Hash;
  std::u16string crc32c;
  std::u16string ownerEntityId;
  std::u16string ownerEntity;
  std::u16string contentType;
  std::u16string downloadedToPath;  // changed under dataLock_
  std::u16string uploadedFromPath;
  std::vector<std::pair<std::u16string, std::u16string>> metadata;  // changed under dataLock_
  // Neither link keeps its target alive: a selected record may outlive its bucket.
  std::weak_ptr<Bucket> bucket;
  std::weak_ptr<Project> project;
};
