#include "clientsdk/vpn/provider_session.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "PacketTunnel/provider_channel_protocol.h"
#include "clientsdk/vpn/provider_frames.h"
#include "foundation/system_log.h"

namespace brevanto::client {

namespace pc = provider_channel;

namespace {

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
  // The connection to use: the one kept, or a new one; -1 (with `reason`) when none.
  int OpenConnection(std::string* reason);
  // One message and its reply on `socket_fd`; false when the reply did not come whole.
  // `answered` tells whether any of it came, `timed_out` whether the deadline ended it.
  bool Transfer(int socket_fd, const std::string& message, uint8_t* kind, std::string* payload, bool* answered,
                bool* timed_out);
  static ProviderReply Reply(uint8_t kind, std::string payload);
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
  bool dropRequested = false;  // guarded by mutex: the next message goes over a new connection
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

void ProviderMessageChannel::dropConnection() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->dropRequested = true;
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
  for (int attempt = 1;; ++attempt) {
    const int socket_fd = OpenConnection(&failed.reason);
    if (socket_fd < 0) return failed;
    uint8_t kind = 0;
    std::string payload;
    bool answered = false;
    bool timed_out = false;
    if (Transfer(socket_fd, message, &kind, &payload, &answered, &timed_out)) return Reply(kind, std::move(payload));
    // Out of step with the host from here on: the next message starts a new connection.
    CloseConnection();
    if (timed_out) {
      failed.reason = "no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
      return failed;
    }
    failed.reason = "the tunnel host closed the provider channel";
    // A connection that ended before any of the reply came was most likely kept from a host
    // that has ended since (a restart): the message goes once more, to the host that answers
    // now.
    if (answered || attempt > 1) return failed;
    foundation::SystemLog::write("The provider channel had ended before the tunnel host replied; sending the "
                                 "message again on a new connection");
  }
}

int ProviderMessageChannel::Core::OpenConnection(std::string* reason) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
      *reason = "the provider channel is closed";
      return -1;
    }
    if (dropRequested) {
      dropRequested = false;
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (fd >= 0) return fd;
  }
  const int socket_fd = ConnectProviderSocket(socketPath);
  if (socket_fd < 0) {
    *reason = "no tunnel host answers on " + socketPath + ": " + std::strerror(errno);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) {
    close(socket_fd);
    *reason = "the provider channel is closed";
    return -1;
  }
  fd = socket_fd;
  return fd;
}

bool ProviderMessageChannel::Core::Transfer(int socket_fd, const std::string& message, uint8_t* kind,
                                            std::string* payload, bool* answered, bool* timed_out) {
  uint64_t exchange;
  {
    std::lock_guard<std::mutex> lock(mutex);
    exchange = ++serial;
    expired = false;
  }
  const foundation::Cancelable deadline =
      loop.postDelayed(kReplyTimeoutMs, [weak = weak_from_this(), exchange] {
        if (std::shared_ptr<Core> core = weak.lock()) core->Expire(exchange);
      });
  const bool complete = WriteProviderFrame(socket_fd, pc::kMessageWithReply, message) &&
                        ReadProviderFrame(socket_fd, pc::kMaxFrameLength, kind, payload, answered);
  {
    std::lock_guard<std::mutex> lock(mutex);
    *timed_out = expired;
    ++serial;  // a deadline that fires from now on finds no exchange of its own
  }
  deadline.cancel();
  return complete && !*timed_out;
}

ProviderReply ProviderMessageChannel::Core::Reply(uint8_t kind, std::string payload) {
  ProviderReply reply;
  switch (kind) {
    case pc::kReplyData:
      reply.kind = ProviderReply::Kind::data;
      reply.bytes = std::move(payload);
      return reply;
    case pc::kReplyNoData:
      reply.kind = ProviderReply::Kind::noData;
      return reply;
    case pc::kReplyError:
      reply.reason = "the tunnel host answered with an error: " + ErrorText(payload);
      return reply;
    default:
      reply.reason = "the tunnel host answered with a frame of kind " + std::to_string(kind);
      return reply;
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
