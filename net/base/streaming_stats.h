#ifndef NET_BASE_STREAMING_STATS_H_
#define NET_BASE_STREAMING_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "net/base/overall_streaming_stats.h"
#include "net/base/streaming_records.h"
#include "net/base/flow_stats.h"
#include "webrtc/connection_chooser.h"

namespace brevanto {

struct RateStats;

// What kind of save the streaming manager credits to the active streams.
enum SaveType : int {
  SpeedSave = 0,
  RedundantSave = 1,
  FailoverSave = 2,
};

// Identifies one stream; ordered by start time, then flow key (oldest stream first).
struct FlowStatsKeyStore {
  uint64_t flowId = 0;
  uint64_t startTime = 0;
  bool operator<(const FlowStatsKeyStore& other) const {
    return startTime != other.startTime ? startTime < other.startTime : flowId < other.flowId;
  }
  bool operator==(const FlowStatsKeyStore& other) const = default;
};

// The statistics of the user's streams: one record per stream, live while it runs and kept
// for a day after it ends; the session's save totals; the history of ended streams in the
// usage database (written at each flush, the last day's loaded again at start); the live
// report and the periodic report of ended streams. Owned by the streaming manager and used
// on "main" only; holds no lock.
class StreamingStats {
 public:
  // Seconds within which a second speed save is not credited.
  static constexpr uint64_t kSpeedSaveQuietSeconds = 15;
  // Ended streams are kept this long after they started, in memory and in the database.
  static constexpr uint64_t kRetentionSeconds = 86400;
  // Streams that one report carries at most.
  static constexpr uint32_t kReportedStreams = 10;

  // Loads the stored history of the last day, once.
  void LoadStreamingData();
  // Merges the streams of one round of rate statistics.
  void UpdateStreamingInformation(const RateStats& rates);
  // Ends the active stream `key` with its final speeds; nothing for an unknown or ended one.
  void OnStreamEnd(const FlowStatsKeyStore& key, double upload_speed, double download_speed);
  // Credits a save to the active streams that are not stream tests.
  void UpdateSavedConnection(SaveType type);
  // Variable minimax is recorded as speed.
  void SetBondingMode(ConnectionChooserType mode);
  // Forgets the active streams, and takes them out of the stream total.
  void DropActive();
  // Forgets the ended streams and the stored history. Records of streams that ended before
  // are still written at the next flush.
  void ClearStreams();
  void ResetTotalCounts();
  OverallStreamingStats GetCurrentStreamStats() const;
  void IncrementRedundantSaves() { ++total_redundant_saves_; }
  void IncrementSpeedSaves() { ++total_speed_saves_; }
  void IncrementUniqueSaves() { ++unique_saves_; }
  void IncrementTotalStreams() { ++total_streams_; }
  void IncrementFailoverSaves() { ++total_failover_saves_; }
  // Marks the stream saved, counting it the first time.
  void UpdateUniqueSaved(FlowStats& stream);
  bool isStreamActive() const { return active_count_ > 0; }
  uint32_t numActive() const { return active_count_; }
  bool empty() const { return flows_.empty(); }

  // The live report: {"bonding_mode", "active", "streams", "priority_flow_count"}.
  Json::Value getSessionInformation() const;
  // The active streams and the newest ended ones up to ten in all, oldest first.
  Json::Value GetFlowStatsArrayJson() const;
  static Json::Value GetFlowStatsJson(const FlowStats& stream, bool omit_remote_ip);
  // The periodic report {"streams": [...]}: the ended streams not reported yet, ten at a time;
  // with `report_all` the ten longest of those and the active ones, and the rest are dropped.
  Json::Value getReportInformation(bool report_all);

  // Maintenance steps of UpdateStreamingInformation.
  void UpdateGroupIdsAndActiveCount();
  // Drops the ended streams that started more than `max_age` seconds ago (or in the future)
  // and the ended user-priority ones; does nothing while no stream ended unless `force`.
  void RetainFlowStats(uint64_t max_age, bool force);

  // Hands the records of the streams that ended since the last flush to the database, after
  // deleting the rows older than a day, in one transaction. The engine's statistics log.
  void FlushPendingStats();

  // Inspection.
  ConnectionChooserType bonding_mode() const { return bonding_mode_; }
  const std::map<FlowStatsKeyStore, FlowStats>& flows() const { return flows_; }
  const std::set<FlowStatsKeyStore>& ended_streams() const { return ended_streams_; }
  const std::set<FlowStatsKeyStore>& unreported_streams() const { return unreported_streams_; }
  const std::vector<msgStreamingData>& pending_records() const { return pending_records_; }
  bool loaded() const { return loaded_; }

 private:
  // Forgets the stream and its key everywhere. By value: callers may pass a key of the map.
  void Erase(FlowStatsKeyStore key);

  uint32_t total_redundant_saves_ = 0;
  uint32_t total_speed_saves_ = 0;
  uint32_t unique_saves_ = 0;
  uint32_t total_streams_ = 0;
  uint32_t total_failover_saves_ = 0;
  bool loaded_ = false;
  uint32_t active_count_ = 0;
  ConnectionChooserType bonding_mode_ = CHOOSER_SPEED;
  uint64_t last_speed_save_time_ = 0;
  uint32_t priority_flow_count_ = 0;
  // Streams that ended (or came from the history) and are still kept.
  std::set<FlowStatsKeyStore> ended_streams_;
  // Ended streams not yet given out in a periodic report.
  std::set<FlowStatsKeyStore> unreported_streams_;
  // Every kept stream, active or ended.
  std::map<FlowStatsKeyStore, FlowStats> flows_;
  // Records of ended streams not yet handed to the database.
  std::vector<msgStreamingData> pending_records_;
};

}  // namespace brevanto

#endif  // NET_BASE_STREAMING_STATS_H_
