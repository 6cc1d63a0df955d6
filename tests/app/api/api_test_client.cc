/*
 * Drives a local server over raw sockets and observes it from outside. LoopbackConnection moves
 * the bytes; TestWsClient and HttpRequest write their requests by hand on top of it and read until
 * a complete header, frame or body is there. TestWsClient keeps bytes that arrive beyond the
 * current frame in its buffer for the next read. ApiServerHarness starts and ends the server and
 * its watchdog in a fixed order, while LogCollector lets a test wait for lines logged by other
 * threads.
 */
#include "app/api/api_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_http_protocol.h"

namespace brevanto_test {

LoopbackConnection::~LoopbackConnection() { Close(); }

namespace {

// Whether nothing holds `port` on 127.0.0.1 (a connection in TIME_WAIT included).
bool LoopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR is not set, so the bind also fails for a port with a connection in TIME_WAIT. The
  // socket never listens, so closing it frees the port at once.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// The first port of the kernel's ephemeral range.
int EphemeralPortsFrom() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Falls back to the usual Linux lower bound when the file cannot be read.
  return range >> low ? low : 32768;
}

}  // namespace

int FreeLoopbackPort() {
  // A port of the kernel's ephemeral range can go to any other socket of a busy machine (each
  // outgoing connection, each bind to port 0) between this call and the server's own bind, and
  // the server then fails to start. Below that range only an explicit bind takes a port. Each
  // process starts at a point of its own, so that test programs running side by side try
  // different ports, and each call of one process takes the next.
  constexpr int kLowest = 10000;
  // With a range that starts at 32768 the span is 22768, which gives the ports 10000 to 32767.
  const int span = EphemeralPortsFrom() - kLowest;
  if (span <= 0) return -1;
  // Set once per process, at the first call. Process 1000 starts at 7919000 % 22768 = 18504, so it
  // tries port 28504 first. The counter is atomic, so concurrent calls take different values, and
  // unsigned wrap-around does no harm.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int tries = 0; tries < span; ++tries) {
    const int port = kLowest + static_cast<int>(next++ % static_cast<uint32_t>(span));
    if (LoopbackPortFree(port)) return port;
  }
  return -1;
}

bool LoopbackConnection::Connect(int port, int receive_buffer) {
  // Lets one object connect again without leaking the earlier descriptor.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Must come before connect, because the receive window is negotiated while the connection is set
  // up.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    Close();
    return false;
  }
  return true;
}

void LoopbackConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackConnection::Shutdown() {
  // The descriptor stays open, so its number cannot be reused while another thread is still
  // blocked on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool LoopbackConnection::SendAll(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackConnection::ReadSome(std::string* buffer, int timeout_ms, bool* closed) {
  // Cleared first, so that a time-out or an unopened connection is not taken for a close.
  if (closed) *closed = false;
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeout_ms);
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  // End of stream and a recv error such as a reset both count as closed; WaitClosed relies on this
  // when the server drops a client abruptly.
  if (n <= 0) {
    if (closed) *closed = true;
    return false;
  }
  buffer->append(chunk, static_cast<size_t>(n));
  return true;
}

bool LoopbackConnection::WaitClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string ignored;
  while (std::chrono::steady_clock::now() < deadline) {
    bool closed = false;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // The deadline may pass between the loop's check and the subtraction. A negative time-out
    // would make poll wait forever, so at least 1 ms is passed.
    if (!ReadSome(&ignored, std::max(left, 1), &closed) && closed) return true;
    ignored.clear();
  }
  return false;
}

int TestWsClient::Connect(int port, const std::optional<std::string>& host, const std::optional<std::string>& origin,
                          const std::string& subprotocol, int receive_buffer) {
  // Bytes left from an earlier connection would otherwise be read as part of the new answer.
  buffer_.clear();
  handshake_answer_.clear();
  if (!connection_.Connect(port, receive_buffer)) return 0;
  std::string request = "GET / HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  request +=
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  if (!subprotocol.empty()) request += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  if (origin) request += "Origin: " + *origin + "\r\n";
  request += "\r\n";
  if (!connection_.SendAll(request)) return 0;

  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!connection_.ReadSome(&buffer_, kWaitMs)) return 0;
  }
  handshake_answer_ = buffer_.substr(0, end + 4);
  // The server's first frames can arrive together with the handshake answer; what follows the
  // blank line stays for ReadFrame.
  buffer_.erase(0, end + 4);
  int status = 0;
  // The minor version is matched but not stored, so a result of 1 means that the status was read.
  if (std::sscanf(handshake_answer_.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
  return status;
}

bool TestWsClient::ConnectDefault(int port, int receive_buffer) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return Connect(port, host, "http://" + host, "event-protocol", receive_buffer) == 101;
}

bool TestWsClient::SendFrame(int opcode, bool fin, const std::string& payload) {
  std::string frame;
  // The top bit marks the final fragment and the low four bits hold the opcode: a complete text
  // frame starts with 0x81.
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const uint64_t length = payload.size();
  // The length takes the shortest of three forms, high byte first: 125 fits in the second byte,
  // 300 becomes 126 followed by 0x01 0x2C, and 65536 becomes 127 followed by eight bytes. The 0x80
  // beside it is the mask bit, which frames from a client must carry.
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  const size_t start = frame.size();
  frame += payload;
  // The four mask bytes repeat over the payload: an 'h' (0x68) in first place is sent as 0x68 ^
  // 0x12 = 0x7a, and the fifth byte uses 0x12 again.
  for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return connection_.SendAll(frame);
}

// Parses the buffer from its start on each pass and reads more until a whole frame is there. The
// time-out applies to each read, not to the frame as a whole.
bool TestWsClient::ReadFrame(Frame* frame, int timeout_ms) {
  while (true) {
    if (buffer_.size() >= 2) {
      // Taken anew on each pass, since appending to the buffer may move its storage.
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
      size_t header = 2;
      uint64_t length = bytes[1] & 0x7f;
      const bool masked = bytes[1] & 0x80;
      if (length == 126) {
        // The header size is raised before the extended length is known to be there. If those
        // bytes are missing, the size check below fails and the marker value 126 is never used as
        // a length.
        header = 4;
        if (buffer_.size() >= header) length = (uint64_t{bytes[2]} << 8) | bytes[3];
      } else if (length == 127) {
        header = 10;
        if (buffer_.size() >= header) {
          length = 0;
          for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
        }
      }
      if (masked) header += 4;
      // Subtracting after the first check avoids the sum header + length, which could overflow for
      // a huge announced length.
      if (buffer_.size() >= header && buffer_.size() - header >= length) {
        frame->fin = bytes[0] & 0x80;
        frame->opcode = bytes[0] & 0x0f;
        frame->payload = buffer_.substr(header, length);
        buffer_.erase(0, header + length);
        return true;
      }
    }
    if (!connection_.ReadSome(&buffer_, timeout_ms)) return false;
  }
}

// Joins fragments until one has its final bit set. On false, `message` holds the fragments read so
// far.
bool TestWsClient::ReadMessage(std::string* message, int timeout_ms) {
  message->clear();
  Frame frame;
  do {
    if (!ReadFrame(&frame, timeout_ms)) return false;
    message->append(frame.payload);
  } while (!frame.fin);
  return true;
}

Json::Value TestWsClient::NextEvent(const std::string& name) {
  for (int events = 0; events < 64; ++events) {
    std::string message;
    if (!ReadMessage(&message)) return Json::Value();
    Json::Value event;
    // An event is an array of name and payload. Messages that do not parse or have another name
    // are dropped and count towards the 64; an event without a payload also gives null.
    if (Json::Reader().parse(message, event) && event.isArray() && event[0].asString() == name) return event[1];
  }
  return Json::Value();
}

bool TestWsClient::NothingArrives(int timeout_ms) {
  // Bytes already buffered count as having arrived. A close gives false as well, so true means
  // that the connection is still open and silent.
  if (!buffer_.empty()) return false;
  bool closed = false;
  return !connection_.ReadSome(&buffer_, timeout_ms, &closed) && !closed;
}

HttpAnswer HttpRequest(int port, const std::string& path, const std::vector<std::string>& headers,
                       const std::string& method, const std::string& body) {
  HttpAnswer answer;
  LoopbackConnection connection;
  if (!connection.Connect(port)) return answer;
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  // Callers pass whole header lines without line ends, and Host too must come from them; only
  // Content-Length is added here.
  for (const std::string& header : headers) request += header + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!connection.SendAll(request)) return answer;

  std::string data;
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.ReadSome(&data, kWaitMs)) return answer;
  }
  answer.headers = data.substr(0, end + 4);
  std::sscanf(answer.headers.c_str(), "HTTP/1.1 %d", &answer.status);
  answer.body = data.substr(end + 4);
  // npos means that no length was announced; the body is then read until the server closes or a
  // read times out.
  size_t content_length = std::string::npos;
  for (const char* name : {"content-length: ", "Content-Length: "}) {
    const size_t at = answer.headers.find(name);
    if (at != std::string::npos) content_length = std::strtoul(answer.headers.c_str() + at + std::strlen(name), nullptr, 10);
  }
  while (content_length == std::string::npos || answer.body.size() < content_length) {
    // A close or time-out before the announced length keeps the partial body, so callers see what
    // did arrive.
    if (!connection.ReadSome(&answer.body, kWaitMs)) break;
  }
  return answer;
}

ApiServerHarness::ApiServerHarness(int port, const std::string& socket_path, bool wait_listening,
                                   brevanto::WebsocketServer::ListenOutcome outcome)
    : monitor_(std::make_unique<brevanto::AppMonitor>()) {
  // Protection is process-wide; every test starts with it on.
  brevanto::WebsocketEventProtocol::setApiProtection(true);
  brevanto::WebsocketHTTPProtocol::setApiProtection(true);
  server_ = std::make_unique<brevanto::WebsocketServer>("127.0.0.1", port, dir_.path(), socket_path, true);
  // Set before Start, so that the first outcome cannot be missed.
  server_->SetListenOutcome(std::move(outcome));
  monitor_->Initialize(server_.get(), nullptr);
  // The watchdog runs before the server does, so it can also handle a server that gives up while
  // starting.
  monitor_->Start();
  server_->Start();
  if (wait_listening) WaitListening();
}

ApiServerHarness::~ApiServerHarness() {
  monitor_->Stop();
  WaitShuttingDown();
  // The exit step that marked the shutdown goes on to stop the server; the watchdog's
  // thread must be gone before the server is.
  monitor_->ThreadStop();
  // The server goes first, while the watchdog object it worked with still exists.
  server_.reset();
  monitor_.reset();
}

bool ApiServerHarness::WaitShuttingDown() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!monitor_->IsShuttingDown() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asks once more, so that an exit begun during the last sleep still counts.
  return monitor_->IsShuttingDown();
}

int ApiServerHarness::WaitListening() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Each poll stores its result, so after a time-out port() returns the last value, which is not
  // positive.
  while ((port_ = server_->BoundPort()) <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

// From here on other threads may call OnLogMessage; the members are already constructed by then.
LogCollector::LogCollector() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }

// Unregistering comes before the members are destroyed, so no line can reach a dead mutex.
LogCollector::~LogCollector() { rtc::LogMessage::RemoveLogToStream(this); }

void LogCollector::OnLogMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(message);
  changed_.notify_all();
}

int LogCollector::Count(const std::string& text) const {
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
  return count;
}

bool LogCollector::WaitFor(const std::string& text, int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Each wake-up scans all lines from the first, so lines logged before the call count too. The
  // scan is written out here because Count would lock the mutex that this thread already holds.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int found = 0;
    for (const std::string& line : lines_) found += line.find(text) != std::string::npos;
    return found >= count;
  });
}

std::string LogCollector::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) all += line;
  return all;
}

}  // namespace brevanto_test
