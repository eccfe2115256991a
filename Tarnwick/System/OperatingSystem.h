// What the extension needs of the operating system, one source per system
// (OperatingSystemPosix.cpp, OperatingSystemWindows.cpp): files over 64-bit
// offsets with UTF-8 paths, the atomic replace of a download's target, the
// system's trusted certificates, reading the own process's memory, the wall
// clock and the worker threads' stack size. Everything else of the extension
// compiles unchanged on both.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace os {

// An open file, closed when destroyed. Paths are UTF-8 (UTF-16 on Windows
// underneath, so any character of a game's path works). Every failing call
// gives the system's reason as a text.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // A regular file, for reading; others may read it meanwhile.
  bool OpenForReading(const std::string& path, std::string& error);
  // A file that did not exist yet at `path`, for writing the download that
  // will replace `target`; `existed` tells that the name was taken. It has
  // the target's permissions from the start when the target exists (a
  // private file is never readable by others on the way), and the system
  // removes it when the process ends before Close(): on Linux it has no name
  // until then where the file system allows (elsewhere it is locked while
  // open, see RemoveAbandonedTemporaries); on Windows it is marked for
  // deletion until then. A file destroyed unclosed is removed.
  bool CreateTemporary(const std::string& path, const std::string& target, std::string& error, bool& existed);
  bool IsOpen() const { return handle_ != -1; }
  // The size of a file opened for reading, as it was opened.
  std::uint64_t Size() const { return size_; }
  // Up to count bytes: the number read, 0 at the end, -1 on failure.
  std::int64_t Read(void* into, std::size_t count, std::string& error);
  bool SeekTo(std::uint64_t offset);
  bool WriteAll(const void* bytes, std::size_t count, std::string& error);
  // Asks the file system for room for `length` bytes, the size unchanged.
  // True when reserved or when the file system reserves nothing ahead; false
  // with the reason, such as no room left, otherwise. Never more than the
  // file system has free: a longer length fails at once, nothing reserved.
  bool Reserve(std::uint64_t length, std::string& error);
  // False when the system reported a failure closing it (for a file written,
  // the last of its bytes may be lost then). Closing a closed file succeeds.
  // A temporary file keeps its name then.
  bool Close(std::string& error);

 private:
  // Closes without keeping a temporary file.
  void Discard() noexcept;

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  std::string temporary_;  // a temporary's path, or empty
  bool unnamed_ = false;    // the temporary gets its name when it is closed
};

inline File::~File() { Discard(); }

inline File::File(File&& other) noexcept
    : handle_(other.handle_), size_(other.size_), temporary_(std::move(other.temporary_)), unnamed_(other.unnamed_) {
  other.handle_ = -1;
  other.temporary_.clear();
}

inline File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Discard();
    handle_ = other.handle_;
    size_ = other.size_;
    temporary_ = std::move(other.temporary_);
    unnamed_ = other.unnamed_;
    other.handle_ = -1;
    other.temporary_.clear();
  }
  return *this;
}

// Moves the file at `from` over `to` in one step: `to` is either the old
// file or the new one, never missing or partly written. On Windows an
// existing `to` keeps its attributes and access rights.
bool MoveOver(const std::string& from, const std::string& to, std::string& error);
void RemoveFile(const std::string& path) noexcept;
// Removes the files beside `target` named as its temporaries are (`target`,
// then `lead`, then `digits` hexadecimal digits) that no one holds open: those
// of a game that ended before its download did.
void RemoveAbandonedTemporaries(const std::string& target, const std::string& lead, std::size_t digits) noexcept;
// Names the file's present version (its size and modification time); the
// same text while the file is unchanged, "missing" when it cannot be read.
std::string FileVersion(const std::string& path);
// The text of the system's "no such file" reason.
std::string NoSuchFileText();
// The characters that end a folder's name in a path ("/", or "\\" and "/").
const char* PathSeparators();
// Whether the path is read from the current folder (or the current drive's).
bool IsRelativePath(const std::string& path);

// Adds the system's trusted root certificates to the store.
void AddSystemCertificates(X509_STORE* store);

// Copies up to length bytes at address of this process without risking a
// fault: the number copied, 0 with the reason when nothing there is readable.
std::size_t ReadOwnMemory(std::uintptr_t address, void* into, std::size_t length, std::string& error);

// Whether every page of the range is readable memory of this process, asked
// of the system without reading the range; false with the reason otherwise.
bool OwnMemoryReadable(std::uintptr_t address, std::size_t length, std::string& error);

// Whole seconds since 1970-01-01 UTC, with 64 bits on every build.
std::int64_t SystemUnixSeconds();

// Runs start, making the threads it starts with a stack of stackBytes where
// the system lets a library choose (see the README for where it does not).
void WithThreadStackSize(std::size_t stackBytes, const std::function<void()>& start);

}  // namespace os
