#include "net/base/codel_queue.h"

#include <algorithm>
#include <cmath>

#include "base/inner_ip.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

// Queues holding more than this are above target once the sojourn passes the target.
constexpr uint32_t kAboveTargetBytes = 4096;
// A queue this long drops its head at once when the head is too old or the pool runs short.
constexpr size_t kHeadDropQueueLength = 3;
// The most pieces of one datagram a drop looks at: 64 kB at the smallest IPv4 MTU, 576 bytes.
constexpr size_t kMaxDatagramPieces = 120;

// `a` is at or after `b` on the 32-bit millisecond clock, which wraps every 49.7 days.
bool AtOrAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Credit for time in which the tunnel could not send: the accumulator's growth since the
// stamp, when positive, at most `cap`.
uint64_t Credit(uint32_t accum, uint32_t stamp, uint32_t cap) {
  const int32_t grown = static_cast<int32_t>(accum - stamp);
  return grown > 0 ? std::min<uint32_t>(static_cast<uint32_t>(grown), cap) : 0;
}

// Enters the dropping state: continues the previous drop count when the last dropping state
// was recent and dropped at least twice.
void EnterDropping(bool& dropping, uint32_t& count, uint32_t& lastcount, uint32_t& drop_next, uint32_t now,
                   uint32_t interval) {
  dropping = true;
  const uint32_t delta = count - lastcount;
  count = (delta >= 2 && now - drop_next < 16 * interval) ? delta : 1;
  drop_next = CodelNextDropTime(now, count, interval);
  lastcount = count;
}

// The drop law's decision while above target or over interval: true to drop one packet now.
// Leaves the dropping state when it is no longer ok to drop.
bool DropDecision(bool& dropping, uint32_t& count, uint32_t& lastcount, uint32_t& drop_next,
                  uint32_t& first_above_time, uint32_t now, bool over_interval, uint32_t interval) {
  bool ok_to_drop = over_interval;
  if (first_above_time == 0) {
    first_above_time = now + interval;
  } else if (AtOrAfter(now, first_above_time)) {
    ok_to_drop = true;
  }
  if (dropping) {
    if (!ok_to_drop) {
      dropping = false;
      return false;
    }
    if (!AtOrAfter(now, drop_next)) return false;
    ++count;
    drop_next = CodelNextDropTime(drop_next, count, interval);
    return true;
  }
  if (!ok_to_drop) return false;
  EnterDropping(dropping, count, lastcount, drop_next, now, interval);
  return true;
}

}  // namespace

uint32_t CodelNextDropTime(uint32_t now, uint32_t count, uint32_t interval) {
  const double root = std::sqrt(static_cast<double>(std::max<uint32_t>(count, 1)));
  return now + static_cast<uint32_t>(interval / root);
}

bool CodelDropStep(CodelDropState& state, uint32_t now, bool above_target, bool over_interval, uint32_t interval) {
  if (!above_target && !over_interval) {
    state.first_above_time = 0;
    state.dropping = false;
    return false;
  }
  return DropDecision(state.dropping, state.count, state.lastcount, state.drop_next, state.first_above_time, now,
                      over_interval, interval);
}

rtc::RecursiveCriticalSection CodelQueue::crit_;
uint32_t CodelQueue::INTERVAL = 100;
uint32_t CodelQueue::PRIORITY_INTERVAL = 200;
uint32_t CodelQueue::TARGET = 85;
uint32_t CodelQueue::PRIORITY_TARGET = 170;

CodelQueue::CodelQueue() = default;

CodelQueue::~CodelQueue() {
  rtc::CritScope lock(&crit_);
  packets_.clear();
}

void CodelQueue::SetMaxRtt(uint16_t rtt) {
  rtc::CritScope lock(&crit_);
  INTERVAL = std::max<uint32_t>(rtt, 100);
  PRIORITY_INTERVAL = 2 * INTERVAL;
  TARGET = INTERVAL * 6 / 7;
  PRIORITY_TARGET = 2 * TARGET;
}

uint32_t CodelQueue::Interval() {
  rtc::CritScope lock(&crit_);
  return INTERVAL;
}

uint32_t CodelQueue::PriorityInterval() {
  rtc::CritScope lock(&crit_);
  return PRIORITY_INTERVAL;
}

uint32_t CodelQueue::Target() {
  rtc::CritScope lock(&crit_);
  return TARGET;
}

// The private helpers are inline so that the compiler may fold them into the operations that
// hold the lock (it may not for ordinary members of a position-independent library).
inline uint32_t CodelQueue::CurrentIntervalLocked() const { return priority_ ? PRIORITY_INTERVAL : INTERVAL; }
inline uint32_t CodelQueue::CurrentTargetLocked() const { return priority_ ? PRIORITY_TARGET : TARGET; }

// The drop checks judge the first packet that was not given back after a refused send.
inline uint32_t CodelQueue::HeadSojournLocked(uint32_t now, const CodelCreditContext* context) const {
  const Packet* head = packets_[requeued_];
  const uint32_t sojourn = now - head->GetQueuedTime();
  if (context == nullptr) return sojourn;
  uint64_t credits = Credit(context->stall_accum, head->GetQueuedStallAccum(), context->stall_credit_cap);
  if (priority_) {
    const bool fixed_delay = head->GetFlag(Packet::LATENCY_SENSITIVE_PACKET) && context->fixed_delay_blocked_cap != 0;
    credits += Credit(context->blocked_accum, head->GetQueuedBlockedAccum(),
                      fixed_delay ? context->fixed_delay_blocked_cap : context->blocked_cap);
  }
  return credits >= sojourn ? 0 : static_cast<uint32_t>(sojourn - credits);
}

inline bool CodelQueue::AboveDropTargetLocked(uint32_t now, const CodelCreditContext* context,
                                              bool& over_interval) const {
  over_interval = false;
  if (packets_.size() <= requeued_ + 1) return false;
  const uint32_t sojourn = HeadSojournLocked(now, context);
  if (sojourn >= CurrentIntervalLocked()) {
    over_interval = true;
    return true;
  }
  return sojourn >= CurrentTargetLocked() && bytes_ - requeued_bytes_ > kAboveTargetBytes;
}

inline rtc::scoped_refptr<Packet> CodelQueue::TakeHeadLocked() {
  rtc::scoped_refptr<Packet> head = packets_.pop_front();
  const uint32_t length = static_cast<uint32_t>(head->GetLength());
  bytes_ -= length;
  if (requeued_ > 0) {
    --requeued_;
    requeued_bytes_ -= length;
  }
  return head;
}

inline rtc::scoped_refptr<Packet> CodelQueue::RemoveLocked(size_t index) {
  rtc::scoped_refptr<Packet> packet = packets_.remove(index);
  const uint32_t length = static_cast<uint32_t>(packet->GetLength());
  bytes_ -= length;
  if (index < requeued_) {
    --requeued_;
    requeued_bytes_ -= length;
  }
  return packet;
}

inline void CodelQueue::DropDatagramLocked(size_t from) {
  const auto later_piece = [](const Packet* packet) {
    return isLaterDatagramPiece(packet->GetPacketPayload(), packet->GetPayloadLength());
  };
  const auto same_datagram = [](const Packet* a, const Packet* b) {
    return isSameDatagram(a->GetPacketPayload(), a->GetPayloadLength(), b->GetPacketPayload(), b->GetPayloadLength());
  };
  // The walks stop after one datagram's most pieces, so that a run of crafted pieces cannot
  // make every drop a walk of the queue.
  const size_t end = std::min(packets_.size(), from + kMaxDatagramPieces);
  size_t index = from;
  while (index < end && later_piece(packets_[index])) ++index;
  if (index == end) index = from;
  const rtc::scoped_refptr<Packet> first = RemoveLocked(index);
  ++total_dropped_;
  for (size_t pieces = 1; pieces < kMaxDatagramPieces && index < packets_.size(); ++pieces) {
    if (!same_datagram(first.get(), packets_[index])) break;
    RemoveLocked(index);
    ++total_dropped_;
  }
}

inline void CodelQueue::DropJudgedLocked() { DropDatagramLocked(requeued_); }

inline void CodelQueue::NoteHoldLocked(const CodelCreditContext* context) {
  if (context == nullptr || context->hold_count == hold_count_) return;
  hold_count_ = context->hold_count;
  settling_ = true;
}

inline void CodelQueue::MaybeDropPacketsLocked(uint32_t now, const CodelCreditContext* context) {
  if (!enabled_) return;
  NoteHoldLocked(context);
  // A flow's own start outruns a sender that doubles its window each round for a few rounds;
  // a drop then would end the flow's start far below the path, and it climbs back slowly.
  // While the sender starts the law waits, and the sojourn it judges afterwards begins anew;
  // so too while the flows learn a tunnel that lost a connection.
  const uint32_t interval = CurrentIntervalLocked();
  if (context == nullptr || (!context->sender_starting && !context->flows_learning)) {
    bool over_interval = false;
    bool above = AboveDropTargetLocked(now, context, over_interval);
    if (settling_ && !above &&
        (context == nullptr ||
         (!context->held && AtOrAfter(now, context->hold_start + kSettleIntervals * interval)))) {
      settling_ = false;
    }
    while (above || over_interval) {
      if (!DropDecision(dropping_, count_, lastcount_, drop_next_, first_above_time_, now, over_interval, interval)) {
        return;
      }
      // Above target needs two packets, so the last one always stays.
      DropJudgedLocked();
      above = AboveDropTargetLocked(now, context, over_interval);
    }
  }
  first_above_time_ = 0;
  dropping_ = false;
}

bool CodelQueue::EnqueuePacket(Packet* packet, uint32_t now, const CodelCreditContext* context) {
  rtc::CritScope lock(&crit_);
  if (packet != nullptr) {
    bytes_ += static_cast<uint32_t>(packet->GetLength());
    packet->SetQueuedTime(now);
    packet->SetQueuedStallAccum(context ? context->stall_accum : 0);
    packet->SetQueuedBlockedAccum(context ? context->blocked_accum : 0);
    packets_.push_back(packet);
  }
  NoteHoldLocked(context);
  if (enabled_ && packets_.size() >= requeued_ + kHeadDropQueueLength) {
    const bool starting = context != nullptr && (context->sender_starting || context->flows_learning);
    if ((!starting && !settling_ && HeadSojournLocked(now, context) >= CurrentIntervalLocked()) ||
        PacketManager.PoolEmpty(packets_[requeued_]->GetLength())) {
      DropJudgedLocked();
    } else {
      MaybeDropPacketsLocked(now, context);
    }
  }
  return upper_limit_ != 0 && bytes_ >= upper_limit_;
}

bool CodelQueue::DequeuePackets(PacketDeque& out, uint64_t max_bytes, uint64_t max_packets, uint32_t now,
                                const PacketFilter& filter, const CodelCreditContext* context) {
  rtc::CritScope lock(&crit_);
  MaybeDropPacketsLocked(now, context);
  if (filter && !packets_.empty() && !filter(packets_.front())) {
    blocked_ = true;
    return false;
  }
  blocked_ = false;
  if (packets_.empty() || max_bytes == 0) return true;
  uint64_t taken = 0;
  while (out.size() < max_packets) {
    const size_t payload = packets_.front()->GetPayloadLength();
    if (taken > 0 && taken + payload > max_bytes) break;
    out.push_back(TakeHeadLocked());
    if (packets_.empty()) break;
    taken += payload;
    if (taken >= max_bytes) break;
  }
  return true;
}

void CodelQueue::RequeuePackets(const PacketDeque& packets) {
  rtc::CritScope lock(&crit_);
  for (size_t i = packets.size(); i > 0; --i) {
    Packet* packet = packets[i - 1];
    const uint32_t length = static_cast<uint32_t>(packet->GetLength());
    bytes_ += length;
    requeued_bytes_ += length;
    packets_.push_front(packet);
  }
  requeued_ += packets.size();
}

void CodelQueue::PopFirstPacket(bool counted, const char* /*reason*/) {
  rtc::CritScope lock(&crit_);
  if (packets_.empty()) return;
  if (!counted) {
    TakeHeadLocked();
    return;
  }
  if (!enabled_) RTC_LOG(LS_WARNING) << "Dropping packet from disabled queue";
  DropDatagramLocked(0);
}

void CodelQueue::MaybeDropPackets(uint32_t now, const CodelCreditContext* context) {
  rtc::CritScope lock(&crit_);
  MaybeDropPacketsLocked(now, context);
}

bool CodelQueue::AboveDropTarget(uint32_t now, const CodelCreditContext* context, bool& over_interval) {
  rtc::CritScope lock(&crit_);
  return AboveDropTargetLocked(now, context, over_interval);
}

bool CodelQueue::ExceedsSojournLimit(uint32_t now) {
  rtc::CritScope lock(&crit_);
  return !packets_.empty() && now - packets_.front()->GetQueuedTime() >= CurrentIntervalLocked();
}

uint32_t CodelQueue::FrontSojourn(uint32_t now) {
  rtc::CritScope lock(&crit_);
  return packets_.empty() ? 0 : now - packets_.front()->GetQueuedTime();
}

void CodelQueue::SetEnabled(bool enabled) {
  rtc::CritScope lock(&crit_);
  enabled_ = enabled;
}

bool CodelQueue::enabled() const {
  rtc::CritScope lock(&crit_);
  return enabled_;
}

void CodelQueue::SetPriority(bool priority) {
  rtc::CritScope lock(&crit_);
  priority_ = priority;
}

void CodelQueue::SetQueueUpperLimit(uint32_t bytes) {
  rtc::CritScope lock(&crit_);
  upper_limit_ = bytes;
}

bool CodelQueue::full() const {
  rtc::CritScope lock(&crit_);
  return upper_limit_ != 0 && bytes_ >= upper_limit_;
}

bool CodelQueue::has_space() const {
  rtc::CritScope lock(&crit_);
  return upper_limit_ != 0 && bytes_ <= upper_limit_ / 2;
}

uint32_t CodelQueue::Bytes() const {
  rtc::CritScope lock(&crit_);
  return bytes_;
}

size_t CodelQueue::size() const {
  rtc::CritScope lock(&crit_);
  return packets_.size();
}

bool CodelQueue::empty() const {
  rtc::CritScope lock(&crit_);
  return packets_.empty();
}

Packet* CodelQueue::front() const {
  rtc::CritScope lock(&crit_);
  return packets_.empty() ? nullptr : packets_.front();
}

bool CodelQueue::blocked() const {
  rtc::CritScope lock(&crit_);
  return blocked_;
}

uint64_t CodelQueue::TotalDropped() const {
  rtc::CritScope lock(&crit_);
  return total_dropped_;
}

uint32_t CodelQueue::CurrentInterval() const {
  rtc::CritScope lock(&crit_);
  return CurrentIntervalLocked();
}

uint32_t CodelQueue::CurrentTarget() const {
  rtc::CritScope lock(&crit_);
  return CurrentTargetLocked();
}

void CodelQueue::ClearQueue() {
  rtc::CritScope lock(&crit_);
  packets_.clear();
  bytes_ = 0;
  requeued_ = 0;
  requeued_bytes_ = 0;
}

}  // namespace brevanto
