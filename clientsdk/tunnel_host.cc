/*
 * Starts the engine and then stands between it and the tunnel provider. runDaemon registers
 * observers and tun callbacks around the engine's start; from then on the engine drives this code
 * through them. Settings from the engine go to the provider, whose completion hands the packet
 * flow to the packet processor and finishes the start that is still owed. `lock_` guards the
 * provider, the start completion, the defaults, the pressure level and the block delegate; these
 * are copied or moved out under it and used after it is released.
 */
#include "clientsdk/tunnel_host.h"

#include <json/reader.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/main.h"
#include "app/hostbridge/host_bridge.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/packet_processor.h"
#include "clientsdk/settings_takeover.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/memory_pressure_source.h"
#include "foundation/notification_center.h"
#include "foundation/path_monitor.h"
#include "foundation/tunnel_network_settings.h"
#include "foundation/worker_pool.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kSettingsFailed[] = "Failed to set the tunnel network settings: ";

// A start option's truth: numbers and booleans count, anything else is ignored.
std::optional<bool> NumberOption(const Json::Value& options, const char* key) {
  // `options` must be an object. Looking up an absent key in a const value gives null, which ends
  // in nullopt. So 0 is false, 2 is true, and the text "1" is ignored.
  const Json::Value& value = options[key];
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  return std::nullopt;
}

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  // The cast comes before the multiplication so that the product is formed in 64 bits: 2 s and 5
  // ns give 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Replaces only what the caller left unset, so a single member can be overridden while the others
// keep their defaults. The host calls the members without checking them and relies on this having
// run.
TunnelHost::Environment WithDefaults(TunnelHost::Environment env) {
  if (!env.startEngine) env.startEngine = [](uint16_t port, bool suppress) { runBrevantoShimInPort(port, suppress); };
  if (!env.commandHandler) env.commandHandler = client::BrevantoHandler::sharedInstance();
  if (!env.groupDefaults) env.groupDefaults = [] { return groupDefaults(); };
  if (!env.ownDefaults) {
    env.ownDefaults = [] { return std::make_shared<foundation::DefaultsStore>(hostFolders().data, "host-defaults"); };
  }
  if (!env.startPathMonitor) {
    // Owned by the startPathMonitor function itself, so the monitor lives as long as that function
    // is kept. The handler is set before Start can run, so no early update goes unheard.
    auto monitor = std::make_shared<foundation::PathMonitor>();
    monitor->SetUpdateHandler(
        [](const std::string& interface_name) { checkNetworkChanges(interface_name.c_str()); });
    env.startPathMonitor = [monitor] { return monitor->Start(); };
  }
  if (!env.startMemoryWatcher) {
    env.startMemoryWatcher = [](std::function<void(int)> handler) -> std::shared_ptr<void> {
      return foundation::MemoryPressureSource::Start(
          foundation::MemoryPressureSource::Options(),
          [handler](foundation::MemoryPressureSource::Level level) { handler(level); });
    };
  }
  if (!env.takeOverSettings) {
    env.takeOverSettings = [] {
      const HostFolders folders = hostFolders();
      takeOverLogFolderSettings(folders.log, folders.data);
    };
  }
  if (!env.packetProcessor) env.packetProcessor = &PacketProcessor::sharedInstance();
  if (!env.deliverMessage) {
    env.deliverMessage = [](const std::string& text, bool want_reply) -> std::optional<std::string> {
      char* reply = deliverWSMessage(text.c_str(), want_reply ? 1 : 0);
      // A null reply becomes nullopt, which keeps it apart from an empty reply. Other replies are
      // malloc memory owned by this function, hence the copy and the free.
      if (!reply) return std::nullopt;
      std::string copy(reply);
      std::free(reply);
      return copy;
    };
  }
  if (!env.askEngine) {
    env.askEngine = [](const std::string& command, int64_t timeout_ms) {
      std::vector<std::string> events;
      // A client queue of its own for the time of the request: what the engine publishes
      // meanwhile, which every other client gets as well.
      const uint8_t tap = WebsocketEventProtocol::setupQueue();
      // Without a queue the command is not sent at all, and the result is empty.
      if (tap == 0) return events;
      // Shared with the callback, which may run after the wait has timed out and this call has
      // returned; the promise must still exist then.
      auto handled = std::make_shared<std::promise<void>>();
      std::future<void> done = handled->get_future();
      std::free(deliverWSMessage(command.c_str(), 0));
      // The wait happens only if the callback was accepted; otherwise it could last the full
      // timeout for nothing.
      if (WebsocketEventProtocol::afterCommandsHandled([handled] { handled->set_value(); })) {
        done.wait_for(std::chrono::milliseconds(timeout_ms));
      }
      // An empty string marks the end of the queue. Draining follows a timeout too, so the caller
      // may get only some of the events and cannot tell that from the result.
      for (std::string event = WebsocketEventProtocol::popEvent(tap); !event.empty();
           event = WebsocketEventProtocol::popEvent(tap)) {
        events.push_back(std::move(event));
      }
      WebsocketEventProtocol::cleanupQueue(tap);
      return events;
    };
  }
  if (!env.isDaemonStopped) env.isDaemonStopped = [] { return ::isDaemonStopped(); };
  // The engine registers its command callbacks before it reports itself running; the local
  // API's server sets up the queue that carries commands in on its own thread, maybe later.
  if (!env.engineTakesCommands) {
    env.engineTakesCommands = [] {
      return daemonState() == kDaemonRunning && WebsocketEventProtocol::hasMessageQueue();
    };
  }
  if (!env.pause) env.pause = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Three clocks for three uses: CLOCK_MONOTONIC for intervals, CLOCK_BOOTTIME for uptime that
  // includes time spent suspended, and CLOCK_REALTIME for wall time, which can jump when the clock
  // is set.
  if (!env.monotonicNowNs) env.monotonicNowNs = [] { return ClockNs(CLOCK_MONOTONIC); };
  if (!env.uptimeSeconds) env.uptimeSeconds = [] { return static_cast<double>(ClockNs(CLOCK_BOOTTIME)) / 1e9; };
  if (!env.nowSeconds) env.nowSeconds = [] { return static_cast<double>(ClockNs(CLOCK_REALTIME)) / 1e9; };
  if (!env.scheduleStartupConnect) {
    env.scheduleStartupConnect = [](std::function<void()> job) {
      // The worker only posts the job; it runs on the main loop.
      foundation::WorkerPool::shared().async(
          [job = std::move(job)] { foundation::MainLoop::shared().post(std::move(job)); });
    };
  }
  if (!env.stateFolders) env.stateFolders = [] { return TunnelHost::processStateFolders(); };
  return env;
}

}  // namespace

TunnelHost& TunnelHost::sharedInstance() {
  // Never destroyed: engine threads may call it until the process ends.
  static TunnelHost* const instance = new TunnelHost();
  return *instance;
}

TunnelHost::TunnelHost() : TunnelHost(Environment()) {}

// `packetProcessor_` is read from `env_` after the defaults are filled in, so `env_` must stay
// declared before it in the class.
TunnelHost::TunnelHost(Environment environment)
    : env_(WithDefaults(std::move(environment))), packetProcessor_(env_.packetProcessor) {
  // Completions given to the provider hold this target rather than the host, since they may arrive
  // after the host is gone.
  completionTarget_->host = this;
}

TunnelHost::~TunnelHost() {
  {
    std::lock_guard<std::mutex> lock(completionTarget_->mutex);
    completionTarget_->host = nullptr;
  }
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  for (uint64_t token : observers_) center.RemoveObserver(token);
  // `observers_` is filled only by runDaemon. A host that was never started therefore leaves the
  // process-wide tun functions alone, which may belong to another host.
  if (!observers_.empty()) {
    registerTunWriteFunction(nullptr);
    registerTunWriteBatchFunction(nullptr);
    registerTunResumeFunction(nullptr);
    registerTunSettingsFunction(nullptr);
  }
  // Swapped out under the lock but released after it. memoryPressureEvent takes `lock_`, so a
  // release that waits for a running handler would deadlock if done while holding it.
  std::shared_ptr<void> watcher;
  {
    std::lock_guard<std::mutex> lock(lock_);
    watcher.swap(memoryWatcher_);
  }
}

// Starts without options: `is_ui_driven_` keeps its value and the startup connect is not
// suppressed.
void TunnelHost::runDaemon(uint16_t port, std::shared_ptr<TunnelProvider> provider, bool connectWithHandler,
                           StartCompletion completion) {
  runDaemon(port, std::move(provider), nullptr, connectWithHandler, std::move(completion));
}

void TunnelHost::runDaemon(uint16_t port, std::shared_ptr<TunnelProvider> provider, const Json::Value* options,
                           bool connectWithHandler, StartCompletion completion) {
  bool suppress = false;
  if (options && options->isObject() && !options->empty()) {
    // Changed only when the option is present and readable, whereas the suppress flag is stored on
    // every start and so never carries over from an earlier one.
    if (std::optional<bool> ui = NumberOption(*options, UIStarted)) is_ui_driven_.store(*ui);
    if (NumberOption(*options, suppressStartupConnectKey).value_or(false)) {
      RTC_LOG(LS_INFO) << "Start options say app reopen: suppressing startup connect";
      suppress = true;
    }
  }
  startup_connect_suppressed_.store(suppress);

  env_.commandHandler->startTunnel(true, false, port);
  RTC_LOG(LS_INFO) << "Inside run daemon..";

  // Before the engine thread starts, so that no notification of the engine is missed.
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // The observers capture a bare `this`; the tokens are kept so that the destructor can remove
  // them before the host goes.
  observers_.push_back(center.AddObserver(
      kStateUpdateNotification, [this](const std::string&, const std::string& object) { stateUpdated(object); }));
  observers_.push_back(
      center.AddObserver(kDaemonReadyNotification, [this](const std::string&, const std::string&) { daemonIsReady(); }));
  observers_.push_back(center.AddObserver(kSafeBrowsingBlockNotification,
                                          [this](const std::string&, const std::string& object) {
                                            safeBrowsingBlockNotification(object);
                                          }));

  // Comes before the memory watcher, because memoryPressureEvent records nothing in the store
  // while `myDefaults_` is null.
  chooseDefaults();
  // Started without holding `lock_`, which the handler takes, so an event delivered at once cannot
  // block.
  std::shared_ptr<void> watcher = env_.startMemoryWatcher([this](int level) { memoryPressureEvent(level); });
  {
    std::lock_guard<std::mutex> lock(lock_);
    memoryWatcher_ = std::move(watcher);
    parentProvider_ = provider;
  }
  setSharedPacketTunnel();

  // With this flag the caller is told of success right away, before the engine starts, and the
  // completion is cleared so that it cannot be called a second time. Without it, the first
  // settings applied without error complete the start.
  if (connectWithHandler) {
    if (completion) completion(std::nullopt);
    completion = nullptr;
  }
  // Owed from before the engine starts, so that its first settings find it.
  if (completion) {
    std::lock_guard<std::mutex> lock(lock_);
    pendingStartCompletionHandler_ = std::move(completion);
    pendingStartCompletion_ = true;
  }
  registerTunSettingsFunction(
      [this](const foundation::TunnelNetworkSettings* settings) { setNetworkSettings(settings); });
  // Captures the processor and not the host, so resuming reads needs none of the host's state.
  registerTunResumeFunction([processor = packetProcessor_] { processor->resumeTunReads(); });

  env_.takeOverSettings();
  env_.startEngine(port, suppress);
  registerTunWriteFunction([processor = packetProcessor_](const uint8_t* bytes, size_t length) {
    return processor->writePacketToPacketFlow(bytes, length);
  });
  registerTunWriteBatchFunction(
      [processor = packetProcessor_](std::span<const foundation::FlowPacket> packets, size_t* written) {
        return processor->writePacketsToPacketFlow(packets, written);
      });
}

void TunnelHost::chooseDefaults() {
  std::shared_ptr<foundation::DefaultsStore> store = env_.groupDefaults();
  // A group store that exists but is not usable is treated like a missing one: the host's own
  // store takes its place. Either store is obtained before `lock_` is taken, and only the
  // assignment is guarded.
  if (store && store->usable()) {
    RTC_LOG(LS_INFO) << "Using app group " << groupContainerPath();
  } else {
    RTC_LOG(LS_WARNING) << kAppGroupMissing;
    store = env_.ownDefaults();
  }
  std::lock_guard<std::mutex> lock(lock_);
  myDefaults_ = std::move(store);
}

void TunnelHost::memoryPressureEvent(int level) {
  RTC_LOG(LS_INFO) << "We have a memory event " << level;
  std::shared_ptr<foundation::DefaultsStore> defaults;
  std::optional<PressureLevel> recorded;
  {
    std::lock_guard<std::mutex> lock(lock_);
    switch (level) {
      case kPressureNormal:
        RTC_LOG(LS_INFO) << "Memory pressure is normal.";
        currentPressureEvent_ = kPressureNormal;
        break;
      case kPressureWarning:
        RTC_LOG(LS_WARNING) << "WARNING - Memory pressure is increasing.";
        currentPressureEvent_ = kPressureWarning;
        break;
      case kPressureCritical:
        RTC_LOG(LS_WARNING) << "Memory pressure is CRITICAL.";
        currentPressureEvent_ = kPressureCritical;
        break;
      // An unknown level changes nothing: after a warning, the warning stays current and is
      // written to the store again.
      default:
        break;
    }
    recorded = currentPressureEvent_;
    defaults = myDefaults_;
  }
  if (!defaults) return;
  if (recorded) {
    defaults->setInt64(kPressureEventKey, *recorded);
  } else {
    // Reached only while no known level has been seen. Removing the key clears a value left in the
    // store by an earlier run.
    defaults->remove(kPressureEventKey);
  }
}

void TunnelHost::daemonIsReady() {
  daemon_ready_.store(true);
  monitorNetworkChanges();
}

void TunnelHost::monitorNetworkChanges() {
  // The engine's readiness may be announced again; one monitor serves the process.
  if (monitor_started_.exchange(true)) return;
  if (!env_.startPathMonitor()) {
    RTC_LOG(LS_ERROR) << "Cannot watch the network path";
    // Cleared after a failure so that the next readiness notification tries again.
    monitor_started_.store(false);
  }
}

// The delegate is called without `lock_`, so it may replace itself from inside the callback. With
// no delegate the text is not parsed, and text that is not a JSON object is dropped without a log
// line.
void TunnelHost::safeBrowsingBlockNotification(const std::string& object) {
  std::shared_ptr<PacketTunnelSafeBrowsingBlockDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(lock_);
    delegate = safeBrowsingBlockDelegate_;
  }
  if (!delegate) return;
  Json::Value notice;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(object.data(), object.data() + object.size(), &notice, nullptr) || !notice.isObject()) return;
  delegate->safeBrowsingBlocked(notice);
}

void TunnelHost::setSafeBrowsingBlockDelegate(std::shared_ptr<PacketTunnelSafeBrowsingBlockDelegate> delegate) {
  std::lock_guard<std::mutex> lock(lock_);
  safeBrowsingBlockDelegate_ = std::move(delegate);
}

// Null settings ask the provider to clear its settings. The provider is called without `lock_`,
// because it may complete within the call, and completeStart takes that lock.
void TunnelHost::setNetworkSettings(const foundation::TunnelNetworkSettings* settings) {
  std::shared_ptr<TunnelProvider> provider;
  {
    std::lock_guard<std::mutex> lock(lock_);
    provider = parentProvider_;
  }
  if (!provider) return;
  std::shared_ptr<CompletionTarget> target = completionTarget_;
  if (!settings) {
    provider->setTunnelNetworkSettings(nullptr, [target](const std::optional<std::string>& error) {
      WithHost(target, [&](TunnelHost& host) { host.clearedSettingsCompletion(error); });
    });
    return;
  }
  // The provider keeps its completions; a weak reference keeps it from owning itself.
  std::weak_ptr<TunnelProvider> weak = provider;
  provider->setTunnelNetworkSettings(settings, [target, weak](const std::optional<std::string>& error) {
    std::shared_ptr<TunnelProvider> applied = weak.lock();
    if (!applied) return;
    WithHost(target, [&](TunnelHost& host) { host.fullSettingsCompletion(applied, error); });
  });
}

// Success here also finishes an owed start, without touching the packet flow. After an error the
// start stays owed, so later settings can still finish it.
void TunnelHost::clearedSettingsCompletion(const std::optional<std::string>& error) {
  if (error) {
    RTC_LOG(LS_ERROR) << kSettingsFailed << *error;
    return;
  }
  completeStart(true);
}

void TunnelHost::fullSettingsCompletion(const std::shared_ptr<TunnelProvider>& provider,
                                        const std::optional<std::string>& error) {
  if (error) {
    RTC_LOG(LS_ERROR) << kSettingsFailed << *error;
    return;
  }
  RTC_LOG(LS_INFO) << "Updated tunnel network settings successfully";
  if (provider->reasserting()) provider->setReasserting(false);
  RTC_LOG(LS_INFO) << "Tunnel settings set successfully";
  if (packetProcessor_) {
    // The flow must be set before reading begins, and the start is completed last, so its caller
    // hears of success only once packets are being read.
    packetProcessor_->setPacketFlow(provider->packetFlow());
    packetProcessor_->readIPPackets();
  }
  completeStart(false);
}

void TunnelHost::completeStart(bool log_line) {
  StartCompletion completion;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The flag and the handler are taken under one lock, so of two completions arriving together
    // only one calls the handler. Later settings updates find the flag false and stop here.
    if (!pendingStartCompletion_) return;
    pendingStartCompletion_ = false;
    completion = std::move(pendingStartCompletionHandler_);
    pendingStartCompletionHandler_ = nullptr;
  }
  if (log_line) RTC_LOG(LS_INFO) << "Setting pendingStartCompletionHandler";
  // Called without `lock_`, since the handler may ask this host for its state. The nullopt means
  // no error.
  if (completion) completion(std::nullopt);
}

bool TunnelHost::pendingStartCompletion() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pendingStartCompletion_;
}

// Empty until a first known level has arrived.
std::optional<TunnelHost::PressureLevel> TunnelHost::currentPressureEvent() const {
  std::lock_guard<std::mutex> lock(lock_);
  return currentPressureEvent_;
}

std::shared_ptr<TunnelProvider> TunnelHost::provider() const {
  std::lock_guard<std::mutex> lock(lock_);
  return parentProvider_;
}

std::optional<std::string> TunnelHost::deliver(const std::string& text, bool want_reply) {
  return env_.deliverMessage(text, want_reply);
}

// Null until runDaemon has chosen a store.
std::shared_ptr<foundation::DefaultsStore> TunnelHost::myDefaults() const {
  std::lock_guard<std::mutex> lock(lock_);
  return myDefaults_;
}

}  // namespace brevanto
