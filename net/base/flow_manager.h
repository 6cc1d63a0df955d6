#ifndef NET_BASE_FLOW_MANAGER_H_
#define NET_BASE_FLOW_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
class SubnetStore;
struct RateStats;
struct FlowServiceTables;
struct CompiledHostPattern;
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
// queue and the application blocker can drop their own state for the flow. The table also
// names flows, decides once a second which carry real-time traffic (the priority round that
// feeds the streaming manager) and keeps the byte counts per flow and per DSCP value.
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

    // One second's rates in Mbps: offered to the queue, released by it, received.
    struct Rates {
      double incoming = 0;
      double outgoing = 0;
      double received = 0;
    };

    // The averagers, made with their first use: most flows never get a rate sample.
    Averagers& averagers() {
      if (!averagers_) averagers_ = std::make_unique<Averagers>();
      return *averagers_;
    }
    const Averagers* averagers_if_any() const { return averagers_.get(); }
    Averagers* averagers_if_any() { return averagers_.get(); }

    // One sample into the averagers; the last valid averages follow the samples that carry
    // traffic (for a flow not marked priority, only once its average is above 0.004 Mbps).
    void addRateSample(const Rates& rates, bool marked);
    // The four since-last-read counters.
    void ResetLastBytes();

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
  // UDP packets of a flow looked at for an SRT handshake.
  static constexpr uint8_t kMaxSrtInspections = 12;
  // An undecided or detected flow older than this (seconds) leaves the priority round.
  static constexpr uint64_t kDecisionSeconds = 60;
  // Rate samples each averager needs before a flow is judged.
  static constexpr uint64_t kDecisionSamples = 10;
  // Per-flow rate lines per round, and the active streams above which none are written.
  static constexpr uint32_t kMaxRateLogLines = 5;
  static constexpr uint32_t kQuietRateLogStreams = 5;
  // Active streams from which the round writes its summary line.
  static constexpr uint32_t kSummaryLogStreams = 6;
  // Applications not heard from for longer than this (ms) are forgotten.
  static constexpr uint32_t kAppForgetMs = 60000;
  // Interruptions up to this long (ms) are reported as application transitions.
  static constexpr uint32_t kMaxTransitionMs = 59999;
  // Added to the transition window (ms) when looking for the applications it interrupted.
  static constexpr uint32_t kTransitionSlackMs = 3000;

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

  // ---- Accounting (flow_manager_usage.cc).
  // Accounts one packet to the flow of its tunnel flow id: the flow's byte counters, its
  // DSCP record, the protocol counters and its application's last-received time. Packets of
  // the default flow or of unknown ids count nowhere. `transport`: counted by the channel.
  void TrackUsage(Packet* packet, bool received, bool transport);
  // Appends one object per DSCP record and restarts their since-last-read counters.
  void GetDscpStats(Json::Value& array);
  void CleanAppsLastSent();
  void LogAppsLastSent() const;
  bool ShouldUpdateAppLastRecv(const std::string& name, uint8_t protocol) const;
  // A network transition ended: remembers the applications it interrupted, so that their
  // next received packet writes an "app_transition" event. `in_flight`: packets in flight
  // per tunnel flow id.
  void OnTransitionEnd(const rtc::IPAddress& before, const rtc::IPAddress& after, uint32_t window_ms,
                       std::map<uint16_t, uint64_t>& in_flight);
  void GetQueuedSendingApps(std::map<std::string, uint32_t>& apps, std::map<uint16_t, uint64_t>& in_flight,
                            uint32_t window_ms);

  // ---- Classification (flow_manager_classify.cc).
  // Installs the built-in service tables.
  void InitializeAppNameMaps();
  // Replaces the service tables; patterns are compiled here, an invalid one matches nothing.
  void SetServiceTables(const FlowServiceTables& tables);
  // Each service's hosts, in table order; a host without a service name is its own service.
  void GetDefaultStreamingServices(std::map<std::string, std::vector<std::string>>& services) const;
  void AssignAppToFlow(uint64_t key, const std::string& name, const std::string& second_name);
  void AssignHostnameToFlow(uint64_t key, const std::string& host);
  void SetPriorityFlow(uint64_t key, bool priority, const std::string& reason);

  std::string ParseHostname(const std::string& host) const;
  std::string ParseUnfriendlyAppName(const std::string& name) const;
  std::string ParseAppName(const FlowEntry& entry) const;
  std::string ParseStreamName(const FlowEntry& entry, const std::string& fallback) const;
  static std::string ParseProtocolName(const FlowEntry& entry);

  void MaybeDetectSrt(FlowEntry& entry, Packet* packet);
  void MaybeSampleSrtRtt(FlowEntry& entry, Packet* packet);

  bool DenylistDecision(const FlowEntry& entry) const;
  bool AllowlistDecision(FlowEntry& entry);
  void allowlistOrDenylistFlow(FlowEntry& entry);
  static bool IsIgnoredPort(uint16_t port);
  static bool PriorityDecision(double cv, double incoming_mean, double received_mean, uint16_t port);
  void SetNewFlowPriority(FlowEntry& entry, Packet* packet);
  void SetFlowState(FlowEntry& entry, PriorityState state);
  void SettleFlow(FlowEntry& entry);
  void UnsettleFlow(FlowEntry& entry);
  void maybeIgnore(FlowEntry& entry);

  // ---- Priority round and rates (flow_manager_priority.cc).
  // Once a second: ages, measures and judges the tracked flows and sums up the marked ones.
  RateStats TrackPriorityFlows();
  void determinePriority(FlowEntry& entry, const FlowUsage::Rates& rates, RateStats* result);
  // This second's rates of the flow; restarts what it measures.
  FlowUsage::Rates getFlowRates(FlowEntry& entry, uint64_t key, RateStats* result);
  // Restarts the rate measurement of every flow outside the tunnel subnet.
  void resetRates();

  // Inspection.
  const FlowEntry* GetFlowEntry(uint64_t key) const;
  const FlowEntry& default_flow() const { return default_flow_; }
  size_t size() const { return flows_.size(); }
  // Ids in use, id 0 included.
  uint32_t flow_ids_in_use() const { return ids_in_use_; }
  bool IsTracked(uint64_t key) const { return tracked_keys_.count(key) != 0; }
  size_t tracked_count() const { return tracked_keys_.size(); }
  const std::map<std::string, uint32_t>& apps_last_received() const { return apps_last_recv_; }
  const std::map<std::string, uint32_t>& transition_apps() const { return transition_apps_; }
  // Protocol counters of the current second: DNS queries sent, DNS answers received, TCP
  // SYNs sent, SYN-ACKs received.
  std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> protocol_counters() const {
    return {dns_queries_sent_, dns_answers_received_, tcp_syns_sent_, tcp_synacks_received_};
  }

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
  // An entry is about to go: a marked flow leaves the blocker's priority set.
  static void ForgetEntry(uint64_t key, const FlowEntry& entry);
  // The stream record of a marked flow, with this second's rates.
  void AppendStreamRecord(const FlowEntry& entry, const FlowUsage::Rates& rates, RateStats* result) const;
  void LogFlowRates(const FlowEntry& entry, uint64_t key, const FlowUsage::Rates& rates);
  FlowEntry* FindEntry(uint64_t key);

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
  // Attribute names of the allow and deny lists.
  const std::string parsed_name_attribute_ = "parsed_name";
  const std::string app_name_attribute_ = "app_name";
  // Service tables.
  std::vector<std::string> service_hosts_;
  std::vector<CompiledHostPattern> host_patterns_;
  std::unordered_map<std::string, std::string> service_names_;
  std::unique_ptr<SubnetStore> service_subnets_;
  std::map<std::string, std::set<std::string>> denylist_;
  std::map<std::string, std::set<std::string>> allowlist_;
  // Priority round.
  bool streams_were_active_ = false;
  uint32_t last_active_streams_ = 0;
  uint32_t rate_log_lines_ = 0;
  std::vector<uint64_t> round_keys_;
  // Accounting.
  std::map<uint8_t, FlowUsage> dscp_usage_;
  // Application name to its last-received time (ProcessTime32).
  std::map<std::string, uint32_t> apps_last_recv_;
  std::map<std::string, uint32_t> transition_apps_;
  rtc::IPAddress transition_before_;
  rtc::IPAddress transition_after_;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace brevanto

#endif  // NET_BASE_FLOW_MANAGER_H_
