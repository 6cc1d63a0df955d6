#include "base/string_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StringUtilsTest, TrimsOnlyCLocaleWhiteSpace) {
  struct Case {
    std::string text;
    std::string left, right, both;
  };
  const std::vector<Case> cases = {
      {" \t\n\v\f\r", "", "", ""},
      {"", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      // Bytes of 0x80 and above (a UTF-8 no-break space) are not white space.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {std::string("\0 x", 3), std::string("\0 x", 3), std::string("\0 x", 3), std::string("\0 x", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ltrim(c.text), c.left);
    EXPECT_EQ(rtrim(c.text), c.right);
    EXPECT_EQ(trim(c.text), c.both);
  }
}

TEST(StringUtilsTest, LowerReverseAndHex) {
  EXPECT_EQ(toLower("ExAmPle.COM-\xC3\x89"), "example.com-\xC3\x89");
  EXPECT_EQ(reverse("abc"), "cba");
  EXPECT_EQ(reverse(""), "");
  EXPECT_EQ(asciiToHex("abc"), "616263");
  EXPECT_EQ(asciiToHex("\xE9"), "e9");
  EXPECT_EQ(asciiToHex(std::string("\0\xFF", 2)), "00ff");
}

TEST(StringUtilsTest, HexDigitValueReadsEitherCaseAndRejectsTheRest) {
  struct Case { char c; int value; };
  for (const Case& c : std::vector<Case>{{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\0', -1}, {'\xFF', -1}})
    EXPECT_EQ(hexDigitValue(c.c), c.value) << int{static_cast<unsigned char>(c.c)};
}

TEST(StringUtilsTest, MasksAddressesAndLeavesOtherTexts) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.x"},
      {"192.168.100.254", "192.168.100.x"},
      {"2001:db8:00a:1::5", "2001:db8:a:x:x:x:x:x"},
      {"::1", "0:0:0:x:x:x:x:x"},
      {"example.com", "example.com"},
      {"10.0.0", "10.0.0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToSensitiveIPString(c.text), c.masked) << c.text;
}

TEST(StringUtilsTest, IsUtf8FollowsRfc3629) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},                // U+20AC
      {"\xF0\x9F\x98\x80", true},            // U+1F600
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},                // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},                // U+E000, just above them
      {"caf\xC3", false},                    // ends inside a sequence
      {"\xE2\x82", false},
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xED\xA0\x80", false},               // U+D800, a surrogate
      {"\xC0\xAF", false},                   // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},               // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},           // overlong four-byte form
      {"\x80", false},                       // stray continuation byte
      {"a\xBF" "b", false},
      {"\xC3\xA9\xA9", false},               // one continuation byte too many
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isUtf8(c.text), c.valid) << asciiToHex(c.text);
}

TEST(StringUtilsTest, IsAsciiLooksAtEveryByte) {
  EXPECT_TRUE(isAscii(""));
  EXPECT_TRUE(isAscii(std::string("\x7f\0", 2)));
  EXPECT_FALSE(isAscii("\x80"));
  EXPECT_FALSE(isAscii(std::string(100, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(isAscii("\xC3\xA9" + std::string(100, 'a')));
}

TEST(StringUtilsTest, WideConversionsRoundTripAndReplaceMalformedInput) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::wstring wide = utf8ToWide(text);
  EXPECT_EQ(wide, (std::wstring{L'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(wideToUtf8(wide), text);

  EXPECT_EQ(utf8ToWide("a\xC3" "b"), (std::wstring{L'a', 0xFFFD, L'b'}));
  EXPECT_EQ(utf8ToWide("\xE2\x82"), (std::wstring{0xFFFD}));
  EXPECT_EQ(utf8ToWide("\xFF" "x"), (std::wstring{0xFFFD, L'x'}));
  EXPECT_EQ(wideToUtf8(std::wstring{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
