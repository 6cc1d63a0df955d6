#ifndef PLATFORM_PROCINFO_SOCK_DIAG_H_
#define PLATFORM_PROCINFO_SOCK_DIAG_H_

#include <cstdint>

namespace rtc {

class SocketAddress;

// The kernel's record of one socket: its inode (0 for a socket that no file refers to, such
// as a connection in TIME_WAIT or one not yet accepted) and the uid that created it.
struct SocketDiagRecord {
  uint64_t inode = 0;
  uint32_t uid = 0;
  // The kernel's TCP state number (TCP_ESTABLISHED, TCP_LISTEN, ...); for UDP as the kernel
  // reports it.
  uint8_t state = 0;
};

enum class SockDiagResult {
  kFound,
  kNotFound,
  kError,  // the kernel could not be asked; error() says why
};

// Looks single TCP and UDP sockets of this network namespace up in the kernel through
// NETLINK_SOCK_DIAG. Needs no privilege. Keeps one netlink socket, opened on first use.
// Not thread-safe: one owner at a time.
class SockDiag {
 public:
  SockDiag() = default;
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  // The TCP socket with exactly these endpoints, in any state (a listener when no
  // connection has them). Both addresses of one family.
  SockDiagResult FindTcp(const SocketAddress& local, const SocketAddress& remote, SocketDiagRecord* record);
  // The UDP socket that a datagram from `remote` to `local` reaches: one connected to
  // `remote`, else one bound to the local port on the local or the wildcard address. A nil
  // `remote` finds only unconnected sockets.
  SockDiagResult FindUdp(const SocketAddress& local, const SocketAddress& remote, SocketDiagRecord* record);

  // The errno of the last kError.
  int error() const { return error_; }

 private:
  SockDiagResult Find(uint8_t protocol, const SocketAddress& source, const SocketAddress& destination,
                      SocketDiagRecord* record);

  int fd_ = -1;
  uint32_t sequence_ = 0;
  int error_ = 0;
};

}  // namespace rtc

#endif  // PLATFORM_PROCINFO_SOCK_DIAG_H_
