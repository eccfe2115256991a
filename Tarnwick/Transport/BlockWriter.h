// Writes a download's body into its file on the worker pool, so that the
// connection goes on being read while the disk takes the blocks before.
// Bytes are copied into blocks; full blocks are written in order, one after
// the other, and at most kBlocksInFlight of them wait at once, which bounds
// the memory a download holds whatever the disk's speed.
#pragma once

#include <pplx/pplxtasks.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../System/OperatingSystem.h"
#include "Digests.h"

namespace bodystream {

class BlockWriter : public std::enable_shared_from_this<BlockWriter> {
 public:
  using Byte = std::uint8_t;
  static constexpr std::size_t kBlock = 1024 * 1024;
  static constexpr std::size_t kBlocksInFlight = 4;

  explicit BlockWriter(os::File file) : file_(std::move(file)) {}

  // Asks the file system for the body's whole size before the first byte,
  // so that a disk without room for it fails at once. Systems that cannot
  // reserve space simply write as they go.
  void Reserve(std::uint64_t length);
  // Copies the bytes. The task is done at once unless kBlocksInFlight blocks
  // are waiting for the disk; then it is done when the oldest is written.
  // Throws, with the text of Failure(), once a write has failed.
  pplx::task<void> Append(const Byte* bytes, std::size_t count);
  // Every block is fed to the digest as it goes to the disk, in order and
  // off the connection's thread. Before the first Append.
  void DigestWith(std::shared_ptr<digest::ContentDigest> digest);
  // The bytes appended so far: where a resumed body goes on.
  std::uint64_t Appended();
  // Writes what is left and closes the file. Never fails: Failure() tells.
  pplx::task<void> Finish();
  // The first failure of a write or of the close, or empty.
  std::string Failure();

 private:
  using Block = std::shared_ptr<std::vector<Byte>>;
  void Hand();  // under mutex_: the filling block joins the queue
  void Write(const Block& block);
  void Recycle(const Block& block);
  Block FreshBlock();  // under mutex_

  std::mutex mutex_;
  // Used only by the queued writes, which run one at a time, and then by
  // the close that follows them.
  os::File file_;
  Block filling_;
  std::vector<Block> spare_;
  std::deque<pplx::task<void>> queued_;
  pplx::task<void> last_ = pplx::task_from_result();
  std::string failure_;
  bool finished_ = false;
  std::uint64_t appended_ = 0;
  std::shared_ptr<digest::ContentDigest> digest_;
  pplx::task<void> digested_ = pplx::task_from_result();  // the digest's last step
};

}  // namespace bodystream
