/*
 * Arriving numbers are marked in a bitmap, and the in-order point then walks over the marked ones
 * that follow it directly. A gap stops the walk until it fills, the reorder wait runs out or the
 * receiver is too far ahead; the point then jumps to the next marked number and signals what it
 * skipped. Losses run beside this on their own deadlines, so a number can be abandoned before or
 * after it is declared lost. Calls and destruction belong on one thread, because timers are posted
 * to and cleared from the current one.
 */
#include "webrtc/connection_sequence_tracker.h"

#include <algorithm>
#include <bit>

#include "base/packet.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

bool IsLater(uint16_t a, uint16_t b) { return Packet::IsUint16LaterThan(a, b); }

// A gap narrower than the reordering seen so far waits half the latency; this is the
// shortest wait, and the wait without a latency.
constexpr uint16_t kMinMissingWaitMs = 20;

}  // namespace

// For `from` 70 the scan starts in word 1 with bits 0 to 5 masked off; that word is read again at
// the end without the mask, which finds 64 to 69 after the wrap.
bool ConnectionSequenceTracker::SequenceBits::find_next(uint16_t from, uint16_t* found) const {
  size_t index = from >> 6;
  uint64_t word = words_[index] & (~uint64_t{0} << (from & 63));
  // One more than the word count, so that the bits below `from` in its own word come last.
  for (size_t i = 0; i <= words_.size(); ++i) {
    if (word != 0) {
      *found = static_cast<uint16_t>((index << 6) + static_cast<size_t>(std::countr_zero(word)));
      return true;
    }
    index = (index + 1) % words_.size();
    word = words_[index];
  }
  return false;
}

ConnectionSequenceTracker::ConnectionSequenceTracker() : last_advance_time_(LatencyClock()) {}

ConnectionSequenceTracker::~ConnectionSequenceTracker() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

// Each mark is counted once, because clear_ahead lowers the unsigned gap_queued_ without a check;
// a number at or behind the in-order point is dropped.
void ConnectionSequenceTracker::mark_ahead(uint16_t seq) {
  if (seq == in_order_ || !IsLater(seq, in_order_) || received_ahead_.test(seq)) return;
  received_ahead_.set(seq);
  ++gap_queued_;
  queued_cache_valid_ = false;
}

void ConnectionSequenceTracker::clear_ahead(uint16_t seq) {
  received_ahead_.reset(seq);
  --gap_queued_;
  queued_cache_valid_ = false;
}

void ConnectionSequenceTracker::insert(uint16_t seq, bool retransmitted, uint16_t latency) {
  // One reading of the latency clock stands for the whole event.
  insert(seq, retransmitted, latency, LatencyClock());
}

void ConnectionSequenceTracker::insert(uint16_t seq, bool retransmitted, uint16_t latency, uint16_t now) {
  if (!declared_lost_.empty()) prune_recently_declared_lost(rtc::TimeMillis());
  // A retransmission does not clear the missing bit, so the number can still be counted as lost
  // when its range falls due.
  if (retransmitted) {
    mark_ahead(seq);
    remove_ordered(now);
    return;
  }
  try_undo_declared_lost(seq);
  missing_.reset(seq);
  const uint16_t expected = static_cast<uint16_t>(rx_ + 1);
  if (seq == expected) {
    rx_ = seq;
    if (gap_queued_ == 0) last_advance_time_ = now;
    mark_ahead(seq);
  } else if (seq == rx_) {
    ++num_duplicate_;
  } else if (IsLater(seq, expected)) {
    if (!reliable_transport_) {
      // Latency 100 gives 51 ms and latency 30 gives the floor of 20. With rx_ 10 and seq 14 the
      // range is 11 to 13.
      const uint16_t wait =
          latency == 0 ? kMinMissingWaitMs : static_cast<uint16_t>(std::max<int>(19, latency / 2) + 1);
      track_missing_packets(expected, static_cast<uint16_t>(seq - expected), wait);
    }
    rx_ = seq;
    // With nothing queued the wait starts at this arrival; otherwise a quiet spell before it would
    // count as waiting and the new gap could be skipped at once.
    if (gap_queued_ == 0) last_advance_time_ = now;
    mark_ahead(seq);
  } else {
    if (!reliable_transport_) {
      ++num_ooo_;
      // The distance counts from the expected number: with rx_ 14, a late 12 gives 3.
      max_ooo_distance_ = std::max(max_ooo_distance_, static_cast<uint16_t>(expected - seq));
    }
    if (IsLater(seq, in_order_)) mark_ahead(seq);
  }
  remove_ordered(now);
}

void ConnectionSequenceTracker::ignore(uint16_t seq) {
  mark_ahead(seq);
  remove_ordered(LatencyClock());
}

void ConnectionSequenceTracker::set_recv(uint16_t seq) { mark_ahead(seq); }

void ConnectionSequenceTracker::reset_recv(uint16_t seq) {
  if (received_ahead_.test(seq)) clear_ahead(seq);
}

void ConnectionSequenceTracker::initialize_start(uint16_t seq) {
  rx_ = seq;
  in_order_ = seq;
  queued_cache_valid_ = false;
}

// A reliable transport arms no reorder timer, so there a wait ends through a call such as this one
// or the next arrival.
void ConnectionSequenceTracker::poll_ordered(uint16_t now) {
  if (gap_queued_ > 0) remove_ordered(now);
}

void ConnectionSequenceTracker::remove_ordered() { remove_ordered(LatencyClock()); }

void ConnectionSequenceTracker::remove_ordered(uint16_t now) {
  if (gap_queued_ == 0) {
    gap_open_ = false;
    return;
  }
  // Measured once: a call that finds the wait over skips every gap up to the highest number.
  const uint16_t elapsed = static_cast<uint16_t>(now - last_advance_time_);
  for (;;) {
    const uint16_t next = static_cast<uint16_t>(in_order_ + 1);
    if (received_ahead_.test(next)) {
      in_order_ = next;
      last_advance_time_ = now;
      clear_ahead(next);
    } else {
      // The point waits only while the time is not up and rx_ is within reach. With in_order_ 10,
      // 13 marked and the wait over, it moves to 13 and [11, 13) is abandoned.
      if (elapsed < wait_timeout_ && static_cast<uint16_t>(rx_ - in_order_) <= kMaxWaitDistance) break;
      uint16_t found;
      // Nothing to skip to although something counts as queued: the gap stays open.
      if (!received_ahead_.find_next(next, &found)) break;
      in_order_ = found;
      last_advance_time_ = now;
      clear_ahead(found);
      // ignore, set_recv and retransmissions can mark numbers beyond rx_, and rx_ must not fall
      // behind the in-order point.
      if (IsLater(found, rx_)) rx_ = found;
      if (found != next) SignalPacketsAbandoned(next, found);
    }
    if (gap_queued_ == 0) {
      gap_open_ = false;
      return;
    }
  }
  // The timer covers the rest of the wait: 20 ms into a wait of 50 it is set to 30. If the point
  // moves meanwhile, the firing arms it again for what remains.
  if (!reliable_transport_ && !reorder_timer_pending_) {
    const uint16_t since = static_cast<uint16_t>(now - last_advance_time_);
    if (since < wait_timeout_) {
      if (rtc::Thread* thread = rtc::Thread::Current()) {
        thread->Clear(this, MSG_REORDER_WAIT);
        thread->PostDelayed(RTC_FROM_HERE, wait_timeout_ - since, this, MSG_REORDER_WAIT);
        reorder_timer_pending_ = true;
      }
    }
  }
  // Kept while any number stays queued, even if the point moves; gap_transient measures from here,
  // gap_wait from the last move.
  if (!gap_open_) {
    gap_open_ = true;
    gap_open_since_ = now;
  }
}

void ConnectionSequenceTracker::get_queued_received(std::vector<uint16_t>& out, size_t max) {
  if (gap_queued_ == 0) return;
  if (!queued_cache_valid_) {
    queued_cache_.clear();
    uint32_t remaining = static_cast<uint16_t>(rx_ - in_order_);
    uint16_t from = static_cast<uint16_t>(in_order_ + 1);
    while (remaining > 0 && queued_cache_.size() < gap_queued_) {
      uint16_t found;
      if (!received_ahead_.find_next(from, &found)) break;
      const uint32_t distance = static_cast<uint16_t>(found - from);
      if (distance >= remaining) break;
      queued_cache_.push_back(found);
      remaining -= distance + 1;
      from = static_cast<uint16_t>(found + 1);
    }
    queued_cache_valid_ = true;
  }
  for (size_t i = 0; i < queued_cache_.size() && out.size() < max; ++i) out.push_back(queued_cache_[i]);
}

bool ConnectionSequenceTracker::gap_transient(uint16_t threshold) const {
  return gap_transient(threshold, LatencyClock());
}

bool ConnectionSequenceTracker::gap_transient(uint16_t threshold, uint16_t now) const {
  return gap_open() && static_cast<uint16_t>(now - gap_open_since_) < threshold;
}

void ConnectionSequenceTracker::track_missing_packets(uint16_t first, uint16_t count, uint16_t wait) {
  for (uint32_t i = 0; i < count; ++i) missing_.set(static_cast<uint16_t>(first + i));
  // With max_ooo_distance_ 5 and a wait of 51, a gap of 3 gets 51 ms and a gap of 8 gets 20.
  const uint16_t range_wait = count <= max_ooo_distance_ && wait > kMinMissingWaitMs ? wait : kMinMissingWaitMs;
  missing_checks_.push_back({first, count, rtc::TimeMillis() + range_wait});
  // The pending timer is for the front range and OnMessage arms the next one, so a shorter
  // deadline queued behind waits for the front.
  if (missing_timer_pending_) return;
  if (rtc::Thread* thread = rtc::Thread::Current()) {
    thread->PostDelayed(RTC_FROM_HERE, range_wait, this, MSG_CHECK_MISSING);
    missing_timer_pending_ = true;
  }
}

// Splits the range into runs of numbers still missing: of 11 to 14 with 13 arrived, it signals
// (11, 13, 2) and then (14, 15, 1).
void ConnectionSequenceTracker::check_missing_packets(uint16_t first, uint16_t count) {
  uint16_t run_start = first;
  uint16_t run_length = 0;
  auto close_run = [this, &run_start, &run_length] {
    if (run_length == 0) return;
    num_lost_ += run_length;
    for (uint32_t i = 0; i < run_length; ++i) declare_lost(static_cast<uint16_t>(run_start + i));
    // A run shorter than the widest reordering lowers that distance by one, so the longer wait
    // fades unless late arrivals widen it again.
    if (run_length < max_ooo_distance_) --max_ooo_distance_;
    const uint16_t start = run_start;
    const uint16_t length = run_length;
    run_length = 0;
    SignalPacketsLost(start, static_cast<uint16_t>(start + length), length);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t n = static_cast<uint16_t>(first + i);
    if (missing_.test(n)) {
      missing_.reset(n);
      if (run_length == 0) run_start = n;
      ++run_length;
    } else {
      close_run();
    }
  }
  close_run();
}

void ConnectionSequenceTracker::declare_lost(uint16_t seq) {
  if (declared_lost_.size() >= kMaxDeclaredLost) {
    recently_lost_.reset(declared_lost_.front().sequence_number);
    declared_lost_.pop_front();
  }
  declared_lost_.push_back({seq, rtc::TimeMillis()});
  recently_lost_.set(seq);
}

// Entries are queued in time order, so the scan stops at the first one within both limits.
void ConnectionSequenceTracker::prune_recently_declared_lost(int64_t now) {
  while (!declared_lost_.empty()) {
    const DeclaredLostEntry& oldest = declared_lost_.front();
    if (now - oldest.declared_at <= wait_timeout_ &&
        static_cast<uint16_t>(rx_ - oldest.sequence_number) <= kMaxWaitDistance) {
      return;
    }
    recently_lost_.reset(oldest.sequence_number);
    declared_lost_.pop_front();
  }
}

// Only the bit is cleared; the queue entry stays until it ages out or is pushed out.
bool ConnectionSequenceTracker::try_undo_declared_lost(uint16_t seq) {
  if (!recently_lost_.test(seq)) return false;
  recently_lost_.reset(seq);
  if (num_lost_ > 0) --num_lost_;
  return true;
}

void ConnectionSequenceTracker::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_REORDER_WAIT:
      reorder_timer_pending_ = false;
      remove_ordered(LatencyClock());
      break;
    case MSG_CHECK_MISSING: {
      missing_timer_pending_ = false;
      const int64_t now = rtc::TimeMillis();
      prune_recently_declared_lost(now);
      while (!missing_checks_.empty()) {
        // Copied and popped before the check, which emits signals; a handler may call in and
        // change the queue.
        const MissingPacketData range = missing_checks_.front();
        if (range.deadline > now) {
          if (rtc::Thread* thread = rtc::Thread::Current()) {
            thread->PostDelayed(RTC_FROM_HERE, static_cast<int>(range.deadline - now), this, MSG_CHECK_MISSING);
            missing_timer_pending_ = true;
          }
          return;
        }
        missing_checks_.pop_front();
        check_missing_packets(range.first, range.count);
      }
      break;
    }
    default:
      RTC_LOG(LS_WARNING) << "ConnectionSequenceTracker unknown message id " << msg->message_id;
      break;
  }
}

}  // namespace brevanto
