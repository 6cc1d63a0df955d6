#include "proxyproto/net/network_manager.h"

#include <map>
#include <vector>

#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"

namespace proxyproto::net {
namespace {

struct State {
  rtc::RecursiveCriticalSection interfaceListCrit;
  // Guarded by interfaceListCrit.
  std::map<rtc::IPAddress, std::vector<brevanto::NetworkData>> customMappingRules;
};

// Never destroyed, so that threads still running at exit find it.
State& GetState() {
  static State* state = new State();
  return *state;
}

}  // namespace

bool InterfaceMatchesRule(const brevanto::NetworkData& rule, const brevanto::NetworkData& network) {
  if (!rule.guid.empty() && rule.guid != network.guid) return false;
  if (!rule.isp.empty() && rule.isp != network.isp) return false;
  if (rule.adapterType != rtc::ADAPTER_TYPE_UNKNOWN && rule.adapterType != network.adapterType) return false;
  return true;
}

void AddCustomMappingRule(const rtc::IPAddress& destination, const brevanto::NetworkData& rule) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  std::vector<brevanto::NetworkData>& rules = state.customMappingRules[destination];
  for (const brevanto::NetworkData& existing : rules) {
    if (InterfaceMatchesRule(existing, rule)) return;
  }
  rules.push_back(rule);
  RTC_LOG(LS_INFO) << "Added custom mapping rule for " << destination.ToString() << " -> " << rule.isp;
}

void ClearCustomMappingRules() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  state.customMappingRules.clear();
}

bool IsForLocalNetwork(const rtc::IPAddress& address) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  auto found = state.customMappingRules.find(address);
  return found != state.customMappingRules.end() && !found->second.empty();
}

}  // namespace proxyproto::net
