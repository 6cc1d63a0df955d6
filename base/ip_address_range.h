#ifndef BASE_IP_ADDRESS_RANGE_H_
#define BASE_IP_ADDRESS_RANGE_H_

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rtc_base/ip_address.h"

namespace brevanto {

// A CIDR range: an address and a prefix length. The traffic rules parse their address
// conditions into ranges and test packet addresses against them. A value type.
class IPAddressRange : public rtc::IPAddress {
 public:
  IPAddressRange() = default;
  IPAddressRange(const rtc::IPAddress& address, uint8_t prefix_length)
      : rtc::IPAddress(address), prefix_length_(prefix_length) {}
  IPAddressRange(const IPAddressRange&) = default;
  IPAddressRange& operator=(const IPAddressRange&) = default;

  // Equal prefix lengths and equal addresses once both are cut to that prefix, so
  // 10.0.0.1/8 equals 10.0.0.0/8.
  bool operator==(const IPAddressRange& other) const;
  bool operator!=(const IPAddressRange& other) const { return !(*this == other); }

  uint8_t prefixLength() const { return prefix_length_; }
  void setPrefixLength(uint8_t prefix_length) { prefix_length_ = prefix_length; }

  // False when the families differ; a prefix of 0 matches every address of the family.
  bool InRange(const rtc::IPAddress& address) const;
  // An IPv4 address in network byte order, as it lies in an in_addr.
  bool InRange(uint32_t ipv4_network_order) const;
  bool InRange(const in_addr& address) const;
  bool InRange(const in6_addr& address) const;

  // "" without a family; the bare address at the family's full length; else "addr/prefix".
  std::string ToString() const;

  // "address" (full length) or "address/prefix" with a decimal prefix of 1 to 3 characters
  // that does not exceed the family's length; nothing for anything else.
  static std::optional<IPAddressRange> FromString(const std::string& text);

 private:
  bool InRangeV4(uint32_t ipv4_network_order) const;
  bool InRangeV6(const in6_addr& address) const;

  uint8_t prefix_length_ = 0;
};

}  // namespace brevanto

#endif  // BASE_IP_ADDRESS_RANGE_H_
