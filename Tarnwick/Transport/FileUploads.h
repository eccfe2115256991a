// The upload of a file, checked and resumable. A file up to a size goes as a
// multipart upload whose resource carries the file's MD5, read for it first,
// so that the service refuses a body that changed on the way; a larger one
// goes as a resumable upload, its MD5 taken as it is read, which after a cut or
// a passing failure asks the service how much it holds and sends the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BodyStreams.h"
#include "RequestPipeline.h"

namespace uploads {

struct FileUpload {
  std::shared_ptr<HttpClient> client;  // the upload client
  std::string bucketPath;              // "/b/" and the encoded bucket name
  std::string encodedName;
  std::string contentType;
  std::shared_ptr<bodystream::FileSource> file;
  std::uint64_t resumableAbove = 0;
  bodystream::StopFlag stop;
  web::json::value metadata;  // set for this upload, into its resource; null: none
};

// Its reply is the stored object's resource, or the refusal that ended it.
pplx::task<HttpReply> SendFile(const RequestPipeline& pipeline, FileUpload upload);

}  // namespace uploads
