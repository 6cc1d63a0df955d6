#ifndef PLATFORM_RTC_BASE_SIGNALER_H_
#define PLATFORM_RTC_BASE_SIGNALER_H_

#include <atomic>
#include <memory>

#include "rtc_base/sigslot.h"

namespace rtc {

class PhysicalSocket;
class Socket;
class SocketServer;

// A wake-up source on a thread's socket server: Signal() from any thread makes that thread's
// loop raise SignalEvent once, however often it was signalled before the loop got to it. The
// wake-up is an eventfd watched by the socket server; on the loop thread the signaler reads
// it, clears its pending mark (and the caller's flag, when one was given) and then raises
// SignalEvent, so a Signal() that comes while a slot runs brings one more event.
//
// Made and destroyed on the thread that runs the socket server, which must be a
// PhysicalSocketServer; Signal() is safe from any thread while the signaler exists.
class Signaler : public sigslot::has_slots<> {
 public:
  // `flag`, when given, is cleared on every wake-up together with the pending mark.
  explicit Signaler(SocketServer* socket_server, std::atomic<bool>* flag = nullptr);
  ~Signaler() override;
  Signaler(const Signaler&) = delete;
  Signaler& operator=(const Signaler&) = delete;

  // False when the eventfd could not be made or the server has no sockets; Signal() then
  // does nothing.
  bool IsValid() const { return socket_ != nullptr; }
  // True when this call woke the loop; false when a wake-up was already on its way.
  bool Signal();
  // A wake-up is on its way to the loop.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

  // Raised on the loop thread after each wake-up.
  sigslot::signal0<> SignalEvent;

 private:
  void OnReadEvent(Socket* socket);

  int fd_ = -1;  // owned by socket_
  std::unique_ptr<PhysicalSocket> socket_;
  std::atomic<bool> pending_{false};
  std::atomic<bool>* const flag_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SIGNALER_H_
