#include "rtc_base/message_digest.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(MessageDigestTest, Md5IsLowerCaseHex) {
  EXPECT_EQ(ComputeDigest(DIGEST_MD5, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ComputeDigest(DIGEST_MD5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ComputeDigest("sha-0", "abc"), "");
}

}  // namespace
}  // namespace rtc
