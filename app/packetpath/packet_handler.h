#ifndef APP_PACKETPATH_PACKET_HANDLER_H_
#define APP_PACKETPATH_PACKET_HANDLER_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/packetpath/batch_cost_estimator.h"
#include "app/packetpath/dns_watchdog.h"
#include "app/packetpath/packet_optimizer.h"
#include "net/base/flow_manager.h"
#include "net/base/packet_deque.h"
#include "packetfiltering/packet_service_message.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace rtc {
class IPAddress;
class Signaler;
}  // namespace rtc

namespace brevanto {

class BrevantoTransportChannel;
class StreamingManager;
class Packet;
class TunManager;

// The pump between the tunnel device and the bonding channel. User packets come out of the
// device's per-flow read queue in batches sized by the batch cost estimator, get their tunnel
// flow from the flow table, are compressed and aggregated by the optimizer and go to the
// channel; tunnel packets the channel delivers are split, restored and written to the device.
// A refused send stops reading until the channel has a usable connection again; a flow the
// channel holds back waits, paused, in the read queue. Also feeds the DNS watchdog and keeps
// the packet statistics.
//
// Runs on "main"; only OnTunReadEvent comes from other threads. `lock_` guards the two
// transport-blocked flags, the counters' reset and log, and the read event's wake-ups.
class PacketHandler : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // Wakes the read event; no component sends it.
  static constexpr uint32_t MSG_READ_TUN = 700;
  static constexpr uint32_t MSG_HOUSEKEEPING = 702;
  // An application name for a flow (AppMessageData); no component sends it.
  static constexpr uint32_t MSG_ASSIGN_APP = 704;
  // A host name for a flow (PacketServiceMessageData), from the classifier.
  static constexpr uint32_t MSG_ASSIGN_HOSTNAME = MSG_PACKET_SERVICE_HOSTNAME;

  // Read pass limits: each batch sized to about this budget, within these bounds; at most
  // so many batches and about this long per pass.
  static constexpr double kBatchBudgetUs = 1250;
  static constexpr size_t kMinBatchPackets = 8;
  static constexpr size_t kMaxBatchPackets = 128;
  static constexpr uint32_t kMaxBatchesPerPass = 16;
  static constexpr int64_t kPassBudgetUs = 5000;

  // Tunnel header marks the handler reads or sets.
  static constexpr uint32_t kBlockedTransportMark = 0x0100;

  struct AppMessageData : public rtc::MessageData {
    AppMessageData(uint64_t key, std::string name, std::string second)
        : flow_key(key), app_name(std::move(name)), second_app_name(std::move(second)) {}
    uint64_t flow_key;
    std::string app_name;
    std::string second_app_name;
  };

  // The statistics counters.
  struct Counters {
    uint64_t incoming_packets = 0;
    uint64_t outgoing_packets = 0;
    uint64_t incoming_bytes = 0;
    uint64_t outgoing_bytes = 0;
    uint64_t retries = 0;
    uint64_t dropped_out = 0;
    uint64_t read_reschedules = 0;
    uint64_t read_events = 0;
  };

  PacketHandler();
  ~PacketHandler() override;
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // Wiring, in this order, then Initialize.
  void SetTunManager(std::shared_ptr<TunManager> tun_manager);
  void SetMainThread(rtc::Thread* main_thread);
  void SetTransportChannel(std::shared_ptr<BrevantoTransportChannel> channel);
  void Initialize();
  // At exit: no read notification and no pending message is left.
  void Cleanup();
  FlowManager* GetFlowManager() { return &flow_manager_; }

  void OnConnectionAvailable(bool available);
  void ClearFlows();
  void ResetStats();
  void OnSleepResume(int seconds_asleep);
  void OnTransitionEnd(const rtc::IPAddress& before, const rtc::IPAddress& after, uint32_t window_ms,
                       const std::map<uint16_t, uint64_t>& in_flight);

  bool HasActiveStreams() const;
  Json::Value GetStreamingStats() const;
  Json::Value GetStreamingReport(bool reset) const;
  void ClearStreamingStats();
  // Hands the records of ended streams to the usage database.
  void FlushPendingStats();
  void LogStats();
  void GetStatsJson(Json::Value& stats);
  // The block seen since the last call; a block still in force is reported again next time.
  bool WasTransportBlocked();
  bool WasRemoteTransportBlocked();

  void SetEventLogger(JsonEventLogger* logger) { flow_manager_.SetEventLogger(logger); }
  void SetCompressionEnabled(bool enabled) { optimizer_.setGlobalCompressionEnabled(enabled); }
  void SetAggregationEnabled(bool enabled, uint16_t max_size) {
    optimizer_.setGlobalAggregationEnabled(enabled, max_size);
  }
  size_t CurrentReadBatchCap() const;
  void UpdateReadBatchCost(int64_t cost_us, size_t packets) { batch_cost_estimator_.AddSample(cost_us, packets); }
  void ScheduleTunRead();

  // One read pass (the read event's slot).
  void ReadTunPacket();
  // Sends one read batch; false when the transport is blocked.
  bool OnIncomingPackets(PacketDeque& batch);
  // How many packets of the flow of the batch's front packet wait behind it, in the batch and in
  // the read queue, counted up to what makes a backlog: the channel's choice sends a flow
  // without one where it arrives first.
  uint32_t FlowBacklog(const PacketDeque& batch) const;
  // Writes one delivered tunnel packet to the device.
  void OnOutgoingPacket(Packet* packet, int* error);

  void OnMessage(rtc::Message* msg) override;

  const Counters& counters() const { return counters_; }
  bool transport_blocked() const { return transport_blocked_; }
  PacketOptimizer& optimizer() { return optimizer_; }
  DnsWatchdog& dns_watchdog() { return dns_watchdog_; }
  const BatchCostEstimator& batch_cost_estimator() const { return batch_cost_estimator_; }
  // How long the last read pass took, in microseconds.
  int64_t last_read_pass_us() const { return last_read_pass_us_; }

  // Raised when DNS answers stopped coming back through the tunnel.
  sigslot::signal<> SignalDnsStuck;

 private:
  // Channel slots.
  void OnReadTransportPacket(BrevantoTransportChannel* channel, Packet* packet, int* error);
  void OnFlowsReadyToSend(const std::set<uint64_t>& keys);
  void OnPacketAggregationEnabled(bool enabled, uint16_t max_size);
  void OnPacketHeaderCompressionEnabled(bool enabled);
  void OnPacketHeaderCompressionResetFlowstate(uint16_t flow_id);
  void OnRemoteFlowExpired(uint16_t flow_id);
  void OnRemoteBackpressure(bool full, const std::vector<uint16_t>& first, const std::vector<uint16_t>& second);
  void OnTunnelEstimateChanged(uint64_t bits_per_second, size_t max_packet);
  void UpdateRtt(uint16_t rtt_ms);
  void OnSenderStartingChanged(bool starting);
  void OnSenderHeldChanged(bool held, bool lost_connection);
  void OnFailoverInProgress(uint16_t fixed_delay_cap, uint16_t cap);
  // Device and flow table slots.
  void OnTunReadEvent();
  void OnNewPriorityFlow(uint64_t key, bool user_priority, const std::string& reason);
  void OnPriorityFlowReceived(uint64_t key);
  void OnPriorityActive(bool active);
  void OnFlowsExpired(const std::vector<FlowMessageData>& flows);
  void OnFlowIdle(uint16_t flow_id, uint64_t key);
  void OnDnsStuck();

  // Under lock_: wakes the read event unless the transport is blocked.
  void WakeReadUnlessBlocked();
  void WakeRead();
  bool WriteOutgoingPacket(Packet* packet, int* error);
  void Housekeeping();
  // Whether `packet`, about to get its flow, is a query to the tunnel's DNS server.
  bool IsTunnelDnsQuery(Packet* packet) const;
  void DisconnectFromTunManager();

  std::shared_ptr<TunManager> tun_manager_;
  rtc::Thread* main_thread_ = nullptr;
  std::shared_ptr<BrevantoTransportChannel> channel_;
  PacketOptimizer optimizer_;
  DnsWatchdog dns_watchdog_;
  rtc::RecursiveCriticalSection lock_;
  Counters counters_;
  bool transport_blocked_ = false;       // guarded by lock_
  bool transport_was_blocked_ = false;  // guarded by lock_
  BatchCostEstimator batch_cost_estimator_;
  bool remote_transport_blocked_ = false;
  FlowManager flow_manager_;
  // Made with each channel; declared after the flow table, whose signals it takes.
  std::unique_ptr<StreamingManager> streaming_manager_;
  uint32_t housekeeping_period_seconds_ = 1;
  int64_t last_read_pass_us_ = 0;
  std::unique_ptr<rtc::Signaler> read_event_;
  PacketDeque read_batch_;
  PacketOptimizer::PacketBatch write_batch_;
  // DNS queries to the tunnel's server carried by each packet of the batch being sent.
  std::vector<uint32_t> dns_queries_;
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_PACKET_HANDLER_H_
