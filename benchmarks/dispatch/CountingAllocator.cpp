/*
 * Replaces the program's C and C++ allocation functions with ones that count and then forward to
 * the C library. One switch and three atomic counters are shared by all threads; the counters only
 * grow and are never reset, so a caller takes the difference of two CurrentCounts. Plain operator
 * new goes through the malloc below and so raises two counters, while the aligned form bypasses it
 * and raises both itself.
 */
#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
// The C library's own entry points. Calling malloc from the replacement malloc would recurse
// without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Constant-initialized, so they are ready even for allocations made before main by other static
// initializers.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> newCount{0};
std::atomic<std::uint64_t> deleteCount{0};
std::atomic<std::uint64_t> mallocCount{0};

inline void Count(std::atomic<std::uint64_t>& counter) {
  // Relaxed order is enough because the counters guard no other data. A thread that read the
  // switch just before StopCounting may still add its one.
  if (counting.load(std::memory_order_relaxed)) counter.fetch_add(1, std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
  Count(newCount);
  // malloc(0) may answer null, which would look like a failure below; one byte gives a distinct
  // block.
  if (size == 0) size = 1;
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  Count(newCount);
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Count(newCount);
  // No call to malloc follows that would count this block, so it is counted here.
  Count(mallocCount);
  void* block = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* block) noexcept {
  // Deleting null does nothing and is not counted, so deletes can be compared with news.
  if (block == nullptr) return;
  Count(deleteCount);
  // Fits aligned blocks too, as free accepts what memalign returned.
  std::free(block);
}

}  // namespace

namespace DispatchBench {

void StartCounting() { counting.store(true, std::memory_order_seq_cst); }
void StopCounting() { counting.store(false, std::memory_order_seq_cst); }

HeapCounts CurrentCounts() {
  return HeapCounts{newCount.load(), deleteCount.load(), mallocCount.load()};
}

}  // namespace DispatchBench

// The C allocator, forwarded to the C library's implementation.
extern "C" {

void* malloc(std::size_t size) {
  Count(mallocCount);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Count(mallocCount);
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  // Counts each call, whether or not the block grows or moves.
  Count(mallocCount);
  return __libc_realloc(block, size);
}

// Not counted: the deletes figure covers operator delete only.
void free(void* block) { __libc_free(block); }

}  // extern "C"

// The C++ allocator.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
// The size and alignment arguments are dropped in these forms, because free needs only the
// pointer.
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Release(block); }
