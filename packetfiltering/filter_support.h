#ifndef PACKETFILTERING_FILTER_SUPPORT_H_
#define PACKETFILTERING_FILTER_SUPPORT_H_

// Small helpers that the classifier's filters share: the remote address of a packet view, the
// DNS-cache calls keyed by it, and the rule check of a view under the names the cache holds.
// Private to packetfiltering/.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "rtc_base/ip_address.h"

namespace brevanto::packetfiltering::filtersupport {

inline bool IsIp(const socketInformation& info) { return info.family == 4 || info.family == 6; }

// The remote address; nil for a view that is neither IPv4 nor IPv6.
inline rtc::IPAddress RemoteAddress(const socketInformation& info) {
  if (info.family == 4) {
    in_addr v4;
    std::memcpy(&v4, info.remoteAddress, sizeof(v4));
    return rtc::IPAddress(v4);
  }
  if (info.family == 6) {
    in6_addr v6;
    std::memcpy(&v6, info.remoteAddress, sizeof(v6));
    return rtc::IPAddress(v6);
  }
  return rtc::IPAddress();
}

inline uint16_t RemotePort(const socketInformation& info) { return ntohs(info.remotePort); }

// Writes every domain the cache holds for the remote address over the first elements of
// `domains` (kept between calls, so that their buffers are reused) and returns how many; none
// for a view that is not IP.
inline size_t LookupDomains(SniffedDnsCache& cache, const socketInformation& info, std::vector<std::string>& domains) {
  if (info.family == 4) {
    in_addr v4;
    std::memcpy(&v4, info.remoteAddress, sizeof(v4));
    return cache.lookupDnsCache(v4, domains);
  }
  if (info.family == 6) {
    in6_addr v6;
    std::memcpy(&v6, info.remoteAddress, sizeof(v6));
    return cache.lookupDnsCache(v6, domains);
  }
  return 0;
}

// Records that the remote address belongs to `domain`; nothing for a view that is not IP.
inline void RecordDomain(SniffedDnsCache& cache, const socketInformation& info, const std::string& domain) {
  if (info.family == 4) {
    in_addr v4;
    std::memcpy(&v4, info.remoteAddress, sizeof(v4));
    cache.addDomainCache(v4, domain);
  } else if (info.family == 6) {
    in6_addr v6;
    std::memcpy(&v6, info.remoteAddress, sizeof(v6));
    cache.addDomainCache(v6, domain);
  }
}

// Checks `info` under each of the first `count` names of `candidates` in turn. At the first
// whose rule actions hold `action` that name stays in `info` and the answer is true; otherwise
// `info` keeps its own name. The names are swapped in and out rather than copied, so a miss
// allocates nothing.
inline bool CheckUnderCandidates(const TrafficRuleFilter& rules, TrafficRuleAction::ActionType action,
                                 PacketInformation& info, std::vector<std::string>& candidates, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    info.hostname.swap(candidates[i]);
    if (rules.CheckPacketInfo(info).HasAction(action)) return true;
    info.hostname.swap(candidates[i]);
  }
  return false;
}

inline void LowerInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// `name` in ASCII lower case, written into `scratch`, whose capacity is kept between calls.
inline const std::string& LowerInto(const std::string& name, std::string& scratch) {
  scratch.assign(name);
  LowerInPlace(scratch);
  return scratch;
}

}  // namespace brevanto::packetfiltering::filtersupport

#endif  // PACKETFILTERING_FILTER_SUPPORT_H_
