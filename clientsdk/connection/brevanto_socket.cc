/*
 * Keeps one WebSocket connection to a local port going by turning public calls, client events and
 * activation notices into jobs on the main loop. startSocket queues Connect, the client reports
 * back through didReceive, and a loss goes through RetryRule to restartSocket, which tears down
 * with StopNow and, after a delay, comes back to startSocket. The flags is_connected_ and
 * is_attempting_connection_ make Connect skip a second start, so a path that restarts has to run
 * StopNow first. Several steps rely on jobs running in the order they were queued.
 */
#include "clientsdk/connection/brevanto_socket.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/hostbridge/notices.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

constexpr int kHighestPort = 65535;

// Takes 64 bits so that the test comes before callers narrow to int: 4294967376 would turn into 80
// in the cast, but is refused here.
bool ValidPort(int64_t port) { return port >= 1 && port <= kHighestPort; }

void SocketLog(const std::string& line) { foundation::SystemLog::write(line); }

}  // namespace

std::shared_ptr<BrevantoSocket> BrevantoSocket::sharedInstance() {
  static const std::shared_ptr<BrevantoSocket>* const instance = new std::shared_ptr<BrevantoSocket>(create({}));
  return *instance;
}

std::shared_ptr<BrevantoSocket> BrevantoSocket::create(Environment environment) {
  std::shared_ptr<BrevantoSocket> socket(new BrevantoSocket(std::move(environment)));
  // Observe needs weak_from_this(), which stays empty until a shared_ptr owns the object, so this
  // call cannot move into the constructor.
  socket->Observe();
  return socket;
}

BrevantoSocket::BrevantoSocket(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      defaults_(environment.defaults ? std::move(environment.defaults) : standardDefaults()),
      center_(environment.center ? *environment.center : foundation::NotificationCenter::Default()),
      make_client_(environment.makeClient ? std::move(environment.makeClient) : makeLocalApiWebSocket),
      role_(environment.role.value_or(processRole())) {
  // A missing entry reads as 0 and fails the test just as a stored 70000 would; current_port_ then
  // keeps its initial 0, which startSocket refuses.
  const int64_t stored = defaults_->getInt64(kPortKey).value_or(0);
  if (ValidPort(stored)) {
    current_port_.store(static_cast<int>(stored));
  } else {
    SocketLog("Port not set. Brevanto cannot continue.");
  }
}

BrevantoSocket::~BrevantoSocket() {
  for (uint64_t token : observers_) center_.RemoveObserver(token);
}

void BrevantoSocket::Observe() {
  const std::weak_ptr<BrevantoSocket> weak = weak_from_this();
  observers_.push_back(center_.AddObserver(kApplicationDidResignActive, [weak](const std::string&, const std::string&) {
    if (std::shared_ptr<BrevantoSocket> socket = weak.lock()) socket->appMovedToBackground();
  }));
  observers_.push_back(center_.AddObserver(kApplicationDidBecomeActive, [weak](const std::string&, const std::string&) {
    if (std::shared_ptr<BrevantoSocket> socket = weak.lock()) socket->appMovedToForeground();
  }));
}

template <class Job>
void BrevantoSocket::OnLoop(Job&& job) {
  loop_.postWeak(weak_from_this(), std::forward<Job>(job));
}

template <class Job>
void BrevantoSocket::OnLoopAfter(int64_t delay_ms, Job&& job) {
  loop_.postDelayed(delay_ms, foundation::weakJob(weak_from_this(), std::forward<Job>(job)));
}

void BrevantoSocket::setCurrentPort(int64_t port) {
  if (!ValidPort(port)) {
    SocketLog("Invalid port number: " + std::to_string(port) + ". Port must be a valid port number.");
    return;
  }
  current_port_.store(static_cast<int>(port));
  defaults_->setInt64(kPortKey, port);
}

std::shared_ptr<WsMessageDelegate> BrevantoSocket::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Null once the delegate is gone. didReceive calls the delegate after this lock is released, so
  // messageReceived may itself call setDelegate without blocking.
  return delegate_.lock();
}

void BrevantoSocket::setDelegate(const std::shared_ptr<WsMessageDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = delegate;
}

void BrevantoSocket::setVpnPermissionCheck(VpnPermissionCheck check) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  vpn_permission_ = std::move(check);
}

void BrevantoSocket::startSocket(int64_t port) {
  if (!ValidPort(port)) {
    SocketLog("Invalid port number: " + std::to_string(port) + ". Brevanto cannot start.");
    return;
  }
  const int current = currentPort();
  SocketLog("Starting the local API socket on port " + std::to_string(port) + " (current port " +
            std::to_string(current) + ")");
  if (port != current) {
    SocketLog("The local API port changed from " + std::to_string(current) + " to " + std::to_string(port) +
        "; stopping the current connection");
    // Connect reuses an existing client, which was built for the old port. This job is queued
    // ahead of Connect so that socket_ is empty by then and a client for the new port is made.
    OnLoop([](BrevantoSocket& socket) {
      socket.StopNow();
      socket.current_retry_ = 0;
    });
  }
  setCurrentPort(port);
  OnLoop([port = static_cast<int>(port)](BrevantoSocket& socket) { socket.Connect(port); });
}

void BrevantoSocket::Connect(int port) {
  if (is_connected_ || is_attempting_connection_) {
    SocketLog("A connection attempt is already in progress; skipping this one");
    return;
  }
  is_attempting_connection_ = true;
  SocketLog(std::string("Connecting the local API socket (in background: ") + (is_in_background_ ? "true" : "false") +
      ", connected: " + (is_connected_ ? "true" : "false") + ")");
  if (!socket_) {
    socket_ = make_client_(port, loop_, [weak = weak_from_this()](const WebSocketEvent& event) {
      if (std::shared_ptr<BrevantoSocket> socket = weak.lock()) socket->didReceive(event);
    });
  }
  SocketLog("Connecting to the local API on port " + std::to_string(port));
  // Cleared and counted before connect(), so that an event delivered during that call is not
  // wiped.
  has_received_event_ = false;
  ++attempt_;
  socket_->connect();
  if (!has_checked_for_stuck_socket_) checkForStuckSocket();
}

void BrevantoSocket::checkForStuckSocket() {
  // Only the attempt it was armed for: an attempt that failed at once has been stopped by its
  // back-off step, which clears the event flag, and must not be started a second time.
  OnLoopAfter(kStuckSocketCheckMs, [attempt = attempt_](BrevantoSocket& socket) {
    if (socket.attempt_ != attempt || !socket.is_attempting_connection_ || socket.has_received_event_) return;
    SocketLog("No event from the local API socket on port " + std::to_string(socket.currentPort()) +
        " within 2 s; restarting it");
    // StopNow acts at once while startSocket queues its Connect; without the cleared attempt flag
    // that Connect would skip.
    socket.StopNow();
    socket.startSocket(socket.currentPort());
  });
}

void BrevantoSocket::stopSocket() {
  OnLoop([](BrevantoSocket& socket) { socket.StopNow(); });
}

// Returns the flags to idle whether or not a client exists. current_retry_ is left alone, so a
// teardown within a back-off series does not restart the count.
void BrevantoSocket::StopNow() {
  SocketLog("Stopping the local API socket");
  if (socket_) socket_->disconnect(kNormalClose);
  is_attempting_connection_ = false;
  socket_.reset();
  is_connected_ = false;
  has_received_event_ = false;
}

void BrevantoSocket::sendCommand(const std::string& command) {
  OnLoop([command](BrevantoSocket& socket) {
    if (socket.socket_ && socket.is_connected_) socket.socket_->write(command);
  });
}

void BrevantoSocket::restartSocket(int retryCount) {
  // Queued even when RetryRule calls from the loop: the client is then still inside its event
  // callback, and StopNow destroys that client.
  OnLoop([retryCount](BrevantoSocket& socket) {
    socket.StopNow();
    if (retryCount >= kMaxRetries) {
      SocketLog("Maximum retry attempts reached.");
      return;
    }
    // RetryRule passes 1 to 10. 1 gives 2 * 2 = 4 s, then come 8 and 16, and from 4 on the result
    // is cut to 30. 10 has already returned above, so a failing series makes nine delayed starts.
    const auto delay = std::min<int64_t>(static_cast<int64_t>(2 * std::pow(2.0, retryCount)), kMaxBackoffSeconds);
    socket.OnLoopAfter(delay * 1000, [delay](BrevantoSocket& later) {
      SocketLog("Reconnecting the local API socket after " + std::to_string(delay) + " s on port " +
          std::to_string(later.currentPort()));
      later.startSocket(later.currentPort());
    });
  });
}

void BrevantoSocket::RetryRule() {
  // The count returns to 0 only on a connected event or a start on another port. Once it has
  // reached 10, further losses end in the log line.
  if (!is_connected_ && current_retry_ < kMaxRetries) {
    ++current_retry_;
    restartSocket(current_retry_);
  } else {
    SocketLog("Reconnection attempt skipped or max retries reached.");
  }
}

void BrevantoSocket::didReceive(const WebSocketEvent& event) {
  // An event of whatever kind, an error included, shows that the client responds; from the first
  // one on, Connect arms no more stuck-socket checks.
  has_received_event_ = true;
  has_checked_for_stuck_socket_ = true;
  using Kind = WebSocketEvent::Kind;
  switch (event.kind) {
    case Kind::connected: {
      is_connected_ = true;
      is_attempting_connection_ = false;
      current_retry_ = 0;
      std::string headers;
      for (const auto& [name, value] : event.headers) headers += (headers.empty() ? "" : ", ") + name + ": " + value;
      SocketLog("The local API socket is connected; headers: " + headers);
      // The engine announces itself in the tunnel host, once; the application learns of it here.
      if (role_ == ProcessRole::application) center_.Post(kDaemonReadyNotification);
      break;
    }
    case Kind::disconnected:
      is_connected_ = false;
      is_attempting_connection_ = false;
      SocketLog("The local API socket is disconnected: " + event.text + " with code: " + std::to_string(event.code));
      RetryRule();
      break;
    case Kind::text:
      if (std::shared_ptr<WsMessageDelegate> receiver = delegate()) receiver->messageReceived(event.text);
      break;
    case Kind::binary:
      SocketLog("Received " + std::to_string(event.text.size()) + " bytes of binary data from the local API");
      break;
    case Kind::ping:
    case Kind::pong:
      break;
    case Kind::error:
      is_connected_ = false;
      // Cleared as well, so that a series that ends here leaves later starts free to connect.
      is_attempting_connection_ = false;
      SocketLog("Local API socket error: " + event.text);
      RetryRule();
      break;
    case Kind::viabilityChanged:
      SocketLog(std::string("The local API connection's viability changed: ") + (event.flag ? "true" : "false"));
      break;
    case Kind::reconnectSuggested:
      // A false flag is ignored. While connected, a true one ends in RetryRule's log line, because
      // is_connected_ stays set here.
      if (!event.flag) break;
      is_attempting_connection_ = false;
      SocketLog("A reconnect of the local API socket is suggested");
      RetryRule();
      break;
    case Kind::cancelled:
      // Unlike the other losses, a cancel starts no back-off.
      is_connected_ = false;
      SocketLog("The local API connection was cancelled");
      break;
    case Kind::peerClosed:
      is_connected_ = false;
      SocketLog("WebSocket connection closed by peer.");
      RetryRule();
      break;
  }
}

void BrevantoSocket::appMovedToBackground() {
  std::printf("App moved to background!\n");
  std::fflush(stdout);
  OnLoop([](BrevantoSocket& socket) {
    // Under suppression is_in_background_ keeps its old value too. Without the defaults entry the
    // connection stays up in the background.
    if (socket.suppressLifecycle()) return;
    socket.is_in_background_ = true;
    if (socket.defaults_->getBool(kRespondsToLifeCycleEventsKey).value_or(false)) socket.StopNow();
  });
}

void BrevantoSocket::appMovedToForeground() {
  OnLoop([](BrevantoSocket& socket) {
    SocketLog("The application moved to the foreground");
    if (socket.suppressLifecycle()) return;
    socket.is_in_background_ = false;
    VpnPermissionCheck check;
    {
      std::lock_guard<std::mutex> lock(socket.delegate_mutex_);
      // Copied under the lock and called after it, so that the check may take long or set a new
      // check without holding the mutex.
      check = socket.vpn_permission_;
    }
    if (!check) return;
    check([weak = socket.weak_from_this()](bool granted) {
      std::shared_ptr<BrevantoSocket> owner = weak.lock();
      if (!granted || !owner) return;
      // The answer may come on another thread, so the work returns to the main loop. If the socket
      // is already connected, Connect skips and the recheck below finds no attempt to restart.
      owner->OnLoop([](BrevantoSocket& later) {
        later.startSocket(later.currentPort());
        later.OnLoopAfter(kForegroundRecheckMs, [](BrevantoSocket& recheck) {
          SocketLog("Checking the local API connection 2 s after the application became active");
          if (!recheck.is_attempting_connection_) return;
          recheck.StopNow();
          recheck.startSocket(recheck.currentPort());
        });
      });
    });
  });
}

}  // namespace brevanto::client
