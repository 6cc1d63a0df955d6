#include "packetfiltering/ipsubnetstore.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr uint32_t kMappedPrefixBits = 96;
constexpr uint32_t kIPv4Bits = 32;

}  // namespace

bool In6AddrCmp::operator()(const in6_addr& a, const in6_addr& b) const {
  return std::memcmp(a.s6_addr, b.s6_addr, sizeof(a.s6_addr)) < 0;
}

in6_addr ipToIn6(const rtc::IPAddress& address) { return address.AsIPv6Address().ipv6_address(); }

void SubnetStore::addIntervals(const std::vector<std::pair<std::string, std::string>>& intervals) {
  for (const auto& [subnet, tag] : intervals) {
    if (!addStringInterval(subnet, tag)) RTC_LOG(LS_INFO) << "Error adding interval " << subnet;
  }
  sort();
}

bool SubnetStore::addInterval(const std::string& subnet, const std::string& tag) {
  if (!addStringInterval(subnet, tag)) return false;
  sort();
  return true;
}

void SubnetStore::addInterval(const in6_addr& start, uint32_t prefixLength, const std::string& tag) {
  addIntervalInternal(start, prefixLength, tag);
  sort();
}

bool SubnetStore::addStringInterval(const std::string& subnet, const std::string& tag) {
  const size_t slash = subnet.rfind('/');
  if (slash == std::string::npos) return false;
  rtc::IPAddress address;
  if (!rtc::IPFromString(subnet.substr(0, slash), &address)) return false;
  std::istringstream text(subnet.substr(slash + 1));
  uint32_t prefixLength = 0;
  if (!(text >> prefixLength)) return false;
  if (address.family() == AF_INET && prefixLength <= kIPv4Bits) prefixLength += kMappedPrefixBits;
  addIntervalInternal(ipToIn6(address), prefixLength, tag);
  return true;
}

void SubnetStore::addIntervalInternal(const in6_addr& start, uint32_t prefixLength, const std::string& tag) {
  starts.push_back(start);
  subnets[start] = {prefixLength, tag};
}

void SubnetStore::sort() { std::sort(starts.begin(), starts.end(), In6AddrCmp()); }

std::string SubnetStore::query(const in6_addr& address) const {
  if (starts.empty()) return std::string();
  const auto after = std::upper_bound(starts.begin(), starts.end(), address, In6AddrCmp());
  if (after == starts.begin()) return std::string();
  const in6_addr& start = *std::prev(after);
  const auto subnet = subnets.find(start);
  if (subnet == subnets.end()) return std::string();
  const auto prefixLength = static_cast<uint8_t>(subnet->second.first);
  return packetfiltering::inSubnet(address.s6_addr, start.s6_addr, prefixLength) ? subnet->second.second
                                                                                 : std::string();
}

std::string SubnetStore::query(const rtc::IPAddress& address) const { return query(ipToIn6(address)); }

}  // namespace brevanto
