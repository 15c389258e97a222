/*
 * Replaces glibc's malloc family with functions that add one to a shared atomic counter and
 * forward to glibc's own entry points. C and C++ code that allocates through these symbols is
 * therefore counted alike. Where the platform check fails, the replacements are left out and the
 * count stays at 0.
 */
#include "tests/allocation_counter.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32) || !defined(__GLIBC__)
#define BRISAN_COUNT_ALLOCATIONS 0
#else
#define BRISAN_COUNT_ALLOCATIONS 1
#endif

namespace {
// Constant-initialized, so allocations made by static constructors in other units are counted too.
std::atomic<size_t> allocations{0};
}

#if BRISAN_COUNT_ALLOCATIONS
// glibc lets the program replace malloc and friends; forward to its own.
extern "C" {
// free needs no replacement, since the blocks still come from glibc's own heap.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(bytes);
}
void* calloc(size_t count, size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, bytes);
}
void* realloc(void* pointer, size_t bytes) {
  // Counts once even if the block is resized in place.
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, bytes);
}
void* memalign(size_t alignment, size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, bytes);
}
void* aligned_alloc(size_t alignment, size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, bytes);
}
int posix_memalign(void** result, size_t alignment, size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *result = __libc_memalign(alignment, bytes);
  return *result ? 0 : 12;
}
}
#endif

namespace brisan_test {

bool AllocationCountingAvailable() { return BRISAN_COUNT_ALLOCATIONS != 0; }

size_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace brisan_test
