#ifndef NET_BASE_STREAMING_STATS_H_
#define NET_BASE_STREAMING_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>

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

// The session's streaming counters.
struct OverallStreamingStats {
  uint32_t redundant_saves = 0;
  uint32_t speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t failover_saves = 0;
  bool operator==(const OverallStreamingStats& other) const = default;
};

// The statistics of the user's streams: one record per stream, the session's save totals
// and the bonding mode they ran under. This form keeps the streams in memory only (no
// stored history, no periodic report contents) and counts the calls it gets, so that the
// streaming manager's effects can be observed. Runs on "main"; no lock.
class StreamingStats {
 public:
  // Seconds within which a second speed save is not credited.
  static constexpr uint64_t kSpeedSaveQuietSeconds = 15;

  void LoadStreamingData() { ++load_calls_; }
  void ResetTotalCounts() { totals_ = OverallStreamingStats(); }
  // Forgets the ended streams.
  void ClearStreams();
  // Forgets the active streams, and takes them out of the stream total.
  void DropActive();
  bool isStreamActive() const { return active_count_ > 0; }
  uint32_t numActive() const { return active_count_; }
  // Variable minimax is recorded as speed.
  void SetBondingMode(ConnectionChooserType mode);
  // Adds the new streams of the round and merges the known ones.
  void UpdateStreamingInformation(const RateStats& rates);
  // Ends the active stream `key` with its final speeds; nothing for an unknown or ended one.
  void OnStreamEnd(const FlowStatsKeyStore& key, double upload_speed, double download_speed);
  // Credits a save to the active streams that are not stream tests.
  void UpdateSavedConnection(SaveType type);
  OverallStreamingStats GetCurrentStreamStats() const { return totals_; }
  // {"bonding_mode", "active", "streams", "priority_flow_count"}.
  Json::Value getSessionInformation() const;
  // {"streams": the ended streams not reported yet}; `reset` also reports the active ones.
  Json::Value getReportInformation(bool reset);

  // Observation.
  ConnectionChooserType bonding_mode() const { return bonding_mode_; }
  const std::map<FlowStatsKeyStore, FlowStats>& flows() const { return flows_; }
  uint32_t load_calls() const { return load_calls_; }
  uint32_t update_calls() const { return update_calls_; }

 private:
  static Json::Value StreamJson(const FlowStats& stats);

  OverallStreamingStats totals_;
  uint32_t active_count_ = 0;
  ConnectionChooserType bonding_mode_ = CHOOSER_SPEED;
  uint64_t last_speed_save_time_ = 0;
  uint32_t priority_flow_count_ = 0;
  std::map<FlowStatsKeyStore, FlowStats> flows_;
  std::set<FlowStatsKeyStore> unreported_;
  uint32_t load_calls_ = 0;
  uint32_t update_calls_ = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_STREAMING_STATS_H_
