#include "net/base/multi_flow_codel_queue.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/spinning_scope.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

namespace {

// A flow served again within this many ms of the last turn of a waiting flow is still under
// deficit accounting.
constexpr int32_t kRecentReadMs = 1000;
constexpr uint32_t kStallCreditCapMs = 1000;
// Below this rate the quantum is the minimum.
constexpr uint64_t kSmallQuantumBelowBps = 4000000;
constexpr uint32_t kSmallQuantum = 500;
// Pool-pressure drops leave at least this many packets in the victim's queue.
constexpr uint32_t kPressureKeepPackets = 2;
// Drops to relieve priority flows take from flows that have sent at least this many packets.
constexpr uint64_t kVictimMinPacketsOut = 3;
// A failover's blocked time counts when the block ended at most this long ago.
constexpr int32_t kCreditRecentBlockMs = 250;

}  // namespace

void MultiFlowCodelQueue::StreamStats::Add(const Packet* packet, bool out) {
  if (packet->IsTcpAck()) return;
  (out ? bytes_out : bytes_in) += packet->GetLength();
}

// ---- KeyRing.

void MultiFlowCodelQueue::KeyRing::Grow() {
  const size_t room = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<uint64_t> larger(room);
  for (size_t i = 0; i < size_; ++i) larger[i] = (*this)[i];
  slots_ = std::move(larger);
  head_ = 0;
}

void MultiFlowCodelQueue::KeyRing::push_back(uint64_t key) {
  if (size_ == slots_.size()) Grow();
  slots_[(head_ + size_) & (slots_.size() - 1)] = key;
  ++size_;
}

void MultiFlowCodelQueue::KeyRing::push_front(uint64_t key) {
  if (size_ == slots_.size()) Grow();
  head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
  slots_[head_] = key;
  ++size_;
}

uint64_t MultiFlowCodelQueue::KeyRing::pop_front() {
  const uint64_t key = slots_[head_];
  head_ = (head_ + 1) & (slots_.size() - 1);
  --size_;
  return key;
}

// ---- Construction.

MultiFlowCodelQueue::MultiFlowCodelQueue() = default;

MultiFlowCodelQueue::~MultiFlowCodelQueue() {
  safety_.flag()->SetNotAlive();
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Clear(this, MSG_PRIORITY_CONGESTION);
}

void MultiFlowCodelQueue::Initialize(rtc::Thread* thread) {
  rtc::CritScope lock(&crit_);
  thread_ = thread;
  cycle_end_time_ = LatencyClock32();
}

// ---- Helpers.

MultiFlowCodelQueue::FlowCodelQueue* MultiFlowCodelQueue::FindLocked(uint64_t key) const {
  auto it = queues_.find(key);
  return it == queues_.end() ? nullptr : it->second.get();
}

MultiFlowCodelQueue::FlowCodelQueue* MultiFlowCodelQueue::CreateLocked(uint64_t key) {
  auto flow = std::make_unique<FlowCodelQueue>();
  flow->queue.SetEnabled(enabled_);
  return queues_.emplace(key, std::move(flow)).first->second.get();
}

inline void MultiFlowCodelQueue::SyncLocked(FlowCodelQueue& flow) {
  const uint32_t bytes = flow.queue.Bytes();
  const uint32_t packets = static_cast<uint32_t>(flow.queue.size());
  const uint64_t dropped = flow.queue.TotalDropped();
  total_bytes_ += bytes - flow.seen_bytes;
  total_packets_ += packets - flow.seen_packets;
  total_dropped_ += dropped - flow.seen_dropped;
  flow.seen_bytes = bytes;
  flow.seen_packets = packets;
  flow.seen_dropped = dropped;
}

inline void MultiFlowCodelQueue::SyncLocked(FlowCodelQueue& flow, int64_t bytes, int64_t packets) {
  if (flow.queue.TotalDropped() != flow.seen_dropped) {
    SyncLocked(flow);
    return;
  }
  flow.seen_bytes = static_cast<uint32_t>(flow.seen_bytes + bytes);
  flow.seen_packets = static_cast<uint32_t>(flow.seen_packets + packets);
  total_bytes_ = static_cast<uint32_t>(total_bytes_ + bytes);
  total_packets_ = static_cast<uint32_t>(total_packets_ + packets);
}

void MultiFlowCodelQueue::RemoveLocked(uint64_t key) {
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  total_bytes_ -= it->second->seen_bytes;
  total_packets_ -= it->second->seen_packets;
  queues_.erase(it);
}

inline CodelCreditContext MultiFlowCodelQueue::CreditContextLocked(uint32_t now) const {
  CodelCreditContext context;
  context.stall_accum = stall_accum_;
  const int32_t gap = rtc::TimeDiff32(now, cycle_end_time_);
  if (gap > 0 && !in_cycle_ && !transport_blocked_ && !blocked_in_gap_) context.stall_accum += gap;
  if (sender_held_) {
    const int32_t held = rtc::TimeDiff32(now, held_since_);
    if (held > 0) context.stall_accum += static_cast<uint32_t>(held);
  }
  context.stall_credit_cap = kStallCreditCapMs;
  context.blocked_accum = blocked_accum_;
  context.fixed_delay_blocked_cap = fixed_delay_blocked_cap_;
  context.blocked_cap = blocked_cap_;
  context.sender_starting = sender_starting_;
  context.hold_count = hold_count_;
  context.held = sender_held_;
  context.hold_start = held_since_;
  context.flows_learning = FlowsLearningLocked(now);
  return context;
}

void MultiFlowCodelQueue::ScheduleReadForFlow(uint64_t key, bool priority, bool blocked, bool to_front) {
  KeyRing& list = blocked ? blocked_reads_ : priority ? priority_reads_ : normal_reads_;
  const bool was_empty = list.empty();
  if (to_front) {
    list.push_front(key);
  } else {
    list.push_back(key);
  }
  if (was_empty) SignalReadsAvailable();
}

MultiFlowCodelQueue::FlowCodelQueue* MultiFlowCodelQueue::GetNextReadFlow(bool filtered, uint64_t* key) {
  if (queues_.empty()) {
    normal_reads_.clear();
    priority_reads_.clear();
    blocked_reads_.clear();
    return nullptr;
  }
  for (;;) {
    KeyRing* list = nullptr;
    if (!priority_reads_.empty()) {
      list = &priority_reads_;
    } else if (!filtered && !blocked_reads_.empty()) {
      list = &blocked_reads_;
    } else if (!normal_reads_.empty()) {
      list = &normal_reads_;
    } else {
      return nullptr;
    }
    const uint64_t candidate = list->pop_front();
    FlowCodelQueue* flow = FindLocked(candidate);
    if (flow == nullptr) continue;
    flow->scheduled = false;
    if (flow->seen_packets == 0 || flow->paused || (filtered && flow->queue.blocked())) continue;
    *key = candidate;
    return flow;
  }
}

template <class Task>
void MultiFlowCodelQueue::PostToCurrent(Task&& task) {
  rtc::Thread* current = rtc::Thread::Current();
  if (current == nullptr) {
    task();
    return;
  }
  current->PostTask(webrtc::SafeTask(safety_.flag(), std::forward<Task>(task)));
}

void MultiFlowCodelQueue::PostPriorityCheckLocked(int delay_ms) {
  if (thread_ == nullptr) return;
  thread_->Clear(this, MSG_PRIORITY_CONGESTION);
  thread_->PostDelayed(RTC_FROM_HERE, std::max(delay_ms, 1), this, MSG_PRIORITY_CONGESTION);
  recheck_scheduled_ = true;
}

// ---- Enqueue and dequeue.

void MultiFlowCodelQueue::EnqueuePacket(Packet* packet, QueueFlags& flags, uint32_t now) {
  flags = QueueFlags();
  uint64_t key = packet->GetPacketFlowIdUInt(false);
  // The packet's own facts, read before the locks are taken.
  const bool end = packet->IsTcpEnd();
  const bool pure_ack = packet->IsTcpAck();
  const uint32_t length = static_cast<uint32_t>(packet->GetLength());
  SpinningScope lock(&crit_);
  rtc::CritScope codel_lock(&CodelQueue::lock());
  FlowCodelQueue* flow = FindLocked(key);
  if (flow == nullptr) {
    if (queues_.size() < max_queues_) {
      flow = CreateLocked(key);
      flags.new_queue = true;
    } else {
      // Beyond the limit, further flows share the first queue.
      auto first = queues_.begin();
      key = first->first;
      flow = first->second.get();
    }
  }
  flow->closing = end;
  flow->idle_count = 0;
  const bool was_empty = flow->seen_packets == 0;
  const CodelCreditContext context = CreditContextLocked(now);
  flags.flow_limit = flow->queue.EnqueuePacket(packet, now, &context);
  if (!pure_ack) flow->bytes_in += length;
  SyncLocked(*flow, length, 1);

  flags.over_limit = upper_limit_ != 0 && total_bytes_ >= upper_limit_;
  if (flags.over_limit) over_limit_ = true;
  const bool pool_short = PacketManager.AnyEmpty();
  if (pool_short || flags.over_limit) flow->pressure = true;
  if (enabled_ && pool_short) DropPacketsFromLargestQueues();
  flags.priority = flow->priority;
  flags.queued_packets = total_packets_;
  if ((was_empty || !flow->scheduled) && flow->seen_packets > 0) {
    ScheduleReadForFlow(key, flow->priority, flow->queue.blocked(), false);
    flow->scheduled = true;
  }
}

void MultiFlowCodelQueue::DequeuePackets(PacketDeque& out, uint64_t max_bytes, uint64_t max_packets,
                                         const PacketFilter& filter, uint32_t now) {
  SpinningScope lock(&crit_);
  rtc::CritScope codel_lock(&CodelQueue::lock());
  if (!in_cycle_) {
    in_cycle_ = true;
    const int32_t gap = rtc::TimeDiff32(now, cycle_end_time_);
    if (gap > 0) {
      if (!transport_blocked_ && !blocked_in_gap_) {
        stall_accum_ += gap;
      } else if (rtc::TimeDiff32(credit_until_, now) > 0) {
        blocked_accum_ += gap;
      }
    }
    blocked_in_gap_ = false;
  }
  if (learning_ && !FlowsLearningLocked(now)) learning_ = false;
  const CodelCreditContext context = CreditContextLocked(now);
  const bool filtered = static_cast<bool>(filter);
  size_t skips = 0;
  uint64_t key = 0;
  while (FlowCodelQueue* flow = GetNextReadFlow(filtered, &key)) {
    bool deficit_mode = false;
    const bool recent_priority =
        last_priority_read_time_ != 0 && rtc::TimeDiff32(now, last_priority_read_time_) < kRecentReadMs;
    if (flow->priority) {
      if (!priority_reads_.empty()) {
        deficit_mode = true;
        last_priority_read_time_ = now;
      } else if (recent_priority) {
        deficit_mode = true;
      }
    } else {
      if (!normal_reads_.empty()) last_normal_read_time_ = now;
      if (!priority_reads_.empty() || !normal_reads_.empty() || recent_priority) {
        deficit_mode = true;
      } else if (last_normal_read_time_ != 0 && rtc::TimeDiff32(now, last_normal_read_time_) < kRecentReadMs) {
        deficit_mode = true;
      }
    }

    uint64_t budget = max_bytes;
    if (deficit_mode) {
      flow->deficit = static_cast<int32_t>(
          std::min<int64_t>(max_deficit_, int64_t{flow->deficit} + static_cast<int64_t>(quantum_)));
      const int64_t head = static_cast<int64_t>(flow->queue.front()->GetLength());
      if (flow->deficit <= 0 || (head > flow->deficit && head <= max_deficit_)) {
        ScheduleReadForFlow(key, flow->priority, false, false);
        flow->scheduled = true;
        if (++skips >= 2 * queues_.size() + 10) return;
        continue;
      }
      budget = std::min<uint64_t>(static_cast<uint64_t>(flow->deficit), max_bytes);
    }

    const uint32_t bytes_before = flow->seen_bytes;
    const size_t first = out.size();
    const bool refused = !flow->queue.DequeuePackets(out, budget, max_packets, now, filter, &context);
    const size_t moved = out.size() - first;
    dequeued_this_cycle_ += static_cast<uint32_t>(moved);
    int64_t moved_bytes = 0;
    for (size_t i = first; i < out.size(); ++i) moved_bytes += static_cast<int64_t>(out[i]->GetLength());
    SyncLocked(*flow, -moved_bytes, -static_cast<int64_t>(moved));
    if (deficit_mode) {
      const int64_t fall = refused ? quantum_ : std::max<int64_t>(int64_t{bytes_before} - int64_t{flow->seen_bytes}, 0);
      flow->deficit = static_cast<int32_t>(int64_t{flow->deficit} - fall);
    }
    if (moved > 0) {
      for (size_t i = first; i < out.size(); ++i) {
        Packet* packet = out[i];
        if (!packet->IsTcpAck()) flow->bytes_out += packet->GetLength();
        if (flow->priority) packet->SetFlag(Packet::PRIORITY_PACKET, true);
        const uint32_t delay = now - packet->GetQueuedTime();
        delay_average_.AddSample(delay);
        delay_max_ = std::max(delay_max_, delay);
      }
      flow->packets_out += moved;
      flow->idle_count = 0;
    }

    if (flow->seen_packets == 0) {
      if (flow->closing) {
        RemoveLocked(key);
        // One dequeue hands out the packets of one flow only.
        if (moved > 0) return;
        continue;
      }
      flow->deficit = 0;
    } else if (!flow->scheduled) {
      ScheduleReadForFlow(key, flow->priority, refused, false);
      flow->scheduled = true;
    }
    if (!refused) return;
  }
}

void MultiFlowCodelQueue::RequeuePackets(PacketDeque& packets, bool pause) {
  if (packets.empty()) return;
  // A refused batch may hold packets of several flows (an aggregate, or the rest of a batch
  // behind it): each goes back to the head of its own flow, in order, and only the flow whose
  // send was refused (the first one) is paused.
  const uint64_t refused_key = packets.front()->GetPacketFlowIdUInt(false);
  rtc::CritScope lock(&crit_);
  rtc::CritScope codel_lock(&CodelQueue::lock());
  PacketDeque flow_packets;
  PacketDeque others;
  PacketDeque unknown;
  while (!packets.empty()) {
    const uint64_t key = packets.front()->GetPacketFlowIdUInt(false);
    while (!packets.empty()) {
      rtc::scoped_refptr<Packet> packet = packets.pop_front();
      PacketDeque& into = packet->GetPacketFlowIdUInt(false) == key ? flow_packets : others;
      into.push_back(std::move(packet));
    }
    std::swap(packets, others);
    if (!RequeueFlowLocked(key, flow_packets, pause && key == refused_key)) {
      RTC_LOG(LS_WARNING) << "RequeuePackets failed to find queue for id " << key << ", dropping "
                          << flow_packets.size() << " packets";
      while (!flow_packets.empty()) unknown.push_back(flow_packets.pop_front());
    }
    flow_packets.clear();
  }
  std::swap(packets, unknown);
}

bool MultiFlowCodelQueue::RequeueFlowLocked(uint64_t key, PacketDeque& packets, bool pause) {
  FlowCodelQueue* flow = FindLocked(key);
  if (flow == nullptr) return false;
  const uint32_t bytes_before = flow->seen_bytes;
  flow->queue.RequeuePackets(packets);
  requeued_this_cycle_ += static_cast<uint32_t>(packets.size());
  packets.clear();
  SyncLocked(*flow);
  if (flow->seen_bytes > bytes_before) {
    flow->deficit = static_cast<int32_t>(
        std::min<int64_t>(max_deficit_, int64_t{flow->deficit} + (flow->seen_bytes - bytes_before)));
  }
  if (pause) {
    flow->paused = true;
    paused_.insert(key);
  } else if (flow->seen_packets > 0 && !flow->scheduled && !flow->paused) {
    ScheduleReadForFlow(key, flow->priority, flow->queue.blocked(), true);
    flow->scheduled = true;
  }
  return true;
}

void MultiFlowCodelQueue::FinishDequeueCycle(uint32_t now) {
  rtc::CritScope lock(&crit_);
  const uint32_t dequeued = std::exchange(dequeued_this_cycle_, 0);
  const uint32_t requeued = std::exchange(requeued_this_cycle_, 0);
  if (transport_blocked_ && (dequeued > requeued || total_packets_ == 0)) {
    unblocked_at_ = now;
    transport_blocked_ = false;
    priority_drop_state_ = CodelDropState();
    if (thread_) thread_->Clear(this, MSG_PRIORITY_CONGESTION);
    recheck_scheduled_ = false;
  }
  cycle_end_time_ = now;
  in_cycle_ = false;
  if (!over_limit_) return;
  if (upper_limit_ != 0 && total_bytes_ >= upper_limit_) return;
  over_limit_ = false;
  SignalQueueBelowLimit();
}

void MultiFlowCodelQueue::UnpauseQueue(uint64_t key) {
  rtc::CritScope lock(&crit_);
  if (FlowCodelQueue* flow = FindLocked(key)) {
    flow->paused = false;
    if (flow->seen_packets > 0) {
      ScheduleReadForFlow(key, flow->priority, flow->queue.blocked(), false);
      flow->scheduled = true;
    }
  }
  paused_.erase(key);
}

void MultiFlowCodelQueue::SetFlowPriority(uint64_t key, bool priority) {
  rtc::CritScope lock(&crit_);
  FlowCodelQueue* flow = FindLocked(key);
  if (flow == nullptr) flow = CreateLocked(key);
  flow->priority = priority;
  flow->queue.SetPriority(priority);
  flow->deficit = 0;
  if (priority && flow->seen_packets > 0) {
    ScheduleReadForFlow(key, true, false, false);
    flow->scheduled = true;
  }
}

void MultiFlowCodelQueue::RemoveQueue(uint64_t key) {
  rtc::CritScope lock(&crit_);
  RemoveLocked(key);
}

void MultiFlowCodelQueue::ClearQueue() {
  rtc::CritScope lock(&crit_);
  queues_.clear();
  normal_reads_.clear();
  priority_reads_.clear();
  blocked_reads_.clear();
  paused_.clear();
  total_bytes_ = 0;
  total_packets_ = 0;
  RTC_LOG(LS_INFO) << "Clearing read queue";
  priority_drop_state_ = CodelDropState();
  if (thread_) thread_->Clear(this, MSG_PRIORITY_CONGESTION);
  recheck_scheduled_ = false;
  last_normal_read_time_ = 0;
  last_priority_read_time_ = 0;
}

void MultiFlowCodelQueue::ClearIdleQueues(int units) {
  rtc::CritScope lock(&crit_);
  const size_t total = queues_.size();
  size_t active = 0;
  size_t priority = 0;
  size_t idle = 0;
  size_t closing = 0;
  for (auto it = queues_.begin(); it != queues_.end();) {
    FlowCodelQueue& flow = *it->second;
    if (flow.seen_packets == 0) {
      if (!flow.closing) {
        const int64_t count = int64_t{flow.idle_count} + std::max(units, 0);
        flow.idle_count = static_cast<uint16_t>(std::min<int64_t>(count, UINT16_MAX));
        if (flow.idle_count >= kIdleUnitsToClose) flow.closing = true;
      }
      if (flow.closing) {
        it = queues_.erase(it);
        ++closing;
        continue;
      }
    }
    if (flow.closing) {
      ++closing;
    } else if (flow.idle_count > 10) {
      ++idle;
    } else {
      ++active;
      if (flow.priority) ++priority;
    }
    ++it;
  }
  if (total_packets_ > 0 || active > 0) {
    RTC_LOG(LS_INFO) << "Read Queues total = " << total << ", active = " << active << ", priority = " << priority
                     << ", idle = " << idle << ", closing = " << closing << ", packets = " << total_packets_
                     << ", bytes = " << total_bytes_ << ", reads scheduled = " << normal_reads_.size()
                     << ", quantum = " << quantum_ << ", total dropped = " << total_dropped_
                     << ", non priority dropped = " << non_priority_dropped_
                     << " delay avg = " << std::lround(delay_average_.average()) << "ms, max = " << delay_max_ << "ms";
  }
  delay_average_.Reset();
  delay_max_ = 0;
}

// ---- Drops.

void MultiFlowCodelQueue::DropPacketsFromLargestQueues() {
  rtc::CritScope lock(&crit_);
  rtc::CritScope codel_lock(&CodelQueue::lock());
  struct Pass {
    const KeyRing* list;
    uint32_t minimum;
  };
  const Pass passes[] = {{&normal_reads_, 2}, {&priority_reads_, 2}, {&normal_reads_, 0}, {&priority_reads_, 0}};
  while (PacketManager.AnyEmpty() && total_bytes_ > 0 && total_packets_ >= 3) {
    FlowCodelQueue* victim = nullptr;
    for (const Pass& pass : passes) {
      for (size_t i = 0; i < pass.list->size(); ++i) {
        FlowCodelQueue* flow = FindLocked((*pass.list)[i]);
        if (flow == nullptr || !flow->queue.enabled() || flow->seen_packets <= pass.minimum) continue;
        if (!PacketManager.PoolEmpty(flow->queue.front()->GetMaxLength())) continue;
        if (victim == nullptr || flow->seen_packets > victim->seen_packets) victim = flow;
      }
      if (victim) break;
    }
    if (victim == nullptr) return;
    do {
      victim->queue.PopFirstPacket(true, "pool pressure");
    } while (victim->queue.size() > kPressureKeepPackets &&
             PacketManager.PoolEmpty(victim->queue.front()->GetMaxLength()));
    SyncLocked(*victim);
  }
}

void MultiFlowCodelQueue::DropOneNonPriorityPacket() {
  uint64_t largest_key = 0;
  uint64_t other_key = 0;
  FlowCodelQueue* largest = nullptr;
  FlowCodelQueue* other = nullptr;
  for (size_t i = 0; i < normal_reads_.size(); ++i) {
    const uint64_t key = normal_reads_[i];
    FlowCodelQueue* flow = FindLocked(key);
    if (flow == nullptr || flow->priority || flow->seen_packets == 0 || flow->packets_out < kVictimMinPacketsOut) {
      continue;
    }
    if (largest == nullptr || flow->seen_packets > largest->seen_packets) {
      largest = flow;
      largest_key = key;
    }
    if (key != last_victim_ && (other == nullptr || flow->seen_packets > other->seen_packets)) {
      other = flow;
      other_key = key;
    }
  }
  FlowCodelQueue* victim = other ? other : largest;
  if (victim == nullptr) return;
  victim->queue.PopFirstPacket(true, "priority congestion");
  SyncLocked(*victim);
  ++non_priority_dropped_;
  last_victim_ = other ? other_key : largest_key;
}

// ---- Transport state.

void MultiFlowCodelQueue::SetTransportBlocked() {
  PostToCurrent([this] {
    rtc::CritScope lock(&crit_);
    const uint32_t now = LatencyClock32();
    if (!transport_blocked_) blocked_since_ = now;
    transport_blocked_ = true;
    blocked_in_gap_ = true;
    if (!recheck_scheduled_ && thread_) {
      PostPriorityCheckLocked(static_cast<int>(std::max<uint32_t>(CodelQueue::Target(), 1)));
    }
  });
}

void MultiFlowCodelQueue::SetTransportUnblocked() {
  PostToCurrent([this] {
    rtc::CritScope lock(&crit_);
    if (transport_blocked_) unblocked_at_ = LatencyClock32();
    transport_blocked_ = false;
    priority_drop_state_ = CodelDropState();
    if (thread_) thread_->Clear(this, MSG_PRIORITY_CONGESTION);
    recheck_scheduled_ = false;
  });
}

void MultiFlowCodelQueue::CreditFailoverBlock(uint16_t fixed_delay_cap, uint16_t cap) {
  PostToCurrent([this, fixed_delay_cap, cap] {
    rtc::CritScope lock(&crit_);
    const uint32_t now = LatencyClock32();
    fixed_delay_blocked_cap_ = fixed_delay_cap;
    blocked_cap_ = cap;
    credit_until_ = now + std::max(fixed_delay_cap, cap);
    if (blocked_since_ == 0) return;
    const uint32_t end = transport_blocked_ ? now : unblocked_at_;
    const int32_t blocked = rtc::TimeDiff32(end, blocked_since_);
    if (rtc::TimeDiff32(now, end) <= kCreditRecentBlockMs && blocked > 0) blocked_accum_ += blocked;
  });
}

void MultiFlowCodelQueue::EvaluatePriorityCongestion(uint32_t now) {
  rtc::CritScope lock(&crit_);
  recheck_scheduled_ = false;
  if (!transport_blocked_) {
    priority_drop_state_ = CodelDropState();
    return;
  }
  uint32_t sojourn = 0;
  for (size_t i = 0; i < priority_reads_.size(); ++i) {
    FlowCodelQueue* flow = FindLocked(priority_reads_[i]);
    if (flow && flow->seen_packets > 0) {
      sojourn = flow->queue.FrontSojourn(now);
      break;
    }
  }
  if (CodelDropStep(priority_drop_state_, now, sojourn >= CodelQueue::Target(),
                    sojourn >= CodelQueue::PriorityInterval(), CodelQueue::Interval())) {
    DropOneNonPriorityPacket();
  }
  if (!transport_blocked_) return;
  int32_t delay;
  if (priority_drop_state_.dropping) {
    delay = std::max(rtc::TimeDiff32(priority_drop_state_.drop_next, now), 1);
  } else if (priority_drop_state_.first_above_time != 0) {
    delay = std::max(rtc::TimeDiff32(priority_drop_state_.first_above_time, now), 1);
  } else {
    delay = static_cast<int32_t>(CodelQueue::Target());
  }
  PostPriorityCheckLocked(delay);
}

void MultiFlowCodelQueue::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_PRIORITY_CONGESTION) EvaluatePriorityCongestion(LatencyClock32());
}

// ---- Settings and queries.

void MultiFlowCodelQueue::UpdateTunnelBandwidthEstimate(uint64_t bits_per_second, uint32_t max_quantum) {
  rtc::CritScope lock(&crit_);
  quantum_ = bits_per_second < kSmallQuantumBelowBps
                 ? kSmallQuantum
                 : static_cast<uint32_t>(std::min<uint64_t>(bits_per_second / 8000, max_quantum));
  max_deficit_ = 10 * max_quantum;
}

void MultiFlowCodelQueue::SetEnabled(bool enabled) {
  rtc::CritScope lock(&crit_);
  enabled_ = enabled;
  for (auto& [key, flow] : queues_) flow->queue.SetEnabled(enabled);
}

void MultiFlowCodelQueue::SetQueueUpperLimit(uint32_t bytes) {
  rtc::CritScope lock(&crit_);
  upper_limit_ = bytes;
}

void MultiFlowCodelQueue::SetSenderStarting(bool starting) {
  rtc::CritScope lock(&crit_);
  sender_starting_ = starting;
}

void MultiFlowCodelQueue::SetSenderHeld(bool held, bool lost_connection, uint32_t now) {
  rtc::CritScope lock(&crit_);
  const bool lost = held && lost_connection;
  if (lost && !lost_flight_) {
    learning_ = true;
    learning_since_ = now;
  }
  lost_flight_ = lost;
  if (held == sender_held_) return;
  sender_held_ = held;
  if (held) {
    held_since_ = now;
    ++hold_count_;
    return;
  }
  const int32_t span = rtc::TimeDiff32(now, held_since_);
  if (span > 0) stall_accum_ += static_cast<uint32_t>(span);
}

inline bool MultiFlowCodelQueue::FlowsLearningLocked(uint32_t now) const {
  if (!learning_) return false;
  const uint32_t span = CodelQueue::kSettleIntervals * CodelQueue::Interval();
  return rtc::TimeDiff32(now, learning_since_) < static_cast<int32_t>(span);
}

bool MultiFlowCodelQueue::full() const {
  rtc::CritScope lock(&crit_);
  return upper_limit_ != 0 && total_bytes_ >= upper_limit_;
}

bool MultiFlowCodelQueue::empty() const {
  rtc::CritScope lock(&crit_);
  return total_packets_ == 0;
}

size_t MultiFlowCodelQueue::size() const {
  rtc::CritScope lock(&crit_);
  return total_packets_;
}

uint32_t MultiFlowCodelQueue::Bytes() const {
  rtc::CritScope lock(&crit_);
  return total_bytes_;
}

uint64_t MultiFlowCodelQueue::TotalDropped() const {
  rtc::CritScope lock(&crit_);
  return total_dropped_;
}

uint64_t MultiFlowCodelQueue::NonPriorityDropped() const {
  rtc::CritScope lock(&crit_);
  return non_priority_dropped_;
}

bool MultiFlowCodelQueue::HasMoreToRead(bool filtered) const {
  rtc::CritScope lock(&crit_);
  return total_packets_ > 0 &&
         (!priority_reads_.empty() || !normal_reads_.empty() || (!filtered && !blocked_reads_.empty()));
}

bool MultiFlowCodelQueue::FlowHasQueuedPackets(uint64_t key) const {
  rtc::CritScope lock(&crit_);
  const FlowCodelQueue* flow = FindLocked(key);
  return flow != nullptr && flow->seen_packets > 0;
}

MultiFlowCodelQueue::StreamStats MultiFlowCodelQueue::GetStreamStats(uint64_t key) const {
  rtc::CritScope lock(&crit_);
  StreamStats stats;
  if (const FlowCodelQueue* flow = FindLocked(key)) {
    stats.bytes_in = flow->bytes_in;
    stats.bytes_out = flow->bytes_out;
    stats.pressure = flow->pressure;
  }
  return stats;
}

void MultiFlowCodelQueue::ResetStats(uint64_t key) {
  rtc::CritScope lock(&crit_);
  delay_average_.Reset();
  delay_max_ = 0;
  if (FlowCodelQueue* flow = FindLocked(key)) {
    flow->bytes_in = 0;
    flow->bytes_out = 0;
    flow->pressure = (upper_limit_ != 0 && total_bytes_ >= upper_limit_) || PacketManager.AnyEmpty();
  }
}

uint32_t MultiFlowCodelQueue::quantum() const {
  rtc::CritScope lock(&crit_);
  return quantum_;
}

uint32_t MultiFlowCodelQueue::max_deficit() const {
  rtc::CritScope lock(&crit_);
  return max_deficit_;
}

size_t MultiFlowCodelQueue::NumQueues() const {
  rtc::CritScope lock(&crit_);
  return queues_.size();
}

size_t MultiFlowCodelQueue::FlowQueueSize(uint64_t key) const {
  rtc::CritScope lock(&crit_);
  const FlowCodelQueue* flow = FindLocked(key);
  return flow ? flow->seen_packets : 0;
}

bool MultiFlowCodelQueue::transport_blocked() const {
  rtc::CritScope lock(&crit_);
  return transport_blocked_;
}

bool MultiFlowCodelQueue::sender_starting() const {
  rtc::CritScope lock(&crit_);
  return sender_starting_;
}

bool MultiFlowCodelQueue::sender_held() const {
  rtc::CritScope lock(&crit_);
  return sender_held_;
}

uint32_t MultiFlowCodelQueue::stall_accumulator() const {
  rtc::CritScope lock(&crit_);
  return stall_accum_;
}

uint32_t MultiFlowCodelQueue::blocked_accumulator() const {
  rtc::CritScope lock(&crit_);
  return blocked_accum_;
}

}  // namespace brevanto
