#ifndef PLATFORM_RTC_BASE_IP_ADDRESS_H_
#define PLATFORM_RTC_BASE_IP_ADDRESS_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace rtc {

enum IPv6AddressFlag {
  IPV6_ADDRESS_FLAG_NONE = 0x00,
  IPV6_ADDRESS_FLAG_TEMPORARY = 0x01,
  IPV6_ADDRESS_FLAG_DEPRECATED = 0x02,
};

// An IPv4 or IPv6 address, or none (AF_UNSPEC).
class IPAddress {
 public:
  IPAddress() { std::memset(&u_, 0, sizeof(u_)); }
  explicit IPAddress(const in_addr& ip4) : family_(AF_INET) {
    std::memset(&u_, 0, sizeof(u_));
    u_.ip4 = ip4;
  }
  explicit IPAddress(const in6_addr& ip6) : family_(AF_INET6) { u_.ip6 = ip6; }
  // An IPv4 address from a host-order integer.
  explicit IPAddress(uint32_t ip_in_host_byte_order) : family_(AF_INET) {
    std::memset(&u_, 0, sizeof(u_));
    u_.ip4.s_addr = htonl(ip_in_host_byte_order);
  }
  virtual ~IPAddress() = default;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }
  bool operator<(const IPAddress& other) const;

  int family() const { return family_; }
  in_addr ipv4_address() const { return u_.ip4; }
  in6_addr ipv6_address() const { return u_.ip6; }

  // Bytes of the address: 4, 16, or 0 for none.
  size_t Size() const;
  // Dotted or RFC 5952 text; empty for none.
  std::string ToString() const;
  // The address with its host part hidden, for logs: "1.2.3.x", "1:2:3:x:x:x:x:x".
  std::string ToSensitiveString() const;
  // An IPv4-mapped IPv6 address becomes IPv4; anything else is returned unchanged.
  IPAddress Normalized() const;
  // IPv4 becomes its IPv4-mapped IPv6 form.
  IPAddress AsIPv6Address() const;
  uint32_t v4AddressAsHostOrderInteger() const;
  bool IsNil() const { return family_ == AF_UNSPEC; }

 private:
  int family_ = AF_UNSPEC;
  union {
    in_addr ip4;
    in6_addr ip6;
  } u_;
};

// An address of a local interface together with its IPv6 attributes.
class InterfaceAddress : public IPAddress {
 public:
  InterfaceAddress() = default;
  explicit InterfaceAddress(const IPAddress& ip, int ipv6_flags = IPV6_ADDRESS_FLAG_NONE)
      : IPAddress(ip), ipv6_flags_(ipv6_flags) {}
  bool operator==(const InterfaceAddress& other) const {
    return ipv6_flags_ == other.ipv6_flags_ && static_cast<const IPAddress&>(*this) == other;
  }
  bool operator!=(const InterfaceAddress& other) const { return !(*this == other); }
  int ipv6_flags() const { return ipv6_flags_; }

 private:
  int ipv6_flags_ = IPV6_ADDRESS_FLAG_NONE;
};

bool IPFromString(const std::string& str, IPAddress* out);
bool IPFromAddrInfo(const struct addrinfo* info, IPAddress* out);
bool IPIsAny(const IPAddress& ip);
bool IPIsLoopback(const IPAddress& ip);
bool IPIsLinkLocal(const IPAddress& ip);
// IPv4: 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10; IPv6: ::1, fe80::/10
// and fd00::/8.
bool IPIsPrivate(const IPAddress& ip);
bool IPIsUnspec(const IPAddress& ip);
// Keeps the first `length` bits and zeroes the rest.
IPAddress TruncateIP(const IPAddress& ip, int length);
// The number of leading one bits of a netmask, or -1 when the mask is not contiguous.
int CountIPMaskBits(const IPAddress& mask);
size_t HashIP(const IPAddress& ip);
IPAddress GetLoopbackIP(int family);
IPAddress GetAnyIP(int family);

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_IP_ADDRESS_H_
