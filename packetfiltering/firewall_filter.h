#ifndef PACKETFILTERING_FIREWALL_FILTER_H_
#define PACKETFILTERING_FIREWALL_FILTER_H_

// The user's firewall: whether a new flow or a DNS name is blocked. The traffic rules with the
// action "firewall" name what is blocked (denylist) or the only things allowed (allowlist).
// The packet classifier owns one and decides what a blocked answer does to the packet.
// Settings arrive on "main", questions on the classifier's threads; one recursive lock guards
// the whole of each call. Lock order: this filter's lock, then the DNS cache's.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/critical_section.h"

namespace Json {
class Value;
}

namespace brevanto::packetfiltering {

class SniffedDnsCache;
class TrafficRuleFilter;

class FirewallFilter {
 public:
  // Values of the "mode" key of "firewall_settings".
  static constexpr char MODE_OFF[] = "off";
  static constexpr char MODE_DENYLIST[] = "denylist";
  static constexpr char MODE_ALLOWLIST[] = "allowlist";
  static constexpr char MODE_KEY[] = "mode";

  // Off, with no rules, until the first setSettings. `cache` is the sniffed-DNS cache that
  // names flows without a domain; it must outlive the filter.
  explicit FirewallFilter(SniffedDnsCache& cache);
  FirewallFilter();
  ~FirewallFilter();
  FirewallFilter(const FirewallFilter&) = delete;
  FirewallFilter& operator=(const FirewallFilter&) = delete;

  // The mode from the "mode" text of `firewallSettings` (exactly "denylist" or "allowlist";
  // anything else is off) and the rules of `trafficRules` that carry the action "firewall".
  void setSettings(const Json::Value& firewallSettings, const Json::Value& trafficRules);

  // The new flow of `info` is blocked. A flow without a domain is also checked under every
  // domain the DNS cache holds for its remote address; the first that hits a rule is written
  // into `info` and recorded in the cache.
  bool shouldFilter(PacketInformation& info);
  // Queries for `name` are blocked. An empty name never is.
  bool shouldFilterDNS(const std::string& name);

 private:
  enum class Mode { kOff, kDenylist, kAllowlist };

  SniffedDnsCache& cache_;
  rtc::RecursiveCriticalSection lock_;  // guards everything below
  std::unique_ptr<TrafficRuleFilter> rules_;  // made by the first setSettings
  Mode mode_ = Mode::kOff;
  // Whether mode_ is not off; read without the lock, so that an idle firewall costs no lock
  // per packet.
  std::atomic<bool> on_{false};
  // Scratch space, kept so that a decision that matches nothing allocates nothing: the names
  // the DNS cache holds for a flow's address, and the view that holds nothing but a DNS name.
  std::vector<std::string> candidates_;
  PacketInformation nameOnly_{static_cast<const socketInformation*>(nullptr)};
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_FIREWALL_FILTER_H_
