/*
 * Connects to a Unix stream socket and moves length-prefixed frames over it. Reads and writes both
 * loop, since a stream may pass fewer bytes than asked, and repeat calls cut short by a signal.
 * After a failure the stream may stand inside a frame, so the connection cannot carry another;
 * closing it is left to the caller.
 */
#include "clientsdk/vpn/provider_frames.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PacketTunnel/provider_channel_protocol.h"

namespace brevanto::client {

namespace pc = provider_channel;

namespace {

bool ReadAll(int fd, char *data, size_t size, bool *started = nullptr) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // Set on the first bytes, so it stays true even if the rest never comes.
    if (started)
      *started = true;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

int ConnectProviderSocket(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed address supplies.
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
              sizeof(address)) != 0) {
    // close may change errno, and callers report the reason connect failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool WriteProviderFrame(int fd, uint8_t kind, const std::string &payload) {
  // Sent high byte first: a payload of 300 bytes gives 0, 0, 1, 44.
  const uint32_t length = static_cast<uint32_t>(payload.size());
  char header[pc::kFrameHeaderSize + 1] = {
      static_cast<char>(length >> 24), static_cast<char>(length >> 16),
      static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(kind)};
  iovec parts[2] = {{header, sizeof(header)},
                    {const_cast<char *>(payload.data()), payload.size()}};
  iovec *next = parts;
  int count = 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    // Skips the parts sent whole, then trims the one cut short. With a 300-byte payload and 105
    // bytes sent, the 5-byte header is done and the payload resumes at byte 100.
    while (count > 0 && static_cast<size_t>(sent) >= next->iov_len) {
      sent -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char *>(next->iov_base) + sent;
      next->iov_len -= static_cast<size_t>(sent);
    }
  }
  return true;
}

bool ReadProviderFrame(int fd, uint32_t max_length, uint8_t *kind,
                       std::string *payload, bool *started) {
  if (started)
    *started = false;
  unsigned char header[pc::kFrameHeaderSize + 1];
  if (!ReadAll(fd, reinterpret_cast<char *>(header), sizeof(header), started))
    return false;
  const uint32_t length = (uint32_t{header[0]} << 24) |
                          (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Checked before the allocation, so the peer's length cannot ask for more memory than the caller
  // allows.
  if (length > max_length)
    return false;
  *kind = header[4];
  payload->assign(length, '\0');
  return length == 0 || ReadAll(fd, payload->data(), length);
}

} // namespace brevanto::client
