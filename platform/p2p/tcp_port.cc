#include "p2p/tcp_port.h"

#include <errno.h>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace cricket {

std::unique_ptr<TCPPort> TCPPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password,
                                         bool allow_listen) {
  return std::make_unique<TCPPort>(thread, factory, network, min_port, max_port, username, password, allow_listen);
}

TCPPort::TCPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                 uint16_t min_port, uint16_t max_port, const std::string& username, const std::string& password,
                 bool allow_listen)
    : Port(thread, LOCAL_PORT_TYPE, factory, network, min_port, max_port, username, password) {
  if (!allow_listen || !factory) return;
  listen_socket_.reset(factory->CreateServerTcpSocket(rtc::SocketAddress(Ip(), 0), min_port, max_port, 0));
  if (!listen_socket_) {
    RTC_LOG(LS_WARNING) << ToString() << ": TCP server socket creation failed; continuing without listening";
    return;
  }
  listen_socket_->SignalNewConnection.connect(this, &TCPPort::OnNewConnection);
}

TCPPort::~TCPPort() {
  DestroyAllConnections();
  for (Incoming& incoming : incoming_) {
    incoming.socket->UnsubscribeCloseEvent(this);
    delete incoming.socket;
  }
  incoming_.clear();
}

bool TCPPort::SupportsProtocol(const std::string& protocol) const { return protocol == TCP_PROTOCOL_NAME; }

void TCPPort::PrepareAddress() {
  if (listen_socket_) {
    const rtc::SocketAddress address = listen_socket_->GetLocalAddress();
    AddAddress(address, address, rtc::SocketAddress(), TCP_PROTOCOL_NAME, "", TCPTYPE_PASSIVE_STR, LOCAL_PORT_TYPE,
               ICE_TYPE_PREFERENCE_HOST_TCP, 0, "", true);
    return;
  }
  // Without a listening socket the port only connects out; the candidate says so and
  // carries no real port.
  const rtc::SocketAddress address(Ip(), DISCARD_PORT);
  AddAddress(address, rtc::SocketAddress(Ip(), 0), rtc::SocketAddress(), TCP_PROTOCOL_NAME, "", TCPTYPE_ACTIVE_STR,
             LOCAL_PORT_TYPE, ICE_TYPE_PREFERENCE_HOST_TCP, 0, "", true);
}

Connection* TCPPort::CreateConnection(const Candidate& remote, CandidateOrigin origin, bool grouped) {
  return CreateConnectionWithDscp(remote, origin, grouped, 0);
}

Connection* TCPPort::CreateConnectionWithDscp(const Candidate& remote, CandidateOrigin origin, bool grouped,
                                              int dscp) {
  if (!SupportsProtocol(remote.protocol()) || remote.tcptype() == TCPTYPE_ACTIVE_STR ||
      origin == ORIGIN_OTHER_PORT || !IsCompatibleAddress(remote.address()))
    return nullptr;
  // A candidate without TCP type and without port cannot be connected to.
  if (remote.tcptype().empty() && remote.address().port() == 0) return nullptr;
  Connection* connection;
  if (rtc::AsyncPacketSocket* accepted = TakeIncoming(remote.address())) {
    connection = new TCPConnection(NewWeakPtr(), remote, accepted, dscp);
  } else {
    connection = new TCPConnection(NewWeakPtr(), remote, nullptr, dscp);
  }
  AddOrReplaceConnection(connection, grouped);
  return connection;
}

rtc::AsyncPacketSocket* TCPPort::TakeIncoming(const rtc::SocketAddress& addr) {
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (it->address != addr) continue;
    rtc::AsyncPacketSocket* socket = it->socket;
    incoming_.erase(it);
    socket->SignalReadPacket.disconnect(this);
    socket->SignalReadyToSend.disconnect(this);
    socket->UnsubscribeCloseEvent(this);
    return socket;
  }
  return nullptr;
}

int TCPPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
                    bool) {
  rtc::AsyncPacketSocket* socket = nullptr;
  if (Connection* connection = GetConnection(addr)) {
    socket = static_cast<TCPConnection*>(connection)->socket();
  } else {
    for (Incoming& incoming : incoming_)
      if (incoming.address == addr) socket = incoming.socket;
  }
  if (!socket) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": no socket to " << addr.ToSensitiveString();
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = socket->Send(data, size, options);
  if (sent < 0) error_ = socket->GetError();
  return sent;
}

int TCPPort::SetOption(rtc::Socket::Option, int) {
  error_ = ENOPROTOOPT;
  return -1;
}

int TCPPort::GetOption(rtc::Socket::Option, int*) {
  error_ = ENOPROTOOPT;
  return -1;
}

void TCPPort::OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
  const rtc::SocketAddress remote = socket->GetRemoteAddress();
  incoming_.push_back({remote, socket});
  socket->SignalReadPacket.connect(this, &TCPPort::OnIncomingRead);
  socket->SignalReadyToSend.connect(this, &TCPPort::OnIncomingReadyToSend);
  socket->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnIncomingClosed(s, error); });
  RTC_LOG(LS_VERBOSE) << ToString() << ": accepted a connection from " << remote.ToSensitiveString();
}

void TCPPort::OnIncomingRead(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& addr,
                             const int64_t& packet_time_us) {
  OnReadFromUnknownAddress(data, size, addr, PROTO_TCP, packet_time_us);
}

void TCPPort::OnIncomingReadyToSend(rtc::AsyncPacketSocket*) { Port::OnReadyToSend(); }

void TCPPort::OnIncomingClosed(rtc::AsyncPacketSocket* socket, int) {
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (it->socket != socket) continue;
    incoming_.erase(it);
    socket->UnsubscribeCloseEvent(this);
    // The socket is still raising its close signal; delete it once that is over.
    std::unique_ptr<rtc::AsyncPacketSocket> doomed(socket);
    thread()->PostTask([doomed = std::move(doomed)]() mutable { doomed.reset(); });
    return;
  }
}

TCPConnection::TCPConnection(rtc::WeakPtr<Port> port, const Candidate& remote_candidate,
                             rtc::AsyncPacketSocket* socket, int dscp)
    : Connection(std::move(port), 0, remote_candidate), socket_(socket), outgoing_(socket == nullptr) {
  Port* owner = port_.get();
  if (!socket_ && owner && owner->socket_factory()) {
    rtc::PacketSocketTcpOptions options;
    options.dscp = dscp;
    socket_.reset(owner->socket_factory()->CreateClientTcpSocket(rtc::SocketAddress(owner->Ip(), 0),
                                                                 remote_candidate.address(), owner->proxy(),
                                                                 owner->user_agent(), options));
    if (socket_) {
      RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": connecting from " << owner->Ip().ToSensitiveString() << " to "
                          << remote_candidate.address().ToSensitiveString();
    } else {
      RTC_LOG(LS_WARNING) << ToSensitiveString() << ": failed to create a connection to "
                          << remote_candidate.address().ToSensitiveString();
      error_ = ENOTCONN;
    }
  }
  if (!socket_) {
    set_connected(false);
    return;
  }
  if (socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED) {
    // The socket's own port tells parallel connections apart.
    set_local_candidate_address(socket_->GetLocalAddress());
  } else {
    set_connected(false);
  }
  ConnectSocketSignals();
}

TCPConnection::~TCPConnection() {
  if (socket_) socket_->UnsubscribeCloseEvent(this);
}

void TCPConnection::ConnectSocketSignals() {
  socket_->SignalConnect.connect(this, &TCPConnection::OnConnect);
  socket_->SignalReadPacket.connect(this, &TCPConnection::OnSocketReadPacket);
  socket_->SignalReadyToSend.connect(this, &TCPConnection::OnSocketReadyToSend);
  socket_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnClose(s, error); });
}

int TCPConnection::Send(const void* data, size_t size, const rtc::PacketOptions& options) {
  if (!socket_ || !connected()) {
    error_ = ENOTCONN;
    CountSent(size, false);
    return -1;
  }
  const int sent = socket_->Send(data, size, options);
  CountSent(size, sent >= 0);
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

int TCPConnection::SendStunPacket(const void* data, size_t size) {
  if (!socket_ || !connected()) return -1;
  rtc::PacketOptions options;
  return socket_->Send(data, size, options);
}

int TCPConnection::GetSocketFd() const {
  return socket_ && socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED ? socket_->GetFd() : -1;
}

int TCPConnection::SetTosValue(int tos) {
  if (!socket_) return -1;
  return socket_->SetOption(rtc::Socket::OPT_DSCP, tos >> 2);
}

void TCPConnection::OnConnect(rtc::AsyncPacketSocket* socket) {
  set_local_candidate_address(socket->GetLocalAddress());
  RTC_LOG(LS_VERBOSE) << ToSensitiveString() << ": connection established";
  set_connected(true);
}

void TCPConnection::OnClose(rtc::AsyncPacketSocket*, int error) {
  RTC_LOG(LS_INFO) << ToSensitiveString() << ": connection closed with error " << error;
  error_ = error != 0 ? error : ENOTCONN;
  set_connected(false);
}

void TCPConnection::OnSocketReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                       const rtc::SocketAddress&, const int64_t& packet_time_us) {
  OnReadPacket(data, size, packet_time_us);
}

void TCPConnection::OnSocketReadyToSend(rtc::AsyncPacketSocket*) { OnReadyToSend(); }

}  // namespace cricket
