// Heap counting for the benchmark program. The program replaces the global
// operator new and delete, and also malloc, calloc, realloc and free (which
// forward to the C library's own allocator), so the library's allocations are
// seen whether they go through C++ or C. Nothing is counted unless counting is
// switched on; then every thread's allocations count.
#pragma once

#include <cstdint>

namespace DispatchBench {

struct HeapCounts {
  std::uint64_t news = 0;     // operator new, any form
  std::uint64_t deletes = 0;  // operator delete of a non-null pointer, any form
  std::uint64_t mallocs = 0;  // malloc, calloc, realloc (operator new lands here too)
};

void StartCounting();
void StopCounting();
HeapCounts CurrentCounts();

// Counts between construction and Finish.
class CountingScope {
 public:
  CountingScope() : start_(CurrentCounts()) { StartCounting(); }
  ~CountingScope() { StopCounting(); }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

  // Allocations between Pause and Resume are not counted.
  void Pause() { StopCounting(); }
  void Resume() { StartCounting(); }

  HeapCounts Finish() {
    StopCounting();
    const HeapCounts end = CurrentCounts();
    return HeapCounts{end.news - start_.news, end.deletes - start_.deletes,
                      end.mallocs - start_.mallocs};
  }

 private:
  HeapCounts start_;
};

}  // namespace DispatchBench
