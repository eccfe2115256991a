// Media uploads: the body streams into a temporary file with its digests, then is committed.
#include "Digest.h"
#include "UploadSink.h"
#include "ServiceImpl.h"

namespace storage {

void LocalStorageService::Impl::Upload(Call& c, const std::string& bucket) {
  RequireWrite(c);
  BucketFor(c, bucket);
  const std::string type = c.Query("uploadType");
  if (type != "media") BadRequest("Upload type \"" + type + "\" is not supported; use uploadType=media.");
  if (!c.Has("name")) BadRequest("Required parameter: name", "required");
  const std::string name = c.Query("name");
  CheckObjectName(name);
  const auto preconditions = Preconditions::FromQuery(c.query, "if");
  const std::string contentType = c.req.has_header("Content-Type") ? c.req.get_header_value("Content-Type")
                                                                   : "application/octet-stream";
  CheckStoredHeader("Content-Type", contentType);
  const std::string length = c.req.get_header_value("Content-Length");
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxObjectSize) {
    c.res.set_header("Connection", "close");
    throw ApiError(413, "uploadTooLarge", "The object is too large.");
  }
  const std::string id = detail::RandomToken(18);
  const fs::path temporary = objects / ("tmp-" + id);
  detail::ContentDigest digest;
  {
    detail::File out = detail::File::Create(temporary);
    bool complete = true;
    std::string failure;
    c.bodyStarted = true;
    if (HasBody(c.req) && c.reader != nullptr) {
      detail::UploadSink sink(out, digest);
      complete = (*c.reader)([&](const char* data, std::size_t count) {
        try {
          AppendToRecord(c, data, count);
          sink.Write(data, count);
          return true;
        } catch (const std::exception& error) {
          failure = error.what();
          return false;
        }
      });
      try {
        if (complete) sink.Finish();
      } catch (const std::exception& error) {
        failure = error.what();
        complete = false;
      }
    }
    if (!complete) {
      out.Close();
      RemoveFile(temporary.filename().string());
      c.res.set_header("Connection", "close");
      if (!failure.empty()) throw std::runtime_error(failure);
      BadRequest("The upload ended before its body was complete.");
    }
  }
  detail::ObjectRow row;
  row.bucket = bucket;
  row.name = name;
  row.file = "o-" + id;
  row.size = static_cast<std::int64_t>(digest.Size());
  row.contentType = contentType;
  row.md5 = digest.Md5Text();
  row.crc32c = digest.Crc32cText();
  row.storageClass = "STANDARD";
  row.created = row.updated = detail::NowMilliseconds();
  SendJson(c, 200, ObjectResource(Commit(temporary, row, preconditions)));
}
}  // namespace storage
