#ifndef TESTS_PEER_MTU_LISTENER_H_
#define TESTS_PEER_MTU_LISTENER_H_

#include <cstdint>
#include <string>

#include "rtc_base/thread.h"

namespace brevanto_test {

// The plain TCP listener a client's path-MTU measurement connects to (port 80 of the server's
// address): the client only reads the segment size its kernel negotiated, so each accepted
// connection is closed at once. Polled from the peer's thread.
class MtuListener : public rtc::MessageHandler {
 public:
  explicit MtuListener(rtc::Thread* thread) : thread_(thread) {}
  ~MtuListener() override;

  // Listens on `ip`:`port`; false when the socket cannot be opened.
  bool Open(const std::string& ip, uint16_t port);
  uint64_t accepted() const { return accepted_; }

 private:
  static constexpr int kPollMs = 50;

  void OnMessage(rtc::Message*) override;

  rtc::Thread* const thread_;
  int fd_ = -1;
  uint64_t accepted_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_PEER_MTU_LISTENER_H_
