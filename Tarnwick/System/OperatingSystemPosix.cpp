// Both must precede every include: they select glibc's 64-bit file offsets
// and 64-bit time, also on i386 where off_t and time_t have 32 bits.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // fallocate
#endif
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "OperatingSystem.h"

static_assert(sizeof(off_t) == 8, "files are read with 64-bit offsets");
static_assert(sizeof(timespec{}.tv_sec) == 8, "the clock must be read with 64-bit seconds");

namespace os {

namespace {

int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

std::string Reason() { return std::strerror(errno); }

}  // namespace

bool File::OpenForReading(const std::string& path, std::string& error) {
  std::string ignored;
  Close(ignored);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    error = Reason();
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return false;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool File::CreateTemporary(const std::string& path, const std::string& target, std::string& error,
                           bool& existed) {
  std::string ignored;
  Close(ignored);
  existed = false;
  struct stat replaced {};
  const bool hasTarget = ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  // Never wider than the target's until its permissions are set.
  const mode_t mode = hasTarget ? 0600 : 0666;
  if (::access(path.c_str(), F_OK) == 0) {
    existed = true;
    error = std::strerror(EEXIST);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    existed = errno == EEXIST;
    error = Reason();
    return false;
  }
  // Held while open: another game's sweep of abandoned files passes it by.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // The permission bits only: a set-user-ID bit never goes onto downloaded bytes.
  if (hasTarget) ::fchmod(fd, replaced.st_mode & 0777);
  handle_ = fd;
  size_ = 0;
  temporary_ = path;
  unnamed_ = unnamed;
  return true;
}

std::int64_t File::Read(void* into, std::size_t count, std::string& error) {
  for (;;) {
    const ssize_t got = ::read(Descriptor(handle_), into, count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = Reason();
    return got;
  }
}

bool File::SeekTo(std::uint64_t offset) {
  return ::lseek(Descriptor(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool File::WriteAll(const void* bytes, std::size_t count, std::string& error) {
  const char* from = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(Descriptor(handle_), from + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = Reason();
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool File::Reserve(std::uint64_t length, std::string& error) {
  struct statvfs disk {};
  if (::fstatvfs(Descriptor(handle_), &disk) == 0 &&
      static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < length) {
    error = std::strerror(ENOSPC);
    return false;
  }
  for (;;) {
    if (::fallocate(Descriptor(handle_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    error = Reason();
    return false;
  }
}

bool File::Close(std::string& error) {
  if (handle_ < 0) return true;
  const int fd = Descriptor(handle_);
  bool named = true;
  if (unnamed_) {
    // The file's name through the process's view of its descriptors (a link
    // of the descriptor itself needs a privilege that games lack).
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!named) error = Reason();
  }
  handle_ = -1;
  temporary_.clear();
  unnamed_ = false;
  if (::close(fd) != 0) {
    if (named) error = Reason();
    return false;
  }
  return named;
}

void File::Discard() noexcept {
  if (handle_ < 0) return;
  // An unnamed file goes with its descriptor; a named one is removed.
  if (!temporary_.empty() && !unnamed_) ::unlink(temporary_.c_str());
  ::close(Descriptor(handle_));
  handle_ = -1;
  temporary_.clear();
  unnamed_ = false;
}

bool MoveOver(const std::string& from, const std::string& to, std::string& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = Reason();
  return false;
}

void RemoveFile(const std::string& path) noexcept { ::unlink(path.c_str()); }

void RemoveAbandonedTemporaries(const std::string& target, const std::string& lead, std::size_t digits) noexcept {
  try {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + lead;
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string name = entry->d_name;
      if (name.size() != prefix.size() + digits || name.compare(0, prefix.size(), prefix) != 0 ||
          name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
        continue;
      const std::string path = folder + "/" + name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat status {};
      // A file a running download holds is locked.
      if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path.c_str());
      ::close(fd);
    }
    ::closedir(entries);
  } catch (...) {
  }
}

std::string FileVersion(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

std::string NoSuchFileText() { return std::strerror(ENOENT); }

const char* PathSeparators() { return "/"; }

bool IsRelativePath(const std::string& path) { return path.empty() || path[0] != '/'; }

void AddSystemCertificates(X509_STORE* store) { X509_STORE_set_default_paths(store); }

std::size_t ReadOwnMemory(std::uintptr_t address, void* into, std::size_t length, std::string& error) {
  for (;;) {
    iovec local{into, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      error = std::string("the memory at that address cannot be read (") +
              (got < 0 ? std::strerror(errno) : "nothing readable") + ")";
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

bool OwnMemoryReadable(std::uintptr_t address, std::size_t length, std::string& error) {
  if (length == 0) return true;
  if (length - 1 > UINTPTR_MAX - address) {
    error = "the memory at that address cannot be read (the range runs past the end of the address space)";
    return false;
  }
  // The system grants access page by page, so one byte of each page tells:
  // a read of many single bytes, one batch of pages per call.
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t last = address + (length - 1);
  constexpr std::size_t kBatch = 1024;  // the most iovecs a call takes (IOV_MAX)
  iovec remote[kBatch];
  char sink[kBatch];
  std::uintptr_t next = address;
  bool more = true;
  while (more) {
    std::size_t count = 0;
    while (more && count < kBatch) {
      remote[count++] = iovec{reinterpret_cast<void*>(next), 1};
      const std::uintptr_t following = (next & ~(page - 1)) + page;
      more = following != 0 && following <= last;  // 0: the last page of the address space
      next = following;
    }
    iovec local{sink, count};
    ssize_t got;
    do got = ::process_vm_readv(::getpid(), &local, 1, remote, count, 0);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(count)) continue;
    // The first page that failed gives its own reason.
    const std::size_t failed = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (ReadOwnMemory(reinterpret_cast<std::uintptr_t>(remote[failed].iov_base), sink, 1, error) == 0)
      return false;
    error = "the memory at that address cannot be read (nothing readable)";
    return false;
  }
  return true;
}

std::int64_t SystemUnixSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

void WithThreadStackSize(std::size_t stackBytes, const std::function<void()>& start) {
  // The HTTP library makes its threads with the process's default
  // attributes: the small stack is the default only meanwhile.
  pthread_attr_t previous, reduced;
  const bool saved = pthread_getattr_default_np(&previous) == 0;
  pthread_attr_init(&reduced);
  pthread_attr_setstacksize(&reduced, stackBytes);
  const bool changed = saved && pthread_setattr_default_np(&reduced) == 0;
  try {
    start();
  } catch (...) {
    if (changed) pthread_setattr_default_np(&previous);
    pthread_attr_destroy(&reduced);
    if (saved) pthread_attr_destroy(&previous);
    throw;
  }
  if (changed) pthread_setattr_default_np(&previous);
  pthread_attr_destroy(&reduced);
  if (saved) pthread_attr_destroy(&previous);
}

}  // namespace os
