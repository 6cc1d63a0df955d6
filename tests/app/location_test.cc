/*
 * Checks how two JSON locations are ranked by accuracy radius and how far apart they are in whole
 * kilometres. Both functions take loosely typed JSON, so the cases include text, missing fields
 * and null as well as numbers.
 */
#include "app/location.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <string>
#include <vector>

namespace brevanto {
namespace {

using brevanto_test::ParseJson;

TEST(LocationTest, AccuracyComparesRadiiAsUnsignedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A smaller radius gives -1. Fractions are cut off, so 20 equals 20.9, and -1 read as unsigned
  // becomes a huge number that exceeds even 100000.
  const std::vector<Case> cases = {
      {R"({"accuracyRadius":5})", R"({"accuracyRadius":50})", -1},
      {R"({"accuracyRadius":50})", R"({"accuracyRadius":5})", 1},
      {R"({"accuracyRadius":20})", R"({"accuracyRadius":20.9})", 0},
      {R"({})", R"({"accuracyRadius":10000})", 0},           // no radius counts as 10000
      {R"({"accuracyRadius":"5"})", R"({"accuracyRadius":9999})", 1},  // text is no radius
      {R"({"accuracyRadius":-1})", R"({"accuracyRadius":100000})", 1},  // negative: least accurate
      {"null", R"({"accuracyRadius":1})", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Location::compareAccuracy(ParseJson(c.a), ParseJson(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(LocationTest, DistanceIsGreatCircleKilometresTruncated) {
  const Json::Value paris = ParseJson(R"({"latitude":48.8566,"longitude":2.3522})");
  const Json::Value london = ParseJson(R"({"latitude":"51.5074","longitude":"-0.1278"})");  // text, as the service sends
  EXPECT_EQ(Location::distanceBetween(paris, paris), 0u);
  const uint64_t km = Location::distanceBetween(paris, london);
  EXPECT_GE(km, 340u);
  EXPECT_LE(km, 345u);
  EXPECT_EQ(Location::distanceBetween(london, paris), km);
  // Antipodes: half the earth's circumference on the formula's sphere.
  const uint64_t half = Location::distanceBetween(ParseJson(R"({"latitude":0,"longitude":0})"),
                                                  ParseJson(R"({"latitude":0,"longitude":180})"));
  // 180 degrees of 60 minutes, 1.1515 miles per minute and 1.609344 km per mile give about 20014.1
  // km. The tolerance of 1 leaves room for the truncation.
  EXPECT_NEAR(static_cast<double>(half), 180 * 60 * 1.1515 * 1.609344, 1.0);
  EXPECT_EQ(Location::distanceBetween(Json::Value(), Json::Value()), 0u) << "missing coordinates read as 0";
}

}  // namespace
}  // namespace brevanto
