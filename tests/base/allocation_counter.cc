#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace brevanto_test {
namespace {
thread_local int64_t allocations = 0;
}  // namespace

int64_t ThreadAllocationCount() { return allocations; }

}  // namespace brevanto_test

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns operator new; it reports every allocation to these hooks (declared by the
// sanitizer runtime's allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void OnMalloc(const volatile void*, size_t) { ++brevanto_test::allocations; }
void OnFree(const volatile void*) {}
[[maybe_unused]] const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace

#else
// Without the sanitizer the test program counts through its own global operator new; the
// other forms of new in the standard library call this one.
void* operator new(std::size_t size) {
  ++brevanto_test::allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
