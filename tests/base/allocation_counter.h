#ifndef TESTS_BASE_ALLOCATION_COUNTER_H_
#define TESTS_BASE_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace brevanto_test {

// Heap allocations made by the calling thread since the program started (every operator new
// and malloc under the address sanitizer; every operator new otherwise).
int64_t ThreadAllocationCount();

}  // namespace brevanto_test

#endif  // TESTS_BASE_ALLOCATION_COUNTER_H_
