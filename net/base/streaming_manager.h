#ifndef NET_BASE_STREAMING_MANAGER_H_
#define NET_BASE_STREAMING_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "net/base/streaming_stats.h"
#include "net/windowed_filter.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "webrtc/connection_chooser.h"

namespace brevanto {

class BrevantoTransportChannel;
class FlowManager;
struct FlowMessageData;
struct RateStats;

// The peak priority-traffic rate (Mbps) over the last 15 samples, timed by its own update
// counter, with the number of samples it took.
struct PriorityRateWindow {
  static constexpr uint64_t kWindowUpdates = 15;
  WindowedFilter<double, MaxFilter<double>, uint64_t, uint64_t> filter{kWindowUpdates, 0.0, 0};
  uint32_t samples = 0;

  void Add(double mbps) {
    filter.Update(mbps, filter.GetLastUpdateTime() + 1);
    ++samples;
  }
  void Reset() {
    filter.Reset(0.0, 0);
    samples = 0;
  }
};

// Watches the user's live streams (the flows the flow table treats as priority) once a
// second. While the channel runs the Streaming bonding mode it moves the chooser to its
// Redundant sub-type when a single connection could carry the stream and the links showed
// loss or high latency in the last 15 seconds, and back to Speed after 15 quiet seconds. It
// feeds the per-stream statistics and counts the saves. One per channel, owned by the
// packet handler; runs on the engine thread "main" with the channel and the flow table.
class StreamingManager : public sigslot::has_slots<sigslot::single_threaded>, public rtc::MessageHandler {
 public:
  // The periodic update, posted to this handler on the thread that started the loop.
  static constexpr uint32_t MSG_UPDATE = 469;
  static constexpr int kUpdateMs = 1000;
  static constexpr uint32_t kCalmSeconds = 15;
  static constexpr uint32_t kMinWindowSamples = 5;
  // Mbps of priority traffic above which a second counts.
  static constexpr double kMinStreamMbps = 0.004;
  // Percent.
  static constexpr double kLossLimit = 0.5;

  StreamingManager(std::shared_ptr<BrevantoTransportChannel> channel, FlowManager* flow_manager);
  ~StreamingManager() override;
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  // Slots.
  void UpdateRates(int poll_index);
  void StopUpdating();
  void OnFlowInactive(uint64_t flow_key, uint64_t created, double outgoing_average, double received_average);
  void OnFlowsExpired(const std::vector<FlowMessageData>& flows);

  void OnMessage(rtc::Message* msg) override;

  // Queries forwarded by the packet handler.
  void Initialize() { streaming_stats_.LoadStreamingData(); }
  void ResetTotalCounts() { streaming_stats_.ResetTotalCounts(); }
  void ClearStreamingStats() { streaming_stats_.ClearStreams(); }
  bool HasActiveStreams() const { return streaming_stats_.isStreamActive(); }
  Json::Value GetStreamingStats() const { return streaming_stats_.getSessionInformation(); }
  Json::Value GetStreamingReport(bool reset) { return streaming_stats_.getReportInformation(reset); }
  void FlushPendingStats() { streaming_stats_.FlushPendingStats(); }
  // What the packet handler reports without a streaming manager.
  static Json::Value EmptyStreamingStats();

  static bool ToSpeed(uint32_t calm_seconds) { return calm_seconds > kCalmSeconds - 1; }
  static bool ToRedundant(double fastest_estimate, double stream_peak, uint32_t calm_seconds) {
    return calm_seconds < kCalmSeconds && fastest_estimate > stream_peak;
  }

  // Inspection.
  bool updating() const { return updating_; }
  uint32_t calm_seconds() const { return calm_seconds_; }
  // Rounds of statistics handed to the streaming statistics so far.
  uint32_t updates() const { return updates_; }
  const StreamingStats& streaming_stats() const { return streaming_stats_; }
  // Null when the type has no window yet.
  const PriorityRateWindow* rate_window(ConnectionChooserType type) const;

 private:
  void restartRateTracking();
  void StreamingModeAlgChooser(const RateStats& rates, ConnectionChooser* chooser);
  void updateRateWindow(const RateStats& rates, ConnectionChooserType type);
  PriorityRateWindow& WindowOf(ConnectionChooserType type);
  void updateStats(const RateStats& rates, ConnectionChooserType type);
  // Message 469 of this handler on the current thread.
  void PostUpdate(int delay_ms, const char* location);
  void ClearUpdate();

  StreamingStats streaming_stats_;
  std::shared_ptr<BrevantoTransportChannel> channel_;
  FlowManager* flow_manager_;
  std::map<ConnectionChooserType, std::unique_ptr<PriorityRateWindow>> rate_windows_;
  bool updating_ = false;
  uint32_t calm_seconds_ = kCalmSeconds;
  uint32_t last_failover_count_ = 0;
  uint32_t updates_ = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_STREAMING_MANAGER_H_
