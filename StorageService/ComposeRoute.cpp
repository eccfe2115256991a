// Compose: one new object made of up to 32 objects of its bucket, one after another.
#include "Digest.h"
#include "ServiceImpl.h"

namespace storage {

namespace {
// Checks the request, then collects the source rows and opens their files while holding
// objectEditMutex. The copy into a temporary file runs after the lock is released, reading through
// the files already open and feeding a digest with the same bytes. Size and checksum of the new
// row come from that digest, and Commit receives the temporary file, the row and the preconditions
// from the query.
constexpr std::size_t kMaxComponents = 32;
}  // namespace

void LocalStorageService::Impl::ComposeObject(Call& c, const std::string& bucket, const std::string& name) {
  RequireWrite(c);
  const std::string storageClass = BucketFor(c, bucket).storageClass;
  CheckObjectName(name);
  const json body = ParseJsonBody(c, true);
  if (!body.contains("sourceObjects") || !body["sourceObjects"].is_array() || body["sourceObjects"].empty())
    BadRequest("\"sourceObjects\" must list the objects to compose.", "required");
  // Limits the entries of this call, not the summed componentCount, which may grow beyond 32 when
  // composites are composed again.
  if (body["sourceObjects"].size() > kMaxComponents)
    BadRequest("At most 32 source objects can be composed in one call.");
  if (body.contains("destination") && !body["destination"].is_object())
    BadRequest("\"destination\" must be an object resource.");
  const auto preconditions = Preconditions::FromQuery(c.query, "if");

  std::vector<detail::ObjectRow> sources;
  std::vector<detail::File> inputs;  // each source's file, opened with its row
  std::int64_t components = 0;
  {
    // Rows and files together: a replaced or deleted generation's file is removed under
    // this lock, and once open it stays readable to the end of the copy.
    std::lock_guard<std::mutex> edits(objectEditMutex);
    for (const auto& source : body["sourceObjects"]) {
      if (!source.is_object() || !source.contains("name") || !source["name"].is_string())
        BadRequest("Every source object needs a \"name\".", "required");
      std::optional<std::int64_t> generation;
      // Accepts both 17 and "17", as the JSON API writes 64-bit numbers as strings.
      if (source.contains("generation")) {
        const json& value = source["generation"];
        if (value.is_number_integer()) generation = value.get<std::int64_t>();
        else if (value.is_string()) generation = QueryNumber({{"generation", value.get<std::string>()}}, "generation");
        else BadRequest("A source's \"generation\" must be a number.");
      }
      // A given generation may be live or a kept version; without one, the live object is taken.
      auto row = generation ? catalog->ObjectVersion(bucket, source["name"], *generation)
                            : catalog->Object(bucket, source["name"]);
      if (!row) NotFound("No such object: " + bucket + "/" + source["name"].get<std::string>());
      if (source.contains("objectPreconditions")) {
        const json& wanted = source["objectPreconditions"];
        if (!wanted.is_object()) BadRequest("\"objectPreconditions\" must be an object.");
        if (wanted.contains("ifGenerationMatch")) {
          const json& value = wanted["ifGenerationMatch"];
          Preconditions p;
          if (value.is_number_integer()) p.generationMatch = value.get<std::int64_t>();
          else if (value.is_string()) p.generationMatch = QueryNumber({{"g", value.get<std::string>()}}, "g");
          else BadRequest("\"ifGenerationMatch\" must be a number.");
          p.Check(&*row);
        }
      }
      // An object without the member counts as one part, so a plain object and a composite of 5
      // give 6.
      components += row->extra.value("componentCount", std::int64_t{1});
      // Opened before the row is moved from. Both vectors grow together, so inputs[i] belongs to
      // sources[i].
      inputs.push_back(detail::File::OpenRead(objects / row->file));
      sources.push_back(std::move(*row));
    }
  }

  const std::string id = detail::RandomToken(18);
  const fs::path temporary = objects / ("tmp-" + id);
  detail::ContentDigest digest;
  try {
    detail::File out = detail::File::Create(temporary);
    std::vector<char> buffer(kCopyChunk);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const detail::ObjectRow& source = sources[i];
      const detail::File& in = inputs[i];
      // A read may return less than asked: for size 10, reads of 6 and 4 move `at` to 6, then 10.
      // An empty source is skipped, and a file that ends before its recorded size is an error, not
      // a shorter object.
      for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(source.size);) {
        const long long count = in.ReadAt(at, buffer.data(), buffer.size());
        if (count <= 0) throw std::runtime_error("reading a source object failed");
        digest.Update(buffer.data(), static_cast<std::size_t>(count));
        out.WriteAll(buffer.data(), static_cast<std::size_t>(count));
        at += static_cast<std::uint64_t>(count);
      }
    }
  } catch (...) {
    // The error code keeps a failed removal from throwing in place of the original exception.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  detail::ObjectRow row;
  row.bucket = bucket;
  row.name = name;
  row.file = "o-" + id;
  row.size = static_cast<std::int64_t>(digest.Size());
  row.crc32c = digest.Crc32cText();  // no type unless the destination names one  // a composite object has no MD5 in the JSON API
  row.storageClass = storageClass;  // unless the destination names one
  row.created = row.updated = detail::NowMilliseconds();
  if (body.contains("destination")) ApplyObjectChanges(body["destination"], row, false);
  // Set after the destination's changes, so the computed count is the one that is stored.
  row.extra["componentCount"] = components;
  SendJson(c, 200, ObjectResource(Commit(temporary, row, preconditions)));
}

}  // namespace storage
