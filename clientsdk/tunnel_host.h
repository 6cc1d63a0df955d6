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

// Stands in for the command handler until it exists: logs each call.
class LoggingCommandHandler : public TunnelCommandHandler {
 public:
  void startTunnel(bool startMessaging, bool startTimer, int port) override;
  void startExtensionMessaging() override;
  void suspendExtensionMessagingTimer() override;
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
// provider, and completes the provider's start once the first application succeeded.
//
// Threads: runDaemon on the caller's; observers on the posting engine threads; the memory
// events on "memoryWatcher"; settings completions on the provider's worker. The start
// completion, the provider and the defaults are guarded by `lock_`; flags read across threads
// are atomics.
class TunnelHost {
 public:
  // Start-option keys.
  static constexpr char UIStarted[] = "uistarted";
  static constexpr char suppressStartupConnectKey[] = "suppressStartupConnect";
  // The defaults key of the last memory-pressure level.
  static constexpr char kPressureEventKey[] = "pressureEvent";
  static constexpr char kAppGroupMissing[] =
      "App group not found. This will limit the ability to connect via iPhone settings application";

  enum PressureLevel : int { kPressureNormal = 1, kPressureWarning = 2, kPressureCritical = 4 };

  // nullopt: started; else the reason the start failed.
  using StartCompletion = std::function<void(const std::optional<std::string>& error)>;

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

  bool isUiDriven() const { return is_ui_driven_.load(); }
  bool startupConnectSuppressed() const { return startup_connect_suppressed_.load(); }
  bool daemonReady() const { return daemon_ready_.load(); }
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

  std::atomic<bool> is_ui_driven_{false};
  std::atomic<bool> startup_connect_suppressed_{false};
  std::atomic<bool> daemon_ready_{false};
  std::atomic<bool> monitor_started_{false};
};

}  // namespace brevanto

#endif  // CLIENTSDK_TUNNEL_HOST_H_
