#ifndef BASE_VERSION_UTIL_H_
#define BASE_VERSION_UTIL_H_

#include <string>

namespace brevanto {

// Fills out[0..n-1] from the dot-separated parts of `version`, each read as the C library's
// integer conversion reads it (leading digits; 0 when there are none). Returns true when n
// parts were filled (further parts are ignored); with fewer parts returns false and leaves
// the remaining numbers as they were. n must be at least 1.
bool ParseVersionString(const std::string& version, int n, int* out);

// Negative, 0 or positive as a is below, equal to or above b in its first n numbers; the
// result is the first non-zero difference a[i] - b[i] (clamped to int).
int CompareVersions(const int* a, const int* b, int n);

}  // namespace brevanto

#endif  // BASE_VERSION_UTIL_H_
