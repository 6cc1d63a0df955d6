#ifndef TESTS_PROXYPROTO_TCP_CONVERSATION_H_
#define TESTS_PROXYPROTO_TCP_CONVERSATION_H_

// Both ends of a TCP conversation for the flow proxy's tests, each on its own thread with a
// plain socket: what it sends, when, how it reads, and what it got.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brevanto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

inline int Listener(uint16_t* port, const char* ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A connected loopback TCP pair: the application's end and the end the proxy takes.
inline bool ConnectedPair(int* application, int* proxySide) {
  uint16_t port = 0;
  const int listener = Listener(&port);
  if (listener < 0) return false;
  *application = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = connect(*application, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  (*proxySide = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  ::close(listener);
  return ok;
}

inline void ResetOnClose(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// One end of a conversation, on its own thread with a non-blocking socket.
struct Peer {
  Bytes send;                 // sent, then the sending side is shut down
  bool readFirst = false;     // reads up to the end before sending
  size_t sendAfterBytes = 0;  // waits for this many bytes before sending
  bool reset = false;         // resets instead of sending
  size_t readSlowly = 0;      // reads at most this many bytes per turn (0: any)
  size_t stopAfter = 0;       // done once this many bytes came, without waiting for the end (0: off)

  Bytes received;
  bool ended = false;  // read the orderly end
  int error = 0;       // a read or write failed
};

// Runs `peer` on `fd` until it read the end (or failed) and sent everything; bounded in time.
inline void Converse(int fd, Peer* peer) {
  const int flags = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof(flags));
  size_t sent = 0;
  bool shut = false;
  std::vector<uint8_t> buffer(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && peer->error == 0) {
    const bool mayWrite = !(peer->readFirst && !peer->ended) && peer->received.size() >= peer->sendAfterBytes;
    if (peer->reset && mayWrite) {
      ResetOnClose(fd);
      ::close(fd);
      return;
    }
    const bool writing = mayWrite && !shut;
    if ((peer->ended || (peer->stopAfter && peer->received.size() >= peer->stopAfter)) && !writing) break;
    pollfd p{fd, static_cast<short>((peer->ended ? 0 : POLLIN) | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) < 0) break;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const size_t want = peer->readSlowly ? peer->readSlowly : buffer.size();
      const ssize_t n = recv(fd, buffer.data(), want, MSG_DONTWAIT);
      if (n > 0) peer->received.insert(peer->received.end(), buffer.begin(), buffer.begin() + n);
      if (n == 0) peer->ended = true;
      if (n < 0 && errno != EAGAIN) peer->error = errno;
      if (peer->readSlowly) std::this_thread::yield();
    }
    if (writing && (p.revents & POLLOUT)) {
      if (sent < peer->send.size()) {
        const ssize_t n = ::send(fd, peer->send.data() + sent, peer->send.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) peer->error = errno;
      }
      if (sent == peer->send.size()) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
  }
  ::close(fd);
}

}  // namespace brevanto_test

#endif  // TESTS_PROXYPROTO_TCP_CONVERSATION_H_
