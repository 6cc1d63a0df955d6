/*
 * Decides whether a new flow or a DNS name is blocked, by checking it against the firewall rules
 * and reading the result according to the mode. setSettings replaces rules and mode under the lock
 * that both questions take, so a decision sees one consistent pair.
 */
#include "packetfiltering/firewall_filter.h"

#include <json/value.h>

#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_support.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "packetfiltering/traffic_rule_json.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {

using Action = TrafficRuleAction;

FirewallFilter::FirewallFilter(SniffedDnsCache& cache) : cache_(cache) {}
FirewallFilter::FirewallFilter() : FirewallFilter(SniffedDnsCache::Default()) {}
FirewallFilter::~FirewallFilter() = default;

void FirewallFilter::setSettings(const Json::Value& firewallSettings, const Json::Value& trafficRules) {
  rtc::CritScope lock(&lock_);
  if (!rules_) rules_ = std::make_unique<TrafficRuleFilter>();
  rules_->SetRules(trafficRules, TrafficActions(Action::FIREWALL));
  const std::string mode = rulejson::Text(firewallSettings, MODE_KEY);
  if (mode == MODE_ALLOWLIST) {
    mode_ = Mode::kAllowlist;
  } else if (mode == MODE_DENYLIST) {
    mode_ = Mode::kDenylist;
  } else {
    mode_ = Mode::kOff;
  }
  // Set last, once the rules and the mode it announces are in place.
  on_.store(mode_ != Mode::kOff);
}

bool FirewallFilter::shouldFilter(PacketInformation& info) {
  if (!on_.load(std::memory_order_relaxed)) return false;
  rtc::CritScope lock(&lock_);
  // The unlocked read above may be out of date, so the mode is checked again under the lock.
  if (mode_ == Mode::kOff) return false;

  bool hit = rules_ && rules_->CheckPacketInfo(info).HasAction(Action::FIREWALL);
  // A flow that brings its own name is judged by that name alone, even when no rule matches it.
  if (!hit && rules_ && info.hostname.empty() && filtersupport::IsIp(info)) {
    const size_t count = filtersupport::LookupDomains(cache_, info, candidates_);
    hit = filtersupport::CheckUnderCandidates(*rules_, Action::FIREWALL, info, candidates_, count);
    // On a hit the matching name has been swapped into info, so this records that one.
    if (hit) filtersupport::RecordDomain(cache_, info, info.hostname);
  }

  // Without a hit the mode decides: an unlisted host is blocked under an allowlist and passes
  // under a denylist.
  if (!hit) return mode_ == Mode::kAllowlist;
  const bool block = mode_ == Mode::kDenylist;
  RTC_LOG(LS_INFO) << "matched new " << static_cast<int>(info.protocol) << "/" << filtersupport::RemotePort(info)
                   << " flow to " << (block ? "firewall" : "allow");
  return block;
}

bool FirewallFilter::shouldFilterDNS(const std::string& name) {
  if (name.empty() || !on_.load(std::memory_order_relaxed)) return false;
  rtc::CritScope lock(&lock_);
  if (mode_ == Mode::kOff) return false;
  if (!rules_) return mode_ == Mode::kAllowlist;
  // The view is shared between calls, which is why the lock must be held until the check is done.
  nameOnly_.hostname.assign(name);
  const bool hit = rules_->CheckPacketInfo(nameOnly_).HasAction(Action::FIREWALL);
  return hit ? mode_ == Mode::kDenylist : mode_ == Mode::kAllowlist;
}

}  // namespace brevanto::packetfiltering
