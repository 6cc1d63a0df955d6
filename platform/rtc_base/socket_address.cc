/*
 * Holds an IP address, a host name or both beside a port, and converts them to and from text and
 * the kernel's sockaddr structures. The setters keep hostname_, ip_ and literal_ in step: text
 * goes through SetIP, and a lookup result through SetResolvedIP. Printing prefers a name that is
 * not a literal, while comparisons look at the name just when the IP is unspecified or the
 * wildcard.
 */
#include "rtc_base/socket_address.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace rtc {

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32_t ip_as_host_order_integer, int port) {
  SetIP(IPAddress(ip_as_host_order_integer));
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  SetIP(ip);
  SetPort(port);
}

void SocketAddress::Clear() { *this = SocketAddress(); }

bool SocketAddress::IsNil() const { return hostname_.empty() && IPIsUnspec(ip_) && port_ == 0; }

bool SocketAddress::IsComplete() const { return !IPIsAny(ip_) && !IPIsUnspec(ip_) && port_ != 0; }

void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
  scope_id_ = 0;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  literal_ = IPFromString(hostname, &ip_);
  // An address from an earlier call must not stay paired with the new name.
  if (!literal_) ip_ = IPAddress();
  scope_id_ = 0;
}

// hostname_ and literal_ stay as they were, so a resolved address still prints under its name.
void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
  scope_id_ = 0;
}

// The cast keeps the low 16 bits, so a range check belongs before the call, as in FromString.
void SocketAddress::SetPort(int port) { port_ = static_cast<uint16_t>(port); }

bool SocketAddress::IsUnresolvedIP() const { return IPIsUnspec(ip_) && !literal_ && !hostname_.empty(); }

bool SocketAddress::IsLoopbackIP() const {
  return IPIsLoopback(ip_) || (IPIsAny(ip_) && hostname_ == "localhost");
}

std::string SocketAddress::HostAsURIString() const {
  if (!literal_ && !hostname_.empty()) return hostname_;
  if (ip_.family() == AF_INET6) return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::HostAsSensitiveURIString() const {
  if (!literal_ && !hostname_.empty()) return hostname_;
  if (ip_.family() == AF_INET6) return "[" + ip_.ToSensitiveString() + "]";
  return ip_.ToSensitiveString();
}

std::string SocketAddress::PortAsString() const { return std::to_string(port_); }

std::string SocketAddress::ToString() const { return HostAsURIString() + ":" + PortAsString(); }

std::string SocketAddress::ToSensitiveString() const {
  return HostAsSensitiveURIString() + ":" + PortAsString();
}

bool SocketAddress::FromString(const std::string& str) {
  std::string host;
  std::string port_text;
  if (!str.empty() && str[0] == '[') {
    // For "[::1]:5" the bracket is at 4 and the colon at 5, which gives host "::1" and port "5".
    size_t closebracket = str.rfind(']');
    if (closebracket == std::string::npos) return false;
    size_t colon = str.find(':', closebracket);
    if (colon == std::string::npos || colon != closebracket + 1) return false;
    host = str.substr(1, closebracket - 1);
    port_text = str.substr(colon + 1);
  } else {
    size_t colon = str.rfind(':');
    // Exactly one colon is allowed here, so a bare "::1" is refused instead of being split at its
    // last colon.
    if (colon == std::string::npos || str.find(':') != colon) return false;
    host = str.substr(0, colon);
    port_text = str.substr(colon + 1);
  }
  // Five digits at most keep strtol far from overflow; 99999 passes here and fails the 65535
  // check.
  if (port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text)
    if (c < '0' || c > '9') return false;
  long port = std::strtol(port_text.c_str(), nullptr, 10);
  if (port > 65535) return false;
  // Nothing is changed before this point, so a failed parse keeps the old address.
  SetIP(host);
  SetPort(static_cast<int>(port));
  return true;
}

bool SocketAddress::operator==(const SocketAddress& addr) const { return EqualIPs(addr) && EqualPorts(addr); }

bool SocketAddress::operator<(const SocketAddress& addr) const {
  if (ip_ != addr.ip_) return ip_ < addr.ip_;
  // Names count under the same condition as in EqualIPs, which keeps this order in step with
  // operator==.
  if ((IPIsAny(ip_) || IPIsUnspec(ip_)) && hostname_ != addr.hostname_) return hostname_ < addr.hostname_;
  return port_ < addr.port_;
}

bool SocketAddress::EqualIPs(const SocketAddress& addr) const {
  return ip_ == addr.ip_ && ((!IPIsAny(ip_) && !IPIsUnspec(ip_)) || hostname_ == addr.hostname_);
}

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* saddr) const {
  std::memset(saddr, 0, sizeof(*saddr));
  if (ip_.family() == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(saddr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port_);
    a->sin_addr = ip_.ipv4_address();
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(saddr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port_);
    a->sin6_addr = ip_.ipv6_address();
    a->sin6_scope_id = static_cast<uint32_t>(scope_id_);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool SocketAddress::FromSockAddr(const sockaddr_in& saddr) {
  if (saddr.sin_family != AF_INET) return false;
  SetIP(IPAddress(saddr.sin_addr));
  SetPort(ntohs(saddr.sin_port));
  return true;
}

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr, SocketAddress* out) {
  if (!out) return false;
  if (saddr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(saddr);
    *out = SocketAddress(IPAddress(a.sin_addr), ntohs(a.sin_port));
    return true;
  }
  if (saddr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(saddr);
    *out = SocketAddress(IPAddress(a.sin6_addr), ntohs(a.sin6_port));
    // The assignment above reset the scope to 0, so it has to be set afterwards.
    out->SetScopeID(static_cast<int>(a.sin6_scope_id));
    return true;
  }
  return false;
}

}  // namespace rtc
