// Uploads: media (the body is the object), multipart (a metadata part and a media part)
// and resumable (a session, then the bytes in one or more PUTs that may break and
// resume). The bytes stream into a temporary file with their digests, then are committed.
#include "Digest.h"
#include "Multipart.h"
#include "ServiceImpl.h"
#include "UploadSink.h"

namespace storage {

namespace {

// Each account's own: one that fills its share leaves the others theirs.
constexpr std::size_t kMaxSessionsPerAccount = 100;
constexpr auto kSessionIdle = std::chrono::hours(24);

// The object members an upload's metadata sets. "name" names the object when the query
// does not; md5Hash and crc32c, when given, must match the bytes.
void CheckGivenDigests(const json& metadata, detail::ContentDigest& digest) {
  // A member that is absent or not a string is ignored. The comparison is between texts, so the
  // client must spell the digest exactly as Md5Text() does.
  if (metadata.contains("md5Hash") && metadata["md5Hash"].is_string() && metadata["md5Hash"] != digest.Md5Text())
    BadRequest("Provided MD5 hash \"" + metadata["md5Hash"].get<std::string>() +
               "\" doesn't match calculated MD5 hash \"" + digest.Md5Text() + "\".");
  if (metadata.contains("crc32c") && metadata["crc32c"].is_string() && metadata["crc32c"] != digest.Crc32cText())
    BadRequest("Provided CRC32C \"" + metadata["crc32c"].get<std::string>() +
               "\" doesn't match calculated CRC32C \"" + digest.Crc32cText() + "\".");
}

// "bytes A-B/T", "bytes A-B/*", "bytes */T" or "bytes */*".
struct ContentRange {
  std::optional<std::uint64_t> first, last, total;
};

// Digits alone are accepted, so a sign, a space or an empty text gives nullopt. Nineteen digits
// reach at most 9999999999999999999, which fits 64 bits, so std::stoull cannot throw for range
// here; a twentieth digit could overflow.
std::optional<std::uint64_t> Number(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// Cuts the value at the slash, then the span at its dash. "bytes 0-499/1000" gives first 0, last
// 499 and total 1000. Malformed text ends in BadRequest, so a caller gets either a usable range or
// an exception.
ContentRange ParseContentRange(const std::string& header) {
  ContentRange range;
  if (header.rfind("bytes ", 0) != 0) BadRequest("Content-Range must read \"bytes FIRST-LAST/TOTAL\".");
  const std::string value = header.substr(6);
  const std::size_t slash = value.find('/');
  if (slash == std::string::npos) BadRequest("Content-Range must read \"bytes FIRST-LAST/TOTAL\".");
  const std::string span = value.substr(0, slash), total = value.substr(slash + 1);
  if (total != "*") {
    range.total = Number(total);
    if (!range.total) BadRequest("The total in Content-Range is not a number.");
  }
  if (span != "*") {
    const std::size_t dash = span.find('-');
    if (dash == std::string::npos) BadRequest("Content-Range must read \"bytes FIRST-LAST/TOTAL\".");
    // An open end such as "5-" or "-5" leaves one side empty; Number turns that into nullopt and
    // the test below refuses it. FIRST equal to LAST is a valid range of one byte.
    range.first = Number(span.substr(0, dash));
    range.last = Number(span.substr(dash + 1));
    if (!range.first || !range.last || *range.last < *range.first) BadRequest("Invalid range in Content-Range.");
  }
  return range;
}

}  // namespace

// Reads the request body, handing each piece to `consume`; false when the connection
// broke or `consume` threw (its message in `failure`).
bool LocalStorageService::Impl::ReceiveBody(Call& c, const std::function<void(const char*, std::size_t)>& consume,
                                            std::string& failure) {
  c.bodyStarted = true;
  if (!HasBody(c.req) || c.reader == nullptr) return true;
  using Action = FaultRule::Action;
  const FaultRule* fault = c.inRoute && (c.inRoute->action == Action::FlipRequestByte ||
                                         c.inRoute->action == Action::CutRequest)
                               ? &*c.inRoute
                               : nullptr;
  std::string flipped;
  const bool whole = (*c.reader)([&](const char* data, std::size_t count) {
    try {
      const std::uint64_t at = c.requestBytes;
      c.requestBytes += count;
      if (fault && fault->action == Action::CutRequest && c.requestBytes >= fault->offset) {
        const auto keep = static_cast<std::size_t>(fault->offset - at);
        AppendToRecord(c, data, keep);
        consume(data, keep);
        c.shape = Shape::Drop;
        return false;
      }
      if (fault && fault->action == Action::FlipRequestByte && fault->offset >= at && fault->offset < c.requestBytes) {
        flipped.assign(data, count);
        flipped[static_cast<std::size_t>(fault->offset - at)] ^= '\xFF';
        data = flipped.data();
      }
      AppendToRecord(c, data, count);
      consume(data, count);
      return true;
    } catch (const std::exception& error) {
      failure = error.what();
      return false;
    }
  });
  if (c.shape == Shape::Drop) failure.clear();
  return whole;
}

void LocalStorageService::Impl::Upload(Call& c, const std::string& bucket) {
  // A request with an upload_id continues a session, so it branches off before the checks for a
  // new upload. StartResumable, which makes the sessions, is reached below, after RequireWrite.
  if (c.Has("upload_id")) return ResumableChunk(c, bucket);
  RequireWrite(c);
  const std::string storageClass = BucketFor(c, bucket).storageClass;
  if (c.req.method != "POST") MethodNotAllowed();
  const std::string type = c.Query("uploadType");
  if (type == "multipart") return MultipartUpload(c, bucket);
  if (type == "resumable") return StartResumable(c, bucket);
  if (type != "media")
    BadRequest("Upload type \"" + type + "\" is not supported; use media, multipart or resumable.");
  if (!c.Has("name")) BadRequest("Required parameter: name", "required");
  const std::string name = c.Query("name");
  CheckObjectName(name);
  // Name, preconditions and content type are examined before the body is read, so a bad request
  // costs neither the transfer nor a temporary file.
  const auto preconditions = Preconditions::FromQuery(c.query, "if");
  const std::string contentType = c.req.has_header("Content-Type") ? c.req.get_header_value("Content-Type")
                                                                   : "application/octet-stream";
  CheckStoredHeader("Content-Type", contentType);
  const std::string length = c.req.get_header_value("Content-Length");
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxObjectSize) {
    // The body has not been read at this point. Its bytes would be taken for the next request if
    // the connection were kept, so it is closed.
    c.res.set_header("Connection", "close");
    throw ApiError(413, "uploadTooLarge", "The object is too large.");
  }
  // One token names both files: "tmp-" plus the id while the bytes arrive, "o-" plus the same id
  // in the committed row.
  const std::string id = detail::RandomToken(18);
  const fs::path temporary = objects / ("tmp-" + id);
  detail::ContentDigest digest;
  {
    detail::File out = detail::File::Create(temporary);
    std::string failure;
    bool complete;
    {
      // The sink has a block of its own so that its destructor has joined the worker before `out`
      // is closed and the file removed below. The worker uses both `out` and `digest`.
      detail::UploadSink sink(out, digest);
      complete = ReceiveBody(c, [&](const char* data, std::size_t count) { sink.Write(data, count); }, failure);
      try {
        // Finish writes the last partial block and reports errors of the worker, so the digests
        // and the size are final only after it returns. After a broken body it is left out, as the
        // file is discarded anyway.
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
      // A recorded failure arose while the bytes were handled here and is thrown as a
      // runtime_error; without one the client's body broke off, which is a bad request.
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
  row.storageClass = storageClass;
  row.created = row.updated = detail::NowMilliseconds();
  SendJson(c, 200, ObjectResource(Commit(temporary, row, preconditions)));
}

// The new object's row from an upload's metadata: the name from the query or from the
// metadata, the writable members, the content type (the metadata's, else `mediaType`)
// and the storage class (the metadata's, else the bucket's).
detail::ObjectRow LocalStorageService::Impl::UploadRow(const Call& c, const std::string& bucket,
                                                       const json& metadata, const std::string& mediaType) {
  detail::ObjectRow row;
  row.bucket = bucket;
  // The name in the query wins over the one in the metadata. A metadata name that is not a string
  // counts as missing.
  if (c.Has("name")) row.name = c.Query("name");
  else if (metadata.contains("name") && metadata["name"].is_string()) row.name = metadata["name"];
  else BadRequest("Required: the object's name, in the query or in the metadata.", "required");
  CheckObjectName(row.name);
  // The defaults go into the row first, because ApplyObjectChanges then puts the metadata's values
  // over them. In the other order the media part's type and the bucket's class would replace what
  // the client asked for.
  row.contentType = mediaType.empty() ? "application/octet-stream" : mediaType;
  CheckStoredHeader("Content-Type", row.contentType);
  row.storageClass = BucketFor(c, bucket).storageClass;
  ApplyObjectChanges(metadata, row, false);
  row.created = row.updated = detail::NowMilliseconds();
  return row;
}

// POST uploadType=multipart: "multipart/related" with the object's JSON metadata first
// and its bytes second.
void LocalStorageService::Impl::MultipartUpload(Call& c, const std::string& bucket) {
  const auto preconditions = Preconditions::FromQuery(c.query, "if");
  const auto boundary = MultipartBoundary(c.req.get_header_value("Content-Type"));
  if (!boundary) BadRequest("A multipart upload needs a multipart Content-Type with a boundary.");
  const std::string id = detail::RandomToken(18);
  const fs::path temporary = objects / ("tmp-" + id);
  detail::ContentDigest digest;
  detail::File out = detail::File::Create(temporary);
  std::string metadataText, mediaType, failure;
  int part = 0;
  bool complete, received;
  {
    detail::UploadSink sink(out, digest);
    MultipartReader reader(*boundary, {[&](const std::vector<std::pair<std::string, std::string>>& headers) {
                                         if (++part > 2) throw std::invalid_argument("a multipart upload has only two parts, a metadata part and a media part");
                                         if (part == 2)
                                           for (const auto& [key, value] : headers)
                                             if (key == "content-type") mediaType = value;
                                       },
                                       [&](const char* data, std::size_t length) {
                                         if (part == 2) return sink.Write(data, length);
                                         if (metadataText.size() + length > kMaxJsonBody)
                                           throw std::invalid_argument("the metadata part is too large");
                                         metadataText.append(data, length);
                                       },
                                       [] {}});
    complete = received =
        ReceiveBody(c, [&](const char* data, std::size_t length) { reader.Feed(data, length); }, failure);
    try {
      if (complete) sink.Finish();
    } catch (const std::exception& error) {
      failure = error.what();
      complete = false;
    }
    if (complete && (!reader.Complete() || part != 2)) {
      complete = false;
      failure = part == 0   ? "no line of the body is the boundary \"" + *boundary + "\" of its Content-Type"
                : part != 2 ? "a multipart upload has a metadata part and a media part; this body has only one"
                            : "the multipart body ends before its closing boundary";
    }
  }
  out.Close();
  try {
    if (!complete) {
      // The rest of a body that was not read to its end must not be taken for a request.
      if (!received) c.res.set_header("Connection", "close");
      BadRequest(failure.empty() ? "The upload ended before its body was complete."
                                 : "Invalid multipart body: " + failure + ".");
    }
    json metadata = json::object();
    if (!metadataText.empty()) {
      metadata = json::parse(metadataText, nullptr, false);
      if (!metadata.is_object()) BadRequest("The metadata part must be a JSON object.", "parseError");
    }
    CheckGivenDigests(metadata, digest);
    detail::ObjectRow row = UploadRow(c, bucket, metadata, mediaType);
    row.file = "o-" + id;
    row.size = static_cast<std::int64_t>(digest.Size());
    row.md5 = digest.Md5Text();
    row.crc32c = digest.Crc32cText();
    SendJson(c, 200, ObjectResource(Commit(temporary, row, preconditions)));
  } catch (...) {
    RemoveFile(temporary.filename().string());
    throw;
  }
}

// POST uploadType=resumable: the session, with the object's metadata as the body. The
// reply's Location is where the bytes go.
void LocalStorageService::Impl::StartResumable(Call& c, const std::string& bucket) {
  c.bodyStarted = true;
  ReadBody(c, kMaxJsonBody);
  const json metadata = ParseJsonBody(c, false);
  auto session = std::make_shared<ResumableUpload>();
  session->email = c.session.email;
  session->preconditions = Preconditions::FromQuery(c.query, "if");
  const std::string declared = c.req.get_header_value("X-Upload-Content-Type");
  session->row = UploadRow(c, bucket, metadata, declared);
  session->metadata = metadata;
  {
    const auto live = catalog->Object(bucket, session->row.name);
    session->preconditions.Check(live ? &*live : nullptr);
  }
  const std::string id = detail::RandomToken(24);
  session->file = "tmp-" + detail::RandomToken(18);
  detail::File::Create(objects / session->file).Close();
  session->touched = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = uploadSessions.begin(); it != uploadSessions.end();) {
      if (now - it->second->touched > kSessionIdle) {
        RemoveFile(it->second->file);
        it = uploadSessions.erase(it);
      } else {
        ++it;
      }
    }
    const auto own = std::count_if(uploadSessions.begin(), uploadSessions.end(),
                                   [&](const auto& entry) { return entry.second->email == session->email; });
    if (static_cast<std::size_t>(own) >= kMaxSessionsPerAccount) {
      RemoveFile(session->file);
      throw ApiError(429, "rateLimitExceeded", "Too many resumable uploads of this account are in progress.");
    }
    uploadSessions[id] = session;
  }
  const std::string path = c.req.path.rfind("/resumable/", 0) == 0 ? "/resumable/upload/storage/v1/b/"
                                                                     : "/upload/storage/v1/b/";
  c.res.set_header("Location", Origin() + path + PercentEncode(bucket) + "/o?uploadType=resumable&name=" +
                                   PercentEncode(session->row.name) + "&upload_id=" + id);
  SendJson(c, 200, json::object());
}

// PUT to a session: a chunk with "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL "*" while
// unknown), the whole object without Content-Range, or a status query "bytes */*" (or
// nothing at all); "bytes */TOTAL" ends an upload whose bytes have all arrived. Bytes
// that arrived before a connection broke are kept; the query tells where to go on.
// DELETE ends the session.
void LocalStorageService::Impl::ResumableChunk(Call& c, const std::string& bucket) {
  std::shared_ptr<ResumableUpload> session;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    const auto it = uploadSessions.find(c.Query("upload_id"));
    if (it != uploadSessions.end()) session = it->second;
  }
  if (!session || session->row.bucket != bucket) NotFound("No such upload session.");
  if (!c.session.email.empty() && c.session.email != session->email)
    throw ApiError(403, "forbidden", "The upload session belongs to another account.");
  // A chunk, its end and a cancellation all write: a read-only token does none of them,
  // also for a session its account began. Without a token the session's address is the
  // credential, still of an account that may write.
  if (c.session.email.empty()) {
    c.session.email = session->email;
    const auto account = catalog->Account(session->email);
    if (!account) NotFound("No such upload session.");
    c.session.readOnly = account->readOnly;
  }
  RequireWrite(c);
  std::lock_guard<std::mutex> hold(session->mutex);
  session->touched = std::chrono::steady_clock::now();
  if (c.req.method == "DELETE") {
    if (!session->done) RemoveFile(session->file);
    {
      std::lock_guard<std::mutex> lock(sessionsMutex);
      uploadSessions.erase(c.Query("upload_id"));
    }
    return SendError(c, 499, "clientClosedRequest", "The upload session was cancelled.");
  }
  if (c.req.method != "PUT" && c.req.method != "POST") MethodNotAllowed();
  if (session->done) return SendJson(c, 200, session->resource);

  ContentRange range;
  const std::string header = c.req.get_header_value("Content-Range");
  const std::string length = c.req.get_header_value("Content-Length");
  if (!header.empty()) {
    range = ParseContentRange(header);
  } else if (HasBody(c.req) && !length.empty()) {
    // The whole object in one PUT.
    const std::uint64_t size = std::strtoull(length.c_str(), nullptr, 10);
    range = {std::uint64_t{0}, size - 1, size};
  }
  // Neither range nor body: a status query, like "bytes */*".
  if (range.total && session->total && *range.total != *session->total)
    BadRequest("The total size differs from the one given before.");
  if (range.total) session->total = range.total;
  if (session->total && (session->received > *session->total || (range.last && *range.last >= *session->total)))
    BadRequest("The upload holds more bytes than its total size.");

  if (range.first) {
    if (*range.first > session->received)
      BadRequest("The chunk begins at byte " + std::to_string(*range.first) + ", but the upload holds " +
                 std::to_string(session->received) + " bytes; ask with \"bytes */*\" where to go on.");
    // Bytes the session already holds (a chunk sent again after a broken reply) are skipped.
    std::uint64_t skip = session->received - *range.first;
    const std::uint64_t expected = *range.last - *range.first + 1;
    std::uint64_t seen = 0;
    std::string failure;
    bool complete;
    {
      detail::File out = detail::File::OpenAppend(objects / session->file);
      detail::UploadSink sink(out, session->digest);
      complete = ReceiveBody(
          c,
          [&](const char* data, std::size_t count) {
            if (seen + count > expected) throw std::invalid_argument("the chunk is longer than its Content-Range");
            seen += count;
            const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, count));
            skip -= skipped;
            sink.Write(data + skipped, count - skipped);
          },
          failure);
      // What arrived stays, also when the connection broke, so that the client can resume.
      try {
        sink.Finish();
      } catch (const std::exception& error) {
        failure = error.what();
        complete = false;
      }
      session->received = session->digest.Size();
    }
    if (!complete) {
      c.res.set_header("Connection", "close");
      if (!failure.empty()) BadRequest("Invalid chunk: " + failure + ".");
      BadRequest("The chunk ended before its body was complete.");
    }
    if (seen != expected) BadRequest("The chunk is shorter than its Content-Range.");
  }

  if (!session->total || session->received < *session->total) {
    c.res.status = 308;
    if (session->received > 0) c.res.set_header("Range", "bytes=0-" + std::to_string(session->received - 1));
    return;
  }
  CheckGivenDigests(session->metadata, session->digest);
  detail::ObjectRow row = session->row;
  row.file = "o-" + session->file.substr(4);
  row.size = static_cast<std::int64_t>(session->received);
  row.md5 = session->digest.Md5Text();
  row.crc32c = session->digest.Crc32cText();
  row.created = row.updated = detail::NowMilliseconds();
  try {
    row = Commit(objects / session->file, row, session->preconditions);
  } catch (const ApiError& error) {
    // A failed precondition ends the session, as nothing can make it hold later.
    if (error.status == 412) {
      std::lock_guard<std::mutex> lock(sessionsMutex);
      uploadSessions.erase(c.Query("upload_id"));
    }
    throw;
  }
  session->done = true;
  session->resource = ObjectResource(row);
  SendJson(c, 200, session->resource);
}

}  // namespace storage
