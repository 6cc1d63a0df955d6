// The bonding channel's configuration setters; the control messages they send are in
// brevanto_transport_channel_control.cc.
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "webrtc/session_stats.h"
#include "base/jsonutil.h"
#include "base/packet.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/brevanto_transport_channel_port_session.h"

namespace brevanto {

// ---- Setters.

void BrevantoTransportChannel::SetPacketAggregationEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "SetPacketAggregationEnabled: " << enabled;
  const bool changed = enabled != packet_aggregation_enabled_;
  packet_aggregation_enabled_ = enabled;
  // Listeners hear of a real change only, but the message below goes out on each call while the
  // channel is active, so setting the same value again sends it again.
  if (changed) SignalPacketAggregationEnabled(enabled, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
  if (active_) SendPacketAggregationMessage(false);
}

void BrevantoTransportChannel::SetPacketHeaderCompressionEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "SetPacketHeaderCompressionEnabled: " << enabled;
  const bool changed = enabled != header_compression_enabled_;
  header_compression_enabled_ = enabled;
  // Works as for aggregation: the signal needs a change, the message needs only an active channel.
  if (changed) SignalPacketHeaderCompressionEnabled(enabled);
  if (active_) SendPacketHeaderCompressionMessage(false);
}

void BrevantoTransportChannel::SetMaxRedundantSends(uint32_t count) {
  // The value travels in one byte: more could never be confirmed.
  const uint64_t value = std::min(count, kMaxOneByteSetting);
  RTC_LOG(LS_INFO) << "SetMaxRedundantSends: " << value;
  // The clamped value is compared, so two different requests above the limit count as the same
  // setting and the second sends nothing.
  const bool changed = value != max_redundant_sends_;
  max_redundant_sends_ = value;
  if (active_ && changed) SendMaxRedundantSendsMessage(false);
}

void BrevantoTransportChannel::SetNumTargetConnections(uint32_t upload, uint32_t download) {
  // Both counts are held between 1 and the one-byte limit. A request for 0 up and 0 down becomes 1
  // and 1, and repeating it as 1 and 1 returns early below.
  const uint32_t up = std::min(std::max<uint32_t>(upload, 1), kMaxOneByteSetting);
  const uint32_t down = std::min(std::max<uint32_t>(download, 1), kMaxOneByteSetting);
  RTC_LOG(LS_INFO) << "SetNumTargetConnections: up " << up << ", down " << down;
  if (up == weight_manager_.numTargetConnections && down == target_down_connections_) return;
  weight_manager_.numTargetConnections = up;
  target_down_connections_ = down;
  // An inactive channel just stores the counts; weights are recomputed here only while it is
  // active.
  if (!active_) return;
  SendNumTargetConnectionsMessage(false);
  UpdateConnectionWeights();
}

void BrevantoTransportChannel::SetDnsServers(const Json::Value& servers) {
  if (servers == dns_servers_) return;
  dns_servers_ = servers;
  if (active_) SendDnsUpdateMessage(false);
}

// The rules are stored even when nothing is sent. This setter and the next share one message, so a
// caller changing both sets can pass send = false to the first and let the second send.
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
  // The local buffer takes the new delay even while the channel is inactive; only the message
  // waits for active_.
  reordering_buffer_.SetFixedDelay(delay_ms);
  if (active_) SendFixedDelayMessage(false);
}

void BrevantoTransportChannel::FlowExpired(uint16_t flow) {
  reordering_buffer_.FlowExpired(flow, false);
  sent_queue_.FlowExpired(flow);
  SendFlowExpiredMessage(flow, false);
}

void BrevantoTransportChannel::SetCurrentServer(const Json::Value& server) {
  // Parsing goes into a local, so a description that fails to parse leaves current_server_ as it
  // was. UpdateConnectionStates later names the stat session after it.
  ServerDescriptor parsed;
  if (!ServerDescriptor::parse(server, &parsed)) return;
  current_server_ = parsed;
  if (network_manager_) network_manager_->GetNetworkStatsManager()->SetCurrentServerDescription(current_server_);
}

// An empty network ends speed testing and returns true. Otherwise true means a write connection on
// that network was found and marked, and false means none was, after asking the allocator for
// ports.
bool BrevantoTransportChannel::SetSpeedTestingInterface(const std::string& network) {
  RTC_LOG(LS_INFO) << "Setting speed testing interface to " << network;
  if (network_manager_) network_manager_->SetSpeedtestNetwork(network);
  if (network.empty()) {
    speed_testing_conn_id_ = 0;
    speed_testing_conn_ = nullptr;
    blocked_speedtest_flows_.clear();
    RTC_LOG(LS_INFO) << "Clearing speed_testing_conn_id_ to 0";
    // This covers all connections, not just the write list, because UpdateConnectionStates derives
    // the id again from these flags: one left set on a write connection would bring the id back.
    for (const auto& connection : connections_) connection->SetSpeedTesting(false);
    return true;
  }
  // The first write connection on the network is taken; a connection without a network cannot
  // match.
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

// An empty guid selects all connections that have a network. The mode is applied to the
// connections present now, and the request itself is not stored here.
void BrevantoTransportChannel::SetEncryptionEnabled(const std::string& guid, bool enabled) {
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << "Setting global encryption enabled to " << enabled;
  } else {
    RTC_LOG(LS_INFO) << "Setting encryption mode for " << LogSafePrefix(guid) << " to " << enabled;
  }
  for (const auto& connection : connections_) {
    if (!connection->network()) continue;
    if (!guid.empty() && connection->network()->guid() != guid) continue;
    const rtc::AdapterType type = connection->network()->type();
    // Traffic through a sharing peer is always encrypted.
    const bool sharing =
        type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT || type == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
    // With enabled = false, a connection over a sharing adapter still gets ENCRYPTED, while the
    // others get UNENCRYPTED.
    connection->SetEncryptionMode(enabled || sharing ? CricketConnectionWrapper::ENCRYPTED
                                                     : CricketConnectionWrapper::UNENCRYPTED);
  }
}

void BrevantoTransportChannel::UpdateCaptivePortalStats(const std::string& guid, bool detected, bool succeeded) {
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) {
    connection->UpdateCaptivePortalInfo(detected, succeeded);
  }
  // The session counters go up once per call, however many connections the network has, even none.
  // If both flags are true, the call counts as a detection.
  if (detected) {
    ++session_stats_->cp_detect_;
  } else if (succeeded) {
    ++session_stats_->cp_success_;
  }
}


void BrevantoTransportChannel::SetAllowOpenWindow(bool allow) {
  if (allow == allow_open_window_) return;
  RTC_LOG(LS_INFO) << "SetAllowOpenWindow: " << allow;
  allow_open_window_ = allow;
  SendAllowOpenWindowMessage(false);
}

// Adds up the counts of all connections. Two connections with 3 applied and 0 failed, and 1
// applied and 2 failed, give attempted = 6 and failed = 2.
BrevantoTransportChannel::TcpCcaReapplyResult BrevantoTransportChannel::ReapplyTcpCca(TcpCcaValue value) {
  TcpCcaReapplyResult result;
  for (const auto& connection : connections_) {
    const CricketConnectionWrapper::TcpCcaApplyCounts counts = connection->TcpCcaApplyToAllOwnedSockets(value);
    result.attempted += static_cast<int>(counts.applied + counts.failed);
    result.failed += static_cast<int>(counts.failed);
    // A later connection without an error does not wipe out an earlier one's; among several
    // errors, the last in list order stays.
    if (counts.last_error != 0) result.last_error = counts.last_error;
  }
  return result;
}

}  // namespace brevanto
