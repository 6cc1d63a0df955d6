#include "base/ip_address_range.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace brevanto {
namespace {

int FullLength(int family) { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0; }

}  // namespace

bool IPAddressRange::operator==(const IPAddressRange& other) const {
  return prefix_length_ == other.prefix_length_ &&
         rtc::TruncateIP(*this, prefix_length_) == rtc::TruncateIP(other, other.prefix_length_);
}

bool IPAddressRange::InRange(const rtc::IPAddress& address) const {
  if (address.family() != family()) return false;
  if (family() == AF_INET) return InRangeV4(address.ipv4_address().s_addr);
  if (family() == AF_INET6) return InRangeV6(address.ipv6_address());
  return false;
}

bool IPAddressRange::InRange(uint32_t ipv4_network_order) const {
  return family() == AF_INET && InRangeV4(ipv4_network_order);
}

bool IPAddressRange::InRange(const in_addr& address) const { return InRange(address.s_addr); }

bool IPAddressRange::InRange(const in6_addr& address) const {
  return family() == AF_INET6 && InRangeV6(address);
}

bool IPAddressRange::InRangeV4(uint32_t ipv4_network_order) const {
  if (prefix_length_ == 0) return true;
  const uint32_t mask = prefix_length_ >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length_);
  return ((ntohl(ipv4_network_order) ^ ntohl(ipv4_address().s_addr)) & mask) == 0;
}

bool IPAddressRange::InRangeV6(const in6_addr& address) const {
  if (prefix_length_ > 128) return false;
  const in6_addr own = ipv6_address();
  const int whole_bytes = prefix_length_ / 8;
  if (std::memcmp(own.s6_addr, address.s6_addr, whole_bytes) != 0) return false;
  const int rest_bits = prefix_length_ % 8;
  if (rest_bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest_bits));
  return ((own.s6_addr[whole_bytes] ^ address.s6_addr[whole_bytes]) & mask) == 0;
}

std::string IPAddressRange::ToString() const {
  if (IsNil()) return std::string();
  std::string text = rtc::IPAddress::ToString();
  if (prefix_length_ != FullLength(family())) text += "/" + std::to_string(prefix_length_);
  return text;
}

std::optional<IPAddressRange> IPAddressRange::FromString(const std::string& text) {
  const size_t slash = text.find('/');
  rtc::IPAddress address;
  if (!rtc::IPFromString(text.substr(0, slash), &address)) return std::nullopt;
  const int full_length = FullLength(address.family());
  int prefix = full_length;
  if (slash != std::string::npos) {
    const std::string prefix_text = text.substr(slash + 1);
    if (prefix_text.empty() || prefix_text.size() > 3) return std::nullopt;
    // Text without leading digits reads as 0, as the C library's atoi reads it; a negative
    // prefix is refused rather than wrapped into a huge one.
    prefix = std::atoi(prefix_text.c_str());
    if (prefix < 0) return std::nullopt;
  }
  if (prefix > full_length) return std::nullopt;
  return IPAddressRange(address, static_cast<uint8_t>(prefix));
}

}  // namespace brevanto
