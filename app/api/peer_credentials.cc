#include "app/api/peer_credentials.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "procinfo/sock_diag.h"
#include "rtc_base/socket_address.h"

namespace brevanto {

namespace {

// One end of `fd`: its own (`getter` getsockname) or the peer's (getpeername).
bool EndOf(int fd, int (*getter)(int, sockaddr*, socklen_t*), rtc::SocketAddress* address, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getter(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    *error = std::string("cannot read the connection's addresses: ") + std::strerror(errno);
    return false;
  }
  if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) {
    *error = "not a TCP/IP connection (address family " + std::to_string(storage.ss_family) + ")";
    return false;
  }
  if (!rtc::SocketAddressFromSockAddrStorage(storage, address)) {
    *error = "cannot read the connection's addresses";
    return false;
  }
  return true;
}

}  // namespace

bool LookupPeerSocketOwner(rtc::SockDiag* diag, int fd, PeerSocketOwner* owner, std::string* error) {
  int type = 0;
  socklen_t type_length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
    *error = "not a TCP connection";
    return false;
  }
  rtc::SocketAddress own;
  rtc::SocketAddress peer;
  if (!EndOf(fd, getsockname, &own, error) || !EndOf(fd, getpeername, &peer, error)) return false;

  // The peer's socket has the two ends the other way round.
  rtc::SocketDiagRecord record;
  switch (diag->FindTcp(peer, own, &record)) {
    case rtc::SockDiagResult::kFound:
      break;
    case rtc::SockDiagResult::kNotFound:
      *error = "no socket of this machine at the other end";
      return false;
    case rtc::SockDiagResult::kError:
      *error = std::string("the kernel's socket table cannot be read: ") + std::strerror(diag->error());
      return false;
  }
  // Without a connection of those ends the kernel answers with a listener on the peer's
  // port, which is somebody else's socket.
  if (record.state == TCP_LISTEN) {
    *error = "no socket of this machine at the other end";
    return false;
  }
  if (record.inode == 0) {
    *error = "the socket at the other end is closed";
    return false;
  }
  owner->uid = record.uid;
  owner->inode = record.inode;
  return true;
}

}  // namespace brevanto
