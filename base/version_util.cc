#include "base/version_util.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace brevanto {
namespace {

int ClampToInt(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool ParseVersionString(const std::string& version, int n, int* out) {
  if (n < 1 || out == nullptr) return false;
  size_t start = 0;
  for (int i = 0;; ++i) {
    // strtoll stops at the "." itself; the value is clamped where atoi would overflow.
    out[i] = ClampToInt(std::strtoll(version.c_str() + start, nullptr, 10));
    if (i + 1 == n) return true;
    const size_t dot = version.find('.', start);
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
}

int CompareVersions(const int* a, const int* b, int n) {
  for (int i = 0; i < n; ++i) {
    const int64_t difference = static_cast<int64_t>(a[i]) - b[i];
    if (difference != 0) return ClampToInt(difference);
  }
  return 0;
}

}  // namespace brevanto
