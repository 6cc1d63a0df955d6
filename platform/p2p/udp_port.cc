#include "p2p/udp_port.h"

#include "p2p/connection.h"
#include "rtc_base/logging.h"

namespace cricket {

std::unique_ptr<UDPPort> UDPPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password,
                                         bool /*emit_local_for_anyaddress*/) {
  std::unique_ptr<UDPPort> port(new UDPPort(thread, factory, network, min_port, max_port, username, password));
  if (!port->Init()) return nullptr;
  return port;
}

UDPPort::UDPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network,
                 uint16_t min_port, uint16_t max_port, const std::string& username, const std::string& password)
    : Port(thread, LOCAL_PORT_TYPE, factory, network, min_port, max_port, username, password) {}

UDPPort::~UDPPort() { DestroyAllConnections(); }

bool UDPPort::Init() {
  if (!socket_factory()) return false;
  socket_.reset(socket_factory()->CreateUdpSocket(rtc::SocketAddress(Ip(), 0), min_port(), max_port()));
  if (!socket_) {
    RTC_LOG(LS_WARNING) << ToString() << ": UDP socket creation failed";
    return false;
  }
  socket_->SignalReadPacket.connect(this, &UDPPort::OnReadPacket);
  socket_->SignalSentPacket.connect(static_cast<Port*>(this), &Port::OnSentPacket);
  socket_->SignalReadyToSend.connect(this, &UDPPort::OnReadyToSendEvent);
  // The port lives on the thread that services its socket: its datagrams go out in batches.
  if (socket_->EnableSendBatching()) socket_->SignalSendResult.connect(static_cast<Port*>(this), &Port::OnSendResult);
  return true;
}

bool UDPPort::SupportsProtocol(const std::string& protocol) const { return protocol == UDP_PROTOCOL_NAME; }

void UDPPort::PrepareAddress() {
  const rtc::SocketAddress address = socket_->GetLocalAddress();
  AddAddress(address, address, rtc::SocketAddress(), UDP_PROTOCOL_NAME, "", "", LOCAL_PORT_TYPE,
             ICE_TYPE_PREFERENCE_HOST, 0, "", true);
}

Connection* UDPPort::CreateConnection(const Candidate& remote, CandidateOrigin, bool grouped) {
  if (!SupportsProtocol(remote.protocol()) || !IsCompatibleAddress(remote.address())) return nullptr;
  Connection* connection = new ProxyConnection(NewWeakPtr(), 0, remote);
  AddOrReplaceConnection(connection, grouped);
  return connection;
}

int UDPPort::SendTo(const void* data, size_t size, const rtc::SocketAddress& addr, const rtc::PacketOptions& options,
                    bool) {
  const int sent = socket_->SendTo(data, size, addr, options);
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

int UDPPort::SetOption(rtc::Socket::Option opt, int value) { return socket_->SetOption(opt, value); }

int UDPPort::GetOption(rtc::Socket::Option opt, int* value) { return socket_->GetOption(opt, value); }

int UDPPort::GetFd() {
  return socket_ && socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED ? socket_->GetFd() : -1;
}

void UDPPort::OnReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress& addr,
                           const int64_t& packet_time_us) {
  if (Connection* connection = GetConnection(addr)) {
    connection->OnReadPacket(data, size, packet_time_us);
    return;
  }
  OnReadFromUnknownAddress(data, size, addr, PROTO_UDP, packet_time_us);
}

void UDPPort::OnReadyToSendEvent(rtc::AsyncPacketSocket*) { Port::OnReadyToSend(); }

}  // namespace cricket
