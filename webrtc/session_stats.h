#ifndef WEBRTC_SESSION_STATS_H_
#define WEBRTC_SESSION_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/base/overall_streaming_stats.h"

namespace brevanto {

class msgOverallStreamingData;
class msgSessionData;

// The counters of one tunnel session, owned by the bonding channel through a shared pointer:
// what the channel reports of the session, how the session is stored in the usage database
// (one `sessions` row and one `overall_streaming_stats` row, rewritten by each recording), and
// the session-statistics report over the stored history and the session in progress. Every
// writer runs on the engine thread "main" (the local proxy's statistics post their additions
// there); holds no lock.
class SessionStats {
 public:
  // A built history report is reused this long for the same start and periods.
  static constexpr uint32_t kReportCacheSeconds = 4;

  // `session_type` is "vpn" or "proxy"; the channel makes one with two empty texts when it is
  // built and when it resets. The session starts when `session_start_` is set.
  SessionStats(std::string session_type, std::string server)
      : session_type_(std::move(session_type)), server_(std::move(server)) {}

  void UpdateStreamingStats(const OverallStreamingStats& stats) { streaming_ = stats; }
  // Writes the session's two rows in one transaction; the first recording inserts them, later
  // ones rewrite them. Nothing before the session started or without a database.
  void RecordStats(const std::string& session_uuid);

  // The session-statistics report: for each distinct period (hours; 0 the session in
  // progress only, 4294967295 all time) an object of totals over the stored sessions that
  // ended within it, with the session in progress added.
  Json::Value getSessionInformation(const std::vector<uint32_t>& periods) const;
  // The stored part of it for a session that started at `start`, reused for 4 seconds.
  Json::Value getBaseSessionInformation(uint32_t start, const std::vector<uint32_t>& periods) const;
  // The session and its streaming counters as records for the database; each ends now.
  std::unique_ptr<msgSessionData> convertToMsgSessionData(const std::string& session_uuid);
  std::unique_ptr<msgOverallStreamingData> convertToMsgOverallStreamData();
  // `end` − `start`, or 0 (warned once per session) when the clock moved backwards.
  uint32_t recordedSessionLength(uint32_t end, uint32_t start);
  static uint32_t nowSeconds();

  const std::string& session_type() const { return session_type_; }
  const std::string& server() const { return server_; }
  const OverallStreamingStats& streaming() const { return streaming_; }
  bool recorded() const { return recorded_; }

  // Captive portals met during the session.
  uint32_t cp_detect_ = 0;
  uint32_t cp_success_ = 0;
  // Transport counters the channel keeps for its own reports.
  uint64_t requests_purged_on_remove_ = 0;
  uint64_t notification_chains_posted_ = 0;
  uint64_t retransmission_requests_ = 0;
  uint64_t requests_gave_up_ = 0;
  uint64_t seq_acks_recv_ = 0;
  // Data path counters. The stored session's payload bytes are `bytes_delivered_` (received)
  // and `bytes_sent_`, its encrypted ones `bytes_delivered_encrypted_` and
  // `bytes_sent_encrypted_`.
  uint64_t packets_sent_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_sent_encrypted_ = 0;
  uint64_t stream_bytes_sent_ = 0;
  uint64_t redundant_packets_sent_ = 0;
  uint64_t redundant_bytes_sent_ = 0;
  uint64_t retransmitted_packets_ = 0;
  uint64_t bytes_retrans_ = 0;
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
  OverallStreamingStats streaming_;

  // Session start, UTC seconds; 0 while no session started.
  uint32_t session_start_ = 0;

 private:
  int64_t send_rate_second_ = 0;
  uint64_t send_rate_current_bytes_ = 0;
  uint64_t send_rate_last_bytes_ = 0;
  const std::string session_type_;
  const std::string server_;
  bool recorded_ = false;
  bool clock_warned_ = false;
  // The last history report, built on "main" inside the const report calls.
  mutable Json::Value report_cache_;
  mutable bool report_cache_valid_ = false;
  mutable uint32_t report_cache_start_ = 0;
  mutable uint32_t report_cache_time_ = 0;
  mutable std::vector<uint32_t> report_cache_periods_;
};


}  // namespace brevanto

#endif  // WEBRTC_SESSION_STATS_H_
