/*
 * Asks the kernel about one socket at a time: a lookup builds a netlink request, sends it and
 * reads replies until one carries the sequence number of that request. Both public lookups end in
 * the same private method and differ in the protocol and in which endpoint goes out as the source.
 * The descriptor and the sequence counter live across lookups. The stored error changes only when
 * a lookup fails, so it means nothing after a found or not-found result.
 */
#include "procinfo/sock_diag.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "rtc_base/socket_address.h"

namespace rtc {
namespace {

// Copies the address of `address` into a diag id field (four 32-bit words).
void PutAddress(const SocketAddress& address, __be32 field[4]) {
  // An IPv4 address fills just the first word, so the other three must already be zero. An address
  // of no family leaves the whole field zero, the wildcard.
  std::memset(field, 0, 4 * sizeof(__be32));
  const IPAddress& ip = address.ipaddr();
  if (ip.family() == AF_INET) {
    const in_addr v4 = ip.ipv4_address();
    std::memcpy(field, &v4, sizeof(v4));
  } else if (ip.family() == AF_INET6) {
    const in6_addr v6 = ip.ipv6_address();
    std::memcpy(field, &v6, sizeof(v6));
  }
}

// The family of a lookup: that of the address that has one.
int FamilyOf(const SocketAddress& a, const SocketAddress& b) {
  // With a nil `a` and an IPv4 `b` this gives AF_INET. When neither has a family it gives
  // AF_UNSPEC, which Find refuses before it opens a socket.
  return a.family() != AF_UNSPEC ? a.family() : b.family();
}

}  // namespace

SockDiag::~SockDiag() {
  if (fd_ >= 0) close(fd_);
}

SockDiagResult SockDiag::FindTcp(const SocketAddress& local, const SocketAddress& remote, SocketDiagRecord* record) {
  return Find(IPPROTO_TCP, local, remote, record);
}

SockDiagResult SockDiag::FindUdp(const SocketAddress& local, const SocketAddress& remote, SocketDiagRecord* record) {
  // The kernel looks a UDP socket up as the receiver of a datagram: the request's source is
  // the datagram's sender, the far side.
  return Find(IPPROTO_UDP, remote, local, record);
}

SockDiagResult SockDiag::Find(uint8_t protocol, const SocketAddress& source, const SocketAddress& destination,
                              SocketDiagRecord* record) {
  const int family = FamilyOf(source, destination);
  if (family != AF_INET && family != AF_INET6) {
    error_ = EAFNOSUPPORT;
    return SockDiagResult::kError;
  }
  if (fd_ < 0) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      error_ = errno;
      return SockDiagResult::kError;
    }
    // The kernel answers within the send; the time-out only guards against a lost answer.
    timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof(message));
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  // Incremented before use, so the first request carries 1. The reply loop below compares against
  // this same value.
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = ~0u;
  // Ports travel in network byte order: 443 (0x01BB) goes out as the bytes 01 BB.
  message.request.id.idiag_sport = htons(source.port());
  message.request.id.idiag_dport = htons(destination.port());
  PutAddress(source, message.request.id.idiag_src);
  PutAddress(destination, message.request.id.idiag_dst);
  // Both words must hold this marker for the kernel to skip the cookie check. The zeros left by
  // memset would be compared as a real cookie.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    error_ = errno;
    return SockDiagResult::kError;
  }

  // Answers to earlier requests that timed out may still be queued: skip them, a bounded
  // number of times.
  alignas(nlmsghdr) char buffer[8192];
  // An interrupted recv uses up one of the eight attempts too, so a stream of signals cannot hold
  // the loop forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t length = recv(fd_, buffer, sizeof(buffer), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return SockDiagResult::kError;
    }
    size_t remaining = static_cast<size_t>(length);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, remaining);
         reply = NLMSG_NEXT(reply, remaining)) {
      if (reply->nlmsg_seq != sequence_) continue;
      if (reply->nlmsg_type == NLMSG_ERROR) {
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          error_ = EPROTO;
          return SockDiagResult::kError;
        }
        // The kernel sends errno values negated: an error of -2 becomes 2, ENOENT, an ordinary
        // miss that leaves error_ alone.
        const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
        if (code == ENOENT) return SockDiagResult::kNotFound;
        error_ = code;
        return SockDiagResult::kError;
      }
      // The length is checked before the payload is read. `record` is written only here, so the
      // caller's values survive a miss or an error.
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        record->inode = diag->idiag_inode;
        record->uid = diag->idiag_uid;
        record->state = diag->idiag_state;
        return SockDiagResult::kFound;
      }
      if (reply->nlmsg_type == NLMSG_DONE) return SockDiagResult::kNotFound;
    }
  }
  error_ = EPROTO;
  return SockDiagResult::kError;
}

}  // namespace rtc
