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
  // Session start, UTC seconds; 0 while no session started.
  uint32_t session_start_ = 0;

 private:
  const std::string session_type_;
  const std::string server_;
};

}  // namespace brevanto

#endif  // APP_STATS_SESSION_STATS_H_
