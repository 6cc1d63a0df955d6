#include "webrtc/brevanto_port.h"

#include <utility>

#include "net/websocket/websocket_factory.h"
#include "p2p/connection.h"
#include "p2p/p2p_constants.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_tcp_port.h"
#include "webrtc/brevanto_websocket_port.h"

namespace brevanto {
namespace {

// Port ids start at 1 and never take 0, also after the counter wraps. Network thread only.
uint64_t g_next_port_id = 1;

uint64_t TakePortId() {
  const uint64_t id = g_next_port_id;
  g_next_port_id = g_next_port_id + 1 < 2 ? 1 : g_next_port_id + 1;
  return id;
}

// The protocol of the connection's server candidate, fixed at its creation: the candidate
// itself goes with the connection's last socket, before the port hears of its destruction.
std::string ProtocolOf(const BrevantoConnection& connection) {
  if (connection.isUdp()) return cricket::UDP_PROTOCOL_NAME;
  if (connection.isTcp()) return cricket::TCP_PROTOCOL_NAME;
  if (connection.isWebSocket()) return cricket::HTTPS_PROTOCOL_NAME;
  return connection.remote_candidate().protocol();
}

}  // namespace

void BrevantoPort::SetNextPortIdForTesting(uint64_t id) { g_next_port_id = id; }

std::shared_ptr<BrevantoPort> BrevantoPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                                   WebSocketFactory* websocket_factory, BrevantoNetworkPtr network,
                                                   const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port,
                                                   const std::string& username, const std::string& password, bool) {
  if (!network) return nullptr;
  std::shared_ptr<BrevantoPort> port(new BrevantoPort(thread, factory, websocket_factory, std::move(network), ip,
                                                      min_port, max_port, username, password));
  if (!port->Init()) return nullptr;
  port->SetOption(rtc::Socket::OPT_DONTFRAGMENT, 1);
  return port;
}

std::shared_ptr<BrevantoPort> BrevantoPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                                   BrevantoNetworkPtr network, uint16_t min_port, uint16_t max_port,
                                                   const std::string& username, const std::string& password) {
  if (!network) return nullptr;
  const rtc::IPAddress ip = network->GetBestIP();
  return Create(thread, factory, nullptr, std::move(network), ip, min_port, max_port, username, password, false);
}

BrevantoPort::BrevantoPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, WebSocketFactory* websocket_factory,
                           BrevantoNetworkPtr network, const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port,
                           const std::string& username, const std::string& password)
    : cricket::UDPPort(thread, factory, network.get(), min_port, max_port, username, password),
      network_(std::move(network)),
      port_id_(TakePortId()) {
  RTC_LOG(LS_INFO) << "BrevantoPort created " << port_id_;
  tcp_port_ = std::make_unique<BrevantoTcpPort>(thread, factory, network_.get(), ip, min_port, max_port, username,
                                                password, false);
  tcp_port_->SubscribePortDestroyed(this, [this](cricket::PortInterface* port) { OnTcpPortDestroyed(port); });
  tcp_port_->KeepAliveUntilPruned();
  if (websocket_factory) {
    websocket_port_ = std::make_unique<BrevantoWebsocketPort>(thread, websocket_factory, network_.get(), ip, min_port,
                                                              max_port, username, password, false);
    websocket_port_->SubscribePortDestroyed(this, [this](cricket::PortInterface* port) { OnWSPortDestroyed(port); });
    websocket_port_->KeepAliveUntilPruned();
  }
}

BrevantoPort::~BrevantoPort() {
  Deallocate();
  RTC_LOG(LS_INFO) << "BrevantoPort deleted " << port_id_ << ": " << ToString();
  connections_.clear();
  websocket_port_.reset();
  tcp_port_.reset();
}

void BrevantoPort::OnTcpPortDestroyed(cricket::PortInterface* port) {
  RTC_LOG(LS_INFO) << "TCP Port Destroyed " << port->ToString();
  // The sibling is still inside its destroyed notification: it is freed from a task.
  std::shared_ptr<BrevantoTcpPort> sibling(tcp_port_.release());
  thread()->PostTask([sibling = std::move(sibling)]() mutable { sibling.reset(); });
}

void BrevantoPort::OnWSPortDestroyed(cricket::PortInterface* port) {
  RTC_LOG(LS_INFO) << "WebSocket Port Destroyed " << port->ToString();
  std::shared_ptr<BrevantoWebsocketPort> sibling(websocket_port_.release());
  thread()->PostTask([sibling = std::move(sibling)]() mutable { sibling.reset(); });
}

void BrevantoPort::PrepareAddress() {
  cricket::UDPPort::PrepareAddress();
  if (tcp_port_) {
    tcp_port_->SignalCandidateReady.connect(this, &BrevantoPort::OnTcpCandidateReady);
    tcp_port_->SignalUnknownAddress.connect(this, &BrevantoPort::OnUnknownTcpAddress);
    tcp_port_->PrepareAddress();
  }
  if (websocket_port_) {
    websocket_port_->SignalCandidateReady.connect(this, &BrevantoPort::OnWSCandidateReady);
    websocket_port_->SignalUnknownAddress.connect(this, &BrevantoPort::OnUnknownWSAddress);
    websocket_port_->PrepareAddress();
  }
}

void BrevantoPort::OnTcpCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  RTC_LOG(LS_INFO) << "OnTcpCandidateReady, " << port->ToString() << ", candidate = " << candidate.ToString();
  SignalTcpCandidateReady(this);
}

void BrevantoPort::OnWSCandidateReady(cricket::Port* port, const cricket::Candidate& candidate) {
  RTC_LOG(LS_INFO) << "OnWSCandidateReady, " << port->ToString() << ", candidate = " << candidate.ToString();
  SignalWSCandidateReady(this);
}

void BrevantoPort::OnUnknownTcpAddress(cricket::PortInterface*, const rtc::SocketAddress& address,
                                       cricket::ProtocolType proto, cricket::IceMessage* msg,
                                       const std::string& remote_username, bool port_muxed) {
  SignalUnknownTcpAddress(this, address, proto, msg, remote_username, port_muxed);
}

void BrevantoPort::OnUnknownWSAddress(cricket::PortInterface*, const rtc::SocketAddress& address,
                                      cricket::ProtocolType proto, cricket::IceMessage* msg,
                                      const std::string& remote_username, bool port_muxed) {
  SignalUnknownWSAddress(this, address, proto, msg, remote_username, port_muxed);
}

void BrevantoPort::SetIceRoles(cricket::IceRole role) {
  SetIceRole(role);
  if (tcp_port_) tcp_port_->SetIceRole(role);
  if (websocket_port_) websocket_port_->SetIceRole(role);
}

std::shared_ptr<BrevantoConnection> BrevantoPort::CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                                           CandidateOrigin origin) {
  return CreateBrevantoConnection(candidate, origin, rtc::IPAddress(), rtc::IPAddress());
}

std::shared_ptr<BrevantoConnection> BrevantoPort::CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                                           CandidateOrigin origin,
                                                                           const rtc::IPAddress& probe_target,
                                                                           const rtc::IPAddress& probe_local) {
  if (deallocating_) {
    RTC_LOG(LS_INFO) << "In process of deallocating, not creating new connection";
    return nullptr;
  }
  if (!IsCompatibleAddress(candidate.address())) return nullptr;
  std::shared_ptr<BrevantoPort> self = shared_self();
  if (!self) return nullptr;

  const std::string& protocol = candidate.protocol();
  std::shared_ptr<BrevantoConnection> connection;
  if (protocol == cricket::UDP_PROTOCOL_NAME) {
    // Registered first, so that the port owns the socket whatever becomes of the connection.
    cricket::Connection* socket = new cricket::ProxyConnection(NewWeakPtr(), 0, candidate);
    AddOrReplaceConnection(socket, false);
    connection = std::make_shared<BrevantoConnection>(std::move(self), NewWeakPtr(), socket, candidate, probe_target,
                                                      probe_local);
    if (connection->Id() == 0) {
      RTC_LOG(LS_ERROR) << "BrevantoConnection allocated with no available conn id; dropping";
      connection->Destroy(true);
      ReleaseLater(std::move(connection));
      return nullptr;
    }
  } else if (protocol == cricket::TCP_PROTOCOL_NAME) {
    if (!tcp_port_) return nullptr;
    connection = tcp_port_->CreateBrevantoConnection(std::move(self), candidate, origin);
  } else if (protocol == cricket::HTTPS_PROTOCOL_NAME) {
    if (!websocket_port_) return nullptr;
    connection = websocket_port_->CreateBrevantoConnection(std::move(self), candidate, origin);
  }
  if (!connection) return nullptr;
  Append(connection);
  return connection;
}

void BrevantoPort::Append(const std::shared_ptr<BrevantoConnection>& connection) {
  connections_.push_back(connection);
  connection->SignalConnectionDestroyed.connect(this, &BrevantoPort::OnBrevantoConnectionDestroyed);
  has_created_connection_ = true;
}

void BrevantoPort::ReleaseLater(std::shared_ptr<BrevantoConnection> connection) {
  thread()->PostTask([connection = std::move(connection)]() mutable {
    RTC_LOG(LS_INFO) << "Deleting connection: " << connection->ToString();
    connection.reset();
  });
}

void BrevantoPort::OnBrevantoConnectionDestroyed(BrevantoConnection* connection) {
  RTC_LOG(LS_INFO) << "OnBrevantoConnectionDestroyed " << connection->ToString() << ", port = " << ToString();
  std::vector<std::shared_ptr<BrevantoConnection>> removed;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->get() != connection) {
      ++it;
      continue;
    }
    if (ProtocolOf(**it) == cricket::TCP_PROTOCOL_NAME) {
      if ((*it)->time_last_feedback_recv() != 0) {
        tcp_proven_ = true;
      } else if (!tcp_proven_ && NumberOfUsableConnectionsForProtocol(cricket::UDP_PROTOCOL_NAME, false) > 0) {
        RTC_LOG(LS_INFO) << "Setting tcp inactive from conn " << connection->ToString();
        tcp_inactive_ = true;
      }
    }
    removed.push_back(std::move(*it));
    it = connections_.erase(it);
  }
  RTC_LOG(LS_INFO) << "OnBrevantoConnectionDestroyed: deallocating_ = " << (deallocating_ ? 1 : 0)
                   << ", number of connections = " << connections_.size();
  for (auto& entry : removed) {
    entry->Destroy(false);
    ReleaseLater(std::move(entry));
  }
}

void BrevantoPort::Deallocate() {
  if (deallocating_) return;
  deallocating_ = true;
  RTC_LOG(LS_INFO) << "Deallocating port: " << ToString() << " with " << connections_.size() << " connections";
  std::vector<std::shared_ptr<BrevantoConnection>> connections = std::move(connections_);
  connections_.clear();
  for (auto& connection : connections) {
    RTC_LOG(LS_INFO) << "Destroying connection: " << connection->ToString();
    connection->SignalConnectionDestroyed.disconnect(this);
    connection->Destroy(true);
    ReleaseLater(std::move(connection));
  }
  RTC_LOG(LS_INFO) << "No connections remaining, destroying port";
  Destroy();
}

// ---- Queries.

bool BrevantoPort::IsConnected() const { return NumberOfUsableConnections() > 0; }

size_t BrevantoPort::NumberOfConnectionsForProtocol(const std::string& protocol) const {
  size_t count = 0;
  for (const auto& c : connections_) count += ProtocolOf(*c) == protocol;
  return count;
}

size_t BrevantoPort::NumberOfUsableConnections() const {
  size_t count = 0;
  for (const auto& c : connections_) count += c->IsUsable();
  return count;
}

size_t BrevantoPort::NumberOfUsableConnectionsForProtocol(const std::string& protocol, bool include_checking) const {
  size_t count = 0;
  for (const auto& c : connections_) {
    count += ProtocolOf(*c) == protocol && (c->IsUsable() || (include_checking && c->IsCheckingUsability()));
  }
  return count;
}

size_t BrevantoPort::NumberOfBaseUsableConnectionsForProtocol(const std::string& protocol) const {
  size_t count = 0;
  for (const auto& c : connections_) count += ProtocolOf(*c) == protocol && c->IsBaseUsable();
  return count;
}

std::vector<std::shared_ptr<BrevantoConnection>> BrevantoPort::GetConnectionsForIp(
    const rtc::IPAddress& ip, const std::string& protocol) const {
  std::vector<std::shared_ptr<BrevantoConnection>> found;
  for (const auto& c : connections_) {
    if (ProtocolOf(*c) == protocol && c->remote_candidate().address().ipaddr() == ip) found.push_back(c);
  }
  return found;
}

std::shared_ptr<BrevantoConnection> BrevantoPort::GetConnectionForRemoteAddress(const rtc::SocketAddress& address,
                                                                                const std::string& protocol) const {
  for (const auto& c : connections_) {
    if (ProtocolOf(*c) == protocol && c->remote_candidate().address() == address) return c;
  }
  return nullptr;
}

bool BrevantoPort::TcpReady() const { return tcp_port_ && !tcp_port_->Candidates().empty(); }

bool BrevantoPort::WSReady() const { return websocket_port_ && !websocket_port_->Candidates().empty(); }

bool BrevantoPort::viableWebSocketCandidates(const std::vector<cricket::Candidate>& candidates) const {
  if (!websocket_port_) return false;
  for (const cricket::Candidate& candidate : candidates) {
    if (websocket_port_->isViableCandidate(candidate)) return true;
  }
  return false;
}

// ---- Marks.

void BrevantoPort::reset_tcp_inactive() {
  if (!tcp_inactive_) return;
  RTC_LOG(LS_INFO) << "Reset tcp inactive on port " << ToString();
  tcp_inactive_ = false;
}

void BrevantoPort::note_preferred_retry(int64_t now) {
  ++preferred_retry_attempts_;
  preferred_retry_time_ = now;
}

void BrevantoPort::note_preferred_usable(int64_t now) {
  if (preferred_usable_since_ == 0) preferred_usable_since_ = now;
}

void BrevantoPort::reset_preferred_retry() {
  preferred_retry_attempts_ = 0;
  preferred_retry_time_ = 0;
  preferred_usable_since_ = 0;
}

void BrevantoPort::check_failing() {
  bool failing = true;
  for (const char* protocol : {cricket::UDP_PROTOCOL_NAME, cricket::TCP_PROTOCOL_NAME, cricket::HTTPS_PROTOCOL_NAME}) {
    if (NumberOfUsableConnectionsForProtocol(protocol, true) > 0) {
      failing = false;
      break;
    }
  }
  const uint32_t before = failing_seconds_;
  if (failing) {
    ++failing_seconds_;
  } else if (failing_seconds_ > 0) {
    --failing_seconds_;
  }
  if (failing_seconds_ != before && failing_seconds_ != 0 && !ignored_) {
    RTC_LOG(LS_INFO) << "BrevantoPort::set_failing " << (failing ? 1 : 0) << ", sec = " << failing_seconds_ << ": "
                     << ToString();
  }
}

bool BrevantoPort::is_failing() const {
  return failing_seconds_ > static_cast<uint32_t>(cricket::CONNECTION_WRITE_TIMEOUT / 1000);
}

}  // namespace brevanto
