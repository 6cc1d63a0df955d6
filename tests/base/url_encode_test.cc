/*
 * Checks the URL encoders and decoders in their string forms and in their caller-supplied buffer
 * forms. Tables of inputs fix which characters each variant escapes, how a short buffer cuts the
 * output and how broken escapes are decoded. A final round trip ties the decoders to the matching
 * encoders.
 */
#include "base/url_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brevanto {
namespace {

TEST(UrlEncodeTest, TextFormsEscapeTheirUnsafeCharacters) {
  struct Case {
    std::string text;
    const char* plus;       // UrlEncodeString
    const char* percent20;  // UrlEncodeStringWithoutEncodingSpaceAsPlus
    const char* unsafe;     // UrlEncodeStringForOnlyUnsafeChars
  };
  // The last form leaves / ? = : # and % alone, so escapes already in a URL are not escaped twice.
  // It also passes byte 0x7F through, which the other two escape.
  const std::vector<Case> cases = {
      {"a b", "a+b", "a%20b", "a%20b"},
      {"&", "%26", "%26", "%26"},
      {"/?=:#%", "%2F%3F%3D%3A%23%25", "%2F%3F%3D%3A%23%25", "/?=:#%"},
      {"-_.!~*'()", "-_.!~*'()", "-_.!~*'()", "-_.!~*'()"},
      {"\\\"^`<>[]{}", "%5C%22%5E%60%3C%3E%5B%5D%7B%7D", "%5C%22%5E%60%3C%3E%5B%5D%7B%7D",
       "%5C%22%5E%60%3C%3E%5B%5D%7B%7D"},
      {"Az09", "Az09", "Az09", "Az09"},
      {"\xC3\xA9\x7F\x01", "%C3%A9%7F%01", "%C3%A9%7F%01", "%C3%A9\x7F%01"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncodeString(c.text), c.plus) << c.text;
    EXPECT_EQ(UrlEncodeStringWithoutEncodingSpaceAsPlus(c.text), c.percent20) << c.text;
    EXPECT_EQ(UrlEncodeStringForOnlyUnsafeChars(c.text), c.unsafe) << c.text;
  }
}

TEST(UrlEncodeTest, BufferFormsNeverWriteBeyondTheirSize) {
  struct Case {
    const char* source;
    unsigned size;
    const char* written;
  };
  // The size includes the terminator, and an escape is written whole or not at all: "%" needs 3 +
  // 1 = 4 bytes. Output stops at the first character that does not fit, so "a%b" in 4 bytes gives
  // "a", although the b alone would still have fitted.
  const std::vector<Case> cases = {
      {"%", 4, "%25"}, {"%", 3, ""},     {"a", 1, ""},    {"a", 2, "a"},
      {"ab", 2, "a"},  {"a%b", 4, "a"},  {"a%b", 5, "a%25"}, {"a%b", 6, "a%25b"}, {"a b", 4, "a+b"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // The fill turns the byte just past the given size into a marker that any overrun would
    // change.
    std::memset(buffer, '#', sizeof(buffer));
    const unsigned length = UrlEncode(c.source, buffer, c.size);
    EXPECT_EQ(length, std::strlen(c.written)) << c.source << " into " << c.size;
    EXPECT_STREQ(buffer, c.written) << c.source << " into " << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
  }
  // With size 0 there is no room even for the terminator, so nothing may be written.
  char untouched = '#';
  EXPECT_EQ(UrlEncode("abc", &untouched, 0), 0u);
  EXPECT_EQ(untouched, '#');

  char buffer[16];
  EXPECT_EQ(UrlEncodeWithoutEncodingSpaceAsPlus("a b", buffer, sizeof(buffer)), 5u);
  EXPECT_STREQ(buffer, "a%20b");
  EXPECT_EQ(UrlEncodeOnlyUnsafeChars("a/b c", buffer, sizeof(buffer)), 7u);
  EXPECT_STREQ(buffer, "a/b%20c");
}

TEST(UrlDecodeTest, DecodesEscapesAndMarksBrokenOnes) {
  struct Case {
    const char* source;
    const char* plus_as_space;
    const char* plus_kept;
  };
  // A broken escape turns only its percent sign into a question mark, and decoding resumes at the
  // very next character: in "%%41" the second percent still starts a good escape. An escaped plus
  // stays a plus in both forms, and a decoded zero byte ends the result.
  const std::vector<Case> cases = {
      {"a%20b", "a b", "a b"},
      {"%41%6a%6A", "Ajj", "Ajj"},
      {"a+b", "a b", "a+b"},
      {"%zz1", "?zz1", "?zz1"},
      {"%4g", "?4g", "?4g"},
      {"%", "?", "?"},
      {"x%4", "x?4", "x?4"},
      {"%%41", "?A", "?A"},
      {"%2B", "+", "+"},
      {"a%00b", "a", "a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlDecodeString(c.source), c.plus_as_space) << c.source;
    EXPECT_EQ(UrlDecodeStringWithoutEncodingSpaceAsPlus(c.source), c.plus_kept) << c.source;
  }

  // The decoders take no size, so the buffer must be large enough beforehand; the source length
  // plus a terminator suffices here, as an escape shrinks from three characters to one.
  char buffer[8];
  EXPECT_EQ(UrlDecode("a+%41", buffer), 3u);
  EXPECT_STREQ(buffer, "a A");
  EXPECT_EQ(UrlDecodeWithoutEncodingSpaceAsPlus("a+%41", buffer), 3u);
  EXPECT_STREQ(buffer, "a+A");
}

TEST(UrlDecodeTest, DecodingUndoesEncoding) {
  std::string all;
  // Starts at 1 because a decoded zero byte would end the text. The counter is an int, since an
  // unsigned char could never reach 256 and end the loop.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(UrlDecodeString(UrlEncodeString(all)), all);
  EXPECT_EQ(UrlDecodeStringWithoutEncodingSpaceAsPlus(UrlEncodeStringWithoutEncodingSpaceAsPlus(all)),
            all);
}

}  // namespace
}  // namespace brevanto
