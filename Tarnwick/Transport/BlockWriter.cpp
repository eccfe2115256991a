#include "BlockWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bodystream {

namespace {

// Each block goes to the system in pieces of this size: the page cache takes
// a new file's pages most cheaply in small folios, while a single large
// write makes it find large runs of free memory.
constexpr std::size_t kWritePiece = 64 * 1024;

}  // namespace

BlockWriter::Block BlockWriter::FreshBlock() {
  if (spare_.empty()) {
    auto block = std::make_shared<std::vector<Byte>>();
    block->reserve(kBlock);
    return block;
  }
  Block block = std::move(spare_.back());
  spare_.pop_back();
  block->clear();
  return block;
}

void BlockWriter::Reserve(std::uint64_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  last_ = last_.then([self = shared_from_this(), length] {
    std::string why;
    if (self->file_.Reserve(length, why)) return;
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (self->failure_.empty()) self->failure_ = "writing the file failed: " + why;
  });
  queued_.push_back(last_);
}

pplx::task<void> BlockWriter::Append(const Byte* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!failure_.empty()) throw std::runtime_error(failure_);
  appended_ += count;
  while (count > 0) {
    if (!filling_) filling_ = FreshBlock();
    const std::size_t n = std::min(count, kBlock - filling_->size());
    filling_->insert(filling_->end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    if (filling_->size() == kBlock) Hand();
  }
  while (!queued_.empty() && queued_.front().is_done()) queued_.pop_front();
  return queued_.size() > kBlocksInFlight ? queued_.front() : pplx::task_from_result();
}

void BlockWriter::Hand() {
  Block block = std::move(filling_);
  auto self = shared_from_this();
  auto written = last_.then([self, block] { self->Write(block); });
  if (digest_) {
    // The digest runs beside the writes, each in order, so that a block costs
    // the longer of the two rather than both; the block returns to the spares
    // once both are done with it.
    digested_ = digested_.then([digest = digest_, block] { digest->Update(block->data(), block->size()); });
    written = written && digested_;
  }
  last_ = written.then([self, block] { self->Recycle(block); });
  queued_.push_back(last_);
}

void BlockWriter::Recycle(const Block& block) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (spare_.size() < 2) spare_.push_back(block);
}

void BlockWriter::Write(const Block& block) {
  bool failed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    failed = !failure_.empty();
  }
  std::string why;
  for (std::size_t at = 0; !failed && at < block->size(); at += kWritePiece)
    failed = !file_.WriteAll(block->data() + at, std::min(kWritePiece, block->size() - at), why);
  std::lock_guard<std::mutex> hold(mutex_);
  if (!why.empty() && failure_.empty()) failure_ = "writing the file failed: " + why;
}

pplx::task<void> BlockWriter::Finish() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (finished_) return last_;
  finished_ = true;
  if (filling_ && !filling_->empty()) Hand();
  filling_.reset();
  last_ = (last_ && digested_).then([self = shared_from_this()] {
    std::string why;
    const bool closed = self->file_.Close(why);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (!closed && self->failure_.empty()) self->failure_ = "closing the file failed: " + why;
    self->spare_.clear();
    self->queued_.clear();
  });
  return last_;
}

void BlockWriter::DigestWith(std::shared_ptr<digest::ContentDigest> digest) {
  std::lock_guard<std::mutex> hold(mutex_);
  digest_ = std::move(digest);
}

std::uint64_t BlockWriter::Appended() {
  std::lock_guard<std::mutex> hold(mutex_);
  return appended_;
}

std::string BlockWriter::Failure() {
  std::lock_guard<std::mutex> hold(mutex_);
  return failure_;
}

}  // namespace bodystream
