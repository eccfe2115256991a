// The object routes: list, get, download, patch and delete, the object resource and the
// commit that files a finished object.
#include "ObjectFields.h"
#include "ServiceImpl.h"

namespace storage {

namespace {

constexpr std::size_t kMaxObjectName = 1024;

// One "bytes=A-B", "bytes=A-" or "bytes=-N" range of an object of `size` bytes: first and
// last byte, the end clamped to the object. First after last means it cannot be satisfied.
// Nothing for no range, several ranges or a form that is not a range, which the whole
// object answers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> RequestedRange(const std::string& header,
                                                                     std::uint64_t size) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string bounds = header.substr(6);
  const std::size_t dash = bounds.find('-');
  if (dash == std::string::npos || bounds.find(',') != std::string::npos) return std::nullopt;
  const std::string from = bounds.substr(0, dash), to = bounds.substr(dash + 1);
  auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(text);
  };
  const std::pair<std::uint64_t, std::uint64_t> unsatisfiable{1, 0};
  if (from.empty()) {  // the last N bytes
    const auto count = number(to);
    if (!count) return std::nullopt;
    if (*count == 0 || size == 0) return unsatisfiable;
    return std::make_pair(size - std::min(*count, size), size - 1);
  }
  const auto start = number(from);
  if (!start) return std::nullopt;
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto last = number(to);
    if (!last || *last < *start) return std::nullopt;
    end = std::min(end, *last);
  }
  if (*start >= size) return unsatisfiable;
  return std::make_pair(*start, end);
}

}  // namespace

void CheckObjectName(const std::string& name) {
  if (name.empty()) BadRequest("Object name is required.", "required");
  if (name.size() > kMaxObjectName) BadRequest("The object name is too long (at most 1024 bytes).");
  if (!ValidUtf8(name)) BadRequest("The object name is not valid UTF-8.");
  if (name == "." || name == ".." || name.find_first_of("\r\n") != std::string::npos)
    BadRequest("Invalid object name.");
}

void CheckStoredHeader(const std::string& header, const std::string& value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7F;
  });
  if (control || !ValidUtf8(value) || value.size() > 1024) BadRequest("Invalid " + header + " header.");
}

// --- objects ---

std::int64_t LocalStorageService::Impl::NextGeneration() {
  const std::int64_t now = detail::NowMilliseconds() * 1000;
  std::int64_t last = lastGeneration.load();
  std::int64_t next;
  do next = std::max(now, last + 1);
  while (!lastGeneration.compare_exchange_weak(last, next));
  return next;
}

json LocalStorageService::Impl::ObjectResource(const detail::ObjectRow& o) {
  const std::string generation = std::to_string(o.generation);
  const std::string path = "/b/" + PercentEncode(o.bucket) + "/o/" + PercentEncode(o.name);
  json out = {{"kind", "storage#object"},
              {"id", o.bucket + "/" + o.name + "/" + generation},
              {"selfLink", Origin() + "/storage/v1" + path},
              {"mediaLink", Origin() + "/download/storage/v1" + path + "?generation=" + generation + "&alt=media"},
              {"name", o.name},
              {"bucket", o.bucket},
              {"generation", generation},
              {"metageneration", std::to_string(o.metageneration)},
              {"contentType", o.contentType},
              {"storageClass", o.storageClass},
              {"size", std::to_string(o.size)},
              {"md5Hash", o.md5},
              {"crc32c", o.crc32c},
              {"etag", detail::Base64("generation " + generation + "/" + std::to_string(o.metageneration))},
              {"timeCreated", detail::FormatTime(o.created)},
              {"updated", detail::FormatTime(o.updated)},
              {"timeStorageClassUpdated", detail::FormatTime(o.created)}};
  // A composite object has no MD5, and an object stored without a type no type.
  if (o.md5.empty()) out.erase("md5Hash");
  if (o.contentType.empty()) out.erase("contentType");
  for (auto it = o.extra.begin(); it != o.extra.end(); ++it) out[it.key()] = json::parse(it.value().dump());
  if (!o.metadata.empty()) out["metadata"] = json::parse(o.metadata.dump());
  return out;
}

detail::ObjectRow LocalStorageService::Impl::ObjectFor(const std::string& bucket, const std::string& name) {
  auto row = catalog->Object(bucket, name);
  if (!row) NotFound("No such object: " + bucket + "/" + name);
  return std::move(*row);
}

void LocalStorageService::Impl::RemoveFile(const std::string& file) {
  if (file.empty()) return;
  std::error_code ignored;
  fs::remove(objects / file, ignored);
}

bool LocalStorageService::Impl::Versioned(const std::string& bucket) {
  const auto row = catalog->Bucket(bucket);
  return row && row->extra.contains("versioning") && row->extra["versioning"].value("enabled", false);
}

// Moves a finished temporary file into place and files its row with a new generation,
// when the preconditions hold for the live object at that moment. The check, the
// generation and the row are one step, so concurrent writers of a name are ordered.
detail::ObjectRow LocalStorageService::Impl::Commit(const fs::path& temporary, detail::ObjectRow row,
                                                    const Preconditions& preconditions) {
  const bool keep = Versioned(row.bucket);
  std::lock_guard<std::mutex> lock(objectEditMutex);
  try {
    const auto live = catalog->Object(row.bucket, row.name);
    preconditions.Check(live ? &*live : nullptr);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  row.generation = NextGeneration();
  row.metageneration = 1;
  fs::rename(temporary, objects / row.file);
  std::string replaced;
  if (!catalog->PutObject(row, replaced, keep)) {
    RemoveFile(row.file);
    NotFound("The specified bucket does not exist.");
  }
  RemoveFile(replaced);
  return row;
}

// The object a read names: the live one, or the generation asked for; the call's
// preconditions must hold for it.
detail::ObjectRow LocalStorageService::Impl::ObjectForRead(const Call& c, const std::string& bucket,
                                                           const std::string& name) {
  std::optional<detail::ObjectRow> row;
  if (const auto generation = QueryNumber(c.query, "generation"))
    row = catalog->ObjectVersion(bucket, name, *generation);
  else
    row = catalog->Object(bucket, name);
  if (!row) NotFound("No such object: " + bucket + "/" + name);
  Preconditions::FromQuery(c.query, "if").Check(&*row);
  return std::move(*row);
}

// One page of names in order. With a delimiter, names that hold it after the prefix
// fold into one entry of "prefixes" (each counts as one result), and the listing skips
// past all of them at once.
void LocalStorageService::Impl::ListObjects(Call& c, const std::string& bucket) {
  BucketFor(c, bucket);
  const int size = PageSize(c);
  detail::ObjectQuery query;
  query.bucket = bucket;
  query.prefix = c.Query("prefix");
  query.start = c.Query("startOffset");
  query.end = c.Query("endOffset");
  query.versions = c.Query("versions") == "true";
  const std::string delimiter = c.Query("delimiter");
  const std::string start = PageStart(c);
  if (query.versions && !start.empty()) {
    // name, NUL, generation
    const std::size_t nul = start.rfind('\0');
    if (nul == std::string::npos || start.size() - nul > 20 ||
        start.find_first_not_of("0123456789", nul + 1) != std::string::npos || nul + 1 == start.size())
      BadRequest("Invalid page token.");
    query.after = start.substr(0, nul);
    query.afterGeneration = std::stoll(start.substr(nul + 1));
  } else {
    query.after = start;
  }
  json items = json::array(), prefixes = json::array();
  std::string last;  // the page token of the last result
  bool more = false;
  int results = 0;
  while (!more) {
    query.limit = size - results + 1;
    const auto rows = catalog->ListObjects(query);
    bool skipped = false;  // past a folded prefix: the next rows come from a new query
    for (const auto& row : rows) {
      std::string folded;
      if (!delimiter.empty()) {
        const std::size_t at = row.name.find(delimiter, query.prefix.size());
        if (at != std::string::npos) folded = row.name.substr(0, at + delimiter.size());
      }
      if (results == size) {
        more = true;
        break;
      }
      ++results;
      if (!folded.empty()) {
        prefixes.push_back(folded);
        // No name holds the byte 0xFF (they are UTF-8), so this is past every name under
        // the folded prefix.
        query.after = last = folded + "\xFF";
        query.afterGeneration = std::numeric_limits<std::int64_t>::max();
        skipped = true;
        break;
      }
      items.push_back(ObjectResource(row));
      query.after = row.name;
      query.afterGeneration = query.versions ? row.generation : std::numeric_limits<std::int64_t>::max();
      last = query.versions ? row.name + '\0' + std::to_string(row.generation) : row.name;
    }
    if (!skipped && static_cast<int>(rows.size()) < query.limit) break;
  }
  json out = {{"kind", "storage#objects"}};
  if (more) out["nextPageToken"] = detail::PageToken(last);
  if (!prefixes.empty()) out["prefixes"] = std::move(prefixes);
  if (!items.empty()) out["items"] = std::move(items);
  SendJson(c, 200, out);
}

void LocalStorageService::Impl::GetObject(Call& c, const std::string& bucket, const std::string& name) {
  BucketFor(c, bucket);
  SendJson(c, 200, ObjectResource(ObjectForRead(c, bucket, name)));
}

void LocalStorageService::Impl::Download(Call& c, const std::string& bucket, const std::string& name) {
  BucketFor(c, bucket);
  detail::ObjectRow row;
  std::shared_ptr<detail::File> file;
  {
    // Row and file together: a replaced or deleted generation's file is removed under this
    // lock, and once open it stays readable to the end of the body.
    std::lock_guard<std::mutex> edits(objectEditMutex);
    row = ObjectForRead(c, bucket, name);
    file = std::make_shared<detail::File>(detail::File::OpenRead(objects / row.file));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(row.size);
  // The library parses Range into 32-bit offsets in this build and neither clamps nor
  // refuses; the route answers ranges itself.
  const_cast<httplib::Request&>(c.req).ranges.clear();
  const auto range = RequestedRange(c.req.get_header_value("Range"), size);
  if (range && range->first > range->second) {
    c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
    throw ApiError(416, "requestedRangeNotSatisfiable", "The requested range cannot be satisfied.");
  }
  c.res.status = range ? 206 : 200;
  c.res.set_header("X-Stored-Hash", "crc32c=" + row.crc32c + ",md5=" + row.md5);
  c.res.set_header("X-Stored-Generation", std::to_string(row.generation));
  c.res.set_header("X-Stored-Content-Length", std::to_string(size));
  const std::string type = row.contentType.empty() ? "application/octet-stream" : row.contentType;
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t length = range ? range->second - range->first + 1 : size;
  if (range)
    c.res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->second) + "/" + std::to_string(size));
  const std::uint64_t announced = c.shape == Shape::Truncate ? length / 2 : length;
  std::uint64_t stop = c.shape == Shape::Whole ? length : length / 2;
  if (announced == 0) {
    c.res.set_content(std::string(), type);
    return;
  }
  // The byte faults count from the first byte sent.
  using Action = FaultRule::Action;
  const std::optional<FaultRule> fault = c.inRoute;
  if (fault && fault->action == Action::CutReply) stop = std::min(stop, fault->offset);
  const std::uint64_t flipAt = fault && fault->action == Action::FlipReplyByte ? fault->offset : ~std::uint64_t{0};
  const std::uint64_t stallAt = fault && fault->action == Action::StallReply ? fault->offset : ~std::uint64_t{0};
  const auto delay = fault ? fault->delay : std::chrono::milliseconds(0);
  // Sends up to `want` bytes of the body from `offset` on, its faults applied, and moves
  // `offset` past them; false to drop the connection.
  const auto piece = [this, file, first, stop, flipAt, stallAt, delay](std::uint64_t& offset, std::size_t want,
                                                                       httplib::DataSink& sink) {
    if (offset >= stop) return false;
    std::uint64_t end = std::min<std::uint64_t>(stop, offset + std::min<std::size_t>(want, kCopyChunk));
    if (offset < stallAt && end > stallAt) end = stallAt;
    if (offset == stallAt) Wait(delay);
    std::vector<char> buffer(static_cast<std::size_t>(end - offset));
    const long long count = file->ReadAt(first + offset, buffer.data(), buffer.size());
    if (count <= 0) return false;
    if (flipAt >= offset && flipAt < offset + static_cast<std::uint64_t>(count))
      buffer[static_cast<std::size_t>(flipAt - offset)] ^= '\xFF';
    offset += static_cast<std::uint64_t>(count);
    return sink.write(buffer.data(), static_cast<std::size_t>(count));
  };
  if (announced <= std::numeric_limits<std::size_t>::max()) {
    c.res.set_content_provider(
        static_cast<std::size_t>(announced), type,
        [piece](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          std::uint64_t at = offset;
          return piece(at, want, sink);
        });
    return;
  }
  // A body longer than the library's 32-bit lengths goes out chunked; the stored length
  // header above still gives its size. The provider's own offset would wrap, so it counts.
  auto sent = std::make_shared<std::uint64_t>(0);
  const bool cut = c.shape == Shape::CloseMidBody || (fault && fault->action == Action::CutReply);
  c.res.set_chunked_content_provider(type, [piece, stop, cut, sent](std::size_t, httplib::DataSink& sink) {
    if (*sent >= stop) {
      if (cut) return false;
      sink.done();
      return true;
    }
    return piece(*sent, kCopyChunk, sink);
  });
}

// A patch merges the body into the object; an update (replace) sets every writable
// member from it.
void LocalStorageService::Impl::PatchObject(Call& c, const std::string& bucket, const std::string& name,
                                            bool replace) {
  RequireWrite(c);
  BucketFor(c, bucket);
  const json body = ParseJsonBody(c, true);
  const auto preconditions = Preconditions::FromQuery(c.query, "if");
  const auto generation = QueryNumber(c.query, "generation");
  std::lock_guard<std::mutex> lock(objectEditMutex);
  auto live = catalog->Object(bucket, name);
  if (!live || (generation && *generation != live->generation)) NotFound("No such object: " + bucket + "/" + name);
  preconditions.Check(&*live);
  auto row = std::move(*live);
  ApplyObjectChanges(body, row, replace);
  row.metageneration += 1;
  row.updated = detail::NowMilliseconds();
  catalog->UpdateObject(row);
  SendJson(c, 200, ObjectResource(row));
}

void LocalStorageService::Impl::DeleteObject(Call& c, const std::string& bucket, const std::string& name) {
  RequireWrite(c);
  BucketFor(c, bucket);
  const auto preconditions = Preconditions::FromQuery(c.query, "if");
  const auto generation = QueryNumber(c.query, "generation");
  const bool keep = Versioned(bucket);
  std::lock_guard<std::mutex> lock(objectEditMutex);
  auto target = generation ? catalog->ObjectVersion(bucket, name, *generation) : catalog->Object(bucket, name);
  if (!target) NotFound("No such object: " + bucket + "/" + name);
  preconditions.Check(&*target);
  // Deleting the live object of a versioned bucket keeps it as an older version; naming a
  // generation removes that one for good.
  const auto file = generation ? catalog->DeleteVersion(bucket, name, *generation)
                               : catalog->DeleteObject(bucket, name, keep);
  if (!file) NotFound("No such object: " + bucket + "/" + name);
  RemoveFile(*file);
  c.res.status = 204;
}
}  // namespace storage
