#include "clientsdk/vpn/provider_session.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "PacketTunnel/provider_channel_protocol.h"

namespace brevanto::client {

namespace pc = provider_channel;

namespace {

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Header and payload in as few calls as the socket takes.
bool WriteFrame(int fd, uint8_t kind, const std::string& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  char header[pc::kFrameHeaderSize + 1] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                           static_cast<char>(length >> 8), static_cast<char>(length),
                                           static_cast<char>(kind)};
  iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(payload.data()), payload.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    while (count > 0 && static_cast<size_t>(sent) >= next->iov_len) {
      sent -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= static_cast<size_t>(sent);
    }
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The description of an error reply, or the raw payload when it is no error record.
std::string ErrorText(const std::string& payload) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value error;
  if (reader->parse(payload.data(), payload.data() + payload.size(), &error, nullptr) && error.isObject() &&
      error["description"].isString()) {
    return error["description"].asString();
  }
  return payload;
}

PlatformError Refusal(int code, const std::string& message) {
  PlatformError error;
  error.domain = ProviderMessageChannel::kErrorDomain;
  error.code = code;
  error.userInfo["message"] = message;
  return error;
}

}  // namespace

struct ProviderMessageChannel::Core : std::enable_shared_from_this<Core> {
  struct Pending {
    std::string message;
    ResponseHandler handler;
    bool poll = false;
  };

  Core(foundation::MainLoop& loop, std::string path) : loop(loop), socketPath(std::move(path)) {}

  void Run();
  ProviderReply Exchange(const std::string& message);
  void CloseConnection();
  void Expire(uint64_t serial);

  foundation::MainLoop& loop;
  const std::string socketPath;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Pending> queue;  // guarded by mutex
  int pollsWaiting = 0;       // guarded by mutex: queued or under way
  bool stopping = false;      // guarded by mutex
  bool running = false;       // guarded by mutex: the thread has been started
  int fd = -1;                // guarded by mutex; only the thread opens and closes it
  uint64_t serial = 0;        // guarded by mutex: the exchange under way
  bool expired = false;       // guarded by mutex: that exchange ran out of time
  std::thread thread;
};

std::shared_ptr<ProviderMessageChannel> ProviderMessageChannel::create(foundation::MainLoop& loop,
                                                                       std::string socketPath) {
  return std::shared_ptr<ProviderMessageChannel>(new ProviderMessageChannel(loop, std::move(socketPath)));
}

ProviderMessageChannel::ProviderMessageChannel(foundation::MainLoop& loop, std::string socketPath)
    : core_(std::make_shared<Core>(loop, std::move(socketPath))) {}

ProviderMessageChannel::~ProviderMessageChannel() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopping = true;
    core_->queue.clear();
    if (core_->fd >= 0) shutdown(core_->fd, SHUT_RDWR);
    thread.swap(core_->thread);
  }
  core_->wake.notify_all();
  if (!thread.joinable()) return;
  // The last owner may go inside a reply handler, on the thread itself, which keeps the core.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::optional<PlatformError> ProviderMessageChannel::sendProviderMessage(std::string message,
                                                                         ResponseHandler handler) {
  if (message.size() > pc::kMaxFrameLength) {
    return Refusal(1, "The message is larger than the provider channel carries");
  }
  const bool poll = message == kPoll;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopping) return Refusal(2, "The provider channel is closed");
    if (poll && core_->pollsWaiting > 0) return Refusal(3, "A poll is still waiting for its reply");
    if (poll) ++core_->pollsWaiting;
    core_->queue.push_back({std::move(message), std::move(handler), poll});
    if (!core_->running) {
      core_->running = true;
      core_->thread = std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "provider-msg");
        core->Run();
      });
    }
  }
  core_->wake.notify_one();
  return std::nullopt;
}

void ProviderMessageChannel::Core::Run() {
  while (true) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) break;
      next = std::move(queue.front());
      queue.pop_front();
    }
    ProviderReply reply = Exchange(next.message);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (next.poll) --pollsWaiting;
      if (stopping) break;
    }
    if (next.handler) next.handler(std::move(reply));
  }
  CloseConnection();
}

ProviderReply ProviderMessageChannel::Core::Exchange(const std::string& message) {
  ProviderReply failed;
  failed.kind = ProviderReply::Kind::none;
  int socket_fd;
  uint64_t exchange;
  {
    std::lock_guard<std::mutex> lock(mutex);
    socket_fd = fd;
  }
  if (socket_fd < 0) {
    socket_fd = Connect(socketPath);
    if (socket_fd < 0) {
      failed.reason = "no tunnel host answers on " + socketPath + ": " + std::strerror(errno);
      return failed;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
      close(socket_fd);
      failed.reason = "the provider channel is closed";
      return failed;
    }
    fd = socket_fd;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    exchange = ++serial;
    expired = false;
  }
  const foundation::Cancelable deadline =
      loop.postDelayed(kReplyTimeoutMs, [weak = weak_from_this(), exchange] {
        if (std::shared_ptr<Core> core = weak.lock()) core->Expire(exchange);
      });

  unsigned char header[pc::kFrameHeaderSize + 1];
  bool complete = WriteFrame(socket_fd, pc::kMessageWithReply, message) &&
                  ReadAll(socket_fd, reinterpret_cast<char*>(header), sizeof(header));
  uint32_t length = 0;
  if (complete) {
    length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
             uint32_t{header[3]};
    complete = length <= pc::kMaxFrameLength;
  }
  std::string payload;
  if (complete) {
    payload.resize(length);
    complete = length == 0 || ReadAll(socket_fd, payload.data(), length);
  }
  bool timed_out;
  {
    std::lock_guard<std::mutex> lock(mutex);
    timed_out = expired;
    ++serial;  // a deadline that fires from now on finds no exchange of its own
  }
  deadline.cancel();
  if (!complete || timed_out) {
    // Out of step with the host from here on: the next message starts a new connection.
    CloseConnection();
    failed.reason = timed_out ? "no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s"
                              : std::string("the tunnel host closed the provider channel");
    return failed;
  }
  ProviderReply reply;
  switch (header[4]) {
    case pc::kReplyData:
      reply.kind = ProviderReply::Kind::data;
      reply.bytes = std::move(payload);
      return reply;
    case pc::kReplyNoData:
      reply.kind = ProviderReply::Kind::noData;
      return reply;
    case pc::kReplyError:
      failed.reason = "the tunnel host answered with an error: " + ErrorText(payload);
      return failed;
    default:
      failed.reason = "the tunnel host answered with a frame of kind " + std::to_string(header[4]);
      return failed;
  }
}

void ProviderMessageChannel::Core::CloseConnection() {
  std::lock_guard<std::mutex> lock(mutex);
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

void ProviderMessageChannel::Core::Expire(uint64_t exchange) {
  std::lock_guard<std::mutex> lock(mutex);
  if (exchange != serial || fd < 0) return;
  expired = true;
  shutdown(fd, SHUT_RDWR);
}

}  // namespace brevanto::client
