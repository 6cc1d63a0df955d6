#include "peer/peer_channel.h"

#include <algorithm>
#include <utility>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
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

PeerChannel::~PeerChannel() { DetachListeners(); }

void PeerChannel::LearnAddress(const rtc::SocketAddress& address, const std::string& protocol) {
  if (!told_.insert({protocol, address}).second) return;
  RTC_LOG(LS_INFO) << "Peer: binding check over " << protocol << " from new address " << address.ToString();
  AddRemoteCandidate(address, protocol, token_, false, false, "");
  // The channel starts with its first candidate: a port that is ready while the channel
  // knows no candidate is left out for good.
  if (!IsActive()) Connect();
}

void PeerChannel::OnUnknownAddress(cricket::PortInterface*, const rtc::SocketAddress& address, cricket::ProtocolType,
                                   cricket::IceMessage*, const std::string&, bool) {
  LearnAddress(address, cricket::UDP_PROTOCOL_NAME);
}

void PeerChannel::AttachTcpListener(std::unique_ptr<brevanto::BrevantoTcpPort> listener,
                                    std::shared_ptr<brevanto::BrevantoPort> owner) {
  tcp_listener_ = std::move(listener);
  tcp_owner_ = std::move(owner);
  tcp_listener_->SetIceRole(cricket::ICEROLE_CONTROLLING);
  tcp_listener_->SignalUnknownAddress.connect(this, &PeerChannel::OnUnknownTcpAddress);
}

void PeerChannel::DetachListeners() {
  if (!tcp_listener_) return;
  tcp_listener_->SignalUnknownAddress.disconnect(this);
  auto connections = std::move(tcp_connections_);
  tcp_connections_.clear();
  for (auto& [address, connection] : connections) {
    connection->SignalConnectionDestroyed.disconnect(this);
    if (!connection->destroyed()) connection->Destroy(true);
  }
  // The connections' sockets belong to the listener: it goes after them.
  connections.clear();
  tcp_listener_.reset();
  tcp_owner_.reset();
}

void PeerChannel::OnUnknownTcpAddress(cricket::PortInterface*, const rtc::SocketAddress& address,
                                      cricket::ProtocolType, cricket::IceMessage*, const std::string&, bool) {
  if (auto it = tcp_connections_.find(address); it != tcp_connections_.end() && !it->second->destroyed()) return;
  LearnAddress(address, cricket::TCP_PROTOCOL_NAME);
  const auto& candidates = RemoteCandidates(cricket::TCP_PROTOCOL_NAME, address.ipaddr().family());
  const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const cricket::Candidate& c) { return c.address() == address; });
  if (candidate == candidates.end() || !tcp_owner_) return;
  // The accepted socket from `address` becomes the connection's socket; its DTLS sessions
  // take the server role.
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
  std::shared_ptr<brevanto::BrevantoConnection> connection =
      tcp_listener_->CreateBrevantoConnection(tcp_owner_, *candidate, cricket::PortInterface::ORIGIN_THIS_PORT);
  brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "Peer: no connection for the TCP socket from " << address.ToString();
    return;
  }
  RTC_LOG(LS_INFO) << "Peer: TCP connection " << static_cast<int>(connection->Id()) << " for " << address.ToString();
  tcp_connections_[address] = connection;
  connection->SignalConnectionDestroyed.connect(this, &PeerChannel::OnTcpConnectionDestroyed);
  AddConnection(connection);
}

void PeerChannel::OnTcpConnectionDestroyed(brevanto::BrevantoConnection* connection) {
  for (auto it = tcp_connections_.begin(); it != tcp_connections_.end(); ++it) {
    if (it->second.get() != connection) continue;
    // Still inside the connection's own call: freed from a task once that returned.
    std::shared_ptr<brevanto::BrevantoConnection> doomed = std::move(it->second);
    tcp_connections_.erase(it);
    rtc::Thread::Current()->PostTask([doomed = std::move(doomed)]() mutable { doomed.reset(); });
    return;
  }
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
  uint8_t code = 0;
  std::vector<uint8_t> reply;
  if (PeerConfirmationFor(packet->GetFlowSequenceNumber(), payload, &code, &reply)) {
    SendControlMessage(code, std::move(reply), connection, false);
  }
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
