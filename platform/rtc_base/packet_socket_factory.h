#ifndef PLATFORM_RTC_BASE_PACKET_SOCKET_FACTORY_H_
#define PLATFORM_RTC_BASE_PACKET_SOCKET_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"

namespace webrtc {

// A name resolver of the newer shape; no factory of this system makes one.
class AsyncDnsResolverInterface {
 public:
  virtual ~AsyncDnsResolverInterface() = default;
};

}  // namespace webrtc

namespace rtc {

// A name resolver; no factory of this system makes one.
class AsyncResolverInterface {
 public:
  virtual ~AsyncResolverInterface() = default;
};

enum ProxyType { PROXY_NONE, PROXY_HTTPS, PROXY_SOCKS5, PROXY_UNKNOWN };

// The proxy a port's client sockets would go through. The factories of this system open
// direct connections and leave it unused.
struct ProxyInfo {
  ProxyType type = PROXY_NONE;
  SocketAddress address;
};

struct PacketSocketTcpOptions {
  // PacketSocketFactory::Options bits.
  int opts = 0;
  // DSCP value for the socket's packets; 0 leaves the system default.
  int dscp = 0;
};

// Makes the packet sockets of ports. Every socket it returns belongs to the caller and
// lives on the thread whose socket server made it.
class PacketSocketFactory {
 public:
  enum Options {
    // A client or server stream socket without RFC 4571 framing (bytes as they come).
    OPT_UNFRAMED = 0x10,
  };

  PacketSocketFactory() = default;
  virtual ~PacketSocketFactory() = default;
  PacketSocketFactory(const PacketSocketFactory&) = delete;
  PacketSocketFactory& operator=(const PacketSocketFactory&) = delete;

  // A datagram socket bound to `address`' IP and a port in [min_port, max_port] (any port
  // when both are 0); nullptr on failure.
  virtual AsyncPacketSocket* CreateUdpSocket(const SocketAddress& address, uint16_t min_port, uint16_t max_port) = 0;
  virtual AsyncListenSocket* CreateServerTcpSocket(const SocketAddress& local_address, uint16_t min_port,
                                                   uint16_t max_port, int opts) = 0;
  // A stream socket connecting from `local_address` to `remote_address`; nullptr when it
  // cannot be made, bound or started connecting.
  virtual AsyncPacketSocket* CreateClientTcpSocket(const SocketAddress& local_address,
                                                   const SocketAddress& remote_address, const ProxyInfo& proxy_info,
                                                   const std::string& user_agent,
                                                   const PacketSocketTcpOptions& tcp_options) = 0;
  virtual AsyncResolverInterface* CreateAsyncResolver() = 0;
  virtual std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() { return nullptr; }

  // Raised for every client stream socket before it is bound: (socket, the local address
  // it is about to be bound to, the bind flag). A slot that clears the flag binds the
  // socket itself.
  sigslot::signal3<Socket*, const SocketAddress&, bool*, sigslot::single_threaded> SignalTcpSocketCreating;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_PACKET_SOCKET_FACTORY_H_
