#ifndef CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_
#define CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/connection/client_process.h"
#include "clientsdk/connection/delegates.h"
#include "clientsdk/records/state.h"
#include "clientsdk/repeating_timer.h"
#include "clientsdk/tunnel_host.h"

namespace foundation {
class DefaultsStore;
class LoopTimer;
class MainLoop;
class NotificationCenter;
class SerialQueue;
}  // namespace foundation

namespace brevanto::client {

// One callback registered for one event type.
class ptCallBacks {
 public:
  using Callback = std::function<void(const std::string& type, const Json::Value& payload)>;
  std::optional<std::string> msgType;
  Callback fnptr;
};

// The one pending completion of one kind of request. A newer completion replaces an older
// one, which is dropped uncalled. Main loop only.
template <class Arg>
class CompletionSlot {
 public:
  using Completion = std::function<void(const Arg& value)>;

  bool holds() const { return static_cast<bool>(completion_); }
  void store(Completion completion) { completion_ = std::move(completion); }
  void clear() { completion_ = nullptr; }
  // Calls the completion, which stays in the slot.
  void call(const Arg& value) const {
    const Completion completion = completion_;
    if (completion) completion(value);
  }
  // Calls the completion and empties the slot first.
  void callOnce(const Arg& value) {
    const Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(value);
  }

 private:
  Completion completion_;
};

// The single object through which the client layer talks to the engine's local API: it
// writes command texts on the local socket, parses every event text that comes back on its
// parse queue and hands it to the callbacks registered for its type, keeps one pending
// completion per request kind, and in the tunnel host starts the messaging with the engine.
//
// Threads: sends, completion slots, delegates and the handlers' user-facing work on the main
// loop; parsing and delivery on "com.brevanto.messageParseQueue", one event at a time in
// arrival order; commandJSON on the caller's. `currentState` is guarded by `state_mutex_`,
// the registry by `callbacks_mutex_`, the delegates by `delegates_mutex_` and the extension
// messaging timer by `timers_mutex_`; `shouldPoll` is atomic.
class BrevantoHandler : public WsMessageDelegate,
                        public TunnelCommandHandler,
                        public std::enable_shared_from_this<BrevantoHandler> {
 public:
  static constexpr char kParseQueueName[] = "com.brevanto.messageParseQueue";
  // Standard defaults key of the slow parse and delivery threshold in ms.
  static constexpr char kParseThresholdKey[] = "BREVANTO_LOG_PARSE_MS";
  static constexpr int64_t kDefaultParseThresholdMs = 50;
  static constexpr int64_t kInitialTimeoutSeconds = 20;
  static constexpr double kExtensionMessagingInterval = 1.0;
  // Notifications posted for two engine events; the object is the payload as compact JSON.
  static constexpr char kKestoranStatsNotification[] = "reportKestoranStats";
  static constexpr char kKestoranSettingsNotification[] = "reportKestoranSettings";

  // What the handler reaches outside itself; each empty entry takes the process's own.
  struct Environment {
    foundation::MainLoop* loop = nullptr;
    std::shared_ptr<BrevantoSocket> socket;
    std::shared_ptr<foundation::DefaultsStore> defaults;
    foundation::NotificationCenter* center = nullptr;
    // Unset: processRole().
    std::optional<ProcessRole> role;
    // The clock that times parsing and delivery, in microseconds.
    std::function<int64_t()> monotonicMicros;
  };

  // The process's handler, made on first use and never destroyed.
  static std::shared_ptr<BrevantoHandler> sharedInstance();
  static std::shared_ptr<BrevantoHandler> create(Environment environment);
  ~BrevantoHandler() override;
  BrevantoHandler(const BrevantoHandler&) = delete;
  BrevantoHandler& operator=(const BrevantoHandler&) = delete;

  // ---- Commands.
  // The wire text of a command: [command] without a payload, [command, payload] with one
  // (even an empty one), compact. Nothing, with a log line that names only the command, when
  // the payload holds a number that JSON cannot carry. Any thread.
  static std::optional<std::string> commandJSON(const std::string& command,
                                                const std::optional<Json::Value>& payload = std::nullopt);
  // Writes `command` on the local socket, from the main loop; nothing for an absent text.
  void sendCommand(const std::optional<std::string>& command);

  // ---- State.
  State currentState() const;
  void setCurrentState(State state);
  // True in every process.
  bool isExtension() const { return true; }
  // Whether this process runs the external speed and stream tests: the application only.
  bool supportsExtPerformanceTest() const { return supportsExtPerformanceTest_; }
  bool shouldPoll() const { return should_poll_.load(); }
  void setShouldPoll(bool poll) { should_poll_.store(poll); }

  std::shared_ptr<BrevantoDelegate> delegate() const;
  void setDelegate(std::shared_ptr<BrevantoDelegate> delegate);
  std::shared_ptr<SafeBrowsingMessageDelegate> sbDelegate() const;
  void setSbDelegate(std::shared_ptr<SafeBrowsingMessageDelegate> delegate);

  // ---- Completion slots, main loop only.
  CompletionSlot<Json::Value> pendingCompletionHandler;
  CompletionSlot<Json::Value> serverCompletionHandler;
  CompletionSlot<Json::Value> versionCompletionHandler;
  CompletionSlot<Json::Value> adapterCompletionHandler;
  CompletionSlot<Json::Value> directoryCompletionHandler;
  CompletionSlot<Json::Value> statCompletionHandler;
  CompletionSlot<bool> logsCompletionHandler;
  CompletionSlot<Json::Value> loginCompletionHandler;
  CompletionSlot<Json::Value> vendorLocalSettingsCompletionHandler;
  CompletionSlot<Json::Value> vendorRemoteSettingsCompletionHandler;
  CompletionSlot<bool> clearSettingsCompletionHandler;
  CompletionSlot<std::string> extensionVersionCompletionHandler;
  CompletionSlot<ActivationCode> activationCodeCompletionHandler;

  // ---- The request time-out countdown (never armed). Main loop only.
  int64_t timeoutSeconds() const { return timeoutSeconds_; }
  void updateTimeoutTimer();

  // ---- Event registry and parsing.
  void registerCallBacks(const std::string& aType, ptCallBacks::Callback aFnptr);
  void registerAllCallBacks();
  // Socket texts; "" and "[]" are ignored, any other text is parsed on the parse queue.
  void messageReceived(const std::string& message) override;
  // Event texts that reached the process otherwise.
  void parseMessageData(std::string jsonData);
  // Parse queue only.
  void parseMessageDataOnQueue(std::string_view jsonData, int64_t messageLength);

  // ---- Messaging with the engine in the tunnel host.
  void startTunnel(bool startMessaging, bool startTimer, int port) override;
  void startExtensionMessaging(int64_t port);
  // On the socket's current port.
  void startExtensionMessaging() override;
  void suspendExtensionMessagingTimer() override;
  // Nothing before the first start.
  std::optional<RepeatingTimer::State> extensionMessagingTimerState() const;

  // ---- Event handlers, called on the parse queue with the event's type and delivered payload.
  void localproxyDomainWatchListHit(const std::string& type, const Json::Value& payload);
  void firewallSettingsReported(const std::string& type, const Json::Value& payload);
  void vendorRemoteSettingReported(const std::string& type, const Json::Value& payload);
  void vendorLocalSettingReported(const std::string& type, const Json::Value& payload);
  void settingErrorReported(const std::string& type, const Json::Value& payload);
  void stateReported(const std::string& type, const Json::Value& payload);
  void connectedServerReported(const std::string& type, const Json::Value& payload);
  void connectionSettingsReported(const std::string& type, const Json::Value& payload);
  void directoryReported(const std::string& type, const Json::Value& payload);
  void sessionStatsReported(const std::string& type, const Json::Value& payload);
  void connectionStatsReported(const std::string& type, const Json::Value& payload);
  void version(const std::string& type, const Json::Value& payload);
  void loginErrorReported(const std::string& type, const Json::Value& payload);
  void connectErrorReported(const std::string& type, const Json::Value& payload);
  void networksReported(const std::string& type, const Json::Value& payload);
  void historicConnectionStatsReported(const std::string& type, const Json::Value& payload);
  void accountingDataReported(const std::string& type, const Json::Value& payload);
  void logsGenerated(const std::string& type, const Json::Value& payload);
  void networkOverLimit(const std::string& type, const Json::Value& payload);
  void nagReported(const std::string& type, const Json::Value& payload);
  void privacySettingsReported(const std::string& type, const Json::Value& payload);
  void torrentUseReported(const std::string& type, const Json::Value& payload);
  void directoryResultReported(const std::string& type, const Json::Value& payload);
  void streamStatsReported(const std::string& type, const Json::Value& payload);
  void vendorDataReported(const std::string& type, const Json::Value& payload);
  void localProxySettingsUpdated(const std::string& type, const Json::Value& payload);
  void safeBrowsingReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingStatsReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingErrorReported(const std::string& type, const Json::Value& payload);
  void disconnectReasonReported(const std::string& type, const Json::Value& payload);
  void logSettingsReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingConnectErrorReported(const std::string& type, const Json::Value& payload);
  void safeBrowsingBlockReported(const std::string& type, const Json::Value& payload);
  void clearSettingsReported(const std::string& type, const Json::Value& payload);
  void extensionVersionReported(const std::string& type, const Json::Value& payload);
  void streamingSettingsReported(const std::string& type, const Json::Value& payload);
  void speedTestResultsReported(const std::string& type, const Json::Value& payload);
  void serverSettingsReported(const std::string& type, const Json::Value& payload);
  void captiveNetworksReported(const std::string& type, const Json::Value& payload);
  void requestedSafeBrowsingTokenRefresh(const std::string& type, const Json::Value& payload);
  void reportRequestPostData(const std::string& type, const Json::Value& payload);
  void reportMsgFromSafeBrowsing(const std::string& type, const Json::Value& payload);
  void reportLogResult(const std::string& type, const Json::Value& payload);
  void reportFeatureFlags(const std::string& type, const Json::Value& payload);
  void reportNetworkShareNewPeerAvailable(const std::string& type, const Json::Value& payload);
  void reportNetworkShareAuthRequest(const std::string& type, const Json::Value& payload);
  void reportNetworkShareAvailablePeers(const std::string& type, const Json::Value& payload);
  void reportNetworkShareSettings(const std::string& type, const Json::Value& payload);
  void reportNetworkShareDiscovery(const std::string& type, const Json::Value& payload);
  void reportNetworkSharePeerStatusChange(const std::string& type, const Json::Value& payload);
  void reportActivationCode(const std::string& type, const Json::Value& payload);
  void reportDevSettings(const std::string& type, const Json::Value& payload);
  void reportStartExtSpeedTest(const std::string& type, const Json::Value& payload);
  void reportStartExtStreamTest(const std::string& type, const Json::Value& payload);
  void reportCancelExtSpeedTest(const std::string& type, const Json::Value& payload);
  void trafficRulesReported(const std::string& type, const Json::Value& payload);
  void ispActionsReported(const std::string& type, const Json::Value& payload);
  // Post kKestoranStatsNotification and kKestoranSettingsNotification on the parse queue.
  void postKestoranStats(const std::string& type, const Json::Value& payload);
  void postKestoranSettings(const std::string& type, const Json::Value& payload);

 private:
  explicit BrevantoHandler(Environment environment);
  std::vector<ptCallBacks> matchingCallbacks(const std::string& type) const;
  int64_t parseThresholdMs() const;

  foundation::MainLoop& loop_;
  const std::shared_ptr<BrevantoSocket> socket_;
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  foundation::NotificationCenter& center_;
  const std::function<int64_t()> monotonicMicros_;
  const bool supportsExtPerformanceTest_;
  std::unique_ptr<foundation::SerialQueue> messageParseQueue_;

  mutable std::mutex state_mutex_;
  State currentState_ = State::unknown;  // guarded by state_mutex_

  mutable std::mutex callbacks_mutex_;
  std::vector<ptCallBacks> registeredCallbacks_;  // guarded by callbacks_mutex_

  mutable std::mutex delegates_mutex_;
  std::shared_ptr<BrevantoDelegate> delegate_;               // guarded by delegates_mutex_
  std::shared_ptr<SafeBrowsingMessageDelegate> sbDelegate_;  // guarded by delegates_mutex_

  mutable std::mutex timers_mutex_;
  std::unique_ptr<RepeatingTimer> extensionMessagingTimer_;  // guarded by timers_mutex_

  std::atomic<bool> should_poll_{false};

  // Main loop only.
  int64_t timeoutSeconds_ = kInitialTimeoutSeconds;
  std::shared_ptr<foundation::LoopTimer> timer_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_BREVANTO_HANDLER_H_
