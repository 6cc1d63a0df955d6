// Rate limits: the user's speed cap per network and direction, and the rate an over-limit
// network is held to, kept in memory and in the settings members "rate_limit" and
// "overlimit_rate_limit".

#include "base/jsonutil.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {
namespace {

// Two maps by guid, rate_limits_ and overlimit_rates_, hold the limits in bits per second, and 0
// stands for no entry in the getters. initializeRateLimits loads them from the settings. Each
// setter then updates the map, signals the change, schedules a network change and saves, in that
// order, so slots already see the new rate. The over-limit rate also feeds GetNetworkPriority,
// where 0 keeps an over-limit network out of use.
constexpr char kDownloadBps[] = "downloadBps";
constexpr char kUploadBps[] = "uploadBps";

// Builds the saved form for both writers, with the member names that initializeRateLimits reads
// back.
Json::Value RateLimitValue(uint32_t download_bps, uint32_t upload_bps) {
  Json::Value value(Json::objectValue);
  value[kDownloadBps] = Json::UInt(download_bps);
  value[kUploadBps] = Json::UInt(upload_bps);
  return value;
}

// A member of a rate object; a missing one, or one that is no rate, reads as 0.
uint32_t RateMember(const Json::Value& object, const char* key) {
  uint32_t rate = 0;
  const Json::Value* value = netstore::Find(object, key);
  if (!value || !netstore::ReadUint32(*value, &rate)) return 0;
  return rate;
}

}  // namespace

// The two settings are checked separately, so an unusable one does not stop the other from
// loading.
void BrevantoNetworkManager::initializeRateLimits() {
  const Json::Value rates = netstore::ReadSetting(brevantosettings::RATE_LIMIT_SETTINGS.c_str());
  if (rates.isObject()) {
    for (const std::string& guid : rates.getMemberNames()) {
      const Json::Value& value = rates[guid];
      // A bare number such as 1000000 becomes 1000000 down and 1000000 up. A value that is neither
      // an object nor a readable number adds no entry.
      uint32_t both = 0;
      if (value.isObject()) {
        rate_limits_[guid] = RateLimit{RateMember(value, kDownloadBps), RateMember(value, kUploadBps)};
      } else if (netstore::ReadUint32(value, &both)) {
        // An older form: one rate for both directions.
        rate_limits_[guid] = RateLimit{both, both};
      }
    }
  }
  const Json::Value overlimit = netstore::ReadSetting(brevantosettings::OVERLIMIT_RATE_LIMIT_SETTINGS.c_str());
  if (overlimit.isObject()) {
    for (const std::string& guid : overlimit.getMemberNames()) {
      uint32_t rate = 0;
      // An unreadable rate adds no entry, which the getter reports as 0, the same as a saved 0.
      if (netstore::ReadUint32(overlimit[guid], &rate)) overlimit_rates_[guid] = rate;
    }
  }
}

uint32_t BrevantoNetworkManager::GetNetworkRateLimitDownloadBps(const std::string& guid) const {
  auto found = rate_limits_.find(guid);
  return found == rate_limits_.end() ? 0 : found->second.download_bps;
}

uint32_t BrevantoNetworkManager::GetNetworkRateLimitUploadBps(const std::string& guid) const {
  auto found = rate_limits_.find(guid);
  return found == rate_limits_.end() ? 0 : found->second.upload_bps;
}

// A result of 0 is more than a missing number: GetNetworkPriority answers it with PRIORITY_NEVER
// once the network is over its limit.
uint32_t BrevantoNetworkManager::GetNetworkOverlimitRateLimit(const std::string& guid) const {
  auto found = overlimit_rates_.find(guid);
  return found == overlimit_rates_.end() ? 0 : found->second;
}

void BrevantoNetworkManager::SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps,
                                                    uint32_t upload_bps) {
  rate_limits_[guid] = RateLimit{download_bps, upload_bps};
  SignalNetworkRateLimitChanged(guid, download_bps, upload_bps);
  scheduleNetworkChangeSignal(false);
  netstore::WriteSettingMember(brevantosettings::RATE_LIMIT_SETTINGS.c_str(), guid,
                               RateLimitValue(download_bps, upload_bps));
}

// Gives the same rates to each guid that already has an entry in rate_limits_; a guid without one
// gets none. The settings lock is held for the whole loop, so the slots run under it, and the
// store is saved once at the end instead of once per network.
void BrevantoNetworkManager::ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  for (auto& [guid, rate] : rate_limits_) {
    rate = RateLimit{download_bps, upload_bps};
    SignalNetworkRateLimitChanged(guid, download_bps, upload_bps);
    // Looked up again on each pass, after the signal, so no reference into the settings is kept
    // while slots run.
    Json::Value& saved = (*store)[brevantosettings::RATE_LIMIT_SETTINGS];
    // A missing or malformed member is replaced by an empty object, because it can be indexed by
    // guid only as an object.
    if (!saved.isObject()) saved = Json::Value(Json::objectValue);
    saved[guid] = RateLimitValue(download_bps, upload_bps);
  }
  scheduleNetworkChangeSignal(false);
  store->save(false);
}

void BrevantoNetworkManager::SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps) {
  overlimit_rates_[guid] = bps;
  SignalNetworkOverlimitRateChanged(guid, bps);
  scheduleNetworkChangeSignal(false);
  netstore::WriteSettingMember(brevantosettings::OVERLIMIT_RATE_LIMIT_SETTINGS.c_str(), guid, Json::UInt(bps));
}

// Applies the default over-limit rate to a guid with no saved one. With force it also overwrites a
// rate the user set.
void BrevantoNetworkManager::SetDefaultNetworkLimitsFor(const std::string& guid, bool force) {
  if (!force && netstore::SettingHasMember(brevantosettings::OVERLIMIT_RATE_LIMIT_SETTINGS.c_str(), guid)) return;
  RTC_LOG(LS_INFO) << "SetDefaultNetworkLimitsFor(" << LogSafePrefix(guid) << ")";
  SetNetworkOverlimitRateLimit(guid, kDefaultOverlimitRateBps);
}

}  // namespace brevanto
