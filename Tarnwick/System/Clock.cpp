#include "Clock.h"

#include <atomic>

#include "OperatingSystem.h"

namespace {

std::atomic<std::int64_t (*)()> replacement{nullptr};

}  // namespace

std::int64_t UnixSeconds() {
  if (auto clock = replacement.load()) return clock();
  return os::SystemUnixSeconds();
}

void ReplaceClock(std::int64_t (*clock)()) { replacement.store(clock); }
