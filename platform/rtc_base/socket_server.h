#ifndef PLATFORM_RTC_BASE_SOCKET_SERVER_H_
#define PLATFORM_RTC_BASE_SOCKET_SERVER_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rtc_base/socket.h"

namespace rtc {

class Thread;

// What a message-loop thread waits on: it blocks in Wait until a message is posted
// (WakeUp) or, for a server with sockets, until one of its sockets is ready.
class SocketServer {
 public:
  static constexpr int kForever = -1;

  virtual ~SocketServer() = default;

  // nullptr when the server has no sockets.
  virtual Socket* CreateSocket(int family, int type) = 0;

  // Waits up to `cms` milliseconds (kForever: no limit) for a wake-up and, with
  // `process_io`, services ready sockets. Returns false on an unrecoverable error.
  virtual bool Wait(int cms, bool process_io) = 0;
  // The same to the microsecond (kForever: no limit). A server that cannot wait for less than
  // a millisecond rounds up, so it never wakes before the time asked for.
  virtual bool WaitMicros(int64_t us, bool process_io) {
    if (us == kForever) return Wait(kForever, process_io);
    const int64_t ms = (std::max<int64_t>(us, 0) + 999) / 1000;
    return Wait(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)), process_io);
  }
  // Ends the current or next Wait early. Callable from any thread.
  virtual void WakeUp() = 0;
  // Hands over datagrams that the servicing thread queued (see Socket::EnableSendBatching)
  // when the oldest has waited too long; the loop calls it between messages.
  virtual void FlushStaleSends() {}

  virtual void SetMessageQueue(Thread* queue) { queue_ = queue; }

 protected:
  Thread* queue_ = nullptr;
};

// A socket server for threads that only process messages.
class NullSocketServer : public SocketServer {
 public:
  Socket* CreateSocket(int, int) override { return nullptr; }
  bool Wait(int cms, bool process_io) override;
  bool WaitMicros(int64_t us, bool process_io) override;
  void WakeUp() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

std::unique_ptr<SocketServer> CreateDefaultSocketServer();

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SOCKET_SERVER_H_
