#include "sdklibrary/easywsclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "rtc_base/helpers.h"

namespace easywsclient {
namespace {

using Clock = std::chrono::steady_clock;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

constexpr int kDefaultPort = 80;
constexpr size_t kReceiveChunk = 1500;
// The status line and headers of the handshake reply together; a longer reply is refused.
constexpr size_t kMaxHandshakeReply = 16 * 1024;
constexpr char kSubprotocol[] = "event-protocol";

struct ParsedUrl {
  std::string host;
  int port = kDefaultPort;
  std::string path;
};

// Accepts "ws://host", "ws://host:port", "ws://host/path" and "ws://host:port/path". The host
// runs up to the first ':' or '/'; the path excludes the '/' after the host and ends at the
// first white space. An IPv6 literal cannot be written.
bool ParseUrl(const std::string& url, ParsedUrl* out) {
  static constexpr char kScheme[] = "ws://";
  if (url.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
  size_t pos = sizeof(kScheme) - 1;
  const size_t host_end = url.find_first_of(":/", pos);
  out->host = url.substr(pos, host_end - pos);
  if (out->host.empty()) return false;
  pos = host_end;
  if (pos != std::string::npos && url[pos] == ':') {
    ++pos;
    const size_t digits_start = pos;
    long port = 0;
    for (; pos < url.size() && url[pos] >= '0' && url[pos] <= '9'; ++pos) {
      port = std::min(port * 10 + (url[pos] - '0'), 65536L);
    }
    if (pos == digits_start || port < 1 || port > 65535) return false;
    out->port = static_cast<int>(port);
  }
  if (pos != std::string::npos && pos < url.size() && url[pos] == '/') {
    ++pos;
    while (pos < url.size() && isspace(static_cast<unsigned char>(url[pos]))) ++pos;
    const size_t path_end = url.find_first_of(" \t\r\n\v\f", pos);
    out->path = url.substr(pos, path_end - pos);
  }
  return true;
}

int MillisUntil(Clock::time_point deadline, bool unlimited) {
  if (unlimited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline, bool unlimited) {
  for (;;) {
    const int wait_ms = MillisUntil(deadline, unlimited);
    pollfd pfd = {fd, events, 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

// A non-blocking connection to one address, established before the deadline, or -1; then
// `*timed_out` tells whether the deadline passed before the connection was refused.
int ConnectBefore(const addrinfo* address, Clock::time_point deadline, bool unlimited,
                  bool* timed_out) {
  const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    if (WaitFor(fd, POLLOUT, deadline, unlimited)) {
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    } else {
      *timed_out = true;
    }
  }
  ::close(fd);
  return -1;
}

int Connect(const std::string& host, int port, Clock::time_point deadline, bool unlimited,
            bool* timed_out) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    return -1;
  }
  int fd = -1;
  for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ConnectBefore(a, deadline, unlimited, timed_out);
  }
  ::freeaddrinfo(addresses);
  return fd;
}

bool WriteAll(int fd, const std::string& data, Clock::time_point deadline, bool unlimited) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline, unlimited)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads the reply byte by byte (so that no frame bytes behind it are consumed) up to the empty
// line that ends its headers; checks only that the status is 101.
bool ReadHandshakeReply(int fd, Clock::time_point deadline, bool unlimited) {
  std::string reply;
  while (reply.size() < kMaxHandshakeReply) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      reply.push_back(c);
      const size_t size = reply.size();
      const bool headers_done =
          (size >= 4 && reply.compare(size - 4, 4, "\r\n\r\n") == 0) ||
          (size >= 2 && reply.compare(size - 2, 2, "\n\n") == 0);
      if (!headers_done) continue;
      static constexpr char kStatus[] = "HTTP/1.1 ";
      if (reply.compare(0, sizeof(kStatus) - 1, kStatus) != 0) return false;
      int status = 0;
      return std::sscanf(reply.c_str() + sizeof(kStatus) - 1, "%d", &status) == 1 &&
             status == 101;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLIN, deadline, unlimited)) return false;
      continue;
    }
    return false;  // end of stream or receive error
  }
  return false;
}

std::string Base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t chunk = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string HandshakeRequest(const ParsedUrl& url, const std::string& origin) {
  uint8_t nonce[16];
  if (!rtc::CreateRandomBytes(nonce, sizeof(nonce))) std::memset(nonce, 0x5a, sizeof(nonce));
  std::string request = "GET /" + url.path + " HTTP/1.1\r\n";
  request += "Host: " + url.host;
  if (url.port != kDefaultPort) request += ":" + std::to_string(url.port);
  request += "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "Sec-WebSocket-Key: " + Base64(nonce, sizeof(nonce)) + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += std::string("Sec-WebSocket-Protocol: ") + kSubprotocol + "\r\n";
  request += "\r\n";
  return request;
}

class RealWebSocket : public WebSocket {
 public:
  explicit RealWebSocket(int fd) : socket_(fd) {}
  ~RealWebSocket() override {
    if (ready_state_ != CLOSED) ::close(socket_);
  }
  RealWebSocket(const RealWebSocket&) = delete;
  RealWebSocket& operator=(const RealWebSocket&) = delete;

  void poll(int timeout_ms) override {
    if (ready_state_ == CLOSED) {
      if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    }
    if (timeout_ms != 0) {
      pollfd pfd = {socket_, static_cast<short>(POLLIN | (tx_buffer_.empty() ? 0 : POLLOUT)), 0};
      while (::poll(&pfd, 1, timeout_ms) < 0 && errno == EINTR) {
      }
    }
    // Receive everything available.
    for (;;) {
      const size_t old_size = rx_buffer_.size();
      rx_buffer_.resize(old_size + kReceiveChunk);
      const ssize_t n = ::recv(socket_, rx_buffer_.data() + old_size, kReceiveChunk, 0);
      rx_buffer_.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      CloseNow();  // end of stream or a receive error
      return;
    }
    // Send as much as the socket takes.
    while (!tx_buffer_.empty()) {
      const ssize_t n = ::send(socket_, tx_buffer_.data(), tx_buffer_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        tx_buffer_.erase(tx_buffer_.begin(), tx_buffer_.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      CloseNow();
      return;
    }
    if (tx_buffer_.empty() && ready_state_ == CLOSING) CloseNow();
  }

  void send(const std::string& message) override {
    SendData(kText, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }
  void sendBinary(const std::string& message) override {
    SendData(kBinary, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }
  void sendBinary(const std::vector<uint8_t>& message) override {
    SendData(kBinary, message.data(), message.size());
  }
  void sendPing() override { SendData(kPing, nullptr, 0); }

  void close() override {
    if (ready_state_ == CLOSING || ready_state_ == CLOSED) return;
    ready_state_ = CLOSING;
    // FIN + close, masked, no payload, all-zero key: a close without a status code.
    static constexpr uint8_t kCloseFrame[] = {0x88, 0x80, 0x00, 0x00, 0x00, 0x00};
    tx_buffer_.insert(tx_buffer_.end(), std::begin(kCloseFrame), std::end(kCloseFrame));
  }

  ReadyState getReadyState() const override { return ready_state_; }

 protected:
  void _dispatch(const TextCallback& callback) override {
    _dispatchBinary([&callback](const std::vector<uint8_t>& message) {
      callback(std::string(message.begin(), message.end()));
    });
  }

  void _dispatchBinary(const BytesCallback& callback) override {
    if (receive_broken_) return;
    size_t consumed = 0;
    while (rx_buffer_.size() - consumed >= 2) {
      const uint8_t* data = rx_buffer_.data() + consumed;
      const size_t available = rx_buffer_.size() - consumed;
      const bool fin = (data[0] & 0x80) != 0;
      const uint8_t opcode = data[0] & 0x0f;
      const bool masked = (data[1] & 0x80) != 0;
      const uint8_t length_code = data[1] & 0x7f;
      const size_t header_size =
          2 + (length_code == 126 ? 2 : 0) + (length_code == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (available < header_size) break;
      uint64_t length = length_code;
      size_t pos = 2;
      if (length_code == 126) {
        length = (uint64_t{data[2]} << 8) | data[3];
        pos = 4;
      } else if (length_code == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
        pos = 10;
      }
      if (length >> 63 != 0 || length + message_.size() > kMaxMessageBytes) {
        std::fputs("ERROR: Frame has invalid frame length. Closing.\n", stderr);
        receive_broken_ = true;
        rx_buffer_.clear();
        close();
        return;
      }
      uint8_t mask[4] = {0, 0, 0, 0};
      if (masked) {
        std::memcpy(mask, data + pos, 4);
        pos += 4;
      }
      if (available - header_size < length) break;
      const uint8_t* payload = data + header_size;
      switch (opcode) {
        case kContinuation:
        case kText:
        case kBinary: {
          const size_t start = message_.size();
          message_.insert(message_.end(), payload, payload + length);
          if (masked) Unmask(message_.data() + start, length, mask);
          if (fin) {
            // Taken out first: the callback may not see (or grow) the next message.
            std::vector<uint8_t> message;
            message.swap(message_);
            callback(message);
          }
          break;
        }
        case kPing: {
          std::vector<uint8_t> body(payload, payload + length);
          if (masked) Unmask(body.data(), body.size(), mask);
          SendData(kPong, body.data(), body.size());
          break;
        }
        case kPong:
          break;
        default:  // close and the reserved opcodes
          close();
          break;
      }
      consumed += header_size + length;
    }
    rx_buffer_.erase(rx_buffer_.begin(), rx_buffer_.begin() + consumed);
  }

 private:
  static void Unmask(uint8_t* bytes, size_t size, const uint8_t mask[4]) {
    for (size_t i = 0; i < size; ++i) bytes[i] ^= mask[i & 3];
  }

  // One frame with FIN set; client frames are always masked.
  void SendData(Opcode opcode, const uint8_t* payload, size_t size) {
    if (ready_state_ == CLOSING || ready_state_ == CLOSED) return;
    uint8_t header[14];
    size_t header_size = 0;
    header[header_size++] = 0x80 | opcode;
    if (size <= 125) {
      header[header_size++] = 0x80 | static_cast<uint8_t>(size);
    } else if (size <= 65535) {
      header[header_size++] = 0x80 | 126;
      header[header_size++] = static_cast<uint8_t>(size >> 8);
      header[header_size++] = static_cast<uint8_t>(size);
    } else {
      header[header_size++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) {
        header[header_size++] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> shift);
      }
    }
    const uint32_t key = rtc::CreateRandomId();
    uint8_t mask[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                       static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    std::memcpy(header + header_size, mask, 4);
    header_size += 4;
    tx_buffer_.insert(tx_buffer_.end(), header, header + header_size);
    const size_t start = tx_buffer_.size();
    if (size > 0) tx_buffer_.insert(tx_buffer_.end(), payload, payload + size);
    Unmask(tx_buffer_.data() + start, size, mask);
  }

  void CloseNow() {
    ::close(socket_);
    ready_state_ = CLOSED;
  }

  std::vector<uint8_t> rx_buffer_;
  std::vector<uint8_t> tx_buffer_;
  std::vector<uint8_t> message_;  // payloads of the data frames of the message under way
  int socket_;
  ReadyState ready_state_ = OPEN;
  bool receive_broken_ = false;  // an invalid length was seen: nothing more is parsed
};

}  // namespace

WebSocket::pointer WebSocket::from_url(const std::string& url, const std::string& origin,
                                       int timeout_ms, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (url.size() > kMaxUrlLength || origin.size() > kMaxOriginLength) return nullptr;
  ParsedUrl parsed;
  if (!ParseUrl(url, &parsed)) return nullptr;
  const bool unlimited = timeout_ms < 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  const int fd = Connect(parsed.host, parsed.port, deadline, unlimited, &timed_out);
  if (fd < 0) {
    if (refused != nullptr) *refused = !timed_out;
    return nullptr;
  }
  if (!WriteAll(fd, HandshakeRequest(parsed, origin), deadline, unlimited) ||
      !ReadHandshakeReply(fd, deadline, unlimited)) {
    ::close(fd);
    return nullptr;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return std::make_unique<RealWebSocket>(fd);
}

}  // namespace easywsclient
