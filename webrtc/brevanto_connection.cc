// The tunnel connection's construction and destruction, its ids, pings, parallel sockets,
// statistics key, priority, cost index and directional modes, the frame of its thread
// messages, and the copy helpers of the connection interface.
#include "webrtc/brevanto_connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/enum_names.h"
#include "base/log_helpers.h"
#include "base/timefunc.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {

uint8_t BrevantoConnection::current_conn_id_ = 1;
std::set<uint8_t> BrevantoConnection::used_conn_ids_;
thread_local MtuDetectRequestManager* BrevantoConnection::mtu_request_manager_ = nullptr;

namespace {

constexpr uint8_t kMaxConnectionIds = 255;
constexpr uint16_t kMtuProbeType = 33;
// The statistics' request error for a connection that timed out.
constexpr int kRequestErrorConnectionTimeout = 5;

uint8_t NextId(uint8_t id) { return id == 255 ? 1 : static_cast<uint8_t>(id + 1); }

// Guards the process-wide connection ids.
std::mutex& ConnectionIdLock() {
  static std::mutex lock;
  return lock;
}

// The network's own facts in a statistics key.
void PopulateNetworkKey(const BrevantoNetwork& network, NetworkStats::NetworkKey& key) {
  key.adapter_type = ToStr(network.type());
  key.interface_name = network.guid();
  key.local_address = network.GetBestIP();
  if (network.type() == rtc::ADAPTER_TYPE_CELLULAR) {
    key.cellular_network = network.cell_network_name;
  } else if (network.type() == rtc::ADAPTER_TYPE_WIFI) {
    key.ssid = network.ssid;
    key.bssid = network.bssid;
  }
}

// The unsigned value of `member` in `object`, if it has one.
bool ReadUnsigned(const Json::Value& object, const std::string& member, uint32_t* value) {
  const Json::Value* found = object.find(member.data(), member.data() + member.size());
  if (found == nullptr || !found->isUInt()) return false;
  *value = found->asUInt();
  return true;
}

}  // namespace

BrevantoConnection::BrevantoConnection(std::shared_ptr<BrevantoPort> port, rtc::WeakPtr<cricket::Port> cricket_port,
                                       cricket::Connection* first_conn, const cricket::Candidate& remote_candidate,
                                       const rtc::IPAddress& probe_target, const rtc::IPAddress& probe_local)
    : CricketConnectionWrapper(std::move(cricket_port), first_conn, port->network()->guid(), port->network()->type(),
                               true),
      brevanto_port_(std::move(port)),
      network_(brevanto_port_->network()),
      port_id_(brevanto_port_->PortId()),
      probe_target_(probe_target),
      probe_local_(probe_local),
      packet_latency_avg_(8, 0.125, 0),
      mos_avg_(8, 0.125, 4.5f),
      jitter_avg_(1, remote_candidate.protocol() == cricket::UDP_PROTOCOL_NAME ? 100 : 8) {
  connect_time_ = ProcessTime32();
  last_ack_sent_time_ = ProcessTime32();
  id_ = GetNextConnectionId();
  processUsageData(true);

  if (cricket::Connection* first = PrimaryConnection()) {
    first->SignalRequestTimeout.connect(this, &BrevantoConnection::OnConnectionRequestTimeout);
    first->SignalRequestResponse.connect(this, &BrevantoConnection::OnConnectionRequestResponse);
  }

  const std::string& protocol = remote_candidate.protocol();
  is_udp_ = protocol == cricket::UDP_PROTOCOL_NAME;
  is_tcp_ = protocol == cricket::TCP_PROTOCOL_NAME;
  is_websocket_ = protocol == cricket::HTTPS_PROTOCOL_NAME;
  if (!is_udp_) mtu_limiting_ = false;
  bbr_.SetStreamTransport(is_tcp_ || is_websocket_);

  if (is_udp_) {
    sequence_tracker_.SignalPacketsLost.connect(this, &BrevantoConnection::OnLostPacket);
    sequence_tracker_.SignalPacketsAbandoned.connect(this, &BrevantoConnection::OnAbandonedPackets);
    unencrypted_mtu_ = kInitialUdpMtu;
    RTC_LOG(LS_INFO) << "Initial MTU set to " << unencrypted_mtu_;
    UpdateActiveMtu();
    // Closed until the path's MTU is known.
    SetMtuGateOpen(false);
  }
  sequence_tracker_.set_reliable_transport(!is_udp_);
  UpdateMaxParallelConnections(true);
}

BrevantoConnection::~BrevantoConnection() { RTC_LOG(LS_INFO) << "BrevantoConnection destructor"; }

uint8_t BrevantoConnection::GetNextConnectionId() {
  std::lock_guard<std::mutex> lock(ConnectionIdLock());
  if (used_conn_ids_.size() >= kMaxConnectionIds) {
    RTC_LOG(LS_ERROR) << used_conn_ids_.size() << " IDs in use, no remaining connection IDs";
    return 0;
  }
  uint8_t id = current_conn_id_ == 0 ? 1 : current_conn_id_;
  // Bounded: fewer than 255 ids are in use, so a free one is found within 255 steps.
  for (int step = 0; step < kMaxConnectionIds && used_conn_ids_.count(id) != 0; ++step) id = NextId(id);
  used_conn_ids_.insert(id);
  current_conn_id_ = NextId(id);
  return id;
}

void BrevantoConnection::Destroy(bool destroy_base) {
  destroyed_ = true;
  RTC_LOG(LS_INFO) << "BrevantoConnection::Destroy, destroyBase = " << destroy_base << ", id = " << int{id_};
  // Once only: by a second call the id may already serve a newer connection.
  if (!id_released_) {
    if (id_ != 0) {
      std::lock_guard<std::mutex> lock(ConnectionIdLock());
      used_conn_ids_.erase(id_);
    }
    id_released_ = true;
  }
  buffered_fragments_.clear();
  processUsageData(false);
  RTC_LOG(LS_INFO) << "Stopping MTU detect";
  if (mtu_request_manager_) mtu_request_manager_->StopMtuRequest(this);
  thread()->Clear(this);
  if (destroy_base) CricketConnectionWrapper::Destroy(true);
}

void BrevantoConnection::DestroyAsync() { Post(MSG_DESTROY); }

void BrevantoConnection::PortDeallocateAsync() { Post(MSG_DEALLOCATE_PORT); }

void BrevantoConnection::OnDestroyed() {
  RTC_LOG(LS_INFO) << "BrevantoConnection::OnDestroyed " << ToString();
  if (network_stats_ != nullptr) {
    if (network_id_ != 0) {
      if (rtc::TimeMillis() - last_received(0) >= cricket::CONNECTION_WRITE_TIMEOUT) {
        RTC_LOG(LS_INFO) << "Adding request error on connection timeout for " << network_key_.interface_name << " "
                         << network_key_.protocol;
        network_stats_->AddRequestError(network_id_, kRequestErrorConnectionTimeout);
      }
      network_stats_->NetworkInactive(network_id_);
    } else {
      RTC_LOG(LS_INFO) << "Adding request error on connection timeout for " << network_->ToString();
      NetworkStats::NetworkKey key;
      PopulateNetworkKey(*network_, key);
      key.protocol = local_candidate().protocol();
      key.encrypted = GetEncryptionMode() != UNENCRYPTED;
      key.priority = NetworkPriorityToString(priority_);
      network_stats_->AddRequestError(network_stats_->RequestNetworkId(key), kRequestErrorConnectionTimeout);
    }
  }
  SignalConnectionDestroyed(this);
}

void BrevantoConnection::OnStateChange(cricket::Connection* conn) {
  CricketConnectionWrapper::OnStateChange(conn);
  if (IsBaseUsable()) {
    Mark();
    if (!has_pinged_) PingForConnectivity();
    if (!IsCheckingUsability()) SendFeedbackPacket(false);
  } else {
    bbr_.ClearInflight();
  }
  const rtc::IPAddress local_ip = local_candidate().address().ipaddr();
  const bool public_address =
      local_ip != network_->GetBestIP() && !rtc::IPIsUnspec(local_ip) && !rtc::IPIsAny(local_ip);
  if (IsUsable() && network_stats_ != nullptr && network_id_ != 0) {
    if (public_address) network_stats_->UpdatePublicIP(network_id_, local_ip);
    network_stats_->UpdatePriority(network_id_, NetworkPriorityToString(GetWorkingPriority()));
  }
}

rtc::Thread* BrevantoConnection::thread() const { return brevanto_port_->thread(); }

void BrevantoConnection::Post(uint32_t id, int delay_ms) {
  if (delay_ms <= 0) {
    thread()->Post(RTC_FROM_HERE, this, id);
  } else {
    thread()->PostDelayed(RTC_FROM_HERE, delay_ms, this, id);
  }
}

void BrevantoConnection::OnMessage(rtc::Message* msg) {
  if (msg == nullptr || destroyed_) return;
  switch (msg->message_id) {
    case MSG_OVERLIMIT_100:
      OnOverlimitMessage(true);
      break;
    case MSG_OVERLIMIT_75:
      OnOverlimitMessage(false);
      break;
    case MSG_SEND_BUFFERED_FRAGMENTS:
      OnSendBufferedFragmentsMessage();
      break;
    case MSG_DEALLOCATE_PORT:
      OnDeallocatePortMessage();
      break;
    case MSG_DESTROY:
      RTC_LOG(LS_INFO) << "MSG_DESTROY " << ToString();
      Destroy(true);
      break;
    case MSG_SEND_MTU_MESSAGE:
      if (auto* data = static_cast<PostInBandMessageMtuData*>(msg->pdata)) {
        // A probe answered after the MTU was decided would only disturb it.
        if (!(data->type == kMtuProbeType && mtu_decided_)) {
          SendMtuDiscoveryPacket(LatencyClock(), data->type, data->size, true);
        }
      }
      break;
    case MSG_SEND_LOCKED_BW:
      SendLockedBwMessage();
      break;
    case MSG_RESTART_DTLS:
      RTC_LOG(LS_INFO) << "Restarting all DTLS sessions";
      RestartAllEncryptionSessions();
      break;
    case MSG_MTU_SETTLE_TIMEOUT:
      if (!mtu_gate_open()) {
        RTC_LOG(LS_INFO) << "MTU settle timeout, marking connection usable: " << ToString();
        SetMtuGateOpen(true);
        SignalReadyOnce();
      }
      break;
    case MSG_KEEP_ALIVE:
      OnKeepAliveMessage();
      break;
    default:
      RTC_LOG(LS_WARNING) << "BrevantoConnection received unknown message with id " << msg->message_id;
      break;
  }
}

void BrevantoConnection::OnKeepAliveMessage() {
  // An idle tunnel sends neither data nor feedback, and its state updates may be a minute
  // apart; without this the far end's receiving time-out (45 s) passes on a healthy socket.
  PingQuietSockets(rtc::TimeMillis(), kKeepAliveMs);
  Post(MSG_KEEP_ALIVE, kKeepAliveMs);
}

void BrevantoConnection::OnDeallocatePortMessage() {
  brevanto_port_->set_ignored(true);
  RTC_LOG(LS_INFO) << ToString() << " calling deallocate on port";
  // The port destroys this connection and keeps it alive until this call chain returned.
  brevanto_port_->Deallocate();
}

// ---- Pings.

void BrevantoConnection::Ping(int64_t now, bool mark) {
  CricketConnectionWrapper::Ping(now);
  ++pending_pings_;
  last_ping_time_ = now;
  if (mark) has_pinged_ = true;
  // From the first ping on, the sockets keep the far end hearing from them.
  if (!keep_alive_running_ && !destroyed_) {
    keep_alive_running_ = true;
    Post(MSG_KEEP_ALIVE, kKeepAliveMs);
  }
}

void BrevantoConnection::OnConnectionRequestTimeout(cricket::Connection*) {
  RTC_LOG(LS_INFO) << "Timing out STUN ping on " << ToString();
  ping_timed_out_ = true;
  if (pending_pings_ > 0) --pending_pings_;
}

void BrevantoConnection::OnConnectionRequestResponse(cricket::Connection*) {
  ping_timed_out_ = false;
  pending_pings_ = 0;
  if (poor_ && !healed_ && last_ping_time_ >= poor_since_) healed_ = true;
  UpdateState(rtc::TimeMillis());
}

void BrevantoConnection::OnLostPacket(uint16_t first, uint16_t end, uint16_t count) {
  SignalIncomingPacketLost(this, first, end, count, remote_id_);
}

void BrevantoConnection::OnAbandonedPackets(uint16_t from, uint16_t to) {
  SignalIncomingPacketsAbandoned(this, from, to, remote_id_);
}

// ---- Parallel sockets.

void BrevantoConnection::UpdateMaxParallelConnections(bool auto_scale) {
  auto_scale_parallel_ = auto_scale;
  uint64_t maximum = 1;
  if (is_tcp_) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(brevantosettings::CONNECTION_SETTINGS)) {
      const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
      const char* key = brevantosettings::CONNECTION_PARALLEL_SOCKETS.c_str();
      const Json::Value* parallel = section.isObject() ? section.find(key, key + std::strlen(key)) : nullptr;
      if (parallel != nullptr && parallel->isObject()) {
        uint32_t value = 0;
        if (ReadUnsigned(*parallel, "all", &value)) maximum = std::max<uint32_t>(value, 1);
        if (ReadUnsigned(*parallel, network_->guid(), &value) && value != 0) maximum = value;
      }
    }
  }
  SetMaxNumParallelConnections(maximum);
}

void BrevantoConnection::AutoScaleParallelConnections() {
  uint64_t chosen = 1;
  if (!is_tcp_) {
    chosen = 1;
  } else if (!auto_scale_parallel_) {
    chosen = max_parallel_conns();
  } else {
    if (last_realtime_activity_ == 0) return;
    const int64_t idle = clock_mark_ - last_realtime_activity_;
    const uint64_t current = target_parallel_conns();
    if (idle > 60000) {
      if (current < 2) return;
      RTC_LOG(LS_INFO) << "Scaling down number of connections after idle for " << idle
                       << ", currents conns = " << current;
      chosen = current / 2;
    } else if (idle > 3000) {
      return;
    } else {
      uint64_t n = current;
      const float loss = std::max(sent_loss(), recv_loss());
      if (loss > 0.001f) n = std::max<uint64_t>(n, 2);
      if (loss > 0.01f) n = std::max<uint64_t>(n, 4);
      if (loss > 0.05f) n = std::max<uint64_t>(n, 8);
      const uint16_t rtt = bbr_min_rtt();
      if (rtt >= 51) n = std::max<uint64_t>(n, 2);
      if (rtt >= 101) n = std::max<uint64_t>(n, 4);
      if (rtt >= 201) n = std::max<uint64_t>(n, 8);
      const double estimate = GetEstimatedMbps();
      const double reported = recv_bandwidth();
      if (reported > 50 || estimate > 50) n = std::max<uint64_t>(n, 2);
      if (reported > 100 || estimate > 100) n = std::max<uint64_t>(n, 4);
      if (reported > 200 || estimate > 200) n = std::max<uint64_t>(n, 8);
      if (n != current) {
        RTC_LOG(LS_INFO) << "Auto mode selecting " << n << " parallel connections, current conns = " << current
                         << ", max = " << max_parallel_conns() << " loss = " << loss << ", latency = " << rtt
                         << ", send bw = " << estimate << ", recv bw = " << reported << ": " << ToString();
      }
      chosen = n;
    }
  }
  SetCurrentNumParallelConnections(chosen);
  if (network_stats_ != nullptr && network_id_ != 0) {
    network_stats_->AddTransportSocketCountSample(network_id_, static_cast<uint16_t>(target_parallel_conns()));
  }
}

// ---- Statistics key, priority, cost and directions.

void BrevantoConnection::SetNetworkStats(NetworkStats* stats) {
  network_stats_ = stats;
  if (network_stats_ != nullptr && network_id_ == 0) UpdateNetworkStatKey();
}

void BrevantoConnection::UpdateNetworkStatKey() {
  if (network_stats_ == nullptr) return;
  NetworkStats::NetworkKey key;
  PopulateNetworkKey(*network_, key);
  const cricket::Candidate& local = local_candidate();
  const rtc::IPAddress local_ip = local.address().ipaddr();
  if (!rtc::IPIsUnspec(local_ip) && !rtc::IPIsAny(local_ip) && local_ip != network_->GetBestIP()) {
    key.public_address = local_ip;
  }
  key.protocol = local.protocol();
  key.priority = NetworkPriorityToString(priority_);
  key.encrypted = GetEncryptionMode() != UNENCRYPTED;
  network_key_ = key;
  const uint32_t id = network_stats_->RequestNetworkId(key);
  if (id == network_id_) return;
  if (network_id_ != 0) network_stats_->NetworkInactive(network_id_);
  network_id_ = id;
  if (network_id_ != 0) network_stats_->NetworkActive(network_id_);
}

void BrevantoConnection::OnNetworksChanged(BrevantoNetworkManager* manager) {
  const auto p = static_cast<NetworkPriority>(manager->GetNetworkPriority(network_->guid(), true));
  if (p != GetWorkingPriority()) {
    RTC_LOG(LS_INFO) << "Updating connection priority from " << GetWorkingPriority() << " to " << p << ": "
                     << ToString();
    if (p != priority_) {
      priority_ = p;
      if (network_stats_ != nullptr && network_id_ != 0)
        network_stats_->UpdatePriority(network_id_, NetworkPriorityToString(p));
      if (p == PRIORITY_SECONDARY || p == PRIORITY_BACKUP) SetLocalCostUsageIndex(0);
    }
  }
  if (network_stats_ != nullptr && network_id_ != 0) {
    UpdateNetworkStatKey();
    // The network's ISP facts join here once the adapter manager keeps them.
    network_stats_->UpdatePriority(network_id_, NetworkPriorityToString(GetWorkingPriority()));
  }
}

void BrevantoConnection::SetPriority(NetworkPriority priority, bool silent) {
  if (priority == priority_) return;
  priority_ = priority;
  if (!silent && network_stats_ != nullptr && network_id_ != 0)
    network_stats_->UpdatePriority(network_id_, NetworkPriorityToString(priority));
  if (priority == PRIORITY_SECONDARY || priority == PRIORITY_BACKUP) SetLocalCostUsageIndex(0);
}

void BrevantoConnection::SetLocalCostUsageIndex(int index) {
  // The index selects an entry of CONN_USAGE_STEPS.
  index = std::clamp(index, 0, 4);
  const int old = cost_index_;
  if (GetWorkingPriority() != PRIORITY_ALWAYS && index != old) {
    RTC_LOG(LS_INFO) << "Setting local cost usage to " << CONN_USAGE_STEPS[index] << " [" << index << "], "
                     << ToString();
  }
  if (index > old) sec_since_removed_bytes_ = 0;
  if (index == 0 || old == 0) {
    if (poor_) {
      SetBondingFiltered(true);
      poor_ = false;
    }
    if (possibly_stuck_) SignalClearInflight(this);
    possibly_stuck_ = false;
  }
  cost_index_ = index;
}

bool BrevantoConnection::IsDirectionalSendAllowed() const {
  if (directional_modes_.upload == DIRECTIONAL_STRICT_OFF) return false;
  if (directional_modes_.upload == DIRECTIONAL_BACKUP_OFF && cost_index_ == 0) return false;
  return true;
}

void BrevantoConnection::SetDirectionalModes(NetworkDirectionalModePair modes) {
  if (modes.upload == directional_modes_.upload && modes.download == directional_modes_.download) return;
  RTC_LOG(LS_INFO) << "Setting directional modes to up " << NetworkDirectionalModeToString(modes.upload)
                   << " / down " << NetworkDirectionalModeToString(modes.download) << ": " << ToString();
  directional_modes_ = modes;
  // The peer learns the modes from the feedback.
  SendFeedbackPacket(false);
}

// ---- Copy helpers.

void CopyConnIToSConnV(std::vector<BrevantoConnection*>& dst, const std::vector<ConnectionInterface*>& src,
                       bool clear) {
  if (clear) dst.clear();
  for (ConnectionInterface* conn : src) dst.push_back(static_cast<BrevantoConnection*>(conn));
}

void CopySConnToConnIV(std::vector<ConnectionInterface*>& dst, const std::vector<BrevantoConnection*>& src,
                       bool clear) {
  if (clear) dst.clear();
  dst.insert(dst.end(), src.begin(), src.end());
}

void CopySConnToConnIV(std::vector<ConnectionInterface*>& dst,
                       const std::vector<std::shared_ptr<BrevantoConnection>>& src, bool clear) {
  if (clear) dst.clear();
  for (const auto& conn : src) dst.push_back(conn.get());
}

}  // namespace brevanto
