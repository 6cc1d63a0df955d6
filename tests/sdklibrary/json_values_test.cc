/*
 * Checks the helpers that read engine JSON leniently: conversions that saturate or fall back to
 * zero, and lookups that give null where nothing fits. Texts are parsed by Parse and handed to the
 * helpers, whose results are compared with literal values.
 */
#include "sdklibrary/json_values.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <string>
#include <vector>

#include "sdklibrary/websockets.h"

namespace {

// A failed parse marks the test as failed but does not stop it; the checks then go on with
// whatever `value` holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(brevantosdk::parseJson(value, text)) << text;
  return value;
}

// Engine numbers of any size and kind read without throwing, saturating at the target's range.
TEST(JsonValuesTest, NumbersSaturateAndOtherKindsReadAsZero) {
  // One JSON text and what each of the five converters must make of it.
  struct Case {
    const char* json;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
  };
  // 4294967296 is one more than UINT32_MAX, so both 32-bit results stop at their maximum while the
  // 64-bit ones hold it exactly. Fractions are cut toward zero: -2.9 gives -2, and 0 for the
  // unsigned types. Texts do not convert, not even "12".
  const std::vector<Case> cases = {
      {"7", 7, 7, 7, 7, 7.0},
      {"-1", -1, 0, -1, 0, -1.0},
      {"4294967296", INT32_MAX, UINT32_MAX, 4294967296LL, 4294967296ULL, 4294967296.0},
      {"9223372036854775807", INT32_MAX, UINT32_MAX, INT64_MAX, 9223372036854775807ULL,
       9223372036854775807.0},
      {"18446744073709551615", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX,
       18446744073709551615.0},
      {"-9223372036854775808", INT32_MIN, 0, INT64_MIN, 0, -9223372036854775808.0},
      {"2.9", 2, 2, 2, 2, 2.9},
      {"-2.9", -2, 0, -2, 0, -2.9},
      {"1e300", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 1e300},
      {"-1e300", INT32_MIN, 0, INT64_MIN, 0, -1e300},
      {"true", 1, 1, 1, 1, 1.0},
      {"\"12\"", 0, 0, 0, 0, 0.0},
      {"null", 0, 0, 0, 0, 0.0},
      {"[1]", 0, 0, 0, 0, 0.0},
      {"{\"a\":1}", 0, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    // The text is wrapped in an array and taken out again, so 7 is parsed as [7] and scalars and
    // containers take the same path.
    const Json::Value value = Parse(std::string("[") + c.json + "]")[0];
    EXPECT_EQ(brevantosdk::jsonToInt32(value), c.i32) << c.json;
    EXPECT_EQ(brevantosdk::jsonToUInt32(value), c.u32) << c.json;
    EXPECT_EQ(brevantosdk::jsonToInt64(value), c.i64) << c.json;
    EXPECT_EQ(brevantosdk::jsonToUInt64(value), c.u64) << c.json;
    // Compares within a few rounding steps, as a double cannot hold 9223372036854775807 exactly.
    EXPECT_DOUBLE_EQ(brevantosdk::jsonToDouble(value), c.d) << c.json;
  }
}

TEST(JsonValuesTest, TextsBoolsAndMembersOfAnyValue) {
  // A number reads as text ("5") and as a bool (non-zero is true), but the text "x" reads as false
  // and an object as empty text.
  const Json::Value payload = Parse(R"({"s":"x","n":5,"b":true,"o":{},"z":0})");
  EXPECT_EQ(brevantosdk::jsonToString(brevantosdk::jsonMember(payload, "s")), "x");
  EXPECT_EQ(brevantosdk::jsonToString(brevantosdk::jsonMember(payload, "n")), "5");
  EXPECT_EQ(brevantosdk::jsonToString(brevantosdk::jsonMember(payload, "o")), "");
  EXPECT_EQ(brevantosdk::jsonToString(brevantosdk::jsonMember(payload, "missing")), "");
  EXPECT_TRUE(brevantosdk::jsonToBool(brevantosdk::jsonMember(payload, "b")));
  EXPECT_TRUE(brevantosdk::jsonToBool(brevantosdk::jsonMember(payload, "n")));
  EXPECT_FALSE(brevantosdk::jsonToBool(brevantosdk::jsonMember(payload, "z")));
  EXPECT_FALSE(brevantosdk::jsonToBool(brevantosdk::jsonMember(payload, "s")));
  EXPECT_TRUE(brevantosdk::jsonHasMember(payload, "o"));
  EXPECT_FALSE(brevantosdk::jsonHasMember(payload, "missing"));

  // Members and elements of values that are not objects or arrays read as null.
  const Json::Value array = Parse(R"(["a",{"k":1}])");
  EXPECT_FALSE(brevantosdk::jsonHasMember(array, "k"));
  EXPECT_TRUE(brevantosdk::jsonMember(array, "k").isNull());
  EXPECT_TRUE(brevantosdk::jsonMember(Json::Value("text"), "k").isNull());
  EXPECT_EQ(brevantosdk::jsonToInt32(
                brevantosdk::jsonMember(brevantosdk::jsonElement(array, 1), "k")),
            1);
  // Index 2 is one past the end of the two-element array.
  EXPECT_TRUE(brevantosdk::jsonElement(array, 2).isNull());
  EXPECT_TRUE(brevantosdk::jsonElement(payload, 0).isNull());
}

}  // namespace
