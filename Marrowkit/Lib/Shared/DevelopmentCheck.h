// Development checks: a check that fails reports a programming fault (its
// condition, its message and the source file and line) on stderr and stops
// the program. They guard conditions that correct callers never break.
#pragma once

namespace Marrowkit {

[[noreturn]] void DevelopmentCheckFailed(const char* condition, const char* message,
                                         const char* file, int line) noexcept;

}  // namespace Marrowkit

#define MK_DEVELOPMENT_CHECK(condition, message)                                     \
  do {                                                                              \
    if (!(condition)) ::Marrowkit::DevelopmentCheckFailed(#condition, message, __FILE__, __LINE__); \
  } while (false)
