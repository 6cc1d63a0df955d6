#ifndef WEBRTC_SESSION_RECORDS_H_
#define WEBRTC_SESSION_RECORDS_H_

// The records that carry one tunnel session's row and its streaming row into the usage
// database and back out of it, and the summing of session records.

#include <cstdint>
#include <string>
#include <utility>

#include "rtc_base/thread.h"

namespace brevanto {

// One `sessions` row, or the summary of rolled-up sessions.
class msgSessionData : public rtc::MessageData {
 public:
  // The id of the summary row.
  static constexpr uint64_t kRollupId = UINT64_MAX;

  msgSessionData() = default;
  msgSessionData(std::string uuid, bool recorded, uint32_t session_start, uint32_t session_end,
                 int32_t session_length, uint32_t failovers, uint64_t bytes_retrans, uint32_t cp_detect,
                 uint32_t cp_success, double max_upload_mbps, double max_download_mbps, uint64_t bytes_recv,
                 uint64_t bytes_sent, uint64_t encrypted_bytes_recv, uint64_t encrypted_bytes_sent,
                 std::string session_type, std::string server)
      : uuid(std::move(uuid)),
        recorded(recorded),
        session_start(session_start),
        session_end(session_end),
        session_length(session_length),
        failovers(failovers),
        bytes_retrans(bytes_retrans),
        cp_detect(cp_detect),
        cp_success(cp_success),
        max_upload_mbps(max_upload_mbps),
        max_download_mbps(max_download_mbps),
        bytes_recv(bytes_recv),
        bytes_sent(bytes_sent),
        encrypted_bytes_recv(encrypted_bytes_recv),
        encrypted_bytes_sent(encrypted_bytes_sent),
        session_type(std::move(session_type)),
        server(std::move(server)) {}
  msgSessionData(const msgSessionData&) = default;
  msgSessionData& operator=(const msgSessionData&) = default;

  // Every number 0 (the session count too), every flag false, every text empty.
  void Reset() { *this = msgSessionData(0); }

  uint64_t id = 0;
  // How many sessions the record stands for.
  uint32_t num_sessions = 1;
  bool is_rollup = false;
  std::string uuid;
  // The session's row was written before: the next record of it updates that row.
  bool recorded = false;
  uint32_t session_start = 0;  // UTC seconds
  uint32_t session_end = 0;    // UTC seconds
  int32_t session_length = 0;  // seconds
  uint32_t failovers = 0;
  uint64_t bytes_retrans = 0;
  uint32_t cp_detect = 0;
  uint32_t cp_success = 0;
  double max_upload_mbps = 0;
  double max_download_mbps = 0;
  uint64_t bytes_recv = 0;
  uint64_t bytes_sent = 0;
  uint64_t encrypted_bytes_recv = 0;
  uint64_t encrypted_bytes_sent = 0;
  std::string session_type;
  std::string server;

 private:
  explicit msgSessionData(uint32_t sessions) : num_sessions(sessions) {}
};

// One `overall_streaming_stats` row: a session's stream counters.
class msgOverallStreamingData : public rtc::MessageData {
 public:
  msgOverallStreamingData() = default;
  msgOverallStreamingData(const msgOverallStreamingData&) = default;
  msgOverallStreamingData& operator=(const msgOverallStreamingData&) = default;

  // The times and the four counters up to `total_streams` back to 0.
  void Reset() {
    stream_start_time = stream_end_time = 0;
    total_redundant_saves = total_speed_saves = unique_saves = total_streams = 0;
  }

  uint32_t stream_start_time = 0;
  uint32_t stream_end_time = 0;
  // The session's row was written before: the next record replaces the newest row.
  bool recorded = false;
  uint32_t total_redundant_saves = 0;
  uint32_t total_speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t total_failover_saves = 0;
};

// Adds `from` to `into`: counts and bytes add up, the earliest non-zero start and the latest
// end are kept, positive lengths add (up to INT32_MAX), the maximum speeds are the greater
// ones. Ids, uuids, flags and texts stay as they are.
void mergeSessionData(msgSessionData& into, const msgSessionData& from);

}  // namespace brevanto

#endif  // WEBRTC_SESSION_RECORDS_H_
