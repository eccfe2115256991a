// One upload or download under way, by the names it was started for.
#pragma once

#include <memory>
#include <string>

#include "../Extension.h"
#include "../Transport/TransferProgress.h"

struct Extension::Transfer {
  std::u16string bucketName;
  std::u16string objectName;
  std::u16string filePath;  // a download's target; empty for an upload
  // Shared with the request's body stream, which may outlive the listing.
  std::shared_ptr<bodystream::TransferProgress> progress = std::make_shared<bodystream::TransferProgress>();
};
