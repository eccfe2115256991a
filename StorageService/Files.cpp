// Object files with 64-bit offsets, also in a 32-bit build.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Internal.h"

namespace storage::detail {

File::~File() { Close(); }
// The moved-from object is left with -1, so a descriptor has one owner and is closed once.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::OpenRead(const std::filesystem::path& path) {
  File file;
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  return file;
}

File File::Create(const std::filesystem::path& path) {
  File file;
  // O_EXCL makes the call fail when the name exists, so Create cannot overwrite a file already
  // there.
  file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd_ < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  return file;
}

File File::OpenAppend(const std::filesystem::path& path) {
  File file;
  // Without O_CREAT a missing file is an error.
  file.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file.fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  return file;
}

void File::WriteAll(const char* data, std::size_t length) {
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte; a
  // length of 0 writes nothing.
  while (length > 0) {
    const ssize_t written = ::write(fd_, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("writing an object file: ") + std::strerror(errno));
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

long long File::ReadAt(std::uint64_t offset, char* data, std::size_t length) const {
  for (;;) {
    // pread leaves the file position alone, and it may return fewer bytes than asked.
    const ssize_t count = ::pread(fd_, data, length, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    return count;
  }
}

std::uint64_t File::Size() const {
  struct stat status {};
  // A failed fstat gives 0, which callers cannot tell from an empty file.
  if (::fstat(fd_, &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes, bool secret) {
  const std::filesystem::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());  // left by a process that stopped while writing it
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary.string() + ": " + std::strerror(errno));
  File file;
  file.fd_ = fd;
  file.WriteAll(bytes.data(), bytes.size());
  file.Close();
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + error.message());
  }
}

void EnsurePrivateFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) == 0 && (status.st_mode & 077) != 0) ::fchmod(fd, status.st_mode & 0700);
  ::close(fd);
}

std::int64_t NowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Splits the value into whole seconds and a rest: 1500 gives second 1 and 500, so
// "1970-01-01T00:00:01.500Z".
std::string FormatTime(std::int64_t milliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(milliseconds % 1000));
  return text;
}

}  // namespace storage::detail
