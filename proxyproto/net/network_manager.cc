#include "proxyproto/net/network_manager.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "proxyproto/proxy_controller.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"

namespace proxyproto::net {
namespace {

using brevanto::NetworkData;

constexpr char kRoutingSingle[] = "single";
constexpr char kRoutingFailover[] = "failover";
constexpr char kRoutingRoundRobin[] = "round_robin";

// Working priorities as the adapter manager resolves them.
constexpr uint32_t kPriorityNever = 100;

struct State {
  rtc::RecursiveCriticalSection interfaceListCrit;
  // Guarded by interfaceListCrit.
  std::vector<NetworkData> interfaceList;
  std::map<std::string, InterfaceInfo, std::less<>> networkInterfaceInfo;
  std::map<rtc::IPAddress, std::vector<NetworkData>> customMappingRules;
  std::string defaultInterface;
  std::string captiveInterface;
  RoutingMode currentRoutingMode = ROUTING_SINGLE;
  NetworkData lastBestInterface;
  InterfaceInfo lastBestInfo;
  uint8_t lastRoundRobin = 0;  // wraps from 255 to 0

  // Guards the two below; held while closers run (recursive: a closer may close more).
  std::recursive_mutex closersMutex;
  std::vector<std::pair<int, SocketCloser>> closers;
  int nextCloserId = 1;
};

// Never destroyed, so that threads still running at exit find it.
State& GetState() {
  static State* state = new State();
  return *state;
}

// The adapter's record, made as {0, Initial} when missing. Under interfaceListCrit.
InterfaceInfo& InfoFor(State& state, const std::string& guid) {
  return state.networkInterfaceInfo.try_emplace(guid).first->second;
}

// Round-robin level of a quality: 0 Stable, 1 Initial and Unknown, 2 Failing; -1 for Failed,
// which no level holds.
int QualityLevel(Quality quality) {
  switch (quality) {
    case Quality::Stable:
      return 0;
    case Quality::Initial:
    case Quality::Unknown:
      return 1;
    case Quality::Failing:
      return 2;
    case Quality::Failed:
      break;
  }
  return -1;
}

int PriorityToBucket(uint32_t priority) {
  if (priority == 0) return 0;
  if (priority == 1) return 1;
  return priority < kPriorityNever ? 2 : 3;
}

// Orders latencies with "no sample" (0) after every measured one.
uint16_t LatencyRank(uint16_t latency) { return static_cast<uint16_t>(latency - 1); }

bool HasAddress(const NetworkData& network) { return network.ip.family() != AF_UNSPEC; }

bool FamilyFits(const NetworkData& network, int family) {
  return family == AF_UNSPEC || network.ip.family() == family;
}

const NetworkData* FindNetwork(const State& state, const std::string& guid, int family) {
  for (const NetworkData& network : state.interfaceList) {
    if ((guid.empty() || network.guid == guid) && FamilyFits(network, family)) return &network;
  }
  return nullptr;
}

// The length up to and including the lowest set bit of `address`.
int LengthToLowestSetBit(const rtc::IPAddress& address) {
  uint8_t bytes[16];
  size_t size = 0;
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipv4_address();
    std::memcpy(bytes, &v4, sizeof(v4));
    size = sizeof(v4);
  } else {
    const in6_addr v6 = address.ipv6_address();
    std::memcpy(bytes, &v6, sizeof(v6));
    size = sizeof(v6);
  }
  for (size_t i = size; i > 0; --i) {
    const uint8_t byte = bytes[i - 1];
    if (byte == 0) continue;
    int bit = 0;
    while (!(byte & (1u << bit))) ++bit;
    return static_cast<int>(i * 8) - bit;
  }
  return 0;
}

bool RuleAddressHolds(const rtc::IPAddress& rule, const rtc::IPAddress& address) {
  if (rule.family() == AF_INET) {
    if (address.family() != AF_INET) return true;
    const uint32_t r = rule.v4AddressAsHostOrderInteger();
    return (address.v4AddressAsHostOrderInteger() & r) == r;
  }
  if (address.family() != AF_INET6) return true;
  return rtc::TruncateIP(address, LengthToLowestSetBit(rule)) == rule;
}

bool InSameIPv4Subnet(const rtc::IPAddress& address, const NetworkData& network) {
  if (address.family() != AF_INET || network.ip.family() != AF_INET) return false;
  const uint32_t mask = network.getMask().v4AddressAsHostOrderInteger();
  return (network.ip.v4AddressAsHostOrderInteger() & mask) == (address.v4AddressAsHostOrderInteger() & mask);
}

const std::vector<NetworkData>* RulesFor(const State& state, const rtc::IPAddress& address) {
  auto found = state.customMappingRules.find(address);
  return found == state.customMappingRules.end() ? nullptr : &found->second;
}

// A rule for the destination or a subnet of an adapter; in every mode but single a Failed
// adapter is passed over.
const NetworkData* FindInterfaceByRuleOrSubnet(State& state, const rtc::SocketAddress& destination) {
  const rtc::IPAddress& address = destination.ipaddr();
  if (address.family() == AF_UNSPEC) return nullptr;
  const std::vector<NetworkData>* rules = RulesFor(state, address);
  const bool single = state.currentRoutingMode == ROUTING_SINGLE;
  for (const NetworkData& network : state.interfaceList) {
    if (!single && InfoFor(state, network.guid).quality == Quality::Failed) continue;
    if (rules && InterfaceMatchesRuleList(*rules, network)) {
      RTC_LOG(LS_INFO) << "Matched custom rule for network for " << address.ToString() << " " << network.guid;
      return &network;
    }
    if (InSameIPv4Subnet(address, network)) {
      RTC_LOG(LS_INFO) << "choosing " << network.guid << " (" << network.ip.ToString() << ") for "
                       << address.ToString();
      return &network;
    }
    if (address.family() == AF_INET6 && network.ip.family() == AF_INET6 && network.prefixLength != 0) {
      const int length = static_cast<int>(network.prefixLength);
      if (rtc::TruncateIP(network.ip, length) == rtc::TruncateIP(address, length)) {
        RTC_LOG(LS_INFO) << "choosing " << network.guid << " (" << network.ip.ToString() << ") for "
                         << address.ToString() << " (prefix len " << length << ")";
        return &network;
      }
    }
  }
  return nullptr;
}

// The best adapter by quality, then priority, then (with `lowLatency`) latency; ties keep the
// earlier adapter.
const NetworkData* FindBestQualityInterface(State& state, int family, bool lowLatency) {
  const NetworkData* best = nullptr;
  InterfaceInfo bestInfo;
  for (const NetworkData& network : state.interfaceList) {
    if (!HasAddress(network) || !FamilyFits(network, family)) continue;
    const InterfaceInfo& info = InfoFor(state, network.guid);
    const bool better =
        !best || info.quality < bestInfo.quality ||
        (info.quality == bestInfo.quality && network.priority < best->priority) ||
        (lowLatency && info.quality == bestInfo.quality && network.priority == best->priority &&
         LatencyRank(info.latency) < LatencyRank(bestInfo.latency));
    if (better) {
      best = &network;
      bestInfo = info;
    }
  }
  return best;
}

// The round-robin candidates: adapters with an address of the family and a priority below
// NEVER, of the best quality level present, in the first non-empty priority bucket.
class RoundRobinBucket {
 public:
  RoundRobinBucket(State& state, int family) : state_(state), family_(family) {
    for (const NetworkData& network : state.interfaceList) {
      if (!Eligible(network)) continue;
      const int level = QualityLevel(InfoFor(state, network.guid).quality);
      if (level < 0) continue;
      const int bucket = PriorityToBucket(network.priority);
      if (level_ < 0 || level < level_ || (level == level_ && bucket < bucket_)) {
        level_ = level;
        bucket_ = bucket;
      }
    }
  }

  bool Holds(const NetworkData& network) const {
    return level_ >= 0 && Eligible(network) && PriorityToBucket(network.priority) == bucket_ &&
           QualityLevel(InfoFor(state_, network.guid).quality) == level_;
  }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const NetworkData& network : state_.interfaceList) {
      if (Holds(network)) visit(network);
    }
  }

 private:
  bool Eligible(const NetworkData& network) const {
    return HasAddress(network) && FamilyFits(network, family_) && network.priority < kPriorityNever;
  }

  State& state_;
  const int family_;
  int level_ = -1;
  int bucket_ = -1;
};

const NetworkData* FindBestRoundRobinInterface(State& state, int family, bool lowLatency) {
  const RoundRobinBucket bucket(state, family);
  const NetworkData* chosen = nullptr;
  if (lowLatency) {
    // The first of the lowest latency rank, then the lowest priority value.
    uint16_t chosenRank = 0;
    bucket.ForEach([&](const NetworkData& network) {
      const uint16_t rank = LatencyRank(InfoFor(state, network.guid).latency);
      if (!chosen || rank < chosenRank || (rank == chosenRank && network.priority < chosen->priority)) {
        chosen = &network;
        chosenRank = rank;
      }
    });
    return chosen;
  }
  size_t count = 0;
  bucket.ForEach([&count](const NetworkData&) { ++count; });
  if (count == 0) return nullptr;
  size_t index = state.lastRoundRobin % count;
  ++state.lastRoundRobin;
  bucket.ForEach([&](const NetworkData& network) {
    if (index-- == 0) chosen = &network;
  });
  return chosen;
}

const NetworkData* FindBestNetwork(State& state, const rtc::SocketAddress& destination, bool lowLatency) {
  if (const NetworkData* network = FindInterfaceByRuleOrSubnet(state, destination)) return network;
  const int family = destination.ipaddr().family();
  if (!state.captiveInterface.empty()) {
    if (const NetworkData* captive = FindNetwork(state, state.captiveInterface, family)) {
      RTC_LOG(LS_INFO) << "choosing captive interface " << captive->guid << " (" << captive->ip.ToString()
                       << ") for " << destination.ipaddr().ToString();
      return captive;
    }
  }
  const NetworkData* chosen = nullptr;
  if (state.currentRoutingMode == ROUTING_ROUND_ROBIN) {
    chosen = FindBestRoundRobinInterface(state, family, lowLatency);
  } else if (state.currentRoutingMode == ROUTING_FAILOVER) {
    chosen = FindBestQualityInterface(state, family, lowLatency);
  }
  if (!chosen) chosen = FindNetwork(state, state.defaultInterface, family);
  if (!chosen && state.currentRoutingMode != ROUTING_SINGLE) chosen = FindNetwork(state, std::string(), family);
  return chosen;
}

NetworkData CopyOrEmpty(const NetworkData* network) { return network ? *network : NetworkData(); }

}  // namespace

void SetRoutingMode(RoutingMode mode) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  state.currentRoutingMode = mode;
}

RoutingMode GetRoutingMode() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  return state.currentRoutingMode;
}

RoutingMode RoutingModeFromString(const std::string& text) {
  if (text == kRoutingFailover) return ROUTING_FAILOVER;
  if (text == kRoutingRoundRobin) return ROUTING_ROUND_ROBIN;
  return ROUTING_SINGLE;
}

std::string RoutingModeToString(RoutingMode mode) {
  switch (mode) {
    case ROUTING_FAILOVER:
      return kRoutingFailover;
    case ROUTING_ROUND_ROBIN:
      return kRoutingRoundRobin;
    case ROUTING_SINGLE:
      break;
  }
  return kRoutingSingle;
}

const char* QualityToString(Quality quality) {
  switch (quality) {
    case Quality::Stable:
      return "Stable";
    case Quality::Initial:
      return "Initial";
    case Quality::Failing:
      return "Failing";
    case Quality::Failed:
      return "Failed";
    case Quality::Unknown:
      break;
  }
  return "Unknown";
}

bool AreRoundRobinQualityLevelsMatching(Quality a, Quality b) {
  auto level = [](Quality q) { return q == Quality::Unknown ? Quality::Initial : q; };
  return level(a) == level(b);
}

void SetNetworkList(const brevanto::NetworkDataList& networks, std::vector<std::string>& gone) {
  State& state = GetState();
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    for (const NetworkData& old : state.interfaceList) {
      bool kept = false;
      for (const NetworkData& network : networks) {
        if (network.guid == old.guid && network.ip == old.ip) {
          kept = true;
          break;
        }
      }
      if (!kept) gone.push_back(old.guid);
    }
    state.interfaceList.assign(networks.begin(), networks.end());
  }
  CheckIfBestNetworkChanged(ChangeReason::NetworkChanged);
}

void SetDefaultNetwork(const std::string& guid) {
  State& state = GetState();
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    state.defaultInterface = guid;
    RTC_LOG(LS_INFO) << "default interface set to " << guid;
  }
  CheckIfBestNetworkChanged(ChangeReason::NetworkChanged);
}

void SetCaptiveNetwork(const std::string& guid) {
  State& state = GetState();
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    state.captiveInterface = guid;
    RTC_LOG(LS_INFO) << "captive interface set to " << guid;
  }
  CheckIfBestNetworkChanged(ChangeReason::NetworkChanged);
}

std::string GetDefaultNetwork() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  return state.defaultInterface;
}

std::string GetCaptiveNetwork() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  return state.captiveInterface;
}

NetworkData GetNetwork(const std::string& guid, int family) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  return CopyOrEmpty(FindNetwork(state, guid, family));
}

NetworkData GetBestNetwork(const rtc::SocketAddress& destination, bool lowLatency) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  return CopyOrEmpty(FindBestNetwork(state, destination, lowLatency));
}

NetworkData GetBestNetwork(bool lowLatency) { return GetBestNetwork(rtc::SocketAddress(), lowLatency); }

bool IsNetworkUsed(const std::string& guid) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  if (state.currentRoutingMode == ROUTING_ROUND_ROBIN) {
    const RoundRobinBucket bucket(state, AF_UNSPEC);
    bool used = false;
    bucket.ForEach([&](const NetworkData& network) { used |= network.guid == guid; });
    return used;
  }
  const NetworkData* best = FindBestNetwork(state, rtc::SocketAddress(), false);
  return best && best->guid == guid;
}

bool IsNetworkAvailable(const std::string& guid) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  for (const NetworkData& network : state.interfaceList) {
    if (network.guid == guid && HasAddress(network) && network.priority < kPriorityNever) return true;
  }
  return false;
}

bool IsForLocalNetwork(const rtc::IPAddress& address) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  const std::vector<NetworkData>* rules = RulesFor(state, address);
  for (const NetworkData& network : state.interfaceList) {
    if ((rules && InterfaceMatchesRuleList(*rules, network)) || IsForLocalNetwork(address, network)) return true;
  }
  return false;
}

bool IsForLocalNetwork(const rtc::IPAddress& address, const NetworkData& network) {
  return InSameIPv4Subnet(address, network);
}

std::set<std::string> GetPingInterfaces(const rtc::IPAddress& target) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  std::set<std::string> guids;
  if (state.currentRoutingMode == ROUTING_ROUND_ROBIN) {
    const RoundRobinBucket bucket(state, target.family());
    bucket.ForEach([&guids](const NetworkData& network) { guids.insert(network.guid); });
  } else if (state.currentRoutingMode == ROUTING_FAILOVER) {
    if (const NetworkData* best = FindBestQualityInterface(state, target.family(), false)) guids.insert(best->guid);
  }
  if (guids.empty()) guids.insert(state.defaultInterface);
  return guids;
}

void ForEachNetwork(const std::function<void(const NetworkData&, const InterfaceInfo&)>& visit) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  for (const NetworkData& network : state.interfaceList) visit(network, InfoFor(state, network.guid));
}

void SetNetworkQuality(const std::string& guid, Quality quality) {
  State& state = GetState();
  RoutingMode mode;
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    InterfaceInfo& info = InfoFor(state, guid);
    if (info.quality == quality) return;
    info.quality = quality;
    mode = state.currentRoutingMode;
  }
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false)) {
    controller->OnNetworkQualityChanged(mode, guid, quality);
  }
  if (mode == ROUTING_ROUND_ROBIN) {
    const NetworkData best = GetBestNetwork(false);
    if (!AreRoundRobinQualityLevelsMatching(GetNetworkQuality(best.guid), quality)) CloseSocketsFor(guid);
  }
  CheckIfBestNetworkChanged(ChangeReason::QualityChanged);
}

Quality GetNetworkQuality(const std::string& guid) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  auto found = state.networkInterfaceInfo.find(guid);
  return found == state.networkInterfaceInfo.end() ? Quality::Unknown : found->second.quality;
}

void SetNetworkStats(const std::string& guid, uint16_t latency) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  InfoFor(state, guid).latency = latency;
}

uint16_t GetNetworkLatency(const std::string& guid) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  auto found = state.networkInterfaceInfo.find(guid);
  return found == state.networkInterfaceInfo.end() ? 0 : found->second.latency;
}

void ResetNetworkStates() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  state.networkInterfaceInfo.clear();
}

bool InterfaceMatchesRule(const NetworkData& rule, const NetworkData& network) {
  if (!rule.guid.empty() && rule.guid != network.guid) return false;
  if (!rule.isp.empty() && rule.isp != network.isp) return false;
  if (rule.adapterType != rtc::ADAPTER_TYPE_UNKNOWN && rule.adapterType != network.adapterType) return false;
  return !HasAddress(rule) || RuleAddressHolds(rule.ip, network.ip);
}

bool InterfaceMatchesRuleList(const std::vector<NetworkData>& rules, const NetworkData& network) {
  for (const NetworkData& rule : rules) {
    if (InterfaceMatchesRule(rule, network)) return true;
  }
  return false;
}

void AddCustomMappingRule(const rtc::IPAddress& destination, const NetworkData& rule) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  std::vector<NetworkData>& rules = state.customMappingRules[destination];
  if (InterfaceMatchesRuleList(rules, rule)) return;
  rules.push_back(rule);
  RTC_LOG(LS_INFO) << "Added custom mapping rule for " << destination.ToString() << " -> " << rule.isp;
}

void RemoveCustomMappingRule(const rtc::IPAddress& destination) {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  state.customMappingRules.erase(destination);
}

void ClearCustomMappingRules() {
  State& state = GetState();
  rtc::CritScope lock(&state.interfaceListCrit);
  state.customMappingRules.clear();
}

int AddSocketCloser(SocketCloser closer) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.closersMutex);
  const int id = state.nextCloserId++;
  state.closers.emplace_back(id, std::move(closer));
  return id;
}

void RemoveSocketCloser(int id) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.closersMutex);
  std::erase_if(state.closers, [id](const auto& entry) { return entry.first == id; });
}

void CloseSocketsFor(const std::string& guid) {
  if (guid.empty()) return;
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.closersMutex);
  for (const auto& entry : state.closers) entry.second(guid);
}

void CheckIfBestNetworkChanged(ChangeReason reason) {
  const std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false);
  State& state = GetState();
  std::vector<std::string> toClose;
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    if (!state.captiveInterface.empty()) return;
    const RoutingMode mode = state.currentRoutingMode;
    const NetworkData best = CopyOrEmpty(FindBestNetwork(state, rtc::SocketAddress(), false));
    // No record is made for "no adapter".
    const InterfaceInfo bestInfo = best.guid.empty() ? InterfaceInfo() : InfoFor(state, best.guid);
    const Quality previous = state.lastBestInfo.quality;
    if (mode == ROUTING_ROUND_ROBIN) {
      if (AreRoundRobinQualityLevelsMatching(previous, bestInfo.quality)) return;
      RTC_LOG(LS_INFO) << "best network changed to quality level " << QualityToString(bestInfo.quality);
    } else {
      if (best.guid == state.lastBestInterface.guid) return;
      RTC_LOG(LS_INFO) << "best network changed to " << best.guid << " (" << best.ip.ToString() << ")";
    }
    if (controller) {
      controller->OnBestNetworkChanged(mode, state.lastBestInterface, best, reason, state.lastBestInfo, bestInfo);
    }
    if (mode == ROUTING_ROUND_ROBIN) {
      // Adapters that leave the level in use move; a first move up to Stable moves nothing.
      const bool firstStable =
          bestInfo.quality == Quality::Stable && (previous == Quality::Initial || previous == Quality::Unknown);
      if (!firstStable) {
        for (const NetworkData& network : state.interfaceList) {
          if (AreRoundRobinQualityLevelsMatching(InfoFor(state, network.guid).quality, previous)) {
            toClose.push_back(network.guid);
          }
        }
      }
    } else if (mode == ROUTING_FAILOVER) {
      toClose.push_back(state.lastBestInterface.guid);
    }
    state.lastBestInterface = best;
    state.lastBestInfo = bestInfo;
  }
  for (const std::string& guid : toClose) CloseSocketsFor(guid);
}

void ResetForTesting() {
  State& state = GetState();
  {
    rtc::CritScope lock(&state.interfaceListCrit);
    state.interfaceList.clear();
    state.networkInterfaceInfo.clear();
    state.customMappingRules.clear();
    state.defaultInterface.clear();
    state.captiveInterface.clear();
    state.currentRoutingMode = ROUTING_SINGLE;
    state.lastBestInterface = NetworkData();
    state.lastBestInfo = InterfaceInfo();
    state.lastRoundRobin = 0;
  }
  std::lock_guard<std::recursive_mutex> lock(state.closersMutex);
  state.closers.clear();
}

}  // namespace proxyproto::net
