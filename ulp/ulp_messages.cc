#include "ulp/ulp_messages.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "rtc_base/time_utils.h"

namespace brevanto {
namespace ulp {
namespace {

std::string NowUtcIso8601Millis() {
  const int64_t now_ms = rtc::TimeUTCMillis();
  const time_t seconds = static_cast<time_t>(now_ms / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[32];
  const size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(now_ms % 1000));
  return text;
}

uint32_t NowProcessMs() { return static_cast<uint32_t>(rtc::TimeMillis()); }

// Truncates toward zero, saturating at the ends of the 32-bit range.
int32_t ToInt32(double value) {
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

Task::Task() : start_time(NowUtcIso8601Millis()), start_ms(NowProcessMs()) {}

void Task::MarkComplete(LoginErrorType code) {
  state = COMPLETE;
  error = code;
  end_ms = NowProcessMs();
}

bool Task::IsErr() const { return !error || *error != OK_NO_ERROR; }

std::optional<uint32_t> Task::TookMs() const {
  if (state != COMPLETE || end_ms < start_ms) return std::nullopt;
  return end_ms - start_ms;
}

void VpnServerSelection::ImbueWithAutoconnectResult(const Json::Value& entry) {
  if (!entry.isObject()) return;
  const Json::Value& metric = entry["unifiedMetric"];
  if (metric.isNumeric()) chosen_server_metric = metric.asFloat();
  const Json::Value& latency = entry["latencyMs"];
  if (latency.isNumeric()) chosen_server_latency_ms = ToInt32(latency.asDouble());
  const Json::Value& distance = entry["distance"];
  if (distance.isNumeric()) chosen_server_distance_km = ToInt32(distance.asDouble());
}

}  // namespace ulp
}  // namespace brevanto
