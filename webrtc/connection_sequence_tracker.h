#ifndef WEBRTC_CONNECTION_SEQUENCE_TRACKER_H_
#define WEBRTC_CONNECTION_SEQUENCE_TRACKER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

// The receiving side's record of one connection's 16-bit sequence numbers: the highest
// number received, the in-order point up to which everything arrived or was given up, the
// numbers received ahead of a gap, the gaps still waited for, losses (which a late arrival
// can take back) and out-of-order and duplicate counts. Numbers compare in 16-bit
// wrap-around order. Its two timers are delayed messages to itself on the current thread
// (id 1: missing ranges are due, id 2: the reorder wait ended).
//
// Lives on its connection's network thread; takes no lock.
class ConnectionSequenceTracker : public rtc::MessageHandler {
 public:
  static constexpr uint32_t MSG_CHECK_MISSING = 1;
  static constexpr uint32_t MSG_REORDER_WAIT = 2;
  // Declared losses that can still be taken back.
  static constexpr size_t kMaxDeclaredLost = 4096;
  // A receiver further ahead of the in-order point than this never waits for a gap.
  static constexpr uint16_t kMaxWaitDistance = 16384;

  struct MissingPacketData {
    uint16_t first;
    uint16_t count;
    int64_t deadline;  // rtc::TimeMillis
  };
  struct DeclaredLostEntry {
    uint16_t sequence_number;
    int64_t declared_at;  // rtc::TimeMillis
  };

  ConnectionSequenceTracker();
  ~ConnectionSequenceTracker() override;

  // Records a received number. `retransmitted` only fills its place; `latency` (ms, 0 when
  // unknown) sets how long a new gap is waited for before its numbers count as lost.
  void insert(uint16_t seq, bool retransmitted, uint16_t latency);
  // The same with `now` on the 16-bit latency clock, for a caller that has just read it.
  void insert(uint16_t seq, bool retransmitted, uint16_t latency, uint16_t now);
  // The peer said `seq` will not come: treat it as received and move the in-order point.
  void ignore(uint16_t seq);
  void set_recv(uint16_t seq);
  void reset_recv(uint16_t seq);
  void initialize_start(uint16_t seq);
  void poll_ordered(uint16_t now);
  // Moves the in-order point; `now` is on the 16-bit latency clock.
  void remove_ordered();
  void remove_ordered(uint16_t now);
  // Appends the numbers received ahead of the in-order point, lowest first, until `out`
  // holds `max` numbers.
  void get_queued_received(std::vector<uint16_t>& out, size_t max);

  uint16_t next_expected_rx() const { return static_cast<uint16_t>(rx_ + 1); }
  uint16_t gap_expected_sn() const { return static_cast<uint16_t>(in_order_ + 1); }
  uint16_t last_in_order() const { return in_order_; }
  uint16_t last_rx() const { return rx_; }
  uint64_t num_lost() const { return num_lost_; }
  uint64_t num_ooo() const { return num_ooo_; }
  uint64_t num_duplicate() const { return num_duplicate_; }
  uint64_t gap_queued() const { return gap_queued_; }
  uint16_t wait_timeout() const { return wait_timeout_; }
  uint16_t max_ooo_distance() const { return max_ooo_distance_; }
  void set_wait_timeout(uint16_t ms) { wait_timeout_ = ms; }
  void set_reliable_transport(bool reliable) { reliable_transport_ = reliable; }
  bool reliable_transport() const { return reliable_transport_; }

  bool gap_open() const { return gap_open_ && gap_queued_ > 0; }
  // Time since the in-order point last moved, on the latency clock.
  uint16_t gap_wait(uint16_t now) const { return static_cast<uint16_t>(now - last_advance_time_); }
  // A gap is open and has been for less than `threshold` ms.
  bool gap_transient(uint16_t threshold) const;
  bool gap_transient(uint16_t threshold, uint16_t now) const;

  void OnMessage(rtc::Message* msg) override;

  // Numbers [first, end) that never arrived, and how many.
  sigslot::signal3<uint16_t, uint16_t, uint16_t, sigslot::single_threaded> SignalPacketsLost;
  // Numbers [from, to) that the in-order point skipped.
  sigslot::signal2<uint16_t, uint16_t, sigslot::single_threaded> SignalPacketsAbandoned;

 private:
  // One bit per sequence number.
  class SequenceBits {
   public:
    bool test(uint16_t n) const { return (words_[n >> 6] >> (n & 63)) & 1; }
    void set(uint16_t n) { words_[n >> 6] |= uint64_t{1} << (n & 63); }
    void reset(uint16_t n) { words_[n >> 6] &= ~(uint64_t{1} << (n & 63)); }
    void clear() { words_.fill(0); }
    // The first set number at or after `from`, wrapping; false when none is set.
    bool find_next(uint16_t from, uint16_t* found) const;

   private:
    std::array<uint64_t, 65536 / 64> words_{};
  };

  void mark_ahead(uint16_t seq);
  void clear_ahead(uint16_t seq);
  void track_missing_packets(uint16_t first, uint16_t count, uint16_t wait);
  void check_missing_packets(uint16_t first, uint16_t count);
  void declare_lost(uint16_t seq);
  void prune_recently_declared_lost(int64_t now);
  bool try_undo_declared_lost(uint16_t seq);
  void remove_ordered_at(uint16_t now);

  uint16_t rx_ = 0;
  uint16_t in_order_ = 0;
  SequenceBits received_ahead_;
  uint64_t gap_queued_ = 0;
  SequenceBits missing_;
  std::deque<MissingPacketData> missing_checks_;
  std::deque<DeclaredLostEntry> declared_lost_;
  SequenceBits recently_lost_;
  uint16_t last_advance_time_;
  bool gap_open_ = false;
  uint16_t gap_open_since_ = 0;
  uint16_t max_ooo_distance_ = 0;
  uint64_t num_lost_ = 0;
  uint64_t num_ooo_ = 0;
  uint64_t num_duplicate_ = 0;
  uint16_t wait_timeout_ = 50;
  bool reliable_transport_ = false;
  std::vector<uint16_t> queued_cache_;
  bool queued_cache_valid_ = false;
  bool reorder_timer_pending_ = false;
  bool missing_timer_pending_ = false;
};

}  // namespace brevanto

#endif  // WEBRTC_CONNECTION_SEQUENCE_TRACKER_H_
