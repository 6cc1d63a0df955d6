#include "rtc_base/signaler.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace rtc {

Signaler::Signaler(SocketServer* socket_server, std::atomic<bool>* flag) : flag_(flag) {
  auto* server = dynamic_cast<PhysicalSocketServer*>(socket_server);
  if (!server) {
    RTC_LOG(LS_ERROR) << "Signaler needs a socket server that serves sockets";
    return;
  }
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) {
    RTC_LOG(LS_ERROR) << "Signaler could not make its eventfd: errno " << errno;
    return;
  }
  // The server watches any readable descriptor served as a datagram socket.
  socket_ = std::make_unique<PhysicalSocket>(server, fd_, SOCK_DGRAM, Socket::CS_CLOSED);
  socket_->SignalReadEvent.connect(this, &Signaler::OnReadEvent);
}

Signaler::~Signaler() = default;

bool Signaler::Signal() {
  if (!socket_ || pending_.exchange(true, std::memory_order_acq_rel)) return false;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(fd_, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
  return true;
}

void Signaler::OnReadEvent(Socket*) {
  uint64_t count = 0;
  ssize_t got;
  do {
    got = read(fd_, &count, sizeof(count));
  } while (got < 0 && errno == EINTR);
  // Cleared before the slots run, so that a Signal() made while they run wakes the loop again.
  pending_.store(false, std::memory_order_release);
  if (flag_) flag_->store(false, std::memory_order_release);
  SignalEvent();
}

}  // namespace rtc
