#ifndef TESTS_PACKETFILTERING_FILTER_TEST_SUPPORT_H_
#define TESTS_PACKETFILTERING_FILTER_TEST_SUPPORT_H_

// Helpers of the classifier filter tests: DNS-cache contents by address text, and the mapping
// rules the local-proxy filter hands to the proxy, read from their log lines.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packetfiltering/dnscache.h"
#include "rtc_base/ip_address.h"
#include "support/log_capture.h"

namespace brevanto_test {

// (address text, domain)
using DnsPairs = std::vector<std::pair<std::string, std::string>>;

inline void AddDnsPairs(brevanto::packetfiltering::SniffedDnsCache& cache, const DnsPairs& pairs) {
  for (const auto& [text, domain] : pairs) {
    rtc::IPAddress ip;
    ASSERT_TRUE(rtc::IPFromString(text, &ip)) << text;
    if (ip.family() == AF_INET) {
      cache.addDnsCache(ip.ipv4_address(), domain);
    } else {
      cache.addDnsCache(ip.ipv6_address(), domain);
    }
  }
}

// Every domain the cache gives for the address: its DNS answers, then what filters recorded.
inline std::vector<std::string> DomainsOf(brevanto::packetfiltering::SniffedDnsCache& cache, const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip.family() == AF_INET ? cache.lookupDnsCache(ip.ipv4_address()) : cache.lookupDnsCache(ip.ipv6_address());
}

// The mapping rules added while `log` listened, as "address -> ISP", in order.
inline std::vector<std::string> MappingRules(const LogCapture& log) {
  static const std::string kPrefix = "Added custom mapping rule for ";
  std::vector<std::string> rules;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    std::string rule = line.substr(at + kPrefix.size());
    while (!rule.empty() && (rule.back() == '\n' || rule.back() == '\r')) rule.pop_back();
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace brevanto_test

#endif  // TESTS_PACKETFILTERING_FILTER_TEST_SUPPORT_H_
