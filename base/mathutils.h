#ifndef BASE_MATHUTILS_H_
#define BASE_MATHUTILS_H_

// Guards for counter arithmetic in statistics reports: a difference of counters never wraps
// into a huge value when a counter was reset in between.

#include <cmath>
#include <cstdint>

namespace brevanto {

// a - b, or 0 when b is greater than a.
inline uint32_t UInt32CheckSubtract(uint32_t a, uint32_t b) { return b > a ? 0 : a - b; }
inline uint64_t UInt64CheckSubtract(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }
// a - b, or 0 when b is greater than a; a difference beyond the type's range saturates.
inline int64_t Int64CheckSubtract(int64_t a, int64_t b) {
  if (b > a) return 0;
  int64_t difference;
  return __builtin_sub_overflow(a, b, &difference) ? INT64_MAX : difference;
}
// a + b, or UINT64_MAX when that overflows.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// True when |a - b| is strictly below the tolerance.
inline bool DoubleApproxEqual(double a, double b, double tolerance) { return std::fabs(a - b) < tolerance; }

}  // namespace brevanto

#endif  // BASE_MATHUTILS_H_
