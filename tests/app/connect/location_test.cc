#include "app/connect/location.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;

TEST(LocationTest, AccuracyComparesRadiiAsUnsignedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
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
  EXPECT_NEAR(static_cast<double>(half), 180 * 60 * 1.1515 * 1.609344, 1.0);
  EXPECT_EQ(Location::distanceBetween(Json::Value(), Json::Value()), 0u) << "missing coordinates read as 0";
  // One degree of latitude on one meridian.
  EXPECT_EQ(Location::distanceBetween(ParseJson(R"({"latitude":10,"longitude":7})"),
                                      ParseJson(R"({"latitude":11,"longitude":7})")),
            111u);
}

TEST(LocationTest, EqualPointsAndUnparsableCoordinatesGiveAFiniteDistance) {
  // Points whose cosine rounds past 1, and coordinates that parse to no finite number.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"latitude":37.7749,"longitude":-122.4194})", R"({"latitude":37.7749,"longitude":-122.4194})"},
      {R"({"latitude":"51.50740001","longitude":"-0.1278"})", R"({"latitude":"51.50740001","longitude":"-0.1278"})"},
      {R"({"latitude":"nan","longitude":"inf"})", R"({"latitude":0,"longitude":0})"},
      {R"({"latitude":"1e999","longitude":"-1e999"})", R"({"latitude":0,"longitude":0})"},
      {R"({"latitude":"north","longitude":true})", R"({"latitude":0,"longitude":0})"},
  };
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(Location::distanceBetween(ParseJson(a), ParseJson(b)), 0u) << a;
  }
}

TEST(LocationTest, HugeAndFractionalRadiiSaturateInsteadOfWrapping) {
  EXPECT_EQ(Location::compareAccuracy(ParseJson(R"({"accuracyRadius":1e300})"),
                                      ParseJson(R"({"accuracyRadius":18446744073709551615})")),
            0);
  EXPECT_EQ(Location::compareAccuracy(ParseJson(R"({"accuracyRadius":-1e300})"),
                                      ParseJson(R"({"accuracyRadius":1e300})")),
            -1)
      << "a hugely negative radius wraps to the middle of the unsigned range";
  EXPECT_EQ(Location::compareAccuracy(ParseJson(R"({"accuracyRadius":-0.5})"), ParseJson(R"({"accuracyRadius":1})")),
            -1)
      << "-0.5 truncates to 0";
}

// A location object on a fake clock with its own settings store, recording what it announces.
class LocationObjectTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  LocationObjectTest() { settings::Instance(dir_.File("settings.txt")); }
  ~LocationObjectTest() override {
    location_.reset();
    settings::Deinit();
  }

  void Make() {
    location_ = std::make_unique<Location>(settings::Instance());
    location_->SignalUserLocation.connect(this, &LocationObjectTest::OnUser);
    location_->SignalGeoipRequest.connect(this, &LocationObjectTest::OnRequest);
  }
  void OnUser(Json::Value location) { announced_.push_back(location); }
  void OnRequest() { ++requests_; }

  static Json::Value Place(double latitude, double longitude, double radius, const char* country) {
    Json::Value place(Json::objectValue);
    place["latitude"] = latitude;
    place["longitude"] = longitude;
    place["accuracyRadius"] = radius;
    place["countryCode"] = country;
    return place;
  }
  Json::Value Cache() {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    return (*store)[brevantosettings::GEOIP_LOCATION_CACHE];
  }

  brevanto_test::TempDir dir_;
  rtc::ScopedFakeClock clock_;
  std::unique_ptr<Location> location_;
  std::vector<Json::Value> announced_;
  int requests_ = 0;
};

TEST_F(LocationObjectTest, ANewGeoipAnswerReplacesTheCurrentOneByAccuracyDistanceAndCountry) {
  struct Case {
    const char* name;
    Json::Value offered;
    bool taken;
  };
  const Json::Value current = Place(45, 5, 10, "FR");
  const std::vector<Case> cases = {
      {"radius 50 is taken at once", Place(45.01, 5, 50, "FR"), true},
      {"radius 51 within its radius is not", Place(45.01, 5, 51, "FR"), false},
      {"less accurate, far, same country in other case", Place(48, 2, 51, "fr"), false},
      {"less accurate, far, another country", Place(50.8, 4.3, 51, "BE"), true},
      {"less accurate, near, another country", Place(45.01, 5, 5000, "CH"), false},
      {"equally accurate", Place(10, 10, 10, "XX"), true},
      {"more accurate", Place(10, 10, 9, "XX"), true},
  };
  for (const Case& c : cases) {
    location_.reset();
    Make();
    location_->setGeoipLocation(current, "geoip");
    announced_.clear();
    location_->setGeoipLocation(c.offered, "geoip");
    ASSERT_EQ(announced_.size(), 1u) << c.name << ": a kept answer is announced too";
    const Json::Value used = location_->getUsedLocation();
    EXPECT_EQ(used["latitude"] == c.offered["latitude"], c.taken) << c.name << ": " << used.toStyledString();
    EXPECT_EQ(used["locationSource"].asString(), "geoip") << c.name;
  }
}

TEST_F(LocationObjectTest, AnInvalidAnswerChangesNothingButEndsTheWait) {
  Make();
  clock_.AdvanceTimeMillis(Location::kLookupIntervalWithoutMs + 1);
  EXPECT_EQ(location_->hasUserLocation(), 1);
  EXPECT_EQ(location_->hasUserLocation(), 1) << "still waiting";
  EXPECT_EQ(requests_, 1) << "one lookup while waiting";

  brevanto_test::LogCapture log(rtc::LS_ERROR);
  for (const char* invalid : {"null", "[1,2]", R"({"latitude":1})", R"({"latitude":1,"longitude":null})"}) {
    location_->setGeoipLocation(ParseJson(invalid), "geoip");
  }
  EXPECT_TRUE(announced_.empty());
  EXPECT_EQ(location_->hasUserLocation(), 2) << "no location and no lookup due";
  EXPECT_TRUE(log.Contains("got through hasUserLocation without a location"));
  EXPECT_EQ(requests_, 1);

  clock_.AdvanceTimeMillis(Location::kLookupIntervalWithoutMs + 1);
  EXPECT_EQ(location_->hasUserLocation(), 1);
  EXPECT_EQ(requests_, 2);
  location_->resetRequestState();
  clock_.AdvanceTimeMillis(1);
  EXPECT_EQ(location_->hasUserLocation(), 2) << "sign-out ends the wait; the next lookup is not due yet";
}

TEST_F(LocationObjectTest, AValidGeoipLocationIsLookedUpAgainHourly) {
  Make();
  location_->setGeoipLocation(Place(1, 2, 20, "US"), "geoip");
  EXPECT_EQ(Cache()["lastRequest"].asInt64(), rtc::TimeMillis()) << "an accepted answer is cached with its time";
  clock_.AdvanceTimeMillis(Location::kLookupIntervalWithMs);
  EXPECT_EQ(location_->hasUserLocation(), 0);
  EXPECT_EQ(requests_, 0);
  clock_.AdvanceTimeMillis(1);
  EXPECT_EQ(location_->hasUserLocation(), 0);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(location_->hasUserLocation(), 0);
  EXPECT_EQ(requests_, 1);
}

TEST_F(LocationObjectTest, TheCacheIsRestoredWithoutMovingTheLookupTime) {
  struct Case {
    int64_t cached_request;
    bool lookup_due;
  };
  // The clock stands at 1000000 + 3700000; a cached time in the future is not taken.
  for (const Case& c : std::vector<Case>{{1200000, false}, {9000000, true}}) {
    Json::Value cache = Place(3, 4, 20, "DE");
    cache["lastRequest"] = static_cast<Json::Int64>(c.cached_request);
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (*store)[brevantosettings::GEOIP_LOCATION_CACHE] = cache;
    }
    rtc::ScopedFakeClock clock(1000000 + 3700000);
    Make();
    EXPECT_EQ(location_->getUsedLocation()["locationSource"].asString(), "geoipCache");
    EXPECT_EQ(Cache(), cache) << "the restored cache is not written again";
    requests_ = 0;
    EXPECT_EQ(location_->hasUserLocation(), 0);
    EXPECT_EQ(requests_, c.lookup_due ? 1 : 0) << c.cached_request;
    location_.reset();
  }
}

TEST_F(LocationObjectTest, AFakeLocationWinsAndAnInvalidOneKeepsIt) {
  Make();
  location_->setSecondaryLocation(Place(7, 8, 30, "NL"), "directory");
  location_->setFakeLocation(Place(1, 1, 30, "JP"), "fake");
  location_->setFakeLocation(ParseJson(R"({"latitude":"x"})"), "fake");
  location_->setSecondaryLocation(Json::Value("text"), "directory");
  EXPECT_EQ(location_->getUsedCountry(), "JP");
  clock_.AdvanceTimeMillis(Location::kLookupIntervalWithMs * 2);
  EXPECT_EQ(location_->hasUserLocation(), 0);
  EXPECT_EQ(requests_, 0) << "no lookup while a fake location is in use";

  const Json::Value user = location_->getUserLocation();
  EXPECT_EQ(user["locationSource"].asString(), "fake");
  EXPECT_EQ(user["secondaryLocation"]["countryCode"].asString(), "NL");
  EXPECT_TRUE(user["geoipLocation"].isNull());
  EXPECT_EQ(user["countryCode"].asString(), "JP");
}

TEST_F(LocationObjectTest, TheUsedCountryFallsBackToTheSnakeCaseKey) {
  struct Case {
    const char* directory;
    const char* country;
  };
  const std::vector<Case> cases = {
      {R"({"latitude":1,"longitude":1,"countryCode":"Se","country_code":"NO"})", "Se"},
      {R"({"latitude":1,"longitude":1,"country_code":"NO"})", "NO"},
      {R"({"latitude":1,"longitude":1})", ""},
  };
  for (const Case& c : cases) {
    Make();
    location_->setSecondaryLocation(ParseJson(c.directory), "directory");
    EXPECT_EQ(location_->getUsedCountry(), c.country) << c.directory;
    EXPECT_EQ(location_->getUserLocation()["countryCode"].asString(), c.country);
  }
  Make();
  EXPECT_EQ(location_->getUsedCountry(), "");
  EXPECT_TRUE(location_->getUsedLocation().isNull());
  EXPECT_TRUE(location_->getUserLocation().isObject());
}

}  // namespace
}  // namespace brevanto
