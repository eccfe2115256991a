#include "MemoryCopy.h"

#include <new>

#include "OperatingSystem.h"

bool CopyOwnMemory(std::uintptr_t address, std::size_t length, std::unique_ptr<std::uint8_t[]>& bytes,
                   std::string& error) {
  // The system is asked first whether the whole range is readable, so that a
  // length running past the game's memory is refused without reserving that
  // much (in a 32-bit process such a reservation may not even fail cleanly).
  if (!os::OwnMemoryReadable(address, length, error)) return false;
  // Not cleared: the copy fills every byte.
  bytes.reset(new (std::nothrow) std::uint8_t[length == 0 ? 1 : length]);
  if (!bytes) {
    error = "there is not enough memory for a copy of that length";
    return false;
  }
  // The copy is itself checked: the game may have changed its memory since.
  for (std::size_t done = 0; done < length;) {
    const std::size_t got = os::ReadOwnMemory(address + done, bytes.get() + done, length - done, error);
    if (got == 0) return false;
    done += got;
  }
  return true;
}
