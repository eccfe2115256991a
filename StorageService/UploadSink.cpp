// Blocks of an upload handed from the connection's thread to the upload's worker.
#include "UploadSink.h"

#include <cstring>

namespace storage::detail {

namespace {
constexpr std::size_t kBlock = 1024 * 1024;
constexpr std::size_t kBlocksInFlight = 4;  // bounds the memory of one upload
}  // namespace

UploadSink::UploadSink(File& out, ContentDigest& digest) : out_(out), digest_(digest) {
  filling_.reserve(kBlock);
}

UploadSink::~UploadSink() { Stop(); }

// The worker empties the queue before it obeys closing_, so blocks already handed over are still
// written. A second call finds no joinable thread, which lets the destructor follow Finish.
void UploadSink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void UploadSink::Write(const char* data, std::size_t length) {
  while (length > 0) {
    // With 100 bytes of space left and 300 arriving, 100 complete the block, it is handed over,
    // and the other 200 begin the next.
    const std::size_t step = std::min(length, kBlock - filling_.size());
    filling_.insert(filling_.end(), data, data + step);
    data += step;
    length -= step;
    if (filling_.size() == kBlock) {
      std::vector<char> next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
          next = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      next.clear();
      next.reserve(kBlock);
      Hand(std::move(filling_));
      filling_ = std::move(next);
    }
  }
}

void UploadSink::Hand(std::vector<char>&& block) {
  // The thread starts with the first full block, so small bodies do not pay for one.
  if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends on a failure; otherwise the caller could sleep forever beside a full queue
  // after the worker has stopped.
  changed_.wait(lock, [this] { return queue_.size() < kBlocksInFlight || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  queue_.push_back(std::move(block));
  lock.unlock();
  changed_.notify_all();
}

void UploadSink::Work() {
  for (;;) {
    std::vector<char> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    try {
      // Done outside the lock, so Write can queue further blocks meanwhile. One worker takes them
      // in order, as the digest requires.
      digest_.Update(block.data(), block.size());
      out_.WriteAll(block.data(), block.size());
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Dropping the queue and setting closing_ makes the next pass return. The exception waits
      // for Hand or Finish to rethrow it.
      failure_ = std::current_exception();
      queue_.clear();
      closing_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (spare_.size() < 2) spare_.push_back(std::move(block));
    }
    changed_.notify_all();
  }
}

void UploadSink::Finish() {
  // The worker must have ended first: the remainder follows its blocks in the file and digest, and
  // failure_ can then be read without the lock.
  Stop();
  if (failure_) std::rethrow_exception(failure_);
  if (!filling_.empty()) {
    digest_.Update(filling_.data(), filling_.size());
    out_.WriteAll(filling_.data(), filling_.size());
    filling_.clear();
  }
}

}  // namespace storage::detail
