// The application's end of the provider channel, for tests that talk to a running host.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "PacketTunnel/provider_channel.h"

namespace brevanto_test {

// Connects to the channel at `path`, with replies awaited for at most 30 s; -1 when no host
// serves it. Without `wait` the socket does not block, and the connection does not wait for
// the host to accept it (-1 when the host's listening queue is full).
inline int ConnectToChannel(const std::string& path, bool wait = true) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Sends one request and reads its reply; a reply of kind 0 when none came.
inline brevanto::ChannelFrame AskChannel(int fd, uint8_t kind, const std::string& payload) {
  brevanto::ChannelFrame reply;
  if (!brevanto::WriteChannelFrame(fd, kind, payload) ||
      brevanto::ReadChannelFrame(fd, &reply) != brevanto::FrameRead::kFrame) {
    reply.kind = 0;
  }
  return reply;
}

// Writes all of `bytes`; false when the peer went.
inline bool SendAllBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace brevanto_test
