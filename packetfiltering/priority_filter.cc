/*
 * Answers whether a flow is priority by asking several sources in a fixed order, where the first
 * one with an answer wins: the DSCP settings, the real-time ports, the marks set through
 * setPriority, and last the traffic rules. The rule walk therefore runs only when the cheaper
 * lookups have decided nothing. `userRule` can become true only in that last step, so a flow
 * accepted earlier reports false there.
 */
#include "packetfiltering/priority_filter.h"

#include <json/value.h>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_support.h"
#include "packetfiltering/traffic_rule_filter.h"

namespace brevanto::packetfiltering {
namespace {

using Action = TrafficRuleAction;

constexpr uint8_t kPriorityTcp = 6, kPriorityUdp = 17;

// Well-known real-time services by remote port: RTMP, game and media ports, VNC, remote
// desktop, iperf and RTP.
bool IsRealTimePort(uint8_t protocol, uint16_t port) {
  // Matches under any protocol number, unlike the ports below, which count only for TCP or only
  // for UDP.
  if (port == 3389) return true;
  if (protocol == kPriorityTcp) return port == 1935 || port == 5900 || port == 5901;
  if (protocol == kPriorityUdp) return (port >= 9000 && port <= 9010) || port == 5201 || port == 5004;
  return false;
}

}  // namespace

PriorityFilter::PriorityFilter(SniffedDnsCache& cache) : cache_(cache) {}
PriorityFilter::PriorityFilter() : PriorityFilter(SniffedDnsCache::Default()) {}
PriorityFilter::~PriorityFilter() = default;

void PriorityFilter::setUserSettings(const Json::Value& /*settings*/, const Json::Value& trafficRules) {
  rtc::CritScope lock(&lock_);
  if (!rules_) rules_ = std::make_unique<TrafficRuleFilter>();
  // Only rules with the priority action are kept, so the walk in shouldPrioritize skips rules
  // meant for other filters.
  rules_->SetRules(trafficRules, TrafficActions(Action::PRIORITY));
}

void PriorityFilter::setDscpRules(const DscpRules& rules) {
  rtc::CritScope lock(&lock_);
  dscpRules_ = rules;
}

bool PriorityFilter::shouldPrioritize(const PacketInformation& info, bool release, bool& userRule,
                                      std::string* description) {
  userRule = false;
  rtc::CritScope lock(&lock_);
  if (release) {
    priorityFlows_.erase(info.flowId);
    return false;
  }

  if (info.dscp != 0) {
    auto rule = dscpRules_.find(info.dscp);
    // A listed DSCP value is final in both directions: with setting 0 the answer is false even for
    // port 3389 or a marked flow.
    if (rule != dscpRules_.end()) return rule->second != 0;
  }

  if (IsRealTimePort(info.protocol, filtersupport::RemotePort(info))) return true;

  if (!priorityFlows_.empty() && !info.incoming && !info.tcpFin && !info.tcpRst &&
      priorityFlows_.count(info.getFlowIdUInt()) != 0) {
    return true;
  }

  // Still null until the first setUserSettings call.
  if (!rules_) return false;
  if (!rules_->CheckPacketInfo(info, userRule, description).HasAction(Action::PRIORITY)) return false;
  // Runs with `lock_` held, which is why the DNS cache's lock must come second.
  if (!info.hostname.empty()) filtersupport::RecordDomain(cache_, info, info.hostname);
  return true;
}

bool PriorityFilter::shouldPrioritize(const PacketInformation& info, bool release) {
  bool userRule = false;
  return shouldPrioritize(info, release, userRule, nullptr);
}

void PriorityFilter::setPriority(uint64_t flowKey) {
  rtc::CritScope lock(&lock_);
  priorityFlows_.insert(flowKey);
}

void PriorityFilter::removePriority(uint64_t flowKey) {
  rtc::CritScope lock(&lock_);
  priorityFlows_.erase(flowKey);
}

bool PriorityFilter::isPriority(uint64_t flowKey) {
  rtc::CritScope lock(&lock_);
  return priorityFlows_.count(flowKey) != 0;
}

}  // namespace brevanto::packetfiltering
