/*
 * Follows one tunnel host over its local socket and starts or stops it. A poll thread asks for the
 * status again and again and hands each answer through Publish() to the main loop, where Apply()
 * records it and Report() combines it with a pending launch and tells the observers. The mutex
 * guards what both threads touch: the stop flag, the polled descriptor and the version. The thread
 * starts with the first call that needs the status, not with the constructor.
 */
#include "clientsdk/vpn/tunnel_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <json/json.h>

#include "PacketTunnel/provider_channel_protocol.h"
#include "app/hostbridge/paths.h"
#include "clientsdk/vpn/provider_frames.h"
#include "clientsdk/vpn/start_options_record.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"

namespace brevanto::client {

namespace pc = provider_channel;

namespace {

constexpr char kGroupDefaultsName[] = "defaults";
constexpr char kRootGroupFolder[] = "/var/lib/brevanto-group";
// A status answer is a short JSON object; anything longer is no host of ours.
constexpr uint32_t kMaxReplyLength = 64 * 1024;
// How long the first look at the host may wait for its immediate answer.
constexpr int kProbeTimeoutSeconds = 2;

void Log(const std::string& line) { foundation::SystemLog::write(line); }

// One status request on `fd`: the host's status and version, or nullopt when the answer
// did not come or is no status.
std::optional<std::pair<int, std::string>> AskStatus(int fd, const std::string& known) {
  uint8_t kind = 0;
  std::string payload;
  if (!WriteProviderFrame(fd, pc::kStatus, known) || !ReadProviderFrame(fd, kMaxReplyLength, &kind, &payload) ||
      kind != pc::kReplyData) {
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value reply;
  // The object check has to come before the lookups by name, which JsonCpp allows only on an
  // object or null.
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &reply, nullptr) || !reply.isObject() ||
      !reply["status"].isInt() || !reply["version"].isString()) {
    return std::nullopt;
  }
  const int status = reply["status"].asInt();
  // Apply() casts this number to NEVPNStatus, so only 0 to 5 pass; a 6 or a -1 makes the whole
  // answer count as none.
  if (status < static_cast<int>(NEVPNStatus::invalid) || status > static_cast<int>(NEVPNStatus::disconnecting)) {
    return std::nullopt;
  }
  return std::make_pair(status, reply["version"].asString());
}

// The group that shares the group folder, when its members may write there.
std::optional<gid_t> SharingGroup(const std::string& folder) {
  struct stat st;
  // A folder with mode 0775 yields its group, one with 0755 or a missing folder yields nullopt.
  if (stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IWGRP)) return std::nullopt;
  return st.st_gid;
}

}  // namespace

TunnelLocation TunnelLocation::standard() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    const std::string own = std::string(runtime) + "/" + pc::kUserSocketFolder + "/" + pc::kSocketName;
    // A successful connect decides, not the presence of a socket file, so a file left behind
    // without a listener leads to the system's location.
    const int fd = ConnectProviderSocket(own);
    if (fd >= 0) {
      close(fd);
      return {own, xdgBaseFolder("XDG_STATE_HOME", "/.local/state") + "/brevanto"};
    }
  }
  return {pc::kRootSocketPath, kRootGroupFolder};
}

std::shared_ptr<TunnelSession> TunnelSession::create(foundation::MainLoop& loop, TunnelLocation location,
                                                     std::unique_ptr<TunnelLauncher> launcher) {
  // The constructor is private, so make_shared cannot be used. The session must be owned by a
  // shared_ptr because Publish() and startVPNTunnel() rely on weak_from_this().
  return std::shared_ptr<TunnelSession>(new TunnelSession(loop, std::move(location), std::move(launcher)));
}

TunnelSession::TunnelSession(foundation::MainLoop& loop, TunnelLocation location,
                             std::unique_ptr<TunnelLauncher> launcher)
    : loop_(loop),
      location_(std::move(location)),
      launcher_(std::move(launcher)),
      messages_(ProviderMessageChannel::create(loop, location_.socketPath)) {}

std::optional<PlatformError> TunnelSession::sendProviderMessage(std::string message, ResponseHandler handler) {
  return messages_->sendProviderMessage(std::move(message), std::move(handler));
}

TunnelSession::~TunnelSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shutting the socket down ends a poll that is blocked in a read; otherwise the join below
    // would last until the host's next answer. The descriptor is not closed here, since Poll()
    // still uses it and closes it itself.
    if (poll_fd_ >= 0) shutdown(poll_fd_, SHUT_RDWR);
  }
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void TunnelSession::EnsurePolling() {
  // The thread stays joinable until the destructor joins it, so later calls do nothing.
  if (poller_.joinable()) return;
  poller_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tunnel-status");
    Poll();
  });
}

NEVPNStatus TunnelSession::status() {
  EnsurePolling();
  if (!heard_) {
    // Nothing heard yet: one immediate answer, so that a host that runs already counts.
    int seen = static_cast<int>(NEVPNStatus::disconnected);
    const int fd = ConnectProviderSocket(location_.socketPath);
    if (fd >= 0) {
      const timeval timeout{kProbeTimeoutSeconds, 0};
      // The main loop itself waits in this probe, hence the receive timeout; the poll thread's
      // connection has none, because its requests are meant to stay open.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::optional<std::pair<int, std::string>> answer = AskStatus(fd, std::string());
      close(fd);
      if (answer) {
        seen = answer->first;
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = answer->second;
      }
    }
    // Applied even when nobody answered: this sets heard_, so the probe is not repeated, and
    // Report() gives status_ the value that is dereferenced below. Observers may therefore run
    // inside this call.
    Apply(seen);
  }
  return *status_;
}

uint64_t TunnelSession::addObserver(Observer observer) {
  EnsurePolling();
  const uint64_t token = next_token_++;
  observers_[token] = std::move(observer);
  return token;
}

void TunnelSession::removeObserver(uint64_t token) { observers_.erase(token); }

std::string TunnelSession::hostVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

void TunnelSession::Poll() {
  while (true) {
    const int fd = ConnectProviderSocket(location_.socketPath);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The destructor may have run its shutdown while the connect was under way and found no
        // descriptor. Checking the flag under the same lock that stores the descriptor leaves no
        // gap between the two.
        if (stopping_) {
          close(fd);
          return;
        }
        poll_fd_ = fd;
      }
      PollConnection(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared and closed under one lock, so that the destructor cannot shut down a descriptor
      // number that has already been given to something else.
      poll_fd_ = -1;
      close(fd);
    }
    // Sent after a lost connection and after each failed connect alike; Report() drops the
    // repeats.
    Publish(static_cast<int>(NEVPNStatus::disconnected), std::string());
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stopping_; });
    if (stopping_) return;
  }
}

void TunnelSession::PollConnection(int fd) {
  std::string known;  // the first request is answered at once
  while (std::optional<std::pair<int, std::string>> answer = AskStatus(fd, known)) {
    Publish(answer->first, answer->second);
    // The next request names the status just heard, for instance "3" after connected, so the host
    // can hold its answer until that changes.
    known = std::to_string(answer->first);
  }
}

void TunnelSession::Publish(int status, const std::string& version) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // version_ is set before the post, so an observer that runs for this status finds a version at
    // least as new.
    if (stopping_) return;
    version_ = version;
  }
  loop_.postWeak(weak_from_this(), [status](TunnelSession& session) { session.Apply(status); });
}

void TunnelSession::Apply(int status) {
  heard_ = static_cast<NEVPNStatus>(status);
  // While a launch is pending, disconnected only means that the host is not up yet, so launching_
  // stays set. The first other status ends the launch, cancels its deadline and marks the host as
  // started here.
  if (heard_ == NEVPNStatus::disconnected) {
    owns_host_ = false;
  } else if (launching_) {
    launching_ = false;
    launch_deadline_.cancel();
    owns_host_ = true;
  }
  Report();
}

bool TunnelSession::hostStartedHere() const { return owns_host_ || launching_; }

void TunnelSession::Report() {
  NEVPNStatus now = heard_.value_or(NEVPNStatus::disconnected);
  // Only disconnected is masked by a pending launch; any other status of the host is shown as it
  // is.
  if (launching_ && now == NEVPNStatus::disconnected) now = NEVPNStatus::connecting;
  if (status_ == now) return;
  // The host that answered messages is going or gone: the next message looks for the one
  // that answers then.
  if (status_ == NEVPNStatus::connected) messages_->dropConnection();
  status_ = now;
  // The copy lets an observer add or remove observers while the loop runs. One removed meanwhile
  // is skipped by the lookup, and one added meanwhile waits for the next change.
  const std::map<uint64_t, Observer> observers = observers_;
  for (const auto& [token, observer] : observers) {
    if (observers_.count(token)) observer();
  }
}

void TunnelSession::startVPNTunnel(const Json::Value& options, StartDone done) {
  EnsurePolling();
  foundation::DefaultsStore groupDefaults(location_.groupFolder, kGroupDefaultsName,
                                          SharingGroup(location_.groupFolder));
  // The options have to be stored before the launch, or the host could come up and find those of
  // an earlier start. The time is passed in seconds with a fraction: 1500 ms becomes 1.5.
  if (!writeStartOptions(groupDefaults, options, rtc::TimeUTCMillis() / 1000.0)) {
    const PlatformError error = vpnError(kVpnErrorConfigurationReadWriteFailed,
                                         "The start options cannot be stored in " + groupDefaults.path());
    // Posted rather than called, so `done` does not run before startVPNTunnel() returns.
    loop_.post([done = std::move(done), error] { done(error); });
    return;
  }
  launching_ = true;
  // The deadline of an earlier start would otherwise cut this launch short.
  launch_deadline_.cancel();
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  launch_deadline_ = loop_.postDelayed(kLaunchTimeoutMs, [weak] {
    std::shared_ptr<TunnelSession> self = weak.lock();
    if (!self || !self->launching_) return;
    Log("No tunnel host answered within " + std::to_string(kLaunchTimeoutMs / 1000) + " s of its start");
    self->launching_ = false;
    self->Report();
  });
  Report();
  launcher_->launch([weak, &loop = loop_, done = std::move(done)](const std::optional<std::string>& refused) {
    std::optional<PlatformError> error;
    if (refused) {
      error = PlatformError{"Brevanto tunnel start", 1, Json::Value(Json::objectValue)};
      // localizedDescription() then reads, for example, "no system bus (Brevanto tunnel start
      // error 1)".
      error->userInfo["message"] = *refused;
    }
    loop.postWeak(weak, [done, error](TunnelSession& session) {
      // An accepted start leaves launching_ set: `done` reports only the acceptance, and the
      // status stays connecting until Apply() hears a host or the deadline passes.
      if (error) {
        session.launching_ = false;
        session.launch_deadline_.cancel();
        session.Report();
      }
      done(error);
    });
  });
}

void TunnelSession::stopVPNTunnel() {
  if (!hostStartedHere()) {
    Log("Leaving the tunnel host running: this application did not start it");
    return;
  }
  // Connecting and waiting for the confirmation can block, so both run on a worker. The job holds
  // a copy of the path and not the session, which may be gone by then.
  foundation::WorkerPool::shared().async([path = location_.socketPath] {
    const int fd = ConnectProviderSocket(path);
    if (fd < 0) {
      Log("Stopping tunnel: no tunnel host answers on " + path);
      return;
    }
    uint8_t kind = 0;
    std::string payload;
    if (!WriteProviderFrame(fd, pc::kStop, std::to_string(kUserStopReason)) ||
        !ReadProviderFrame(fd, kMaxReplyLength, &kind, &payload) || kind != pc::kReplyDone) {
      Log("Stopping tunnel: the tunnel host did not confirm the stop");
    }
    close(fd);
  });
}

}  // namespace brevanto::client
