// Quick loss detection for one connection: a first send that went out before one the peer has
// already acknowledged on the same connection is lost once it is older than that later
// packet's round trip plus a reordering allowance of a quarter of the connection's least
// recent round trip, without waiting for the loss check's full wait.
//
// Only acknowledgements that came back over the connection itself move the mark. The peer's
// acknowledgements of a connection's packets also ride back on its other connections, and a
// faster one can bring a later packet's acknowledgement before the slower own path brings an
// earlier packet's. Over the connection's own path one packet carries both the cumulative
// number and the numbers received beyond a gap, so a later packet acknowledged there while an
// earlier one is not means the earlier one was missing when the peer wrote it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/packet.h"

namespace brevanto {

class QuickLossMark {
 public:
  // The allowance is a quarter of the least recent round trip, at least this (the latency
  // clock's step).
  static constexpr int kMinAllowanceMs = 2;
  // A mark this old no longer orders 16-bit sequence numbers and send times.
  static constexpr int64_t kLifetimeMs = 10000;
  // The least round trip is kept over two windows of this length.
  static constexpr int64_t kMinRttWindowMs = 5000;

  // A first send of the connection, number `sn` sent at `tx` (latency clock), was acknowledged
  // at `now16` / `now_ms`.
  void OnDelivered(uint16_t sn, uint16_t tx, uint16_t now16, int64_t now_ms) {
    const uint16_t rtt = static_cast<uint16_t>(now16 - tx);
    // A sample across the clock's wrap says nothing about the path.
    if (rtt >= 0x8000) return;
    if (now_ms - window_start_ms_ >= kMinRttWindowMs) {
      previous_min_rtt_ = now_ms - window_start_ms_ >= 2 * kMinRttWindowMs ? 0 : current_min_rtt_;
      current_min_rtt_ = 0;
      window_start_ms_ = now_ms;
    }
    if (current_min_rtt_ == 0 || rtt < current_min_rtt_) current_min_rtt_ = std::max<uint16_t>(rtt, 1);
    if (!Valid(now_ms) || Packet::IsUint16LaterThan(sn, sn_)) {
      sn_ = sn;
      tx_ = tx;
      rtt_ = rtt;
    }
    at_ms_ = now_ms;
    marked_ = true;
  }

  // The least round trip of the last five to ten seconds; 0 before any sample.
  uint16_t MinRttMs() const {
    if (previous_min_rtt_ == 0) return current_min_rtt_;
    if (current_min_rtt_ == 0) return previous_min_rtt_;
    return std::min(current_min_rtt_, previous_min_rtt_);
  }
  // The round trip of the latest packet acknowledged.
  uint16_t MarkRttMs() const { return rtt_; }
  int AllowanceMs() const { return std::max(MinRttMs() / 4, kMinAllowanceMs); }
  // The age from which a packet sent before the mark counts as lost.
  int LostAtAgeMs() const { return rtt_ + AllowanceMs(); }
  // The first send `sn`, sent at `tx`, went out before the latest acknowledged one: earlier in
  // the connection's numbering and not later in time (a number of an older life of the
  // connection id does not count).
  bool SentBeforeMark(uint16_t sn, uint16_t tx, int64_t now_ms) const {
    return Valid(now_ms) && Packet::IsUint16LaterThan(sn_, sn) && !Packet::IsUint16LaterThan(tx, tx_);
  }
  // The packet counts as lost `age` ms after its send.
  bool Lost(uint16_t sn, uint16_t tx, int age, int64_t now_ms) const {
    return SentBeforeMark(sn, tx, now_ms) && age >= LostAtAgeMs();
  }

 private:
  bool Valid(int64_t now_ms) const { return marked_ && now_ms - at_ms_ < kLifetimeMs; }

  bool marked_ = false;
  uint16_t sn_ = 0;
  uint16_t tx_ = 0;
  uint16_t rtt_ = 0;
  int64_t at_ms_ = 0;
  uint16_t current_min_rtt_ = 0;
  uint16_t previous_min_rtt_ = 0;
  int64_t window_start_ms_ = 0;
};

}  // namespace brevanto
