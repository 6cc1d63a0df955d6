// The dish statistics producer of this build: dummy records and maps, the dish rules, action
// lists and checks, clearing, and the ready messages.

#include "net/starlink/starlink_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

NetworkDataList Adapters(const std::vector<std::string>& guids) {
  NetworkDataList list;
  for (const std::string& guid : guids) {
    NetworkData data;
    data.guid = guid;
    list.push_back(data);
  }
  return list;
}

NetworkData Adapter(const std::string& guid) { return Adapters({guid}).front(); }

// Stores records as a fetch would and announces as a fetch ends.
class TestStarlinkStats : public StarlinkStats {
 public:
  using StarlinkStats::AnnounceStatsReady;
  using StarlinkStats::StoreObstructionMap;
  using StarlinkStats::StoreStats;
};

// Counts the messages it receives, by id.
class Receiver : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override { received.push_back(msg->message_id); }
  std::vector<uint32_t> received;
};

std::vector<std::string> ActionIds(const Json::Value& actions) {
  std::vector<std::string> ids;
  for (const Json::Value& action : actions) ids.push_back(action["id"].asString());
  return ids;
}

class StarlinkStatsTest : public ::testing::Test {
 protected:
  rtc::ScopedFakeClock clock_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
  TestStarlinkStats producer_;
};

TEST_F(StarlinkStatsTest, OutsideDummyModeNothingIsFetchedOrHeld) {
  producer_.updateStats(Adapters({"eth0"}));
  producer_.updateObstructionMaps(Adapters({"eth0"}));
  EXPECT_FALSE(producer_.isDummyStats());
  EXPECT_FALSE(producer_.hasStatsForNetwork("eth0"));
  EXPECT_TRUE(producer_.getStatsForNetwork("eth0").isNull());
  EXPECT_TRUE(producer_.getObstructionMapForNetwork("eth0").isNull());
  EXPECT_FALSE(producer_.shouldDemoteForPriority("eth0"));
}

TEST_F(StarlinkStatsTest, DummyRecordsLookWellOrTroubled) {
  struct Case {
    bool show_error;
    const char* reason;
    int alert_count;
    double fraction_obstructed;
    double latency_low, latency_high;
    bool demoted;
  };
  for (const Case& c : std::vector<Case>{{false, "NO_LIMIT", 0, 0.02, 19.5, 20.41, false},
                                         {true, "OVERAGE_LIMIT", 1, 0.15, 99.5, 100.41, true}}) {
    SCOPED_TRACE(c.show_error);
    producer_.setDummyStats(true, c.show_error);
    producer_.updateStats(Adapters({"eth0", "wlan0"}));
    for (const char* guid : {"eth0", "wlan0"}) {
      const Json::Value stats = producer_.getStatsForNetwork(guid);
      ASSERT_TRUE(stats.isObject()) << guid;
      EXPECT_EQ(stats["dl_bandwidth_restricted_reason"].asString(), c.reason);
      EXPECT_EQ(stats["ul_bandwidth_restricted_reason"].asString(), c.reason);
      EXPECT_EQ(stats["alert_count"].asInt(), c.alert_count);
      EXPECT_DOUBLE_EQ(stats["fraction_obstructed"].asDouble(), c.fraction_obstructed);
      EXPECT_GE(stats["latency_ms"].asDouble(), c.latency_low);
      EXPECT_LE(stats["latency_ms"].asDouble(), c.latency_high);
      ASSERT_EQ(stats["alerts"].size(), 16u);
      int active = 0;
      for (const Json::Value& alert : stats["alerts"]) active += alert["value"].asBool() ? 1 : 0;
      EXPECT_EQ(active, c.alert_count);
      EXPECT_EQ(producer_.shouldDemoteForPriority(guid), c.demoted);
      // Made-up dishes are motorized.
      EXPECT_EQ(ActionIds(producer_.getActionsForNetwork(Adapter(guid))),
                (std::vector<std::string>{"reboot", "stow", "unstow"}));
    }
    EXPECT_EQ(log_.Count("Dummy Starlink stats generated. Error flag is set to " +
                         std::string(c.show_error ? "true" : "false")),
              2u);
  }

  // Each round replaces every record: an adapter no longer listed keeps none.
  producer_.updateStats(Adapters({"wlan0"}));
  EXPECT_FALSE(producer_.hasStatsForNetwork("eth0"));
  EXPECT_TRUE(producer_.hasStatsForNetwork("wlan0"));
}

TEST_F(StarlinkStatsTest, LeavingDummyModeDropsRecordsButKeepsMaps) {
  producer_.setDummyStats(true, false);
  producer_.updateStats(Adapters({"eth0"}));
  producer_.updateObstructionMaps(Adapters({"eth0"}));
  producer_.setDummyStats(false, false);
  EXPECT_FALSE(producer_.hasStatsForNetwork("eth0"));
  EXPECT_TRUE(producer_.getObstructionMapForNetwork("eth0").isObject());
}

TEST_F(StarlinkStatsTest, DummyMapIsASkyCircleWithAnObstructedBandAndAgesOnTheClock) {
  producer_.setDummyStats(true, false);
  const int64_t captured = rtc::TimeMillis();
  producer_.updateObstructionMaps(Adapters({"eth0"}));
  clock_.AdvanceTimeMillis(5000);
  const Json::Value map = producer_.getObstructionMapForNetwork("eth0");
  ASSERT_TRUE(map.isObject());
  EXPECT_EQ(map["num_rows"].asInt(), 60);
  EXPECT_EQ(map["num_cols"].asInt(), 60);
  EXPECT_EQ(map["captured_at_ms"].asInt64(), captured);
  EXPECT_EQ(map["age_ms"].asInt64(), 5000);
  EXPECT_EQ(map["reference_frame"].asString(), "ut");
  ASSERT_EQ(map["snr"].size(), 3600u);
  int outside = 0, band = 0, clear = 0;
  for (const Json::Value& cell : map["snr"]) {
    const double value = cell.asDouble();
    if (value == -1) {
      ++outside;
    } else if (value >= 0.1 && value <= 0.3) {
      ++band;
    } else if (value >= 0.85 && value <= 1.0) {
      ++clear;
    }
  }
  EXPECT_EQ(outside, 876);
  EXPECT_EQ(band, 774);
  EXPECT_EQ(clear, 1950);
  EXPECT_NEAR(map["snr"][29 * 60 + 29].asDouble(), 0.9964, 0.0001);
}

TEST_F(StarlinkStatsTest, DemotionRule) {
  const auto record = [](Json::Value dl, Json::Value ul, const char* alert, bool alert_on, const char* state) {
    Json::Value stats(Json::objectValue);
    if (!dl.isNull()) stats["dl_bandwidth_restricted_reason"] = dl;
    if (!ul.isNull()) stats["ul_bandwidth_restricted_reason"] = ul;
    if (alert) stats["alerts"][alert]["value"] = alert_on;
    if (state) stats["dish_state"] = state;
    return stats;
  };
  const Json::Value none;
  Json::Value old_api(Json::objectValue);
  old_api["type"] = "starlink";
  old_api["api_version"] = "34";
  old_api["unsupported_api_version"] = true;
  struct Case {
    const char* name;
    Json::Value stats;
    bool demoted;
  };
  const std::vector<Case> cases = {
      {"well", record("NO_LIMIT", "UNKNOWN", nullptr, false, "SEARCHING"), false},
      {"sleeping", record("NO_LIMIT", "UNKNOWN", nullptr, false, "SLEEPING"), true},
      {"stowed", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "STOWED"), true},
      {"booting", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "BOOTING"), true},
      {"cable test", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "CABLE_TEST"), true},
      {"moving", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "MOVING_WHILE_NOT_ALLOWED"), true},
      {"connected", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "CONNECTED"), false},
      {"state case", record("NO_LIMIT", "NO_LIMIT", nullptr, false, "stowed"), false},
      {"download limited", record("POLICY_LIMIT", "NO_LIMIT", nullptr, false, nullptr), true},
      {"upload limited", record("NO_LIMIT", "POLICY_LIMIT", nullptr, false, nullptr), true},
      {"reason case", record("no_limit", "NO_LIMIT", nullptr, false, nullptr), true},
      {"empty reason", record("", "NO_LIMIT", nullptr, false, nullptr), true},
      {"reason a number", record("NO_LIMIT", 0, nullptr, false, nullptr), true},
      // A dish too old to report reasons is not restricted for lack of them.
      {"no reasons", record(none, none, nullptr, false, nullptr), false},
      {"old api record", old_api, false},
      {"no reasons, sleeping", record(none, none, nullptr, false, "SLEEPING"), true},
      {"upload reason only", record(none, "OVERAGE_LIMIT", nullptr, false, nullptr), true},
      {"throttled", record("NO_LIMIT", "NO_LIMIT", "dish_thermal_throttle", true, nullptr), true},
      {"throttle off", record("NO_LIMIT", "NO_LIMIT", "dish_thermal_throttle", false, nullptr), false},
      {"shutdown", record("NO_LIMIT", "NO_LIMIT", "dish_thermal_shutdown", true, nullptr), true},
      {"low snr", record("NO_LIMIT", "NO_LIMIT", "is_snr_persistently_low", true, nullptr), true},
      {"power supply", record("NO_LIMIT", "NO_LIMIT", "power_supply_thermal_throttle", true, nullptr), true},
      {"heating", record("NO_LIMIT", "NO_LIMIT", "dish_is_heating", true, nullptr), false},
      {"motors stuck", record("NO_LIMIT", "NO_LIMIT", "motors_stuck", true, nullptr), false},
  };
  for (const Case& c : cases) {
    producer_.StoreStats("dish", c.stats);
    EXPECT_EQ(producer_.shouldDemoteForPriority("dish"), c.demoted) << c.name;
  }
  EXPECT_FALSE(producer_.shouldDemoteForPriority("other")) << "no record";
  EXPECT_FALSE(StarlinkStats::shouldDemoteForDishState(Json::Value("SLEEPING"))) << "not an object";
}

TEST_F(StarlinkStatsTest, LikelyObstructedNeedsBothThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fraction, latency;
    bool obstructed;
  };
  for (const Case& c : std::vector<Case>{{0.05f, 100.1f, true},
                                         {0.05f, 100.0f, false},
                                         {0.0499f, 500.0f, false},
                                         {1.0f, 1000.0f, true},
                                         {nan, 500.0f, false},
                                         {0.5f, nan, false}}) {
    log_.Clear();
    EXPECT_EQ(StarlinkStats::isLikelyObstructed(c.fraction, c.latency), c.obstructed) << c.fraction << " " << c.latency;
    EXPECT_EQ(log_.Contains("Likely obstructed: Yes"), c.obstructed);
  }
  log_.Clear();
  StarlinkStats::isLikelyObstructed(0.05f, 100.5f);
  EXPECT_TRUE(log_.Contains("Obstruction assessment:\n  Obstruction fraction: 5"));
  EXPECT_TRUE(log_.Contains("% (threshold: 5%)\n  Latency: 100.5ms (threshold: 100ms)\n  Likely obstructed: Yes"));
}

TEST_F(StarlinkStatsTest, MotorizedRuleDecidesTheActionList) {
  const auto record = [](const char* actuators, const char* hardware) {
    Json::Value stats(Json::objectValue);
    if (actuators) stats["has_actuators"] = actuators;
    if (hardware) stats["hardware_version"] = hardware;
    return stats;
  };
  struct Case {
    const char* name;
    Json::Value stats;
    bool motorized;
  };
  const std::vector<Case> cases = {
      {"yes", record("HAS_ACTUATORS_YES", "hp1_proto0"), true},
      {"no beats hardware", record("HAS_ACTUATORS_NO", "rev2_proto3"), false},
      {"unknown, motorized hardware", record("HAS_ACTUATORS_UNKNOWN", "rev2_proto3"), true},
      {"no member, fixed hardware", record(nullptr, "hp1_proto0"), false},
      {"prefix cut short", record(nullptr, "rev1"), false},
      {"nothing", record(nullptr, nullptr), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StarlinkStats::isMotorizedFromStats(c.stats), c.motorized) << c.name;
    producer_.StoreStats("dish", c.stats);
    const Json::Value actions = producer_.getActionsForNetwork(Adapter("dish"));
    const std::vector<std::string> expected =
        c.motorized ? std::vector<std::string>{"reboot", "stow", "unstow"} : std::vector<std::string>{"reboot"};
    EXPECT_EQ(ActionIds(actions), expected) << c.name;
    EXPECT_TRUE(actions[0]["confirm"].asBool());
    if (c.motorized) {
      EXPECT_TRUE(actions[1]["confirm"].asBool());
      EXPECT_FALSE(actions[2].isMember("confirm")) << "unstow asks no confirmation";
    }
  }
  EXPECT_EQ(ActionIds(producer_.getActionsForNetwork(Adapter("other"))), std::vector<std::string>{"reboot"});
}

TEST_F(StarlinkStatsTest, ActionsAreCheckedAndNeedADishClient) {
  const auto schedule = [](Json::Value start, Json::Value duration) {
    Json::Value value(Json::objectValue);
    value["enabled"] = true;
    if (!start.isNull()) value["start_minutes"] = start;
    if (!duration.isNull()) value["duration_minutes"] = duration;
    return value;
  };
  struct Case {
    const char* action;
    Json::Value value;
    const char* warning;
  };
  const char* kNoClient = "Starlink stats_thread_ not initialized; cannot perform '";
  const std::vector<Case> cases = {
      {"Reboot", Json::Value(), "Unknown Starlink action_id: Reboot"},
      {"launch", Json::Value(), "Unknown Starlink action_id: launch"},
      {"set_sleep_schedule", Json::Value("22:00"), "set_sleep_schedule: value must be an object"},
      {"set_sleep_schedule", schedule(Json::Value(), 60), "set_sleep_schedule: start_minutes out of range: -1"},
      {"set_sleep_schedule", schedule(1440, 60), "set_sleep_schedule: start_minutes out of range: 1440"},
      {"set_sleep_schedule", schedule(0, 0), "set_sleep_schedule: duration_minutes out of range: 0"},
      {"set_sleep_schedule", schedule(1e12, 60), "set_sleep_schedule: start_minutes out of range: -1"},
      {"set_sleep_schedule", schedule(1439, 1440), kNoClient},
      {"set_sleep_schedule", schedule(59.9, true), kNoClient},
      {"reboot", Json::Value("ignored"), kNoClient},
      {"stow", Json::Value(), kNoClient},
  };
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_FALSE(producer_.performAction(Adapter("dish0"), c.action, c.value)) << c.action;
    EXPECT_TRUE(log_.Contains(c.warning)) << c.action << " " << c.value.toStyledString();
  }
}

TEST_F(StarlinkStatsTest, ClearingDropsRecordAndMap) {
  producer_.setDummyStats(true, false);
  producer_.updateStats(Adapters({"eth0"}));
  producer_.updateObstructionMaps(Adapters({"eth0"}));
  producer_.clearStatsForNetwork("eth0");
  EXPECT_FALSE(producer_.hasStatsForNetwork("eth0"));
  EXPECT_TRUE(producer_.getObstructionMapForNetwork("eth0").isNull());
  EXPECT_EQ(log_.Count("Clearing ISP stats for network eth0"), 1u);
  producer_.clearStatsForNetwork("eth0");
  EXPECT_EQ(log_.Count("Clearing ISP stats for network eth0"), 1u) << "nothing held: no line";
}

TEST_F(StarlinkStatsTest, ReadyMessageReplacesAPendingOne) {
  rtc::AutoThread main;
  Receiver receiver;
  producer_.AnnounceStatsReady();
  main.ProcessMessages(0);
  EXPECT_TRUE(receiver.received.empty()) << "no target, no message";

  producer_.setStatsReadyDispatch(&main, &receiver, 9);
  producer_.AnnounceStatsReady();
  producer_.AnnounceStatsReady();
  main.ProcessMessages(0);
  EXPECT_EQ(receiver.received, std::vector<uint32_t>{9});
  main.Clear(&receiver);
}

}  // namespace
}  // namespace brevanto
