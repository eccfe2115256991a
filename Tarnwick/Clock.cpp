// Both must precede every include: they select glibc's 64-bit time interface.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <time.h>

#include <atomic>

#include "Clock.h"

static_assert(sizeof(timespec{}.tv_sec) == 8, "the clock must be read with 64-bit seconds");

namespace {

std::atomic<std::int64_t (*)()> replacement{nullptr};

}  // namespace

std::int64_t UnixSeconds() {
  if (auto clock = replacement.load()) return clock();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

void ReplaceClock(std::int64_t (*clock)()) { replacement.store(clock); }
