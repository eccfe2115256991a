// Rewrites, in one call or, past the per-call budget, in several with a rewrite token;
// copyTo is a rewrite done in one call that answers with the new object.
#include "ServiceImpl.h"

namespace storage {

namespace {

// ExpireRewrites enforces the bound just before a new rewrite is filed. A rewrite that finishes
// within its first call is never filed, so it never counts.
constexpr std::size_t kMaxRewrites = 256;  // in progress at once
constexpr auto kRewriteLifetime = std::chrono::hours(1);  // untouched

}  // namespace

// Runs with rewriteMutex held, in two passes: first the entries idle past their lifetime, then the
// least recently touched ones until there is room for one more.
void LocalStorageService::Impl::ExpireRewrites() {
  const auto now = std::chrono::steady_clock::now();
  // False when the rewrite is in the middle of a call, which is left to finish.
  auto drop = [&](std::map<std::string, std::shared_ptr<Rewrite>>::iterator it) {
    // Only tries the lock. RewriteObject takes rewriteMutex while it holds a rewrite's own mutex,
    // so waiting here in the opposite order could deadlock.
    std::unique_lock<std::mutex> busy(it->second->mutex, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    RemoveFile("tmp-" + it->second->outputFile);
    // Unlocked before the erase, which may release the last reference and destroy the mutex along
    // with the rewrite.
    busy.unlock();
    rewrites.erase(it);
    return true;
  };
  for (auto it = rewrites.begin(); it != rewrites.end();) {
    // Taken before drop, since erasing a map entry invalidates the iterator to that entry and no
    // other.
    const auto next = std::next(it);
    if (now - it->second->touched > kRewriteLifetime) drop(it);
    it = next;
  }
  // The comparison includes equality because the caller is about to insert: with 256 entries one
  // goes, and the new one makes 256 again.
  while (rewrites.size() >= kMaxRewrites) {
    auto oldest = rewrites.begin();
    for (auto it = rewrites.begin(); it != rewrites.end(); ++it)
      if (it->second->touched < oldest->second->touched) oldest = it;
    if (!drop(oldest)) break;  // busy: the bound is passed for a moment
  }
}

void LocalStorageService::Impl::RewriteObject(Call& c, const std::string& sourceBucket, const std::string& sourceName,
                   const std::string& destinationBucket, const std::string& destinationName, bool copy) {
  RequireWrite(c);
  BucketFor(c, sourceBucket);
  const std::string storageClass = BucketFor(c, destinationBucket).storageClass;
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
  detail::File input;  // the source's file, opened with its row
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
    {
      // Row and file together: a replaced or deleted generation's file is removed under
      // this lock, and once open it stays readable to the end of this call.
      std::lock_guard<std::mutex> edits(objectEditMutex);
      auto source = generation ? catalog->ObjectVersion(sourceBucket, sourceName, *generation)
                               : catalog->Object(sourceBucket, sourceName);
      if (!source) NotFound("No such object: " + sourceBucket + "/" + sourceName);
      Preconditions::FromQuery(c.query, "ifSource").Check(&*source);
      input = detail::File::OpenRead(objects / source->file);
      rewrite->source = std::move(*source);
    }
    rewrite->outputFile = detail::RandomToken(18);
    detail::File::Create(objects / ("tmp-" + rewrite->outputFile));
    rewrite->overrides = std::move(overrides);
    token = detail::RewriteToken();
  }

  std::lock_guard<std::mutex> hold(rewrite->mutex);
  rewrite->touched = std::chrono::steady_clock::now();
  const fs::path temporary = objects / ("tmp-" + rewrite->outputFile);
  detail::File output;
  try {
    if (!input.IsOpen()) {
      // A later call: the source's generation may have been replaced or deleted since the
      // last one, and its file with it.
      std::lock_guard<std::mutex> edits(objectEditMutex);
      if (!catalog->ObjectVersion(sourceBucket, sourceName, rewrite->source.generation))
        throw std::runtime_error("changed");
      input = detail::File::OpenRead(objects / rewrite->source.file);
    }
    output = detail::File::OpenAppend(temporary);
  } catch (const std::runtime_error&) {
    {
      std::lock_guard<std::mutex> lock(rewriteMutex);
      rewrites.erase(token);
    }
    RemoveFile(temporary.filename().string());
    throw ApiError(412, "conditionNotMet", "The source object changed during the rewrite.");
  }
  const std::uint64_t total = static_cast<std::uint64_t>(rewrite->source.size);
  std::uint64_t allowed = budget;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, std::max<std::uint64_t>(1, total))));
  while (rewrite->copied < total && allowed > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), allowed, total - rewrite->copied}));
    const long long count = input.ReadAt(rewrite->copied, buffer.data(), want);
    if (count <= 0) throw std::runtime_error("reading the source object failed");
    output.WriteAll(buffer.data(), static_cast<std::size_t>(count));
    rewrite->copied += static_cast<std::uint64_t>(count);
    allowed -= static_cast<std::uint64_t>(count);
  }
  json out = {{"kind", "storage#rewriteResponse"},
              {"totalBytesRewritten", std::to_string(rewrite->copied)},
              {"objectSize", std::to_string(total)}};
  if (rewrite->copied < total) {
    {
      std::lock_guard<std::mutex> lock(rewriteMutex);
      if (rewrites.count(token) == 0) ExpireRewrites();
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
  output.Close();
  input.Close();
  detail::ObjectRow row = rewrite->source;
  row.bucket = destinationBucket;
  row.name = destinationName;
  row.file = "o-" + rewrite->outputFile;
  row.storageClass = storageClass;  // the destination bucket's, not the source's, unless the body names one
  row.created = row.updated = detail::NowMilliseconds();
  ApplyObjectChanges(rewrite->overrides, row, false);
  row = Commit(objects / ("tmp-" + rewrite->outputFile), row, preconditions);
  if (copy) return SendJson(c, 200, ObjectResource(row));
  out["done"] = true;
  out["resource"] = ObjectResource(row);
  SendJson(c, 200, out);
}
}  // namespace storage
