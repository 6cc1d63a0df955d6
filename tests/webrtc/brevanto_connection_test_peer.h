#ifndef TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_PEER_H_
#define TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_PEER_H_

#include <cstdint>
#include <set>
#include <vector>

#include "tests/net/bbr_test_peer.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {

// Reaches into a connection to set the readings a table row starts from (the figures the
// receive path and the channel would have fed) and to read the marks the public queries
// don't show. Tests only.
class BrevantoConnectionTestPeer {
 public:
  explicit BrevantoConnectionTestPeer(BrevantoConnection& c) : c_(c) {}

  static uint8_t& current_conn_id() { return BrevantoConnection::current_conn_id_; }
  static std::set<uint8_t>& used_conn_ids() { return BrevantoConnection::used_conn_ids_; }
  static void ResetConnectionIds() {
    BrevantoConnection::current_conn_id_ = 1;
    BrevantoConnection::used_conn_ids_.clear();
  }

  BBRCongestionControl& bbr() { return c_.bbr_; }
  BBRCongestionControlTestPeer bbr_peer() { return BBRCongestionControlTestPeer(c_.bbr_); }
  ConnectionSequenceTracker& tracker() { return c_.sequence_tracker_; }
  SmoothedAverager<unsigned short>& packet_latency_avg() { return c_.packet_latency_avg_; }
  SmoothedAverager<float>& mos_avg() { return c_.mos_avg_; }
  MovingAverager<unsigned short>& jitter_avg() { return c_.jitter_avg_; }
  SynchronizedRateTracker& sent_rate() { return c_.sent_rate_; }
  SynchronizedRateTracker& recv_rate() { return c_.recv_rate_; }
  SynchronizedRateTracker& user_sent_rate() { return c_.user_sent_rate_; }
  rtc::OldRateTracker& usage_counter() { return c_.usage_counter_; }

  uint8_t& remote_id() { return c_.remote_id_; }
  uint32_t& time_last_feedback_recv() { return c_.time_last_feedback_recv_; }
  int64_t& clock_mark() { return c_.clock_mark_; }
  int64_t& last_realtime_activity() { return c_.last_realtime_activity_; }
  int64_t& stable_since() { return c_.stable_since_; }
  bool& proven_data() { return c_.proven_data_; }
  bool& poor() { return c_.poor_; }
  bool& poor_from_quality() { return c_.poor_from_quality_; }
  bool& healed() { return c_.healed_; }
  int64_t& poor_since() { return c_.poor_since_; }
  uint16_t& poor_sequence_number() { return c_.poor_sequence_number_; }
  bool& possibly_stuck() { return c_.possibly_stuck_; }
  bool& unacked() { return c_.unacked_; }
  uint32_t& unacked_start() { return c_.unacked_start_; }
  uint32_t& acks_since_unacked() { return c_.acks_since_unacked_; }
  bool& unreliable_reported() { return c_.unreliable_reported_; }
  uint16_t& first_inflight_tick() { return c_.first_inflight_tick_; }
  uint32_t& packets_sent_since_feedback() { return c_.packets_sent_since_feedback_; }
  uint32_t& bytes_in_flight_at_last_receive() { return c_.bytes_in_flight_at_last_receive_; }
  uint32_t& sec_since_latency_sample() { return c_.sec_since_latency_sample_; }
  uint32_t& sec_since_removed_bytes() { return c_.sec_since_removed_bytes_; }
  uint8_t& divergence_count() { return c_.divergence_count_; }
  uint16_t& min_packet_latency() { return c_.min_packet_latency_; }
  bool& proxy_detected() { return c_.proxy_detected_; }
  uint16_t& echo_rx_tick() { return c_.echo_rx_tick_; }
  uint16_t& echo_tx_tick() { return c_.echo_tx_tick_; }
  uint64_t& recv_total_packets() { return c_.recv_total_packets_; }
  float& peer_reported_loss() { return c_.peer_reported_loss_; }
  bool& peer_utilized() { return c_.peer_utilized_; }
  double& recv_bandwidth_estimate() { return c_.recv_bandwidth_estimate_; }
  bool& was_fully_utilized() { return c_.was_fully_utilized_; }
  bool& speed_testing() { return c_.speed_testing_; }
  int32_t& checking_usability() { return c_.checking_usability_; }
  uint32_t& overlimit_rate() { return c_.overlimit_rate_; }
  uint32_t& normal_send_limit() { return c_.normal_send_limit_; }
  uint32_t& normal_recv_limit() { return c_.normal_recv_limit_; }
  uint32_t& applied_recv_limit() { return c_.applied_recv_limit_; }
  uint16_t& tx_sequence_number() { return c_.tx_sequence_number_; }
  int64_t& last_ping_time() { return c_.last_ping_time_; }
  bool ping_timed_out() const { return c_.ping_timed_out_; }
  CricketConnectionWrapper::EncryptionMode& remote_encryption_mode() { return c_.remote_encryption_mode_; }
  const std::vector<PacketRef>& buffered() const { return c_.buffered_fragments_; }
  bool auto_scale() const { return c_.auto_scale_parallel_; }
  // One second in which `received` and `sent` wire bytes were counted: the rates a periodic
  // update would report.
  void SetRates(uint64_t received, uint64_t sent) {
    static uint32_t now = 1000000;
    now += 5000;
    c_.recv_rate_.UpdateRate(now);
    c_.sent_rate_.UpdateRate(now);
    c_.recv_rate_.Update(received);
    c_.sent_rate_.Update(sent);
    now += 1000;
    c_.recv_rate_.UpdateRate(now);
    c_.sent_rate_.UpdateRate(now);
  }


 private:
  BrevantoConnection& c_;
};

}  // namespace brevanto

#endif  // TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_PEER_H_
