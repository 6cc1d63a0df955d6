// The bonding channel's configuration setters and the control messages they send. The
// senders here build the payloads and hand them to the control-message hook; carrying them
// over a connection and resending them until confirmed comes with the in-tunnel messaging.
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/stats/session_stats.h"
#include "base/packet.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/brevanto_transport_channel_port_session.h"

namespace brevanto {
namespace {

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  AppendU16(bytes, static_cast<uint16_t>(value >> 16));
  AppendU16(bytes, static_cast<uint16_t>(value & 0xFFFF));
}

// One DSCP rule block: type, count, then (DSCP, value) pairs; at most `room` bytes.
void AppendRuleBlock(std::vector<uint8_t>& bytes, DscpRuleType type, const DscpRules& rules, size_t room) {
  const size_t at = bytes.size();
  bytes.resize(at + room);
  bytes.resize(at + convertDscpRulesToData(type, rules, bytes.data() + at, room));
}

constexpr size_t kMaxDscpPayload = 1024;

}  // namespace

void BrevantoTransportChannel::SendControlMessage(uint8_t code, std::vector<uint8_t> payload,
                                                  BrevantoConnection* connection, bool force) {
  if (!control_message_hook_) return;
  SentControlMessage message;
  message.code = code;
  message.payload = std::move(payload);
  message.connection = connection;
  message.force = force;
  control_message_hook_(message);
}

void BrevantoTransportChannel::SendPacketAggregationMessage(bool force) {
  std::vector<uint8_t> payload;
  AppendU16(payload, packet_aggregation_enabled_ ? 1 : 0);
  AppendU16(payload, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
  SendControlMessage(42, std::move(payload), nullptr, force);
}

void BrevantoTransportChannel::SendPacketHeaderCompressionMessage(bool force) {
  SendControlMessage(43, {static_cast<uint8_t>(header_compression_enabled_ ? 1 : 0)}, nullptr, force);
}

void BrevantoTransportChannel::SendMaxRedundantSendsMessage(bool force) {
  SendControlMessage(18, {static_cast<uint8_t>(max_redundant_sends_ & 0xFF)}, nullptr, force);
}

void BrevantoTransportChannel::SendNumTargetConnectionsMessage(bool force) {
  SendControlMessage(19, {static_cast<uint8_t>(target_down_connections_ & 0xFF)}, nullptr, force);
}

void BrevantoTransportChannel::SendDnsUpdateMessage(bool force) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, dns_servers_) + "\n";
  SendControlMessage(31, std::vector<uint8_t>(text.begin(), text.end()), nullptr, force);
}

void BrevantoTransportChannel::SendDscpRulesMessage(bool force) {
  if (!active_) return;
  std::vector<uint8_t> payload;
  AppendRuleBlock(payload, DSCP_RULE_REPLICATION, dscp_replication_rules_, kMaxDscpPayload - 2);
  AppendRuleBlock(payload, DSCP_RULE_RETRANSMISSION, dscp_retransmission_rules_, kMaxDscpPayload - 2 - payload.size());
  payload.push_back(4);
  payload.push_back(0);
  SendControlMessage(46, std::move(payload), nullptr, force);
}

void BrevantoTransportChannel::SendFixedDelayMessage(bool force) {
  if (!active_) return;
  std::vector<uint8_t> payload;
  AppendU16(payload, fixed_delay_ms_);
  SendControlMessage(47, std::move(payload), nullptr, force);
}

void BrevantoTransportChannel::SendSecondaryOverflowMessage(bool force) {
  const uint32_t kbps = static_cast<uint32_t>(std::lround(overflow_threshold_ * 1000.0));
  RTC_LOG(LS_INFO) << "Sending secondary overflow message, overflow = " << kbps << " Kbps";
  std::vector<uint8_t> payload;
  AppendU32(payload, kbps);
  SendControlMessage(17, std::move(payload), nullptr, force);
}

void BrevantoTransportChannel::SendPreferredProtocolMessage(bool force) {
  UpdatePreferredConnectionProtocol();
  SendControlMessage(28, {static_cast<uint8_t>(prefer_tcp_connections_ ? 0 : 1)}, nullptr, force);
}

void BrevantoTransportChannel::SendWebSocketTransportMessage(bool force) {
  if (!active_) return;
  SendControlMessage(30, {static_cast<uint8_t>(ProtocolConnectionFilter::WebSocketTransportForced() ? 1 : 0)},
                     nullptr, force);
}

bool BrevantoTransportChannel::SendPacketHeaderCompressionResetFlowstateMessage(uint16_t /*flow_id*/) {
  RTC_LOG(LS_INFO) << "Header compression flow-state reset: no handling yet";
  return false;
}

void BrevantoTransportChannel::SendFlowExpiredMessage(uint16_t flow, bool force) {
  // The flow travels in the header's flow id; the payload is empty.
  std::vector<uint8_t> header_flow;
  AppendU16(header_flow, flow);
  SendControlMessage(24, std::move(header_flow), nullptr, force);
}

void BrevantoTransportChannel::SendConnectionRemoveMessage(uint8_t local_id, uint8_t remote_id, uint16_t port,
                                                           bool force, bool resend, bool graceful) {
  for (PostConnIdMessageData& entry : pending_connection_removals_) {
    if (entry.local_id == local_id && entry.port == port && resend) {
      ++entry.attempts;
      if (entry.attempts > 3) return;
    }
  }
  std::vector<uint8_t> payload = {local_id, remote_id};
  if (port != 0) {
    AppendU16(payload, port);
    payload.push_back(graceful ? 1 : 0);
  }
  SendControlMessage(14, std::move(payload), nullptr, force);
}

void BrevantoTransportChannel::SendConnectionUnreliableMessage(BrevantoConnection* connection, uint16_t port) {
  std::vector<uint8_t> payload = {connection->Id()};
  if (port != 0) AppendU16(payload, port);
  SendControlMessage(16, std::move(payload), connection, false);
}

void BrevantoTransportChannel::ResendPendingConnectionRemovals() {
  for (auto it = pending_connection_removals_.begin(); it != pending_connection_removals_.end();) {
    SendConnectionRemoveMessage(it->local_id, it->remote_id, it->port, false, true, it->graceful);
    if (it->attempts >= 4) {
      it = pending_connection_removals_.erase(it);
    } else {
      ++it;
    }
  }
}

void BrevantoTransportChannel::SendDisconnectMessage(disconnect_message_type reason) {
  RTC_LOG(LS_INFO) << "Disconnect message " << static_cast<int>(reason) << ": no handling yet";
}

// ---- Setters.

void BrevantoTransportChannel::SetPacketAggregationEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "SetPacketAggregationEnabled: " << enabled;
  const bool changed = enabled != packet_aggregation_enabled_;
  packet_aggregation_enabled_ = enabled;
  if (changed) SignalPacketAggregationEnabled(enabled, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
  if (active_) SendPacketAggregationMessage(false);
}

void BrevantoTransportChannel::SetPacketHeaderCompressionEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "SetPacketHeaderCompressionEnabled: " << enabled;
  const bool changed = enabled != header_compression_enabled_;
  header_compression_enabled_ = enabled;
  if (changed) SignalPacketHeaderCompressionEnabled(enabled);
  if (active_) SendPacketHeaderCompressionMessage(false);
}

void BrevantoTransportChannel::SetMaxRedundantSends(uint32_t count) {
  // The value travels in one byte: more could never be confirmed.
  const uint64_t value = std::min(count, kMaxOneByteSetting);
  RTC_LOG(LS_INFO) << "SetMaxRedundantSends: " << value;
  const bool changed = value != max_redundant_sends_;
  max_redundant_sends_ = value;
  if (active_ && changed) SendMaxRedundantSendsMessage(false);
}

void BrevantoTransportChannel::SetNumTargetConnections(uint32_t upload, uint32_t download) {
  const uint32_t up = std::min(std::max<uint32_t>(upload, 1), kMaxOneByteSetting);
  const uint32_t down = std::min(std::max<uint32_t>(download, 1), kMaxOneByteSetting);
  RTC_LOG(LS_INFO) << "SetNumTargetConnections: up " << up << ", down " << down;
  if (up == weight_manager_.numTargetConnections && down == target_down_connections_) return;
  weight_manager_.numTargetConnections = up;
  target_down_connections_ = down;
  if (!active_) return;
  SendNumTargetConnectionsMessage(false);
  UpdateConnectionWeights();
}

void BrevantoTransportChannel::SetDnsServers(const Json::Value& servers) {
  if (servers == dns_servers_) return;
  dns_servers_ = servers;
  if (active_) SendDnsUpdateMessage(false);
}

void BrevantoTransportChannel::SetDscpReplicationRules(const DscpRules& rules, bool send) {
  dscp_replication_rules_ = rules;
  if (active_ && send) SendDscpRulesMessage(false);
}

void BrevantoTransportChannel::SetDscpRetransmissionRules(const DscpRules& rules, bool send) {
  dscp_retransmission_rules_ = rules;
  if (active_ && send) SendDscpRulesMessage(false);
}

void BrevantoTransportChannel::SetFixedDelay(uint16_t delay_ms) {
  if (delay_ms == fixed_delay_ms_) return;
  fixed_delay_ms_ = delay_ms;
  reordering_buffer_.SetFixedDelay(delay_ms);
  if (active_) SendFixedDelayMessage(false);
}

void BrevantoTransportChannel::FlowExpired(uint16_t flow) {
  reordering_buffer_.FlowExpired(flow, false);
  sent_queue_.FlowExpired(flow);
  SendFlowExpiredMessage(flow, false);
}

void BrevantoTransportChannel::SetCurrentServer(const Json::Value& server) {
  ServerDescriptor parsed;
  if (!ServerDescriptor::parse(server, &parsed)) return;
  current_server_ = parsed;
  if (network_manager_) network_manager_->GetNetworkStatsManager()->SetCurrentServerDescription(current_server_);
}

bool BrevantoTransportChannel::SetSpeedTestingInterface(const std::string& network) {
  RTC_LOG(LS_INFO) << "Setting speed testing interface to " << network;
  if (network_manager_) network_manager_->SetSpeedtestNetwork(network);
  if (network.empty()) {
    speed_testing_conn_id_ = 0;
    speed_testing_conn_ = nullptr;
    blocked_speedtest_flows_.clear();
    RTC_LOG(LS_INFO) << "Clearing speed_testing_conn_id_ to 0";
    for (const auto& connection : connections_) connection->SetSpeedTesting(false);
    return true;
  }
  for (BrevantoConnection* connection : write_connections_) {
    if (connection->network() && connection->network()->guid() == network) {
      speed_testing_conn_id_ = connection->Id();
      connection->SetSpeedTesting(true);
      speed_testing_conn_ = connection;
      blocked_speedtest_flows_.clear();
      RTC_LOG(LS_INFO) << "Setting speed_testing_conn_id_ to " << static_cast<int>(speed_testing_conn_id_)
                       << " from connection " << connection->ToString();
      return true;
    }
  }
  if (allocator_session_) {
    RTC_LOG(LS_INFO) << "Running allocator before speedtest";
    allocator_session_->AllocatePorts();
  }
  return false;
}

void BrevantoTransportChannel::SetEncryptionEnabled(const std::string& guid, bool enabled) {
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << "Setting global encryption enabled to " << enabled;
  } else {
    RTC_LOG(LS_INFO) << "Setting encryption mode for " << guid << " to " << enabled;
  }
  for (const auto& connection : connections_) {
    if (!connection->network()) continue;
    if (!guid.empty() && connection->network()->guid() != guid) continue;
    const rtc::AdapterType type = connection->network()->type();
    // Traffic through a sharing peer is always encrypted.
    const bool sharing =
        type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
    connection->SetEncryptionMode(enabled || sharing ? CricketConnectionWrapper::ENCRYPTED
                                                     : CricketConnectionWrapper::UNENCRYPTED);
  }
}

void BrevantoTransportChannel::UpdateCaptivePortalStats(const std::string& guid, bool detected, bool succeeded) {
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) {
    connection->UpdateCaptivePortalInfo(detected, succeeded);
  }
  if (detected) {
    ++session_stats_->cp_detect_;
  } else if (succeeded) {
    ++session_stats_->cp_success_;
  }
}


void BrevantoTransportChannel::SetAllowOpenWindow(bool allow) {
  if (allow == allow_open_window_) return;
  allow_open_window_ = allow;
  RTC_LOG(LS_INFO) << "SetAllowOpenWindow: " << allow;
}

BrevantoTransportChannel::TcpCcaReapplyResult BrevantoTransportChannel::ReapplyTcpCca(TcpCcaValue value) {
  TcpCcaReapplyResult result;
  for (const auto& connection : connections_) {
    const CricketConnectionWrapper::TcpCcaApplyCounts counts = connection->TcpCcaApplyToAllOwnedSockets(value);
    result.attempted += static_cast<int>(counts.applied + counts.failed);
    result.failed += static_cast<int>(counts.failed);
    if (counts.last_error != 0) result.last_error = counts.last_error;
  }
  return result;
}

void BrevantoTransportChannel::EnrichSpeedtestResults(Json::Value&) const {}

void BrevantoTransportChannel::GetTunnelConnectionsJson(Json::Value&) const {}

Json::Value BrevantoTransportChannel::GetTunnelReportStats() const { return Json::Value(); }

Json::Value BrevantoTransportChannel::GetSessionStats(const std::vector<std::string>&) const { return Json::Value(); }

void BrevantoTransportChannel::GetDebugStatisticsJson(Json::Value&) const {}

}  // namespace brevanto
