#ifndef NET_BASE_CODEL_QUEUE_H_
#define NET_BASE_CODEL_QUEUE_H_

#include <cstdint>
#include <functional>

#include "net/base/packet_deque.h"
#include "rtc_base/critical_section.h"

namespace brevanto {

class Packet;

// Time during which the tunnel could not send at all, or held its sending back for a
// transient of its own, so that a packet's sojourn is not blamed on its queue. Accumulators
// are totals in ms "as of now"; caps bound one packet's credit.
struct CodelCreditContext {
  uint32_t stall_accum = 0;
  uint32_t stall_credit_cap = 0;
  uint32_t blocked_accum = 0;
  // Cap for a packet with the fixed-delay flag; 0 = use blocked_cap.
  uint32_t fixed_delay_blocked_cap = 0;
  uint32_t blocked_cap = 0;
  // The connection that carries the queue is still finding its rate: its own window, growing
  // each round, holds the flows back, not a standing queue. The drop law waits (and starts
  // afresh afterwards); a short pool still drops.
  bool sender_starting = false;
  // The tunnel's sender holds back (or held back lately) for a transient of its own: the
  // number of holds begun, whether one lasts, and when the last one began. The queue that
  // such a hold leaves (a connection's round-trip probe, the flows' rate against the tunnel
  // that lost a connection) is not one flow's excess: each flow queue that meets a new hold
  // drops by the law's spacing alone, not at once for an old head, until its sojourn is back
  // under target once the hold is over and kSettleIntervals after it began.
  uint32_t hold_count = 0;
  bool held = false;
  uint32_t hold_start = 0;
  // A hold that came with a lost connection began less than kSettleIntervals ago: the flows
  // still send at the rate of the larger tunnel for some of their round trips. The law waits
  // as in the sender's start; dropping most of what they send meanwhile would leave their
  // receivers waiting on a gap behind a long queue for each drop.
  bool flows_learning = false;
};

// The CoDel drop law's state, for judging something other than one queue.
struct CodelDropState {
  bool dropping = false;
  uint32_t count = 0;
  uint32_t lastcount = 0;
  uint32_t drop_next = 0;
  uint32_t first_above_time = 0;
};

// now + interval / sqrt(count), truncated to whole ms.
uint32_t CodelNextDropTime(uint32_t now, uint32_t count, uint32_t interval);
// One step of the drop law on `state`; true means "drop one packet now".
bool CodelDropStep(CodelDropState& state, uint32_t now, bool above_target, bool over_interval, uint32_t interval);

// The first-in, first-out queue of one outgoing flow with the CoDel drop law (controlled
// delay) run on enqueue and dequeue. A packet's sojourn may be reduced by credits for time in
// which the tunnel could not send (CodelCreditContext), and a queue in priority mode uses
// doubled interval and target. Interval and target are class-wide, set from the tunnel's
// maximum RTT. While the context says the sender is starting, only a short pool drops.
// Packets given back after the tunnel refused them (RequeuePackets) had left the queue: the
// drop checks neither judge nor drop them, but the first packet behind them. A refused packet
// may be an aggregate of several of a flow's segments, and one drop must cost its flow one.
//
// Times are 32-bit milliseconds (LatencyClock32) passed in by the caller, compared with
// wrap-around. Used from the tunnel reader and the packet thread: every operation of every
// queue holds the one class-wide lock crit_.
class CodelQueue {
 public:
  // Answers whether the packet may leave the queue now.
  using PacketFilter = std::function<bool(const Packet*)>;
  // After a hold of the tunnel's sender, the flows' senders need a few of their round trips,
  // each a queue's sojourn longer than the tunnel's, to see the path as it is now.
  static constexpr uint32_t kSettleIntervals = 16;

  CodelQueue();
  // Releases the queued packets without counting them as dropped.
  ~CodelQueue();
  CodelQueue(const CodelQueue&) = delete;
  CodelQueue& operator=(const CodelQueue&) = delete;

  // Appends `packet` (may be null) stamped with `now` and the context's accumulators, then
  // runs the drop checks. True when an upper limit is set and has been reached.
  bool EnqueuePacket(Packet* packet, uint32_t now, const CodelCreditContext* context);
  // Runs the drop law, then moves packets from the head to `out`: up to `max_packets` in
  // `out` (counting what it held) and `max_bytes` of payload, but at least one while `out`
  // has room. False, moving nothing, when `filter` (empty = none) refuses the head.
  bool DequeuePackets(PacketDeque& out, uint64_t max_bytes, uint64_t max_packets, uint32_t now,
                      const PacketFilter& filter, const CodelCreditContext* context);
  // Puts `packets` back at the head, in their order; `packets` itself is left as it is. They
  // leave again before any packet behind them, and no drop check judges or drops them.
  void RequeuePackets(const PacketDeque& packets);
  // Removes the head packet; `counted` counts it as dropped, and then, as every drop, it takes
  // a whole fragmented datagram (see DropDatagramLocked). `reason` is for the caller.
  void PopFirstPacket(bool counted, const char* reason);
  void MaybeDropPackets(uint32_t now, const CodelCreditContext* context);
  // Whether the sojourn of the first packet not given back is above target (with more than
  // 4096 bytes queued from it on) or at least one interval (`over_interval`).
  bool AboveDropTarget(uint32_t now, const CodelCreditContext* context, bool& over_interval);
  // The head waited at least one interval, without credits.
  bool ExceedsSojournLimit(uint32_t now);
  uint32_t FrontSojourn(uint32_t now);

  void SetEnabled(bool enabled);
  bool enabled() const;
  void SetPriority(bool priority);
  void SetQueueUpperLimit(uint32_t bytes);
  bool full() const;
  bool has_space() const;
  uint32_t Bytes() const;
  size_t size() const;
  bool empty() const;
  Packet* front() const;
  bool blocked() const;
  uint64_t TotalDropped() const;
  uint32_t CurrentInterval() const;
  uint32_t CurrentTarget() const;
  // Drops every packet without counting it.
  void ClearQueue();

  // Interval = max(rtt, 100) ms, target = 6/7 of the interval; the priority values are twice
  // those. Each flow has a queue of its own, so what one flow keeps queued delays no other. An
  // inner bbr flow keeps up to about its round trip queued (its window holds two round trips
  // of its rate): at 3/7 of the interval its queue was dropped from after each of its
  // round-trip probes, and an upload over a 120-ms link lost a fifth of a second's traffic to
  // the retransmissions. A cubic flow still keeps the tunnel full after a drop: its window falls
  // to 0.7 of what it was, which is still the path's round trip when the queue held 3/7 of one.
  static void SetMaxRtt(uint16_t rtt);
  // The one lock of every queue. A caller with a lock of its own may hold this one too (after
  // its own) around a run of calls, which then re-enter it without contention.
  static const rtc::RecursiveCriticalSection& lock() { return crit_; }
  static uint32_t Interval();
  static uint32_t PriorityInterval();
  static uint32_t Target();

 private:
  uint32_t CurrentIntervalLocked() const;
  uint32_t CurrentTargetLocked() const;
  uint32_t HeadSojournLocked(uint32_t now, const CodelCreditContext* context) const;
  bool AboveDropTargetLocked(uint32_t now, const CodelCreditContext* context, bool& over_interval) const;
  void MaybeDropPacketsLocked(uint32_t now, const CodelCreditContext* context);
  // Follows the context's holds: a new one starts this queue's settling.
  void NoteHoldLocked(const CodelCreditContext* context);
  // The head packet's reference, leaving the queue.
  rtc::scoped_refptr<Packet> TakeHeadLocked();
  // Drops from the first packet not given back by RequeuePackets (see DropDatagramLocked).
  void DropJudgedLocked();
  // Drops the packet at `from`, or, when that is a later piece of a fragmented datagram (its
  // first piece left already), the first packet behind it that is not; with it go the pieces
  // of its datagram right behind it. A piece left alone would only hold the far end's
  // reassembly memory until it times out, and enough of them there make the far end drop every
  // fragmented datagram. With only later pieces from `from` on, the one at `from` goes (with
  // the rest of its datagram).
  void DropDatagramLocked(size_t from);
  // Removes the packet at `index` and its bytes from the counts.
  rtc::scoped_refptr<Packet> RemoveLocked(size_t index);

  // The one lock of every queue and of the class-wide values. A caller that has its own lock
  // (the multi-flow queue) takes that one first, never the reverse.
  static rtc::RecursiveCriticalSection crit_;
  // Guarded by crit_.
  static uint32_t INTERVAL;
  static uint32_t PRIORITY_INTERVAL;
  static uint32_t TARGET;
  static uint32_t PRIORITY_TARGET;

  // Everything below is guarded by crit_.
  PacketDeque packets_;
  uint32_t bytes_ = 0;
  bool dropping_ = false;
  uint32_t count_ = 0;
  uint32_t lastcount_ = 0;
  uint32_t drop_next_ = 0;
  // When the sojourn will have been above target for one interval; 0 = not above target.
  uint32_t first_above_time_ = 0;
  uint64_t total_dropped_ = 0;
  uint32_t upper_limit_ = 0;
  bool enabled_ = true;
  bool priority_ = false;
  bool blocked_ = false;
  // The last hold this queue met (CodelCreditContext::hold_count), and whether it still waits
  // out what that hold left.
  uint32_t hold_count_ = 0;
  bool settling_ = false;
  // The first `requeued_` packets, of `requeued_bytes_` bytes, came back by RequeuePackets.
  size_t requeued_ = 0;
  uint32_t requeued_bytes_ = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_CODEL_QUEUE_H_
