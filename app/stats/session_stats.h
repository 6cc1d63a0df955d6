#ifndef APP_STATS_SESSION_STATS_H_
#define APP_STATS_SESSION_STATS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace brevanto {

// The counters of one tunnel session, owned by the bonding channel through a shared pointer
// and written by it on the engine thread "main"; holds no lock. This form keeps the counters
// the channel writes; writing the session to the usage database comes later, so RecordStats
// writes nothing yet.
class SessionStats {
 public:
  // `session_type` is "vpn" or "proxy"; the channel makes one with two empty texts when it is
  // built and when it resets.
  SessionStats(std::string session_type, std::string server)
      : session_type_(std::move(session_type)), server_(std::move(server)) {}

  void RecordStats(const std::string& session_uuid);

  const std::string& session_type() const { return session_type_; }
  const std::string& server() const { return server_; }

  // Captive portals met during the session.
  uint32_t cp_detect_ = 0;
  uint32_t cp_success_ = 0;
  // Transport counters the channel keeps for its own reports.
  uint64_t requests_purged_on_remove_ = 0;
  uint64_t notification_chains_posted_ = 0;
  uint64_t retransmission_requests_ = 0;
  uint64_t requests_gave_up_ = 0;
  uint64_t seq_acks_recv_ = 0;
  // Data path counters.
  uint64_t packets_sent_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_sent_encrypted_ = 0;
  uint64_t stream_bytes_sent_ = 0;
  uint64_t redundant_packets_sent_ = 0;
  uint64_t redundant_bytes_sent_ = 0;
  uint64_t retransmitted_packets_ = 0;
  uint64_t retransmits_too_large_ = 0;
  uint64_t retransmit_send_failures_ = 0;
  uint64_t unsendable_retransmits_dropped_ = 0;
  uint64_t orphans_dropped_ = 0;
  uint64_t seq_acks_sent_ = 0;
  uint64_t notifications_sent_ = 0;
  uint64_t requests_abandoned_ = 0;
  uint64_t recovered_packets_ = 0;
  uint64_t recovered_bytes_ = 0;
  uint64_t packets_delivered_ = 0;
  uint64_t bytes_delivered_ = 0;
  uint64_t bytes_delivered_encrypted_ = 0;
  uint64_t bytes_received_rate_window_ = 0;

  // The send rate over the last whole second, from the bytes of each send at `now_ms`.
  void RecordSentBytes(uint64_t bytes, int64_t now_ms) {
    const int64_t second = now_ms / 1000;
    if (second != send_rate_second_) {
      send_rate_last_bytes_ = second == send_rate_second_ + 1 ? send_rate_current_bytes_ : 0;
      send_rate_current_bytes_ = 0;
      send_rate_second_ = second;
    }
    send_rate_current_bytes_ += bytes;
  }
  double send_rate_mbps() const { return static_cast<double>(send_rate_last_bytes_) * 8.0 / 1e6; }

  // Connection-state evaluation: the highest tunnel rates seen (Mbps), failovers and bonding
  // periods (two or more connections carrying user traffic).
  double max_download_mbps_ = 0;
  double max_upload_mbps_ = 0;
  uint32_t failovers_ = 0;
  int32_t bonding_countdown_ = 0;
  int32_t bonding_update_count_ = 0;
  int32_t bonding_session_count_ = 0;
  // Lost-packet requests answered "unavailable" with no record of the packet.
  uint64_t unavailable_no_info_sent_ = 0;
  // The streaming manager's totals.
  uint32_t total_streams_ = 0;
  uint32_t stream_failover_saves_ = 0;
  uint32_t stream_redundant_saves_ = 0;
  uint32_t stream_speed_saves_ = 0;
  uint32_t stream_unique_saves_ = 0;

  // Session start, UTC seconds; 0 while no session started.
  uint32_t session_start_ = 0;

 private:
  int64_t send_rate_second_ = 0;
  uint64_t send_rate_current_bytes_ = 0;
  uint64_t send_rate_last_bytes_ = 0;
  const std::string session_type_;
  const std::string server_;
};

}  // namespace brevanto

#endif  // APP_STATS_SESSION_STATS_H_
