#ifndef ULP_ULP_MESSAGES_H_
#define ULP_ULP_MESSAGES_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/enum_names.h"

namespace brevanto {
namespace ulp {

// One step of a connection attempt as reported to the service: its state, outcome, start
// time and duration. A step starts when it is created.
struct Task {
  enum State : int32_t { NEVER_STARTED = 0, PENDING = 1, COMPLETE = 2 };

  Task();

  // Ends the step with `error` (OK_NO_ERROR for success).
  void MarkComplete(LoginErrorType error);
  bool IsComplete() const { return state == COMPLETE; }
  // True unless the step ended with OK_NO_ERROR.
  bool IsErr() const;
  // Milliseconds from start to end; none unless complete (or when the clock wrapped).
  std::optional<uint32_t> TookMs() const;

  State state = NEVER_STARTED;
  std::optional<LoginErrorType> error;
  // UTC, ISO 8601 with milliseconds.
  std::string start_time;
  // Process-relative milliseconds.
  uint32_t start_ms = 0;
  uint32_t end_ms = 0;
};

struct ProxyCfg {
  Task task;
  std::string default_nw_ifname;
  std::string dns_ip4;
  std::string dns_ip6;
};

struct VpnServerSelection {
  // Copies the ranking facts of the chosen directory entry ("unifiedMetric", "latencyMs",
  // "distance"); members that are missing or not numbers leave their field alone.
  void ImbueWithAutoconnectResult(const Json::Value& entry);

  Task task;
  std::string selection_parameter;
  uint16_t chosen_server_failover_ctr = 0;
  float chosen_server_metric = 0;
  std::optional<int32_t> chosen_server_latency_ms;
  std::optional<int32_t> chosen_server_distance_km;
};

struct VpnServerAllocation {
  Task task;
  std::optional<int32_t> curl_err;
  std::optional<int32_t> http_status;
};

struct VpnServerConnections {
  Task task;
  std::optional<std::string> first_dns_server_override;
};

// One attempt to connect to a VPN server.
struct VpnServerCfg {
  VpnServerSelection selection;
  VpnServerAllocation allocation;
  VpnServerConnections connections;
};

}  // namespace ulp
}  // namespace brevanto

#endif  // ULP_ULP_MESSAGES_H_
