#include "ulp/ulp_messages.h"

#include <cstdint>

#include "base/timefunc.h"

namespace brevanto {
namespace ulp {
namespace {

// Truncates toward zero, saturating at the ends of the 32-bit range.
int32_t ToInt32(double value) {
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

Task::Task() : start_time(TimeUTCISO8601()), start_ms(ProcessTime32()) {}

void Task::MarkComplete(LoginErrorType code) {
  state = COMPLETE;
  error = code;
  end_ms = ProcessTime32();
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
