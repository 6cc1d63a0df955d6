/*
 * Runs a small WebSocket server for tests on one background thread. Test threads leave socket
 * reads and writes to that thread: they change scripts or append to a client's `out` under
 * `mutex_`, and the loop in Run does the I/O. A connection goes from Accept to Read, which handles
 * the HTTP handshake, and on to ParseFrames, which records frames and queues the scripted answers.
 * Each round ends with a signal on `changed_`, on which the WaitFor methods sleep. An answer is
 * looked up once, when its request is parsed, so a script has to be set before the request
 * arrives.
 */
#include "tests/sdklibrary/fake_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace brevanto_test {

// Appends a fixed GUID to the client's key, hashes both with SHA-1 and encodes the digest in
// Base64. A missing header or a failed hash gives an empty string.
std::string FakeEngine::AcceptKey(const std::string& request) {
  constexpr char kKeyHeader[] = "sec-websocket-key:";
  // Header names ignore case, so the search runs on a lowercased copy. The key is case-sensitive
  // and is cut from the untouched request; the offsets agree because bytes are replaced one for
  // one.
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(kKeyHeader);
  if (at == std::string::npos) return "";
  // sizeof counts the terminating NUL, hence the minus one to land just past the colon.
  size_t begin = at + sizeof(kKeyHeader) - 1;
  while (begin < request.size() && request[begin] == ' ') ++begin;
  const std::string key = request.substr(begin, request.find("\r\n", begin) - begin);
  const std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (EVP_Digest(material.data(), material.size(), digest, nullptr, EVP_sha1(), nullptr) != 1) return "";
  // The 20 digest bytes become 4 * ((20 + 2) / 3) = 28 characters, and EVP_EncodeBlock adds a NUL,
  // so 29 bytes are needed.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

FakeEngine::FakeEngine() {
  // Non-blocking, because Accept loops until accept4 finds no waiting connection; a blocking
  // listener would stall the thread there.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still 0 at bind, so the kernel picks one, and getsockname writes it back into
  // `address`.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::runtime_error("fake engine cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Run uses the listener and the pipe at once. `port_` is already final here,
  // so port() can read it without the lock.
  thread_ = std::thread([this] { Run(); });
}

// The loop has to end before anything is released: the flag is set, Wake cuts the poll short, and
// after the join the descriptors can be closed without the lock.
FakeEngine::~FakeEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (Client& client : clients_) ::close(client.fd);
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

// Makes a sleeping poll return, so queued output or a stop need not wait for its 50 ms timeout.
// The result can be ignored: when the pipe is full, unread bytes are there to wake the loop
// anyway.
void FakeEngine::Wake() {
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
}

// The mode is read when a client's request head is complete, so it also applies to connections
// accepted earlier that have not got that far.
void FakeEngine::SetHandshake(Handshake handshake) {
  std::lock_guard<std::mutex> lock(mutex_);
  handshake_ = handshake;
}

void FakeEngine::Answer(const std::string& request, std::vector<std::string> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[request] = std::move(events);
}

void FakeEngine::AnswerOnce(const std::string& request, std::vector<std::string> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_answers_[request].push_back(std::move(events));
}

void FakeEngine::AnswerText(const std::string& text, std::vector<std::string> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_answers_[text] = std::move(events);
}

// Called with `mutex_` held. The returned pointer is good only while the lock is kept, because
// scripts can be replaced afterwards.
const std::vector<std::string>* FakeEngine::AnswerFor(const std::string& request) {
  const auto by_text = text_answers_.find(request);
  if (by_text != text_answers_.end()) return &by_text->second;
  const auto once = once_answers_.find(NameOf(request));
  if (once != once_answers_.end() && !once->second.empty()) {
    // pop_front destroys the element, so the answer is first moved into a member that outlives
    // this call. The next one-time answer overwrites it.
    taken_once_ = std::move(once->second.front());
    once->second.pop_front();
    return &taken_once_;
  }
  const auto standing = answers_.find(NameOf(request));
  return standing != answers_.end() ? &standing->second : nullptr;
}

void FakeEngine::SendText(const std::string& text) { SendRaw(EncodeFrame(0x1, text)); }

// Clients still in the handshake are skipped, as frame bytes ahead of the 101 reply would spoil
// it. The bytes are only queued here.
void FakeEngine::SendRaw(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client& client : clients_) {
      if (client.upgraded) client.out += bytes;
    }
  }
  Wake();
}

void FakeEngine::DropClients() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client& client : clients_) ::close(client.fd);
    clients_.clear();
  }
  changed_.notify_all();
}

std::vector<std::string> FakeEngine::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Requests() locks and returns a copy, so the names are cut without holding the lock.
std::vector<std::string> FakeEngine::RequestNames() {
  std::vector<std::string> names;
  for (const std::string& request : Requests()) names.push_back(NameOf(request));
  return names;
}

std::vector<FakeEngine::Frame> FakeEngine::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<std::string> FakeEngine::Handshakes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

int FakeEngine::Accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// The predicate runs with `mutex_` held and must read the members directly: calling Requests()
// from it would deadlock, as the mutex is not recursive. A condition that already holds returns at
// once; on a timeout the result is the predicate's last value.
template <typename Predicate>
bool FakeEngine::WaitUntil(int timeout_ms, Predicate predicate) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), predicate);
}

bool FakeEngine::WaitForRequests(size_t count, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return requests_.size() >= count; });
}

bool FakeEngine::WaitForRequestNamed(const std::string& name, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] {
    for (const std::string& request : requests_) {
      if (NameOf(request) == name) return true;
    }
    return false;
  });
}

bool FakeEngine::WaitForRequestText(const std::string& text, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] {
    for (const std::string& request : requests_) {
      if (request == text) return true;
    }
    return false;
  });
}

bool FakeEngine::WaitForFrames(size_t count, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return frames_.size() >= count; });
}

// Counts clients past the handshake and is met by `count` or more, so a count of 0 holds at once
// and cannot be used to wait for clients to leave.
bool FakeEngine::WaitForOpenClients(int count, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] {
    int open = 0;
    for (const Client& client : clients_) open += client.upgraded ? 1 : 0;
    return open >= count;
  });
}

bool FakeEngine::WaitForAccepted(int count, int timeout_ms) {
  return WaitUntil(timeout_ms, [&] { return accepted_ >= count; });
}

// Frames are sent unmasked, with a header of 2, 4 or 10 bytes. A final text frame of 200 bytes
// starts 0x81, 0x7e, 0x00, 0xc8: the marker 126, then the size, high byte first.
std::string FakeEngine::EncodeFrame(uint8_t opcode, const std::string& payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const uint64_t size = payload.size();
  if (size <= 125) {
    frame += static_cast<char>(size);
  } else if (size <= 65535) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
  }
  return frame + payload;
}

// Takes what stands between the leading [" and the next quote, so ["status",1] gives status. Any
// other start, even a space after the bracket, gives an empty name.
std::string FakeEngine::NameOf(const std::string& request) {
  if (request.compare(0, 2, "[\"") != 0) return std::string();
  const size_t end = request.find('"', 2);
  return end == std::string::npos ? std::string() : request.substr(2, end - 2);
}

void FakeEngine::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // The order matters: the listener is looked up below as fds[1].
      fds.push_back({wake_pipe_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const Client& client : clients_) {
        // POLLOUT is asked for only while output waits; an idle socket is writable and would make
        // poll return at once every round.
        fds.push_back({client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)),
                       0});
      }
    }
    ::poll(fds.data(), fds.size(), 50);
    char drain[64];
    // Unread bytes would keep the pipe readable and turn the loop into a busy one.
    while (::read(wake_pipe_[0], drain, sizeof(drain)) > 0) {
    }
    // Has to run before the lock below, because Accept takes the mutex itself.
    if (fds[1].revents & POLLIN) Accept();

    std::lock_guard<std::mutex> lock(mutex_);
    // Each client is tried whatever poll reported, which works because the sockets do not block.
    // The index moves on only past a surviving client, as erase shifts the next one into its
    // place.
    for (size_t i = 0; i < clients_.size();) {
      Client& client = clients_[i];
      bool alive = Read(client);
      while (alive && !client.out.empty()) {
        const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          client.out.erase(0, static_cast<size_t>(n));
        } else {
          // A full socket buffer leaves the rest in `out` for a later round; any other failure
          // ends the connection.
          alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          break;
        }
      }
      if (alive && client.close_after_flush && client.out.empty()) alive = false;
      if (alive) {
        ++i;
      } else {
        ::close(client.fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      }
    }
    changed_.notify_all();
  }
}

void FakeEngine::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Client client;
    client.fd = fd;
    clients_.push_back(std::move(client));
    ++accepted_;
  }
}

bool FakeEngine::Read(Client& client) {
  char buffer[4096];
  bool ended = false;
  for (;;) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      client.in.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A result of 0 means the peer closed. Bytes read before that are still handled below, so a
    // closing client's last frames are recorded.
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  if (!client.upgraded) {
    const size_t end = client.in.find("\r\n\r\n");
    if (end == std::string::npos) return !ended;
    handshakes_.push_back(client.in.substr(0, end + 4));
    client.in.erase(0, end + 4);
    switch (handshake_) {
      case Handshake::kAccept:
        client.upgraded = true;
        client.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      AcceptKey(handshakes_.back()) + "\r\nSec-WebSocket-Protocol: event-protocol\r\n\r\n";
        break;
      case Handshake::kReject:
        client.out += "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        client.close_after_flush = true;
        break;
      case Handshake::kSilent:
        break;
    }
  }
  // Frames sent right behind the request head are already in `in`, since only the head was erased.
  if (client.upgraded) ParseFrames(client);
  return !ended;
}

// Takes whole frames off the front of `in`. An incomplete one returns before anything is erased,
// so the next call starts again at the same first byte.
void FakeEngine::ParseFrames(Client& client) {
  for (;;) {
    const std::string& in = client.in;
    if (in.size() < 2) return;
    const auto byte = [&in](size_t i) { return static_cast<uint8_t>(in[i]); };
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    frame.masked = (byte(1) & 0x80) != 0;
    uint64_t length = byte(1) & 0x7f;
    size_t pos = 2;
    if (length == 126) {
      if (in.size() < 4) return;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      pos = 4;
    } else if (length == 127) {
      if (in.size() < 10) return;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
      pos = 10;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (frame.masked) {
      if (in.size() < pos + 4) return;
      for (int i = 0; i < 4; ++i) mask[i] = byte(pos + i);
      pos += 4;
    }
    if (in.size() < pos + length) return;
    frame.header_size = pos;
    frame.payload = in.substr(pos, length);
    // For an unmasked frame the mask is all zeros and the XOR changes nothing.
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i & 3];
    client.in.erase(0, pos + length);
    frames_.push_back(frame);
    // Only text frames count as requests; other opcodes, such as ping and close, are recorded
    // without a reply.
    if (frame.opcode == 0x1) {
      requests_.push_back(frame.payload);
      if (const std::vector<std::string>* answer = AnswerFor(frame.payload)) {
        for (const std::string& event : *answer) client.out += EncodeFrame(0x1, event);
      }
    }
  }
}

}  // namespace brevanto_test
