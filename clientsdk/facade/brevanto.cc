// The facade object: construction, the application's activation, the snapshot and refresh
// requests, the tunnel's start and stop, status handling and message routing.
#include "clientsdk/facade/brevanto.h"

#include <mutex>
#include <utility>

#include "app/hostbridge/paths.h"
#include "base/jsonutil.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/connection/client_process.h"
#include "clientsdk/facade/power_helpers.h"
#include "clientsdk/facade/static_version.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

constexpr int64_t kHighestPort = 65535;
constexpr char kHello[] = "hello";
constexpr char kReassert[] = "reassert";
constexpr char kExtensionStateKey[] = "ExtensionState";

const char* FlagText(bool flag) { return flag ? "true" : "false"; }

// Gives null also for a store that exists but is not usable, so the rest of the class only has to
// test securityDefaults_ for null.
std::shared_ptr<foundation::DefaultsStore> UsableGroupDefaults() {
  std::shared_ptr<foundation::DefaultsStore> store = brevanto::groupDefaults();
  return store && store->usable() ? store : nullptr;
}

}  // namespace

std::shared_ptr<Brevanto> Brevanto::sharedInstance() { return sharedInstance(Environment()); }

// The environment counts on the first call alone; one passed later is ignored, also when the
// overload without arguments came first. The pointer is allocated and never deleted, so the facade
// is not torn down with the static objects at exit.
std::shared_ptr<Brevanto> Brevanto::sharedInstance(Environment environment) {
  static std::once_flag once;
  static const std::shared_ptr<Brevanto>* instance = nullptr;
  std::call_once(once, [&environment] { instance = new std::shared_ptr<Brevanto>(create(std::move(environment))); });
  return *instance;
}

// Construction has two steps because the delegates need a shared_ptr to the facade, which does not
// exist while the constructor runs. The callbacks capture a weak_ptr: the facade holds the handler
// and the tunnel helper, and a strong capture would keep them all alive in a circle.
std::shared_ptr<Brevanto> Brevanto::create(Environment environment) {
  std::shared_ptr<Brevanto> facade(new Brevanto(std::move(environment)));
  facade->handler_->setDelegate(facade);
  facade->handler_->setSbDelegate(facade);
  if (facade->tunnelHelper_) {
    facade->tunnelHelper_->setTunnelDelegate(facade);
    std::weak_ptr<Brevanto> weak = facade;
    facade->tunnelHelper_->setDaemonMessagingIsReady([weak] {
      const std::shared_ptr<Brevanto> alive = weak.lock();
      return alive && alive->daemonMessagingIsReady();
    });
    facade->tunnelHelper_->setUseSystemExtension([weak] {
      const std::shared_ptr<Brevanto> alive = weak.lock();
      return alive && alive->useSystemExtension();
    });
  }
  // The command handler's watch on the VPN asks the facade for its state and refresh, and
  // marks the application as started when it becomes active.
  std::weak_ptr<Brevanto> weak = facade;
  BrevantoHandler::FacadeHooks hooks;
  hooks.state = [weak]() -> std::optional<State> {
    const std::shared_ptr<Brevanto> alive = weak.lock();
    return alive ? alive->state() : std::nullopt;
  };
  hooks.update = [weak](std::function<void(std::optional<bool>)> completion) {
    // Once the facade is gone the completion is dropped without being called.
    if (const std::shared_ptr<Brevanto> alive = weak.lock()) alive->update(std::move(completion));
  };
  hooks.markUIStarted = [weak] {
    if (const std::shared_ptr<Brevanto> alive = weak.lock()) alive->MarkUIStarted(true);
  };
  facade->handler_->setFacadeHooks(std::move(hooks));
  return facade;
}

// A dependency missing from the environment is replaced by a default, except the log, whose
// absence Log handles. The tunnel helper and the security store come wrapped in an optional, so an
// environment can also pass a null pointer to run without them; the methods below therefore test
// both for null, while handler_ and socket_ are used untested.
Brevanto::Brevanto(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      handler_(environment.handler ? std::move(environment.handler) : BrevantoHandler::sharedInstance()),
      socket_(environment.socket ? std::move(environment.socket) : BrevantoSocket::sharedInstance()),
      tunnelHelper_(environment.tunnelHelper ? std::move(*environment.tunnelHelper) : TunnelHelper::sharedInstance()),
      standardDefaults_(environment.standardDefaults ? std::move(environment.standardDefaults)
                                                     : client::standardDefaults()),
      securityDefaults_(environment.securityDefaults ? std::move(*environment.securityDefaults)
                                                     : UsableGroupDefaults()),
      center_(environment.center ? *environment.center : foundation::NotificationCenter::Default()),
      powerHelper_(environment.powerHelper ? std::move(environment.powerHelper) : PowerHelpers::sharedInstance()),
      resourceFolder_(environment.resourceFolder.empty() ? clientResourceFolder()
                                                         : std::move(environment.resourceFolder)),
      log_(std::move(environment.log)) {
  version_ = client::getStaticVersion(resourceFolder_, log_);
  MarkUIStarted(true);
}

Brevanto::~Brevanto() {
  for (const uint64_t token : activationObservers_) center_.RemoveObserver(token);
}

void Brevanto::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

void Brevanto::Post(const std::string& name, const Json::Value& object) {
  // A null object is posted as an empty string, not as the JSON text "null".
  center_.Post(name, object.isNull() ? std::string() : CompactJsonText(object));
}

void Brevanto::MarkUIStarted(bool started) {
  if (securityDefaults_) securityDefaults_->setBool(UISECURITYKEY, started);
}

// A missing store and a missing key both count as off.
bool Brevanto::KillswitchOn() const {
  return securityDefaults_ && securityDefaults_->getBool(kKillswitchKey).value_or(false);
}

std::string Brevanto::DefaultsDescription() const {
  return securityDefaults_ ? "<defaults " + securityDefaults_->path() + ">" : std::string("nil");
}

// nullopt and an empty object are different inputs to commandJSON, so keep the form each caller
// uses for its command.
void Brevanto::SendCommand(const std::string& command, const std::optional<Json::Value>& payload) {
  handler_->sendCommand(BrevantoHandler::commandJSON(command, payload));
}

// ---- Settable state.

void Brevanto::setWaitUntilConnected(bool wait) {
  waitUntilConnected_ = wait;
  if (tunnelHelper_) tunnelHelper_->setWaitUntilConnected(wait);
}

bool Brevanto::suppressSocketLifecycle() const { return socket_->suppressLifecycle(); }

void Brevanto::setSuppressSocketLifecycle(bool suppress) { socket_->setSuppressLifecycle(suppress); }

bool Brevanto::sessionRespondsToLifeCycleEvents() const {
  return standardDefaults_ &&
         standardDefaults_->getBool(BrevantoSocket::kRespondsToLifeCycleEventsKey).value_or(false);
}

void Brevanto::setSessionRespondsToLifeCycleEvents(bool responds) {
  if (standardDefaults_) standardDefaults_->setBool(BrevantoSocket::kRespondsToLifeCycleEventsKey, responds);
}

TunnelHelper::Profile Brevanto::vpnManager() const {
  return tunnelHelper_ ? tunnelHelper_->targetManager() : nullptr;
}

// Made on first use and kept. Its callbacks hold the facade weakly, because the facade holds the
// manager. The Bonjour manager is fetched when the callback runs, so it is not created before it
// is needed.
std::shared_ptr<PairAndShareManager> Brevanto::pairAndShare() {
  if (!pairAndShare_) {
    PairAndShareManager::Environment environment;
    const std::weak_ptr<Brevanto> weak = weak_from_this();
    environment.bonjour = [weak]() -> std::shared_ptr<SharingDiscoveryControl> {
      const std::shared_ptr<Brevanto> self = weak.lock();
      return self ? self->bonjour() : nullptr;
    };
    environment.setPasDelegate = [weak](std::weak_ptr<BrevantoPasDelegate> delegate) {
      if (const std::shared_ptr<Brevanto> self = weak.lock()) self->setPasDelegate(std::move(delegate));
    };
    environment.center = &center_;
    environment.log = log_;
    pairAndShare_ = PairAndShareManager::create(std::move(environment));
  }
  return pairAndShare_;
}

// Made on first use and kept. The callbacks share ownership of the socket and the handler and do
// not go through the facade, while the loop and the notification center are passed by address and
// have to outlive the manager.
std::shared_ptr<BonjourManager> Brevanto::bonjour() {
  if (!bonjour_) {
    BonjourManager::Environment environment;
    environment.loop = &loop_;
    environment.center = &center_;
    environment.sendCommandText = [socket = socket_](const std::string& text) { socket->sendCommand(text); };
    environment.refreshNetworkSharingSettings = [handler = handler_] { handler->refreshNetworkSharingSettings(); };
    environment.log = log_;
    bonjour_ = BonjourManager::create(std::move(environment));
  }
  return bonjour_;
}

// ---- Lifecycle.

void Brevanto::respondsToLifeCycleEvents(bool responds) {
  // The setting is stored on each call, but the observers are registered once: a second call with
  // true stops at the flag, since a second pair would run each handler twice per event.
  setSessionRespondsToLifeCycleEvents(responds);
  Log(std::string("App responds to life cycle: ") + FlagText(responds) + " ");
  if (responds) {
    if (didActiveateObservers_) return;
    didActiveateObservers_ = true;
    std::weak_ptr<Brevanto> weak = weak_from_this();
    activationObservers_.push_back(
        center_.AddObserver(kApplicationWillResignActive, [weak](const std::string&, const std::string&) {
          if (const std::shared_ptr<Brevanto> alive = weak.lock()) alive->didEnterBackground();
        }));
    activationObservers_.push_back(
        center_.AddObserver(kApplicationDidBecomeActive, [weak](const std::string&, const std::string&) {
          if (const std::shared_ptr<Brevanto> alive = weak.lock()) alive->didBecomeActive();
        }));
    return;
  }
  didActiveateObservers_ = false;
  for (const uint64_t token : activationObservers_) center_.RemoveObserver(token);
  // Emptied so that the destructor does not remove the same tokens again.
  activationObservers_.clear();
}

void Brevanto::didBecomeActive() {
  MarkUIStarted(true);
  const bool killswitch = KillswitchOn();
  Log("App is active " + DefaultsDescription() + " killswitch " + FlagText(killswitch));
  if (killswitch && tunnelHelper_) tunnelHelper_->sendMessageToExtension(kHello);
}

// The started mark is cleared first, whatever follows. The extension is told to reassert only if
// the kill switch is on and state_ is none of the four listed below: with the kill switch on,
// connected and unknown return early, while an empty state_ goes on and sends the message.
void Brevanto::didEnterBackground() {
  MarkUIStarted(false);
  const bool killswitch = KillswitchOn();
  Log("App is backgrounded " + DefaultsDescription() + " killswitch " + FlagText(killswitch));
  if (!securityDefaults_) return;
  // While the engine connects or is connected the tunnel keeps itself up.
  if (state_ && (*state_ == State::autoConnecting || *state_ == State::connecting || *state_ == State::connected ||
                 *state_ == State::unknown)) {
    return;
  }
  if (!killswitch) return;
  Log("Setting reasserton the extension");
  if (tunnelHelper_) tunnelHelper_->sendMessageToExtension(kReassert);
}

// ---- Snapshot and refresh.

void Brevanto::update(std::function<void(std::optional<bool> updated)> completionHandler) {
  // Of these requests refreshAll sends all but the version data. The completion waits for
  // CompleteUpdate, and one is held at a time: a second update before that replaces the first
  // completion, which is then not called.
  const Json::Value empty(Json::objectValue);
  SendCommand("request_current_state", empty);
  SendCommand("request_version_data", empty);
  SendCommand("request_connection_settings", empty);
  SendCommand("request_networks", empty);
  SendCommand("request_privacy_settings", std::nullopt);
  SendCommand("request_connected_server", empty);
  handler_->refreshFeatureFlags();
  pendingCompletionHandler_ = std::move(completionHandler);
}

void Brevanto::CompleteUpdate() {
  // Taken out of the member before the call, so the completion runs once and may itself call
  // update, whose new completion is then kept.
  std::function<void(std::optional<bool>)> completion = std::move(pendingCompletionHandler_);
  pendingCompletionHandler_ = nullptr;
  if (completion) completion(true);
}

void Brevanto::refreshAll() {
  // Takes no completion and leaves one that is pending in update alone. The empty callbacks
  // discard the results of the two vendor settings requests.
  const Json::Value empty(Json::objectValue);
  SendCommand("request_current_state", empty);
  SendCommand("request_accounting_data", empty);
  SendCommand("request_networks", empty);
  SendCommand("request_directory", std::nullopt);
  SendCommand("request_connection_settings", empty);
  SendCommand("request_privacy_settings", std::nullopt);
  handler_->refreshVendorLocalSettings([](const Json::Value&) {});
  handler_->refreshVendorRemoteSettings([](const Json::Value&) {});
  SendCommand("request_vendor_user_data", empty);
  SendCommand("request_firewall_settings", std::nullopt);
  SendCommand("request_connected_server", empty);
  handler_->refreshFeatureFlags();
}

// ---- Tunnel.

void Brevanto::startTunnel(int64_t port) {
  Log("Inside start tunnel " + std::to_string(port));
  // Checked before anything is stored, so 0 or 65536 leaves the current port as it was. The range
  // also makes the cast to int below lossless.
  if (port < 1 || port > kHighestPort) {
    Log("Invalid port number: " + std::to_string(port) + ". Brevanto cannot start tunnel.");
    return;
  }
  // Stored and given to the socket before the handler is asked to start, because
  // tunnelStateUpdated opens the socket on currentPort_ once the tunnel reports connected.
  currentPort_ = port;
  socket_->setCurrentPort(port);
  handler_->startTunnel(false, true, static_cast<int>(port));
}

void Brevanto::setApiPort(int64_t port) {
  if (port < 1 || port > kHighestPort) {
    Log("Invalid port number: " + std::to_string(port) + ". Brevanto cannot start tunnel.");
    return;
  }
  currentPort_ = port;
  socket_->setCurrentPort(port);
  // Connected before the port was known: the socket opens now.
  if (extensionState_ == NEVPNStatus::connected) socket_->startSocket(port);
}

void Brevanto::stopTunnel() {
  // The listener goes first, so it does not hear the status changes that the stop brings about;
  // kExtensionStateUpdated is still posted for them.
  pendingExtensionStateCompletionHandler_ = nullptr;
  socket_->stopSocket();
  handler_->stopTunnel();
}

void Brevanto::listenForExtensionStateUpdates(std::function<void(const std::string& status)> completionHandler) {
  // One listener is held. It hears each status report, not just the next one, until it is replaced
  // or stopTunnel drops it.
  pendingExtensionStateCompletionHandler_ = std::move(completionHandler);
}

std::string Brevanto::currentExtensionState() const {
  const std::shared_ptr<TunnelConnection> connection = tunnelHelper_ ? tunnelHelper_->targetConnection() : nullptr;
  return statusDescription(connection ? connection->status() : NEVPNStatus::invalid);
}

bool Brevanto::tunnelHostStartedHere() const {
  const std::shared_ptr<TunnelConnection> connection = tunnelHelper_ ? tunnelHelper_->connection() : nullptr;
  return connection && connection->hostStartedHere();
}

// A message meant for the tunnel helper is dropped without a sign to the caller when there is no
// helper.
void Brevanto::sendMessageToExtension(const std::string& message, bool useSocket) {
  if (useSocket) {
    socket_->sendCommand(message);
  } else if (tunnelHelper_) {
    tunnelHelper_->sendMessageToExtension(message);
  }
}

void Brevanto::sendBatteryState() {
  // The test is for a value, not for true: an unknown power state sends nothing, while a known
  // false is still signalled.
  if (const std::optional<bool> plugged = powerHelper_ ? powerHelper_->pluggedIn() : std::nullopt) {
    handler_->signalPowerStateChange(*plugged);
  }
}

Version Brevanto::getStaticVersion() const { return client::getStaticVersion(resourceFolder_, log_); }

// Separates reports from changes. The listener and the notification get each report, while the
// socket and the messaging flag react only when the status differs from the last one: connected
// reported twice in a row posts twice but starts the socket once.
void Brevanto::tunnelStateUpdated(NEVPNStatus state) {
  const std::string name = statusDescription(state);
  Log("current tunnel state " + name);
  if (pendingExtensionStateCompletionHandler_) {
    // A copy: the listener may replace itself.
    const std::function<void(const std::string&)> listener = pendingExtensionStateCompletionHandler_;
    // Runs before extensionState_ changes, so a setApiPort call made by the listener still sees
    // the previous status; the port it stores is then the one startSocket gets below.
    listener(name);
  }
  if (!extensionState_ || *extensionState_ != state) {
    extensionState_ = state;
    if (state == NEVPNStatus::connected) {
      socket_->startSocket(currentPort_);
    } else if (state == NEVPNStatus::disconnected) {
      // The socket is not stopped here on a disconnect; stopTunnel does that.
      daemonMessagingIsReady_.store(false);
    }
  }
  Json::Value object(Json::objectValue);
  object[kExtensionStateKey] = name;
  Post(kExtensionStateUpdated, object);
}

// ---- VPN configuration.

void Brevanto::initializeVPNPermission(const std::optional<std::string>& profile,
                                       const std::optional<Json::Value>& onDemandRules, bool startTunnel,
                                       bool waitUntilConnected, VpnCompletion completionHandler) {
  // Without a tunnel helper the completion is never called. The methods below behave the same way,
  // so callers cannot count on an answer in that case.
  if (!tunnelHelper_) return;
  tunnelHelper_->initializeVPNPermission(profile, onDemandRules, startTunnel, waitUntilConnected,
                                         std::move(completionHandler));
}

void Brevanto::reportVpnPermissionResult(VpnCompletion completionHandler) {
  if (tunnelHelper_) tunnelHelper_->hasVPNPermission(std::move(completionHandler));
}

void Brevanto::resetVpnProfile(VpnCompletion completionHandler) {
  if (tunnelHelper_) tunnelHelper_->resetVpnProfile(std::move(completionHandler));
}

void Brevanto::checkSystemExtensionState(std::function<void(bool)> completion) {
  if (tunnelHelper_) tunnelHelper_->checkSystemExtensionState(std::move(completion));
}

void Brevanto::profileIncludesAllNetworks(std::function<void(bool)> completionHandler) {
  if (tunnelHelper_) tunnelHelper_->includesAllNetworks(std::move(completionHandler));
}

void Brevanto::reestablishTunnelWithoutActivation(const std::optional<std::string>& profile,
                                                  VpnCompletion completionHandler) {
  if (tunnelHelper_) tunnelHelper_->reestablishTunnelWithoutActivation(profile, std::move(completionHandler));
}

}  // namespace brevanto::client
