/*
 * Prints a failed check's condition, message and source position to stderr, flushes them ahead of
 * the abort, and never returns.
 */
#include "DevelopmentCheck.h"

#include <cstdio>
#include <cstdlib>

namespace Marrowkit {

void DevelopmentCheckFailed(const char* condition, const char* message, const char* file,
                            int line) noexcept {
  std::fprintf(stderr, "Development check failed: %s\n  %s\n  File: %s, line %d\n", condition,
               message, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Marrowkit
