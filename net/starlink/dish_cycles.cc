// The dish monitor's thread and its two polling cycles: status with configuration, and
// obstruction maps; the failure back-off and the end-of-cycle announcements.

#include <grpcpp/completion_queue.h>

#include <utility>

#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/stat_keys.h"

namespace brevanto {
namespace {

static const StatKeys statKeys;

constexpr char kThreadName[] = "starlink-stats";
constexpr uint64_t kProbeIntervalMs = 60000;
constexpr int32_t kFailuresBeforeBackOff = 2;
constexpr uint64_t kConfigWindowMs = 300000;

}  // namespace

StarlinkStats::StarlinkStats() = default;

StarlinkStats::~StarlinkStats() {
  stopping_.store(true);
  // A call in flight sees the flag within one wait slice and is cancelled; tasks still queued
  // end without a call. The queue is shut down only once no call can start on it.
  if (stats_thread_) stats_thread_->Stop();
  std::unique_ptr<grpc::CompletionQueue> queue;
  {
    rtc::CritScope lock(&lock_);
    queue = std::move(completion_queue_);
  }
  if (queue) {
    queue->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) {
    }
  }
  stats_thread_.reset();
}

bool StarlinkStats::EnsureThread() {
  if (stats_thread_) return true;
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  thread->SetName(kThreadName);
  if (!thread->Start()) {
    RTC_LOG(LS_ERROR) << "Failed to start Starlink stats thread";
    return false;
  }
  stats_thread_ = std::move(thread);
  return true;
}

void StarlinkStats::updateStats(const NetworkDataList& adapters) {
  RTC_LOG(LS_INFO) << "StarlinkStats::updateStats called for " << adapters.size() << " networks";
  if (dummy_stats_) {
    {
      rtc::CritScope lock(&lock_);
      network_stats_.clear();
    }
    for (const NetworkData& adapter : adapters) GenerateDummyStats(adapter.guid, dummy_show_error_);
    return;
  }
  {
    rtc::CritScope lock(&lock_);
    if (stats_fetch_in_progress_) {
      RTC_LOG(LS_INFO) << "Starlink stats fetch already in progress";
      return;
    }
  }
  if (!EnsureThread()) return;
  stats_thread_->PostTask([this, list = adapters] { RunStatsCycle(list); });
}

void StarlinkStats::updateObstructionMaps(const NetworkDataList& adapters) {
  RTC_LOG(LS_INFO) << "StarlinkStats::updateObstructionMaps for " << adapters.size() << " networks";
  if (dummy_stats_) {
    for (const NetworkData& adapter : adapters) GenerateDummyObstructionMap(adapter.guid);
    return;
  }
  {
    rtc::CritScope lock(&lock_);
    for (const NetworkData& adapter : adapters) {
      auto stats = network_stats_.find(adapter.guid);
      if (stats == network_stats_.end() || !obstruction_maps_.count(adapter.guid)) continue;
      const Json::Value& record = stats->second;
      if (!record.isObject()) continue;
      const Json::Value& alerts = record["alerts"];
      if (!alerts.isObject() || !alerts.isMember("obstruction_map_reset")) continue;
      const Json::Value& reset = alerts["obstruction_map_reset"];
      if (!reset.isObject() || !reset.isMember("value")) continue;
      const Json::Value& value = reset["value"];
      if (!value.isConvertibleTo(Json::booleanValue) || !value.asBool()) continue;
      RTC_LOG(LS_INFO) << "Dish reported obstruction_map_reset, dropping cached map for " << adapter.guid;
      obstruction_maps_.erase(adapter.guid);
    }
    if (obstruction_fetch_in_progress_) {
      RTC_LOG(LS_INFO) << "Starlink obstruction-map fetch already in progress";
      return;
    }
    obstruction_fetch_in_progress_ = true;
  }
  if (!EnsureThread()) {
    rtc::CritScope lock(&lock_);
    obstruction_fetch_in_progress_ = false;
    return;
  }
  stats_thread_->PostTask([this, list = adapters] { RunObstructionMapCycle(list); });
}

bool StarlinkStats::shouldPollInterface(const std::string& guid, uint64_t now_ms) {
  rtc::CritScope lock(&lock_);
  auto found = failure_info_.find(guid);
  if (found == failure_info_.end() || found->second.consecutive_failures < kFailuresBeforeBackOff) return true;
  const NetworkFailureInfo& info = found->second;
  if (now_ms - info.last_attempt_ms < kProbeIntervalMs) return false;
  if (info.consecutive_failures == kFailuresBeforeBackOff) {
    RTC_LOG(LS_INFO) << "Probing Starlink network " << guid << " after " << info.consecutive_failures
                     << " consecutive failures (paused-retry every " << kProbeIntervalMs / 1000 << "s)";
  }
  return true;
}

void StarlinkStats::RunStatsCycle(const NetworkDataList& adapters) {
  // A task still queued when the monitor stops ends without a call or an announcement.
  if (stopping_.load()) return;
  {
    rtc::CritScope lock(&lock_);
    stats_fetch_in_progress_ = true;
    if (!completion_queue_) completion_queue_ = std::make_unique<grpc::CompletionQueue>();
  }
  const uint64_t now = static_cast<uint64_t>(rtc::TimeMillis());
  std::unordered_map<std::string, Json::Value> gathered;
  for (const NetworkData& adapter : adapters) {
    if (stopping_.load()) break;
    if (!shouldPollInterface(adapter.guid, now)) continue;
    Json::Value record(Json::objectValue);
    record[Json::StaticString("type")] = Json::StaticString("starlink");
    const bool ok = fetchStatsFromNetwork(adapter, record);
    UpdateDishConfig(adapter, now, ok, record);
    rtc::CritScope lock(&lock_);
    NetworkFailureInfo& info = failure_info_[adapter.guid];
    info.last_attempt_ms = now;
    if (ok) {
      gathered[adapter.guid] = std::move(record);
      info.consecutive_failures = 0;
    } else {
      ++info.consecutive_failures;
      RTC_LOG(LS_WARNING) << "Failed to fetch Starlink stats for network " << adapter.guid << " (failure "
                          << info.consecutive_failures << ")";
    }
  }
  std::unique_ptr<grpc::CompletionQueue> finished;
  Dispatch target;
  {
    rtc::CritScope lock(&lock_);
    // Readers see the previous cycle's records or this one's, never a mix.
    network_stats_.swap(gathered);
    stats_fetch_in_progress_ = false;
    finished = std::move(completion_queue_);
    target = stats_ready_;
  }
  if (finished) {
    // Every call on it has delivered its event, so shutting it down leaves it empty.
    finished->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (finished->Next(&tag, &ok)) {
    }
  }
  Announce(target);
}

void StarlinkStats::UpdateDishConfig(const NetworkData& adapter, uint64_t now_ms, bool ok, Json::Value& record) {
  bool fetch = false;
  {
    rtc::CritScope lock(&lock_);
    DishConfigCache& entry = dish_config_cache_[adapter.guid];
    // A failed status poll uses up the window as well.
    if (entry.last_fetch_ms == 0 || now_ms - entry.last_fetch_ms >= kConfigWindowMs) {
      entry.last_fetch_ms = now_ms;
      fetch = ok;
    }
  }
  if (fetch) {
    DishConfigCache fetched;
    if (fetchDishConfigFromNetwork(adapter, fetched)) {
      rtc::CritScope lock(&lock_);
      DishConfigCache& entry = dish_config_cache_[adapter.guid];
      entry.enabled = fetched.enabled;
      entry.start_minutes = fetched.start_minutes;
      entry.duration_minutes = fetched.duration_minutes;
      entry.valid = true;
    }
  }
  if (!ok) return;
  rtc::CritScope lock(&lock_);
  const DishConfigCache& entry = dish_config_cache_[adapter.guid];
  if (!entry.valid) return;
  record[statKeys.sleep_schedule_enabled] = entry.enabled;
  if (!entry.enabled) return;
  record[statKeys.sleep_schedule_start_minutes] = Json::UInt(entry.start_minutes);
  record[statKeys.sleep_schedule_duration_minutes] = Json::UInt(entry.duration_minutes);
}

void StarlinkStats::RunObstructionMapCycle(const NetworkDataList& adapters) {
  Dispatch target;
  {
    rtc::CritScope lock(&lock_);
    if (stopping_.load()) {
      obstruction_fetch_in_progress_ = false;
      return;
    }
    if (!completion_queue_) completion_queue_ = std::make_unique<grpc::CompletionQueue>();
  }
  const uint64_t now = static_cast<uint64_t>(rtc::TimeMillis());
  for (const NetworkData& adapter : adapters) {
    {
      // A dish that keeps failing either poll is asked for its map once a minute at most.
      rtc::CritScope lock(&lock_);
      auto found = failure_info_.find(adapter.guid);
      if (found != failure_info_.end()) {
        const NetworkFailureInfo& info = found->second;
        const bool failing = info.consecutive_failures >= kFailuresBeforeBackOff ||
                             info.consecutive_map_failures >= kFailuresBeforeBackOff;
        if (failing && now - info.last_map_attempt_ms < kProbeIntervalMs) continue;
      }
    }
    ObstructionMapCache map;
    const bool ok = fetchObstructionMapFromNetwork(adapter, map);
    {
      rtc::CritScope lock(&lock_);
      NetworkFailureInfo& info = failure_info_[adapter.guid];
      info.last_map_attempt_ms = now;
      if (ok) {
        // The direction the dish looked in when the map was taken, from its latest record.
        auto stats = network_stats_.find(adapter.guid);
        if (stats != network_stats_.end() && stats->second.isObject()) {
          const Json::Value& record = stats->second;
          const Json::Value& azimuth = record[statKeys.boresight_azimuth_deg];
          const Json::Value& elevation = record[statKeys.boresight_elevation_deg];
          if (azimuth.isNumeric()) map.captured_az_deg = azimuth.asFloat();
          if (elevation.isNumeric()) map.captured_el_deg = elevation.asFloat();
        }
        map.captured_at_ms = rtc::TimeMillis();
        obstruction_maps_[adapter.guid] = std::move(map);
        info.consecutive_map_failures = 0;
      } else {
        // The previous map stays; the fetch logged why.
        ++info.consecutive_map_failures;
      }
    }
    if (stopping_.load()) break;
  }
  {
    rtc::CritScope lock(&lock_);
    obstruction_fetch_in_progress_ = false;
    target = maps_ready_;
  }
  Announce(target);
}

StarlinkStats::NetworkFailureInfo StarlinkStats::failureInfoFor(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = failure_info_.find(guid);
  return found == failure_info_.end() ? NetworkFailureInfo() : found->second;
}

void StarlinkStats::resetNetworkFailureInfo(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  if (failure_info_.erase(guid) > 0) RTC_LOG(LS_INFO) << "Resetting Starlink failure info for network " << guid;
}

void StarlinkStats::clearStatsForNetwork(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  if (network_stats_.erase(guid) > 0) RTC_LOG(LS_INFO) << "Clearing ISP stats for network " << guid;
  failure_info_.erase(guid);
  obstruction_maps_.erase(guid);
  dish_config_cache_.erase(guid);
}

}  // namespace brevanto
