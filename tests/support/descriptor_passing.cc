/*
 * Carries one open file across a Unix socket as SCM_RIGHTS ancillary data beside a single zero
 * byte. The byte goes out with or without a descriptor, which lets the receiver tell an empty
 * message from silence.
 */
#include "support/descriptor_passing.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace brevanto_test {

bool SendDescriptor(int channel, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
  // process.
  return sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

int ReceiveDescriptor(int channel, int timeout_ms) {
  struct pollfd p = {channel, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -2;
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // A peer that closed also wakes poll; recvmsg then returns 0, and the caller gets -2 just as
  // after a time-out.
  if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -2;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

}  // namespace brevanto_test
