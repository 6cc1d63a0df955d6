// Replaces the program's operator new with a counting one, and OpenSSL's allocator on request;
// linked into the benchmarks that report "allocs".

#include "bench/support/allocation_counter.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_allocations{0};

void* CountedMalloc(size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* CountedRealloc(void* p, size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void PlainFree(void* p, const char*, int) { std::free(p); }

}  // namespace

namespace brevanto_bench {

int64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

bool CountOpenSslAllocations() { return CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, PlainFree) == 1; }

}  // namespace brevanto_bench

// GCC takes the free() below for a mismatch with operator new once it inlines both here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
