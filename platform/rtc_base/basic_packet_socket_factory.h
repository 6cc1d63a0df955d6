#ifndef PLATFORM_RTC_BASE_BASIC_PACKET_SOCKET_FACTORY_H_
#define PLATFORM_RTC_BASE_BASIC_PACKET_SOCKET_FACTORY_H_

#include "rtc_base/packet_socket_factory.h"
#include "rtc_base/socket_server.h"

namespace rtc {

// Called with every socket a BasicPacketSocketFactory creates, before it is bound: the
// process-wide point where sockets get marks or options that all of them need. Runs on the
// creating thread; must not close the descriptor.
using SocketCreationHook = void (*)(int fd, int family, int type);

// Installs the hook (nullptr removes it) and returns the previous one.
SocketCreationHook SetSocketCreationHook(SocketCreationHook hook);

// The packet-socket factory over a thread's socket server: UDP sockets in a port range,
// client and server TCP sockets (RFC 4571 framing unless OPT_UNFRAMED). It provides no
// resolver.
class BasicPacketSocketFactory : public PacketSocketFactory {
 public:
  explicit BasicPacketSocketFactory(SocketServer* socket_server);
  ~BasicPacketSocketFactory() override;

  AsyncPacketSocket* CreateUdpSocket(const SocketAddress& address, uint16_t min_port, uint16_t max_port) override;
  AsyncListenSocket* CreateServerTcpSocket(const SocketAddress& local_address, uint16_t min_port, uint16_t max_port,
                                           int opts) override;
  AsyncPacketSocket* CreateClientTcpSocket(const SocketAddress& local_address, const SocketAddress& remote_address,
                                           const ProxyInfo& proxy_info, const std::string& user_agent,
                                           const PacketSocketTcpOptions& tcp_options) override;
  AsyncResolverInterface* CreateAsyncResolver() override { return nullptr; }

 private:
  Socket* CreateSocket(int family, int type);
  // Binds to `address`' IP and the first free port of the range; any port for (0, 0).
  int BindSocket(Socket* socket, const SocketAddress& address, uint16_t min_port, uint16_t max_port);

  SocketServer* const socket_server_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_BASIC_PACKET_SOCKET_FACTORY_H_
