/*
 * Puts the packets of many flows back into sequence order before handing them to
 * SignalDeliverPacket. InsertPacket passes a packet to its flow, which holds it, has it delivered
 * at once or drops it; ProcessReorderingBuffer then releases held packets from the front until one
 * has to wait, and posts a queue check to look again later. Sequence numbers and millisecond times
 * are 16 bits wide and wrap, so their differences are cut to 16 bits before they are judged. A
 * flow whose consumer fails for good is marked expired and ignored until FlowExpired removes it.
 */
#include "webrtc/packet_reordering_buffer.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "base/value_message_data.h"
#include "rtc_base/logging.h"
#include "webrtc/cricket_connection_wrapper.h"

namespace brevanto {

namespace {

// Skipped numbers are remembered for late recovery this long, and this far behind the last
// handed-on number.
constexpr uint16_t kSkippedKeepMs = 1000;
constexpr uint16_t kSkippedKeepSequences = 2048;
// A gap is given up under pool pressure only while this many packets wait behind it.
constexpr size_t kPoolPressureHeld = 3;
constexpr uint32_t kDeliverNowFlags = Packet::INNER_RETRANSMIT_PACKET | Packet::DELIVER_NOW_PACKET;

bool Later(uint16_t a, uint16_t b) { return Packet::IsUint16LaterThan(a, b); }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

// A flow's held packets, lowest sequence number first (in the wrap-around order), at most
// one per number, on a ring that only grows: holding and releasing allocates nothing once
// the flow has held its largest number of packets.
class HeldPacketRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The index must be below size(): on an empty ring there may be no slots at all, so front()
  // needs a held packet too.
  Packet* at(size_t index) const { return slots_[Slot(index)].get(); }
  Packet* front() const { return at(0); }

  rtc::scoped_refptr<Packet> pop_front() {
    rtc::scoped_refptr<Packet> packet = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return packet;
  }

  // The index of the first packet whose number is not earlier than `sequence`; `*found` when
  // that packet has the number.
  size_t LowerBound(uint16_t sequence, bool* found) const {
    *found = false;
    // A number past the last one held, the usual case for packets arriving in order, goes to the
    // end without a search. For held 10, 12 and 15, a search for 12 gives index 1 and found, and
    // 13 gives index 2 and not found.
    if (size_ == 0 || Later(sequence, at(size_ - 1)->GetFlowSequenceNumber())) return size_;
    size_t low = 0;
    size_t high = size_;
    while (low < high) {
      const size_t mid = (low + high) / 2;
      if (Later(sequence, at(mid)->GetFlowSequenceNumber())) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    *found = low < size_ && at(low)->GetFlowSequenceNumber() == sequence;
    return low;
  }

  void InsertAt(size_t index, rtc::scoped_refptr<Packet> packet) {
    // Growing comes first, because in a full ring the slot after the last is the first. The shift
    // then starts at the back, so that no packet is overwritten before it has moved.
    if (size_ == slots_.size()) Grow();
    for (size_t i = size_; i > index; --i) slots_[Slot(i)] = std::move(slots_[Slot(i - 1)]);
    slots_[Slot(index)] = std::move(packet);
    ++size_;
  }

  void EraseAt(size_t index) {
    for (size_t i = index; i + 1 < size_; ++i) slots_[Slot(i)] = std::move(slots_[Slot(i + 1)]);
    // Needed when the erased packet is the last one: nothing is moved over it then, and its
    // reference would stay.
    slots_[Slot(size_ - 1)] = nullptr;
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

 private:
  // The mask works because the slot count is a power of two, 8 doubled as needed. With 8 slots and
  // head_ at 6, index 3 is slot 9 & 7 = 1.
  size_t Slot(size_t index) const { return (head_ + index) & (slots_.size() - 1); }

  void Grow() {
    const size_t room = slots_.empty() ? 8 : slots_.size() * 2;
    std::vector<rtc::scoped_refptr<Packet>> larger(room);
    for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[Slot(i)]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<rtc::scoped_refptr<Packet>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

// ---- FlowSequenceMap.

FlowSequenceMap::FlowSequenceMap() : index_(65536, 0) {}

// A flow already listed keeps its place and gets the new number, so the entries stay in the order
// in which flows were added. index_ holds each flow's position plus one, leaving 0 for a flow that
// is absent.
void FlowSequenceMap::Set(uint16_t flow, uint16_t sequence) {
  if (Update(flow, sequence)) return;
  entries_.emplace_back(flow, sequence);
  index_[flow] = static_cast<uint32_t>(entries_.size());
}

bool FlowSequenceMap::Update(uint16_t flow, uint16_t sequence) {
  const uint32_t position = index_[flow];
  if (position == 0) return false;
  entries_[position - 1].second = sequence;
  return true;
}

void FlowSequenceMap::Erase(uint16_t flow) {
  const uint32_t position = index_[flow];
  if (position == 0) return;
  index_[flow] = 0;
  entries_.erase(entries_.begin() + (position - 1));
  // The flows behind the erased one move up. With flows 5, 9 and 7, erasing 9 puts 7 at position
  // 1, so index_[7] becomes 2.
  for (size_t i = position - 1; i < entries_.size(); ++i) index_[entries_[i].first] = static_cast<uint32_t>(i + 1);
}

void FlowSequenceMap::EraseFirst(size_t count) {
  count = std::min(count, entries_.size());
  if (count == 0) return;
  for (size_t i = 0; i < count; ++i) index_[entries_[i].first] = 0;
  entries_.erase(entries_.begin(), entries_.begin() + count);
  for (size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first] = static_cast<uint32_t>(i + 1);
}

void FlowSequenceMap::clear() {
  for (const Entry& entry : entries_) index_[entry.first] = 0;
  entries_.clear();
}

// ---- One flow.

class PacketReorderingBuffer::FlowReorderingBuffer {
 public:
  // What InsertPacket decided for a packet.
  enum class Action { HOLD, AT_ONCE, DROP };
  // The default action is DROP, so an empty return from InsertPacket discards the packet.
  struct Insertion {
    Action action = Action::DROP;
    DeliveryReason reason = IN_ORDER;
  };
  // What CheckForDeliverablePacket decided for the first held packet.
  struct Check {
    bool deliver = false;
    DeliveryReason reason = IN_ORDER;
    // -1 means no fixed-delay schedule applied; 0 and up is how many ms after its due time the
    // packet goes out. RecordDeliveryStats picks its figures by this sign.
    int32_t lateness = -1;
    bool more = false;
  };

  explicit FlowReorderingBuffer(uint16_t flow_id) : flow_id_(flow_id) {}

  bool has_flow_start() const { return flow_start_flow_id_ != 0 && flow_start_sn_ != 0; }
  uint16_t flow_start_sn() const { return flow_start_sn_; }
  bool has_baseline() const { return baseline_ingest_time_ != 0 || baseline_delivery_time_ != 0; }

  Insertion InsertPacket(Packet* packet, uint16_t fixed_delay, uint16_t now);
  Check CheckForDeliverablePacket(uint16_t now, uint16_t wait_timeout, uint16_t fixed_delay);
  // Drops the first held packet and moves past its number.
  void RemoveFirstPacketInQueue(uint16_t now);
  bool IgnorePacket(uint16_t sequence, uint16_t connection_sequence, uint16_t now);
  bool TakeSkippedSn(uint16_t sequence);
  void RecordSkippedSns(uint16_t from, uint16_t to, uint16_t now);
  void UpdateBaselineTimes(uint16_t now, const Packet* packet, uint16_t fixed_delay);
  int next_wait_delay(uint16_t now, uint16_t wait_timeout, uint16_t fixed_delay) const;
  void ResetBaselineTimes() { baseline_ingest_time_ = baseline_delivery_time_ = 0; }
  void AdjustBaselineDeliveryTime(uint16_t delta) { baseline_delivery_time_ += delta; }

  HeldPacketRing held;
  // The highest number reached without a gap, counting packets still held, so it can run ahead of
  // the last number handed on. ProcessReorderingBuffer records it as the acknowledgement.
  uint16_t last_in_order_rx_sn_ = 0;
  bool pending_queue_check_ = false;
  // Set when the consumer reports an unrecoverable error. No packet is taken or released in the
  // normal way after that, and the flow stays in the map until FlowExpired.
  bool expired_ = false;
  // SignalFlowExpired was raised for this flow.
  bool expiry_announced_ = false;
  bool priority_ = false;

 private:
  struct SkippedSn {
    uint16_t sequence;
    uint16_t time;
  };

  // Holds the packet unless its number is held already (a placeholder gives way).
  void BufferPacket(Packet* packet);
  // Moves last_in_order_rx_sn_ over the consecutive numbers held from `index` on.
  void AdvanceInOrder(size_t index);
  // The fixed-delay gate of a held packet: when it is due, and how long the schedule has run.
  void FixedDelayTimes(const Packet* packet, uint16_t now, uint16_t fixed_delay, uint16_t* due,
                       uint16_t* elapsed) const;

  const uint16_t flow_id_;
  // The number of the last packet taken off the queue, or the one before a flow's start. The next
  // expected number is one more.
  uint16_t last_rx_sn_ = 0;
  uint16_t last_delivered_tx_time_ = 0;
  // The two baselines tie a sender time to a local one: a packet ingested 40 ms after
  // baseline_ingest_time_ is due 40 ms after baseline_delivery_time_. Both at zero means there is
  // no anchor yet.
  uint16_t baseline_ingest_time_ = 0;
  uint16_t baseline_delivery_time_ = 0;
  uint16_t flow_start_sn_ = 0;
  uint16_t flow_start_flow_id_ = 0;
  uint16_t flow_start_conn_sn_ = 0;
  uint16_t flow_start_tx_time_ = 0;
  std::vector<SkippedSn> skipped_sns_;
};

// Decides what happens to an arriving packet but delivers nothing itself. The tests run in order:
// flow start, next expected number, packets marked for delivery now, a number past a gap, and last
// a late number that was skipped earlier.
PacketReorderingBuffer::FlowReorderingBuffer::Insertion PacketReorderingBuffer::FlowReorderingBuffer::InsertPacket(
    Packet* packet, uint16_t fixed_delay, uint16_t now) {
  if (packet->GetFlag(Packet::PRIORITY_PACKET)) priority_ = true;
  const uint16_t sequence = packet->GetFlowSequenceNumber();
  uint16_t expected = last_rx_sn_ + 1;
  const bool verbose = packet->IsVerbosePacket();

  if (packet->GetFlag(Packet::NEW_FLOW_PACKET)) {
    // The outer InsertPacket has already taken the start mark off later numbers, so what gets here
    // is a repeat of the start or an earlier number, and it is dropped.
    if (has_flow_start()) {
      if (verbose) {
        RTC_LOG(LS_INFO) << "Duplicate flow start, ignoring packet " << sequence << "(" << flow_id_ << "), expected "
                         << expected << ", conn sn " << packet->GetConnectionSequenceNumber() << ", redundant "
                         << packet->GetFlag(Packet::REDUNDANT_PACKET) << ", retransmit "
                         << packet->GetFlag(Packet::RETRANSMIT_PACKET);
      }
      return {};
    }
    flow_start_sn_ = sequence;
    flow_start_flow_id_ = packet->GetFlowId();
    flow_start_conn_sn_ = packet->GetConnectionSequenceNumber();
    flow_start_tx_time_ = packet->GetTxTime();
    const bool handed_on = last_rx_sn_ != 0 || last_delivered_tx_time_ != 0;
    if (handed_on && !Later(sequence, last_rx_sn_)) {
      // The start came after later numbers were handed on (it took a slower way): it is a late
      // packet. Taking it as a restart would move the flow back over what was handed on.
      packet->SetFlag(Packet::NEW_FLOW_PACKET, false);
    } else if (sequence != expected) {
      // Makes the start the next expected number: a start at 500 sets both fields to 499, and no
      // gap is seen before it.
      last_rx_sn_ = last_in_order_rx_sn_ = sequence - 1;
      expected = sequence;
    }
  }

  if (sequence == expected || packet->GetFlag(Packet::NEW_FLOW_PACKET)) {
    if (fixed_delay != 0 && packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET) &&
        (packet->GetFlag(Packet::NEW_FLOW_PACKET) || !has_baseline())) {
      // Starts the fixed-delay schedule. With now at 1000, a receive latency of 30 and a fixed
      // delay of 100, the baseline is 970 and the packet is due at 1070. The start mark set next
      // makes FixedDelayTimes use the whole delay and UpdateBaselineTimes take a new anchor.
      baseline_delivery_time_ = now - packet->GetRxLatency();
      packet->SetFlag(Packet::NEW_FLOW_PACKET, true);
    }
    if (verbose) {
      RTC_LOG(LS_INFO) << "Buffering next expected packet, packetSN = " << sequence << ", expected " << expected
                       << ", flow " << flow_id_ << ", ingest " << packet->GetIngestTime();
    }
    BufferPacket(packet);
    return {Action::HOLD, IN_ORDER};
  }

  const uint16_t tx_time = packet->GetTxTime();
  const bool time_after = tx_time >= last_delivered_tx_time_ || Later(tx_time, last_delivered_tx_time_);
  const bool seq_after = Later(sequence, last_rx_sn_);
  if (verbose) {
    RTC_LOG(LS_INFO) << "Packet " << sequence << "(" << flow_id_ << "): timeAfter = " << time_after << " (tx "
                     << tx_time << ", last tx " << last_delivered_tx_time_ << "), seqAfter = " << seq_after
                     << " (last_rx_sn " << last_rx_sn_ << "), redundant " << packet->GetFlag(Packet::REDUNDANT_PACKET)
                     << ", retransmit " << packet->GetFlag(Packet::RETRANSMIT_PACKET);
  }

  if (seq_after && (packet->GetFlags() & kDeliverNowFlags) != 0) {
    // The packet goes out ahead of its turn, so a placeholder takes its place in the queue.
    // Without one the flow would later wait for a number that has already been delivered.
    IgnorePacket(sequence, packet->GetConnectionSequenceNumber(), now);
    return {Action::AT_ONCE, IGNORED};
  }
  if ((time_after && seq_after) || (last_delivered_tx_time_ == 0 && last_rx_sn_ == 0)) {
    if (verbose) {
      RTC_LOG(LS_INFO) << "Inserting packet " << sequence << "(" << flow_id_ << "), conn sn "
                       << packet->GetConnectionSequenceNumber();
    }
    BufferPacket(packet);
    return {Action::HOLD, IN_ORDER};
  }
  // A later number sent before the last handed-on packet, or the last handed-on number again.
  if (seq_after || sequence == last_rx_sn_) return {};
  // A skipped number is taken off the list when it is used, so a second late copy is dropped.
  if (TakeSkippedSn(sequence)) {
    if (verbose) RTC_LOG(LS_INFO) << "Delivering late recovered packet " << sequence << "(" << flow_id_ << ")";
    last_delivered_tx_time_ = tx_time;
    return {Action::AT_ONCE, LATE_RECOVERED};
  }
  return {};
}

void PacketReorderingBuffer::FlowReorderingBuffer::BufferPacket(Packet* packet) {
  bool found = false;
  const size_t index = held.LowerBound(packet->GetFlowSequenceNumber(), &found);
  if (found) {
    if (held.at(index)->GetLength() != 0) return;
    held.EraseAt(index);
  }
  held.InsertAt(index, rtc::scoped_refptr<Packet>(packet));
  AdvanceInOrder(index);
}

// With last_in_order_rx_sn_ at 10 and 11, 12 and 14 held, it moves to 12. The cast matters at the
// wrap: 65535 + 1 is an int of 65536 and would never equal 0.
void PacketReorderingBuffer::FlowReorderingBuffer::AdvanceInOrder(size_t index) {
  while (index < held.size() &&
         held.at(index)->GetFlowSequenceNumber() == static_cast<uint16_t>(last_in_order_rx_sn_ + 1)) {
    ++last_in_order_rx_sn_;
    ++index;
  }
}

// With a baseline of ingest 2000 and delivery 2100, a packet ingested at 2040 is due after 40 ms;
// at 2130 only 30 have passed, so it waits 10 more. A packet with the start mark is due after the
// whole fixed delay.
void PacketReorderingBuffer::FlowReorderingBuffer::FixedDelayTimes(const Packet* packet, uint16_t now,
                                                                   uint16_t fixed_delay, uint16_t* due,
                                                                   uint16_t* elapsed) const {
  *due = packet->GetFlag(Packet::NEW_FLOW_PACKET)
             ? fixed_delay
             : static_cast<uint16_t>(packet->GetIngestTime() - baseline_ingest_time_);
  *elapsed = static_cast<uint16_t>(now - baseline_delivery_time_);
}

PacketReorderingBuffer::FlowReorderingBuffer::Check
PacketReorderingBuffer::FlowReorderingBuffer::CheckForDeliverablePacket(uint16_t now, uint16_t wait_timeout,
                                                                        uint16_t fixed_delay) {
  Check check;
  if (held.empty()) return check;
  Packet* packet = held.front();
  const uint16_t sequence = packet->GetFlowSequenceNumber();
  const bool fixed = fixed_delay != 0 && packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET);
  if (fixed) {
    uint16_t due = 0;
    uint16_t elapsed = 0;
    FixedDelayTimes(packet, now, fixed_delay, &due, &elapsed);
    if (elapsed < due) {
      // Even ahead of the schedule a packet is not kept longer than the fixed delay after it
      // arrived, which bounds the wait when the baseline is too late. It then counts as on time,
      // with lateness 0.
      if (static_cast<uint16_t>(now - packet->GetRxTime()) < fixed_delay) return check;
      check.lateness = 0;
    } else {
      check.lateness = elapsed - due;
    }
  }
  if (sequence == last_rx_sn_) {
    RTC_LOG(LS_WARNING) << "Have packet " << sequence << " in the queue, but already delivered " << last_rx_sn_
                        << ", last tx " << last_delivered_tx_time_ << ", now " << now << ", tx " << packet->GetTxTime();
    held.pop_front();
    check.more = !held.empty();
    return check;
  }
  check.more = held.size() >= 2;
  if (Later(sequence, last_rx_sn_)) {
    if (sequence == static_cast<uint16_t>(last_rx_sn_ + 1)) {
      last_delivered_tx_time_ = packet->GetTxTime();
      UpdateBaselineTimes(now, packet, fixed_delay);
      check.deliver = true;
      check.reason = IN_ORDER;
      return check;
    }
    const uint16_t waited = now - packet->GetRxTime();
    // A fixed-delay packet gets this far only when it is due, so it does not wait for the gap as
    // well.
    if (waited >= wait_timeout || fixed) {
      if (packet->IsVerbosePacket()) {
        RTC_LOG(LS_INFO) << "Delivering packet " << sequence << " past gap: fixedDelayDue = " << fixed << ", waited "
                         << waited << ", wait timeout " << wait_timeout;
      }
      check.deliver = true;
      check.reason = WAIT_TIMEOUT;
      return check;
    }
    // Packets of any size wait behind a gap (an IP datagram's fragments are of two), so
    // pressure on any class gives it up, whatever the class of the first packet held.
    if (held.size() >= kPoolPressureHeld && PacketManager.AnyEmpty()) {
      check.deliver = true;
      check.reason = POOL_PRESSURE;
      return check;
    }
    check.more = false;
    return check;
  }
  RTC_LOG(LS_INFO) << "Have packet " << sequence << "(" << packet->GetConnectionSequenceNumber() << "), tx "
                   << packet->GetTxTime() << ", rx " << packet->GetRxTime()
                   << " at the front of queue, last_rx_sn: " << last_rx_sn_ << ", last tx " << last_delivered_tx_time_
                   << ", now " << now;
  check.deliver = true;
  check.reason = LATE;
  check.lateness = -1;
  return check;
}

void PacketReorderingBuffer::FlowReorderingBuffer::RemoveFirstPacketInQueue(uint16_t now) {
  if (held.empty()) return;
  const uint16_t sequence = held.front()->GetFlowSequenceNumber();
  held.pop_front();
  const uint16_t previous = last_rx_sn_;
  last_rx_sn_ = sequence;
  // After 10, with 13, 14 and 16 held, removing 13 sets last_rx_sn_ to 13 and last_in_order_rx_sn_
  // to 14, and 11 and 12 are remembered as skipped.
  if (Later(sequence, last_in_order_rx_sn_)) {
    last_in_order_rx_sn_ = sequence;
    AdvanceInOrder(0);
  }
  if (Later(last_rx_sn_, previous)) RecordSkippedSns(previous, last_rx_sn_, now);
}

// Fills a number that will not come through the queue with an empty packet, so the numbers behind
// it count as in order. DeliverPacket passes nothing on for length 0, and the placeholder is then
// removed like a delivered packet. False means the number is already past or the pool gave no
// packet.
bool PacketReorderingBuffer::FlowReorderingBuffer::IgnorePacket(uint16_t sequence, uint16_t connection_sequence,
                                                                uint16_t now) {
  if (!Later(sequence, last_rx_sn_)) return false;
  bool found = false;
  const size_t index = held.LowerBound(sequence, &found);
  if (!found) {
    rtc::scoped_refptr<Packet> placeholder(PacketManager.GetPacket(0));
    if (!placeholder) return false;
    placeholder->SetFlowId(flow_id_);
    placeholder->SetFlowSequenceNumber(sequence);
    placeholder->SetConnectionSequenceNumber(connection_sequence);
    placeholder->SetLength(0);
    placeholder->SetRxTime(now);
    held.InsertAt(index, std::move(placeholder));
  }
  AdvanceInOrder(index);
  return true;
}

bool PacketReorderingBuffer::FlowReorderingBuffer::TakeSkippedSn(uint16_t sequence) {
  auto it = std::find_if(skipped_sns_.begin(), skipped_sns_.end(),
                         [sequence](const SkippedSn& skipped) { return skipped.sequence == sequence; });
  if (it == skipped_sns_.end()) return false;
  *it = skipped_sns_.back();
  skipped_sns_.pop_back();
  return static_cast<uint16_t>(last_rx_sn_ - sequence) <= kSkippedKeepSequences;
}

void PacketReorderingBuffer::FlowReorderingBuffer::RecordSkippedSns(uint16_t from, uint16_t to, uint16_t now) {
  // From 65534 to 1 the distance is 3, so 65535 and 0 are listed. A distance of 1 has no gap, and
  // one above 2048 is treated as a jump and not listed.
  const uint16_t distance = to - from;
  if (distance < 2 || distance > kSkippedKeepSequences) return;
  // A number skipped again is kept once, with the newer time.
  std::erase_if(skipped_sns_, [from, distance](const SkippedSn& skipped) {
    const uint16_t offset = skipped.sequence - from;
    return offset >= 1 && offset < distance;
  });
  for (uint16_t offset = 1; offset < distance; ++offset) {
    skipped_sns_.push_back({static_cast<uint16_t>(from + offset), now});
  }
  std::erase_if(skipped_sns_, [this, now](const SkippedSn& skipped) {
    return static_cast<uint16_t>(now - skipped.time) > kSkippedKeepMs ||
           static_cast<uint16_t>(last_rx_sn_ - skipped.sequence) > kSkippedKeepSequences;
  });
}

void PacketReorderingBuffer::FlowReorderingBuffer::UpdateBaselineTimes(uint16_t now, const Packet* packet,
                                                                       uint16_t fixed_delay) {
  if (!packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET)) return;
  const uint16_t since = now - baseline_delivery_time_;
  const bool reset = packet->GetFlag(Packet::NEW_FLOW_PACKET) || !has_baseline();
  // An anchor is refreshed at most every 10 s.
  if (!reset && since <= 10000) return;
  if (static_cast<uint16_t>(now - packet->GetRxTime()) > fixed_delay) return;
  const uint16_t ingest = packet->GetIngestTime();
  // A running schedule is re-anchored only by a packet that left the sender in the millisecond it
  // was ingested, that did not arrive just now, and that is not behind the current schedule.
  if (!reset && (packet->GetTxTime() != ingest || packet->GetRxTime() == now || ingest == baseline_ingest_time_ ||
                 static_cast<uint16_t>(ingest - baseline_ingest_time_) < since)) {
    return;
  }
  baseline_ingest_time_ = ingest;
  const uint16_t queued = packet->GetTxTime() - ingest;
  // A first packet that sat at the sender longer than the fixed delay moves the anchor back. With
  // a delay of 100, 130 ms queued and now at 1200, the anchor is 1170, so the packets after it
  // fall due 30 ms sooner.
  baseline_delivery_time_ = (reset && queued > fixed_delay) ? static_cast<uint16_t>(now + fixed_delay - queued) : now;
}

// The ms until the first held packet may go, with 0 for at once. With a wait timeout of 100, a
// packet behind a gap that has waited 30 gives 70.
int PacketReorderingBuffer::FlowReorderingBuffer::next_wait_delay(uint16_t now, uint16_t wait_timeout,
                                                                  uint16_t fixed_delay) const {
  if (held.empty()) return 0;
  const Packet* packet = held.front();
  if (fixed_delay != 0 && packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET)) {
    uint16_t due = 0;
    uint16_t elapsed = 0;
    FixedDelayTimes(packet, now, fixed_delay, &due, &elapsed);
    return due > elapsed ? std::min<int>(due - elapsed, fixed_delay) : 0;
  }
  if (packet->GetFlowSequenceNumber() == static_cast<uint16_t>(last_rx_sn_ + 1)) return 0;
  const uint16_t waited = now - packet->GetRxTime();
  return waited <= wait_timeout ? wait_timeout - waited : 0;
}

// ---- The buffer.

PacketReorderingBuffer::PacketReorderingBuffer() = default;

PacketReorderingBuffer::~PacketReorderingBuffer() = default;

PacketReorderingBuffer::FlowReorderingBuffer* PacketReorderingBuffer::FindFlow(uint16_t flow_id) {
  // The last hit is kept, which spares the lookup for a run of packets of one flow. The pointer
  // stays good while flows are added, as they sit behind unique_ptr; code that removes a flow has
  // to clear it.
  if (last_flow_ != nullptr && last_flow_id_ == flow_id) return last_flow_;
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return nullptr;
  last_flow_id_ = flow_id;
  last_flow_ = it->second.get();
  return last_flow_;
}

void PacketReorderingBuffer::InsertPacket(Packet* packet) {
  deliveries_this_pass_ = 0;
  const uint16_t flow_id = packet->GetFlowId();
  FlowReorderingBuffer* found = FindFlow(flow_id);
  if (found != nullptr && packet->GetFlag(Packet::NEW_FLOW_PACKET) && found->has_flow_start() &&
      Later(packet->GetFlowSequenceNumber(), found->flow_start_sn())) {
    // A start mark on a later number is not a new start: the packet is an ordinary one.
    packet->SetFlag(Packet::NEW_FLOW_PACKET, false);
  }
  const uint16_t now = LatencyClock();
  if (found == nullptr || packet->GetFlag(Packet::NEW_FLOW_PACKET)) {
    // An end packet for a flow not yet known, or one with a start mark, goes straight out without
    // creating a flow for it.
    if (packet->IsTcpEnd()) {
      int result = 0;
      DeliverPacket(flow_id, packet, &result, IMMEDIATE, -1, now);
      return;
    }
    if (found == nullptr) {
      found = flows_.emplace(flow_id, std::make_unique<FlowReorderingBuffer>(flow_id)).first->second.get();
    }
  }
  FlowReorderingBuffer& flow = *found;
  if (flow.expired_) return;
  // Taken before the insert, so that the change in size_ at the end covers both the packet added
  // and those released.
  const size_t held_before = flow.held.size();
  const FlowReorderingBuffer::Insertion insertion = flow.InsertPacket(packet, fixed_delay_, now);
  if (insertion.action == FlowReorderingBuffer::Action::AT_ONCE) {
    int result = 0;
    DeliverPacket(flow_id, packet, &result, insertion.reason, -1, now);
    // The packet is not held, so it is gone either way; its flow's consumer may be gone too.
    if (CricketConnectionWrapper::IsUnrecoverableError(result)) flow.expired_ = true;
  }
  ProcessReorderingBuffer(flow_id, flow, held_before, now);
}

// Releases what it can from the front of one flow. size_ counts held packets over all flows, so
// the paths out apply the difference: 2 held before, one inserted and three released make size_
// smaller by 2.
void PacketReorderingBuffer::ProcessReorderingBuffer(uint16_t flow_id, FlowReorderingBuffer& flow, size_t held_before,
                                                     uint16_t now) {
  if (flow.held.empty() && !flow.expired_) {
    size_ -= held_before;
    UpdateSizeExtremes();
    return;
  }
  deliveries_this_pass_ = 0;
  // Raised before the loop, so a wait timeout set by a handler already applies to this pass.
  SignalUpdateWaitTime();
  // Limits how long one flow can keep the thread; what is left goes out in a later queue check.
  while (!flow.expired_ && deliveries_this_pass_ < kMaxDeliveriesPerPass) {
    const FlowReorderingBuffer::Check check = flow.CheckForDeliverablePacket(now, wait_timeout_, fixed_delay_);
    if (check.deliver && !flow.held.empty()) {
      int result = 0;
      // result stays 0 unless the handler changes it. The packet is removed only after the call,
      // so the queue keeps it alive meanwhile and can offer it again if it is refused.
      DeliverPacket(flow_id, flow.held.front(), &result, check.reason, check.lateness, now);
      if (result == 0) {
        flow.RemoveFirstPacketInQueue(now);
      } else if (WouldBlock(result)) {
        // Stays at the front; the next turn tries it again.
      } else if (CricketConnectionWrapper::IsUnrecoverableError(result)) {
        flow.RemoveFirstPacketInQueue(now);
        flow.expired_ = true;
      }
    }
    if (!check.more) break;
  }
  const size_t held_now = flow.held.size();
  if (flow.expired_) {
    const bool announce = !flow.expiry_announced_;
    if (announce) {
      flow.expiry_announced_ = true;
      ++all_.expired;
      if (flow.priority_) ++priority_.expired;
    }
    // The count is settled before the signal, because a handler may call FlowExpired, which
    // subtracts the held packets and destroys the flow. The flow is not touched after the signal.
    size_ = size_ + held_now - held_before;
    UpdateSizeExtremes();
    if (announce) SignalFlowExpired(flow_id);
    return;
  }
  if (held_now > 0 && !flow.pending_queue_check_) {
    PostQueueCheck(flow_id, flow.next_wait_delay(now, wait_timeout_, fixed_delay_));
    flow.pending_queue_check_ = true;
  }
  RecordPendingAck(flow_id, flow.last_in_order_rx_sn_);
  size_ = size_ + held_now - held_before;
  UpdateSizeExtremes();
}

void PacketReorderingBuffer::DeliverPacket(uint16_t flow_id, Packet* packet, int* result, DeliveryReason reason,
                                           int32_t lateness, uint16_t now) {
  if (packet->GetLength() == 0) return;
  ++num_recv_packets_;
  ++deliveries_this_pass_;
  last_delivery_time_ = now;
  RecordDeliveryStats(packet, reason, lateness, now);
  RecordPendingAck(flow_id, packet->GetFlowSequenceNumber());
  if (packet->IsVerbosePacket() && packet->GetFlag(Packet::LATENCY_SENSITIVE_PACKET)) {
    RTC_LOG(LS_INFO) << "Delivering packet with buffer time " << static_cast<uint16_t>(now - packet->GetRxTime())
                     << ", total " << static_cast<uint16_t>(now - packet->GetIngestTime()) << ", now " << now
                     << ", flow " << flow_id << ", sn " << packet->GetFlowSequenceNumber() << ", conn sn "
                     << packet->GetConnectionSequenceNumber() << ", fixed delay " << fixed_delay_ << ", ingest "
                     << packet->GetIngestTime() << ", tx " << packet->GetTxTime() << ", rx " << packet->GetRxTime()
                     << ", wait timeout " << wait_timeout_;
  }
  // result is null when FlowExpired hands on leftovers, so handlers have to allow for that.
  SignalDeliverPacket(packet, result);
}

void PacketReorderingBuffer::RecordDeliveryStats(const Packet* packet, DeliveryReason reason, int32_t lateness,
                                                 uint16_t now) {
  const bool priority = packet->GetFlag(Packet::PRIORITY_PACKET);
  auto count = [&](Figures& figures) {
    ++figures.delivered;
    // The range tests depend on the order of the DeliveryReason values, so a new value can change
    // what is counted here.
    if (reason >= WAIT_TIMEOUT && reason <= LATE_RECOVERED) ++figures.ooo;
    if (reason == WAIT_TIMEOUT) ++figures.timeout;
    if (reason == POOL_PRESSURE) ++figures.pool;
    if (reason == LATE_RECOVERED) ++figures.late_recovered;
  };
  count(all_);
  if (priority) count(priority_);
  if (reason > LATE_RECOVERED) return;
  if (lateness < 0) {
    const uint16_t hold = now - packet->GetRxTime();
    hold_sum_ += hold;
    ++hold_count_;
    hold_max_ = std::max(hold_max_, hold);
  } else {
    // Packets on time count too, with 0. Overruns of 0, 0 and 6 ms give three packets, one over
    // the deadline, an average of 2 and a maximum of 6.
    ++fixed_count_;
    if (lateness > 0) ++over_deadline_count_;
    overrun_sum_ += static_cast<uint32_t>(lateness);
    overrun_max_ = std::max<uint16_t>(overrun_max_, static_cast<uint16_t>(lateness));
  }
}

void PacketReorderingBuffer::RecordPendingAck(uint16_t flow, uint16_t sequence) {
  // A flow already waiting in the overflow list is updated there and keeps its turn.
  if (!pending_acks_overflow_.Update(flow, sequence)) pending_acks_.Set(flow, sequence);
}

void PacketReorderingBuffer::PostQueueCheck(uint16_t flow_id, int delay_ms) {
  rtc::Thread* thread = rtc::Thread::Current();
  if (thread == nullptr) return;
  // At least 1 ms, since a packet the consumer will not take gives a delay of 0 and would be
  // retried without a pause.
  thread->PostDelayed(RTC_FROM_HERE, std::max(delay_ms, 1), this, MSG_QUEUE_CHECK, new UInt16MessageData(flow_id));
}

void PacketReorderingBuffer::UpdateSizeExtremes() {
  min_size_ = std::min(min_size_, size_);
  max_size_ = std::max(max_size_, size_);
  max_q_ = std::max(max_q_, size_);
}

// Says that a number will not arrive. After 10, with 12 held, ignoring 11 puts in a placeholder,
// and the pass that follows removes it and delivers 12 without the wait. An unknown flow is not
// created.
void PacketReorderingBuffer::IgnorePacket(uint16_t flow_id, uint16_t sequence, uint16_t connection_sequence,
                                          uint16_t now) {
  auto it = flows_.find(flow_id);
  if (it == flows_.end() || it->second->expired_) return;
  FlowReorderingBuffer& flow = *it->second;
  const size_t held_before = flow.held.size();
  if (flow.IgnorePacket(sequence, connection_sequence, now)) {
    ++all_.lost;
    if (flow.priority_) ++priority_.lost;
  }
  ProcessReorderingBuffer(flow_id, flow, held_before, LatencyClock());
}

void PacketReorderingBuffer::FlowExpired(uint16_t flow_id, bool discard) {
  pending_acks_.Erase(flow_id);
  pending_acks_overflow_.Erase(flow_id);
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return;
  // Taken out of the map before anything is delivered, so a handler that calls back in finds the
  // flow gone.
  std::unique_ptr<FlowReorderingBuffer> flow = std::move(it->second);
  flows_.erase(it);
  last_flow_ = nullptr;
  size_ -= flow->held.size();
  UpdateSizeExtremes();
  if (discard) return;
  std::vector<rtc::scoped_refptr<Packet>> set_aside;
  set_aside.reserve(flow->held.size());
  while (!flow->held.empty()) {
    rtc::scoped_refptr<Packet> packet = flow->held.pop_front();
    packet->SetExpiredFlow(true);
    set_aside.push_back(std::move(packet));
  }
  flow.reset();
  const uint16_t now = LatencyClock();
  for (const rtc::scoped_refptr<Packet>& packet : set_aside) {
    DeliverPacket(flow_id, packet.get(), nullptr, IMMEDIATE, -1, now);
  }
  // A flow that is gone is acknowledged no more.
  pending_acks_.Erase(flow_id);
  pending_acks_overflow_.Erase(flow_id);
}

void PacketReorderingBuffer::OnFlowReadyToSend(uint16_t flow_id) {
  auto it = flows_.find(flow_id);
  if (it == flows_.end() || it->second->held.empty()) return;
  // Delivery is left to a posted check instead of being run inside this call. One posted earlier
  // may still come; it only looks at the queue again.
  PostQueueCheck(flow_id, 0);
  it->second->pending_queue_check_ = true;
}

void PacketReorderingBuffer::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_QUEUE_CHECK || msg->pdata == nullptr) return;
  const uint16_t flow_id = static_cast<UInt16MessageData*>(msg->pdata)->data;
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return;
  FlowReorderingBuffer& flow = *it->second;
  // Cleared first, so that the pass can post the next check.
  flow.pending_queue_check_ = false;
  ProcessReorderingBuffer(flow_id, flow, flow.held.size(), LatencyClock());
}

// ---- Acknowledgements.

void PacketReorderingBuffer::pending_acks(PendingAckList& out, uint16_t current_flow, size_t max_bytes) {
  out.clear();
  size_t used = 0;
  // An entry takes 4 bytes, and 0 means no limit. With 10 bytes two entries fit: a third would
  // need 12.
  auto full = [&] { return max_bytes != 0 && used + 4 > max_bytes; };
  // The current flow's number is live, so it need not wait for a packet with room for it.
  if (current_flow != 0 && !full()) {
    auto it = flows_.find(current_flow);
    if (it != flows_.end()) {
      out.emplace_back(current_flow, it->second->last_in_order_rx_sn_);
      used = 4;
    }
  }
  taken_overflow_.clear();
  size_t taken = 0;
  while (!full() && taken < pending_acks_overflow_.size()) {
    const FlowSequenceMap::Entry entry = pending_acks_overflow_[taken++];
    if (entry.first == current_flow) continue;
    if (pending_acks_.Contains(entry.first)) taken_overflow_.emplace_back(entry.first, out.size());
    out.push_back(entry);
    used += 4;
  }
  pending_acks_overflow_.EraseFirst(taken);

  bool is_full = !pending_acks_overflow_.empty() || full();
  for (size_t i = 0; i < pending_acks_.size(); ++i) {
    const FlowSequenceMap::Entry entry = pending_acks_[i];
    if (entry.first == current_flow) continue;
    if (is_full) {
      // No room is left, so the flow goes to the overflow list, which the next call reads first.
      pending_acks_overflow_.Set(entry.first, entry.second);
      continue;
    }
    auto same = std::find_if(taken_overflow_.begin(), taken_overflow_.end(),
                             [&entry](const auto& taken_entry) { return taken_entry.first == entry.first; });
    if (same != taken_overflow_.end()) {
      out[same->second].second = entry.second;
    } else {
      out.push_back(entry);
      used += 4;
    }
    is_full = full();
  }
}

void PacketReorderingBuffer::pending_acks(std::unordered_map<uint16_t, uint16_t>& out, uint16_t current_flow,
                                          size_t max_bytes) {
  PendingAckList list;
  pending_acks(list, current_flow, max_bytes);
  out.clear();
  for (const auto& [flow, sequence] : list) out[flow] = sequence;
}

// ---- Settings and state.

void PacketReorderingBuffer::SetWaitTimeout(uint16_t ms) {
  wait_timeout_ = ms == 0 ? kDefaultWaitTimeout : std::min(ms, kMaxWaitTimeout);
}

void PacketReorderingBuffer::SetFixedDelay(uint16_t ms) {
  if (ms == fixed_delay_) return;
  RTC_LOG(LS_INFO) << "Setting fixed delay to " << ms;
  // Moving the delivery baseline shifts the due times of running flows by the change. From 150 to
  // 100 the difference wraps to 65486, which added in 16 bits is the same as taking 50 off.
  const uint16_t delta = ms - fixed_delay_;
  for (auto& [flow_id, flow] : flows_) {
    if (flow->has_baseline()) flow->AdjustBaselineDeliveryTime(delta);
  }
  fixed_delay_ = ms;
}

void PacketReorderingBuffer::ResetBaselineTimes() {
  // Without an anchor, the next latency-sensitive packet released from a flow sets a new one.
  for (auto& [flow_id, flow] : flows_) flow->ResetBaselineTimes();
}

void PacketReorderingBuffer::Reset() {
  // PostQueueCheck posts to whichever thread is current, so Reset has to run on the same one for
  // its checks to be cleared.
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, MSG_QUEUE_CHECK);
  flows_.clear();
  last_flow_ = nullptr;
  pending_acks_.clear();
  pending_acks_overflow_.clear();
  num_recv_packets_ = 0;
  size_ = 0;
  ResetStats();
  wait_timeout_ = kDefaultWaitTimeout;
  fixed_delay_ = 0;
}

void PacketReorderingBuffer::ResetStats() {
  all_ = Figures();
  priority_ = Figures();
  hold_sum_ = hold_count_ = 0;
  hold_max_ = 0;
  fixed_count_ = over_deadline_count_ = overrun_sum_ = 0;
  overrun_max_ = 0;
  max_q_ = 0;
}

size_t PacketReorderingBuffer::HeldPackets(uint16_t flow) const {
  auto it = flows_.find(flow);
  return it == flows_.end() ? 0 : it->second->held.size();
}

void PacketReorderingBuffer::LogStats() {
  // Nothing is printed for a period without traffic. The tests on the counts also keep the
  // averages from dividing by zero.
  if (all_.delivered != 0 || all_.lost != 0 || all_.expired != 0) {
    std::string hold;
    if (hold_count_ != 0) {
      hold = ", hold avg " + std::to_string(hold_sum_ / hold_count_) + "ms/max " + std::to_string(hold_max_) + "ms";
    }
    // With 9 out of order, 5 by timeout and 1 by pool pressure, other is 3.
    RTC_LOG(LS_INFO) << "Reorder: ooo " << all_.ooo << " (timeout " << all_.timeout << ", pool " << all_.pool
                     << ", other " << (all_.ooo - all_.timeout - all_.pool) << ")"
                     << ", lost " << all_.lost << ", late-recovered " << all_.late_recovered << ", expired "
                     << all_.expired << ", max_q " << max_q_ << ", wait_timeout " << wait_timeout_ << "ms" << hold;
  }
  if (priority_.delivered != 0 || priority_.lost != 0 || priority_.expired != 0) {
    RTC_LOG(LS_INFO) << "Reorder priority: ooo " << priority_.ooo << " (timeout " << priority_.timeout << ", pool "
                     << priority_.pool << ", other " << (priority_.ooo - priority_.timeout - priority_.pool) << ")"
                     << ", lost " << priority_.lost << ", late-recovered " << priority_.late_recovered << ", expired "
                     << priority_.expired;
  }
  if (fixed_count_ != 0) {
    RTC_LOG(LS_INFO) << "Reorder fixed-delay: target " << fixed_delay_ << "ms"
                     << ", over-deadline " << over_deadline_count_ << " pkts"
                     << ", overrun avg +" << overrun_sum_ / fixed_count_ << "ms/max +" << overrun_max_ << "ms"
                     << " (eff max " << (fixed_delay_ + overrun_max_) << "ms)";
  }
  // The next report starts from zero, so its figures cover only the time in between.
  ResetStats();
}

}  // namespace brevanto
