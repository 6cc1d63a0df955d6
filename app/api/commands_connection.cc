// Local API commands that change how the engine builds and drives its tunnel connections:
// encryption, transport, congestion control, thresholds, redundancy, retries, forwarded
// ports and subnets, excluded ranges, DNS servers, DSCP queues and connection counts. The
// DSCP settings request posts through post_only_cb.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"

namespace brevanto {
namespace api_commands {

namespace {

void PostFlag(uint32_t id, const Json::Value& command, const char* key, bool fallback) {
  PostToMainFromApi(id, std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), key, fallback)));
}

void PostText(uint32_t id, const Json::Value& command, const char* key, const char* fallback) {
  PostToMainFromApi(id, std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), key, fallback)));
}

void PostCount(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<UIntMessageData>(ReadUIntField(CommandPayload(command), key)));
}

void PostSpeed(uint32_t id, const Json::Value& command) {
  PostToMainFromApi(id, std::make_unique<DoubleMessageData>(ReadRealField(CommandPayload(command), "speed")));
}

// The member as it is; a missing or null member is an empty list.
void PostList(uint32_t id, Json::Value& command, const char* key) {
  Json::Value payload = TakeCommandPayload(command);
  Json::Value list = TakeJsonField(payload, key);
  if (list.isNull()) list = Json::Value(Json::arrayValue);
  PostToMainFromApi(id, std::make_unique<JsonResultMsgData>(std::move(list)));
}

// The member as it is, null when missing.
void PostJson(uint32_t id, Json::Value& command, const char* key) {
  Json::Value payload = TakeCommandPayload(command);
  PostToMainFromApi(id, std::make_unique<JsonResultMsgData>(TakeJsonField(payload, key)));
}

}  // namespace

void set_encryption_enabled_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool enable = ReadBoolField(payload, "enable", true);
  std::string network = ReadTextField(payload, "guid");
  // Without a network the switch is global.
  const uint32_t id = network.empty() ? MSG_SET_ENCRYPTION_ENABLED : MSG_SET_ADAPTER_ENCRYPTION_ENABLED;
  PostToMainFromApi(id, std::make_unique<SetEncryptionData>(std::move(network), enable));
}

void set_global_retransmission_cb(Json::Value command) {
  PostFlag(MSG_SET_GLOBAL_RETRANSMISSION, command, "enable", true);
}

void set_overflow_threshold_cb(Json::Value command) { PostSpeed(MSG_SET_OVERFLOW_THRESHOLD, command); }

void set_priority_overflow_threshold_cb(Json::Value command) {
  PostSpeed(MSG_SET_PRIORITY_OVERFLOW_THRESHOLD, command);
}

void set_dev_jumbo_packets_cb(Json::Value command) { PostFlag(MSG_SET_DEV_JUMBO_PACKETS, command, "enable", true); }

void set_connection_transport_cb(Json::Value command) {
  PostText(MSG_SET_CONNECTION_TRANSPORT, command, "transport_mode", "auto");
}

void set_tcp_cca_cb(Json::Value command) { PostText(MSG_SET_TCP_CCA, command, "tcp_cca", "auto"); }

// Through the local API's posting helper like every other command, so that the engine
// knows the request's origin and asks the settings lock.
void set_residential_proxy_enabled_cb(Json::Value command) {
  PostFlag(MSG_SET_RESIDENTIAL_PROXY_ENABLED, command, "enable", false);
}

void set_header_compression_cb(Json::Value command) {
  PostFlag(MSG_ENABLE_HEADERCOMPRESSION, command, "enable", false);
}

void set_dev_limit_single_conn_cb(Json::Value command) {
  PostFlag(MSG_SET_DEV_LIMIT_SINGLE_CONN, command, "enable", false);
}

void set_connection_exclude_private_ip_cb(Json::Value command) {
  PostFlag(MSG_SET_CONNECTION_EXCLUDE_PRIVATE_IP, command, "exclude", false);
}

void set_custom_exclude_ip_ranges_cb(Json::Value command) {
  PostList(MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, command, "exclude_ranges");
}

void set_connection_forward_ports_cb(Json::Value command) {
  PostJson(MSG_SET_CONNECTION_FORWARD_PORTS, command, "forward_ports");
}

void set_downstream_subnets_cb(Json::Value command) {
  PostJson(MSG_SET_DOWNSTREAM_SUBNETS, command, "downstream_subnets");
}

void set_allow_chacha_encryption_cb(Json::Value command) {
  PostFlag(MSG_SET_CHACHA_ENCRYPTION_ALLOWED, command, "enable", true);
}

void set_bonding_filter_enabled_cb(Json::Value command) {
  PostFlag(MSG_SET_BONDING_FILTER_ENABLED, command, "enable", false);
}

void set_dns_servers_cb(Json::Value command) { PostList(MSG_SET_DNS_SERVERS, command, "dns_addresses"); }

void set_packet_aggregation_cb(Json::Value command) { PostFlag(MSG_SET_PACKET_AGGREGATION, command, "enable", false); }

void set_connection_enable_default_route_cb(Json::Value command) {
  PostFlag(MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE, command, "enabled", false);
}

// The engine clamps the count to 255.
void set_max_redundant_sends_cb(Json::Value command) {
  PostCount(MSG_SET_MAX_REDUNDANT_SENDS, command, "max_redundant");
}

void set_allowed_ip_versions_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool ipv4 = ReadBoolField(payload, "ipv4", true);
  const bool ipv6 = ReadBoolField(payload, "ipv6", true);
  PostToMainFromApi(MSG_SET_ALLOWED_IP_VERSIONS, std::make_unique<IPVersionData>(ipv4, ipv6));
}

void set_request_to_disable_doh_cb(Json::Value command) {
  PostFlag(MSG_SET_REQUEST_TO_DISABLE_DOH, command, "request_to_disable_doh", true);
}

void set_maximum_connect_retry_cb(Json::Value command) { PostCount(MSG_SET_MAXIMUM_CONNECT_RETRY, command, "value"); }

void set_maximum_transport_retry_cb(Json::Value command) {
  PostCount(MSG_SET_MAXIMUM_TRANSPORT_RETRY, command, "value");
}

void set_transport_rotation_minutes_cb(Json::Value command) {
  PostCount(MSG_SET_TRANSPORT_ROTATION_MINUTES, command, "value");
}

void set_packet_pool_size_cb(Json::Value command) { PostText(MSG_SET_PACKET_POOL_SIZE, command, "value", ""); }

void set_target_num_connections_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const uint32_t upload = ReadUIntField(payload, "upload");
  const uint32_t download = ReadUIntField(payload, "download");
  PostToMainFromApi(MSG_SET_TARGET_NUM_CONNECTIONS,
                    std::make_unique<TargetNumConnectionsMessageData>(upload, download));
}

void set_dscp_queues_cb(Json::Value command) { PostJson(MSG_SET_DSCP_QUEUES, command, "queues"); }

void set_dscp_monitoring_tags_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  Json::Value tags = TakeJsonField(payload, "dscp");
  if (!tags.isArray()) tags = Json::Value(Json::arrayValue);
  PostToMainFromApi(MSG_SET_DSCP_MONITORING_TAGS, std::make_unique<JsonResultMsgData>(std::move(tags)));
}

// The delay travels in 16 bits. A larger value is carried as the largest one, which the
// engine refuses as out of range, rather than wrapping into the accepted range.
void set_fixed_delay_cb(Json::Value command) {
  const uint32_t delay = ReadUIntField(CommandPayload(command), "delay");
  const uint16_t carried = static_cast<uint16_t>(std::min<uint32_t>(delay, std::numeric_limits<uint16_t>::max()));
  PostToMainFromApi(MSG_SET_FIXED_DELAY, std::make_unique<UInt16MessageData>(carried));
}

}  // namespace api_commands
}  // namespace brevanto
