#include "peer/peer_channel.h"

#include <algorithm>
#include <utility>

#include "api/scoped_refptr.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "base/packet.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "net/websocket/test_websocket_server.h"
#include "p2p/tcp_port.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/physical_socket_server.h"
#include "support/channel_test_support.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_tcp_port.h"
#include "webrtc/cricket_connection_wrapper.h"

namespace brevanto_test {

bool PeerConfirmationFor(uint16_t code, const std::vector<uint8_t>& payload, uint8_t* reply_code,
                         std::vector<uint8_t>* reply) {
  switch (code) {
    case 17:  // overflow threshold
    case 18:  // max redundant sends
    case 19:  // target download connections
    case 26:  // global retransmission
    case 27:  // allow open window
    case 28:  // preferred protocol
    case 29:  // bonding filter
    case 30:  // WebSocket transport
    case 42:  // packet aggregation
    case 43:  // header compression
    case 46:  // DSCP rules
    case 47:  // fixed delay
      *reply_code = static_cast<uint8_t>(code);
      break;
    case 31:  // DNS servers, confirmed by the list as the server holds it
      *reply_code = 32;
      break;
    default:
      return false;
  }
  *reply = payload;
  return true;
}

PeerChannel::PeerChannel(std::string token) : token_(std::move(token)) {
  SetNetworkManagerFactory(QuietNetworkManagerFactory());
}

// The listeners handed back go with this channel.
PeerChannel::~PeerChannel() { ReleaseListeners(); }

void PeerChannel::LearnAddress(const rtc::SocketAddress& address, const std::string& protocol) {
  if (!told_.insert({protocol, address}).second) return;
  RTC_LOG(LS_INFO) << "Peer: binding check over " << protocol << " from new address " << address.ToString();
  AddRemoteCandidate(address, protocol, token_, false, false, "");
  // The channel starts with its first candidate: a port that is ready while the channel
  // knows no candidate is left out for good.
  if (!IsActive()) Connect();
}

void PeerChannel::OnUnknownAddress(cricket::PortInterface* port, const rtc::SocketAddress& address,
                                   cricket::ProtocolType, cricket::IceMessage*, const std::string&, bool) {
  LearnAddress(address, cricket::UDP_PROTOCOL_NAME);
  // The channel's protocol stages make a port's first UDP connection only: a client address
  // that comes later (another link, or a port the client made anew) gets its connection
  // here, at once, so that the check that announced it is answered.
  auto* listener = static_cast<brevanto::BrevantoPort*>(port);
  if (listener->GetConnectionForRemoteAddress(address, cricket::UDP_PROTOCOL_NAME)) return;
  const auto& candidates = RemoteCandidates(cricket::UDP_PROTOCOL_NAME, address.ipaddr().family());
  const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const cricket::Candidate& c) { return c.address() == address; });
  if (candidate == candidates.end()) return;
  std::shared_ptr<brevanto::BrevantoConnection> connection =
      CreatePortConnection(listener, *candidate, rtc::IPAddress(), rtc::IPAddress());
  if (connection) AddConnection(std::move(connection));
}

void PeerChannel::AttachTcpListener(std::unique_ptr<brevanto::BrevantoTcpPort> listener,
                                    std::shared_ptr<brevanto::BrevantoPort> owner) {
  tcp_listener_ = std::move(listener);
  owner_ = std::move(owner);
  tcp_listener_->SetIceRole(cricket::ICEROLE_CONTROLLING);
  tcp_listener_->SignalUnknownAddress.connect(this, &PeerChannel::OnUnknownTcpAddress);
}

void PeerChannel::AttachWebSocketListener(std::unique_ptr<TestWebSocketServer> server,
                                          std::unique_ptr<brevanto::BrevantoTcpPort> kit,
                                          std::shared_ptr<brevanto::BrevantoPort> owner) {
  websocket_server_ = std::move(server);
  websocket_kit_ = std::move(kit);
  owner_ = std::move(owner);
  websocket_kit_->SetIceRole(cricket::ICEROLE_CONTROLLING);
  PollWebSocketStreams();
}

PeerChannel::Listeners::Listeners() = default;
PeerChannel::Listeners::~Listeners() {
  // No more streams are taken once the server is gone; its bridges end with it.
  websocket.reset();
  tcp.reset();
  websocket_kit.reset();
}
PeerChannel::Listeners::Listeners(Listeners&&) noexcept = default;
PeerChannel::Listeners& PeerChannel::Listeners::operator=(Listeners&&) noexcept = default;

PeerChannel::Listeners PeerChannel::ReleaseListeners() {
  if (tcp_listener_) tcp_listener_->SignalUnknownAddress.disconnect(this);
  Listeners listeners;
  // No stream is taken from here on: the polling task stops without the server.
  listeners.websocket = std::move(websocket_server_);
  auto adopted = std::move(adopted_);
  adopted_.clear();
  for (auto& [key, entry] : adopted) {
    entry.connection->SignalConnectionDestroyed.disconnect(this);
    if (!entry.connection->destroyed()) entry.connection->Destroy(true);
  }
  // The connections' sockets belong to the listeners' ports: those go after them.
  adopted.clear();
  listeners.tcp = std::move(tcp_listener_);
  listeners.websocket_kit = std::move(websocket_kit_);
  owner_.reset();
  return listeners;
}

std::string PeerChannel::ListenerOf(const brevanto::BrevantoConnection* connection) const {
  const auto it = adopted_.find(connection);
  return it == adopted_.end() ? cricket::UDP_PROTOCOL_NAME : it->second.listener;
}

void PeerChannel::Adopt(std::shared_ptr<brevanto::BrevantoConnection> connection, const char* listener) {
  RTC_LOG(LS_INFO) << "Peer: " << listener << " connection " << static_cast<int>(connection->Id()) << " for "
                   << connection->remote_candidate().address().ToString();
  connection->SignalConnectionDestroyed.connect(this, &PeerChannel::OnListenerConnectionDestroyed);
  adopted_[connection.get()] = Adopted{connection, listener};
  AddConnection(std::move(connection));
}

brevanto::BrevantoConnection* PeerChannel::TcpConnectionFrom(const rtc::IPAddress& ip) const {
  for (const auto& [key, entry] : adopted_) {
    if (entry.listener == std::string(cricket::TCP_PROTOCOL_NAME) && !entry.connection->destroyed() &&
        entry.connection->remote_candidate().address().ipaddr() == ip) {
      return entry.connection.get();
    }
  }
  return nullptr;
}

void PeerChannel::OnUnknownTcpAddress(cricket::PortInterface*, const rtc::SocketAddress& address,
                                      cricket::ProtocolType, cricket::IceMessage*, const std::string&, bool) {
  if (brevanto::BrevantoConnection* connection = TcpConnectionFrom(address.ipaddr())) {
    // One client address is one network of the client, whose TCP connection to this listener
    // is one socket group: a further socket from it is one more parallel socket of that group.
    cricket::Candidate candidate = connection->remote_candidate();
    candidate.set_address(address);
    cricket::Connection* socket =
        tcp_listener_->CreateConnection(candidate, cricket::PortInterface::ORIGIN_THIS_PORT, true);
    if (!socket) {
      RTC_LOG(LS_WARNING) << "Peer: no socket for the TCP stream from " << address.ToString();
      return;
    }
    connection->AddGroupedConnection(socket);
    RTC_LOG(LS_INFO) << "Peer: tcp socket from " << address.ToString() << " joins connection "
                     << static_cast<int>(connection->Id()) << ", sockets "
                     << connection->number_internal_connections();
    return;
  }
  LearnAddress(address, cricket::TCP_PROTOCOL_NAME);
  const auto& candidates = RemoteCandidates(cricket::TCP_PROTOCOL_NAME, address.ipaddr().family());
  const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const cricket::Candidate& c) { return c.address() == address; });
  if (candidate == candidates.end() || !owner_) return;
  // The accepted socket from `address` becomes the connection's socket; its DTLS sessions
  // take the server role.
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
  std::shared_ptr<brevanto::BrevantoConnection> connection =
      tcp_listener_->CreateBrevantoConnection(owner_, *candidate, cricket::PortInterface::ORIGIN_THIS_PORT);
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "Peer: no connection for the TCP socket from " << address.ToString();
    return;
  }
  // The client opens, trims and rotates the group's sockets; this end takes what comes.
  connection->SetSocketsOpenedByPeer(true);
  Adopt(std::move(connection), cricket::TCP_PROTOCOL_NAME);
}

void PeerChannel::PollWebSocketStreams() {
  if (!websocket_server_ || !owner_) return;
  for (int taken = 0; taken < 8; ++taken) {
    const int stream = websocket_server_->TakeBridgedStream(0);
    if (stream < 0) break;
    // The stream has no address of its own: each gets a made-up one on the owner's IP, which
    // only tells the connections apart.
    if (++websocket_streams_ == 0) websocket_streams_ = 1;
    const rtc::SocketAddress label(owner_->network()->GetBestIP(), websocket_streams_);
    cricket::Candidate candidate;
    candidate.set_component(0);
    candidate.set_protocol(cricket::TCP_PROTOCOL_NAME);
    candidate.set_address(label);
    candidate.set_username("user");
    candidate.set_password(GetPasswordFromToken(token_));
    candidate.set_type(cricket::LOCAL_PORT_TYPE);
    auto* server = static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
    auto* connection = new cricket::TCPConnection(websocket_kit_->NewWeakPtr(), candidate,
                                                  new rtc::AsyncTCPSocket(server->WrapSocket(stream), true));
    websocket_kit_->AddOrReplaceConnection(connection, false);
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    std::shared_ptr<brevanto::BrevantoConnection> wrapped =
        brevanto::WrapSiblingConnection(owner_, websocket_kit_.get(), connection, candidate);
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    if (!wrapped) continue;
    LearnAddress(label, cricket::HTTPS_PROTOCOL_NAME);
    Adopt(std::move(wrapped), cricket::HTTPS_PROTOCOL_NAME);
  }
  rtc::Thread::Current()->PostDelayedTask(
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) PollWebSocketStreams();
      },
      20);
}

void PeerChannel::OnListenerConnectionDestroyed(brevanto::BrevantoConnection* connection) {
  auto it = adopted_.find(connection);
  if (it == adopted_.end()) return;
  // Still inside the connection's own call: freed from a task once that returned.
  std::shared_ptr<brevanto::BrevantoConnection> doomed = std::move(it->second.connection);
  adopted_.erase(it);
  rtc::Thread::Current()->PostTask([doomed = std::move(doomed)]() mutable { doomed.reset(); });
}

void PeerChannel::AddPacketRule(uint16_t flow, uint16_t flow_sequence, PacketAction action, int delay_ms) {
  packet_rules_[{flow, flow_sequence}] = PacketRule{action, delay_ms};
}

int PeerChannel::SendPacket(brevanto::Packet* packet) {
  if (packet_rules_.empty() || packet->GetFlag(brevanto::Packet::MESSAGING_PACKET)) return BrevantoTransportChannel::SendPacket(packet);
  const auto rule = packet_rules_.find({packet->GetFlowId(), packet->GetFlowSequenceNumber()});
  if (rule == packet_rules_.end()) return BrevantoTransportChannel::SendPacket(packet);
  const PacketRule action = rule->second;
  packet_rules_.erase(rule);
  if (action.action == PacketAction::kDrop) {
    ++packets_dropped_;
    RTC_LOG(LS_INFO) << "Peer: dropping flow " << packet->GetFlowId() << " sequence " << packet->GetFlowSequenceNumber();
    return 0;
  }
  ++packets_delayed_;
  RTC_LOG(LS_INFO) << "Peer: delaying flow " << packet->GetFlowId() << " sequence "
                   << packet->GetFlowSequenceNumber() << " by " << action.delay_ms << " ms";
  rtc::Thread::Current()->PostDelayedTask(
      [this, alive = std::weak_ptr<bool>(alive_), held = rtc::scoped_refptr<brevanto::Packet>(packet)]() {
        if (alive.expired()) return;
        if (BrevantoTransportChannel::SendPacket(held.get()) != 0) {
          RTC_LOG(LS_WARNING) << "Peer: the delayed packet found no connection";
        }
      },
      action.delay_ms);
  return 0;
}

void PeerChannel::OnControlMessage(brevanto::BrevantoConnection* connection, brevanto::Packet* packet) {
  if (withhold_echoes_) {
    ++control_messages_withheld_;
    return;
  }
  BrevantoTransportChannel::OnControlMessage(connection, packet);
  // Only what the channel accepted (sent over an encrypted session) is confirmed.
  if (!packet->GetWasEncrypted() || !connection || connection->destroyed()) return;
  const uint8_t* data = packet->GetPacketPayload();
  const std::vector<uint8_t> payload(data, data + packet->GetPayloadLength());
  if (packet->GetFlowSequenceNumber() == 28 && !payload.empty()) TakePreferredProtocol(payload[0] != 0);
  // The client's choices for what it receives, as the tunnel server takes them: joined packets
  // no longer than the client's largest (its second field), and compressed headers.
  if (packet->GetFlowSequenceNumber() == 42 && payload.size() >= 4) {
    const size_t client_max = (size_t{payload[2]} << 8) | payload[3];
    const size_t max_size = std::min(client_max, brevanto::Packet::MAX_ENCAPSULATED_PACKET);
    SignalPacketAggregationEnabled((payload[0] | payload[1]) != 0, static_cast<uint16_t>(max_size));
  }
  if (packet->GetFlowSequenceNumber() == 43 && !payload.empty()) SignalPacketHeaderCompressionEnabled(payload[0] != 0);
  uint8_t code = 0;
  std::vector<uint8_t> reply;
  if (PeerConfirmationFor(packet->GetFlowSequenceNumber(), payload, &code, &reply)) {
    SendControlMessage(code, std::move(reply), connection, false);
  }
}

void PeerChannel::TakePreferredProtocol(bool udp) {
  // The channel reads its preference from the transport mode of the process's settings (the
  // peer has no other user). "tcp" rather than "auto": the server side opens no sockets of its
  // own, so it never asks for parallel ones.
  {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    section[brevanto::brevantosettings::TRANSPORT_MODE] = udp ? "udp" : "tcp";
  }
  if (udp == prefer_tcp_connections()) {
    RTC_LOG(LS_INFO) << "Peer: the client prefers " << (udp ? "UDP" : "TCP") << " connections";
  }
  UpdatePreferredConnectionProtocol();
}

bool PeerChannel::InjectControlMessage(uint8_t code, std::vector<uint8_t> payload, uint8_t connection_id) {
  brevanto::BrevantoConnection* connection = nullptr;
  if (connection_id != 0) {
    connection = GetConnectionById(connection_id);
    if (!connection || connection->destroyed()) return false;
  }
  SendControlMessage(code, std::move(payload), connection, true);
  return true;
}

std::shared_ptr<brevanto::BrevantoConnection> PeerChannel::CreatePortConnection(brevanto::BrevantoPort* port,
                                                                                const cricket::Candidate& candidate,
                                                                                const rtc::IPAddress& first_ipv4,
                                                                                const rtc::IPAddress& network_ipv4) {
  if (candidate.protocol() != cricket::UDP_PROTOCOL_NAME) return nullptr;
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
  auto connection =
      brevanto::BrevantoTransportChannel::CreatePortConnection(port, candidate, first_ipv4, network_ipv4);
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
  return connection;
}

}  // namespace brevanto_test
