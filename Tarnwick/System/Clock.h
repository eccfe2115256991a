// The wall clock the login's token is stamped with.
#pragma once

#include <cstdint>

// Whole seconds since 1970-01-01 UTC, read through the 64-bit time interface
// also where time_t has 32 bits (the i386 build), so it holds past 2038.
std::int64_t UnixSeconds();

// Puts another clock in place of the system's (null restores it); for tests.
void ReplaceClock(std::int64_t (*clock)());
