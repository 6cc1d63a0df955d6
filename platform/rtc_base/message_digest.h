#ifndef PLATFORM_RTC_BASE_MESSAGE_DIGEST_H_
#define PLATFORM_RTC_BASE_MESSAGE_DIGEST_H_

#include <string>

namespace rtc {

// Digest algorithm names.
extern const char DIGEST_MD5[];

// The digest of `input` under the named algorithm as lower-case hexadecimal digits; empty
// for an unknown algorithm.
std::string ComputeDigest(const std::string& alg, const std::string& input);

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_MESSAGE_DIGEST_H_
