#include "rtc_base/message_digest.h"

#include <openssl/evp.h>

namespace rtc {

const char DIGEST_MD5[] = "md5";

std::string ComputeDigest(const std::string& alg, const std::string& input) {
  const EVP_MD* md = alg == DIGEST_MD5 ? EVP_md5() : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md || !EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace rtc
