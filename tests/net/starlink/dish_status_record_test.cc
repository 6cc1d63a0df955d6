// The dish status record, built from scripted status answers without any network.

#include "net/starlink/dish_status_record.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <functional>
#include <string>
#include <vector>

#include "net/starlink/dish_api.pb.h"
#include "net/starlink/starlink_stats.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;
using brevanto_test::ParseJson;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The record as the stats cycle starts it.
Json::Value Fresh() {
  Json::Value record(Json::objectValue);
  record["type"] = "starlink";
  return record;
}

dish::Response StatusAnswer(uint64_t api_version, const std::function<void(dish::DishGetStatusResponse&)>& fill) {
  dish::Response response;
  response.set_api_version(api_version);
  fill(*response.mutable_dish_get_status());
  return response;
}

Json::Value Build(const dish::Response& response, int result = StarlinkStats::kRpcAnswered) {
  Json::Value record = Fresh();
  EXPECT_TRUE(BuildDishStatusRecord(result, response, "dish0", record));
  return record;
}

constexpr char kQuietAlerts[] =
    R"("alerts":{"is_snr_persistently_low":{"priority":2,"severity":1,"show_to_user":true,"value":false},)"
    R"("overage_limit":{"priority":1,"severity":2,"show_to_user":true,"value":false},)"
    R"("stow_requested":{"priority":2,"severity":1,"show_to_user":true,"value":false}})";

TEST(DishStatusRecordTest, EmptyAnswerGivesTheAlwaysWrittenKeysAndNoStatusLine) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  const Json::Value record = Build(StatusAnswer(35, [](dish::DishGetStatusResponse&) {}));
  const std::string expected = std::string(R"({"alert_count":0,)") + kQuietAlerts +
                               R"(,"api_version":"35","class_of_service":"UNKNOWN","connected_routers":[],)"
                               R"("dish_state":"CONNECTED","dl_bandwidth_restricted_reason":"UNKNOWN",)"
                               R"("downlink_throughput_bps":0.0,"latency_ms":0.0,"mobility_class":"STATIONARY",)"
                               R"("pop_ping_drop_rate":0.0,"type":"starlink","ul_bandwidth_restricted_reason":"UNKNOWN",)"
                               R"("uplink_throughput_bps":0.0})";
  EXPECT_EQ(Compact(record), Compact(ParseJson(expected)));
  EXPECT_FALSE(log.Contains("Starlink dish on "));
}

TEST(DishStatusRecordTest, FullAnswerGivesEveryKey) {
  const dish::Response response = StatusAnswer(35, [](dish::DishGetStatusResponse& s) {
    dish::DeviceInfo& info = *s.mutable_device_info();
    info.set_id("ut01-abc");
    info.set_hardware_version("rev3_proto2");
    info.set_software_version("2026.01.01");
    info.set_country_code("NL");
    info.set_utc_offset_s(-3600);
    info.set_bootcount(7);
    info.set_generation_number(-12);
    info.set_board_rev(3);
    info.set_build_id("b1");
    s.mutable_device_state()->set_uptime_s(18446744073709551615ull);
    s.set_pop_ping_drop_rate(0.01f);
    s.mutable_obstruction_stats()->set_fraction_obstructed(0.01f);
    s.mutable_alerts()->set_roaming(true);
    s.mutable_alerts()->set_motors_stuck(true);
    s.set_downlink_throughput_bps(1000.5f);
    s.set_uplink_throughput_bps(250.0f);
    s.set_latency_ms(25.3f);
    s.mutable_gps_stats()->set_gps_valid(true);
    s.mutable_gps_stats()->set_gps_sats(12);
    s.set_mobility_class(dish::MOBILE);
    s.set_class_of_service(dish::BUSINESS_PLUS);
    dish::AlignmentStats& a = *s.mutable_alignment_stats();
    a.set_has_actuators(dish::HAS_ACTUATORS_NO);
    a.set_tilt_angle_deg(10.0f);
    a.set_boresight_azimuth_deg(30.0f);
    a.set_boresight_elevation_deg(60.0f);
    a.set_attitude_estimation_state(dish::FILTER_CONVERGED);
    a.set_attitude_uncertainty_deg(0.5f);
    a.set_desired_boresight_azimuth_deg(33.0f);
    a.set_desired_boresight_elevation_deg(64.0f);
    s.add_connected_routers("router-b");
    s.add_connected_routers("router-a");
    s.set_dl_bandwidth_restricted_reason(dish::POLICY_LIMIT);
    s.set_ul_bandwidth_restricted_reason(dish::USER_CUSTOM_LIMIT);
  });
  const Json::Value record = Build(response);
  const Json::Value expected = ParseJson(R"({
    "type": "starlink", "fraction_obstructed": 0.0099999997764825821, "downlink_throughput_bps": 1000.5,
    "uplink_throughput_bps": 250.0, "latency_ms": 25.299999237060547, "pop_ping_drop_rate": 0.0099999997764825821,
    "api_version": "35", "hardware_version": "rev3_proto2", "software_version": "2026.01.01", "bootcount": 7,
    "device_id": "ut01-abc", "country_code": "NL", "generation_number": "-12", "utc_offset_s": -3600,
    "board_rev": 3, "build_id": "b1", "uptime_s": 18446744073709551615, "dish_state": "CONNECTED",
    "class_of_service": "BUSINESS_PLUS", "has_actuators": "HAS_ACTUATORS_NO", "tilt_angle_deg": 10.0,
    "boresight_azimuth_deg": 30.0, "boresight_elevation_deg": 60.0, "attitude_uncertainty_deg": 0.5,
    "desired_boresight_azimuth_deg": 33.0, "desired_boresight_elevation_deg": 64.0,
    "attitude_estimation_state": "FILTER_CONVERGED", "dl_bandwidth_restricted_reason": "POLICY_LIMIT",
    "ul_bandwidth_restricted_reason": "USER_CUSTOM_LIMIT", "gps_valid": true, "gps_sats": 12,
    "mobility_class": "MOBILE", "roaming": true, "alignment_error_deg": 5.0,
    "alerts": {
      "obstructed": {"value": false, "severity": 2, "priority": 1, "show_to_user": true},
      "stow_requested": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "is_snr_persistently_low": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "dish_is_heating": {"value": false, "severity": 0, "priority": 3, "show_to_user": false},
      "dish_thermal_throttle": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "dish_thermal_shutdown": {"value": false, "severity": 2, "priority": 1, "show_to_user": true},
      "power_supply_thermal_throttle": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "motors_stuck": {"value": true, "severity": 2, "priority": 1, "show_to_user": true},
      "mast_not_vertical": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "slow_ethernet_speeds": {"value": false, "severity": 1, "priority": 2, "show_to_user": true},
      "software_install_pending": {"value": false, "severity": 0, "priority": 3, "show_to_user": false},
      "moving_too_fast": {"value": false, "severity": 2, "priority": 1, "show_to_user": true},
      "obstruction_map_reset": {"value": false, "severity": 0, "priority": 3, "show_to_user": false},
      "overage_limit": {"value": false, "severity": 2, "priority": 1, "show_to_user": true},
      "misaligned": {"value": false, "severity": 1, "priority": 2, "show_to_user": true}},
    "alert_count": 1, "connected_routers": ["router-b", "router-a"]})");
  EXPECT_EQ(Compact(record), Compact(expected));
  EXPECT_TRUE(record["uptime_s"].isUInt64());
}

TEST(DishStatusRecordTest, ApiVersionDecidesBetweenFullAndShortRecord) {
  struct Case {
    uint64_t version;
    int result;  // what the polling call gives for that version
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, StarlinkStats::kRpcOldApi, R"({"api_version":"0","type":"starlink","unsupported_api_version":true})"},
           {34, StarlinkStats::kRpcOldApi, R"({"api_version":"34","type":"starlink","unsupported_api_version":true})"},
       }) {
    const dish::Response response = StatusAnswer(c.version, [](dish::DishGetStatusResponse& s) {
      s.set_latency_ms(30.0f);
    });
    EXPECT_EQ(Compact(Build(response, c.result)), c.expected) << c.version;
  }
  const Json::Value current = Build(StatusAnswer(35, [](dish::DishGetStatusResponse& s) { s.set_latency_ms(30.0f); }));
  EXPECT_EQ(current["latency_ms"].asDouble(), 30.0);
  EXPECT_FALSE(current.isMember("unsupported_api_version"));
}

TEST(DishStatusRecordTest, FailedCallOrAnotherAnswerAddsNothing) {
  brevanto_test::LogCapture log(rtc::LS_WARNING);
  dish::Response config;
  config.set_api_version(35);
  config.mutable_dish_get_config();
  for (int result : {StarlinkStats::kRpcFailed, StarlinkStats::kRpcAnswered}) {
    Json::Value record = Fresh();
    EXPECT_FALSE(BuildDishStatusRecord(result, config, "dish0", record));
    EXPECT_EQ(Compact(record), R"({"type":"starlink"})");
  }
  EXPECT_EQ(log.Count("Response has no dish_get_status field"), 1u);
}

TEST(DishStatusRecordTest, DishStateFromOutageCause) {
  struct Case {
    bool outage;
    int cause;
    const char* state;
  };
  for (const Case& c : std::vector<Case>{{false, 0, "CONNECTED"}, {true, 0, "UNKNOWN"}, {true, 2, "STOWED"},
                                         {true, 4, "SEARCHING"}, {true, 11, "SLEEPING"},
                                         {true, 12, "MOVING_WHILE_NOT_ALLOWED"}, {true, 13, ""}, {true, -1, ""}}) {
    const Json::Value record = Build(StatusAnswer(35, [&](dish::DishGetStatusResponse& s) {
      if (c.outage) s.mutable_outage()->set_cause(static_cast<dish::DishOutage_Cause>(c.cause));
    }));
    EXPECT_EQ(record["dish_state"].asString(), c.state) << c.cause;
  }
}

TEST(DishStatusRecordTest, StatusLineOnlyForDropsAboveTwoPercentOrAnOutage) {
  struct Case {
    float drop;
    bool outage;
    const char* line;  // nullptr: no line
  };
  for (const Case& c : std::vector<Case>{
           {0.02f, false, nullptr},
           {0.03f, false, "Starlink dish on dish0: CONNECTED, ping drop 3%, latency 40.5 ms, obstructed 1.5% (currently)"},
           {0.0f, true, "Starlink dish on dish0: NO_SATS, outage 1 ms, switched satellite, ping drop 0%, latency 40.5 ms, "
                        "obstructed 1.5% (currently)"},
       }) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    Build(StatusAnswer(35, [&](dish::DishGetStatusResponse& s) {
      s.set_pop_ping_drop_rate(c.drop);
      s.set_latency_ms(40.5f);
      s.mutable_obstruction_stats()->set_fraction_obstructed(0.015f);
      s.mutable_obstruction_stats()->set_currently_obstructed(true);
      if (c.outage) {
        s.mutable_outage()->set_cause(dish::DishOutage::NO_SATS);
        s.mutable_outage()->set_duration_ns(1999999);
        s.mutable_outage()->set_switched_satellite(true);
      }
    }));
    EXPECT_EQ(log.Count("Starlink dish on "), c.line ? 1u : 0u) << c.drop;
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
  }
}

TEST(DishStatusRecordTest, ObstructedAlertFromThresholdsOrTheDishsOwnFlag) {
  struct Case {
    float fraction;
    float latency;
    bool currently;
    bool obstructed;
  };
  for (const Case& c : std::vector<Case>{{0.05f, 100.0f, false, false},
                                         {0.05f, 100.5f, false, true},
                                         {0.049f, 500.0f, false, false},
                                         {0.01f, 20.0f, true, true},
                                         {std::nanf(""), 200.0f, false, false}}) {
    const Json::Value record = Build(StatusAnswer(35, [&](dish::DishGetStatusResponse& s) {
      s.mutable_obstruction_stats()->set_fraction_obstructed(c.fraction);
      s.mutable_obstruction_stats()->set_currently_obstructed(c.currently);
      s.set_latency_ms(c.latency);
    }));
    EXPECT_EQ(record["alerts"]["obstructed"]["value"].asBool(), c.obstructed) << c.fraction << " " << c.latency;
  }
}

// The azimuth difference is taken the short way round the circle.
TEST(DishStatusRecordTest, AlignmentErrorWrapsTheAzimuth) {
  struct Case {
    float azimuth, desired_azimuth, elevation, desired_elevation;
    double error;
    bool misaligned;
  };
  for (const Case& c : std::vector<Case>{{359.0f, 1.0f, 50.0f, 50.0f, 2.0, false},
                                         {1.0f, 359.0f, 50.0f, 50.0f, 2.0, false},
                                         {10.0f, 2.0f, 50.0f, 50.0f, 8.0, false},
                                         {180.0f, 0.0f, 50.0f, 50.0f, 180.0, true},
                                         {0.0f, 0.0f, 60.0f, 51.0f, 9.0, true},
                                         {354.0f, 0.0f, 50.0f, 58.0f, 10.0, true}}) {
    const Json::Value record = Build(StatusAnswer(35, [&](dish::DishGetStatusResponse& s) {
      s.mutable_alignment_stats()->set_boresight_azimuth_deg(c.azimuth);
      s.mutable_alignment_stats()->set_desired_boresight_azimuth_deg(c.desired_azimuth);
      s.mutable_alignment_stats()->set_boresight_elevation_deg(c.elevation);
      s.mutable_alignment_stats()->set_desired_boresight_elevation_deg(c.desired_elevation);
    }));
    EXPECT_NEAR(record["alignment_error_deg"].asDouble(), c.error, 1e-4) << c.azimuth << " vs " << c.desired_azimuth;
    EXPECT_EQ(record["alerts"]["misaligned"]["value"].asBool(), c.misaligned) << c.azimuth;
  }
}

TEST(DishStatusRecordTest, RestrictionReasonsAndEnumerationTexts) {
  struct Case {
    int dl, ul;
    const char* dl_text;
    const char* ul_text;
    bool overage;
  };
  for (const Case& c : std::vector<Case>{{1, 1, "NO_LIMIT", "NO_LIMIT", false},
                                         {4, 0, "UNKNOWN", "UNKNOWN", false},
                                         {5, 1, "OVERAGE_LIMIT", "NO_LIMIT", true},
                                         {2, 5, "POLICY_LIMIT", "OVERAGE_LIMIT", true},
                                         {99, 3, "UNKNOWN", "USER_CUSTOM_LIMIT", false}}) {
    const Json::Value record = Build(StatusAnswer(35, [&](dish::DishGetStatusResponse& s) {
      s.set_dl_bandwidth_restricted_reason(static_cast<dish::RateLimitReason>(c.dl));
      s.set_ul_bandwidth_restricted_reason(static_cast<dish::RateLimitReason>(c.ul));
    }));
    EXPECT_EQ(record["dl_bandwidth_restricted_reason"].asString(), c.dl_text) << c.dl;
    EXPECT_EQ(record["ul_bandwidth_restricted_reason"].asString(), c.ul_text) << c.ul;
    EXPECT_EQ(record["alerts"]["overage_limit"]["value"].asBool(), c.overage) << c.dl << "/" << c.ul;
    EXPECT_EQ(record["alert_count"].asInt(), c.overage ? 1 : 0);
  }
  const Json::Value odd = Build(StatusAnswer(35, [](dish::DishGetStatusResponse& s) {
    s.set_class_of_service(static_cast<dish::UserClassOfService>(5));
    s.set_mobility_class(static_cast<dish::UserMobilityClass>(3));
    s.mutable_alignment_stats()->set_has_actuators(static_cast<dish::HasActuators>(3));
    s.mutable_alignment_stats()->set_attitude_estimation_state(static_cast<dish::AttitudeEstimationState>(5));
  }));
  EXPECT_EQ(odd["class_of_service"].asString(), "UNKNOWN");
  EXPECT_EQ(odd["mobility_class"].asString(), "UNKNOWN");
  EXPECT_EQ(odd["has_actuators"].asString(), "HAS_ACTUATORS_UNKNOWN");
  EXPECT_EQ(odd["attitude_estimation_state"].asString(), "FILTER_RESET");
}

TEST(DishStatusRecordTest, AlertCountCountsEveryTrueAlert) {
  const Json::Value record = Build(StatusAnswer(35, [](dish::DishGetStatusResponse& s) {
    s.set_stow_requested(true);
    s.set_is_snr_persistently_low(true);
    s.set_latency_ms(150.0f);
    s.mutable_obstruction_stats()->set_fraction_obstructed(0.2f);
    dish::DishAlerts& a = *s.mutable_alerts();
    a.set_dish_is_heating(true);
    a.set_dish_thermal_throttle(true);
    a.set_dish_thermal_shutdown(true);
    a.set_power_supply_thermal_throttle(true);
    a.set_motors_stuck(true);
    a.set_mast_not_vertical(true);
    a.set_slow_ethernet_speeds(true);
    a.set_software_install_pending(true);
    a.set_moving_too_fast(true);
    a.set_obstruction_map_reset(true);
    a.set_roaming(true);  // a record key, not an alert
    s.set_dl_bandwidth_restricted_reason(dish::OVERAGE_LIMIT);
    s.mutable_alignment_stats()->set_boresight_elevation_deg(30.0f);
  }));
  EXPECT_EQ(record["alerts"].size(), 15u);
  EXPECT_EQ(record["alert_count"].asInt(), 15);

  Json::Value alerts(Json::objectValue);
  StarlinkStats::addAlert(alerts, {"a", true, "A", 1, 2, true});
  StarlinkStats::addAlert(alerts, {nullptr, true, "ignored", 1, 2, true});
  StarlinkStats::addAlert(alerts, {"a", false, "A again", 1, 2, true});
  alerts["text"]["value"] = "yes";  // not a boolean: counts nothing rather than throwing
  alerts["number"]["value"] = 2;
  alerts["flat"] = true;
  EXPECT_EQ(StarlinkStats::countActiveAlerts(alerts), 1);
  EXPECT_EQ(alerts.size(), 4u);
}

}  // namespace
}  // namespace brevanto
