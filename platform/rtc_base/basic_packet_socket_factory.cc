/*
 * Creates UDP, TCP client and TCP listening sockets on one socket server and wraps them as packet
 * sockets. Each creation goes through CreateSocket, which runs the process-wide hook, and is then
 * configured, bound and, for TCP, connected or set listening. A unique_ptr holds the raw socket
 * during these steps, so an early return destroys it; on success ownership passes to the wrapper
 * and the wrapper to the caller.
 */
#include "rtc_base/basic_packet_socket_factory.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/async_udp_socket.h"
#include "rtc_base/logging.h"

namespace rtc {
namespace {

// Atomic because the hook may be replaced on one thread while another creates sockets.
std::atomic<SocketCreationHook> g_creation_hook{nullptr};

}  // namespace

SocketCreationHook SetSocketCreationHook(SocketCreationHook hook) { return g_creation_hook.exchange(hook); }

BasicPacketSocketFactory::BasicPacketSocketFactory(SocketServer* socket_server) : socket_server_(socket_server) {}

BasicPacketSocketFactory::~BasicPacketSocketFactory() = default;

Socket* BasicPacketSocketFactory::CreateSocket(int family, int type) {
  Socket* socket = socket_server_->CreateSocket(family, type);
  if (!socket) return nullptr;
  // Loaded once into a local, so a hook removed between the test and the call cannot turn into a
  // null call. A hook that was just replaced may therefore still run once.
  if (SocketCreationHook hook = g_creation_hook.load()) hook(socket->GetDescriptor(), family, type);
  return socket;
}

int BasicPacketSocketFactory::BindSocket(Socket* socket, const SocketAddress& address, uint16_t min_port,
                                         uint16_t max_port) {
  if (min_port == 0 && max_port == 0) return socket->Bind(SocketAddress(address.ipaddr(), 0));
  int result = -1;
  // The counter is wider than the port type: with max_port 65535 a uint16_t would wrap to 0 and
  // never end the loop. For 50000-50002 with 50000 taken, the second pass binds 50001 and stops. A
  // range with min_port above max_port tries nothing and returns -1.
  for (uint32_t port = min_port; port <= max_port && result < 0; ++port) {
    SocketAddress candidate(address.ipaddr(), static_cast<int>(port));
    // A link-local IPv6 address is ambiguous without its scope, so each candidate carries it over.
    candidate.SetScopeID(address.scope_id());
    result = socket->Bind(candidate);
  }
  return result;
}

AsyncPacketSocket* BasicPacketSocketFactory::CreateUdpSocket(const SocketAddress& address, uint16_t min_port,
                                                             uint16_t max_port) {
  std::unique_ptr<Socket> socket(CreateSocket(address.family(), SOCK_DGRAM));
  if (!socket) {
    // There is no Socket to ask for its error here, hence errno.
    RTC_LOG(LS_ERROR) << "UDP socket creation failed: errno " << errno;
    return nullptr;
  }
  if (BindSocket(socket.get(), address, min_port, max_port) < 0) {
    RTC_LOG(LS_ERROR) << "UDP bind failed for " << address.ipaddr().ToSensitiveString() << " ports " << min_port
                      << "-" << max_port << ": errno " << socket->GetError();
    return nullptr;
  }
  return new AsyncUDPSocket(socket.release());
}

AsyncListenSocket* BasicPacketSocketFactory::CreateServerTcpSocket(const SocketAddress& local_address,
                                                                   uint16_t min_port, uint16_t max_port, int opts) {
  std::unique_ptr<Socket> socket(CreateSocket(local_address.family(), SOCK_STREAM));
  if (!socket) {
    RTC_LOG(LS_ERROR) << "TCP server socket creation failed: errno " << errno;
    return nullptr;
  }
  // Must come before the bind, where it takes effect; it lets a restarted server take a port that
  // still has old connections in TIME_WAIT.
  socket->SetOption(Socket::OPT_REUSEADDR, 1);
  if (BindSocket(socket.get(), local_address, min_port, max_port) < 0 || socket->Listen(5) < 0) {
    RTC_LOG(LS_ERROR) << "TCP server socket bind or listen failed for " << local_address.ipaddr().ToSensitiveString()
                      << ": errno " << socket->GetError();
    return nullptr;
  }
  return new AsyncTcpListenSocket(socket.release(), (opts & OPT_UNFRAMED) == 0);
}

// The proxy and user-agent arguments are ignored: the connection goes directly to remote_address.
AsyncPacketSocket* BasicPacketSocketFactory::CreateClientTcpSocket(const SocketAddress& local_address,
                                                                   const SocketAddress& remote_address,
                                                                   const ProxyInfo&, const std::string&,
                                                                   const PacketSocketTcpOptions& tcp_options) {
  std::unique_ptr<Socket> socket(CreateSocket(local_address.family(), SOCK_STREAM));
  if (!socket) {
    RTC_LOG(LS_ERROR) << "TCP client socket creation failed: errno " << errno;
    return nullptr;
  }
  // A refused DSCP mark costs only a warning. Setting it before Connect lets the handshake packets
  // carry it too.
  if (tcp_options.dscp != 0 && socket->SetOption(Socket::OPT_DSCP, tcp_options.dscp) < 0)
    RTC_LOG(LS_WARNING) << "Setting DSCP " << tcp_options.dscp << " failed: errno " << socket->GetError();
  SendEachPacketAtOnce(socket.get());

  bool bind = true;
  // A slot may clear `bind` to keep the socket unbound, for instance after binding it itself. With
  // no bind, as with a nil local address, the kernel picks the source address when connecting.
  SignalTcpSocketCreating(socket.get(), local_address, &bind);
  if (bind && !local_address.IsNil() && socket->Bind(SocketAddress(local_address.ipaddr(), local_address.port())) < 0) {
    RTC_LOG(LS_ERROR) << "TCP bind to " << local_address.ToSensitiveString() << " failed: errno "
                      << socket->GetError();
    return nullptr;
  }
  if (socket->Connect(remote_address) < 0) {
    RTC_LOG(LS_ERROR) << "TCP connect to " << remote_address.ToSensitiveString() << " failed: errno "
                      << socket->GetError();
    return nullptr;
  }
  return new AsyncTCPSocket(socket.release(), (tcp_options.opts & OPT_UNFRAMED) == 0);
}

}  // namespace rtc
