#ifndef NET_WEBSOCKET_WEBSOCKET_FACTORY_H_
#define NET_WEBSOCKET_WEBSOCKET_FACTORY_H_

#include <cstdint>
#include <string>

#include "rtc_base/packet_socket_factory.h"

namespace brevanto {

class AsyncWebSocket;

// The packet-socket factory of the WebSocket transport: it makes WebSocket client sockets
// (AsyncWebSocket, handed to the process-wide WebSocketClientManager) and refuses every other
// kind, listening sockets included. Its destruction ends the manager, so it goes after every
// socket it made. Used on the network thread.
class WebSocketFactory : public rtc::PacketSocketFactory {
 public:
  WebSocketFactory() = default;
  ~WebSocketFactory() override;

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t min_port,
                                          uint16_t max_port) override;
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& local_address, uint16_t min_port,
                                                uint16_t max_port, int opts) override;
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local_address,
                                                const rtc::SocketAddress& remote_address,
                                                const rtc::ProxyInfo& proxy_info, const std::string& user_agent,
                                                const rtc::PacketSocketTcpOptions& tcp_options) override;
  rtc::AsyncResolverInterface* CreateAsyncResolver() override;

  // Incoming WebSocket connections are not supported: always nullptr.
  virtual AsyncWebSocket* CreateServerWebSocket(const rtc::SocketAddress& local_address, uint16_t min_port,
                                                uint16_t max_port, int options, const std::string& interface_name);
  // A socket that connects from `local_address` over `interface_name` to `remote_address`
  // (its host name for TLS, its IP as the pre-resolved address); nullptr when its local
  // socket pair cannot be made. Proxy settings, user agent and options are not used. The
  // caller owns the socket.
  virtual AsyncWebSocket* CreateClientWebSocket(const rtc::SocketAddress& local_address,
                                                const rtc::SocketAddress& remote_address,
                                                const rtc::ProxyInfo& proxy_info, const std::string& user_agent,
                                                int options, const std::string& interface_name);
};

}  // namespace brevanto

#endif  // NET_WEBSOCKET_WEBSOCKET_FACTORY_H_
