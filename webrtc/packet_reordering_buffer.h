#ifndef WEBRTC_PACKET_REORDERING_BUFFER_H_
#define WEBRTC_PACKET_REORDERING_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

class Packet;

// (flow id, sequence number) entries in the order they were first set, with constant-time
// look-up by flow id. Holds an index over all 65536 ids, so it allocates nothing per entry.
class FlowSequenceMap {
 public:
  using Entry = std::pair<uint16_t, uint16_t>;

  FlowSequenceMap();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Entry& operator[](size_t index) const { return entries_[index]; }
  bool Contains(uint16_t flow) const { return index_[flow] != 0; }
  // Sets the flow's number; a new flow goes last.
  void Set(uint16_t flow, uint16_t sequence);
  // True when the flow was there, and then updates its number.
  bool Update(uint16_t flow, uint16_t sequence);
  void Erase(uint16_t flow);
  // Removes the first `count` entries; the others keep their order.
  void EraseFirst(size_t count);
  void clear();

 private:
  std::vector<Entry> entries_;
  // Position in entries_ + 1 for every flow id; 0 when absent.
  std::vector<uint32_t> index_;
};

// Puts the data packets that arrive over the bonded tunnel back into the order of their flow
// sequence numbers before they go to the tunnel writer. A packet waits until the ones before
// it have come, until the gap before it is given up (wait time-out, pool pressure), or until
// the fixed-delay schedule of its flow says it is due. Keeps per flow the number to
// acknowledge to the peer and the reordering statistics.
//
// Owned by the transport channel and used only on its network thread; takes no lock. The
// recheck timers are delayed messages to itself on the calling thread.
class PacketReorderingBuffer : public rtc::MessageHandler {
 public:
  enum DeliveryReason : int {
    IN_ORDER = 0,
    WAIT_TIMEOUT = 1,
    POOL_PRESSURE = 2,
    LATE = 3,
    LATE_RECOVERED = 4,
    IGNORED = 5,
    IMMEDIATE = 6,
  };

  // Recheck of one flow; the message carries the flow id.
  static constexpr uint32_t MSG_QUEUE_CHECK = 1;
  static constexpr uint16_t kDefaultWaitTimeout = 50;
  static constexpr uint16_t kMaxWaitTimeout = 10000;
  static constexpr uint32_t kMaxDeliveriesPerPass = 25;

  // The acknowledgements for one outgoing packet: (flow id, sequence number), each flow once.
  using PendingAckList = std::vector<std::pair<uint16_t, uint16_t>>;

  PacketReorderingBuffer();
  ~PacketReorderingBuffer() override;
  PacketReorderingBuffer(const PacketReorderingBuffer&) = delete;
  PacketReorderingBuffer& operator=(const PacketReorderingBuffer&) = delete;

  // A received data packet (the buffer takes its own reference when it holds it).
  void InsertPacket(Packet* packet);
  // The peer reported that this packet will not come: the flow stops waiting for it.
  void IgnorePacket(uint16_t flow, uint16_t sequence, uint16_t connection_sequence, uint16_t now);
  // Forgets the flow; unless `discard`, its held packets are handed on in order, marked as
  // the last of an expired flow, with a null result pointer.
  void FlowExpired(uint16_t flow, bool discard);
  // The flow's consumer can take packets again.
  void OnFlowReadyToSend(uint16_t flow);
  void OnMessage(rtc::Message* msg) override;

  // Fills one outgoing packet's acknowledgements (4 bytes each; `max_bytes` 0 = no limit):
  // the current flow's live number first, then what did not fit last time, then the rest.
  // Whatever does not fit is kept for the next packet. `out` is cleared first.
  void pending_acks(PendingAckList& out, uint16_t current_flow, size_t max_bytes);
  void pending_acks(std::unordered_map<uint16_t, uint16_t>& out, uint16_t current_flow, size_t max_bytes);
  // The packet that carried the acknowledgements went out.
  void clear_pending_acks() { pending_acks_.clear(); }

  // 0 sets the default of 50 ms; values above 10000 ms are capped.
  void SetWaitTimeout(uint16_t ms);
  // Gaps are given up at once: for a tunnel whose one connection cannot resend its packets.
  void SetZeroWaitTimeout() { wait_timeout_ = 0; }
  uint16_t wait_timeout() const { return wait_timeout_; }
  // Receive fixed delay in ms, 0 = off. A change moves the schedule of every anchored flow.
  void SetFixedDelay(uint16_t ms);
  uint16_t fixed_delay() const { return fixed_delay_; }
  // Forgets every flow's fixed-delay anchor (after the computer slept).
  void ResetBaselineTimes();
  // Drops every flow and its packets, the acknowledgements and the statistics; restores the
  // default wait time-out and turns the fixed delay off. The size extremes stay.
  void Reset();

  uint64_t size() const { return size_; }
  bool hasSome() const { return size_ != 0; }
  uint64_t num_recv_packets() const { return num_recv_packets_; }
  uint16_t last_delivery_time() const { return last_delivery_time_; }
  uint64_t min_size() const { return min_size_; }
  uint64_t max_size() const { return max_size_; }
  void ResetMinMax() { min_size_ = max_size_ = size_; }
  // Writes the interval statistics and clears them.
  void LogStats();

  // Inspection.
  size_t HeldPackets(uint16_t flow) const;
  bool HasFlow(uint16_t flow) const { return flows_.count(flow) != 0; }

  // Every packet handed on; the slot writes 0 or an error number through the pointer, which
  // is null for the packets of an expired flow.
  sigslot::signal2<Packet*, int*, sigslot::single_threaded> SignalDeliverPacket;
  // Handing on a packet of the flow failed for good; raised at the end of that pass.
  sigslot::signal1<uint16_t, sigslot::single_threaded> SignalFlowExpired;
  // At the start of every pass, so that the channel can set the wait time-out.
  sigslot::signal0<sigslot::single_threaded> SignalUpdateWaitTime;

 private:
  class FlowReorderingBuffer;

  struct Figures {
    uint32_t delivered = 0;
    uint32_t ooo = 0;
    uint32_t timeout = 0;
    uint32_t pool = 0;
    uint32_t lost = 0;
    uint32_t late_recovered = 0;
    uint32_t expired = 0;
  };

  // The flow's state, or null; remembers the last flow looked up, as packets come in runs.
  FlowReorderingBuffer* FindFlow(uint16_t flow_id);
  void ProcessReorderingBuffer(uint16_t flow_id, FlowReorderingBuffer& flow, size_t held_before, uint16_t now);
  // Hands one packet on; a placeholder (length 0) is skipped and leaves the result 0.
  void DeliverPacket(uint16_t flow_id, Packet* packet, int* result, DeliveryReason reason, int32_t lateness,
                     uint16_t now);
  void RecordDeliveryStats(const Packet* packet, DeliveryReason reason, int32_t lateness, uint16_t now);
  void RecordPendingAck(uint16_t flow, uint16_t sequence);
  void PostQueueCheck(uint16_t flow_id, int delay_ms);
  void UpdateSizeExtremes();
  void ResetStats();

  std::unordered_map<uint16_t, std::unique_ptr<FlowReorderingBuffer>> flows_;
  // The last flow FindFlow found; cleared whenever a flow goes.
  uint16_t last_flow_id_ = 0;
  FlowReorderingBuffer* last_flow_ = nullptr;
  FlowSequenceMap pending_acks_;
  FlowSequenceMap pending_acks_overflow_;
  // Overflow entries taken into the current list whose flow is pending too.
  std::vector<std::pair<uint16_t, size_t>> taken_overflow_;
  uint64_t num_recv_packets_ = 0;
  uint32_t deliveries_this_pass_ = 0;
  uint16_t last_delivery_time_ = 0;
  uint16_t wait_timeout_ = kDefaultWaitTimeout;
  uint16_t fixed_delay_ = 0;
  uint64_t size_ = 0;
  uint64_t min_size_ = 0;
  uint64_t max_size_ = 0;

  // Interval statistics, cleared by LogStats.
  Figures all_;
  Figures priority_;
  uint32_t hold_sum_ = 0;
  uint32_t hold_count_ = 0;
  uint16_t hold_max_ = 0;
  uint32_t fixed_count_ = 0;
  uint32_t over_deadline_count_ = 0;
  uint32_t overrun_sum_ = 0;
  uint16_t overrun_max_ = 0;
  uint64_t max_q_ = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_PACKET_REORDERING_BUFFER_H_
