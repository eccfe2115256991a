// Request and reply bodies for the HTTP library over files with 64-bit
// offsets, read and written in large blocks. The library's own file streams
// use 32-bit offsets on i386 and cost far more CPU per byte.
#pragma once

#include <cpprest/astreambuf.h>
#include <cpprest/streams.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../System/OperatingSystem.h"
#include "BlockWriter.h"
#include "TransferProgress.h"
#include "Digests.h"

namespace bodystream {

using Byte = std::uint8_t;
using Base = Concurrency::streams::details::streambuf_state_manager<Byte>;
// Set by the instance when it is destroyed: every body stream then fails its
// next read or write, which ends its request.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// What a reply said before its body.
struct ReplyHead {
  unsigned short status = 0;
  std::string reason;
  std::string contentType;
};

// A stream buffer that serves nothing but the calls a body needs; the rest
// answer "not supported".
class BodyBuffer : public Base {
 public:
  explicit BodyBuffer(std::ios_base::openmode mode, StopFlag stop) : Base(mode), stop_(std::move(stop)) {}
  bool can_seek() const override { return false; }
  bool has_size() const override { return false; }
  std::size_t buffer_size(std::ios_base::openmode) const override { return 0; }
  void set_buffer_size(std::size_t, std::ios_base::openmode) override {}
  std::size_t in_avail() const override { return 0; }
  pos_type getpos(std::ios_base::openmode) const override { return pos_type(position_); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return pos_type(-1);
  }
  bool acquire(Byte*& ptr, std::size_t& count) override {
    ptr = nullptr;
    count = 0;
    return false;
  }
  void release(Byte*, std::size_t) override {}
  // The record this body reports its position to; set before the transfer
  // starts. Only the outermost body of a request has one.
  void Track(std::shared_ptr<TransferProgress> progress) { progress_ = std::move(progress); }

 protected:
  pplx::task<int_type> _putc(Byte) override { return pplx::task_from_result<int_type>(traits::eof()); }
  pplx::task<std::size_t> _putn(const Byte*, std::size_t) override { return pplx::task_from_result<std::size_t>(0); }
  pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  int_type _sbumpc() override { return traits::eof(); }
  pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  int_type _sgetc() override { return traits::eof(); }
  pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
  pplx::task<std::size_t> _getn(Byte*, std::size_t) override { return pplx::task_from_result<std::size_t>(0); }
  std::size_t _scopy(Byte*, std::size_t) override { return 0; }
  pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
  Byte* _alloc(std::size_t) override { return nullptr; }
  void _commit(std::size_t) override {}

  bool Stopped() const { return StopReason() != nullptr; }
  // Why the next read or write must fail: the instance was destroyed, or the
  // game cancelled the transfer; null while it goes on.
  const char* StopReason() const;
  // One atomic store per block.
  void Moved() const {
    if (progress_) progress_->done.store(static_cast<std::uint64_t>(position_), std::memory_order_relaxed);
  }
  // The absolute position an offset names, or -1 when it lies outside 0..size.
  static std::int64_t Target(std::int64_t position, std::int64_t size, off_type offset,
                             std::ios_base::seekdir way);

  std::int64_t position_ = 0;
  std::shared_ptr<TransferProgress> progress_;

 private:
  StopFlag stop_;
};

// The bytes of a file, for an upload. Open() reports why it failed.
class FileSource : public BodyBuffer {
 public:
  FileSource(StopFlag stop) : BodyBuffer(std::ios_base::in, std::move(stop)) {}
  ~FileSource() override;
  // False with the system's reason in error when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  std::uint64_t Size() const { return size_; }
  bool has_size() const override { return true; }
  utility::size64_t size() const override { return size_; }
  // Seekable, so that a request may go out once more on a fresh connection.
  bool can_seek() const override { return true; }
  pos_type seekpos(pos_type pos, std::ios_base::openmode direction) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override;
  void CloseFile();
  // Reads the whole file once for its MD5, and goes back to its start; false
  // with the system's reason when it cannot be read. Blocks: on a worker.
  bool DigestWhole(std::string& error);
  // The file's MD5 once DigestWhole has read it; empty before.
  std::string Md5Text();
  // The file's CRC32C once each of its bytes was read, as it is sent (each
  // counted once, in order, however often a body is sent again); empty before.
  std::string Crc32cText();

 protected:
  pplx::task<std::size_t> _getn(Byte* ptr, std::size_t count) override;
  pplx::task<void> _close_read() override;

 private:
  std::mutex mutex_;
  os::File file_;
  std::uint64_t size_ = 0;
  digest::ContentDigest digest_{false, true};  // of the bytes before digested_
  std::string md5_;
  std::uint64_t digested_ = 0;
};

// Owned bytes, for an upload from memory.
class MemorySource : public BodyBuffer {
 public:
  MemorySource(std::string bytes, StopFlag stop)
      : BodyBuffer(std::ios_base::in, std::move(stop)), bytes_(std::move(bytes)), size_(bytes_.size()) {}
  bool has_size() const override { return true; }
  utility::size64_t size() const override { return size_; }
  bool can_seek() const override { return true; }
  pos_type seekpos(pos_type pos, std::ios_base::openmode direction) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override;

 protected:
  pplx::task<std::size_t> _getn(Byte* ptr, std::size_t count) override;

 private:
  const std::string bytes_;
  const std::size_t size_;
};

// A reply body. Nothing is written until the status is known: Accept() sends
// the body to the file (or to memory when no file is given), Reject() keeps
// only its first bytes for the error text and then ends the request, Refuse()
// ends it before a byte is kept.
class ReplySink : public BodyBuffer {
 public:
  static constexpr std::size_t kErrorBodyLimit = 64 * 1024;
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

  // An accepted body kept in memory holds at most memoryLimit bytes: the
  // write that would pass them ends the request, and Overflowed() tells.
  ReplySink(StopFlag stop, std::uint64_t memoryLimit = kNoLimit)
      : BodyBuffer(std::ios_base::out, std::move(stop)), memoryLimit_(memoryLimit) {}
  ~ReplySink() override;
  // Writes go to this file once accepted; the sink owns and closes it.
  void WriteTo(os::File file);
  // Writes go to this writer, which a resumed body's next sink shares.
  void WriteThrough(std::shared_ptr<BlockWriter> writer);
  std::shared_ptr<BlockWriter> Writer();
  // Runs whenever the sink ends a request, in the write that it fails and
  // before the failure: it closes the connection, so that no more of the
  // body is read. A refused body ends so at its first write.
  void CutWith(std::function<void()> cut);
  // The accepted body's declared length: room is reserved for it.
  void Expect(std::uint64_t length);
  void Accept();
  void Reject();
  void Refuse();
  bool Overflowed();
  // Done once every byte given to the file is written and the file is
  // closed; never fails. Before it, the file may still be in use.
  pplx::task<void> Drained();
  // After Drained(): why the body did not reach the file whole, or empty.
  std::string FileFailure();
  // Hands the body kept in memory over, once: all of it when accepted without
  // a file, the first kErrorBodyLimit bytes when rejected.
  std::string Kept();

 protected:
  pplx::task<std::size_t> _putn(const Byte* ptr, std::size_t count) override;
  pplx::task<std::size_t> _putn(const Byte* ptr, std::size_t count, bool) override {
    return _putn(ptr, count);
  }
  pplx::task<int_type> _putc(Byte ch) override;
  pplx::task<void> _close_write() override;

 private:
  enum class State { Pending, Accepted, Rejected, Refused };
  // Leaves Pending once, for Accept, Reject or Refuse: the write held
  // meanwhile is stored as the new state says and its task ends.
  void Decide(State decided);
  // Under mutex_; throws on write errors and when the body must end, with
  // cutDue_ set when the request is to be cut first. The bytes may be given
  // back once `room` is done.
  std::size_t Store(const Byte* ptr, std::size_t count, pplx::task<void>& room);
  void Keep(const Byte* ptr, std::size_t count);  // under mutex_

  std::mutex mutex_;
  State state_ = State::Pending;
  std::shared_ptr<BlockWriter> writer_;
  // The body kept in memory: whole when its length was declared, else in
  // blocks, so that it never lies in memory twice while it grows.
  std::string whole_;
  std::vector<std::vector<Byte>> memory_;
  std::uint64_t kept_ = 0;
  const std::uint64_t memoryLimit_;
  bool overflowed_ = false;
  bool cutDue_ = false;
  std::function<void()> cut_;
  // A write that arrived before the status was known waits here.
  const Byte* heldPtr_ = nullptr;
  std::size_t heldCount_ = 0;
  std::unique_ptr<pplx::task_completion_event<std::size_t>> held_;
};

}  // namespace bodystream
