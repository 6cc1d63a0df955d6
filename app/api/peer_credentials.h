#ifndef APP_API_PEER_CREDENTIALS_H_
#define APP_API_PEER_CREDENTIALS_H_

#include <cstdint>
#include <string>

namespace rtc {
class SockDiag;
}

namespace brevanto {

// The socket at the other end of an accepted TCP connection that came from this machine.
struct PeerSocketOwner {
  uint32_t uid = 0;    // the user that created that socket
  uint64_t inode = 0;  // never 0: the socket still belongs to an open file
};

// Finds who owns the other end of the connected TCP socket `fd` (IPv4 or IPv6), with one
// exact lookup in the kernel's socket table; nothing under /proc is read. False, with the
// reason in `error`, when that cannot be told: `fd` is no connected TCP socket, the other
// end is no socket of this machine's network namespace, or it no longer belongs to a
// process (closed, in TIME_WAIT: the kernel reports such sockets as root's). The caller
// refuses the connection then. Not thread-safe: `diag` has one user at a time.
bool LookupPeerSocketOwner(rtc::SockDiag* diag, int fd, PeerSocketOwner* owner, std::string* error);

}  // namespace brevanto

#endif  // APP_API_PEER_CREDENTIALS_H_
