#ifndef BENCH_SUPPORT_ALLOCATION_COUNTER_H_
#define BENCH_SUPPORT_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace brevanto_bench {

// Heap allocations the program has made so far, on every thread: each operator new, and each
// allocation OpenSSL makes once CountOpenSslAllocations() succeeded.
int64_t AllocationCount();

// Counts OpenSSL's allocations too. OpenSSL takes the counting allocator only before its own
// first allocation, so a program calls this while it starts; false when it came too late.
bool CountOpenSslAllocations();

}  // namespace brevanto_bench

#endif  // BENCH_SUPPORT_ALLOCATION_COUNTER_H_
