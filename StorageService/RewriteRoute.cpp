// Rewrites, in one call or, past the per-call budget, in several with a rewrite token;
// copyTo is a rewrite done in one call that answers with the new object.
#include "ServiceImpl.h"

namespace storage {

// --- objects ---

void LocalStorageService::Impl::RewriteObject(Call& c, const std::string& sourceBucket, const std::string& sourceName,
                   const std::string& destinationBucket, const std::string& destinationName, bool copy) {
  RequireWrite(c);
  BucketFor(c, sourceBucket);
  BucketFor(c, destinationBucket);
  CheckObjectName(destinationName);
  std::uint64_t budget = rewriteBudget.load();
  if (c.Has("maxBytesRewrittenPerCall")) {
    const std::string text = c.Query("maxBytesRewrittenPerCall");
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
      BadRequest("maxBytesRewrittenPerCall must be a positive integer.");
    const std::uint64_t asked = std::stoull(text);
    if (asked > 0) budget = budget == 0 ? asked : std::min(budget, asked);
  }
  if (budget == 0 || copy) budget = std::numeric_limits<std::uint64_t>::max();
  const auto preconditions = Preconditions::FromQuery(c.query, "if");

  std::shared_ptr<Rewrite> rewrite;
  std::string token = c.Query("rewriteToken");
  if (!token.empty()) {
    std::lock_guard<std::mutex> lock(rewriteMutex);
    const auto it = rewrites.find(token);
    if (it == rewrites.end()) BadRequest("Invalid rewrite token.");
    rewrite = it->second;
    if (rewrite->sourceBucket != sourceBucket || rewrite->sourceName != sourceName ||
        rewrite->destinationBucket != destinationBucket || rewrite->destinationName != destinationName)
      BadRequest("The rewrite token belongs to another rewrite.");
  } else {
    json overrides = json::object();
    if (!c.body.empty()) {
      overrides = ParseJsonBody(c, false);
      detail::ObjectRow scratch;
      ApplyObjectChanges(overrides, scratch, false);
    }
    rewrite = std::make_shared<Rewrite>();
    rewrite->sourceBucket = sourceBucket;
    rewrite->sourceName = sourceName;
    rewrite->destinationBucket = destinationBucket;
    rewrite->destinationName = destinationName;
    const auto generation = QueryNumber(c.query, "sourceGeneration");
    auto source = generation ? catalog->ObjectVersion(sourceBucket, sourceName, *generation)
                             : catalog->Object(sourceBucket, sourceName);
    if (!source) NotFound("No such object: " + sourceBucket + "/" + sourceName);
    Preconditions::FromQuery(c.query, "ifSource").Check(&*source);
    rewrite->source = std::move(*source);
    rewrite->input = detail::File::OpenRead(objects / rewrite->source.file);
    rewrite->outputFile = detail::RandomToken(18);
    rewrite->output = detail::File::Create(objects / ("tmp-" + rewrite->outputFile));
    rewrite->overrides = std::move(overrides);
    token = detail::RandomToken(24);
  }

  std::lock_guard<std::mutex> hold(rewrite->mutex);
  rewrite->touched = std::chrono::steady_clock::now();
  const std::uint64_t total = static_cast<std::uint64_t>(rewrite->source.size);
  std::uint64_t allowed = budget;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, std::max<std::uint64_t>(1, total))));
  while (rewrite->copied < total && allowed > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), allowed, total - rewrite->copied}));
    const long long count = rewrite->input.ReadAt(rewrite->copied, buffer.data(), want);
    if (count <= 0) throw std::runtime_error("reading the source object failed");
    rewrite->output.WriteAll(buffer.data(), static_cast<std::size_t>(count));
    rewrite->copied += static_cast<std::uint64_t>(count);
    allowed -= static_cast<std::uint64_t>(count);
  }
  json out = {{"kind", "storage#rewriteResponse"},
              {"totalBytesRewritten", std::to_string(rewrite->copied)},
              {"objectSize", std::to_string(total)}};
  if (rewrite->copied < total) {
    {
      std::lock_guard<std::mutex> lock(rewriteMutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = rewrites.begin(); it != rewrites.end();)
        it = now - it->second->touched > std::chrono::hours(1) ? rewrites.erase(it) : std::next(it);
      rewrites[token] = rewrite;
    }
    out["done"] = false;
    out["rewriteToken"] = token;
    return SendJson(c, 200, out);
  }
  {
    std::lock_guard<std::mutex> lock(rewriteMutex);
    rewrites.erase(token);
  }
  rewrite->output.Close();
  rewrite->input.Close();
  detail::ObjectRow row = rewrite->source;
  row.bucket = destinationBucket;
  row.name = destinationName;
  row.file = "o-" + rewrite->outputFile;
  row.created = row.updated = detail::NowMilliseconds();
  ApplyObjectChanges(rewrite->overrides, row, false);
  row = Commit(objects / ("tmp-" + rewrite->outputFile), row, preconditions);
  if (copy) return SendJson(c, 200, ObjectResource(row));
  out["done"] = true;
  out["resource"] = ObjectResource(row);
  SendJson(c, 200, out);
}
}  // namespace storage
