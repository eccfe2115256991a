/*
 * Feeds request bodies from a file or from memory and takes reply bodies into memory or through a
 * BlockWriter, as the HTTP library calls _getn and _putn. Both ask StopReason first, so a raised
 * stop flag or a cancelled transfer ends the request at its next read or write. A reply write that
 * comes before the status is decided is parked; Decide stores it and completes its task, and later
 * writes go straight to Store, which acts by state. FileSource and ReplySink each guard their
 * state with a mutex, and ReplySink runs its cut callback and completes parked writes outside it.
 */
#include "BodyStreams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace bodystream {

namespace {

constexpr std::size_t kBlock = 1024 * 1024;

template <typename T>
pplx::task<T> Failed(const std::string& why) {
  return pplx::task_from_exception<T>(std::runtime_error(why));
}

const char kStopped[] = "the transfer was stopped because the object was destroyed";
const char kCancelled[] = "the transfer was cancelled";

}  // namespace

// The texts are static, so the pointer stays valid for the caller. When both reasons hold,
// destruction is the one reported.
const char* BodyBuffer::StopReason() const {
  if (stop_ && stop_->load()) return kStopped;
  if (progress_ && progress_->cancelled.load(std::memory_order_relaxed)) return kCancelled;
  return nullptr;
}

FileSource::~FileSource() { CloseFile(); }

bool FileSource::Open(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!file_.OpenForReading(path, error)) return false;
  // The size is taken once, at opening; seeking, DigestWhole and Crc32cText all measure against
  // this value.
  size_ = file_.Size();
  return true;
}

void FileSource::CloseFile() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string ignored;
  file_.Close(ignored);
}

// Straight into the library's buffer, which asks for a whole block at a
// time. The read runs as a task of its own, off the connection thread,
// which a slow disk would otherwise hold up for every transfer.
pplx::task<std::size_t> FileSource::_getn(Byte* ptr, std::size_t count) {
  // The task owns a reference, so the source cannot be destroyed under a running read. The
  // library's buffer at ptr must likewise stay valid until the task ends.
  auto self = std::static_pointer_cast<FileSource>(shared_from_this());
  return pplx::create_task([self, ptr, count]() -> std::size_t {
    if (const char* why = self->StopReason()) throw std::runtime_error(why);
    // Held for the whole read, so that a seek or a close waits for it and the file offset,
    // position_ and the digest change together.
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (!self->file_.IsOpen()) throw std::runtime_error("the file was closed");
    std::size_t n = 0;
    // One read may return less than asked for, so this goes on until count is filled or the file
    // ends. A result of 0 for a nonzero count tells the library that the body is over.
    while (n < count) {
      std::string why;
      const std::int64_t got = self->file_.Read(ptr + n, count - n, why);
      if (got < 0) throw std::runtime_error("reading the file failed: " + why);
      if (got == 0) break;
      n += static_cast<std::size_t>(got);
    }
    // Only the bytes past those digested, when the read reaches them.
    const auto at = static_cast<std::uint64_t>(self->position_);
    // With digested_ at 100, a repeated body that reads 150 bytes from 0 skips 100 and digests 50,
    // leaving digested_ at 150. A read starting past digested_ is not digested, as the CRC needs
    // its bytes without a gap.
    if (at <= self->digested_ && at + n > self->digested_) {
      const auto skip = static_cast<std::size_t>(self->digested_ - at);
      self->digest_.Update(ptr + skip, n - skip);
      self->digested_ = at + n;
    }
    self->position_ += static_cast<std::int64_t>(n);
    self->Moved();
    return n;
  });
}

pplx::task<void> FileSource::_close_read() {
  CloseFile();
  return BodyBuffer::_close_read();
}

std::int64_t BodyBuffer::Target(std::int64_t position, std::int64_t size, off_type offset,
                               std::ios_base::seekdir way) {
  const std::int64_t base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? position : size;
  const std::int64_t target = base + static_cast<std::int64_t>(offset);
  // The end itself is a valid target: with size 100 and position 40, an offset of 60 from the
  // current position gives 100, and 61 gives -1.
  return target < 0 || target > size ? -1 : target;
}

FileSource::pos_type FileSource::seekpos(pos_type pos, std::ios_base::openmode direction) {
  return seekoff(static_cast<off_type>(pos), std::ios_base::beg, direction);
}

FileSource::pos_type FileSource::seekoff(off_type offset, std::ios_base::seekdir way,
                                         std::ios_base::openmode mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::int64_t target = Target(position_, static_cast<std::int64_t>(size_), offset, way);
  if (!(mode & std::ios_base::in) || !file_.IsOpen() || target < 0) return pos_type(-1);
  // A seek to the present place, as made to ask for the position, leaves the file alone. Otherwise
  // position_ follows after SeekTo has succeeded, so a failed seek does not change it, and Moved
  // takes the reported progress back on a rewind.
  if (target != position_) {
    if (!file_.SeekTo(static_cast<std::uint64_t>(target))) return pos_type(-1);
    position_ = target;
    Moved();
  }
  return pos_type(position_);
}

bool FileSource::DigestWhole(std::string& error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!file_.IsOpen() || !file_.SeekTo(0)) {
    error = "the file could not be read again";
    return false;
  }
  digest::ContentDigest md5(true, false);
  std::vector<Byte> block(kBlock);
  for (std::uint64_t at = 0; at < size_;) {
    const std::int64_t got = file_.Read(block.data(), block.size(), error);
    if (got < 0) return false;
    // The file shrank after it was opened. Without this exit the loop would never reach size_.
    if (got == 0) {
      error = "the file is shorter than it was";
      return false;
    }
    md5.Update(block.data(), static_cast<std::size_t>(got));
    // Feeds the CRC as well, past what earlier reads digested: with digested_ at 100, a first
    // block of 1000 bytes skips 100. Once this pass succeeds, sending the body has no CRC work
    // left.
    if (at + static_cast<std::uint64_t>(got) > digested_) {
      const auto skip = static_cast<std::size_t>(digested_ > at ? digested_ - at : 0);
      digest_.Update(block.data() + skip, static_cast<std::size_t>(got) - skip);
      digested_ = at + static_cast<std::uint64_t>(got);
    }
    at += static_cast<std::uint64_t>(got);
  }
  md5_ = md5.Md5Text();
  // File offset and position_ go back together, so the next _getn starts at the first byte.
  position_ = 0;
  return file_.SeekTo(0);
}

std::string FileSource::Md5Text() {
  std::lock_guard<std::mutex> hold(mutex_);
  return md5_;
}

std::string FileSource::Crc32cText() {
  std::lock_guard<std::mutex> hold(mutex_);
  // An empty file passes at once, 0 against 0, without a read.
  if (digested_ != size_) return {};
  return digest_.Crc32cText();
}

MemorySource::pos_type MemorySource::seekpos(pos_type pos, std::ios_base::openmode direction) {
  return seekoff(static_cast<off_type>(pos), std::ios_base::beg, direction);
}

MemorySource::pos_type MemorySource::seekoff(off_type offset, std::ios_base::seekdir way,
                                             std::ios_base::openmode mode) {
  const std::int64_t target = Target(position_, static_cast<std::int64_t>(size_), offset, way);
  if (!(mode & std::ios_base::in) || target < 0) return pos_type(-1);
  position_ = target;
  Moved();
  return pos_type(position_);
}

pplx::task<std::size_t> MemorySource::_getn(Byte* ptr, std::size_t count) {
  if (const char* why = StopReason()) return Failed<std::size_t>(why);
  const std::size_t at = static_cast<std::size_t>(position_);
  // Target and this minimum keep position_ within 0..size_, so the subtraction cannot wrap; at the
  // end n is 0.
  const std::size_t n = std::min(count, size_ - at);
  std::memcpy(ptr, bytes_.data() + at, n);
  position_ += static_cast<std::int64_t>(n);
  Moved();
  return pplx::task_from_result(n);
}

ReplySink::~ReplySink() = default;

// Store picks file or memory by whether a writer is set, so this belongs before Expect and Accept.
void ReplySink::WriteTo(os::File file) {
  std::lock_guard<std::mutex> hold(mutex_);
  writer_ = std::make_shared<BlockWriter>(std::move(file));
}

void ReplySink::WriteThrough(std::shared_ptr<BlockWriter> writer) {
  std::lock_guard<std::mutex> hold(mutex_);
  writer_ = std::move(writer);
}

std::shared_ptr<BlockWriter> ReplySink::Writer() {
  std::lock_guard<std::mutex> hold(mutex_);
  return writer_;
}

void ReplySink::Keep(const Byte* ptr, std::size_t count) {
  // Fills the room Expect reserved, or a string's own small capacity. Once a block exists whole_
  // takes nothing more; otherwise a later short write could land there ahead of bytes already in
  // the blocks, and Kept would join them in the wrong order.
  if (memory_.empty() && count <= whole_.capacity() - whole_.size()) {
    whole_.append(reinterpret_cast<const char*>(ptr), count);
    kept_ += count;
    return;
  }
  while (count > 0) {
    if (memory_.empty() || memory_.back().size() == kBlock) {
      memory_.emplace_back();
      if (memory_.size() > 1) memory_.back().reserve(kBlock);  // the first grows from small
    }
    std::vector<Byte>& last = memory_.back();
    const std::size_t n = std::min(count, kBlock - last.size());
    last.insert(last.end(), ptr, ptr + n);
    kept_ += n;
    ptr += n;
    count -= n;
  }
}

std::size_t ReplySink::Store(const Byte* ptr, std::size_t count, pplx::task<void>& room) {
  if (state_ == State::Refused) {
    cutDue_ = true;
    throw std::runtime_error("the reply's body was refused");
  }
  if (state_ == State::Rejected) {
    if (kept_ >= kErrorBodyLimit) {
      cutDue_ = true;
      throw std::runtime_error("the error body is longer than kept");
    }
    // The write that crosses the limit is trimmed yet reported as taken whole, so the library sees
    // no short write. With 60 KiB kept, a 16 KiB write adds 4 KiB and succeeds; the next one
    // throws.
    Keep(ptr, std::min<std::size_t>(count, static_cast<std::size_t>(kErrorBodyLimit - kept_)));
    return count;
  }
  if (writer_) {
    // room ends when the writer can take more, which is how a slow disk holds back the reading of
    // the connection.
    room = writer_->Append(ptr, count);
  } else {
    // Compared by subtraction because kept_ + count could wrap under kNoLimit. With a limit of 100
    // and 90 kept, 10 bytes fit; 11 throw and none of them is kept.
    if (count > memoryLimit_ - kept_) {
      overflowed_ = cutDue_ = true;
      throw std::runtime_error("the reply is longer than is kept");
    }
    Keep(ptr, count);
  }
  // Reached by accepted bytes alone, so error bodies do not count as progress.
  position_ += static_cast<std::int64_t>(count);
  Moved();
  return count;
}

pplx::task<std::size_t> ReplySink::_putn(const Byte* ptr, std::size_t count) {
  if (const char* why = StopReason()) return Failed<std::size_t>(why);
  std::function<void()> cut;
  pplx::task<std::size_t> stored;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // There is one slot for a parked write, so this relies on the library waiting for a write's
    // task before starting another.
    if (state_ == State::Pending) {
      // The caller keeps the bytes until the task ends; Accept or Reject writes them.
      heldPtr_ = ptr;
      heldCount_ = count;
      held_ = std::make_unique<pplx::task_completion_event<std::size_t>>();
      return pplx::create_task(*held_);
    }
    try {
      pplx::task<void> room = pplx::task_from_result();
      const std::size_t stored = Store(ptr, count, room);
      if (room.is_done()) return pplx::task_from_result(stored);
      return room.then([stored] { return stored; });
    } catch (const std::exception& e) {
      stored = Failed<std::size_t>(e.what());
      // Clears the mark as it reads it, and copies cut_ so that it can run after the lock is gone.
      if (std::exchange(cutDue_, false)) cut = cut_;
    }
  }
  // Off the lock, and before the write fails: the connection must be closed
  // before the library sees the failure and could keep it. The library reads
  // no more of the body until this write has ended, so closing the
  // connection here meets no read in flight, as a cut from elsewhere could.
  if (cut) cut();
  return stored;
}

pplx::task<ReplySink::int_type> ReplySink::_putc(Byte ch) {
  return _putn(&ch, 1).then([ch](std::size_t n) { return n == 1 ? int_type(ch) : traits::eof(); });
}

void ReplySink::CutWith(std::function<void()> cut) {
  std::lock_guard<std::mutex> hold(mutex_);
  cut_ = std::move(cut);
}

void ReplySink::Accept() { Decide(State::Accepted); }

void ReplySink::Reject() { Decide(State::Rejected); }

void ReplySink::Refuse() { Decide(State::Refused); }

bool ReplySink::Overflowed() {
  std::lock_guard<std::mutex> hold(mutex_);
  return overflowed_;
}

void ReplySink::Decide(State decided) {
  std::unique_ptr<pplx::task_completion_event<std::size_t>> held;
  std::exception_ptr failure;
  std::size_t stored = 0;
  std::function<void()> cut;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The first decision stands; a later Accept, Reject or Refuse does nothing.
    if (state_ != State::Pending) return;
    state_ = decided;
    // Taken out under the lock, so that either this or _close_write completes the parked write,
    // not both.
    held = std::move(held_);
    pplx::task<void> room = pplx::task_from_result();  // the first blocks always have room
    if (held) try {
        stored = Store(heldPtr_, heldCount_, room);
      } catch (...) {
        // Carried past the lock, because the cut has to run before the parked write is told of its
        // failure.
        failure = std::current_exception();
        if (std::exchange(cutDue_, false)) cut = cut_;
      }
  }
  if (cut) cut();
  // Set off the lock: the held write's continuation may write again at once.
  if (held) failure ? (void)held->set_exception(failure) : (void)held->set(stored);
}

void ReplySink::Expect(std::uint64_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Has an effect before the decision alone, so call it ahead of Accept.
  if (state_ != State::Pending) return;
  if (progress_) progress_->total.store(length, std::memory_order_relaxed);
  // With 300 bytes already appended and 700 declared, the writer reserves 1000. In memory, a
  // length above the limit reserves nothing and the body fails in Store when it passes the limit.
  if (writer_) writer_->Reserve(writer_->Appended() + length);  // a resumed body adds to what came
  else if (kept_ == 0 && length <= memoryLimit_) whole_.reserve(static_cast<std::size_t>(length));
}

pplx::task<void> ReplySink::Drained() {
  std::shared_ptr<BlockWriter> writer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    writer = writer_;
  }
  // Finish may be asked for again: after the first call it returns the same closing task. It runs
  // outside this sink's lock.
  return writer ? writer->Finish() : pplx::task_from_result();
}

std::string ReplySink::FileFailure() {
  std::shared_ptr<BlockWriter> writer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    writer = writer_;
  }
  return writer ? writer->Failure() : std::string();
}

std::string ReplySink::Kept() {
  std::lock_guard<std::mutex> hold(mutex_);
  // whole_ comes first, then the blocks, which is the order Keep filled them in. Everything is
  // reset here, so a second call returns an empty string.
  std::string body = std::move(whole_);
  whole_ = std::string();
  body.reserve(static_cast<std::size_t>(kept_));
  // Each block goes as it is copied: the body is never held twice.
  for (std::vector<Byte>& block : memory_) {
    body.append(block.begin(), block.end());
    // Swapping with an empty vector frees the block's memory at once, where clear() would keep its
    // capacity.
    std::vector<Byte>().swap(block);
  }
  memory_.clear();
  kept_ = 0;
  return body;
}

pplx::task<void> ReplySink::_close_write() {
  std::unique_ptr<pplx::task_completion_event<std::size_t>> held;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    held = std::move(held_);
  }
  // Without this a write still parked would leave its task unfinished for good. A decision made
  // afterwards finds nothing parked and just sets the state.
  if (held) held->set_exception(std::runtime_error("the reply ended before its status was read"));
  return BodyBuffer::_close_write();
}

}  // namespace bodystream
