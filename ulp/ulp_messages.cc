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

ClientConnects::ClientConnects() : timestamp(TimeUTCISO8601()) {}

ClientConnects ClientConnects::From(LoginErrorType error) {
  ClientConnects report;
  report.task.state = Task::COMPLETE;
  report.task.error = error;
  return report;
}

ClientConnects ClientConnects::From(const VpnServerCfg& cfg, const std::string& session_uuid) {
  const Task* deciding = &cfg.connections.task;
  if (cfg.selection.task.IsComplete() && cfg.selection.task.IsErr()) {
    deciding = &cfg.selection.task;
  } else if (cfg.allocation.task.IsComplete() && cfg.allocation.task.IsErr()) {
    deciding = &cfg.allocation.task;
  }
  ClientConnects report;
  report.task.state = deciding->state;
  report.task.error = deciding->error;
  report.task.start_ms = cfg.selection.task.start_ms;
  report.task.end_ms = deciding->end_ms;
  report.tunnel_type = VPN;
  report.cfg = cfg;
  report.sessionUUID = session_uuid;
  return report;
}

ClientConnects ClientConnects::From(const ProxyCfg& cfg, const std::string& session_uuid) {
  ClientConnects report;
  report.task.state = cfg.task.state;
  report.task.error = cfg.task.error;
  report.task.start_ms = cfg.task.start_ms;
  report.task.end_ms = cfg.task.end_ms;
  report.tunnel_type = PROXY;
  report.cfg = cfg;
  report.sessionUUID = session_uuid;
  return report;
}

const char* ToStr(Task::State state) {
  switch (state) {
    case Task::NEVER_STARTED: return "NEVER_STARTED";
    case Task::PENDING: return "PENDING";
    case Task::COMPLETE: return "COMPLETE";
  }
  return "";
}

const char* ToStr(TunnelType type) {
  switch (type) {
    case NONE: return "NONE";
    case VPN: return "VPN";
    case PROXY: return "PROXY";
  }
  return "";
}

const char* ToStr(Verb verb) {
  switch (verb) {
    case CLIENT_CONNECTS: return "client-connects";
  }
  return "";
}

}  // namespace ulp
}  // namespace brevanto
