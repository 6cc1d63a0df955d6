#ifndef NET_BASE_FLOW_MANAGER_H_
#define NET_BASE_FLOW_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "webrtc/averager.h"

namespace brevanto {

class JsonEventLogger;
class MultiFlowCodelQueue;
class Packet;
namespace packetfiltering {
class TrafficRuleFilter;
}

// What the packet optimiser may do with an outgoing packet; AssignFlow fills it in.
struct PacketOptimizationFeatures {
  bool aggregation = false;
  // 0: no header compression, 1: compress, 2: restart the flow's compression state, then compress.
  int compression = 0;
};

// The record of one removed or expired flow, for everyone that keeps state per flow.
struct FlowMessageData : public rtc::MessageData {
  packetfiltering::SocketTrackingKey tracking_key;
  uint64_t flow_key = 0;
  double outgoing_average = 0;
  double received_average = 0;
  // UTC seconds; 0 when the record was built from a packet.
  uint64_t created = 0;
  uint16_t flow_id = 0;
};

// The tunnel's flow table. Every user flow through the tunnel has one entry, keyed by the
// 64-bit flow key of its packets. Outgoing packets get the flow's 16-bit tunnel flow id and
// the next flow sequence number, so that the far end can put each flow back in order; flows
// the server starts are adopted under the id it chose. Idle and closed flows are removed
// once a second and every removal is announced, so that the channel, the optimiser, the
// queue and the application blocker can drop their own state for the flow.
//
// Owned by the packet handler. Runs on the engine thread "main" and takes no lock; the one
// deferred step (the expiry notice of ReceivedOnFlow) is posted to the calling thread.
class FlowManager {
 public:
  enum PriorityState : uint32_t {
    // Tracked; not (yet) priority.
    UNDECIDED = 0,
    // Detected as priority here and registered with the application blocker.
    DETECTED = 1,
    // Marked priority by a packet's priority flag, the classifier or the server.
    MARKED = 2,
    // No longer tracked for priority.
    EXCLUDED = 3,
  };

  // Byte counters and rate averages of one flow (or one DSCP value).
  struct FlowUsage {
    // The rate averagers; windows of 10 samples, the long ones 60, all valid from 10.
    struct Averagers {
      MovingAverager<float> incoming_rate{10, 10};
      MovingAverager<float> outgoing_rate{10, 10};
      MovingAverager<float> received_rate{10, 10};
      MovingAverager<float> outgoing_rate_long{10, 60};
      MovingAverager<float> received_rate_long{10, 60};
      MovingAverager<float> srt_rtt{10, 10};
    };

    // The averagers, made with their first use: most flows never get a rate sample.
    Averagers& averagers() {
      if (!averagers_) averagers_ = std::make_unique<Averagers>();
      return *averagers_;
    }
    const Averagers* averagers_if_any() const { return averagers_.get(); }

    uint64_t received_bytes = 0;
    uint64_t sent_bytes = 0;
    uint64_t received_bytes_since_read = 0;
    uint64_t sent_bytes_since_read = 0;
    uint64_t transport_received_bytes = 0;
    uint64_t transport_sent_bytes = 0;
    uint64_t transport_received_bytes_since_read = 0;
    uint64_t transport_sent_bytes_since_read = 0;
    // Seconds since the flow was created, as of the last priority round.
    uint64_t lifetime = 0;
    // Mbps.
    double last_valid_outgoing_average = 0;
    double last_valid_received_average = 0;

   private:
    std::unique_ptr<Averagers> averagers_;
  };

  struct FlowEntry {
    packetfiltering::SocketTrackingKey tracking_key;
    // Seconds without a packet; 30 and more means closing.
    uint16_t idle_seconds = 0;
    // 0 when no id was free at creation: the flow then travels on the default flow.
    uint16_t flow_id = 0;
    // The last flow sequence number given out.
    uint16_t sequence = 0;
    std::string app_name;
    std::string second_app_name;
    std::string hostname;
    FlowUsage usage;
    PriorityState state = UNDECIDED;
    // UTC seconds.
    uint64_t created = 0;
    uint64_t flow_key = 0;
    uint16_t remote_port = 0;
    uint8_t protocol = 0;
    rtc::IPAddress remote_address;
    bool to_tunnel_subnet = false;
    bool allowlisted = false;
    bool fixed_delay = false;
    uint8_t dscp = 0;
    bool rules_checked = false;
    uint32_t last_tcp_sequence = 0;
    bool marked_by_rule = false;
    std::string marking_reason;
    bool srt = false;
    uint8_t srt_inspections = 0;
    // Outgoing packets and retransmitted outgoing packets in the current second.
    uint32_t retransmissions = 0;
    uint32_t packets = 0;
    bool settled = false;

    // A UDP flow to port 53.
    bool silent() const { return protocol == 17 && remote_port == 53; }
  };

  // Seconds without a packet from which a flow counts as idle, and as closing.
  static constexpr uint16_t kIdleSeconds = 10;
  static constexpr uint16_t kClosingSeconds = 30;

  FlowManager();
  ~FlowManager();
  FlowManager(const FlowManager&) = delete;
  FlowManager& operator=(const FlowManager&) = delete;

  // Either may stay null.
  void SetMultiFlowCodelQueue(MultiFlowCodelQueue* queue) { codel_queue_ = queue; }
  void SetEventLogger(JsonEventLogger* logger) { event_logger_ = logger; }
  // Installs the traffic rules that carry the fixed-delay action (the rest are dropped).
  void SetTrafficRules(const Json::Value& rules);

  // Outgoing packet: writes its flow id, flow sequence number and flags. `features` may be
  // null. A packet whose payload length is 0 afterwards must be dropped by the caller.
  void AssignFlow(Packet* packet, PacketOptimizationFeatures* features);
  void AssignFlow(Packet* packet, uint64_t key, PacketOptimizationFeatures* features);
  // The next free id after the last one given out, wrapping and skipping 0; 0 when none is
  // free. The caller marks the id used.
  uint16_t GetNewFlowId();
  void InitializeDefaultFlow();
  // Takes back the last sequence number given to the key's flow (the default flow for key 0),
  // so that a packet whose send failed gets the same number again.
  void RevertFlowSequence(uint64_t key);

  // Incoming packet. Notices flows the server started; a TCP end of a flow unknown under its
  // id raises SignalFlowsExpired from a task posted to the calling thread.
  void ReceivedOnFlow(Packet* packet, bool unused);
  void NewFlowReceived(Packet* packet);
  // Marks the flow closing; its key, or 0 for an unknown id.
  uint64_t RemoteFlowExpired(uint16_t id);
  void SetFlowClosed(uint64_t key);
  // 0 for an unknown id.
  uint8_t GetFlowProtocol(uint16_t id) const;
  uint64_t GetPacketIdForFlow(uint16_t id) const;

  // Idle time. CleanIdleFlows runs once a second and removes flows idle for 30 s or closed.
  void AddFlowIdleTime(int seconds);
  void UpdateFlowIdleTime(uint64_t key, FlowEntry* entry, int seconds);
  void CleanIdleFlows(int seconds);
  // Removes every flow and restarts the id search at 1.
  void ClearAllFlows();

  // Accounts one packet to the flow of its tunnel flow id: the flow's own byte counters.
  // Packets of the default flow or of unknown ids count nowhere.
  void TrackUsage(Packet* packet, bool received, bool transport);

  // Classification steps run by the table. Until flow classification is built, only the
  // initial priority state and the state changes act.
  void InitializeAppNameMaps() {}
  void allowlistOrDenylistFlow(FlowEntry& /*entry*/) {}
  void MaybeDetectSrt(FlowEntry& /*entry*/, Packet* /*packet*/) {}
  void MaybeSampleSrtRtt(FlowEntry& /*entry*/, Packet* /*packet*/) {}
  void CleanAppsLastSent() {}
  void SetNewFlowPriority(FlowEntry& entry, Packet* packet);
  void SetFlowState(FlowEntry& entry, PriorityState state);

  // Inspection.
  const FlowEntry* GetFlowEntry(uint64_t key) const;
  const FlowEntry& default_flow() const { return default_flow_; }
  size_t size() const { return flows_.size(); }
  // Ids in use, id 0 included.
  uint32_t flow_ids_in_use() const { return ids_in_use_; }
  bool IsTracked(uint64_t key) const { return tracked_keys_.count(key) != 0; }

  // Slots run synchronously inside the raising operation.
  sigslot::signal1<const std::vector<FlowMessageData>&, sigslot::single_threaded> SignalFlowsExpired;
  // Flow id, flow key.
  sigslot::signal2<uint16_t, uint64_t, sigslot::single_threaded> SignalFlowIdle;
  // Flow key, created, outgoing average, received average.
  sigslot::signal4<uint64_t, uint64_t, double, double, sigslot::single_threaded> SignalFlowInactive;
  sigslot::signal1<uint64_t, sigslot::single_threaded> SignalPriorityFlowReceived;
  sigslot::signal1<bool, sigslot::single_threaded> SignalPriorityActive;

 private:
  friend class FlowManagerTestPeer;

  static FlowMessageData MessageDataOf(uint64_t key, const FlowEntry& entry);
  // One more flow uses `id` (never called for id 0).
  void AddIdUser(uint16_t id, uint64_t key);
  // The flow `key` no longer uses `id`: the id is free once its last user is gone, and the
  // id map forgets it only when it names this flow.
  void RemoveIdUser(uint16_t id, uint64_t key);
  void AssignDefaultFlow(Packet* packet, PacketOptimizationFeatures* features);
  // Writes the id, the next sequence number and the per-packet marks of a flow with an id.
  void AssignToEntry(Packet* packet, uint64_t key, FlowEntry& entry, PacketOptimizationFeatures* features);
  FlowEntry* CreateOutgoingEntry(Packet* packet, uint64_t key);
  void PostExpiryNotice(Packet* packet, uint64_t key);

  std::unordered_map<uint64_t, FlowEntry> flows_;
  FlowEntry default_flow_;
  // Users of each flow id; id 0 always counts as used. A flow the server started may share
  // an id with a local flow, so an id is free only when no flow uses it.
  std::vector<uint32_t> id_users_;
  uint32_t ids_in_use_ = 1;
  uint16_t last_id_ = 0;
  std::unordered_map<uint16_t, uint64_t> id_map_;
  std::unordered_set<uint64_t> tracked_keys_;
  MultiFlowCodelQueue* codel_queue_ = nullptr;
  JsonEventLogger* event_logger_ = nullptr;
  std::unique_ptr<packetfiltering::TrafficRuleFilter> traffic_filter_;
  // Protocol counters of the once-a-second summary, cleared after each pass.
  uint64_t dns_queries_sent_ = 0;
  uint64_t dns_answers_received_ = 0;
  uint64_t tcp_syns_sent_ = 0;
  uint64_t tcp_synacks_received_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace brevanto

#endif  // NET_BASE_FLOW_MANAGER_H_
