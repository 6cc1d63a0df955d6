// Network priorities: the priority the user or a default gave each network, the working
// priority the bonding channel uses, directional modes, and the sleeping level that puts
// share-client networks to sleep. Saved in "priority_settings" and
// "network_directional_settings".

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/jsonutil.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {
namespace {

// Each network guid has a stored priority in priorities_, and GetNetworkPriority turns it into the
// working priority by applying usage limits, ignoring, dish state, metering, ISP type and adapter
// type, in that order. SetNetworkPriority is the common write path: it updates memory, signals the
// result, re-evaluates sleep and then saves. Sleep follows from comparing working priorities with
// sleeping_level_, so both a priority change and a level change end in UpdateSleepingNetworks. The
// initialize methods fill the in-memory maps from the settings, which the getters then read.
constexpr char kUp[] = "up";
constexpr char kDown[] = "down";
constexpr char kType[] = "type";
constexpr char kIsp[] = "isp";
constexpr char kLastCheck[] = "lastCheck";
// The ISP type the service gives mobile networks.
constexpr char kCellularIspType[] = "Cellular";
// Has to stay in lower case, because IsStarlinkInterface lowers the ISP text before searching it
// for this.
constexpr char kDishIspName[] = "starlink";

// A directional mode as saved: any whole number that fits the mode's type.
bool ReadMode(const Json::Value& value, NetworkDirectionalMode* mode) {
  // On false, *mode keeps the value it had.
  if (!value.isInt()) return false;
  *mode = static_cast<NetworkDirectionalMode>(value.asInt());
  return true;
}

}  // namespace

// Share networks and mobile rank behind the types that fall through to the default branch, and
// Bluetooth behind those. An unknown type also gets PRIORITY_ALWAYS.
uint32_t BrevantoNetworkManager::GetDefaultPriorityFor(rtc::AdapterType type) {
  switch (type) {
    case rtc::ADAPTER_TYPE_CELLULAR:
    case rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT:
    case rtc::ADAPTER_TYPE_NETWORKSHARE_HOST:
      return PRIORITY_SECONDARY;
    case rtc::ADAPTER_TYPE_BLUETOOTH:
      return PRIORITY_BACKUP;
    default:
      return PRIORITY_ALWAYS;
  }
}

// With working false this returns the stored choice, which may be PRIORITY_AUTOMATIC. With working
// true it returns what the network should be used as right now. A guid with no stored choice
// starts from AUTOMATIC or ALWAYS, depending on the automatic setting.
uint32_t BrevantoNetworkManager::GetNetworkPriority(const std::string& guid, bool working) const {
  uint32_t base = automatic_priority_ ? PRIORITY_AUTOMATIC : PRIORITY_ALWAYS;
  if (auto saved = priorities_.find(guid); saved != priorities_.end()) base = saved->second;
  if (!working) return base;

  // The limits are looked up and judged inside one locked scope, and only the bool leaves it, so
  // the lock is not held during the lookups that follow.
  bool over_limit = false;
  {
    rtc::CritScope lock(&limits_.lock());
    over_limit = NetworkLimitMap::IsOverlimit(limits_.FindNetworkLimits(guid));
  }
  if (over_limit) {
    // Without an over-limit rate an over-limit network is not used at all.
    if (GetNetworkOverlimitRateLimit(guid) == 0) return PRIORITY_NEVER;
    // An over-limit network that has a rate drops to BACKUP even if the user chose ALWAYS, but a
    // choice of NEVER stands. For example, ALWAYS with a rate of 0 gives NEVER, and ALWAYS with a
    // rate of 1000 gives BACKUP.
    return base == PRIORITY_NEVER ? PRIORITY_NEVER : PRIORITY_BACKUP;
  }
  if (IsNetworkIgnored(guid)) return PRIORITY_NEVER;
  // An explicit choice ends the decision here; the rules below apply to AUTOMATIC alone.
  if (base != PRIORITY_AUTOMATIC) return base;
  // With dummy statistics the advisor is asked about whichever network this is; otherwise the ISP
  // name has to match first.
  if (dish_advisor_ && (dish_advisor_->isDummyStats() || IsStarlinkInterface(guid)) &&
      dish_advisor_->shouldDemoteForPriority(guid)) {
    return PRIORITY_BACKUP;
  }
  const rtc::AdapterType type = getAdapterType(guid);
  if (type == rtc::ADAPTER_TYPE_BLUETOOTH) return PRIORITY_BACKUP;
  // PRIORITY_AUTOMATIC from the metered lookup means it has no opinion, so the ISP type is tried
  // next and the adapter type last. A metered priority therefore wins over both.
  const NetworkPriority metered = getMeteredPriorityFor(guid);
  if (metered != PRIORITY_AUTOMATIC) return metered;
  if (const Json::Value* record = FindDynamicRecord(guid);
      record && record->isObject() && netstore::Text(netstore::Find(*record, kType)) == kCellularIspType) {
    return PRIORITY_SECONDARY;
  }
  return GetDefaultPriorityFor(type);
}

// Takes the first entry with this guid in networks_. Share networks are not searched, so a guid
// found only there yields AUTOMATIC.
NetworkPriority BrevantoNetworkManager::getMeteredPriorityFor(const std::string& guid) const {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->guid() == guid) return network->metered_priority;
  }
  return PRIORITY_AUTOMATIC;
}

// Looks in memory, then in the saved settings, then falls back to the type default. It applies
// none of the working rules, so limits and ignoring have no effect on the result.
uint32_t BrevantoNetworkManager::GetSavedNetworkPriority(const std::string& guid) const {
  if (auto found = priorities_.find(guid); found != priorities_.end()) return found->second;
  const Json::Value saved = netstore::ReadSetting(brevantosettings::PRIORITY_SETTINGS.c_str());
  uint32_t priority = 0;
  if (const Json::Value* value = netstore::Find(saved, guid); value && netstore::ReadUint32(*value, &priority)) {
    return priority;
  }
  return GetDefaultPriorityFor(guid);
}

// Matches the name anywhere in the ISP text, whatever its case. A network without a dynamic record
// leaves the text empty and does not match.
bool BrevantoNetworkManager::IsStarlinkInterface(const std::string& guid) const {
  std::string isp;
  if (const Json::Value* record = FindDynamicRecord(guid); record && record->isObject()) {
    isp = netstore::Text(netstore::Find(*record, kIsp));
  }
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(isp.begin(), isp.end(), isp.begin(), [](unsigned char c) { return std::tolower(c); });
  return isp.find(kDishIspName) != std::string::npos;
}

// The map is updated before the signals go out, so a slot that asks for the priority sees the new
// one. The settings are written last.
void BrevantoNetworkManager::SetNetworkPriority(const std::string& guid, uint32_t priority) {
  // While automatic priority is off, AUTOMATIC is replaced by the type default, so this method
  // does not store a value that has no meaning in that mode.
  if (priority == PRIORITY_AUTOMATIC && !automatic_priority_) priority = GetDefaultPriorityFor(guid);
  priorities_[guid] = priority;
  RTC_LOG(LS_INFO) << "Setting network priority for " << LogSafePrefix(guid) << " to "
                   << NetworkPriorityToString(priority);
  if (priority == PRIORITY_NEVER) SignalNetworkIgnored(guid);
  // Listeners get the working priority, not the one just stored. Storing ALWAYS for an over-limit
  // network with a nonzero over-limit rate signals BACKUP.
  SignalNetworkPriorityChanged(guid, static_cast<NetworkPriority>(GetNetworkPriority(guid, true)));
  UpdateSleepingNetworks();
  scheduleNetworkChangeSignal(false);
  netstore::WriteSettingMember(brevantosettings::PRIORITY_SETTINGS.c_str(), guid, Json::UInt(priority));
}

// Without force, a guid that already has a saved priority is left alone, so the user's choice
// survives the network being seen again.
void BrevantoNetworkManager::SetDefaultPriorityFor(const std::string& guid, bool force) {
  if (!force && netstore::SettingHasMember(brevantosettings::PRIORITY_SETTINGS.c_str(), guid)) return;
  RTC_LOG(LS_INFO) << "SetDefaultPriorityFor(" << LogSafePrefix(guid) << ")";
  SetNetworkPriority(guid, automatic_priority_ ? uint32_t{PRIORITY_AUTOMATIC} : GetDefaultPriorityFor(guid));
}

void BrevantoNetworkManager::SetEnableAutomaticPriority(bool enabled) {
  if (enabled == automatic_priority_) return;
  // The flag has to change before the policy runs: SetNetworkPriority reads it, and with the old
  // value it would turn AUTOMATIC straight back into the type default.
  automatic_priority_ = enabled;
  applyAutomaticConnectionPriorityPolicy();
}

// Moves stored priorities between AUTOMATIC and the type default when the mode changes. With a
// type default of BACKUP, a stored BACKUP becomes AUTOMATIC when the mode is turned on, and
// AUTOMATIC becomes BACKUP when it is turned off. A choice that differs from the default, such as
// NEVER, is kept both ways. A choice that happens to equal the default cannot be told from it and
// is converted too.
void BrevantoNetworkManager::applyAutomaticConnectionPriorityPolicy() {
  // The slots of SetNetworkPriority may run anything; walk a copy of the keys.
  std::vector<std::string> guids;
  for (const auto& [guid, priority] : priorities_) guids.push_back(guid);
  for (const std::string& guid : guids) {
    const uint32_t type_default = GetDefaultPriorityFor(guid);
    const uint32_t current = GetNetworkPriority(guid, false);
    if (automatic_priority_ && current == type_default) {
      SetNetworkPriority(guid, PRIORITY_AUTOMATIC);
    } else if (!automatic_priority_ && current == PRIORITY_AUTOMATIC) {
      SetNetworkPriority(guid, type_default);
    }
  }
}

// The modes are saved as plain integers, which is the form ReadMode accepts at start, so
// renumbering the enum would change the meaning of saved settings.
void BrevantoNetworkManager::SetNetworkDirectionalModes(const std::string& guid, NetworkDirectionalModePair modes) {
  directional_modes_[guid] = modes;
  RTC_LOG(LS_INFO) << "Setting network directional modes for " << LogSafePrefix(guid) << " to up "
                   << NetworkDirectionalModeToString(modes.upload) << ", down "
                   << NetworkDirectionalModeToString(modes.download);
  SignalNetworkDirectionalModesChanged(guid, modes);
  Json::Value saved(Json::objectValue);
  saved[kUp] = static_cast<int>(modes.upload);
  saved[kDown] = static_cast<int>(modes.download);
  netstore::WriteSettingMember(brevantosettings::NETWORK_DIRECTIONAL_SETTINGS.c_str(), guid, saved);
}

NetworkDirectionalModePair BrevantoNetworkManager::GetNetworkDirectionalModes(const std::string& guid) const {
  auto found = directional_modes_.find(guid);
  return found == directional_modes_.end() ? NetworkDirectionalModePair() : found->second;
}

void BrevantoNetworkManager::SetSleepingPriorityLevel(int32_t level) {
  // An equal level also renews the time, so repeating the current level restarts the period
  // measured from it. Lowering the level leaves the time as it was.
  if (level >= sleeping_level_) sleeping_level_raised_at_ = ProcessTime32();
  if (level != sleeping_level_) {
    RTC_LOG(LS_INFO) << "Changing priority sleep level to " << NetworkPriorityToString(static_cast<uint32_t>(level));
  }
  sleeping_level_ = level;
  UpdateSleepingNetworks();
}

// Goes up one level per call and stops at PRIORITY_BACKUP.
void BrevantoNetworkManager::StepUpSleepingPriorityLevel() {
  SetSleepingPriorityLevel(std::min<int32_t>(sleeping_level_ + 1, PRIORITY_BACKUP));
}

void BrevantoNetworkManager::SetSpeedtestNetwork(const std::string& guid) {
  // Stored before the level changes, because that call ends in ShouldSleep, which exempts this
  // guid.
  speedtest_network_ = guid;
  SetSleepingPriorityLevel(PRIORITY_BACKUP);
}

bool BrevantoNetworkManager::ShouldSleep(const BrevantoNetwork& network) const {
  // Widened to 64 bits so that the unsigned priority and the signed level compare by value. A
  // network sleeps when its number is above the level: at level 2, priority 3 sleeps and priority
  // 2 stays awake.
  const int64_t working = GetNetworkPriority(network.guid(), true);
  return working > sleeping_level_ && network.guid() != speedtest_network_;
}

// Share clients in networks_ are updated silently, while those in share_networks_ also signal, and
// only when their state flips. The flag is set before the signal, so a slot reading the network
// sees the new state.
void BrevantoNetworkManager::UpdateSleepingNetworks() {
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT) network->sleeping = ShouldSleep(*network);
  }
  for (const BrevantoNetworkPtr& network : share_networks_) {
    if (network->type() != rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT) continue;
    const bool was = network->sleeping;
    network->sleeping = ShouldSleep(*network);
    if (network->sleeping == was) continue;
    RTC_LOG(LS_INFO) << "Changing NetworkShare " << network->guid() << " sleeping: " << (network->sleeping ? 1 : 0);
    SignalShareNetworkSleeping(network->guid(), network->sleeping);
  }
}

// Counts entries, not distinct guids, whose working priority is NEVER. An over-limit network with
// no over-limit rate is among them.
int BrevantoNetworkManager::NumberAvailableNeverNetworks() const {
  int count = 0;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->ignored() || network->type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ||
        network->type() == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) {
      continue;
    }
    if (GetNetworkPriority(network->guid(), true) == PRIORITY_NEVER) ++count;
  }
  return count;
}

int BrevantoNetworkManager::NumberAvailableOverlimitNetworks() const {
  int count = 0;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->ignored() || network->type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ||
        network->type() == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST) {
      continue;
    }
    // Over-limit networks that are not used at all are left out, since
    // NumberAvailableNeverNetworks counts them already.
    if (GetNetworkPriority(network->guid(), true) != PRIORITY_NEVER && IsNetworkOverlimit(network->guid())) ++count;
  }
  return count;
}

void BrevantoNetworkManager::initializePriorities() {
  const Json::Value saved = netstore::ReadSetting(brevantosettings::PRIORITY_SETTINGS.c_str());
  // getMemberNames needs an object, so settings of another kind are skipped and priorities_ stays
  // as it is.
  if (!saved.isObject()) return;
  for (const std::string& guid : saved.getMemberNames()) {
    uint32_t priority = 0;
    if (netstore::ReadUint32(saved[guid], &priority)) priorities_[guid] = priority;
  }
}

void BrevantoNetworkManager::initializeDirectionalModes() {
  const Json::Value saved = netstore::ReadSetting(brevantosettings::NETWORK_DIRECTIONAL_SETTINGS.c_str());
  if (!saved.isObject()) return;
  for (const std::string& guid : saved.getMemberNames()) {
    const Json::Value* up = netstore::Find(saved[guid], kUp);
    const Json::Value* down = netstore::Find(saved[guid], kDown);
    NetworkDirectionalModePair modes;
    // Both directions have to be readable. An entry with just one of them is dropped whole, and
    // the guid then reads as the default pair.
    if (up && down && ReadMode(*up, &modes.upload) && ReadMode(*down, &modes.download)) directional_modes_[guid] = modes;
  }
}

void BrevantoNetworkManager::initializeAutomaticConnectionPriorityFields() {
  const Json::Value connection = netstore::ReadSetting(brevantosettings::CONNECTION_SETTINGS.c_str());
  const Json::Value* automatic = netstore::Find(connection, brevantosettings::ENABLE_AUTOMATIC_CONNECTION_PRIORITY.c_str());
  // A missing or non-boolean member counts as off.
  automatic_priority_ = automatic && automatic->isBool() && automatic->asBool();

  dynamic_connection_data_ = netstore::ReadSetting(brevantosettings::CACHED_DYNAMIC_NETWORK_DATA.c_str());
  // Checked with Find first because the non-const operator[] below would add an empty member to a
  // document that lacks it.
  if (!netstore::Find(dynamic_connection_data_, DYNAMIC_NETWORK_DATA_NETWORKS)) return;
  Json::Value* entries = &dynamic_connection_data_[DYNAMIC_NETWORK_DATA_NETWORKS];
  if (!entries->isObject()) return;
  // A time ahead of the clock is from before the clock restarted: look the network up again.
  const int64_t now = rtc::TimeMillis();
  for (const std::string& key : entries->getMemberNames()) {
    Json::Value& entry = (*entries)[key];
    int64_t last = 0;
    const Json::Value* stored = netstore::Find(entry, kLastCheck);
    // With the clock at 5000, a stored 9000 becomes 0 and a stored 4000 is kept. Entries whose
    // time is missing or unreadable are not touched.
    if (stored && netstore::ReadInt64(*stored, &last) && last > now) entry[kLastCheck] = Json::Int64(0);
  }
}

}  // namespace brevanto
