#ifndef ULP_ULP_MESSAGES_H_
#define ULP_ULP_MESSAGES_H_

// The connection-attempt report: what the engine tells the service about each attempt to
// connect (to a VPN server, or in proxy mode), step by step. Plain values, filled on "main"
// while the engine connects and copied into the service client's report queue when the
// attempt ends. ulp_cvt.h turns them into the JSON the service takes.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/enum_names.h"

namespace brevanto {
namespace ulp {

enum TunnelType : int32_t { NONE = 0, VPN = 1, PROXY = 2 };

enum Verb : int32_t { CLIENT_CONNECTS = 0 };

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

// The outcome of one service request: libcurl's result and the HTTP status, when known.
struct Request {
  std::optional<int32_t> curl_err;
  std::optional<int32_t> http_status;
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
  Request request;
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

// One finished attempt: the report's direct object.
struct ClientConnects {
  // An attempt that failed before a server or a proxy was chosen.
  static ClientConnects From(LoginErrorType error);
  // A VPN attempt. Its state and outcome are those of the deciding step: the selection when
  // it failed, else the allocation when it failed, else the connections; its duration runs
  // from the start of the selection to the end of that step.
  static ClientConnects From(const VpnServerCfg& cfg, const std::string& session_uuid);
  // A proxy attempt, with the proxy step's state, outcome and times.
  static ClientConnects From(const ProxyCfg& cfg, const std::string& session_uuid);

  Task task;
  TunnelType tunnel_type = NONE;
  std::variant<std::monostate, ProxyCfg, VpnServerCfg> cfg;
  std::string sessionUUID;
  // UTC, ISO 8601 with milliseconds; the time the report was made.
  std::string timestamp;

  ClientConnects();
};

struct IndirectObject {
  // The name of the server the attempt was for.
  std::string server;
};

// One connection-attempt report.
struct Message {
  Verb verb = CLIENT_CONNECTS;
  ClientConnects direct_object;
  IndirectObject indirect_object;
};

// The texts of the enumerations; "" for a value outside the table.
const char* ToStr(Task::State state);
const char* ToStr(TunnelType type);
const char* ToStr(Verb verb);

}  // namespace ulp
}  // namespace brevanto

#endif  // ULP_ULP_MESSAGES_H_
