// Where an upload's bytes go: into the object file and through both digests. While a
// large body arrives, the digests and the writes run on a worker of the upload's own,
// so that reading from the connection (TLS) and hashing overlap instead of adding up;
// a body of one block or less is handled on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Digest.h"
#include "Internal.h"

namespace storage::detail {

class UploadSink {
 public:
  // `out` must outlive the sink.
  explicit UploadSink(File& out, ContentDigest& digest);
  ~UploadSink();  // waits for the worker
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  // Throws when an earlier write failed.
  void Write(const char* data, std::size_t length);
  // Writes and digests what is left and waits for it; throws when a write failed.
  void Finish();

 private:
  void Hand(std::vector<char>&& block);
  void Work();
  void Stop();

  File& out_;
  ContentDigest& digest_;
  std::vector<char> filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  std::exception_ptr failure_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace storage::detail
