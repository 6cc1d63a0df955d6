#ifndef PLATFORM_RTC_BASE_SOCKET_ADDRESS_H_
#define PLATFORM_RTC_BASE_SOCKET_ADDRESS_H_

#include <cstdint>
#include <string>

#include "rtc_base/ip_address.h"

namespace rtc {

// An IP address (or a host name still to be resolved) and a port.
class SocketAddress {
 public:
  SocketAddress() = default;
  // `hostname` may be an address literal, in which case the IP is set as well.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(uint32_t ip_as_host_order_integer, int port);
  SocketAddress(const IPAddress& ip, int port);

  void Clear();
  bool IsNil() const;
  bool IsComplete() const;

  void SetIP(const IPAddress& ip);
  void SetIP(const std::string& hostname);
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  int scope_id() const { return scope_id_; }
  void SetScopeID(int id) { scope_id_ = id; }
  bool IsUnresolvedIP() const;
  bool IsAnyIP() const { return IPIsAny(ip_); }
  bool IsLoopbackIP() const;
  bool IsPrivateIP() const { return IPIsPrivate(ip_); }

  // "host" or address text (IPv6 in brackets) followed by ":port".
  std::string HostAsURIString() const;
  std::string HostAsSensitiveURIString() const;
  std::string PortAsString() const;
  std::string ToString() const;
  std::string ToSensitiveString() const;
  // Parses "host:port", "1.2.3.4:5" or "[::1]:5".
  bool FromString(const std::string& str);

  bool operator==(const SocketAddress& addr) const;
  bool operator!=(const SocketAddress& addr) const { return !(*this == addr); }
  bool operator<(const SocketAddress& addr) const;
  bool EqualIPs(const SocketAddress& addr) const;
  bool EqualPorts(const SocketAddress& addr) const { return port_ == addr.port_; }

  // Fills `saddr` and returns its length; 0 when the address has no IP.
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;
  bool FromSockAddr(const sockaddr_in& saddr);

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  int scope_id_ = 0;
  bool literal_ = false;
};

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out);

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SOCKET_ADDRESS_H_
