/*
 * Compares, prints, parses, converts and classifies IPv4 and IPv6 addresses. Addresses are stored
 * in network byte order, and IPv4 arithmetic goes through v4AddressAsHostOrderInteger, while IPv6
 * is handled byte by byte. The family selects the valid union member, so nearly every function
 * branches on it first and gives a neutral answer for an address without one. An IPv4-mapped IPv6
 * address counts as IPv6 and differs from its IPv4 form until Normalized is applied.
 */
#include "rtc_base/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <functional>
#include <string_view>

namespace rtc {
namespace {

bool IsV4Mapped(const in6_addr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) return false;
  switch (family_) {
    case AF_INET:
      return u_.ip4.s_addr == other.u_.ip4.s_addr;
    case AF_INET6:
      return std::memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) == 0;
    default:
      // Two addresses without a family are equal.
      return true;
  }
}

// Orders no address before IPv4 and IPv4 before IPv6, then by numeric value.
bool IPAddress::operator<(const IPAddress& other) const {
  if (family_ != other.family_) {
    if (family_ == AF_UNSPEC) return true;
    if (family_ == AF_INET && other.family_ == AF_INET6) return true;
    return false;
  }
  switch (family_) {
    case AF_INET:
      return ntohl(u_.ip4.s_addr) < ntohl(other.u_.ip4.s_addr);
    case AF_INET6:
      return std::memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) < 0;
    default:
      return false;
  }
}

size_t IPAddress::Size() const {
  switch (family_) {
    case AF_INET:
      return sizeof(in_addr);
    case AF_INET6:
      return sizeof(in6_addr);
    default:
      return 0;
  }
}

std::string IPAddress::ToString() const {
  if (family_ != AF_INET && family_ != AF_INET6) return std::string();
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(family_, &u_, buf, sizeof(buf))) return std::string();
  return buf;
}

std::string IPAddress::ToSensitiveString() const {
  switch (family_) {
    case AF_INET: {
      std::string text = ToString();
      size_t dot = text.rfind('.');
      if (dot != std::string::npos) text.replace(dot + 1, std::string::npos, "x");
      return text;
    }
    case AF_INET6: {
      char buf[64];
      // Prints just the first 48 bits: 2001:db8:1:2::5 becomes "2001:db8:1:x:x:x:x:x".
      snprintf(buf, sizeof(buf), "%x:%x:%x:x:x:x:x:x", (u_.ip6.s6_addr[0] << 8) | u_.ip6.s6_addr[1],
               (u_.ip6.s6_addr[2] << 8) | u_.ip6.s6_addr[3], (u_.ip6.s6_addr[4] << 8) | u_.ip6.s6_addr[5]);
      return buf;
    }
    default:
      return std::string();
  }
}

IPAddress IPAddress::Normalized() const {
  if (family_ != AF_INET6 || !IsV4Mapped(u_.ip6)) return *this;
  in_addr addr;
  std::memcpy(&addr.s_addr, &u_.ip6.s6_addr[12], sizeof(addr.s_addr));
  return IPAddress(addr);
}

IPAddress IPAddress::AsIPv6Address() const {
  if (family_ != AF_INET) return *this;
  in6_addr v6 = IN6ADDR_ANY_INIT;
  v6.s6_addr[10] = 0xff;
  v6.s6_addr[11] = 0xff;
  std::memcpy(&v6.s6_addr[12], &u_.ip4.s_addr, sizeof(u_.ip4.s_addr));
  return IPAddress(v6);
}

uint32_t IPAddress::v4AddressAsHostOrderInteger() const {
  return family_ == AF_INET ? ntohl(u_.ip4.s_addr) : 0;
}

// Accepts numeric text only, with no name lookup. On failure a non-null `out` is reset to no
// address.
bool IPFromString(const std::string& str, IPAddress* out) {
  if (!out) return false;
  in_addr addr4;
  if (inet_pton(AF_INET, str.c_str(), &addr4) == 1) {
    *out = IPAddress(addr4);
    return true;
  }
  in6_addr addr6;
  if (inet_pton(AF_INET6, str.c_str(), &addr6) == 1) {
    *out = IPAddress(addr6);
    return true;
  }
  *out = IPAddress();
  return false;
}

// Reads just this one entry and does not follow ai_next. On failure `out` is left untouched,
// unlike in IPFromString.
bool IPFromAddrInfo(const struct addrinfo* info, IPAddress* out) {
  if (!info || !info->ai_addr) return false;
  if (info->ai_addr->sa_family == AF_INET) {
    *out = IPAddress(reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr);
    return true;
  }
  if (info->ai_addr->sa_family == AF_INET6) {
    *out = IPAddress(reinterpret_cast<const sockaddr_in6*>(info->ai_addr)->sin6_addr);
    return true;
  }
  return false;
}

bool IPIsAny(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return ip == IPAddress(INADDR_ANY);
    case AF_INET6:
      return ip == IPAddress(in6addr_any) || ip == IPAddress(INADDR_ANY).AsIPv6Address();
    default:
      return false;
  }
}

bool IPIsLoopback(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return (ip.v4AddressAsHostOrderInteger() >> 24) == 127;
    case AF_INET6:
      return ip == IPAddress(in6addr_loopback);
    default:
      return false;
  }
}

bool IPIsLinkLocal(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return (ip.v4AddressAsHostOrderInteger() >> 16) == ((169 << 8) | 254);
    case AF_INET6: {
      in6_addr a = ip.ipv6_address();
      // The first ten bits are fixed, so the second byte may run from 0x80 to 0xbf: fe80:: to
      // febf:: match, fec0:: does not.
      return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
    }
    default:
      return false;
  }
}

bool IPIsPrivate(const IPAddress& ip) {
  if (IPIsLinkLocal(ip) || IPIsLoopback(ip)) return true;
  switch (ip.family()) {
    case AF_INET: {
      uint32_t a = ip.v4AddressAsHostOrderInteger();
      return (a >> 24) == 10 || (a >> 20) == ((172 << 4) | 1) || (a >> 16) == ((192 << 8) | 168) ||
             (a >> 22) == ((100 << 2) | 1);  // 100.64/10, the carrier-grade NAT range
    }
    case AF_INET6:
      // Only the locally assigned half of the unique-local range.
      return ip.ipv6_address().s6_addr[0] == 0xfd;
    default:
      return false;
  }
}

bool IPIsUnspec(const IPAddress& ip) { return ip.family() == AF_UNSPEC; }

IPAddress TruncateIP(const IPAddress& ip, int length) {
  if (length < 0) return IPAddress();
  if (ip.family() == AF_INET) {
    if (length >= 32) return ip;
    // Handled apart because shifting a 32-bit value by 32 is undefined.
    if (length == 0) return IPAddress(INADDR_ANY);
    uint32_t mask = 0xFFFFFFFFu << (32 - length);
    return IPAddress(ip.v4AddressAsHostOrderInteger() & mask);
  }
  if (ip.family() == AF_INET6) {
    if (length >= 128) return ip;
    in6_addr a = ip.ipv6_address();
    for (int i = 0; i < 16; ++i) {
      // The prefix bits left from this byte on. With length 20, bytes 0 and 1 stay whole, byte 2
      // has 4 left and is masked with 0xF0, and the rest become zero.
      int bits = length - i * 8;
      if (bits >= 8) continue;
      a.s6_addr[i] = bits <= 0 ? 0 : static_cast<uint8_t>(a.s6_addr[i] & (0xFF << (8 - bits)));
    }
    return IPAddress(a);
  }
  return IPAddress();
}

int CountIPMaskBits(const IPAddress& mask) {
  const uint8_t* bytes = nullptr;
  // Declared outside the branches because `bytes` points into them until the end.
  in_addr v4;
  in6_addr v6;
  if (mask.family() == AF_INET) {
    v4 = mask.ipv4_address();
    bytes = reinterpret_cast<const uint8_t*>(&v4.s_addr);
  } else if (mask.family() == AF_INET6) {
    v6 = mask.ipv6_address();
    bytes = v6.s6_addr;
  } else {
    return 0;
  }
  int bits = 0;
  size_t size = mask.Size();
  size_t i = 0;
  for (; i < size && bytes[i] == 0xFF; ++i) bits += 8;
  if (i < size) {
    uint8_t b = bytes[i];
    int ones = 0;
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;
    bits += ones;
    for (++i; i < size; ++i)
      if (bytes[i] != 0) return -1;
  }
  return bits;
}

// Equal addresses hash alike, as operator== compares the same bytes. The IPv4 value is in network
// order, so it differs between machines of different endianness.
size_t HashIP(const IPAddress& ip) {
  switch (ip.family()) {
    case AF_INET:
      return ip.ipv4_address().s_addr;
    case AF_INET6: {
      in6_addr a = ip.ipv6_address();
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(a.s6_addr), sizeof(a.s6_addr)));
    }
    default:
      return 0;
  }
}

IPAddress GetLoopbackIP(int family) {
  // The INADDR_ constants are in host order, as the integer constructor expects.
  if (family == AF_INET) return IPAddress(INADDR_LOOPBACK);
  if (family == AF_INET6) return IPAddress(in6addr_loopback);
  return IPAddress();
}

IPAddress GetAnyIP(int family) {
  if (family == AF_INET) return IPAddress(INADDR_ANY);
  if (family == AF_INET6) return IPAddress(in6addr_any);
  return IPAddress();
}

}  // namespace rtc
