// A dish's status record, built from its status answer, and its configuration poll.

#include <cmath>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>

#include "net/starlink/dish_api.pb.h"
#include "net/starlink/dish_status_record.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "settings/stat_keys.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;

static const StatKeys dishStatusKeys;

constexpr char kAlerts[] = "alerts";
constexpr char kUnsupportedApiVersion[] = "unsupported_api_version";
constexpr char kObstructionMapReset[] = "obstruction_map_reset";
constexpr float kDropRateLogThreshold = 0.02f;
constexpr float kMisalignedDeg = 8.0f;

constexpr const char* kOutageCauses[] = {"UNKNOWN",     "BOOTING",     "STOWED",   "THERMAL_SHUTDOWN",
                                         "NO_SCHEDULE", "NO_SATS",     "OBSTRUCTED", "NO_DOWNLINK",
                                         "NO_PINGS",    "ACTUATOR_ACTIVITY", "CABLE_TEST", "SLEEPING",
                                         "MOVING_WHILE_NOT_ALLOWED"};
constexpr const char* kClassesOfService[] = {"UNKNOWN", "CONSUMER", "BUSINESS", "BUSINESS_PLUS",
                                             "COMMERCIAL_AVIATION"};
constexpr const char* kActuators[] = {"HAS_ACTUATORS_UNKNOWN", "HAS_ACTUATORS_YES", "HAS_ACTUATORS_NO"};
constexpr const char* kAttitudeStates[] = {"FILTER_RESET", "FILTER_UNCONVERGED", "FILTER_CONVERGED",
                                           "FILTER_FAULTED", "FILTER_INVALID"};
constexpr const char* kRateLimitReasons[] = {"UNKNOWN", "NO_LIMIT", "POLICY_LIMIT", "USER_CUSTOM_LIMIT", "UNKNOWN",
                                             "OVERAGE_LIMIT"};
constexpr const char* kMobilityClasses[] = {"STATIONARY", "NOMADIC", "MOBILE"};
constexpr int kOverageLimit = 5;
constexpr int kOutageNoSchedule = 4;

// The table's text of `value`, or `other` outside it. The texts are static, so records (and
// every copy the accessors hand out) keep pointers to them instead of copies.
template <size_t N>
Json::StaticString TextFor(const char* const (&table)[N], int value, const char* other) {
  return Json::StaticString(value >= 0 && static_cast<size_t>(value) < N ? table[value] : other);
}

// Floats are widened exactly.
Json::Value Number(float value) { return Json::Value(static_cast<double>(value)); }

Json::StaticString DishStateText(const dish::DishGetStatusResponse& status) {
  if (!status.has_outage()) return Json::StaticString("CONNECTED");
  const int cause = status.outage().cause();
  if (cause == kOutageNoSchedule) return Json::StaticString("SEARCHING");
  return TextFor(kOutageCauses, cause, "");
}

// The angle between where the dish points and where it should, with the azimuth difference
// taken the short way round (359 against 1 is 2 degrees apart, not 358).
float AlignmentError(const dish::AlignmentStats& alignment) {
  float azimuth = std::fmod(alignment.boresight_azimuth_deg() - alignment.desired_boresight_azimuth_deg(), 360.0f);
  if (azimuth > 180.0f) azimuth -= 360.0f;
  if (azimuth < -180.0f) azimuth += 360.0f;
  const float elevation = alignment.boresight_elevation_deg() - alignment.desired_boresight_elevation_deg();
  return std::sqrt(azimuth * azimuth + elevation * elevation);
}

void LogDishStatus(const std::string& guid, const char* state, const dish::DishGetStatusResponse& status) {
  std::ostringstream line;
  line << "Starlink dish on " << guid << ": " << state;
  if (status.has_outage()) {
    line << ", outage " << status.outage().duration_ns() / 1000000 << " ms";
    if (status.outage().switched_satellite()) line << ", switched satellite";
  }
  line << ", ping drop " << status.pop_ping_drop_rate() * 100.0f << "%, latency " << status.latency_ms() << " ms";
  if (status.has_obstruction_stats()) {
    line << ", obstructed " << status.obstruction_stats().fraction_obstructed() * 100.0f << "%";
    if (status.obstruction_stats().currently_obstructed()) line << " (currently)";
  }
  RTC_LOG(LS_INFO) << line.str();
}

void FillRecord(const dish::Response& response, const std::string& guid, Json::Value& record) {
  const dish::DishGetStatusResponse& status = response.dish_get_status();
  Json::Value alerts(Json::objectValue);
  if (status.has_obstruction_stats()) {
    const dish::DishObstructionStats& obstruction = status.obstruction_stats();
    record[dishStatusKeys.fraction_obstructed] = Number(obstruction.fraction_obstructed());
    bool obstructed = obstruction.currently_obstructed();
    if (StarlinkStats::isLikelyObstructed(obstruction.fraction_obstructed(), status.latency_ms())) obstructed = true;
    StarlinkStats::addAlert(alerts, {"obstructed", obstructed, "Likely Obstructed", 2, 1, true});
  }
  record[dishStatusKeys.downlink_throughput_bps] = Number(status.downlink_throughput_bps());
  record[dishStatusKeys.uplink_throughput_bps] = Number(status.uplink_throughput_bps());
  record[dishStatusKeys.latency_ms] = Number(status.latency_ms());
  record[dishStatusKeys.pop_ping_drop_rate] = Number(status.pop_ping_drop_rate());
  record[dishStatusKeys.api_version] = std::to_string(response.api_version());
  if (status.has_device_info()) {
    const dish::DeviceInfo& info = status.device_info();
    record[dishStatusKeys.hardware_version] = info.hardware_version();
    record[dishStatusKeys.software_version] = info.software_version();
    record[dishStatusKeys.bootcount] = info.bootcount();
    record[dishStatusKeys.device_id] = info.id();
    record[dishStatusKeys.country_code] = info.country_code();
    record[dishStatusKeys.generation_number] = std::to_string(info.generation_number());
    record[dishStatusKeys.utc_offset_s] = info.utc_offset_s();
    record[dishStatusKeys.board_rev] = info.board_rev();
    record[dishStatusKeys.build_id] = info.build_id();
  }
  if (status.has_device_state()) record[dishStatusKeys.uptime_s] = Json::UInt64(status.device_state().uptime_s());
  const Json::StaticString state = DishStateText(status);
  record[dishStatusKeys.dish_state] = state;
  if (status.pop_ping_drop_rate() > kDropRateLogThreshold || status.has_outage()) {
    LogDishStatus(guid, state.c_str(), status);
  }
  record[dishStatusKeys.class_of_service] = TextFor(kClassesOfService, status.class_of_service(), "UNKNOWN");
  if (status.has_alignment_stats()) {
    const dish::AlignmentStats& alignment = status.alignment_stats();
    record[dishStatusKeys.has_actuators] = TextFor(kActuators, alignment.has_actuators(), "HAS_ACTUATORS_UNKNOWN");
    record[dishStatusKeys.tilt_angle_deg] = Number(alignment.tilt_angle_deg());
    record[dishStatusKeys.boresight_azimuth_deg] = Number(alignment.boresight_azimuth_deg());
    record[dishStatusKeys.boresight_elevation_deg] = Number(alignment.boresight_elevation_deg());
    record[dishStatusKeys.attitude_uncertainty_deg] = Number(alignment.attitude_uncertainty_deg());
    record[dishStatusKeys.desired_boresight_azimuth_deg] = Number(alignment.desired_boresight_azimuth_deg());
    record[dishStatusKeys.desired_boresight_elevation_deg] = Number(alignment.desired_boresight_elevation_deg());
    record[dishStatusKeys.attitude_estimation_state] =
        TextFor(kAttitudeStates, alignment.attitude_estimation_state(), "FILTER_RESET");
  }
  record[dishStatusKeys.dl_bandwidth_restricted_reason] =
      TextFor(kRateLimitReasons, status.dl_bandwidth_restricted_reason(), "UNKNOWN");
  record[dishStatusKeys.ul_bandwidth_restricted_reason] =
      TextFor(kRateLimitReasons, status.ul_bandwidth_restricted_reason(), "UNKNOWN");
  if (status.has_gps_stats()) {
    record[dishStatusKeys.gps_valid] = status.gps_stats().gps_valid();
    record[dishStatusKeys.gps_sats] = Json::UInt(status.gps_stats().gps_sats());
  }
  record[dishStatusKeys.mobility_class] = TextFor(kMobilityClasses, status.mobility_class(), "UNKNOWN");
  if (status.has_alerts()) record[dishStatusKeys.roaming] = status.alerts().roaming();

  StarlinkStats::addAlert(alerts, {"stow_requested", status.stow_requested(), "Stow Requested", 1, 2, true});
  StarlinkStats::addAlert(alerts,
                          {"is_snr_persistently_low", status.is_snr_persistently_low(), "SNR Persistently Low", 1, 2,
                           true});
  if (status.has_alerts()) {
    const dish::DishAlerts& flags = status.alerts();
    const StarlinkStats::AlertInfo table[] = {
        {"dish_is_heating", flags.dish_is_heating(), "Dish Is Heating", 0, 3, false},
        {"dish_thermal_throttle", flags.dish_thermal_throttle(), "Dish Thermal Throttle", 1, 2, true},
        {"dish_thermal_shutdown", flags.dish_thermal_shutdown(), "Dish Thermal Shutdown", 2, 1, true},
        {"power_supply_thermal_throttle", flags.power_supply_thermal_throttle(), "Power Supply Thermal Throttle", 1,
         2, true},
        {"motors_stuck", flags.motors_stuck(), "Motors Stuck", 2, 1, true},
        {"mast_not_vertical", flags.mast_not_vertical(), "Mast Not Near Vertical", 1, 2, true},
        {"slow_ethernet_speeds", flags.slow_ethernet_speeds(), "Slow Ethernet Speeds", 1, 2, true},
        {"software_install_pending", flags.software_install_pending(), "Software Install Pending", 0, 3, false},
        {"moving_too_fast", flags.moving_too_fast(), "Moving Too Fast For Policy", 2, 1, true},
        {kObstructionMapReset, flags.obstruction_map_reset(), "Obstruction Map Reset", 0, 3, false},
    };
    for (const StarlinkStats::AlertInfo& alert : table) StarlinkStats::addAlert(alerts, alert);
  }
  const bool overage = status.dl_bandwidth_restricted_reason() == kOverageLimit ||
                       status.ul_bandwidth_restricted_reason() == kOverageLimit;
  StarlinkStats::addAlert(alerts, {"overage_limit", overage, "Out of Data", 2, 1, true});
  if (status.has_alignment_stats()) {
    const float error = AlignmentError(status.alignment_stats());
    record[dishStatusKeys.alignment_error_deg] = Number(error);
    StarlinkStats::addAlert(alerts, {"misaligned", error > kMisalignedDeg, "Alignment", 1, 2, true});
  }
  record[Json::StaticString(kAlerts)] = alerts;
  record[dishStatusKeys.alert_count] = StarlinkStats::countActiveAlerts(alerts);
  Json::Value routers(Json::arrayValue);
  for (const std::string& router : status.connected_routers()) routers.append(router);
  record[dishStatusKeys.connected_routers] = std::move(routers);
}

}  // namespace

bool BuildDishStatusRecord(int rpc_result, const dish::Response& response, const std::string& guid,
                           Json::Value& record) {
  if (rpc_result == StarlinkStats::kRpcFailed) return false;
  if (rpc_result == StarlinkStats::kRpcOldApi) {
    record[dishStatusKeys.api_version] = std::to_string(response.api_version());
    record[Json::StaticString(kUnsupportedApiVersion)] = true;
    return true;
  }
  if (response.response_case() != dish::Response::kDishGetStatus) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_status field";
    return false;
  }
  FillRecord(response, guid, record);
  return true;
}

void StarlinkStats::addAlert(Json::Value& alerts, const AlertInfo& alert) {
  if (!alert.key) return;
  static const Json::StaticString kValueKey("value"), kSeverity("severity"), kPriority("priority"),
      kShowToUser("show_to_user");
  Json::Value entry(Json::objectValue);
  entry[kValueKey] = alert.value;
  entry[kSeverity] = alert.severity;
  entry[kPriority] = alert.priority;
  entry[kShowToUser] = alert.show_to_user;
  // Alert keys are static texts, kept by pointer like the record's own keys.
  alerts[Json::StaticString(alert.key)] = std::move(entry);
}

int32_t StarlinkStats::countActiveAlerts(const Json::Value& alerts) {
  int32_t count = 0;
  if (!alerts.isObject()) return 0;
  for (const Json::Value& entry : alerts) {
    if (!entry.isObject() || !entry.isMember("value")) continue;
    const Json::Value& value = entry["value"];
    if (value.isConvertibleTo(Json::booleanValue) && value.asBool()) ++count;
  }
  return count;
}

bool StarlinkStats::fetchStatsFromNetwork(const NetworkData& adapter, Json::Value& record) {
  dish::Response response;
  const int result = dispatchDishRpc(
      adapter, "stats",
      [](dish::Request& request) {
        if (request.request_case() != dish::Request::kGetStatus) request.mutable_get_status();
      },
      response);
  return BuildDishStatusRecord(result, response, adapter.guid, record);
}

bool StarlinkStats::fetchDishConfigFromNetwork(const NetworkData& adapter, DishConfigCache& config) {
  dish::Response response;
  const int result = dispatchDishRpc(
      adapter, "config",
      [](dish::Request& request) {
        if (request.request_case() != dish::Request::kDishGetConfig) request.mutable_dish_get_config();
      },
      response);
  if (result != kRpcAnswered) return false;
  if (response.response_case() != dish::Response::kDishGetConfig) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_config field";
    return false;
  }
  const dish::DishConfig& dish_config = response.dish_get_config().dish_config();
  config.enabled = dish_config.power_save_enabled();
  config.start_minutes = dish_config.power_save_start_minutes();
  config.duration_minutes = dish_config.power_save_duration_minutes();
  config.valid = true;
  return true;
}

}  // namespace brevanto
