#include "MemoryCopy.h"

#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace {

// Reads length bytes at address into target; false with the reason when a
// part of them cannot be read.
bool ReadOwnMemory(std::uintptr_t address, std::uint8_t* target, std::size_t length,
                   std::string& error) {
  std::size_t done = 0;
  while (done < length) {
#ifdef _WIN32
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address + done),
                           target + done, length - done, &got) ||
        got == 0) {
      error = "the memory at that address cannot be read";
      return false;
    }
#else
    iovec local{target + done, length - done};
    iovec remote{reinterpret_cast<void*>(address + done), length - done};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = std::string("the memory at that address cannot be read (") +
              (got < 0 ? std::strerror(errno) : "nothing readable") + ")";
      return false;
    }
#endif
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool CopyOwnMemory(std::uintptr_t address, std::size_t length, std::vector<std::uint8_t>& bytes,
                   std::string& error) {
  // The whole range is tried through a small buffer first, so that a length
  // running past the game's memory is refused without reserving that much
  // (in a 32-bit process such a reservation may not even fail cleanly).
  std::uint8_t probe[64 * 1024];
  for (std::size_t done = 0; done < length; done += sizeof probe) {
    const std::size_t step = length - done < sizeof probe ? length - done : sizeof probe;
    if (!ReadOwnMemory(address + done, probe, step, error)) return false;
  }
  try {
    bytes.assign(length, 0);
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory for a copy of that length";
    return false;
  }
  return ReadOwnMemory(address, bytes.data(), length, error);
}
