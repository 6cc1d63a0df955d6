/*
 * Sets TCP_CORK on a descriptor at construction and clears it at destruction, the latter only if
 * the setting had succeeded.
 */
#include "rtc_base/scoped_tcp_cork.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace rtc {

ScopedTcpCork::ScopedTcpCork(int fd) : fd_(fd) {
  int on = 1;
  corked_ = fd_ >= 0 && ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) == 0;
}

ScopedTcpCork::~ScopedTcpCork() {
  if (!corked_) return;
  int off = 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
}

}  // namespace rtc
