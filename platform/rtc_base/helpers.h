#ifndef PLATFORM_RTC_BASE_HELPERS_H_
#define PLATFORM_RTC_BASE_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

// Cryptographically random values from the kernel (getrandom).
bool CreateRandomBytes(void* out, size_t len);
// `len` characters from [A-Za-z0-9+/].
std::string CreateRandomString(size_t len);
// `len` characters from `table`.
bool CreateRandomString(size_t len, const std::string& table, std::string* str);
// A version-4 UUID in lower-case "8-4-4-4-12" form.
std::string CreateRandomUuid();
uint32_t CreateRandomId();
uint64_t CreateRandomId64();
// Non-zero.
uint32_t CreateRandomNonZeroId();
// In [0, 1).
double CreateRandomDouble();

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_HELPERS_H_
