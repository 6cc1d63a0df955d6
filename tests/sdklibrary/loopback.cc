/*
 * Opens loopback sockets on ports chosen by the kernel, for tests of connects that hang or are
 * refused.
 */
#include "tests/sdklibrary/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brevanto_test {
namespace {

// The port stays 0, which makes bind pick a free one.
sockaddr_in Loopback() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// getsockname has to run before the connect, because it replaces port 0 in `address` with the real
// port that the filler connects to.
BlackHoleListener::BlackHoleListener() {
  sockaddr_in address = Loopback();
  socklen_t length = sizeof(address);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listen_fd_, 0);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Fills the one place of the accept queue; it is never accepted.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&address), length);
}

BlackHoleListener::~BlackHoleListener() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

// The socket is bound but not put into listening state, and its port is read before the descriptor
// is closed.
uint16_t UnusedLoopbackPort() {
  sockaddr_in address = Loopback();
  socklen_t length = sizeof(address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace brevanto_test
