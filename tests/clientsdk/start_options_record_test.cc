// The start options the application leaves for the tunnel host: only fresh, known, boolean
// options count, and reading them removes them.
#include "clientsdk/vpn/start_options_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/defaults_store.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace {

using brevanto::client::kStartOptionsKey;

TEST(StartOptionsRecordTest, OnlyFreshKnownBooleanOptionsAreTakenAndTheRecordGoes) {
  constexpr double kNow = 1'800'000'000;
  struct Case {
    const char* name;
    const char* stored;  // JSON, or null for nothing stored
    const char* taken;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing stored", nullptr, "{}"},
           {"fresh", R"({"options": {"uistarted": true, "suppressStartupConnect": true}, "writtenAt": 1799999990})",
            R"({"uistarted": true, "suppressStartupConnect": true})"},
           {"just under a minute", R"({"options": {"uistarted": false}, "writtenAt": 1799999940.5})",
            R"({"uistarted": false})"},
           {"a minute old", R"({"options": {"uistarted": true}, "writtenAt": 1799999940})", "{}"},
           {"far in the future", R"({"options": {"uistarted": true}, "writtenAt": 1900000000})", "{}"},
           {"unknown and non-boolean options",
            R"({"options": {"uistarted": 1, "suppressStartupConnect": "yes", "dnsServer": true}, "writtenAt": 1800000000})",
            "{}"},
           {"time as text", R"({"options": {"uistarted": true}, "writtenAt": "1800000000"})", "{}"},
           {"options no object", R"({"options": [true], "writtenAt": 1800000000})", "{}"},
           {"record no object", R"([1, 2])", "{}"},
       }) {
    SCOPED_TRACE(c.name);
    brevanto_test::TempDir dir;
    foundation::DefaultsStore defaults(dir.path(), "defaults");
    if (c.stored) {
      ASSERT_TRUE(defaults.set(kStartOptionsKey, brevanto_test::ParseJson(c.stored)));
    }
    ASSERT_TRUE(defaults.setBool("kept", true));
    EXPECT_EQ(brevanto::client::takeStartOptions(defaults, kNow), brevanto_test::ParseJson(c.taken));
    EXPECT_TRUE(defaults.get(kStartOptionsKey).isNull());
    EXPECT_EQ(defaults.getBool("kept"), true);
  }
}

TEST(StartOptionsRecordTest, WrittenOptionsAreTakenBack) {
  brevanto_test::TempDir dir;
  foundation::DefaultsStore defaults(dir.path(), "defaults");
  const Json::Value options = brevanto_test::ParseJson(R"({"uistarted": true})");
  ASSERT_TRUE(brevanto::client::writeStartOptions(defaults, options, 1000));
  EXPECT_EQ(brevanto::client::takeStartOptions(defaults, 1010), options);
  EXPECT_EQ(brevanto::client::takeStartOptions(defaults, 1010), Json::Value(Json::objectValue));
}

}  // namespace
