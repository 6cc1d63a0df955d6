#ifndef NET_BASE_MULTI_FLOW_CODEL_QUEUE_H_
#define NET_BASE_MULTI_FLOW_CODEL_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "net/base/codel_queue.h"
#include "net/base/packet_deque.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "webrtc/averager.h"

namespace brevanto {

class Packet;

// The outgoing queue between the tunnel device and the bonding channel. Each flow (by flow
// key) waits in a CodelQueue of its own; a deficit round robin whose quantum follows the
// tunnel's bandwidth shares the tunnel between flows, priority flows go first, flows whose
// consumer refused or failed are set aside until they are ready again. Packets are dropped
// from the largest queues when the packet pool runs short, and non-priority packets are
// dropped while priority packets wait behind a blocked transport.
//
// Threads: "tun-rx" enqueues, the packet thread dequeues, requeues and ends cycles, the flow
// table's calls come from "main". Every operation holds crit_, which is taken before the
// CodelQueue lock; the per-packet operations hold that one too for their whole run, so that
// their calls into the flow queues take no further lock. SignalReadsAvailable and SignalQueueBelowLimit are raised with
// crit_ held, on whichever thread made the call: their slots may only note the event or post it on; they must not wait
// for another thread that might call into this queue. SetTransportBlocked, SetTransportUnblocked and
// CreditFailoverBlock do their work in a task posted to the calling thread. The priority-congestion check (message 100)
// runs on the thread given to Initialize.
class MultiFlowCodelQueue : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  using PacketFilter = CodelQueue::PacketFilter;

  // What EnqueuePacket found.
  struct QueueFlags {
    bool new_queue = false;
    bool priority = false;
    // The whole queue is at or above its upper limit.
    bool over_limit = false;
    // The flow's own queue reached a byte limit of its own (flow queues have none).
    bool flow_limit = false;
    // Packets in the whole queue once this one is in, read under the same lock.
    size_t queued_packets = 0;
  };

  // Bytes enqueued and dequeued by one flow since its last ResetStats, pure TCP
  // acknowledgements not counted, and whether it met a full queue or a short pool.
  struct StreamStats {
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    bool pressure = false;
    void Add(const Packet* packet, bool out);
  };

  // The priority-congestion check.
  static constexpr uint32_t MSG_PRIORITY_CONGESTION = 100;
  static constexpr uint32_t kDefaultQuantum = 1500;
  static constexpr uint32_t kDefaultMaxDeficit = 15000;
  static constexpr uint32_t kMaxQueues = 65535;
  // An empty flow queue is removed after this many idle units.
  static constexpr uint16_t kIdleUnitsToClose = 20;

  MultiFlowCodelQueue();
  ~MultiFlowCodelQueue() override;
  MultiFlowCodelQueue(const MultiFlowCodelQueue&) = delete;
  MultiFlowCodelQueue& operator=(const MultiFlowCodelQueue&) = delete;

  // The thread that runs message 100; the end of the first dequeue cycle is now.
  void Initialize(rtc::Thread* thread);

  // `now` is the 32-bit millisecond clock (LatencyClock32) throughout.
  void EnqueuePacket(Packet* packet, QueueFlags& flags, uint32_t now);
  // Serves one flow: moves its packets to `out` (empty on entry), at most `max_packets` and
  // about `max_bytes`. `filter` (empty = none) may refuse a flow's head; that flow is set
  // aside in the blocked list and the next flow is served.
  void DequeuePackets(PacketDeque& out, uint64_t max_bytes, uint64_t max_packets, const PacketFilter& filter,
                      uint32_t now);
  // Gives packets that failed to send back to the head of their own flows, in order; they
  // leave `packets`. Those of an unknown flow stay in `packets` (logged). `pause` sets the
  // first packet's flow (the refused one) aside until UnpauseQueue.
  void RequeuePackets(PacketDeque& packets, bool pause);
  void FinishDequeueCycle(uint32_t now);
  void UnpauseQueue(uint64_t key);
  void SetFlowPriority(uint64_t key, bool priority);
  void RemoveQueue(uint64_t key);
  void ClearQueue();
  // Removes flow queues that stayed empty for 20 units or were closing, and logs a summary.
  void ClearIdleQueues(int units);
  // While the pool is short, drops the head packets of the largest queues whose heads need a
  // short size class.
  void DropPacketsFromLargestQueues();

  void SetTransportBlocked();
  void SetTransportUnblocked();
  // Credits the blocked time of a failover to priority flows, at most the caps per packet.
  void CreditFailoverBlock(uint16_t fixed_delay_cap, uint16_t cap);
  void EvaluatePriorityCongestion(uint32_t now);
  void OnMessage(rtc::Message* msg) override;

  void SetMaxRtt(uint16_t rtt) { CodelQueue::SetMaxRtt(rtt); }
  void UpdateTunnelBandwidthEstimate(uint64_t bits_per_second, uint32_t max_quantum);
  void SetEnabled(bool enabled);
  void SetQueueUpperLimit(uint32_t bytes);
  // Whether the tunnel's connection is still finding its rate; meanwhile the flow queues
  // drop only for a short pool (the upper limit still stops reads).
  void SetSenderStarting(bool starting);
  // Whether the tunnel's sender holds back for a transient of its own making (a connection's
  // round-trip probe; `lost_connection`: the resend of a lost connection's flight). The time it
  // holds counts as a stall: packets that wait through it are not judged for it; and the queue
  // it leaves is dropped from by the law's spacing alone until it is back under target. After
  // a lost connection the law first waits while the flows learn the smaller tunnel.
  void SetSenderHeld(bool held, bool lost_connection, uint32_t now);

  bool full() const;
  bool empty() const;
  size_t size() const;
  uint32_t Bytes() const;
  uint64_t TotalDropped() const;
  uint64_t NonPriorityDropped() const;
  bool HasMoreToRead(bool filtered) const;
  bool FlowHasQueuedPackets(uint64_t key) const;
  StreamStats GetStreamStats(uint64_t key) const;
  void ResetStats(uint64_t key);

  // Inspection.
  uint32_t quantum() const;
  uint32_t max_deficit() const;
  size_t NumQueues() const;
  // Packets queued for the flow.
  size_t FlowQueueSize(uint64_t key) const;
  bool transport_blocked() const;
  bool sender_starting() const;
  bool sender_held() const;
  uint32_t stall_accumulator() const;
  uint32_t blocked_accumulator() const;

  // A read list went from empty to non-empty.
  sigslot::signal0<sigslot::multi_threaded_local> SignalReadsAvailable;
  // A dequeue cycle ended with the queue back below its upper limit.
  sigslot::signal0<sigslot::multi_threaded_local> SignalQueueBelowLimit;

 private:
  // The queue of one flow. Guarded by the owner's crit_.
  struct FlowCodelQueue {
    CodelQueue queue;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    bool pressure = false;
    uint16_t idle_count = 0;
    // A TCP end was enqueued or the flow stayed idle: the queue goes when it empties.
    bool closing = false;
    bool priority = false;
    // The key waits in a read list.
    bool scheduled = false;
    bool paused = false;
    uint64_t packets_out = 0;
    int32_t deficit = 0;
    // The queue's counters as last carried into the totals.
    uint32_t seen_bytes = 0;
    uint32_t seen_packets = 0;
    uint64_t seen_dropped = 0;
  };

  // A double-ended queue of flow keys on a ring that only grows, so that scheduling
  // allocates nothing once the lists have reached their size.
  class KeyRing {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    uint64_t operator[](size_t index) const { return slots_[(head_ + index) & (slots_.size() - 1)]; }
    void push_back(uint64_t key);
    void push_front(uint64_t key);
    uint64_t pop_front();
    void clear() { head_ = size_ = 0; }

   private:
    void Grow();
    std::vector<uint64_t> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  FlowCodelQueue* FindLocked(uint64_t key) const;
  FlowCodelQueue* CreateLocked(uint64_t key);
  // Carries the flow queue's changes since the last call into the totals.
  void SyncLocked(FlowCodelQueue& flow);
  // The same after an operation that added (or, negative, removed) `bytes` in `packets`: when
  // the queue dropped nothing meanwhile, those are the changes, and the queue is asked only
  // for its drop count.
  void SyncLocked(FlowCodelQueue& flow, int64_t bytes, int64_t packets);
  void RemoveLocked(uint64_t key);
  // Puts `packets` (all of flow `key`) back at the head of its queue; false for an unknown flow.
  bool RequeueFlowLocked(uint64_t key, PacketDeque& packets, bool pause);
  CodelCreditContext CreditContextLocked(uint32_t now) const;
  // A lost connection's hold began less than CodelQueue::kSettleIntervals ago.
  bool FlowsLearningLocked(uint32_t now) const;
  void ScheduleReadForFlow(uint64_t key, bool priority, bool blocked, bool to_front);
  // The next flow to serve, taken off its list; null when there is none.
  FlowCodelQueue* GetNextReadFlow(bool filtered, uint64_t* key);
  void DropOneNonPriorityPacket();
  void PostPriorityCheckLocked(int delay_ms);
  // Runs `task` in a task posted to the calling thread (now, when the thread has no loop).
  template <class Task>
  void PostToCurrent(Task&& task);

  mutable rtc::RecursiveCriticalSection crit_;
  // Everything below is guarded by crit_.
  std::unordered_map<uint64_t, std::unique_ptr<FlowCodelQueue>> queues_;
  KeyRing normal_reads_;
  KeyRing priority_reads_;
  KeyRing blocked_reads_;
  std::set<uint64_t> paused_;
  uint32_t total_bytes_ = 0;
  uint32_t total_packets_ = 0;
  uint64_t total_dropped_ = 0;
  uint64_t non_priority_dropped_ = 0;
  uint32_t upper_limit_ = 0;
  bool over_limit_ = false;
  uint32_t max_queues_ = kMaxQueues;
  bool enabled_ = true;
  uint32_t quantum_ = kDefaultQuantum;
  uint32_t max_deficit_ = kDefaultMaxDeficit;
  uint32_t last_normal_read_time_ = 0;
  uint32_t last_priority_read_time_ = 0;
  uint32_t dequeued_this_cycle_ = 0;
  uint32_t requeued_this_cycle_ = 0;
  CumulativeMovingAverager<uint32_t> delay_average_{1};
  uint32_t delay_max_ = 0;
  bool transport_blocked_ = false;
  CodelDropState priority_drop_state_;
  bool recheck_scheduled_ = false;
  uint64_t last_victim_ = 0;
  rtc::Thread* thread_ = nullptr;
  uint32_t stall_accum_ = 0;
  uint32_t cycle_end_time_ = 0;
  bool in_cycle_ = false;
  bool blocked_in_gap_ = false;
  uint32_t blocked_since_ = 0;
  uint32_t unblocked_at_ = 0;
  uint32_t blocked_accum_ = 0;
  uint16_t fixed_delay_blocked_cap_ = 0;
  uint16_t blocked_cap_ = 0;
  uint32_t credit_until_ = 0;
  bool sender_starting_ = false;
  bool sender_held_ = false;
  // When the last hold began and how many began.
  uint32_t held_since_ = 0;
  uint32_t hold_count_ = 0;
  // The hold is a lost connection's; the flows learn the smaller tunnel since learning_since_.
  bool lost_flight_ = false;
  bool learning_ = false;
  uint32_t learning_since_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace brevanto

#endif  // NET_BASE_MULTI_FLOW_CODEL_QUEUE_H_
