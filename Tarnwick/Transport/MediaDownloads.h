// A download of an object's bytes: pinned to one generation, checked against
// that generation's digest as the bytes arrive, sent again after a passing
// failure and, into a file, resumed with Range from the bytes already
// written. The caller sees one outcome.
#pragma once

#include <memory>
#include <string>

#include "BlockWriter.h"
#include "BodyStreams.h"
#include "Digests.h"
#include "RequestPipeline.h"

namespace media {

struct Source {
  std::shared_ptr<HttpClient> client;
  // "/b/BUCKET/o/OBJECT": the resource, read first when the generation is
  // not known; the media is this with "?alt=media&generation=N".
  std::string resource;
  std::string generation;
  digest::Expected expected;
};

struct Result {
  bodystream::ReplyHead head;  // 200 once the whole body arrived
  std::string body;            // a refusal's first bytes, or the body kept in memory
};

// Into the writer's file, or into memory (at most limit.bytes) when there is
// none. With a writer the task ends once the file is written and closed,
// whatever became of the request. Bytes whose digest is not the expected one
// fail it with digest::DigestMismatch. The progress record, when given,
// follows the body, and its cancellation ends the download as the stop does.
pplx::task<Result> Download(const RequestPipeline& pipeline, Source source,
                            std::shared_ptr<bodystream::BlockWriter> writer, ReplyLimit limit,
                            bodystream::StopFlag stop,
                            std::shared_ptr<bodystream::TransferProgress> progress = nullptr);

}  // namespace media
