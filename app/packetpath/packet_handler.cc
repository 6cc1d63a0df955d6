/*
 * Connects the tunnel device, the transport channel, the flow table and the DNS watchdog, and
 * decides when the main loop reads from the device next. The setters wire the signals between
 * them, and SetTransportChannel has to precede Initialize, which starts the streaming manager
 * built there. The slots do not read packets themselves: they signal read_event_, which runs
 * ReadTunPacket. A blocked transport holds back some of these wake-ups, and lock_ guards that
 * state. Housekeeping re-posts itself until Cleanup removes its message.
 */
#include "app/packetpath/packet_handler.h"

#include <utility>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "net/base/streaming_manager.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/packet_service_message.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/signaler.h"
#include "settings/stat_keys.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

constexpr int kFirstHousekeepingDelayMs = 1000;
constexpr char kPacketHandlerKey[] = "packet_handler";
constexpr char kRetriesKey[] = "retries";
constexpr char kDroppedOutKey[] = "dropped_out";

}  // namespace

PacketHandler::PacketHandler() = default;

PacketHandler::~PacketHandler() {
  // No notification may reach the handler while its members go.
  disconnect_all();
  read_batch_.clear();
  write_batch_.clear();
  rtc::CritScope lock(&lock_);
  read_event_.reset();
}

// ---- Wiring

void PacketHandler::SetTunManager(std::shared_ptr<TunManager> tun_manager) {
  tun_manager_ = std::move(tun_manager);
  // A null manager only replaces the pointer; nothing is connected.
  if (!tun_manager_) return;
  tun_manager_->SignalTunReadEvent.connect(this, &PacketHandler::OnTunReadEvent);
  tun_manager_->ReadQueue().SignalReadsAvailable.connect(this, &PacketHandler::OnTunReadEvent);
  tun_manager_->SignalNewPriorityFlow.connect(this, &PacketHandler::OnNewPriorityFlow);
  flow_manager_.SignalPriorityFlowReceived.connect(this, &PacketHandler::OnPriorityFlowReceived);
  flow_manager_.SignalPriorityActive.connect(this, &PacketHandler::OnPriorityActive);
  flow_manager_.SignalFlowsExpired.connect(this, &PacketHandler::OnFlowsExpired);
  flow_manager_.SignalFlowIdle.connect(this, &PacketHandler::OnFlowIdle);
  flow_manager_.SetMultiFlowCodelQueue(&tun_manager_->ReadQueue());
  // The channel's signals report changes only. When the channel was wired first, its current
  // sender state is handed over here, or the read queue would not know it until the next change.
  if (channel_) {
    tun_manager_->ReadQueue().SetSenderStarting(channel_->sender_starting());
    tun_manager_->ReadQueue().SetSenderHeld(channel_->sender_held(), channel_->resending_lost_flight(),
                                            LatencyClock32());
  }
}

void PacketHandler::SetMainThread(rtc::Thread* main_thread) {
  main_thread_ = main_thread;
  if (!main_thread_) return;
  // This one message starts the housekeeping cycle; Housekeeping posts the following ones.
  main_thread_->PostDelayed(RTC_FROM_HERE, kFirstHousekeepingDelayMs, this, MSG_HOUSEKEEPING);
  // Declared outside the locked block so that a replaced event is destroyed on return, after lock_
  // has been released.
  std::unique_ptr<rtc::Signaler> previous;
  {
    rtc::CritScope lock(&lock_);
    previous = std::move(read_event_);
    read_event_ = std::make_unique<rtc::Signaler>(main_thread_->socketserver());
  }
  // The event is built on the main thread's socket server, so ReadTunPacket runs from that loop,
  // whichever thread raised the signal.
  read_event_->SignalEvent.connect(this, &PacketHandler::ReadTunPacket);
}

void PacketHandler::SetTransportChannel(std::shared_ptr<BrevantoTransportChannel> channel) {
  channel_ = std::move(channel);
  if (!channel_) return;
  channel_->SignalReadPacket.connect(this, &PacketHandler::OnReadTransportPacket);
  channel_->SignalConnectionAvailable.connect(this, &PacketHandler::OnConnectionAvailable);
  channel_->SignalFlowsReadyToSend.connect(this, &PacketHandler::OnFlowsReadyToSend);
  channel_->SignalPacketAggregationEnabled.connect(this, &PacketHandler::OnPacketAggregationEnabled);
  channel_->SignalPacketHeaderCompressionEnabled.connect(this, &PacketHandler::OnPacketHeaderCompressionEnabled);
  channel_->SignalPacketHeaderCompressionResetFlowstate.connect(
      this, &PacketHandler::OnPacketHeaderCompressionResetFlowstate);
  channel_->SignalRemoteFlowExpired.connect(this, &PacketHandler::OnRemoteFlowExpired);
  channel_->SignalRemoteBackpressure.connect(this, &PacketHandler::OnRemoteBackpressure);
  channel_->SignalTunnelEstimateChanged.connect(this, &PacketHandler::OnTunnelEstimateChanged);
  channel_->SignalRttUpdated.connect(this, &PacketHandler::UpdateRtt);
  channel_->SignalSenderStartingChanged.connect(this, &PacketHandler::OnSenderStartingChanged);
  channel_->SignalSenderHeldChanged.connect(this, &PacketHandler::OnSenderHeldChanged);
  channel_->SignalFailoverInProgress.connect(this, &PacketHandler::OnFailoverInProgress);
  // The channel gets pointers to members of this handler, so it works on the same flow table and
  // optimizer, and must not use them once the handler is gone.
  channel_->SetFlowManager(&flow_manager_);
  channel_->SetPacketOptimizer(&optimizer_);
  // Setting another channel builds a new streaming manager, and the one before it is destroyed.
  streaming_manager_ = std::make_unique<StreamingManager>(channel_, &flow_manager_);
}

// The streaming manager exists only after SetTransportChannel was given a channel. Without one,
// this wires just the DNS signal.
void PacketHandler::Initialize() {
  dns_watchdog_.SignalDnsStuck.connect(this, &PacketHandler::OnDnsStuck);
  if (streaming_manager_) streaming_manager_->Initialize();
}

// Passes the watchdog's signal on as the handler's own, so listeners need not know the watchdog.
void PacketHandler::OnDnsStuck() { SignalDnsStuck(); }

// Does not test tun_manager_; the caller must. The flow table's signals stay connected, as they do
// not come from the device.
void PacketHandler::DisconnectFromTunManager() {
  tun_manager_->SignalTunReadEvent.disconnect(this);
  tun_manager_->ReadQueue().SignalReadsAvailable.disconnect(this);
  tun_manager_->SignalNewPriorityFlow.disconnect(this);
}

// Has to run on the thread that holds the handler's messages, since it clears only the current
// thread's queue. The read event is kept but loses its slot, so a later WakeRead has no effect.
void PacketHandler::Cleanup() {
  flow_manager_.ClearAllFlows();
  rtc::Thread* current = rtc::Thread::Current();
  if (current) current->Clear(this, MSG_READ_TUN);
  ResetStats();
  if (read_event_) read_event_->SignalEvent.disconnect(this);
  if (tun_manager_) {
    DisconnectFromTunManager();
    tun_manager_->ClearReadQueue();
  }
  // Removes the remaining messages as well, the next housekeeping among them, which ends that
  // cycle.
  if (current) current->Clear(this);
}

// ---- Messages

void PacketHandler::OnMessage(rtc::Message* msg) {
  // The loop owns and deletes the message data after this returns.
  switch (msg->message_id) {
    // Wakes the read without looking at the transport state, unlike ScheduleTunRead.
    case MSG_READ_TUN:
      WakeRead();
      return;
    case MSG_HOUSEKEEPING:
      Housekeeping();
      return;
    // The data type is checked at run time here and in the next case. A message with no data or
    // data of another type is dropped without a log line.
    case MSG_ASSIGN_APP:
      if (auto* data = dynamic_cast<AppMessageData*>(msg->pdata))
        flow_manager_.AssignAppToFlow(data->flow_key, data->app_name, data->second_app_name);
      return;
    case MSG_ASSIGN_HOSTNAME:
      if (auto* data = dynamic_cast<PacketServiceMessageData*>(msg->pdata))
        flow_manager_.AssignHostnameToFlow(data->flowId, data->hostname);
      return;
    default:
      RTC_LOG(LS_ERROR) << "PacketHandler unknown message id " << msg->message_id;
  }
}

void PacketHandler::Housekeeping() {
  // Posted before anything else, because the early return for a detached device would otherwise
  // end the cycle. A changed period applies from this post on.
  if (main_thread_)
    main_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(housekeeping_period_seconds_ * 1000), this,
                              MSG_HOUSEKEEPING);
  SynchronizedRateTracker::UpdateRates(ProcessTime32());
  if (!tun_manager_ || tun_manager_->tunState.load() != TunManager::ATTACHED) return;
  // The counters are named from the handler's side: incoming packets are those sent on through the
  // tunnel, outgoing ones are those that came from it. This matches the sent and received order of
  // the parameters.
  dns_watchdog_.UpdateUsage(counters_.incoming_packets, counters_.outgoing_packets);
  // The table is told how many seconds to account for, so the argument has to match the time
  // between two ticks.
  flow_manager_.CleanIdleFlows(static_cast<int>(housekeeping_period_seconds_));
  WakeReadUnlessBlocked();
}

// ---- Read event

void PacketHandler::WakeRead() {
  // There is no event before SetMainThread; a wake-up asked for until then is dropped.
  if (read_event_) read_event_->Signal();
}

void PacketHandler::WakeReadUnlessBlocked() {
  // Held across the test and the signal, so the transport state cannot change between them.
  rtc::CritScope lock(&lock_);
  if (!transport_blocked_) WakeRead();
}

void PacketHandler::ScheduleTunRead() { WakeReadUnlessBlocked(); }

// Gives the minimum until the estimator has a line, so early batches stay small.
size_t PacketHandler::CurrentReadBatchCap() const {
  return batch_cost_estimator_.CapForBudget(kBatchBudgetUs, kMinBatchPackets, kMaxBatchPackets);
}

void PacketHandler::OnTunReadEvent() {
  rtc::CritScope lock(&lock_);
  ++counters_.read_events;
  // A blocked transport normally leaves the packets in the queue. When AnyEmpty reports true the
  // read is woken all the same.
  if (!transport_blocked_ || PacketManager.AnyEmpty()) WakeRead();
}

// ---- Transport state

void PacketHandler::OnConnectionAvailable(bool available) {
  rtc::CritScope lock(&lock_);
  // With the transport not blocked and no connection available there is nothing to do. The other
  // three combinations clear the block and wake the read, but the read queue is told only when a
  // connection is available.
  if (!transport_blocked_ && !available) return;
  transport_blocked_ = false;
  if (available && tun_manager_) tun_manager_->ReadQueue().SetTransportUnblocked();
  WakeRead();
}

// Returns the state seen by the previous call and stores the present one. If the transport blocks
// between two calls, the second still returns false and the third returns true, even if the block
// has been lifted by then.
bool PacketHandler::WasTransportBlocked() {
  rtc::CritScope lock(&lock_);
  return std::exchange(transport_was_blocked_, transport_blocked_);
}

// Reading clears the flag, so a block is reported to one caller only.
bool PacketHandler::WasRemoteTransportBlocked() { return std::exchange(remote_transport_blocked_, false); }

// ---- Channel slots

void PacketHandler::OnReadTransportPacket(BrevantoTransportChannel* /*channel*/, Packet* packet, int* error) {
  OnOutgoingPacket(packet, error);
}

void PacketHandler::OnFlowsReadyToSend(const std::set<uint64_t>& keys) {
  if (tun_manager_) {
    // The queues are unpaused before the wake-up, so the read that follows can already take
    // packets from them. One wake-up serves the whole set.
    for (uint64_t key : keys) tun_manager_->ReadQueue().UnpauseQueue(key);
  }
  WakeRead();
}

void PacketHandler::OnPacketAggregationEnabled(bool enabled, uint16_t max_size) {
  optimizer_.setGlobalAggregationEnabled(enabled, max_size);
}

void PacketHandler::OnPacketHeaderCompressionEnabled(bool enabled) {
  optimizer_.setGlobalCompressionEnabled(enabled);
  // Turning compression off also empties the flow table and drops queued read messages; turning it
  // on leaves both alone.
  if (enabled) return;
  flow_manager_.ClearAllFlows();
  if (rtc::Thread* current = rtc::Thread::Current()) current->Clear(this, MSG_READ_TUN);
}

void PacketHandler::OnPacketHeaderCompressionResetFlowstate(uint16_t flow_id) {
  RTC_LOG(LS_INFO) << "Resetting compression state for flow num " << flow_id;
  // The signal carries the flow number alone, so the optimizer gets 0 in place of the flow key.
  optimizer_.FlowExpired(flow_id, 0);
}

void PacketHandler::OnRemoteFlowExpired(uint16_t flow_id) {
  const uint64_t key = flow_manager_.RemoteFlowExpired(flow_id);
  // The peer names a flow by number while the read queue goes by key, so the flow table
  // translates. A key of 0 means there is no queue to remove.
  if (key != 0 && tun_manager_) tun_manager_->ReadQueue().RemoveQueue(key);
}

void PacketHandler::OnRemoteBackpressure(bool, const std::vector<uint16_t>&, const std::vector<uint16_t>&) {}

void PacketHandler::OnTunnelEstimateChanged(uint64_t bits_per_second, size_t max_packet) {
  if (tun_manager_) tun_manager_->UpdateTunnelBandwidthEstimate(bits_per_second, max_packet);
}

void PacketHandler::UpdateRtt(uint16_t rtt_ms) {
  if (tun_manager_) tun_manager_->ReadQueue().SetMaxRtt(rtt_ms);
}

void PacketHandler::OnSenderStartingChanged(bool starting) {
  if (tun_manager_) tun_manager_->ReadQueue().SetSenderStarting(starting);
}

void PacketHandler::OnSenderHeldChanged(bool held, bool lost_connection) {
  // The time comes from the same clock as in SetTunManager, so the queue can compare the two
  // stamps.
  if (tun_manager_) tun_manager_->ReadQueue().SetSenderHeld(held, lost_connection, LatencyClock32());
}

void PacketHandler::OnFailoverInProgress(uint16_t fixed_delay_cap, uint16_t cap) {
  if (tun_manager_) tun_manager_->ReadQueue().CreditFailoverBlock(fixed_delay_cap, cap);
}

// ---- Device and flow table slots

void PacketHandler::OnNewPriorityFlow(uint64_t key, bool user_priority, const std::string& reason) {
  // The request goes to the flow table first. The queue's priority is set when the table raises
  // its own signal, in OnPriorityFlowReceived.
  flow_manager_.SetPriorityFlow(key, user_priority, reason);
}

void PacketHandler::OnPriorityFlowReceived(uint64_t key) {
  if (tun_manager_) tun_manager_->ReadQueue().SetFlowPriority(key, true);
}

// The pending housekeeping message keeps its delay; the period of one second counts from the next
// time Housekeeping re-posts itself.
void PacketHandler::OnPriorityActive(bool /*active*/) { housekeeping_period_seconds_ = 1; }

// Spreads an expiry to the other holders of per-flow state: the channel knows a flow by number,
// the read queue by key and the optimizer by both. A holder left out would keep state for a flow
// that has gone. The blocker gets the whole list in one call.
void PacketHandler::OnFlowsExpired(const std::vector<FlowMessageData>& flows) {
  for (const FlowMessageData& flow : flows) {
    if (channel_) channel_->FlowExpired(flow.flow_id);
    optimizer_.FlowExpired(flow.flow_id, flow.flow_key);
    if (tun_manager_) tun_manager_->ReadQueue().RemoveQueue(flow.flow_key);
  }
  if (packetfiltering::AppBlocker::Instance) packetfiltering::AppBlocker::Instance->OnFlowsExpired(flows);
}

void PacketHandler::OnFlowIdle(uint16_t flow_id, uint64_t key) { optimizer_.FlowIdle(flow_id, key); }

// ---- Resets

void PacketHandler::ClearFlows() {
  flow_manager_.ClearAllFlows();
  // Only queued messages are withdrawn; a signal already raised on read_event_ still leads to a
  // read.
  if (rtc::Thread* current = rtc::Thread::Current()) current->Clear(this, MSG_READ_TUN);
}

void PacketHandler::ResetStats() {
  rtc::CritScope lock(&lock_);
  // Zeroing the counters requires the watchdog's Reset below, since its usage baselines were taken
  // from them and the next unsigned difference would wrap.
  counters_ = Counters();
  optimizer_.ResetStats();
  dns_watchdog_.Reset();
  if (streaming_manager_) streaming_manager_->ResetTotalCounts();
}

// Housekeeping does not tick while the device sleeps, so the missed seconds are added to the
// flows' idle time here. The watchdog starts afresh, so that queries from before the sleep do not
// count as stuck.
void PacketHandler::OnSleepResume(int seconds_asleep) {
  flow_manager_.AddFlowIdleTime(seconds_asleep);
  dns_watchdog_.Reset();
}

void PacketHandler::OnTransitionEnd(const rtc::IPAddress& before, const rtc::IPAddress& after, uint32_t window_ms,
                                    const std::map<uint16_t, uint64_t>& in_flight) {
  // The flow table's walk may add flows it finds queued; the caller's map stays as it is.
  std::map<uint16_t, uint64_t> counts = in_flight;
  flow_manager_.OnTransitionEnd(before, after, window_ms, counts);
}

// ---- Statistics

bool PacketHandler::HasActiveStreams() const { return streaming_manager_ && streaming_manager_->HasActiveStreams(); }

// Without a streaming manager the caller still gets the empty form of the statistics, whereas
// GetStreamingReport returns a JSON null in that case.
Json::Value PacketHandler::GetStreamingStats() const {
  return streaming_manager_ ? streaming_manager_->GetStreamingStats() : StreamingManager::EmptyStreamingStats();
}

Json::Value PacketHandler::GetStreamingReport(bool reset) const {
  return streaming_manager_ ? streaming_manager_->GetStreamingReport(reset) : Json::Value();
}

void PacketHandler::ClearStreamingStats() {
  if (streaming_manager_) streaming_manager_->ClearStreamingStats();
}

void PacketHandler::FlushPendingStats() {
  if (streaming_manager_) streaming_manager_->FlushPendingStats();
}

// Only the transport flag and the batch figures are read under lock_, which is released before the
// pool and the optimizer write their own lines.
void PacketHandler::LogStats() {
  RTC_LOG(LS_INFO) << "-----Packet Handler Stats-----";
  RTC_LOG(LS_INFO) << "Incoming packets: " << counters_.incoming_packets
                   << ", Outgoing packets: " << counters_.outgoing_packets
                   << ", Incoming retries: " << counters_.retries;
  RTC_LOG(LS_INFO) << "Incoming bytes: " << counters_.incoming_bytes << ", Outgoing bytes: " << counters_.outgoing_bytes
                   << ", Dropped outgoing: " << counters_.dropped_out;
  {
    rtc::CritScope lock(&lock_);
    RTC_LOG(LS_INFO) << "Transport blocked: " << transport_blocked_;
    double fixed = 0;
    double per_packet = 0;
    const bool fitted = batch_cost_estimator_.Fit(fixed, per_packet);
    // Without a fit the line is logged as zeros, and the cap printed with it is the minimum.
    if (!fitted) fixed = per_packet = 0;
    RTC_LOG(LS_INFO) << "Count tun read: " << counters_.read_events
                     << ", Count max seq read: " << counters_.read_reschedules << ", Batch cost: " << fixed
                     << " us fixed + " << per_packet << " us/packet" << (fitted ? "" : " (no fit yet)")
                     << ", batch cap: " << CurrentReadBatchCap() << " (range " << kMinBatchPackets << "-"
                     << kMaxBatchPackets << ", target " << kBatchBudgetUs << " us)";
  }
  PacketManager.LogPacketPoolStats();
  optimizer_.LogStats();
  RTC_LOG(LS_INFO) << "--------------------";
}

void PacketHandler::GetStatsJson(Json::Value& stats) {
  // Built at the first call and shared by later ones.
  static const StatKeys keys;
  Json::Value handler(Json::objectValue);
  handler[keys.packets_in] = Json::UInt64(counters_.incoming_packets);
  handler[keys.packets_out] = Json::UInt64(counters_.outgoing_packets);
  handler[keys.bytes_in] = Json::UInt64(counters_.incoming_bytes);
  handler[keys.bytes_out] = Json::UInt64(counters_.outgoing_bytes);
  handler[kRetriesKey] = Json::UInt64(counters_.retries);
  handler[kDroppedOutKey] = Json::UInt64(counters_.dropped_out);
  stats[kPacketHandlerKey] = handler;
  // Created as an array first, so the entry is an empty list rather than null when the flow table
  // has nothing to add.
  stats[keys.dscp] = Json::Value(Json::arrayValue);
  flow_manager_.GetDscpStats(stats[keys.dscp]);
}

}  // namespace brevanto
