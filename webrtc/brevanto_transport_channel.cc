#include "webrtc/brevanto_transport_channel.h"

#include <algorithm>
#include <vector>

#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

BrevantoTransportChannel::BrevantoTransportChannel() : connection_uuid_(rtc::CreateRandomUuid()) {}

BrevantoTransportChannel::~BrevantoTransportChannel() = default;

// The session statistics that keep the totals come with the connection set.
void BrevantoTransportChannel::UpdateStreamingStats(const OverallStreamingStats& /*stats*/) {}

std::unique_ptr<BrevantoNetworkManager> BrevantoTransportChannel::CreateNetworkManager() {
  return std::make_unique<BrevantoNetworkManager>();
}

void BrevantoTransportChannel::Initialize(JsonEventLogger* event_logger) {
  event_logger_ = event_logger;
  network_manager_ = CreateNetworkManager();
  network_manager_->SetEventLogger(event_logger);
  network_manager_->SignalNetworkPriorityChanged.connect(this, &BrevantoTransportChannel::NetworkPriorityChange);
  network_manager_->SignalNetworkRateLimitChanged.connect(this, &BrevantoTransportChannel::NetworkRateLimitChange);
  network_manager_->SignalNetworkOverlimitRateChanged.connect(
      this, &BrevantoTransportChannel::NetworkOverlimitRateLimitChange);
  network_manager_->SignalNetworkLimitChanged.connect(this, &BrevantoTransportChannel::NetworkLimitChanged);
  network_manager_->SignalNetworksChanged.connect(this, &BrevantoTransportChannel::OnNetworksChanged);
  network_manager_->SignalNetworkRemoved.connect(this, &BrevantoTransportChannel::OnNetworkRemoved);
  network_manager_->SignalNetworkDirectionalModesChanged.connect(
      this, &BrevantoTransportChannel::OnNetworkDirectionalModesChanged);
  network_manager_->StartUpdating();
}

// The channel opens no connection yet, so the network manager's news reaches none.

void BrevantoTransportChannel::NetworkPriorityChange(const std::string& guid, NetworkPriority) {
  RTC_LOG(LS_INFO) << "Network priority changed for " << guid;
}

void BrevantoTransportChannel::NetworkRateLimitChange(const std::string& guid, uint32_t download_bps,
                                                      uint32_t upload_bps) {
  RTC_LOG(LS_INFO) << "Network rate limit changed for " << guid << " to " << download_bps << " down, " << upload_bps
                   << " up";
}

void BrevantoTransportChannel::NetworkOverlimitRateLimitChange(const std::string& guid, uint32_t) {
  RTC_LOG(LS_INFO) << "Network overlimit rate limit changed for " << guid;
}

void BrevantoTransportChannel::NetworkLimitChanged(const std::string& guid, BrevantoDb::usageLimitData*) {
  RTC_LOG(LS_INFO) << "Network limit changed for " << guid;
}

void BrevantoTransportChannel::OnNetworksChanged() {}

void BrevantoTransportChannel::OnNetworkRemoved(const std::string&) {}

void BrevantoTransportChannel::OnNetworkDirectionalModesChanged(const std::string&, NetworkDirectionalModePair) {}

void BrevantoTransportChannel::Connect() { session_started_ = false; }

void BrevantoTransportChannel::Reset() {
  active_ = false;
  session_started_ = false;
  has_connections_ = false;
  remote_candidates_.clear();
}

void BrevantoTransportChannel::UpdateConnectionUUID() { connection_uuid_ = rtc::CreateRandomUuid(); }

void BrevantoTransportChannel::SetCurrentServer(const Json::Value& server) { current_server_ = server; }

ServerDescriptor BrevantoTransportChannel::GetCurrentServer() const {
  ServerDescriptor server;
  ServerDescriptor::parse(current_server_, &server);
  return server;
}

void BrevantoTransportChannel::StartTunnelStatsSession() {}

void BrevantoTransportChannel::InitiateTunnelStatsLog() {}

int64_t BrevantoTransportChannel::MsSinceServerContact() const { return 0; }

void BrevantoTransportChannel::ResumeConnection() { RTC_LOG(LS_INFO) << "Attempting to resume connection"; }

void BrevantoTransportChannel::SendDisconnectMessage(disconnect_message_type) {}

void BrevantoTransportChannel::AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                  const std::string& token, bool nat64, bool share_network,
                                                  const std::string& peer_guid) {
  current_token_ = token;
  const bool known = std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                                 [&](const RemoteCandidate& c) { return c.Is(address, protocol, peer_guid); });
  if (!known) remote_candidates_.push_back(RemoteCandidate{address, protocol, nat64, share_network, peer_guid});
}

void BrevantoTransportChannel::AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address,
                                                                  const std::string& protocol, bool nat64,
                                                                  bool share_network, const std::string& peer_guid) {
  if (current_token_.empty()) {
    RTC_LOG(LS_WARNING) << "No current token, not able to add remote candidate.";
    return;
  }
  AddRemoteCandidate(address, protocol, current_token_, nat64, share_network, peer_guid);
}

void BrevantoTransportChannel::RemoveRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                     const std::string&, bool, bool, const std::string& peer_guid) {
  std::erase_if(remote_candidates_, [&](const RemoteCandidate& c) { return c.Is(address, protocol, peer_guid); });
}

void BrevantoTransportChannel::SetDnsServers(const Json::Value& servers) { dns_servers_ = servers; }

void BrevantoTransportChannel::SetEncryptionEnabled(const std::string& guid, bool enabled) {
  if (guid.empty()) {
    RTC_LOG(LS_INFO) << "Setting global encryption enabled to " << enabled;
  } else {
    RTC_LOG(LS_INFO) << "Setting encryption mode for " << guid << " to " << enabled;
  }
}

void BrevantoTransportChannel::setOverflowThreshold(double threshold) { overflow_threshold_ = threshold; }

void BrevantoTransportChannel::setPriorityOverflowThreshold(double threshold) {
  priority_overflow_threshold_ = threshold;
  RTC_LOG(LS_INFO) << "setPriorityOverflowThreshold " << threshold;
}

void BrevantoTransportChannel::UpdatePreferredProtocol() {}

BrevantoTransportChannel::TcpCcaReapplyResult BrevantoTransportChannel::ReapplyTcpCca(TcpCcaValue) {
  return TcpCcaReapplyResult();
}

void BrevantoTransportChannel::SetAllowOpenWindow(bool allow) {
  if (allow == allow_open_window_) return;
  allow_open_window_ = allow;
  RTC_LOG(LS_INFO) << "SetAllowOpenWindow: " << allow;
}

void BrevantoTransportChannel::SetPacketAggregationEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "SetPacketAggregationEnabled: " << enabled;
  packet_aggregation_ = enabled;
}

void BrevantoTransportChannel::SetPacketHeaderCompressionEnabled(bool enabled) { header_compression_ = enabled; }

// Until the channel opens connections there is no server to send the tables to; they are
// kept for the next session.
void BrevantoTransportChannel::SetDscpReplicationRules(const DscpRules& rules, bool) {
  dscp_replication_rules_ = rules;
}

void BrevantoTransportChannel::SetDscpRetransmissionRules(const DscpRules& rules, bool) {
  dscp_retransmission_rules_ = rules;
}

void BrevantoTransportChannel::SetMaxRedundantSends(uint32_t count) {
  RTC_LOG(LS_INFO) << "SetMaxRedundantSends: " << count;
  max_redundant_sends_ = count;
}

void BrevantoTransportChannel::SetNumTargetConnections(uint32_t upload, uint32_t download) {
  target_connections_up_ = std::max<uint32_t>(upload, 1);
  target_connections_down_ = std::max<uint32_t>(download, 1);
  RTC_LOG(LS_INFO) << "SetNumTargetConnections: up " << target_connections_up_ << " down "
                   << target_connections_down_;
}

void BrevantoTransportChannel::SetFixedDelay(uint16_t delay_ms) { fixed_delay_ms_ = delay_ms; }

void BrevantoTransportChannel::SetConnectionChooserType(const std::string& mode) {
  RTC_LOG(LS_INFO) << "Setting connection chooser to type " << mode;
  chooser_type_ = mode;
}

void BrevantoTransportChannel::SetSpeedTestingInterface(const std::string& network) {
  RTC_LOG(LS_INFO) << "Setting speed testing interface to " << network;
  speed_testing_interface_ = network;
}

void BrevantoTransportChannel::SetWifiLowSignal(bool low) { wifi_low_signal_ = low; }

void BrevantoTransportChannel::EnrichSpeedtestResults(Json::Value&) const {}

void BrevantoTransportChannel::UpdateCaptivePortalStats(const std::string&, bool, bool) {}

void BrevantoTransportChannel::GetTunnelConnectionsJson(Json::Value&) const {}

Json::Value BrevantoTransportChannel::GetTunnelReportStats() const { return Json::Value(); }

Json::Value BrevantoTransportChannel::GetSessionStats(const std::vector<std::string>&) const { return Json::Value(); }

void BrevantoTransportChannel::GetDebugStatisticsJson(Json::Value&) const {}

}  // namespace brevanto
