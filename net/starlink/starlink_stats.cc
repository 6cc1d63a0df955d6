// The dish monitor's stores and accessors, the dish rules, the action checks and dummy mode.
// The polling cycles and the dish link live in dish_cycles.cc and dish_link.cc.

#include "net/starlink/starlink_stats.h"

#include <grpcpp/completion_queue.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "net/starlink/dish_api.pb.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;

constexpr char kStatsAlertsKey[] = "alerts";
constexpr char kValue[] = "value";
constexpr char kReboot[] = "reboot";
constexpr char kStow[] = "stow";
constexpr char kUnstow[] = "unstow";
constexpr char kSetSleepSchedule[] = "set_sleep_schedule";
// The gate of performAction: an id added here also needs a branch in RunAction, which otherwise
// drops it without a call.
constexpr const char* kActionIds[] = {kReboot, kStow, kUnstow, kSetSleepSchedule};
// These are the only reasons that do not demote; the comparison is exact, so case matters.
constexpr const char* kUnrestricted[] = {"NO_LIMIT", "UNKNOWN"};
// Looked up by key in the record's alerts object, so they must match the keys stored there. An
// alert such as motors_stuck is absent and does not demote on its own.
constexpr const char* kDemotingAlerts[] = {"dish_thermal_throttle", "dish_thermal_shutdown", "is_snr_persistently_low",
                                           "power_supply_thermal_throttle"};
constexpr const char* kDemotingStates[] = {"STOWED", "BOOTING", "SLEEPING", "CABLE_TEST", "MOVING_WHILE_NOT_ALLOWED"};
// Compared as prefixes. The trailing underscore keeps a name such as rev10_ from matching rev1_.
constexpr const char* kMotorizedHardware[] = {"rev1_", "rev2_", "rev3_"};

// The alerts a made-up record carries, in order: key, title, severity, priority, shown to the user.
struct DummyAlert {
  const char* key;
  const char* title;
  int severity;
  int priority;
  bool show_to_user;
};
constexpr DummyAlert kDummyAlerts[] = {
    {"dish_is_heating", "Dish Is Heating", 0, 3, false},
    {"dish_thermal_throttle", "Dish Thermal Throttle", 1, 2, true},
    {"dish_thermal_shutdown", "Dish Thermal Shutdown", 2, 1, true},
    {"power_supply_thermal_throttle", "Power Supply Thermal Throttle", 1, 2, true},
    {"motors_stuck", "Motors Stuck", 2, 1, true},
    {"mast_not_vertical", "Mast Not Near Vertical", 1, 2, true},
    {"slow_ethernet_speeds", "Slow Ethernet Speeds", 1, 2, true},
    {"software_install_pending", "Software Install Pending", 0, 3, false},
    {"moving_too_fast", "Moving Too Fast For Policy", 2, 1, true},
    {"obstructed", "Obstructed", 2, 1, true},
    {"hardware_self_test", "Hardware Self Test", 0, 3, false},
    {"stowed", "Stowed", 0, 3, true},
    {"stow_requested", "Stow Requested", 1, 2, true},
    {"is_snr_persistently_low", "SNR Persistently Low", 1, 2, true},
    {"currently_obstructed", "Currently Obstructed", 2, 1, true},
    {"overage_limit", "Out of Data", 2, 1, true},
};
constexpr int kDummyMapSize = 60;
constexpr float kObstructedFraction = 0.05f;
constexpr float kObstructedLatencyMs = 100.0f;

// A non-object, an absent key and a member that is not text all give the same empty result, so
// callers that must tell absent from unusable test isMember first.
std::string TextOf(const Json::Value& object, const char* key) {
  if (!object.isObject() || !object.isMember(key)) return std::string();
  const Json::Value& member = object[key];
  return member.isString() ? member.asString() : std::string();
}

bool IsOneOf(const std::string& text, const auto& list) {
  for (const char* item : list) {
    if (text == item) return true;
  }
  return false;
}

// A schedule number as the dish API takes it: fractions cut toward zero, flags 1 and 0, other
// kinds 0; `fallback` when absent, and -1 (out of every range) when it does not fit 32 bits.
int32_t ScheduleNumber(const Json::Value& value, const char* key, int32_t fallback) {
  // Only an absent key uses the fallback. A key that is present with an unusable kind ends in the
  // 0 at the bottom instead.
  if (!value.isMember(key)) return fallback;
  const Json::Value& member = value[key];
  if (member.isBool()) return member.asBool() ? 1 : 0;
  // JsonCpp also counts a real without a fraction as integral, so 90.0 is read here as 90. A whole
  // number such as 3000000000 is integral but no Int and gives -1.
  if (member.isIntegral()) return member.isInt() ? member.asInt() : -1;
  if (member.isDouble()) {
    // Reached by reals with a fraction or beyond the 64-bit range: 90.7 becomes 90 and 1e30
    // becomes -1. The range is tested before the cast because converting an out-of-range double to
    // an integer is undefined; NaN fails both comparisons and also gives -1.
    const double number = std::trunc(member.asDouble());
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    return number >= kMin && number <= kMax ? static_cast<int32_t>(number) : -1;
  }
  return 0;
}

// A schedule flag: true, or a number other than 0; anything else (text included) is false.
bool ScheduleFlag(const Json::Value& value, const char* key) {
  if (!value.isMember(key)) return false;
  const Json::Value& member = value[key];
  if (member.isBool()) return member.asBool();
  // The unsigned form is tried first because a value above the signed 64-bit maximum cannot be
  // read with asInt64; a negative one is not UInt64 and takes the signed branch.
  if (member.isIntegral()) return member.isUInt64() ? member.asUInt64() != 0 : member.asInt64() != 0;
  if (member.isDouble()) return member.asDouble() != 0.0;
  return false;
}

}  // namespace

// The three values change together under the lock, so an announcement on the dish thread cannot
// pair an old handler with a new id. The pointers are not owned here.
void StarlinkStats::setStatsReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) {
  rtc::CritScope lock(&lock_);
  stats_ready_ = {thread, handler, id};
}

void StarlinkStats::setObstructionMapReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id) {
  rtc::CritScope lock(&lock_);
  maps_ready_ = {thread, handler, id};
}

// The stores are cleared only on the change from on to off, so switching off twice does not throw
// away real records gathered in between.
void StarlinkStats::setDummyStats(bool enable, bool show_error) {
  if (dummy_stats_ && !enable) {
    // Made-up maps stay until real ones replace them; real dishes start without back-off.
    rtc::CritScope lock(&lock_);
    network_stats_.clear();
    failure_info_.clear();
  }
  dummy_stats_ = enable;
  dummy_show_error_ = show_error;
  // The seed is in whole seconds, so enabling twice within one second repeats the same made-up
  // values. Enabling while already enabled reseeds too.
  if (enable) random_.seed(static_cast<uint32_t>(rtc::TimeUTCMillis() / 1000));
}

bool StarlinkStats::isDummyStats() { return dummy_stats_; }

// A stored null record counts as no statistics, so this can be false for a guid that has an entry.
bool StarlinkStats::hasStatsForNetwork(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = network_stats_.find(guid);
  return found != network_stats_.end() && !found->second.isNull();
}

Json::Value StarlinkStats::getStatsForNetwork(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = network_stats_.find(guid);
  return found == network_stats_.end() ? Json::Value() : found->second;
}

bool StarlinkStats::isLikelyObstructed(float fraction_obstructed, float latency_ms) {
  // Comparisons with a NaN are false, so a missing measurement never says obstructed.
  const bool obstructed = fraction_obstructed >= kObstructedFraction && latency_ms > kObstructedLatencyMs;
  // The log text spells the thresholds out as 5% and 100ms, so it has to change along with the two
  // constants. For example, 0.06 at 120 ms is obstructed, while 0.06 at exactly 100 ms is not,
  // because the latency must exceed its limit.
  if (obstructed) {
    RTC_LOG(LS_INFO) << "Obstruction assessment:" << "\n  Obstruction fraction: "
                     << static_cast<double>(fraction_obstructed) * 100 << "% (threshold: 5%)"
                     << "\n  Latency: " << static_cast<double>(latency_ms) << "ms (threshold: 100ms)"
                     << "\n  Likely obstructed: " << "Yes";
  }
  return obstructed;
}

// Goes from bandwidth limits to alerts to the dish state, and the first hit decides. A guid
// without a record is not demoted. The lock stays held throughout because `stats` refers into the
// store.
bool StarlinkStats::shouldDemoteForPriority(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = network_stats_.find(guid);
  if (found == network_stats_.end()) return false;
  const Json::Value& stats = found->second;
  // A dish whose API predates the reason keys reports no restriction; any reason it does
  // report other than none or unknown demotes.
  for (const char* key : {"dl_bandwidth_restricted_reason", "ul_bandwidth_restricted_reason"}) {
    // Presence is tested before the text: an absent key is no restriction, but a key holding
    // something other than text matches no unrestricted name and demotes.
    if (stats.isObject() && stats.isMember(key) && !IsOneOf(TextOf(stats, key), kUnrestricted)) return true;
  }
  // The record is const here, so looking up a missing alerts member yields null and adds nothing
  // to the stored record.
  if (stats.isObject() && stats[kStatsAlertsKey].isObject()) {
    const Json::Value& alerts = stats[kStatsAlertsKey];
    for (const char* alert : kDemotingAlerts) {
      if (!alerts.isMember(alert) || !alerts[alert].isObject()) continue;
      const Json::Value& value = alerts[alert][kValue];
      // Only a real boolean true counts; a number or text in the value member is ignored.
      if (value.isBool() && value.asBool()) return true;
    }
  }
  return shouldDemoteForDishState(stats);
}

bool StarlinkStats::shouldDemoteForDishState(const Json::Value& stats) {
  return stats.isObject() && IsOneOf(TextOf(stats, "dish_state"), kDemotingStates);
}

// An explicit yes or no from the dish wins. Any other actuator text, or none, falls through to the
// hardware name. The dummy record, for instance, is motorized through its yes although its hp1_
// hardware matches no prefix.
bool StarlinkStats::isMotorizedFromStats(const Json::Value& stats) {
  if (!stats.isObject()) return false;
  if (stats.isMember("has_actuators")) {
    const std::string actuators = TextOf(stats, "has_actuators");
    if (actuators == "HAS_ACTUATORS_YES") return true;
    if (actuators == "HAS_ACTUATORS_NO") return false;
  }
  if (!stats.isMember("hardware_version")) return false;
  const std::string hardware = TextOf(stats, "hardware_version");
  for (const char* prefix : kMotorizedHardware) {
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test: rev2_proto3 matches, xrev2_ does not.
    if (hardware.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The list depends on the last stored record, so a dish that has not been polled yet offers reboot
// only.
Json::Value StarlinkStats::getActionsForNetwork(const NetworkData& adapter) {
  Json::Value actions(Json::arrayValue);
  Json::Value reboot(Json::objectValue);
  reboot["id"] = kReboot;
  reboot["type"] = "button";
  reboot["confirm"] = true;
  actions.append(std::move(reboot));
  bool motorized = false;
  {
    // The lock covers just the lookup; the boolean is copied out, and the rest of the list is
    // built without it.
    rtc::CritScope lock(&lock_);
    auto found = network_stats_.find(adapter.guid);
    motorized = found != network_stats_.end() && isMotorizedFromStats(found->second);
  }
  if (motorized) {
    Json::Value stow(Json::objectValue);
    stow["id"] = kStow;
    stow["type"] = "button";
    stow["confirm"] = true;
    actions.append(std::move(stow));
    Json::Value unstow(Json::objectValue);
    unstow["id"] = kUnstow;
    unstow["type"] = "button";
    actions.append(std::move(unstow));
  }
  return actions;
}

// All checks run on the caller's thread, so RunAction receives only known ids and numbers in range
// and does not check them again. `value` is read for the sleep schedule alone.
bool StarlinkStats::performAction(const NetworkData& adapter, const std::string& action_id, const Json::Value& value) {
  if (!IsOneOf(action_id, kActionIds)) {
    RTC_LOG(LS_WARNING) << "Unknown Starlink action_id: " << action_id;
    return false;
  }
  bool enabled = false;
  int32_t start = 0;
  int32_t duration = 0;
  if (action_id == kSetSleepSchedule) {
    if (!value.isObject()) {
      RTC_LOG(LS_WARNING) << "set_sleep_schedule: value must be an object";
      return false;
    }
    enabled = ScheduleFlag(value, "enabled");
    start = ScheduleNumber(value, "start_minutes", -1);
    duration = ScheduleNumber(value, "duration_minutes", -1);
    // A missing start or one beyond 32 bits arrives as -1 and is refused here. The accepted values
    // are the 1440 minutes of a day, and the window is required even when the schedule is being
    // switched off.
    if (start < 0 || start > 1439) {
      RTC_LOG(LS_WARNING) << "set_sleep_schedule: start_minutes out of range: " << start;
      return false;
    }
    // A duration of 0 is refused and 1440, a full day, is the longest. A missing value arrives as
    // -1 and text as 0, so both fail here.
    if (duration < 1 || duration > 1440) {
      RTC_LOG(LS_WARNING) << "set_sleep_schedule: duration_minutes out of range: " << duration;
      return false;
    }
  }
  // The thread is created by the first cycle request, not here, so an action that comes before any
  // polling is refused rather than queued.
  if (!stats_thread_) {
    RTC_LOG(LS_WARNING) << "Starlink stats_thread_ not initialized; cannot perform '" << action_id << "' on "
                        << adapter.guid;
    return false;
  }
  // The task owns its copies: the adapter may be gone by the time it runs.
  stats_thread_->PostTask([this, adapter, action_id, enabled, start, duration] {
    RunAction(adapter, action_id, enabled, start, duration);
  });
  return true;
}

void StarlinkStats::RunAction(const NetworkData& adapter, const std::string& action_id, bool enabled,
                              int32_t start_minutes, int32_t duration_minutes) {
  // An action still waiting when the monitor stops is dropped before it reaches the dish.
  if (stopping_.load()) return;
  dish::Request request;
  if (action_id == kReboot) {
    request.mutable_reboot();
  } else if (action_id == kStow) {
    request.mutable_dish_stow();
  } else if (action_id == kUnstow) {
    // Unstowing is the same request kind as stowing with its flag set; there is no separate
    // request for it.
    request.mutable_dish_stow()->set_unstow(true);
  } else if (action_id == kSetSleepSchedule) {
    dish::DishPowerSaveRequest& power_save = *request.mutable_dish_power_save();
    // The casts to unsigned rely on performAction having refused negative numbers; a -1 would
    // become 4294967295.
    power_save.set_start_minutes(static_cast<uint32_t>(start_minutes));
    // A schedule switched off still carries a valid window.
    power_save.set_duration_minutes(enabled ? static_cast<uint32_t>(duration_minutes) : 1u);
    power_save.set_enabled(enabled);
  } else {
    return;
  }
  dish::Response response;
  // A queue of its own keeps this call's events apart from those of the polling calls, which share
  // the monitor's queue.
  grpc::CompletionQueue queue;
  const bool ok = issueRequest(adapter, request, response, &queue);
  // Every call on the queue has delivered its event, so shutting it down leaves it empty.
  queue.Shutdown();
  void* tag = nullptr;
  bool event_ok = false;
  while (queue.Next(&tag, &event_ok)) {
  }
  RTC_LOG(LS_INFO) << "Starlink action '" << action_id << "' on " << adapter.guid << " => " << (ok ? "ok" : "failed");
  if (ok && action_id == kSetSleepSchedule) {
    // The next stats cycle reads the new schedule back instead of waiting out its window.
    rtc::CritScope lock(&lock_);
    // Uses find rather than indexing so that a dish without a cached schedule gets no empty entry.
    // The old schedule stays in the cache until the new one is read, as only its fetch time is
    // reset; a failed action changes nothing.
    auto entry = dish_config_cache_.find(adapter.guid);
    if (entry != dish_config_cache_.end()) entry->second.last_fetch_ms = 0;
  }
}

// Replaces the whole record, so keys from an earlier poll do not linger. Readers outside the lock
// hold copies and are unaffected.
void StarlinkStats::StoreStats(const std::string& guid, Json::Value stats) {
  rtc::CritScope lock(&lock_);
  network_stats_[guid] = std::move(stats);
}

// The target is copied under the lock and posted to after its release, so `lock_` is not held
// while the other thread's message queue is being used.
void StarlinkStats::AnnounceStatsReady() {
  Dispatch target;
  {
    rtc::CritScope lock(&lock_);
    target = stats_ready_;
  }
  Announce(target);
}

void StarlinkStats::AnnounceObstructionMapsReady() {
  Dispatch target;
  {
    rtc::CritScope lock(&lock_);
    target = maps_ready_;
  }
  Announce(target);
}

void StarlinkStats::Announce(const Dispatch& dispatch) {
  if (!dispatch.thread || !dispatch.handler) return;
  // Clearing first removes a message still pending for this handler and id, so several fetches
  // finishing before the handler runs leave one message, not a backlog.
  dispatch.thread->Clear(dispatch.handler, dispatch.id);
  dispatch.thread->Post(RTC_FROM_HERE, dispatch.handler, dispatch.id);
}

// Builds a record with the same keys the accessors above read. With `show_error` its restriction
// reason demotes the dish; without it no reason, alert or state does, as the record carries no
// dish_state.
void StarlinkStats::GenerateDummyStats(const std::string& guid, bool show_error) {
  RTC_LOG(LS_INFO) << "generateDummyStats show_error: " << (show_error ? 1 : 0);
  // Drawn as separate declarators, which are evaluated left to right, so one seed gives the same
  // values in the same fields.
  const uint32_t r1 = random_(), r2 = random_(), r3 = random_(), r4 = random_();
  Json::Value stats(Json::objectValue);
  stats["type"] = "starlink";
  // The remainder adds 0 to 99999, giving 450000 to 549999; the uplink below works the same way
  // and gives 225000 to 274999.
  stats["downlink_throughput_bps"] = Json::UInt(450000 + r1 % 100000);
  stats["uplink_throughput_bps"] = Json::UInt(225000 + r2 % 50000);
  // The digit 0 to 9 becomes an offset of -0.5 to 0.4, so latency runs from 19.5 to 20.4 ms
  // normally and from 99.5 to 100.4 ms with `show_error`, on both sides of the obstruction limit.
  stats["latency_ms"] = static_cast<double>(static_cast<float>(r3 % 10) / 10.0f - 0.5f + (show_error ? 100.0f : 20.0f));
  // Ranges from 0.015 to 0.0249, whether or not errors are shown.
  stats["pop_ping_drop_rate"] = static_cast<double>(static_cast<float>(r4 % 100) / 10000.0f - 0.005f + 0.02f);
  stats["fraction_obstructed"] = show_error ? 0.15 : 0.02;
  stats["api_version"] = "35";
  stats["hardware_version"] = "hp1_proto0";
  stats["software_version"] = "2025.06.03.mr56985.24590";
  stats["bootcount"] = 42;
  stats["device_id"] = "ut01000000-00000000-00270e41";
  stats["country_code"] = "US";
  stats["generation_number"] = "1684883829";
  stats["utc_offset_s"] = -18000;
  stats["board_rev"] = 3;
  stats["build_id"] = "2ce8c16a-67b6-4bbd-a135-a00662a60151.uterm.release";
  stats["uptime_s"] = 86400;
  stats["class_of_service"] = "BUSINESS";
  stats["has_actuators"] = "HAS_ACTUATORS_YES";
  stats["tilt_angle_deg"] = static_cast<double>(30.8135f);
  stats["boresight_azimuth_deg"] = static_cast<double>(35.46429f);
  stats["boresight_elevation_deg"] = static_cast<double>(58.062725f);
  stats["attitude_estimation_state"] = "FILTER_CONVERGED";
  stats["attitude_uncertainty_deg"] = static_cast<double>(0.9000412f);
  stats["desired_boresight_azimuth_deg"] = static_cast<double>(29.027258f);
  stats["desired_boresight_elevation_deg"] = static_cast<double>(66.02487f);
  const char* reason = show_error ? "OVERAGE_LIMIT" : "NO_LIMIT";
  stats["dl_bandwidth_restricted_reason"] = reason;
  stats["ul_bandwidth_restricted_reason"] = reason;
  stats["gps_valid"] = true;
  stats["gps_sats"] = 16;
  stats["mobility_class"] = "STATIONARY";
  stats["roaming"] = false;
  Json::Value routers(Json::arrayValue);
  routers.append("dummy-router-1");
  routers.append("dummy-router-2");
  stats["connected_routers"] = std::move(routers);

  // -1 equals no row index, so without `show_error` every alert below is written as false.
  int picked = -1;
  if (show_error) {
    // The mask gives 0 to 15, which fits the 16 rows of the table exactly; a table of another
    // length needs another way to pick.
    picked = static_cast<int>(random_() & 15);
    RTC_LOG(LS_INFO) << "Setting dummy alert: " << kDummyAlerts[picked].title;
  }
  Json::Value alerts(Json::objectValue);
  for (int row = 0; row < static_cast<int>(std::size(kDummyAlerts)); ++row) {
    const DummyAlert& alert = kDummyAlerts[row];
    Json::Value entry(Json::objectValue);
    // True for the picked row alone, which is why the alert count below can be the fixed 1 or 0.
    entry[kValue] = row == picked;
    entry["severity"] = alert.severity;
    entry["priority"] = alert.priority;
    entry["show_to_user"] = alert.show_to_user;
    alerts[alert.key] = std::move(entry);
  }
  stats[kStatsAlertsKey] = std::move(alerts);
  stats["alert_count"] = show_error ? 1 : 0;
  StoreStats(guid, std::move(stats));
  RTC_LOG(LS_INFO) << "Dummy Starlink stats generated. Error flag is set to " << (show_error ? "true" : "false");
}

void StarlinkStats::GenerateDummyObstructionMap(const std::string& guid) {
  // A clear sky circle with an obstructed band across the middle columns of its lower half.
  ObstructionMapCache map;
  map.snr.reserve(kDummyMapSize * kDummyMapSize);
  // 29.5 for 60 cells: the centre lies between cells 29 and 30, so index 0 maps to -1 and index 59
  // to 1.
  const float half = (kDummyMapSize - 1) / 2.0f;
  for (int row = 0; row < kDummyMapSize; ++row) {
    for (int col = 0; col < kDummyMapSize; ++col) {
      const float y = (static_cast<float>(row) - half) / half;
      const float x = (static_cast<float>(col) - half) / half;
      const float d = std::sqrt(x * x + y * y);
      float cell;
      // Outside the circle there is no data. Corner cell (0, 0) has d of about 1.41 and gets -1,
      // the same marker fetched maps use.
      if (d > 1.0f) {
        cell = -1.0f;
      } else if (y > 0.2f && std::fabs(x) < 0.6f) {
        // Holds for rows 36 to 59 and columns 12 to 47 within the circle. Values grow with the
        // distance from about 0.14 to 0.3, well below the clear sky around them.
        cell = 0.2f * d + 0.1f;
      } else {
        // Falls from about 1 at the centre to 0.85 at the rim. These cells skip the normalisation
        // of fetched maps, so the formulas themselves must stay within 0 to 1.
        cell = (1.0f - d) * 0.15f + 0.85f;
      }
      map.snr.push_back(cell);
    }
  }
  map.num_rows = kDummyMapSize;
  map.num_cols = kDummyMapSize;
  map.captured_az_deg = 0.0f;
  map.captured_el_deg = 60.0f;
  // Must be the monotonic clock, since the age reported with the map is computed against it.
  map.captured_at_ms = rtc::TimeMillis();
  map.reference_frame = "ut";
  map.max_theta_deg = 80.0f;
  StoreObstructionMap(guid, std::move(map));
}

}  // namespace brevanto
