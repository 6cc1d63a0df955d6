#ifndef TESTS_PEER_PEER_ADMIN_H_
#define TESTS_PEER_PEER_ADMIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/thread.h"

namespace brevanto_test {

class PeerChannel;

// One line of the peer's admin socket:
//   list                          the connections and the admin counters, one JSON line
//   inject CODE HEX|- [CONN]      a control message of CODE (0-255) with the payload bytes in
//                                 hex ("-": none), over local connection CONN (default: any)
//   drop FLOW SEQ                 the peer's next user packet of FLOW with flow sequence SEQ
//                                 is never sent
//   delay FLOW SEQ MS             that packet goes MS (1-10000) ms after its followers
//   withhold echoes on|off        control messages from the client are dropped unread
struct AdminCommand {
  enum class Kind { kList, kInject, kDrop, kDelay, kWithholdEchoes };
  Kind kind = Kind::kList;
  uint8_t code = 0;
  std::vector<uint8_t> payload;
  uint8_t connection_id = 0;
  uint16_t flow = 0;
  uint16_t sequence = 0;
  int delay_ms = 0;
  bool on = false;
};

// False, with the reason in `error`, for anything but one well-formed command.
bool ParseAdminCommand(const std::string& line, AdminCommand* command, std::string* error);

// Carries out `command` on `channel`; the answer line (JSON, newline-terminated):
// {"ok":"<command>",...} when done, {"error":"..."} when refused.
std::string RunAdminCommand(const AdminCommand& command, PeerChannel* channel);

// The admin socket: a 0600 Unix socket polled from the channel's thread; one command line
// per accepted connection, one answer line. It outlives the peer's sessions: each session's
// channel is set when it starts, and between sessions (no channel) every command is refused.
class AdminSocket : public rtc::MessageHandler {
 public:
  AdminSocket(rtc::Thread* thread, PeerChannel* channel) : thread_(thread), channel_(channel) {}
  ~AdminSocket() override;

  bool Open(const std::string& path);
  void set_channel(PeerChannel* channel) { channel_ = channel; }

 private:
  static constexpr int kPollMs = 20;

  void OnMessage(rtc::Message*) override;
  void Serve(int client);

  rtc::Thread* const thread_;
  PeerChannel* channel_;
  int fd_ = -1;
  std::string path_;
};

// Sends one command to a running peer's admin socket and prints its answer line; the
// program's exit status.
int SendAdminCommand(const std::string& path, const std::string& command);

}  // namespace brevanto_test

#endif  // TESTS_PEER_PEER_ADMIN_H_
