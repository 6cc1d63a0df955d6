#ifndef CLIENTSDK_TUNNEL_HOST_H_
#define CLIENTSDK_TUNNEL_HOST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "clientsdk/daemon_exit_outcome.h"
#include "clientsdk/disconnect_reason.h"

namespace foundation {
class DefaultsStore;
class MemoryPressureSource;
struct TunnelNetworkSettings;
}  // namespace foundation

namespace brevanto {

class PacketProcessor;
class TunnelProvider;

// The command handler's messaging with the local API of the engine in this process.
class TunnelCommandHandler {
 public:
  virtual ~TunnelCommandHandler() = default;
  // Starts (or not) the messaging with the engine on `port`, with or without its poll timer.
  virtual void startTunnel(bool startMessaging, bool startTimer, int port) = 0;
  virtual void startExtensionMessaging() = 0;
  virtual void suspendExtensionMessagingTimer() = 0;
};

// Receives the engine's blocked-site notices.
class PacketTunnelSafeBrowsingBlockDelegate {
 public:
  virtual ~PacketTunnelSafeBrowsingBlockDelegate() = default;
  virtual void safeBrowsingBlocked(const Json::Value& notice) = 0;
};

// The engine's host in the tunnel process: it starts the engine with the start options,
// listens for the engine's notifications, watches memory pressure and (once the engine is
// ready) the network path, puts the engine's tunnel settings in force through the tunnel
// provider, and completes the provider's start once the first application succeeded. It
// keeps the disconnect records and the abrupt-exit mark in the defaults, sends the startup
// connect, stops the engine, relays sleep and wake, and answers the application's messages.
//
// Threads: runDaemon on the caller's; observers on the posting engine threads; the memory
// events on "memoryWatcher"; settings completions on the provider's worker; the stop and
// the messages on a provider thread (the stop and "clear_settings" block it for up to
// about 11 s, so never the main loop). The start completion, the provider, the defaults
// and the record fields are guarded by `lock_`; flags read across threads are atomics.
class TunnelHost {
 public:
  // Start-option keys.
  static constexpr char UIStarted[] = "uistarted";
  static constexpr char suppressStartupConnectKey[] = "suppressStartupConnect";
  // The defaults key of the last memory-pressure level.
  static constexpr char kPressureEventKey[] = "pressureEvent";
  // Defaults keys of the records.
  static constexpr char kDisconnectEventQueueKey[] = "disconnectEventQueue";
  static constexpr char kLastSessionUUIDKey[] = "lastSessionUUID";
  static constexpr char kAbruptExitKey[] = "AbruptExit";
  static constexpr char kLastConnectedDateKey[] = "lastConnectedDate";
  static constexpr char kKeepTunnelAliveKey[] = "keepTunnelAlive";
  // Posted after a confirmed settings wipe.
  static constexpr char daemonSettingsWiped[] = "daemonSettingsWiped";
  // The start completion's error when a stop comes first.
  static constexpr char kStopRequestedDomain[] = "Brevanto stop requested";
  static constexpr int kStopRequestedCode = 999;
  // The exit step's wait: questions, and the pause after each unanswered one.
  static constexpr int kExitQuestions = 22;
  static constexpr int64_t kExitPauseMs = 500;
  // Engine user states the records look at.
  static constexpr int64_t kStateLoggedIn = 2;
  static constexpr int64_t kStateConnected = 6;
  static constexpr char kAppGroupMissing[] =
      "App group not found. This will limit the ability to connect via iPhone settings application";

  enum PressureLevel : int { kPressureNormal = 1, kPressureWarning = 2, kPressureCritical = 4 };

  // nullopt: started; else the reason the start failed.
  using StartCompletion = std::function<void(const std::optional<std::string>& error)>;
  using StopCompletion = std::function<void(const DaemonExitOutcome& outcome)>;

  // The engine's folders that hold its state files; an empty one holds none.
  struct StateFolders {
    std::string data;         // the persistent-data folder, emptied by a settings wipe
    std::string log;          // the log folder (temporary data)
    std::string privateData;  // the private-data folder (key store, usage database)
  };

  // What the host reaches outside itself; each empty entry takes the process's own.
  struct Environment {
    // Starts the engine in this process (runBrevantoShimInPort).
    std::function<void(uint16_t port, bool suppress_startup_connect)> startEngine;
    std::shared_ptr<TunnelCommandHandler> commandHandler;
    // The group's defaults domain; the host's own domain when the group's is unusable.
    std::function<std::shared_ptr<foundation::DefaultsStore>()> groupDefaults;
    std::function<std::shared_ptr<foundation::DefaultsStore>()> ownDefaults;
    // Starts watching the network path, whose changes reach checkNetworkChanges; false when
    // it could not start.
    std::function<bool()> startPathMonitor;
    // Starts the memory watcher, which calls the handler with each level; null without one.
    std::function<std::shared_ptr<void>(std::function<void(int level)> handler)> startMemoryWatcher;
    // Takes over settings files that earlier builds left in the log folder.
    std::function<void()> takeOverSettings;
    PacketProcessor* packetProcessor = nullptr;
    // Hands a local-API command text to the engine (deliverWSMessage): the reply when one
    // was asked for and the engine gave one, else nullopt.
    std::function<std::optional<std::string>(const std::string& text, bool want_reply)> deliverMessage;
    // Hands the local-API command `command` to the engine and returns the events the engine
    // published until it had handled it (waiting at most `timeout_ms` for that); none when it
    // takes no commands.
    std::function<std::vector<std::string>(const std::string& command, int64_t timeout_ms)> askEngine;
    // Whether the engine's daemon has stopped (or never started).
    std::function<bool()> isDaemonStopped;
    // Whether the engine takes local-API commands now.
    std::function<bool()> engineTakesCommands;
    // The exit step's pause.
    std::function<void(int64_t ms)> pause;
    // CLOCK_MONOTONIC in nanoseconds.
    std::function<int64_t()> monotonicNowNs;
    // Seconds since the system booted (CLOCK_BOOTTIME: sleep included).
    std::function<double()> uptimeSeconds;
    // The wall clock, seconds since 1970.
    std::function<double()> nowSeconds;
    // Runs the startup connect's delivery later: a pool job that hands it to the main loop.
    std::function<void(std::function<void()> job)> scheduleStartupConnect;
    std::function<StateFolders()> stateFolders;
  };

  // The process's host, made on first use.
  static TunnelHost& sharedInstance();

  TunnelHost();
  explicit TunnelHost(Environment environment);
  // Removes its observers and the engine's callbacks to it.
  ~TunnelHost();
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  // Starts the engine on `port` for `provider`. `options`: a JSON object of start options, or
  // null. With connectWithHandler the completion runs at once; otherwise it is owed until the
  // first successful application of tunnel settings.
  void runDaemon(uint16_t port, std::shared_ptr<TunnelProvider> provider, const Json::Value* options,
                 bool connectWithHandler, StartCompletion completion);
  void runDaemon(uint16_t port, std::shared_ptr<TunnelProvider> provider, bool connectWithHandler,
                 StartCompletion completion);

  // Observers.
  void daemonIsReady();
  void safeBrowsingBlockNotification(const std::string& object);
  // The memory watcher's handler: one raw level.
  void memoryPressureEvent(int level);
  // Starts the path monitor, once.
  void monitorNetworkChanges();

  // The engine's tunnel settings; null takes them away. Returns before they are in force.
  void setNetworkSettings(const foundation::TunnelNetworkSettings* settings);

  void setSafeBrowsingBlockDelegate(std::shared_ptr<PacketTunnelSafeBrowsingBlockDelegate> delegate);

  // ---- Disconnect records, abrupt exits and the startup connect (tunnel_host_records.cc).
  // Queues a record {"sessionUUID", "disconnectReason", "extendedDisconnectReason" when not
  // empty}; with shouldSend the queue goes to the engine at once.
  void addDisconnectEvent(const std::string& reason, bool shouldSend, const std::string& extendedReason);
  // Delivers the queue to the engine and empties it.
  void sendEvent();
  void saveCurrentSessionUUID();
  // Marks the run in progress, or records how the previous one ended when it never stopped
  // in order.
  void checkForAbruptExit();
  // The "stateUpdate" observer; `object` is the notification's JSON text.
  void stateUpdated(const std::string& object);
  // The startup connect (not for an application that reopened, which stateUpdated declines);
  // the argument is not used.
  void connectToBrevanto(bool unused);

  // ---- Stop, exit and sleep (tunnel_host_stop.cc).
  static DisconnectReason checkProviderStopReasons(int providerReason);
  // "ext_os_vpn_disconnect" for stop reason 1, else "ext_tunnel_stop_" + the reason in lower case.
  static std::string extendedStopReason(int providerReason);
  // Records the stop, disconnects, stops the engine and waits for it (up to about 11 s),
  // fails a still-owed start, then calls `completion` with the outcome. Blocks the caller.
  void tunnelWillStop(int reason, StopCompletion completion);
  // Tells the engine to exit and waits for its daemon to stop. Blocks the caller.
  DaemonExitOutcome exitDaemon();
  void disconnectTunnel(const std::string& extendedReason);
  void willSleep();
  void willWake();

  // ---- Application messages (tunnel_host_messages.cc).
  // The reply to one message text; nullopt: no reply data.
  std::optional<std::string> handleCallBackResponse(const std::string& text);
  std::optional<std::string> sendExtMessage(const std::optional<std::string>& command, bool returnMessages);
  std::string signalDaemonReadyMessage();
  static std::string extensionVersion();
  // Hands "request_current_state" to the engine; the reply holds the state report it makes.
  std::optional<std::string> currentStateReply(const std::string& text);
  // Stops the engine and wipes its settings and state files; the reply text. Blocks.
  std::string clearSettings();
  // The body of clearSettings.
  std::string wipeSettings();
  static std::string clearSettingsReply(const Json::Value& payload);
  // Removes the state files of the process's folders; the paths still there.
  static std::vector<std::string> wipeDaemonState();
  static std::vector<std::string> wipeDaemonState(const std::vector<std::string>& paths);
  static std::vector<std::string> daemonStatePaths(const StateFolders& folders);
  // The names of the persistent-data folder's entries.
  static std::vector<std::string> settingFiles(const std::string& settingsDirectory);
  static StateFolders processStateFolders();

  bool isUiDriven() const { return is_ui_driven_.load(); }
  bool startupConnectSuppressed() const { return startup_connect_suppressed_.load(); }
  bool daemonReady() const { return daemon_ready_.load(); }
  bool daemonSignalledReady() const { return daemon_signalled_ready_.load(); }
  // True while "clear_settings" runs: the engine it stops is no reason to end the host
  // before the wipe has been answered.
  bool clearingSettings() const { return clearing_settings_.load(); }
  bool hasSentEvent() const;
  // Whether the start-up connect was decided: sent, or declined for an application that
  // reopened.
  bool didSendConnect() const;
  int64_t currentState() const;
  std::string currentSessionUUID() const;
  bool pendingStartCompletion() const;
  std::optional<PressureLevel> currentPressureEvent() const;
  std::shared_ptr<foundation::DefaultsStore> myDefaults() const;

 private:
  void clearedSettingsCompletion(const std::optional<std::string>& error);
  void fullSettingsCompletion(const std::shared_ptr<TunnelProvider>& provider,
                              const std::optional<std::string>& error);
  // Calls the start completion when it is still owed.
  void completeStart(bool log_line);
  void chooseDefaults();
  std::shared_ptr<TunnelProvider> provider() const;
  // Hands `text` to the engine; the reply when asked for.
  std::optional<std::string> deliver(const std::string& text, bool want_reply);
  void markEventSent();

  // What settings completions reach the host through: a completion that runs after the host
  // has gone finds no host. The mutex is held while a completion uses the host.
  struct CompletionTarget {
    std::mutex mutex;
    TunnelHost* host = nullptr;  // guarded by mutex
  };
  // Runs `use` with the host when it is still there.
  template <class Use>
  static void WithHost(const std::shared_ptr<CompletionTarget>& target, Use use) {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->host) use(*target->host);
  }

  Environment env_;
  PacketProcessor* const packetProcessor_;
  const std::shared_ptr<CompletionTarget> completionTarget_ = std::make_shared<CompletionTarget>();
  std::vector<uint64_t> observers_;

  mutable std::mutex lock_;
  std::shared_ptr<TunnelProvider> parentProvider_;                              // guarded by lock_
  std::shared_ptr<foundation::DefaultsStore> myDefaults_;                       // guarded by lock_
  StartCompletion pendingStartCompletionHandler_;                              // guarded by lock_
  bool pendingStartCompletion_ = false;                                        // guarded by lock_
  std::optional<PressureLevel> currentPressureEvent_;                          // guarded by lock_
  std::shared_ptr<PacketTunnelSafeBrowsingBlockDelegate> safeBrowsingBlockDelegate_;  // guarded by lock_
  std::shared_ptr<void> memoryWatcher_;                                         // guarded by lock_
  int64_t currentState_ = 0;                                                    // guarded by lock_
  std::string currentSessionUUID_;                                              // guarded by lock_
  bool hasSentEvent_ = false;                                                   // guarded by lock_
  bool didSendConnect_ = false;                                                 // guarded by lock_

  std::atomic<bool> is_ui_driven_{false};
  // Set when the stop begins: records queued from then on wait for the next start.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> startup_connect_suppressed_{false};
  std::atomic<bool> daemon_ready_{false};
  std::atomic<bool> monitor_started_{false};
  std::atomic<bool> daemon_signalled_ready_{false};
  std::atomic<bool> clearing_settings_{false};
};

}  // namespace brevanto

#endif  // CLIENTSDK_TUNNEL_HOST_H_
