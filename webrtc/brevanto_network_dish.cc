// Satellite-dish statistics: which networks reach a dish, when their statistics and obstruction
// maps are polled through the dish statistics producer, how results reach the per-network
// statistics, and the dish actions.

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/jsonutil.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

bool HasIPv4BestAddress(const BrevantoNetwork& network) { return network.GetBestIP().family() == AF_INET; }

}  // namespace

bool BrevantoNetworkManager::IsDishPollingEnabled() const {
  return settings::Instance()->groupFlag(brevantosettings::PRIVACY_SETTINGS,
                                         brevantosettings::ADVANCED_ISP_STATS_ENABLED);
}

NetworkDataList BrevantoNetworkManager::DishNetworkData(bool all_ipv4) const {
  NetworkDataList list;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (!HasIPv4BestAddress(*network)) continue;
    const std::string guid = network->guid();
    if (!all_ipv4 && (GetNetworkPriority(guid, true) == PRIORITY_NEVER || !IsStarlinkInterface(guid))) continue;
    NetworkData data;
    ToNetworkData(&data, *network);
    list.push_back(std::move(data));
  }
  return list;
}

void BrevantoNetworkManager::CreateStarlinkStats() {
  starlink_ = starlink_factory_ ? starlink_factory_() : std::make_unique<StarlinkStats>();
  if (!starlink_) return;
  dish_advisor_ = starlink_.get();
  rtc::Thread* thread = owner_thread_ ? owner_thread_ : rtc::Thread::Current();
  starlink_->setStatsReadyDispatch(thread, this, MSG_DISH_STATS_READY);
  starlink_->setObstructionMapReadyDispatch(thread, this, MSG_DISH_OBSTRUCTION_MAPS_READY);
}

void BrevantoNetworkManager::UpdateStarlinkStats() {
  if (!IsDishPollingEnabled()) return;
  NetworkDataList list = DishNetworkData(false);
  bool cleared = false;
  if (starlink_) {
    // Networks that are no longer polled keep no statistics.
    for (const BrevantoNetworkPtr& network : networks_) {
      if (!HasIPv4BestAddress(*network)) continue;
      const std::string guid = network->guid();
      const bool listed =
          std::any_of(list.begin(), list.end(), [&](const NetworkData& data) { return data.guid == guid; });
      if (!listed && starlink_->hasStatsForNetwork(guid)) {
        starlink_->clearStatsForNetwork(guid);
        cleared = true;
      }
    }
  }
  if (list.empty() && starlink_ && starlink_->isDummyStats()) list = DishNetworkData(true);
  if (!list.empty()) {
    if (!starlink_) CreateStarlinkStats();
    if (starlink_) {
      last_dish_stats_poll_ms_ = rtc::TimeMillis();
      starlink_->updateStats(list);
    }
  }
  if (cleared) SignalNetworkStatsChanged();
}

void BrevantoNetworkManager::UpdateStarlinkObstructionMaps() {
  if (!IsDishPollingEnabled() || !starlink_ || !IsObstructionMapInterestActive()) return;
  NetworkDataList list = DishNetworkData(false);
  if (list.empty() && starlink_->isDummyStats()) list = DishNetworkData(true);
  if (list.empty()) return;
  last_dish_maps_poll_ms_ = rtc::TimeMillis();
  starlink_->updateObstructionMaps(list);
}

void BrevantoNetworkManager::ApplyStarlinkStats() {
  if (!starlink_) return;
  const bool dummy = starlink_->isDummyStats();
  bool changed = false;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (!HasIPv4BestAddress(*network)) continue;
    const std::string guid = network->guid();
    if (!dummy && !IsStarlinkInterface(guid)) continue;
    const Json::Value stats = starlink_->getStatsForNetwork(guid);
    if (!stats.isNull()) changed |= SetNetworkIspStats(guid, stats);
  }
  if (changed) SignalNetworkStatsChanged();
}

bool BrevantoNetworkManager::SetNetworkIspStats(const std::string& guid, const Json::Value& stats) {
  Json::Value flat = stats;
  if (flat.isObject() && flat.isMember("alerts") && flat["alerts"].isObject()) {
    Json::Value& alerts = flat["alerts"];
    for (const std::string& name : alerts.getMemberNames()) {
      Json::Value& alert = alerts[name];
      if (alert.isObject() && alert.isMember("value")) alert = Json::Value(alert["value"]);
    }
  }
  return stats_.UpdateIspStatsByGuid(guid, flat);
}

void BrevantoNetworkManager::RepostDishPoll(uint32_t id, int64_t delay_ms) {
  // Before StartUpdating and after StopUpdating no chain runs, and a start begins both.
  if (!started_ || !owner_thread_) return;
  owner_thread_->Clear(this, id);
  if (delay_ms <= 0) {
    owner_thread_->Post(RTC_FROM_HERE, this, id);
  } else {
    owner_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(delay_ms), this, id);
  }
}

void BrevantoNetworkManager::MaybeTriggerStarlinkStats() {
  const int64_t since = rtc::TimeMillis() - last_dish_stats_poll_ms_;
  RepostDishPoll(MSG_POLL_DISH_STATS, since < kDishStatsViewPollMs ? kDishStatsViewPollMs - since : 0);
}

void BrevantoNetworkManager::MaybeTriggerStarlinkObstructionMaps() {
  const int64_t since = rtc::TimeMillis() - last_dish_maps_poll_ms_;
  RepostDishPoll(MSG_POLL_DISH_OBSTRUCTION_MAPS,
                 std::max<int64_t>(kDishMapsViewPollMs - since, kDishMapsMinTriggerDelayMs));
}

void BrevantoNetworkManager::SetStatsUIActive(bool active) {
  if (active == stats_ui_active_) return;
  stats_ui_active_ = active;
  RTC_LOG(LS_INFO) << "Stats UI active state changed to: " << active;
  if (active) {
    MaybeTriggerStarlinkStats();
    MaybeTriggerStarlinkObstructionMaps();
  }
}

void BrevantoNetworkManager::SetIspStatsFastPoll(bool on) {
  if (!on) {
    dish_fast_poll_deadline_ms_ = 0;
    RTC_LOG(LS_INFO) << "ISP stats fast poll disabled";
    return;
  }
  dish_fast_poll_deadline_ms_ = rtc::TimeMillis() + kDishStatsFastPollWindowMs;
  RTC_LOG(LS_INFO) << "ISP stats fast poll enabled, deadline: " << dish_fast_poll_deadline_ms_;
  RepostDishPoll(MSG_POLL_DISH_STATS, 0);
}

void BrevantoNetworkManager::SetObstructionMapInterest() {
  const int64_t now = rtc::TimeMillis();
  const int64_t previous = obstruction_interest_deadline_ms_;
  obstruction_interest_deadline_ms_ = now + kObstructionMapInterestMs;
  obstruction_maps_sent_.clear();
  if (now < previous) return;
  RTC_LOG(LS_INFO) << "Obstruction map interest active";
  RepostDishPoll(MSG_POLL_DISH_OBSTRUCTION_MAPS, 0);
}

bool BrevantoNetworkManager::IsObstructionMapInterestActive() const {
  return rtc::TimeMillis() < obstruction_interest_deadline_ms_;
}

Json::Value BrevantoNetworkManager::GetStarlinkStats(const std::string& guid) const {
  return starlink_ ? starlink_->getStatsForNetwork(guid) : Json::Value();
}

Json::Value BrevantoNetworkManager::GetStarlinkObstructionMap(const std::string& guid) const {
  return starlink_ ? starlink_->getObstructionMapForNetwork(guid) : Json::Value();
}

Json::Value BrevantoNetworkManager::GetIspActions(const std::string& guid) const {
  if (!starlink_ || !IsStarlinkInterface(guid)) return Json::Value(Json::arrayValue);
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->guid() != guid) continue;
    NetworkData data;
    ToNetworkData(&data, *network);
    return starlink_->getActionsForNetwork(data);
  }
  return Json::Value(Json::arrayValue);
}

bool BrevantoNetworkManager::PerformIspAction(const std::string& guid, const std::string& action_id,
                                              const Json::Value& value) {
  const auto network = std::find_if(networks_.begin(), networks_.end(),
                                    [&](const BrevantoNetworkPtr& n) { return n->guid() == guid; });
  if (network == networks_.end()) {
    RTC_LOG(LS_WARNING) << "PerformIspAction: unknown guid " << LogSafePrefix(guid)
                        << " action_id=" << LogSafePrefix(action_id);
    return false;
  }
  if (!starlink_ || !IsStarlinkInterface(guid)) {
    RTC_LOG(LS_WARNING) << "PerformIspAction: no producer for guid " << LogSafePrefix(guid)
                        << " action_id=" << LogSafePrefix(action_id);
    return false;
  }
  NetworkData data;
  ToNetworkData(&data, **network);
  return starlink_->performAction(data, action_id, value);
}

void BrevantoNetworkManager::SetDummyStarlink(bool enable, bool show_error) {
  if (!starlink_) CreateStarlinkStats();
  if (starlink_) starlink_->setDummyStats(enable, show_error);
  UpdateStarlinkStats();
  UpdateStarlinkObstructionMaps();
}

}  // namespace brevanto
