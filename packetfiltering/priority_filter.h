#ifndef PACKETFILTERING_PRIORITY_FILTER_H_
#define PACKETFILTERING_PRIORITY_FILTER_H_

// Whether a new flow is real-time traffic that the tunnel carries as a priority flow: by the
// packet's DSCP value, well-known real-time ports, flows the classifier marked, and the traffic
// rules with the action "priority". The packet classifier owns one. Rules and DSCP settings
// arrive on "main", questions and marks on the classifier's threads; one recursive lock guards
// the fields. Lock order: this filter's lock, then the DNS cache's.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/critical_section.h"

namespace Json {
class Value;
}

namespace brevanto::packetfiltering {

class SniffedDnsCache;
class TrafficRuleFilter;

class PriorityFilter {
 public:
  // DSCP value -> setting; a setting that is not 0 makes the flow priority.
  using DscpRules = std::unordered_map<uint8_t, uint8_t>;

  // No rules, no marked flows, no DSCP rules. `cache` must outlive the filter.
  explicit PriorityFilter(SniffedDnsCache& cache);
  PriorityFilter();
  ~PriorityFilter();
  PriorityFilter(const PriorityFilter&) = delete;
  PriorityFilter& operator=(const PriorityFilter&) = delete;

  // Installs the rules of `trafficRules` that carry "priority". `settings` is not read.
  void setUserSettings(const Json::Value& settings, const Json::Value& trafficRules);
  void setDscpRules(const DscpRules& rules);

  // The flow of `info` is priority. With `release` set, the flow's mark (by `info.flowId`) is
  // removed instead and the answer is false. `userRule` tells whether a user priority rule
  // matched; `description`, when given, receives the first such rule's description.
  bool shouldPrioritize(const PacketInformation& info, bool release, bool& userRule, std::string* description);
  bool shouldPrioritize(const PacketInformation& info, bool release);

  // Marks of flows the classifier found to be priority, by flow key.
  void setPriority(uint64_t flowKey);
  void removePriority(uint64_t flowKey);
  bool isPriority(uint64_t flowKey);

 private:
  SniffedDnsCache& cache_;
  rtc::RecursiveCriticalSection lock_;  // guards everything below
  std::unique_ptr<TrafficRuleFilter> rules_;  // made by the first setUserSettings
  std::set<uint64_t> priorityFlows_;
  DscpRules dscpRules_;
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_PRIORITY_FILTER_H_
