#ifndef NET_BASE_FLOW_MANAGER_H_
#define NET_BASE_FLOW_MANAGER_H_

#include <json/value.h>

namespace brevanto {

// The table of the tunnel's flows and their classification. Until the flow table is built
// it keeps the traffic rules it was given. Owned by the packet handler; runs on "main".
class FlowManager {
 public:
  FlowManager() = default;
  FlowManager(const FlowManager&) = delete;
  FlowManager& operator=(const FlowManager&) = delete;

  // Rebuilds the traffic-rule filter from the JSON array of traffic rules.
  void SetTrafficRules(const Json::Value& rules) { traffic_rules_ = rules; }
  const Json::Value& GetTrafficRules() const { return traffic_rules_; }

 private:
  Json::Value traffic_rules_{Json::arrayValue};
};

}  // namespace brevanto

#endif  // NET_BASE_FLOW_MANAGER_H_
