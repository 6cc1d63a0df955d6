/*
 * Runs a once-a-second loop that measures the priority streams, picks the bonding sub-type and
 * passes the results to the statistics and the channel. A poll index of 0 starts it; each round
 * then posts the next while updating_ is set or a stream is active. In Streaming mode a round goes
 * through StreamingModeAlgChooser, otherwise straight to updateStats, where both paths end. Flow
 * events arrive separately and end individual streams.
 */
#include "net/base/streaming_manager.h"

#include <utility>

#include "net/base/flow_manager.h"
#include "net/base/rate_stats.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

namespace {

constexpr char kBondingMode[] = "bonding_mode";
constexpr char kStreams[] = "streams";

}  // namespace

StreamingManager::StreamingManager(std::shared_ptr<BrevantoTransportChannel> channel, FlowManager* flow_manager)
    : channel_(std::move(channel)), flow_manager_(flow_manager) {
  if (channel_) {
    channel_->SignalStreamingRatesUpdate.connect(this, &StreamingManager::UpdateRates);
    channel_->SignalStreamingStop.connect(this, &StreamingManager::StopUpdating);
  }
  if (flow_manager_ != nullptr) {
    flow_manager_->SignalFlowInactive.connect(this, &StreamingManager::OnFlowInactive);
    flow_manager_->SignalFlowsExpired.connect(this, &StreamingManager::OnFlowsExpired);
  }
}

StreamingManager::~StreamingManager() {
  // A queued update would still point at this handler, so it is removed too. ClearUpdate sees only
  // the current thread's queue, which has to be the loop's.
  disconnect_all();
  ClearUpdate();
}

Json::Value StreamingManager::EmptyStreamingStats() {
  Json::Value stats(Json::objectValue);
  stats[kBondingMode] = SPEED_ID;
  stats[kStreams] = Json::Value(Json::arrayValue);
  return stats;
}

const PriorityRateWindow* StreamingManager::rate_window(ConnectionChooserType type) const {
  auto it = rate_windows_.find(type);
  return it == rate_windows_.end() ? nullptr : it->second.get();
}

void StreamingManager::PostUpdate(int delay_ms, const char* location) {
  rtc::Thread* thread = rtc::Thread::Current();
  if (thread == nullptr) return;
  thread->PostDelayed(webrtc::Location(location, __FILE__, __LINE__), delay_ms, this, MSG_UPDATE);
}

void StreamingManager::ClearUpdate() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, MSG_UPDATE);
}

// ---- The loop.

void StreamingManager::UpdateRates(int poll_index) {
  // Index 0 starts the loop, 1 changes nothing, and 2 or more lets it run out once no stream is
  // active. The queue is cleared before posting so that two chains of updates don't run side by
  // side.
  if (poll_index == 0 && !updating_) {
    if (streaming_stats_.isStreamActive()) return;
    restartRateTracking();
    updating_ = true;
    ClearUpdate();
    PostUpdate(0, "UpdateRates");
  }
  if (poll_index >= 2) updating_ = false;
}

void StreamingManager::StopUpdating() {
  // Has to be tested before updating_ is cleared, or a queued update could be left behind.
  if (updating_ || streaming_stats_.isStreamActive()) ClearUpdate();
  updating_ = false;
  streaming_stats_.DropActive();
}

void StreamingManager::restartRateTracking() {
  streaming_stats_.SetBondingMode(CHOOSER_SPEED);
  // Starts as if 15 calm seconds had passed, so a switch to Redundant has to wait for loss or high
  // latency.
  calm_seconds_ = kCalmSeconds;
  rate_windows_.clear();
  if (flow_manager_ != nullptr) flow_manager_->resetRates();
  if (!channel_) return;
  ConnectionChooser* chooser = channel_->GetConnectionChooser();
  if (chooser != nullptr && chooser->type == CHOOSER_STREAMING && chooser->GetEffectiveType() == CHOOSER_REDUNDANT) {
    RTC_LOG(LS_INFO) << "No traffic, switching from redundant to speed";
    chooser->SetSubType(CHOOSER_SPEED);
  }
  channel_->UpdateStreamingStats(streaming_stats_.GetCurrentStreamStats());
}

void StreamingManager::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_UPDATE) return;
  const RateStats rates = flow_manager_ != nullptr ? flow_manager_->TrackPriorityFlows() : RateStats();
  // A null channel also yields a null chooser, which is why StreamingModeAlgChooser can use
  // channel_ unchecked.
  ConnectionChooser* chooser = channel_ ? channel_->GetConnectionChooser() : nullptr;
  if (chooser == nullptr) {
    RTC_LOG(LS_ERROR) << "Null connection chooser";
  } else if (chooser->type == CHOOSER_STREAMING) {
    StreamingModeAlgChooser(rates, chooser);
  } else {
    updateStats(rates, chooser->GetEffectiveType());
  }
  // Decided after the round, which may have changed whether a stream is active. The period is 1000
  // ms plus the round's own time.
  if (updating_ || streaming_stats_.isStreamActive()) PostUpdate(kUpdateMs, "OnMessage");
}

// ---- The mode decision.

PriorityRateWindow& StreamingManager::WindowOf(ConnectionChooserType type) {
  std::unique_ptr<PriorityRateWindow>& window = rate_windows_[type];
  if (!window) window = std::make_unique<PriorityRateWindow>();
  return *window;
}

void StreamingManager::updateRateWindow(const RateStats& rates, ConnectionChooserType type) {
  PriorityRateWindow& window = WindowOf(type);
  if (rates.incoming_total > kMinStreamMbps && !rates.queue_limited) {
    window.Add(rates.incoming_total);
    return;
  }
  // One quiet or queue-limited second empties the windows of all types: four good seconds followed
  // by one at 0.003 Mbps start again from zero samples.
  for (auto& [any_type, any_window] : rate_windows_) any_window->Reset();
}

void StreamingManager::StreamingModeAlgChooser(const RateStats& rates, ConnectionChooser* chooser) {
  ConnectionChooserType type = chooser->GetEffectiveType();
  const double loss = channel_->GetMaximumLoss();
  const bool high_latency = channel_->PrimaryHighLatency();
  // A loss of 0.6 sets this to 0, while exactly 0.5 still counts as calm if latency is not high.
  // Fifteen calm rounds later it reaches 15 and ToSpeed holds; the cap keeps it there.
  calm_seconds_ = (loss > kLossLimit || high_latency) ? 0 : std::min(calm_seconds_ + 1, kCalmSeconds);
  updateRateWindow(rates, type);

  if (type == CHOOSER_REDUNDANT && ToSpeed(calm_seconds_)) {
    RTC_LOG(LS_INFO) << kCalmSeconds << " seconds without loss or high latency, switching to speed";
    WindowOf(CHOOSER_REDUNDANT).Reset();
    chooser->SetSubType(CHOOSER_SPEED);
    type = CHOOSER_SPEED;
  } else if (rates.incoming_total > kMinStreamMbps && !rates.queue_limited && type == CHOOSER_SPEED &&
             WindowOf(CHOOSER_SPEED).samples >= kMinWindowSamples) {
    const double fastest = channel_->GetFastestConnEstimate();
    const double peak = WindowOf(CHOOSER_SPEED).filter.GetBest();
    // With a peak of 6, a fastest estimate of 20 and 3 calm seconds, the chooser moves to
    // Redundant. With a peak of 25 it stays on Speed, and the round may count as a bonding save
    // instead.
    if (ToRedundant(fastest, peak, calm_seconds_)) {
      RTC_LOG(LS_INFO) << "Switching to redundant" << " loss estimate: " << loss
                       << " primary connection has high latency? " << high_latency << ", fastest est: " << fastest
                       << ", stream peak: " << peak << ", without loss = " << calm_seconds_;
      WindowOf(CHOOSER_SPEED).Reset();
      chooser->SetSubType(CHOOSER_REDUNDANT);
      type = CHOOSER_REDUNDANT;
      if (channel_->NumberActiveConnections() >= 2) streaming_stats_.UpdateSavedConnection(RedundantSave);
    } else if (channel_->isBondingSavingConnection(peak)) {
      streaming_stats_.UpdateSavedConnection(SpeedSave);
    }
  }

  const uint32_t failovers = channel_->GetNumberConnectionFailovers();
  // Several failovers within one round count as one save. The stored count also follows a drop, so
  // after 5 and then 0, a rise to 1 is noticed.
  if (failovers > last_failover_count_) streaming_stats_.UpdateSavedConnection(FailoverSave);
  last_failover_count_ = failovers;
  updateStats(rates, type);
}

void StreamingManager::updateStats(const RateStats& rates, ConnectionChooserType type) {
  ++updates_;
  // The mode is set before the round is recorded, and the channel is updated last so that it gets
  // this round's figures.
  streaming_stats_.SetBondingMode(type);
  streaming_stats_.UpdateStreamingInformation(rates);
  if (channel_) channel_->UpdateStreamingStats(streaming_stats_.GetCurrentStreamStats());
}

// ---- Flow events.

void StreamingManager::OnFlowInactive(uint64_t flow_key, uint64_t created, double outgoing_average,
                                      double received_average) {
  streaming_stats_.OnStreamEnd(FlowStatsKeyStore{flow_key, created}, outgoing_average, received_average);
}

void StreamingManager::OnFlowsExpired(const std::vector<FlowMessageData>& flows) {
  // A stream is known by its flow key and creation time, as the inactive notice gives them.
  for (const FlowMessageData& record : flows) {
    streaming_stats_.OnStreamEnd(FlowStatsKeyStore{record.flow_key, record.created}, record.outgoing_average,
                                 record.received_average);
  }
  // Sent once for the whole batch, after its last stream has ended.
  if (channel_) channel_->UpdateStreamingStats(streaming_stats_.GetCurrentStreamStats());
}

}  // namespace brevanto
