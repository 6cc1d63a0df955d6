// The command-line client's WebSocket frames, as the engine's local API (or anything that
// answers on its port) sends them. A server on loopback answers the upgrade with status 101,
// then sends the input as the frame stream and closes; the client polls and dispatches until
// it has closed too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdklibrary/easywsclient.h"

namespace {

int listener = -1;
std::string url;

constexpr char kReply[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// Each wait of the server and each client poll is bounded, and so is their number.
constexpr int kWaitMs = 1000;
constexpr int kMaxPolls = 64;

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One connection: read the request's headers, send the reply and the frames, then read until
// the client closes, so that what it sends back never resets the connection under it.
void Serve(std::vector<uint8_t> frames) {
  if (!WaitReadable(listener)) return;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && WaitReadable(fd)) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  WriteAll(fd, reinterpret_cast<const uint8_t*>(kReply), sizeof(kReply) - 1);
  WriteAll(fd, frames.data(), frames.size());
  ::shutdown(fd, SHUT_WR);
  while (WaitReadable(fd) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("client websocket: loopback listener");
    __builtin_trap();
  }
  url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::thread server(Serve, std::vector<uint8_t>(data, data + size));
  {
    easywsclient::WebSocket::pointer socket = easywsclient::WebSocket::from_url(url, "", kWaitMs);
    size_t seen = 0;
    for (int polls = 0; socket && polls < kMaxPolls; ++polls) {
      socket->poll(polls == 0 ? 0 : 5);
      socket->dispatch([&seen](const std::string& message) { seen += message.size(); });
      if (socket->getReadyState() == easywsclient::WebSocket::CLOSED) break;
    }
  }
  server.join();
  return 0;
}
