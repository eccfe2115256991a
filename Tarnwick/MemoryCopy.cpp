#include "MemoryCopy.h"

#include <new>

#include "OperatingSystem.h"

namespace {

// Reads length bytes at address into target; false with the reason when a
// part of them cannot be read.
bool ReadOwnMemory(std::uintptr_t address, std::uint8_t* target, std::size_t length,
                   std::string& error) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t got = os::ReadOwnMemory(address + done, target + done, length - done, error);
    if (got == 0) return false;
    done += got;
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
