#include "base/md4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace brevanto {
namespace {

std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", d[i]);
    s += buf;
  }
  return s;
}

std::string Md4Hex(const std::string& text) {
  uint8_t digest[Md4::kDigestLength];
  Md4::Digest(text.data(), text.size(), digest);
  return Hex(digest, sizeof(digest));
}

// The test suite of RFC 1320, appendix A.5.
TEST(Md4Test, MatchesTheRfcTestSuite) {
  struct Case {
    std::string input, digest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
           {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
           {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
           {"message digest", "d9130a8164549fe818874806e1c7014b"},
           {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "e33b4ddc9c38f2199c3e7b164fcc0536"},
       })
    EXPECT_EQ(Md4Hex(c.input), c.digest) << '"' << c.input << '"';
}

// Block and padding boundaries: 55, 56, 63, 64 and 65 bytes fed in uneven pieces give the
// one-shot digest.
TEST(Md4Test, PiecewiseUpdatesGiveTheOneShotDigest) {
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 200u}) {
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    Md4 md4;
    for (size_t at = 0, step = 1; at < length; at += step, step = step * 2 + 1)
      md4.Update(text.data() + at, std::min(step, length - at));
    uint8_t digest[Md4::kDigestLength];
    md4.Final(digest);
    EXPECT_EQ(Hex(digest, sizeof(digest)), Md4Hex(text)) << length;
  }
}

}  // namespace
}  // namespace brevanto
