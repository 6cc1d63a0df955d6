#include "net/websocket/ws_port.h"

#include <errno.h>

#include "net/websocket/async_websocket.h"
#include "net/websocket/websocket_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"

namespace brevanto {

std::map<WSPort::FailedKey, uint8_t> WSPort::failedConnectionCounts_;
std::deque<std::string> WSPort::mapInsertionOrder_;

WSPort::WSPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
               uint16_t max_port, const std::string& username_fragment, const std::string& password, bool allow_listen)
    : cricket::Port(thread, cricket::LOCAL_PORT_TYPE, factory, network, min_port, max_port, username_fragment,
                    password),
      allow_listen_(allow_listen) {
  if (allow_listen_) TryCreateServerSocket();
}

WSPort::~WSPort() { DestroyAllConnections(); }

WebSocketFactory* WSPort::websocket_factory() const { return dynamic_cast<WebSocketFactory*>(socket_factory()); }

void WSPort::TryCreateServerSocket() {
  WebSocketFactory* factory = websocket_factory();
  if (!factory || !Network()) {
    RTC_LOG(LS_WARNING) << "Create WS server socket failed";
    return;
  }
  rtc::SocketAddress local(Network()->GetBestIP(), 0);
  local.SetScopeID(Network()->scope_id());
  std::unique_ptr<AsyncWebSocket> listening(
      factory->CreateServerWebSocket(local, min_port(), max_port(), 0, Network()->name()));
  if (!listening) RTC_LOG(LS_WARNING) << ToString() << ": WS server socket creation failed; continuing anyway.";
}

bool WSPort::SupportsProtocol(const std::string& protocol) const {
  return protocol == cricket::SSLTCP_PROTOCOL_NAME || protocol == cricket::HTTPS_PROTOCOL_NAME;
}

void WSPort::PrepareAddress() {
  RTC_LOG(LS_INFO) << ToString() << ": WS Not listening due to firewall restrictions.";
  rtc::SocketAddress address(Ip(), cricket::DISCARD_PORT);
  if (Network()) address.SetScopeID(Network()->scope_id());
  AddAddress(address, rtc::SocketAddress(Ip(), 0), rtc::SocketAddress(), cricket::HTTPS_PROTOCOL_NAME, "",
             cricket::TCPTYPE_ACTIVE_STR, cricket::LOCAL_PORT_TYPE, cricket::ICE_TYPE_PREFERENCE_HOST_TCP, 0, "", true);
}

cricket::Connection* WSPort::CreateConnection(const cricket::Candidate& remote, CandidateOrigin origin, bool) {
  if (!SupportsProtocol(remote.protocol())) return nullptr;
  // A server that only connects out is never a target.
  if (remote.tcptype() == cricket::TCPTYPE_ACTIVE_STR) return nullptr;
  if (origin == ORIGIN_OTHER_PORT) return nullptr;
  if (remote.tcptype().empty() && remote.address().port() == 0) return nullptr;
  if (remote.protocol() == cricket::SSLTCP_PROTOCOL_NAME && origin == ORIGIN_THIS_PORT) return nullptr;
  if (!IsCompatibleAddress(remote.address())) return nullptr;
  if (!isViableCandidate(remote)) return nullptr;
  auto* connection = new WSConnection(NewWeakPtr(), remote, nullptr);
  if (AsyncWebSocket* socket = connection->socket()) {
    socket->SignalReadyToSend.connect(this, &WSPort::OnReadyToSend);
    socket->SignalSentPacket.connect(this, &WSPort::OnSentPacket);
  }
  AddOrReplaceConnection(connection, false);
  return connection;
}

int WSPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
                   bool) {
  cricket::Connection* connection = GetConnection(addr);
  AsyncWebSocket* socket = nullptr;
  if (connection) {
    if (!connection->connected()) {
      RTC_LOG(LS_INFO) << "SendTo, not connected";
      return -1;
    }
    if (auto* ws = dynamic_cast<WSConnection*>(connection)) socket = ws->socket();
  }
  if (!socket) {
    RTC_LOG(LS_ERROR) << ToString() << ": Attempted to send to an unknown destination: " << addr.ToSensitiveString();
    if (!connection) {
      RTC_LOG(LS_ERROR) << "Did not find connection for " << addr.ToSensitiveString() << " from "
                        << connections().size() << " connections";
      for (const auto& [address, conn] : connections())
        RTC_LOG(LS_ERROR) << address.ToSensitiveString() << " -> " << conn->ToSensitiveString();
      RTC_LOG(LS_ERROR) << "Incoming:";
    } else {
      RTC_LOG(LS_ERROR) << "Found conn " << connection->ToSensitiveString() << " with socket " << socket;
    }
    return -1;
  }
  rtc::PacketOptions modified = options;
  CopyPortInformationToPacketInfo(&modified.info_signaled_after_sent);
  const int sent = socket->Send(data, size, modified);
  if (sent < 0) {
    error_ = socket->GetError();
    RTC_LOG(LS_ERROR) << ToString() << ": WS send of " << size << " bytes failed with error " << error_;
  }
  return sent;
}

int WSPort::SetOption(rtc::Socket::Option, int) { return -1; }

int WSPort::GetOption(rtc::Socket::Option, int*) { return -1; }

void WSPort::OnSentPacket(rtc::AsyncPacketSocket*, const rtc::SentPacket& sent_packet) {
  SignalSentPacket(sent_packet);
}

void WSPort::OnReadyToSend(rtc::AsyncPacketSocket*) { cricket::Port::OnReadyToSend(); }

WSPort::FailedKey WSPort::KeyFor(const cricket::Candidate& candidate) const {
  return {Network() ? Network()->ToString() : std::string(), candidate.address().ipaddr().ToString()};
}

bool WSPort::isViableCandidate(const cricket::Candidate& candidate) const {
  const FailedKey key = KeyFor(candidate);
  auto it = failedConnectionCounts_.find(key);
  if (it != failedConnectionCounts_.end() && it->second >= kMaxFailedAttempts) {
    RTC_LOG(LS_INFO) << "Not creating HTTPS connection for " << key.first << ", " << key.second
                     << " because of too many failed attempts";
    return false;
  }
  return true;
}

void WSPort::incrementFailedConnections(const cricket::Candidate& candidate) {
  const FailedKey key = KeyFor(candidate);
  auto [it, inserted] = failedConnectionCounts_.emplace(key, 0);
  if (inserted) mapInsertionOrder_.push_back(key.second);
  // The count stops at its largest value rather than wrapping back to viable.
  if (it->second < UINT8_MAX) ++it->second;
  if (mapInsertionOrder_.size() > kMaxRememberedAddresses) {
    const std::string oldest = mapInsertionOrder_.front();
    mapInsertionOrder_.pop_front();
    failedConnectionCounts_.erase({key.first, oldest});
  }
}

void WSPort::ResetFailedAttempts() { failedConnectionCounts_.clear(); }

size_t WSPort::FailedAttemptEntries() { return failedConnectionCounts_.size(); }

size_t WSPort::RememberedAddresses() { return mapInsertionOrder_.size(); }

WSConnection::WSConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote_candidate,
                           AsyncWebSocket* socket)
    : cricket::Connection(std::move(port), 0, remote_candidate), socket_(socket), outgoing_(socket == nullptr) {
  if (outgoing_) {
    CreateOutgoingWSSocket();
  } else {
    ConnectSocketSignals(socket_.get());
  }
}

WSConnection::~WSConnection() {
  safety_->SetNotAlive();
  if (socket_) {
    socket_->UnsubscribeCloseEvent(this);
    socket_->Close();
    socket_.reset();
  }
}

WSPort* WSConnection::ws_port() const { return static_cast<WSPort*>(port()); }

void WSConnection::CreateOutgoingWSSocket() {
  if (socket_) {
    socket_->UnsubscribeCloseEvent(this);
    if (socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED) socket_->Close();
  }
  const int options = remote_candidate().protocol() == cricket::SSLTCP_PROTOCOL_NAME ? 1 : 0;
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_WARNING) << "Port is null, create WS client socket failed";
    return;
  }
  WebSocketFactory* factory = port->websocket_factory();
  const rtc::Network* network = port->Network();
  if (!factory || !network) {
    RTC_LOG(LS_WARNING) << "Create WS client socket failed";
    return;
  }
  rtc::SocketAddress local(network->GetBestIP(), 0);
  local.SetScopeID(network->scope_id());
  socket_.reset(factory->CreateClientWebSocket(local, remote_candidate().address(), port->proxy(), port->user_agent(),
                                               options, network->name()));
  // Not connected until the WebSocket is up; also without a socket, so that the retries run.
  set_connected(false);
  if (socket_) {
    RTC_LOG(LS_INFO) << ToSensitiveString() << ": Connecting from " << local.ToSensitiveString() << " to "
                     << remote_candidate().address().ToSensitiveString();
    ConnectSocketSignals(socket_.get());
    return;
  }
  RTC_LOG(LS_WARNING) << ToSensitiveString() << ": Failed to create connection to "
                      << remote_candidate().address().ToSensitiveString();
  RetryOrDestroy("CreateOutgoingWSSocket");
}

void WSConnection::RetryOrDestroy(const char* task_name) {
  if (remaining_connection_attempts_ < 1) {
    if (WSPort* port = ws_port()) port->DestroyConnectionInternal(this, true);
    return;
  }
  DecrementRemainingConnectionAttempts();
  if (WSPort* port = ws_port()) {
    port->thread()->PostDelayedTask(webrtc::SafeTask(safety_, [this] { RetryConnection(); }), retry_delay_,
                                    webrtc::Location(task_name, __FILE__, __LINE__));
  }
}

int WSConnection::DecrementRemainingConnectionAttempts() {
  const int remaining = remaining_connection_attempts_;
  if (remaining > 0) {
    remaining_connection_attempts_ = remaining - 1;
    if (remaining <= 5) retry_delay_ += 1000;
  }
  return remaining;
}

void WSConnection::RetryConnection() {
  if (connected()) return;
  RTC_LOG(LS_INFO) << "Retrying connect, " << remaining_connection_attempts_ << " remaining";
  CreateOutgoingWSSocket();
  error_ = EPIPE;
}

void WSConnection::ConnectSocketSignals(AsyncWebSocket* socket) {
  if (outgoing_) socket->SignalConnect.connect(this, &WSConnection::OnConnect);
  socket->SignalReadPacket.connect(this, &WSConnection::OnSocketReadPacket);
  socket->SignalReadyToSend.connect(this, &WSConnection::OnSocketReadyToSend);
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> safety = safety_;
  socket->SubscribeCloseEvent(this, [this, safety](rtc::AsyncPacketSocket* s, int error) {
    if (safety->alive()) OnClose(s, error);
  });
}

int WSConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  if (!socket_) {
    RTC_LOG(LS_ERROR) << "Send, socket is NULL";
    error_ = ENOTCONN;
    return -1;
  }
  if (!connected()) {
    RTC_LOG(LS_INFO) << "Send not connected";
    return -1;
  }
  if (pretending_to_be_writable_ || !writable()) {
    error_ = ENOTCONN;
    return -1;
  }
  rtc::PacketOptions modified = options;
  if (cricket::Port* port = this->port()) port->CopyPortInformationToPacketInfo(&modified.info_signaled_after_sent);
  const int sent = socket_->Send(data, size, modified);
  CountSent(size, sent >= 0);
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

int WSConnection::SendStunPacket(const void* data, size_t size) {
  // On this connection's own socket: another connection to the same server may hold the
  // port's entry for the address, and the answer comes back on the socket the check went out
  // on.
  if (!socket_ || !connected()) return -1;
  rtc::PacketOptions options;
  if (cricket::Port* port = this->port()) port->CopyPortInformationToPacketInfo(&options.info_signaled_after_sent);
  return socket_->Send(data, size, options);
}

int WSConnection::GetSocketFd() const {
  if (!socket_ || socket_->GetState() == rtc::AsyncPacketSocket::STATE_CLOSED) return -1;
  return socket_->GetNetworkFd();
}

void WSConnection::OnConnectionRequestResponse(const cricket::ConnectionRequest& request,
                                               const cricket::StunMessage& response) {
  cricket::Connection::OnConnectionRequestResponse(request, response);
  if (pretending_to_be_writable_) {
    cricket::Connection::OnReadyToSend();
    pretending_to_be_writable_ = false;
  }
}

void WSConnection::OnConnect(rtc::AsyncPacketSocket* socket) {
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_ERROR) << "WSConnection::OnConnect, port is NULL";
    return;
  }
  const rtc::Network* network = port->Network();
  const rtc::SocketAddress local = socket->GetLocalAddress();
  bool on_network = false;
  if (network) {
    for (const rtc::InterfaceAddress& ip : network->GetIPs())
      on_network = on_network || static_cast<const rtc::IPAddress&>(ip) == local.ipaddr();
  }
  if (on_network) {
    RTC_LOG(LS_INFO) << ToSensitiveString() << ": Connection established to "
                     << socket->GetRemoteAddress().ToSensitiveString();
  } else if (local.IsLoopbackIP()) {
    RTC_LOG(LS_WARNING) << "Socket is bound to the address:" << local.ipaddr().ToSensitiveString()
                        << ", rather than an address associated with network:" << (network ? network->ToString() : "")
                        << ". Still allowing it since it's localhost.";
  } else if (network && rtc::IPIsAny(network->GetBestIP())) {
    RTC_LOG(LS_WARNING) << "Socket is bound to the address:" << local.ipaddr().ToSensitiveString()
                        << ", rather than an address associated with network:" << network->ToString()
                        << ". Still allowing it since it's the 'any' address, possibly caused by "
                           "multiple_routes being disabled.";
  }
  set_connected(true);
}

void WSConnection::OnClose(rtc::AsyncPacketSocket*, int error) {
  RTC_LOG(LS_INFO) << ToSensitiveString() << ": Connection closed with error " << error;
  if (socket_) socket_->Close();
  if (connected()) {
    // Once established, a connection is not reconnected: it stops sending and goes after the
    // reconnection time-out unless a check answer shows the path alive again.
    set_connected(false);
    pretending_to_be_writable_ = true;
    if (cricket::Port* port = this->port()) {
      port->thread()->PostDelayedTask(webrtc::SafeTask(safety_,
                                                       [this] {
                                                         if (pretending_to_be_writable_) Destroy();
                                                       }),
                                      reconnection_timeout_, webrtc::Location("OnClose", __FILE__, __LINE__));
    }
    return;
  }
  if (pretending_to_be_writable_) return;
  WSPort* port = ws_port();
  if (!port) {
    RTC_LOG(LS_WARNING) << "Port is null, not able to close connection";
    return;
  }
  port->incrementFailedConnections(remote_candidate());
  if (port->isViableCandidate(remote_candidate()) && remaining_connection_attempts_ >= 1) {
    RetryOrDestroy("OnClose");
    return;
  }
  if (socket_) socket_->UnsubscribeCloseEvent(this);
  port->DestroyConnectionInternal(this, true);
}

void WSConnection::OnSocketReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&,
                                      const int64_t& packet_time_us) {
  cricket::Connection::OnReadPacket(data, size, packet_time_us);
}

void WSConnection::OnSocketReadyToSend(rtc::AsyncPacketSocket*) { cricket::Connection::OnReadyToSend(); }

}  // namespace brevanto
