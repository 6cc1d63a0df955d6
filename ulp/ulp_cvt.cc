#include "ulp/ulp_cvt.h"

#include "base/jsonutil.h"

namespace brevanto {
namespace ulp {
namespace {

struct Keys {
  static constexpr const char* kState = "state";
  static constexpr const char* kError = "bvn_err";
  static constexpr const char* kStartTime = "start_time";
  static constexpr const char* kTookMs = "took_ms";
  static constexpr const char* kCurlError = "curl_err";
  static constexpr const char* kHttpStatus = "http_status";
  static constexpr const char* kDefaultNetwork = "default_nw_ifname";
  static constexpr const char* kDnsIp4 = "dns_ip4";
  static constexpr const char* kDnsIp6 = "dns_ip6";
  static constexpr const char* kSelectionParameter = "selection_parameter";
  static constexpr const char* kFailoverCounter = "chosen_server_failover_ctr";
  static constexpr const char* kMetric = "chosen_server_metric";
  static constexpr const char* kLatency = "chosen_server_latency_ms";
  static constexpr const char* kDistance = "chosen_server_distance_km";
  static constexpr const char* kDnsOverride = "first_dns_server_override";
  static constexpr const char* kSelection = "selection";
  static constexpr const char* kAllocation = "allocation";
  static constexpr const char* kConnections = "connections";
  static constexpr const char* kTunnelType = "tunnel_type";
  static constexpr const char* kProxyCfg = "proxy_cfg";
  static constexpr const char* kVpnServerCfg = "vpn_server_cfg";
  static constexpr const char* kSessionUuid = "sessionUUID";
  static constexpr const char* kTimestamp = "timestamp";
  static constexpr const char* kServer = "server";
  static constexpr const char* kVerb = "verb";
  static constexpr const char* kDirectObject = "direct_object";
  static constexpr const char* kIndirectObject = "indirect_object";
};

template <class T>
Json::Value OptionalValue(const std::optional<T>& value) {
  return value ? Json::Value(*value) : Json::Value();
}

// A step's object starts as its task's members.
Json::Value StepObject(const Task& task) {
  Json::Value object(Json::objectValue);
  Json::merge(object, ToJson(task));
  return object;
}

}  // namespace

Json::Value ToJson(LoginErrorType error) {
  Json::Value object(Json::objectValue);
  object[Keys::kError] = ToStr(error);
  return object;
}

Json::Value OptCvtToJsonValue(const std::optional<LoginErrorType>& error) {
  return error ? ToJson(*error) : Json::Value();
}

Json::Value ToJson(Task::State state) {
  Json::Value object(Json::objectValue);
  object[Keys::kState] = ToStr(state);
  return object;
}

Json::Value ToJson(const Task& task) {
  Json::Value object = ToJson(task.state);
  Json::merge(object, OptCvtToJsonValue(task.error));
  object[Keys::kStartTime] = task.start_time;
  const std::optional<uint32_t> took = task.TookMs();
  object[Keys::kTookMs] = took ? Json::Value(static_cast<Json::UInt>(*took)) : Json::Value();
  return object;
}

Json::Value ToJson(const Request& request) {
  Json::Value object(Json::objectValue);
  object[Keys::kCurlError] = OptionalValue(request.curl_err);
  object[Keys::kHttpStatus] = OptionalValue(request.http_status);
  return object;
}

Json::Value ToJson(const ProxyCfg& cfg) {
  Json::Value object = StepObject(cfg.task);
  object[Keys::kDefaultNetwork] = cfg.default_nw_ifname;
  object[Keys::kDnsIp4] = cfg.dns_ip4;
  object[Keys::kDnsIp6] = cfg.dns_ip6;
  return object;
}

Json::Value ToJson(const VpnServerSelection& selection) {
  Json::Value object = StepObject(selection.task);
  object[Keys::kSelectionParameter] = selection.selection_parameter;
  object[Keys::kFailoverCounter] = static_cast<Json::UInt>(selection.chosen_server_failover_ctr);
  object[Keys::kMetric] = static_cast<double>(selection.chosen_server_metric);
  object[Keys::kLatency] = OptionalValue(selection.chosen_server_latency_ms);
  object[Keys::kDistance] = OptionalValue(selection.chosen_server_distance_km);
  return object;
}

Json::Value ToJson(const VpnServerAllocation& allocation) {
  Json::Value object = StepObject(allocation.task);
  const Json::Value request = ToJson(allocation.request);
  for (const std::string& name : request.getMemberNames()) object[name] = request[name];
  return object;
}

Json::Value ToJson(const VpnServerConnections& connections) {
  Json::Value object = StepObject(connections.task);
  object[Keys::kDnsOverride] = OptionalValue(connections.first_dns_server_override);
  return object;
}

Json::Value ToJson(const VpnServerCfg& cfg) {
  Json::Value object(Json::objectValue);
  object[Keys::kSelection] = ToJson(cfg.selection);
  object[Keys::kAllocation] = ToJson(cfg.allocation);
  object[Keys::kConnections] = ToJson(cfg.connections);
  return object;
}

Json::Value ToJson(const ClientConnects& report) {
  Json::Value object = StepObject(report.task);
  object[Keys::kTunnelType] = ToStr(report.tunnel_type);
  const auto* proxy = std::get_if<ProxyCfg>(&report.cfg);
  object[Keys::kProxyCfg] = proxy ? ToJson(*proxy) : Json::Value();
  const auto* vpn = std::get_if<VpnServerCfg>(&report.cfg);
  object[Keys::kVpnServerCfg] = vpn ? ToJson(*vpn) : Json::Value();
  object[Keys::kSessionUuid] = report.sessionUUID;
  object[Keys::kTimestamp] = report.timestamp;
  return object;
}

Json::Value ToJson(const IndirectObject& object) {
  Json::Value json(Json::objectValue);
  json[Keys::kServer] = object.server;
  return json;
}

Json::Value ToJson(const Message& message) {
  Json::Value object(Json::objectValue);
  object[Keys::kVerb] = ToStr(message.verb);
  object[Keys::kDirectObject] = ToJson(message.direct_object);
  object[Keys::kIndirectObject] = ToJson(message.indirect_object);
  return object;
}

}  // namespace ulp
}  // namespace brevanto
