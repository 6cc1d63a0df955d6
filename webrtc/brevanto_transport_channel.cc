// The bonding channel's construction, initialisation, connect and reset, resumption, the
// chooser selection and the network manager's slots.
#include "webrtc/brevanto_transport_channel.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "webrtc/session_stats.h"
#include "base/json_event_logger.h"
#include "base/jsonutil.h"
#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "net/websocket/websocket_factory.h"
#include "net/websocket/ws_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel_port_session.h"
#include "webrtc/ssl_psk_stream_adapter.h"

namespace brevanto {
namespace {

const StatKeys transportStatKeys;

// The value of "connection_settings"."algorithm" as a chooser type; false when absent.
bool ReadAlgorithmSetting(ConnectionChooserType* type, std::string* text) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(brevantosettings::CONNECTION_SETTINGS)) return false;
  const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
  if (!section.isObject() || !section.isMember(brevantosettings::CONNECTION_ALGORITHM)) return false;
  const Json::Value& value = section[brevantosettings::CONNECTION_ALGORITHM];
  if (value.isString()) {
    *text = value.asString();
    *type = ConnectionChooser::GetChooserTypeFromIdString(*text);
    return true;
  }
  if (value.isIntegral()) {
    *text = value.toStyledString();
    if (!text->empty() && text->back() == '\n') text->pop_back();
    *type = static_cast<ConnectionChooserType>(value.asInt());
    return true;
  }
  return false;
}

// "dev_settings"."bonding_filter" when it is a boolean; `fallback` otherwise.
bool ReadBondingFilterSetting(bool fallback) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(brevantosettings::DEV_SETTINGS)) return fallback;
  const Json::Value& section = (*store)[brevantosettings::DEV_SETTINGS];
  if (!section.isObject() || !section.isMember(brevantosettings::BONDING_FILTER)) return fallback;
  const Json::Value& value = section[brevantosettings::BONDING_FILTER];
  return value.isConvertibleTo(Json::booleanValue) ? value.asBool() : fallback;
}

}  // namespace

BrevantoTransportChannel::BrevantoTransportChannel()
    : session_stats_(std::make_shared<SessionStats>("", "")), connection_uuid_(rtc::CreateRandomUuid()) {}

BrevantoTransportChannel::~BrevantoTransportChannel() {
  RTC_LOG(LS_INFO) << "Deleting BrevantoTransportChannel";
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
  for (const auto& connection : connections_) connection->SignalConnectionDestroyed.disconnect(this);
  allocator_session_.reset();
  ReleaseAllConnections();
  RemoveAllPorts();
  socket_factory_.reset();
  websocket_factory_.reset();
  network_manager_.reset();
  chooser_.reset();
  // Connections made later must not reach the probe manager that goes away here.
  if (BrevantoConnection::GetMtuRequestManager() == &mtu_manager_) BrevantoConnection::SetMtuRequestManager(nullptr);
}

void BrevantoTransportChannel::Post(uint32_t id, int delay_ms, rtc::MessageData* data) {
  rtc::Thread* thread = rtc::Thread::Current();
  if (delay_ms <= 0) {
    thread->Post(RTC_FROM_HERE, this, id, data);
  } else {
    thread->PostDelayed(RTC_FROM_HERE, delay_ms, this, id, data);
  }
}

std::string BrevantoTransportChannel::GetPasswordFromToken(const std::string& token) { return token.substr(0, 8); }

void BrevantoTransportChannel::Initialize(JsonEventLogger* event_logger) {
  event_logger_ = event_logger;
  ice_role_ = cricket::ICEROLE_UNKNOWN;
  if (!chooser_) UpdateConnectionChooserType(CHOOSER_SPEED);

  network_manager_ =
      network_manager_factory_ ? network_manager_factory_() : std::make_unique<BrevantoNetworkManager>();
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

  socket_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(rtc::Thread::Current()->socketserver());
  websocket_factory_ = std::make_unique<WebSocketFactory>();

  reordering_buffer_.SignalDeliverPacket.connect(this, &BrevantoTransportChannel::OnDeliverPacket);
  reordering_buffer_.SignalUpdateWaitTime.connect(this, &BrevantoTransportChannel::OnUpdateWaitTime);
  reordering_buffer_.SignalFlowExpired.connect(this, &BrevantoTransportChannel::OnFlowExpired);

  UpdateConnectionUUID();
  UpdateRetransmissionFlag();
  BrevantoConnection::SetMtuRequestManager(&mtu_manager_);
  send_packet_size_limit_ = Packet::JUMBO_MTU;
}

void BrevantoTransportChannel::Connect() {
  if (active_) {
    RTC_LOG(LS_ERROR) << "BrevantoTransportChannel is already active, ignoring repeat connect attempt";
    Post(MSG_STATE_CHANGE);
    return;
  }
  StartTunnelStatsSession();
  RTC_LOG(LS_INFO) << "Connecting BrevantoTransportChannel at " << stats_start_local_;
  active_ = true;
  sender_rate_found_ = false;
  first_rate_found_ms_ = all_rates_found_ms_ = 0;
  stats_started_ = false;
  last_contact_ms_ = 0;
  last_contact_continuous_ms_ = 0;
  last_contact_utc_ms_ = 0;
  SSLPSKStreamAdapter::SetPSK(session_token_);
  reordering_buffer_.SetFixedDelay(fixed_delay_ms_);
  SignalTunnelEstimateChanged(tunnel_estimate_bps_, static_cast<unsigned long>(send_packet_size_limit_));
  if (network_manager_) network_manager_->ResetSleepPriorityLevel();
  SetSpeedTestingInterface("");

  allocator_session_.reset();
  const std::string password = GetPasswordFromToken(session_token_);
  if (port_session_factory_) {
    allocator_session_ =
        port_session_factory_(rtc::Thread::Current(), socket_factory_.get(), network_manager_.get(), "user", password);
  } else if (network_manager_) {
    allocator_session_ = std::make_unique<AllocatorChannelPortSession>(network_manager_.get(), socket_factory_.get(),
                                                                       websocket_factory_.get(), "user", password);
  }
  if (allocator_session_) {
    RTC_LOG(LS_INFO) << "Port Allocator Session Created";
    allocator_session_->SignalPortReady.connect(this, &BrevantoTransportChannel::OnPortReady);
    allocator_session_->SignalCandidatesReady.connect(this, &BrevantoTransportChannel::OnCandidatesReady);
    allocator_session_->SignalPortDeallocating.connect(this, &BrevantoTransportChannel::OnPortDeallocating);
    if (!RemoteCandidates(cricket::UDP_PROTOCOL_NAME, AF_INET6).empty()) {
      allocator_session_->EnableIPv6Allocation(true);
    }
    RTC_LOG(LS_INFO) << "Port Allocator Getting Ports";
    allocator_session_->StartGettingPorts();
  }
  UpdateConnectionUUID();

  ConnectionChooserType type = CHOOSER_NONE;
  std::string text;
  if (ReadAlgorithmSetting(&type, &text)) {
    RTC_LOG(LS_INFO) << "Setting connection chooser to type " << text;
    SetConnectionChooserType(type);
  }

  for (int delay = 50; delay <= 950; delay += 50) Post(MSG_CONNECTION_STATES_UPDATE, delay);
  Post(MSG_UPDATE_CONNECTION_STATES, 1000);
  Post(MSG_TUNNEL_STATS_LOG, 1000);
  Post(MSG_CONNECTION_USAGE, 1000);
  if (network_manager_) network_manager_->GetNetworkStatsManager()->SetOverflowThreshold(overflow_threshold_);
  SignalPacketAggregationEnabled(packet_aggregation_enabled_, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
  SignalPacketHeaderCompressionEnabled(header_compression_enabled_);
}

void BrevantoTransportChannel::ReleaseAllConnections() {
  // The ports own the connections too; destroying them ends their sockets and frees them
  // once the current call chain has returned.
  std::vector<std::shared_ptr<BrevantoConnection>> released;
  released.swap(connections_);
  for (auto& entry : connections_by_id_) entry.reset();
  for (auto& entry : connections_by_remote_id_) entry.reset();
  usable_connections_.clear();
  write_connections_.clear();
  send_connections_.clear();
  for (const auto& connection : released) {
    if (!connection->destroyed()) connection->Destroy(true);
  }
}

void BrevantoTransportChannel::RemoveAllPorts() {
  std::vector<std::shared_ptr<BrevantoPort>> released;
  released.swap(ports_);
  for (const auto& port : released) {
    port->UnsubscribePortDestroyed(this);
    if (!port->deallocated()) port->Deallocate();
  }
  port_states_.clear();
  rearm_times_.clear();
}

void BrevantoTransportChannel::Reset() {
  CachedTimeMillis::Reset();
  ReportTunnelStats();
  RTC_LOG(LS_INFO) << "Resetting BrevantoTransportChannel";
  stats_session_ended_ = true;
  if (network_manager_) network_manager_->GetNetworkStatsManager()->EndSession();

  for (const auto& connection : connections_) connection->SignalConnectionDestroyed.disconnect(this);
  allocator_session_.reset();
  mtu_manager_.StopAllRequests();

  ReleaseAllConnections();
  RemoveAllPorts();
  network_usable_info_.clear();
  blocked_speedtest_flows_.clear();
  ClearCandidateLists();

  posted_messages_ = 0;
  last_data_send_ms_ = 0;
  previous_usable_count_ = 0;
  previous_write_count_ = 0;
  last_failover_time_ = 0;
  blocked_recheck_time_ = 0;
  pacer_wakeup_time_ = 0;
  loss_check_due_ms_ = 0;
  weight_manager_.Reset();
  reordering_buffer_.Reset();
  sent_queue_.clear();
  retrans_requests_.clear();
  pending_flow_retransmissions_.clear();
  pending_retransmissions_.clear();
  waiting_retransmissions_.clear();
  waiting_flow_retransmissions_.clear();
  unreliable_reports_.clear();
  received_retransmits_.clear();
  ack_scheduled_ = false;
  low_latency_pick_ms_ = 0;
  poor_bonding_filter_ms_ = 0;
  pending_connection_removals_.clear();
  mtu_results_.clear();
  recheck_pending_.clear();

  session_stats_ = std::make_shared<SessionStats>("", "");
  ResetTunnelStatsTracker();
  rate_sample_ms_ = 0;
  recv_bytes_per_second_ = 0;
  sent_bytes_per_second_ = 0;
  no_connection_seconds_ = 0;
  secondary_use_time_ = 0;
  previous_top_priority_ = 100;
  fragmenter_.Clear();
  if (network_manager_) network_manager_->ResetNetworkAttemptStates();

  chooser_.reset();
  messaging_connection_ = nullptr;
  write_connection_ = nullptr;
  low_latency_connection_ = nullptr;
  total_inflight_limit_ = 0xFFFFFFFFu;
  current_server_ = ServerDescriptor();
  stats_start_local_.clear();
  stats_start_utc_.clear();
  send_blocked_ = false;
  blocked_redundant_ = false;
  wifi_low_signal_ = false;
  last_send_error_ = 0;
  state_update_count_ = 0;
  priority_bypass_countdown_ = 0;
  overlimit_ = false;
  poll_interval_index_ = 0;

  if (network_manager_) network_manager_->ResetSleepPriorityLevel();

  if (overflow_threshold_ != overflow_threshold_setting_) {
    overflow_threshold_ = overflow_threshold_setting_;
    RTC_LOG(LS_INFO) << "Turning off overflow bypass, setting overflow threshold to " << overflow_threshold_;
    if (active_) SendSecondaryOverflowMessage(false);
  }

  SetSpeedTestingInterface("");
  WSPort::ResetFailedAttempts();

  active_ = false;
  stats_started_ = false;
  has_usable_ = false;
  last_contact_ms_ = 0;
  last_contact_continuous_ms_ = 0;
  last_contact_utc_ms_ = 0;

  send_packet_size_limit_ = Packet::JUMBO_MTU;
  tunnel_estimate_bps_ = kDefaultTunnelEstimateBps;
  SignalTunnelEstimateChanged(tunnel_estimate_bps_, static_cast<unsigned long>(send_packet_size_limit_));
  sender_rate_found_ = false;
  first_rate_found_ms_ = all_rates_found_ms_ = 0;
  if (sender_starting_) {
    sender_starting_ = false;
    SignalSenderStartingChanged(false);
  }
  if (sender_held_ || resending_lost_flight_) {
    sender_held_ = false;
    resending_lost_flight_ = false;
    SignalSenderHeldChanged(false, false);
  }

  backpressure_sequence_ = 0;
  backpressure_seen_ = false;

  rtc::Thread::Current()->Clear(this);

  SignalConnectionStatsUpdated();
  SignalStateChange();
  SignalTunnelStateChanged();
  SignalStreamingStop();
}

void BrevantoTransportChannel::ResumeConnection() {
  RTC_LOG(LS_INFO) << "Attempting to resume connection";
  MultiFlowSentQueue::Removed removed;
  sent_queue_.RemoveAllInflight(removed);
  reordering_buffer_.ResetBaselineTimes();
  const std::vector<std::shared_ptr<BrevantoConnection>> connections = connections_;
  for (const auto& connection : connections) {
    if (connection->IsBaseUsable()) {
      connection->ReCheckUsability();
      continue;
    }
    const std::shared_ptr<BrevantoPort>& port = connection->port();
    if (port && !port->deallocating() && !PortHasConnection(*port, "", true, false)) {
      RTC_LOG(LS_INFO) << "Resuming unusable connection, deallocating";
      connection->PortDeallocateAsync();
    }
  }
}

int64_t BrevantoTransportChannel::MsSinceServerContact() const {
  if (last_contact_continuous_ms_ == 0 && last_contact_utc_ms_ == 0) return std::numeric_limits<int64_t>::max();
  const uint64_t continuous = ContinuousTimeMs();
  if (continuous != 0 && last_contact_continuous_ms_ != 0) {
    return continuous < last_contact_continuous_ms_ ? 0 : static_cast<int64_t>(continuous - last_contact_continuous_ms_);
  }
  int64_t monotonic = 0;
  if (last_contact_ms_ >= 1) monotonic = rtc::TimeMillis() - last_contact_ms_;
  int64_t utc = 0;
  const int64_t boot = SystemBootTimeMs();
  if (last_contact_utc_ms_ != 0 && static_cast<int64_t>(last_contact_utc_ms_) < boot) {
    utc = boot - static_cast<int64_t>(last_contact_utc_ms_);
  }
  return std::max(monotonic, utc);
}

// ---- Chooser.

void BrevantoTransportChannel::UpdateConnectionChooserType(ConnectionChooserType type) {
  if (chooser_) {
    if (type == CHOOSER_NONE || type == chooser_->type) return;
    chooser_.reset();
  }
  chooser_ = ConnectionChooserFactory::GetChooserForType(type);
  const char* name = ChooserDisplayName(chooser_->type);
  RTC_LOG(LS_INFO) << "Connection chooser set to " << name;
  if (event_logger_) event_logger_->SetContext(transportStatKeys.bonding_mode, Json::Value(name));
  const bool filtering = chooser_->type == CHOOSER_REDUNDANT ? false : ReadBondingFilterSetting(true);
  PoorBondingConnectionFilter::EnableFiltering(filtering);
}

void BrevantoTransportChannel::SetConnectionChooserType(const std::string& mode) {
  RTC_LOG(LS_INFO) << "Setting connection chooser to type " << LogSafePrefix(mode);
  SetConnectionChooserType(ConnectionChooser::GetChooserTypeFromIdString(mode));
}

void BrevantoTransportChannel::SetConnectionChooserType(ConnectionChooserType type) {
  const std::string preferred_before = GetPreferredProtocol();
  const ConnectionChooserType before = chooser_ ? chooser_->type : CHOOSER_NONE;
  UpdateConnectionChooserType(type);
  UpdatePreferredConnectionProtocol();
  if (GetPreferredProtocol() != preferred_before) {
    const std::vector<std::shared_ptr<BrevantoPort>> ports = ports_;
    for (const auto& port : ports) {
      if (!port->ignored() && port->network()) RearmProtocolSequenceForPort(port.get());
    }
  }
  if (active_ && chooser_ && chooser_->type != before) ConnectionAlgUpdate(false, true, nullptr);
}

std::string BrevantoTransportChannel::GetConnectionChooserTypeStr() const {
  return chooser_ ? ConnectionChooser::GetChooserIdStrFromType(chooser_->type) : std::string();
}

// ---- Network manager slots.

std::vector<BrevantoConnection*> BrevantoTransportChannel::ConnectionsOfNetwork(const std::string& guid) const {
  std::vector<BrevantoConnection*> found;
  for (const auto& connection : connections_) {
    if (connection->network() && connection->network()->guid() == guid) found.push_back(connection.get());
  }
  return found;
}

void BrevantoTransportChannel::NetworkPriorityChange(const std::string& guid, NetworkPriority priority) {
  CachedTimeMillis::Reset();
  RTC_LOG(LS_INFO) << "Network priority changed for " << LogSafePrefix(guid);
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) {
    connection->SetPriority(priority, false);
    if (network_manager_ && connection->network()) network_manager_->LogUpdatedNetwork(*connection->network());
    NetworkPriorityUpdate(connection->RemoteId(), priority, false);
  }
  UpdateConnectionWeights();
  UpdateWriteConnections(true, 1500, 0);
}

void BrevantoTransportChannel::NetworkRateLimitChange(const std::string& guid, uint32_t download_bps,
                                                      uint32_t upload_bps) {
  RTC_LOG(LS_INFO) << "Network rate limit changed for " << LogSafePrefix(guid) << " to " << download_bps << " down, "
                   << upload_bps << " up";
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) {
    connection->SetNormalRateLimit(download_bps, upload_bps);
  }
}

void BrevantoTransportChannel::NetworkOverlimitRateLimitChange(const std::string& guid, uint32_t bps) {
  RTC_LOG(LS_INFO) << "Network overlimit rate limit changed for " << LogSafePrefix(guid);
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) connection->SetOverlimitRateLimit(bps);
}

void BrevantoTransportChannel::NetworkLimitChanged(const std::string& guid, usageLimitData* limit) {
  RTC_LOG(LS_INFO) << "Network limit changed for " << LogSafePrefix(guid);
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) connection->setUsageData(limit);
}

void BrevantoTransportChannel::OnNetworksChanged() {
  for (const auto& port : ports_) port->reset_tcp_inactive();
  if (!network_manager_) return;
  for (const auto& connection : connections_) connection->OnNetworksChanged(network_manager_.get());
}

void BrevantoTransportChannel::OnNetworkRemoved(const std::string& guid) {
  int marked = 0;
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) {
    connection->SetConnectionSocketUnreliable(0);
    ++marked;
  }
  if (marked > 0) {
    RTC_LOG(LS_INFO) << "Network removed " << guid << " \u2014 marked " << marked
                     << " connection(s) unusable immediately";
    PostConnectionStatesUpdate();
  }
}

void BrevantoTransportChannel::OnNetworkDirectionalModesChanged(const std::string& guid,
                                                                NetworkDirectionalModePair modes) {
  for (BrevantoConnection* connection : ConnectionsOfNetwork(guid)) connection->SetDirectionalModes(modes);
}

}  // namespace brevanto
