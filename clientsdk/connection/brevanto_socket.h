#ifndef CLIENTSDK_CONNECTION_BREVANTO_SOCKET_H_
#define CLIENTSDK_CONNECTION_BREVANTO_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/client_process.h"
#include "clientsdk/connection/web_socket_client.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::client {

// Receives every text message of the local API connection, on the main loop.
class WsMessageDelegate {
 public:
  virtual ~WsMessageDelegate() = default;
  virtual void messageReceived(const std::string& message) = 0;
};

// The client end of the engine's local API: one WebSocket connection from this process to
// the engine on the loopback interface. It reconnects with exponential back-off, restarts an
// attempt that produced no event at all (until the process has seen its first event), writes
// command texts while connected and hands every received text to its delegate. No request
// matching: commands go out as texts and every text that comes back goes to the delegate.
//
// All state lives on the main loop: every operation queues its work there and the client
// object delivers its events there. Only the port checks of startSocket and the currentPort
// setter run on the caller's thread; the port and the lifecycle flag are atomics, the
// delegate is guarded by `delegate_mutex_`. Queued work holds the instance weakly.
class BrevantoSocket : public std::enable_shared_from_this<BrevantoSocket> {
 public:
  // Standard defaults key of the last valid port; also read by the lifecycle path.
  static constexpr char kPortKey[] = "BrevantoSocketPort";
  static constexpr char kRespondsToLifeCycleEventsKey[] = "respondsToLifeCycleEvents";
  static constexpr int kMaxRetries = 10;
  static constexpr int64_t kStuckSocketCheckMs = 2000;
  static constexpr int64_t kForegroundRecheckMs = 2000;
  static constexpr int64_t kMaxBackoffSeconds = 30;
  static constexpr uint16_t kNormalClose = 1000;

  // Answers, on any thread, whether this process knows the VPN configuration.
  using VpnPermissionCheck = std::function<void(std::function<void(bool granted)> answer)>;

  // What the socket reaches outside itself; each empty entry takes the process's own.
  struct Environment {
    foundation::MainLoop* loop = nullptr;
    std::shared_ptr<foundation::DefaultsStore> defaults;
    foundation::NotificationCenter* center = nullptr;
    WebSocketClient::Factory makeClient;
    // Unset: processRole().
    std::optional<ProcessRole> role;
  };

  // The process's socket, made on first use and never destroyed.
  static std::shared_ptr<BrevantoSocket> sharedInstance();
  static std::shared_ptr<BrevantoSocket> create(Environment environment);
  ~BrevantoSocket();
  BrevantoSocket(const BrevantoSocket&) = delete;
  BrevantoSocket& operator=(const BrevantoSocket&) = delete;

  // 1 to 65535, or 0 while no valid port is known. A valid value is also stored under
  // kPortKey; any other is refused with a log line.
  int currentPort() const { return current_port_.load(); }
  void setCurrentPort(int64_t port);

  bool suppressLifecycle() const { return suppress_lifecycle_.load(); }
  void setSuppressLifecycle(bool suppress) { suppress_lifecycle_.store(suppress); }

  // Held weakly.
  std::shared_ptr<WsMessageDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<WsMessageDelegate>& delegate);

  // Set by the application side, which knows the VPN configuration; without one the
  // foreground path starts nothing.
  void setVpnPermissionCheck(VpnPermissionCheck check);

  void startSocket(int64_t port);
  void stopSocket();
  // Writes `command` as one text message when connected; otherwise it is dropped unlogged.
  void sendCommand(const std::string& command);
  // One back-off step for attempt `retryCount`.
  void restartSocket(int retryCount);
  // Restarts the current attempt when it is still under way 2 s later without any event.
  // Main loop only.
  void checkForStuckSocket();
  void appMovedToBackground();
  void appMovedToForeground();
  // The event entry point of the client object; main loop only.
  void didReceive(const WebSocketEvent& event);

  // Main loop only.
  bool isConnected() const { return is_connected_; }
  bool isAttemptingConnection() const { return is_attempting_connection_; }
  bool isInBackground() const { return is_in_background_; }
  int currentRetry() const { return current_retry_; }
  bool hasReceivedEvent() const { return has_received_event_; }
  bool hasCheckedForStuckSocket() const { return has_checked_for_stuck_socket_; }

 private:
  explicit BrevantoSocket(Environment environment);
  void Observe();
  // The main-loop halves of the public operations.
  void Connect(int port);
  void StopNow();
  void RetryRule();
  // Runs `job(socket)` on the main loop while the socket exists.
  template <class Job>
  void OnLoop(Job&& job);
  template <class Job>
  void OnLoopAfter(int64_t delay_ms, Job&& job);

  foundation::MainLoop& loop_;
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  foundation::NotificationCenter& center_;
  const WebSocketClient::Factory make_client_;
  const ProcessRole role_;
  std::vector<uint64_t> observers_;

  std::atomic<int> current_port_{0};
  std::atomic<bool> suppress_lifecycle_{false};
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<WsMessageDelegate> delegate_;  // guarded by delegate_mutex_
  VpnPermissionCheck vpn_permission_;          // guarded by delegate_mutex_

  // Main loop only.
  std::unique_ptr<WebSocketClient> socket_;
  bool is_connected_ = false;
  bool is_in_background_ = false;
  int current_retry_ = 0;
  bool is_attempting_connection_ = false;
  bool has_received_event_ = false;
  bool has_checked_for_stuck_socket_ = false;
  // Counts the connects, so that a stuck-socket check knows whether its attempt still runs.
  uint64_t attempt_ = 0;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_BREVANTO_SOCKET_H_
