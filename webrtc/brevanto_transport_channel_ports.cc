// The bonding channel's server candidates, its ports and the protocol stages that turn them
// into connections, and the pruning of connections a better transport made unnecessary.
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/json_event_logger.h"
#include "base/timefunc.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/brevanto_transport_channel_port_session.h"

namespace brevanto {
namespace {

const StatKeys portStatKeys;

constexpr char kUdp[] = "udp";
constexpr char kTcp[] = "tcp";
constexpr char kHttps[] = "https";
constexpr char kCandidateFoundation[] = "aroyblcmpviktx";

// Candidate text for logs: protocol, address and the NAT64 flag, never the credentials.
std::string CandidateLogText(const cricket::Candidate& candidate) {
  return candidate.protocol() + " " + candidate.address().ToString();
}

uint32_t ReadMaximumTransportRetrySeconds() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(brevantosettings::CONNECTION_SETTINGS)) return 0;
  const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
  if (!section.isObject() || !section.isMember(brevantosettings::MAXIMUM_TRANSPORT_RETRY)) return 0;
  const Json::Value& value = section[brevantosettings::MAXIMUM_TRANSPORT_RETRY];
  return value.isConvertibleTo(Json::uintValue) ? value.asUInt() : 0;
}

size_t ListIndex(const std::string& protocol, int family) {
  const size_t base = protocol == kTcp ? 2 : protocol == kHttps ? 4 : 0;
  return base + (family == AF_INET6 ? 1 : 0);
}

bool ProtocolOf(const BrevantoConnection& connection, const std::string& protocol) {
  if (protocol == kUdp) return connection.isUdp();
  if (protocol == kTcp) return connection.isTcp();
  if (protocol == kHttps) return connection.isWebSocket();
  return true;
}

}  // namespace

std::shared_ptr<BrevantoConnection> BrevantoTransportChannel::CreatePortConnection(
    BrevantoPort* port, const cricket::Candidate& candidate, const rtc::IPAddress& first_ipv4,
    const rtc::IPAddress& network_ipv4) {
  return port->CreateBrevantoConnection(candidate, cricket::PortInterface::ORIGIN_THIS_PORT, first_ipv4,
                                        network_ipv4);
}

// ---- Candidates.

cricket::Candidate BrevantoTransportChannel::MakeRemoteCandidate(const rtc::SocketAddress& address,
                                                                 const std::string& protocol,
                                                                 const std::string& token, bool nat64,
                                                                 bool network_share, const std::string& id) const {
  cricket::Candidate candidate;
  candidate.set_component(0);
  candidate.set_protocol(protocol);
  candidate.set_address(address);
  candidate.set_priority(nat64 ? 1 : 0);
  candidate.set_username("user");
  candidate.set_password(GetPasswordFromToken(token));
  candidate.set_type(cricket::LOCAL_PORT_TYPE);
  candidate.set_generation(0);
  candidate.set_foundation(kCandidateFoundation);
  candidate.set_network_id(0);
  candidate.set_network_cost(0);
  if (!id.empty()) candidate.set_id(id);
  if (network_share) candidate.set_network_type(rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT);
  return candidate;
}

std::vector<cricket::Candidate>& BrevantoTransportChannel::CandidateList(const std::string& protocol, int family) {
  return remote_candidates_[ListIndex(protocol, family)];
}

const std::vector<cricket::Candidate>& BrevantoTransportChannel::RemoteCandidates(const std::string& protocol,
                                                                                 int family) const {
  return remote_candidates_[ListIndex(protocol, family)];
}

size_t BrevantoTransportChannel::RemoteCandidateCount() const {
  size_t count = 0;
  for (const auto& list : remote_candidates_) count += list.size();
  return count;
}

void BrevantoTransportChannel::ClearCandidateLists() {
  for (auto& list : remote_candidates_) list.clear();
}

void BrevantoTransportChannel::AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                  const std::string& token, bool nat64, bool network_share,
                                                  const std::string& id) {
  session_token_ = token;
  const cricket::Candidate candidate = MakeRemoteCandidate(address, protocol, token, nat64, network_share, id);
  std::vector<cricket::Candidate>& list = CandidateList(protocol, address.ipaddr().family());
  const bool known = std::any_of(list.begin(), list.end(), [&](const cricket::Candidate& c) {
    return c.address() == candidate.address() && c.priority() == candidate.priority() &&
           c.protocol() == candidate.protocol();
  });
  if (!known) list.push_back(candidate);
  RTC_LOG(LS_INFO) << "Added remote candidate: " << CandidateLogText(candidate) << ", nat64 = " << nat64;
  if (!active_) return;
  const std::vector<std::shared_ptr<BrevantoPort>> ports = ports_;
  for (const auto& port : ports) ScheduleProtocolStage(port.get(), protocol);
}

void BrevantoTransportChannel::AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address,
                                                                  const std::string& protocol, bool nat64,
                                                                  bool network_share, const std::string& id) {
  if (session_token_.empty()) {
    RTC_LOG(LS_WARNING) << "No current token, not able to add remote candidate.";
    return;
  }
  AddRemoteCandidate(address, protocol, session_token_, nat64, network_share, id);
}

void BrevantoTransportChannel::RemoveRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                     const std::string&, bool, bool, const std::string&) {
  if (active_) {
    const std::vector<std::shared_ptr<BrevantoConnection>> connections = connections_;
    for (const auto& connection : connections) {
      const cricket::Candidate& remote = connection->remote_candidate();
      if (remote.address() == address && remote.protocol() == protocol) connection->DestroyAsync();
    }
  }
  std::erase_if(CandidateList(protocol, address.ipaddr().family()), [&](const cricket::Candidate& c) {
    return c.address() == address && c.protocol() == protocol;
  });
}

// ---- Protocol order.

std::vector<std::string> BrevantoTransportChannel::ProtocolOrderFor(bool prefer_tcp, bool websocket_forced) {
  if (websocket_forced) return {kHttps, kTcp, kUdp};
  if (prefer_tcp) return {kTcp, kUdp, kHttps};
  return {kUdp, kTcp, kHttps};
}

std::vector<std::string> BrevantoTransportChannel::GetProtocolOrder() const {
  return ProtocolOrderFor(prefer_tcp_connections_, ProtocolConnectionFilter::WebSocketTransportForced());
}

int BrevantoTransportChannel::ProtocolStage(const std::string& protocol) const {
  const std::vector<std::string> order = GetProtocolOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == protocol) return static_cast<int>(i);
  }
  return 3;
}

void BrevantoTransportChannel::UpdatePreferredProtocol() {
  if (!active_) {
    UpdatePreferredConnectionProtocol();
    return;
  }
  SendPreferredProtocolMessage(false);
  RTC_LOG(LS_INFO) << "Transport mode updated, preferred protocol is " << GetPreferredProtocol()
                   << ", re-arming protocol sequence";
  const std::vector<std::shared_ptr<BrevantoPort>> ports = ports_;
  for (const auto& port : ports) {
    if (port->ignored() || !port->network()) continue;
    if (PortState* state = GetPortState(port->PortId())) {
      state->retry_attempts = 0;
      state->preferred_retry_time = 0;
    }
    RearmProtocolSequenceForPort(port.get());
  }
}

void BrevantoTransportChannel::UpdatePreferredConnectionProtocol() {
  std::string mode;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(brevantosettings::CONNECTION_SETTINGS)) {
      const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
      if (section.isObject() && section.isMember(brevantosettings::TRANSPORT_MODE) &&
          section[brevantosettings::TRANSPORT_MODE].isString()) {
        mode = section[brevantosettings::TRANSPORT_MODE].asString();
      }
    }
  }
  if (event_logger_) event_logger_->SetContext(portStatKeys.transport_mode, Json::Value(mode.empty() ? "auto" : mode));
  const bool auto_mode = mode.empty() || mode == "auto";
  if (auto_mode) {
    prefer_tcp_connections_ = true;
    RTC_LOG(LS_INFO) << "Auto transport mode is enabled, prefer_tcp_connections_ = " << prefer_tcp_connections_
                     << ", redundantMode = " << (chooser_ && chooser_->type == CHOOSER_REDUNDANT);
  } else if (mode == "tcp" || mode == "tcp-multi") {
    prefer_tcp_connections_ = true;
    RTC_LOG(LS_INFO) << "TCP transport is enabled, prefer_tcp_connections_ = " << prefer_tcp_connections_;
  } else if (mode == "udp") {
    prefer_tcp_connections_ = false;
    RTC_LOG(LS_INFO) << "UDP transport is enabled, prefer_tcp_connections_ = " << prefer_tcp_connections_;
  } else if (mode == "https") {
    RTC_LOG(LS_INFO) << "WebSocket transport is enabled, prefer_tcp_connections_ = " << prefer_tcp_connections_;
  }

  const bool forced = mode == "https";
  if (ProtocolConnectionFilter::WebSocketTransportForced() != forced) {
    ProtocolConnectionFilter::ForceWebSocketTransport(forced);
    SendWebSocketTransportMessage(false);
  }

  const int parallel = auto_mode ? 8 : mode == "tcp-multi" ? 4 : 0;
  if (parallel != 0) {
    RTC_LOG(LS_INFO) << "Setting max parallel sockets to " << parallel;
  } else {
    RTC_LOG(LS_INFO) << "Resetting parallel sockets to default";
  }
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    Json::Value& sockets = section[brevantosettings::CONNECTION_PARALLEL_SOCKETS];
    if (!sockets.isObject()) sockets = Json::Value(Json::objectValue);
    sockets["all"] = parallel;
    store->save(false);
  }
  for (const auto& connection : connections_) connection->UpdateMaxParallelConnections(auto_mode);
}

// ---- Ports.

BrevantoTransportChannel::PortState* BrevantoTransportChannel::GetPortState(uint64_t port_id) {
  auto it = port_states_.find(port_id);
  return it == port_states_.end() ? nullptr : &it->second;
}

BrevantoPort* BrevantoTransportChannel::FindPort(uint64_t port_id) const {
  for (const auto& port : ports_) {
    if (port->PortId() == port_id && !port->ignored() && port->network()) return port.get();
  }
  return nullptr;
}

void BrevantoTransportChannel::OnPortReady(ChannelPortSession*, std::shared_ptr<BrevantoPort> port) {
  if (!port) return;
  RTC_LOG(LS_INFO) << "OnPortReady: " << port->ToString();
  port->SetIceRole(ice_role_);
  ports_.push_back(port);
  port_states_.emplace(port->PortId(), PortState());
  if (port->network()) network_usable_info_.emplace(port->network()->guid(), ConnectionUsableCount());
  port->SubscribePortDestroyed(this, [this](cricket::PortInterface* destroyed) { OnPortDestroyed(destroyed); });
  // The siblings' candidates may come after the port: each starts its protocol's stage then.
  port->SignalTcpCandidateReady.connect(this, &BrevantoTransportChannel::OnTcpCandidateReady);
  port->SignalWSCandidateReady.connect(this, &BrevantoTransportChannel::OnWSCandidateReady);
  for (const char* protocol : {kUdp, kTcp, kHttps}) ScheduleProtocolStage(port.get(), protocol);
}

void BrevantoTransportChannel::OnPortDeallocating(BrevantoPort* port) {
  RTC_LOG(LS_INFO) << "Port deallocating: " << (port ? port->ToString() : std::string("(null)"));
}

void BrevantoTransportChannel::ScheduleProtocolStage(BrevantoPort* port, const std::string& protocol) {
  const int stage = ProtocolStage(protocol);
  if (stage == 0) {
    AttemptProtocolStage(port->PortId(), protocol);
    return;
  }
  Post(MSG_PROTOCOL_STAGE, stage * kStageDelayMs, new ProtocolStageData(port->PortId(), protocol));
}

bool BrevantoTransportChannel::PortHasConnection(const BrevantoPort& port, const std::string& protocol, bool usable,
                                                 bool base_usable) {
  for (const auto& connection : port.connections()) {
    if (connection->destroyed()) continue;
    if (!protocol.empty() && !ProtocolOf(*connection, protocol)) continue;
    if (usable && !connection->IsUsable()) continue;
    if (base_usable && !connection->IsBaseUsable()) continue;
    return true;
  }
  return false;
}

size_t BrevantoTransportChannel::PortConnectionCount(const BrevantoPort& port, const std::string& protocol) {
  size_t count = 0;
  for (const auto& connection : port.connections()) {
    if (!connection->destroyed() && ProtocolOf(*connection, protocol)) ++count;
  }
  return count;
}

BrevantoConnection* BrevantoTransportChannel::GetConnectionForRemoteAddress(const BrevantoPort& port,
                                                                            const rtc::SocketAddress& address,
                                                                            const std::string& protocol) {
  for (const auto& connection : port.connections()) {
    if (connection->destroyed() || !ProtocolOf(*connection, protocol)) continue;
    if (connection->remote_candidate().address() == address) return connection.get();
  }
  return nullptr;
}

void BrevantoTransportChannel::AttemptProtocolStage(uint64_t port_id, const std::string& protocol) {
  const std::vector<std::string> order = GetProtocolOrder();
  const auto position = std::find(order.begin(), order.end(), protocol);
  if (position == order.end()) return;
  BrevantoPort* port = FindPort(port_id);
  if (!port) return;
  for (auto earlier = order.begin(); earlier != position; ++earlier) {
    if (PortHasConnection(*port, *earlier, false, true)) return;
  }
  if (PortHasConnection(*port, protocol, false, false)) return;
  if (protocol == kTcp && !(port->TcpReady() && !port->tcp_inactive())) return;
  if (protocol == kHttps) {
    // The WebSocket candidates of the port's family must be usable from its network.
    if (!port->WSReady()) return;
    const auto& ws = RemoteCandidates(kHttps, port->network()->GetBestIP().family());
    const bool viable = std::any_of(ws.begin(), ws.end(), [&](const cricket::Candidate& c) {
      return CandidateFitsNetwork(c, *port->network());
    });
    if (!viable) return;
  }
  MaybeCreateConnections(port, protocol == kTcp, protocol == kUdp, protocol == kHttps);
}

void BrevantoTransportChannel::MaybeCreateConnections(BrevantoPort* port, bool tcp_only, bool udp_only, bool ws_only) {
  const int family = port->network()->GetBestIP().family();
  const auto& udp = RemoteCandidates(kUdp, family);
  const auto& tcp = RemoteCandidates(kTcp, family);
  const auto& ws = RemoteCandidates(kHttps, family);
  if (udp.empty() && tcp.empty() && ws.empty()) {
    RTC_LOG(LS_INFO) << "No remote candidates of type " << family;
    port->set_ignored(true);
    return;
  }
  CreateConnectionForPort(port, udp, tcp, ws, tcp_only, udp_only, ws_only);
}

void BrevantoTransportChannel::CreateConnectionForPort(BrevantoPort* port, const std::vector<cricket::Candidate>& udp,
                                                       const std::vector<cricket::Candidate>& tcp,
                                                       const std::vector<cricket::Candidate>& ws, bool tcp_only,
                                                       bool udp_only, bool ws_only) {
  RTC_LOG(LS_INFO) << "Creating connection for port " << port->ToString() << ", tcp_only = " << tcp_only
                   << ", udp_only = " << udp_only << ", ws_only = " << ws_only;
  const std::string guid = port->network()->guid();
  const rtc::AdapterType adapter_type =
      network_manager_ ? network_manager_->getAdapterType(guid) : port->network()->type();
  if (tcp.empty()) RTC_LOG(LS_WARNING) << "No TCP Candidates for " << port->ToString();
  if (ws.empty()) RTC_LOG(LS_WARNING) << "No WS Candidates for " << port->ToString();
  if (udp.empty()) RTC_LOG(LS_WARNING) << "No UDP Candidates for " << port->ToString();
  if (port->TcpReady() && !udp_only && !ws_only) CreateConnectionsFromCandidates(port, tcp, kTcp, adapter_type);
  if (!tcp_only && !ws_only) CreateConnectionsFromCandidates(port, udp, kUdp, adapter_type);
  if (port->WSReady() && ws_only) CreateConnectionsFromCandidates(port, ws, kHttps, adapter_type);
}

bool BrevantoTransportChannel::CandidateFitsNetwork(const cricket::Candidate& candidate,
                                                    const BrevantoNetwork& network) {
  const bool share_candidate = candidate.network_type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT;
  const bool share_network = network.type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT;
  if (share_candidate) return share_network && network.guid() == candidate.id();
  return !share_network;
}

void BrevantoTransportChannel::CreateConnectionsFromCandidates(BrevantoPort* port,
                                                               const std::vector<cricket::Candidate>& candidates,
                                                               const std::string& protocol,
                                                               rtc::AdapterType adapter_type) {
  const BrevantoNetworkPtr network = port->network();
  rtc::IPAddress first_ipv4;
  rtc::IPAddress network_ipv4;
  if (protocol == kUdp) {
    const auto& udp4 = RemoteCandidates(kUdp, AF_INET);
    if (!udp4.empty()) first_ipv4 = udp4.front().address().ipaddr();
    if (network_manager_) network_ipv4 = network_manager_->GetNetworkIPv4Address(network->guid());
  }
  // Copied: creating a connection may run code that changes the lists.
  const std::vector<cricket::Candidate> list = candidates;
  for (const cricket::Candidate& candidate : list) {
    if (GetConnectionForRemoteAddress(*port, candidate.address(), protocol)) {
      RTC_LOG(LS_INFO) << "Connection already exists for " << candidate.address().ToString() << ", " << protocol
                       << ", skipping";
      continue;
    }
    if (!CandidateFitsNetwork(candidate, *network)) continue;
    if (candidate.priority() != 0 && (list.size() != 1 || network->dual_stack)) continue;
    cricket::Candidate copy = candidate;
    copy.set_protocol(protocol);
    std::shared_ptr<BrevantoConnection> connection = CreatePortConnection(port, copy, first_ipv4, network_ipv4);
    if (!connection) {
      RTC_LOG(LS_ERROR) << "Failed to create " << protocol << " connection to " << candidate.address().ToString();
      continue;
    }
    AddConnection(std::move(connection));
    if (adapter_type == rtc::ADAPTER_TYPE_CELLULAR) break;
  }
}

void BrevantoTransportChannel::RearmProtocolSequenceForPort(BrevantoPort* port) {
  rearm_times_[port->PortId()] = ProcessTime32();
  for (const std::string& protocol : GetProtocolOrder()) ScheduleProtocolStage(port, protocol);
}

void BrevantoTransportChannel::OnPortDestroyed(cricket::PortInterface* destroyed) {
  auto it = std::find_if(ports_.begin(), ports_.end(),
                         [&](const std::shared_ptr<BrevantoPort>& p) { return p.get() == destroyed; });
  if (it == ports_.end()) return;
  std::shared_ptr<BrevantoPort> port = *it;
  rearm_times_.erase(port->PortId());
  if (const BrevantoNetworkPtr& network = port->network()) {
    if (!network->sleeping) {
      DestroyedPortAddresses& entry = destroyed_port_addresses_[network->guid()];
      const rtc::IPAddress best = network->GetBestIP();
      if (best.family() == AF_INET6) {
        entry.ipv6 = best;
      } else {
        entry.ipv4 = best;
      }
      entry.time = ProcessTime32();
    }
    const PortState* state = GetPortState(port->PortId());
    if (state && state->failing && network_manager_) network_manager_->OnNetworkAttemptFail(network->guid());
  }
  RTC_LOG(LS_INFO) << "Removing port " << port->ToString();
  port_states_.erase(port->PortId());
  ports_.erase(it);
  if (allocator_session_) {
    RTC_LOG(LS_INFO) << "Running allocator after ports removed";
    allocator_session_->AllocatePorts();
  }
}

// ---- Pruning.

void BrevantoTransportChannel::RemoveConnectionForPruning(BrevantoConnection* connection, const char* text,
                                                          bool async) {
  RTC_LOG(LS_INFO) << text << connection->ToString();
  SendRemoveMessageForConnection(connection, 0, false);
  connection->ClearUsability();
  if (async) {
    connection->DestroyAsync();
  } else {
    connection->Destroy(true);
  }
}

void BrevantoTransportChannel::RemovePortUnnecessaryConnections(BrevantoPort* port) {
  port->set_ignored(true);
  const std::vector<std::shared_ptr<BrevantoConnection>> connections = port->connections();
  for (const auto& connection : connections) {
    if (connection->destroyed()) continue;
    if (connection->IsUsable() && connection->RemoteId() == 0) continue;
    RemoveConnectionForPruning(connection.get(), "Removing unnecessary connection: ", true);
  }
}

void BrevantoTransportChannel::RemoveUnnecessaryDualStackConnections() {
  if (RemoteCandidates(kUdp, AF_INET6).empty() && RemoteCandidates(kTcp, AF_INET6).empty() &&
      RemoteCandidates(kHttps, AF_INET6).empty()) {
    return;
  }
  std::set<std::string> ipv6;
  std::set<std::string> ipv4;
  for (const auto& port : ports_) {
    if (port->ignored() || port->deallocating() || !port->network()) continue;
    if (!PortHasConnection(*port, "", false, true)) continue;
    (port->network()->GetBestIP().family() == AF_INET6 ? ipv6 : ipv4).insert(port->network()->guid());
  }
  const std::vector<std::shared_ptr<BrevantoPort>> ports = ports_;
  for (const auto& port : ports) {
    if (!port->network() || port->network()->GetBestIP().family() != AF_INET) continue;
    const std::string guid = port->network()->guid();
    if (ipv6.count(guid) == 0) continue;
    RemovePortUnnecessaryConnections(port.get());
    ipv4.erase(guid);
  }
  for (const auto& port : ports) {
    if (!port->network() || port->network()->GetBestIP().family() != AF_INET6) continue;
    if (ipv4.count(port->network()->guid()) != 0) RemovePortUnnecessaryConnections(port.get());
  }
}

uint32_t BrevantoTransportChannel::PreferredRetryDelayFor(uint32_t attempts) {
  if (attempts < 3) return 0;
  return std::min<uint32_t>(attempts, 12) * 30000 - 60000;
}

void BrevantoTransportChannel::RemoveUnnecessaryConnections() {
  RemoveUnnecessaryDualStackConnections();
  std::vector<std::shared_ptr<BrevantoPort>> failing_ports;
  const std::vector<std::shared_ptr<BrevantoPort>> ports = ports_;
  const std::vector<std::string> order = GetProtocolOrder();
  for (const auto& port_ptr : ports) {
    BrevantoPort* port = port_ptr.get();
    if (!port->network()) continue;
    PortState& state = port_states_[port->PortId()];
    const int family = port->network()->GetBestIP().family();
    auto usable_candidates = [&](const std::string& protocol) {
      std::vector<cricket::Candidate> fit;
      for (const auto& candidate : RemoteCandidates(protocol, family)) {
        if (CandidateFitsNetwork(candidate, *port->network())) fit.push_back(candidate);
      }
      return fit;
    };

    for (const char* protocol : {kUdp, kTcp, kHttps}) {
      if (!PrunesDuplicateConnections() || PortConnectionCount(*port, protocol) < 2) continue;
      bool seen_usable = false;
      for (const cricket::Candidate& candidate : usable_candidates(protocol)) {
        BrevantoConnection* connection = GetConnectionForRemoteAddress(*port, candidate.address(), protocol);
        if (!connection) continue;
        if (!seen_usable) {
          seen_usable = connection->IsUsable();
          continue;
        }
        if (connection->IsUsable() && connection->RemoteId() == 0) continue;
        RemoveConnectionForPruning(connection, "Removing duplicate connection: ", false);
      }
    }

    const std::string& preferred = order.front();
    const uint32_t now = ProcessTime32();
    if (PortHasConnection(*port, preferred, true, false)) {
      if (state.preferred_usable_since == 0) state.preferred_usable_since = now;
      if (state.retry_attempts > 0 && now - state.preferred_usable_since > kPreferredSettledMs - 1) {
        state.retry_attempts = 0;
        state.preferred_retry_time = 0;
      }
    } else {
      state.preferred_usable_since = 0;
      if (!PortHasConnection(*port, preferred, false, false) && !port->ignored() && !port->deallocating() &&
          !state.failing) {
        uint32_t delay = PreferredRetryDelayFor(state.retry_attempts);
        const uint32_t limit = ReadMaximumTransportRetrySeconds();
        if (limit != 0 && delay >= limit * 1000) delay = limit * 1000;
        if (now - state.preferred_retry_time >= delay) {
          RTC_LOG(LS_INFO) << "Preferred protocol " << preferred << " has no connection, attempting to create (attempt "
                           << state.retry_attempts + 1 << "): " << port->ToString();
          ScheduleProtocolStage(port, preferred);
          ++state.retry_attempts;
          state.preferred_retry_time = now;
        }
      }
    }

    if (PortHasConnection(*port, preferred, true, false)) {
      for (const std::string& other : order) {
        if (other == preferred || PortConnectionCount(*port, other) == 0) continue;
        for (const cricket::Candidate& candidate : usable_candidates(other)) {
          BrevantoConnection* connection = GetConnectionForRemoteAddress(*port, candidate.address(), other);
          if (!connection) continue;
          const std::string text = "Preferred protocol " + preferred + " usable, removing " + other + " connection: ";
          RemoveConnectionForPruning(connection, text.c_str(), false);
        }
      }
    } else if (!PortHasConnection(*port, "", false, true) && port->has_created_connection() &&
               !port->deallocating() && !port->ignored()) {
      if (state.failing) {
        RTC_LOG(LS_INFO) << "Port has no usable connections and is failing, deallocating port: " << port->ToString();
        failing_ports.push_back(port_ptr);
      } else {
        auto rearmed = rearm_times_.find(port->PortId());
        const uint32_t last = rearmed == rearm_times_.end() ? 0 : rearmed->second;
        if (last == 0 || now - last >= kRearmIntervalMs) {
          RTC_LOG(LS_INFO) << "No usable connections, restarting protocol sequence: " << port->ToString();
          RearmProtocolSequenceForPort(port);
        }
      }
    }
  }
  for (const auto& port : failing_ports) port->Deallocate();
}

}  // namespace brevanto
