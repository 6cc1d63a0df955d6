#include "clientsdk/vpn/tunnel_helper.h"

#include <json/json.h>

#include "clientsdk/connection/client_process.h"
#include "clientsdk/vpn/tunnel_launcher.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::client {

namespace {

// The service's account site, its own domain and its maker's: never through the tunnel.
constexpr const char* kExcludedDomains[] = {"my.brevanto.com", "brevanto.com", "brevanto.net"};

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

PlatformError MessageError(const std::string& domain, int code, const std::string& message) {
  PlatformError error;
  error.domain = domain;
  error.code = code;
  error.userInfo["message"] = message;
  return error;
}

}  // namespace

std::atomic<bool> TunnelHelper::suppressStartupConnectOnce{false};
std::mutex TunnelHelper::suppressMutex_;
std::function<bool()> TunnelHelper::suppressStartupConnectWhile_;

void TunnelHelper::setSuppressStartupConnectWhile(std::function<bool()> predicate) {
  std::lock_guard<std::mutex> lock(suppressMutex_);
  suppressStartupConnectWhile_ = std::move(predicate);
}

std::shared_ptr<TunnelHelper> TunnelHelper::sharedInstance() {
  static const std::shared_ptr<TunnelHelper> instance = [] {
    foundation::MainLoop& loop = foundation::MainLoop::shared();
    Environment env;
    env.loop = &loop;
    env.preferences = LinuxVpnProfileStore::userStore(loop);
    env.connection = TunnelSession::create(loop, TunnelLocation::standard(), std::make_unique<SystemdTunnelLauncher>());
    env.defaults = standardDefaults();
    env.center = &foundation::NotificationCenter::Default();
    return create(std::move(env));
  }();
  return instance;
}

std::shared_ptr<TunnelHelper> TunnelHelper::create(Environment environment) {
  return std::shared_ptr<TunnelHelper>(new TunnelHelper(std::move(environment)));
}

// The status reported last starts as that of a VPN connection that is not up: a session
// found disconnected is nothing new, so a start reports connecting and connected only.
TunnelHelper::TunnelHelper(Environment environment)
    : env_(std::move(environment)),
      stateOfTunnel_(NEVPNStatus::disconnected),
      lifetime_(env_.defaults, [this](const std::string& line) { Log(line); }) {}

void TunnelHelper::Log(const std::string& line) const {
  if (env_.log) {
    env_.log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

void TunnelHelper::Post(const std::string& name, const std::optional<std::string>& message) {
  if (!env_.center) return;
  std::string object;
  if (message) {
    Json::Value dictionary(Json::objectValue);
    dictionary["message"] = *message;
    object = Compact(dictionary);
  }
  env_.center->Post(name, object);
}

std::optional<std::string> TunnelHelper::StoredDescription() const {
  return env_.defaults ? env_.defaults->getString(kProfileDescriptionKey) : std::nullopt;
}

NEVPNStatus TunnelHelper::ConnectionStatus(const Profile& profile) const {
  if (!profile || !profile->protocolConfiguration || !env_.connection) return NEVPNStatus::invalid;
  return env_.connection->status();
}

std::shared_ptr<TunnelConnection> TunnelHelper::targetConnection() const {
  return targetManager_ && targetManager_->protocolConfiguration ? env_.connection : nullptr;
}

void TunnelHelper::initializeVPNPermission(const std::optional<std::string>& profileName,
                                           const std::optional<Json::Value>& onDemandRules, bool start,
                                           bool waitUntilConnected, Completion completion) {
  Log("Initializing VPN permission - this is a system extension?");
  currentProfileName_ = profileName;
  if (useSystemExtension()) {
    // The installation check of the tunnel host; its answer carries on (tunnel_helper_install.cc).
    saveProfilecompletionHandler_ = std::move(completion);
    SubmitActivationRequest();
    return;
  }
  Log("Tunnel Helper proceeding with tunnel setup IS NOT USE_SYSTEM_EXTENSION");
  setupTunnel(profileName, onDemandRules, start, waitUntilConnected, std::move(completion));
}

void TunnelHelper::reestablishTunnelWithoutActivation(const std::optional<std::string>& profileName,
                                                      Completion completion) {
  setupTunnel(profileName, std::nullopt, true, true, std::move(completion));
}

void TunnelHelper::setupTunnel(const std::optional<std::string>& profileName,
                               const std::optional<Json::Value>& onDemandRules, bool start, bool waitUntilConnected,
                               Completion completion) {
  if (profileName && env_.defaults) env_.defaults->setString(kProfileDescriptionKey, *profileName);
  if (onDemandRules) saveOnDemandRules(*onDemandRules);
  waitUntilConnected_ = waitUntilConnected;
  pendingSetupHandlers_.push_back(std::move(completion));
  if (isSettingUpProfile_) {
    Log("Brevanto: setupTunnel already in flight; coalescing duplicate request");
    return;
  }
  isSettingUpProfile_ = true;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  saveProfilecompletionHandler_ = [weak](bool success, const std::optional<PlatformError>& error) {
    if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->FlushSetup(success, error);
  };
  env_.preferences->loadAll([weak, start](std::optional<std::vector<VpnProfile>> profiles,
                                          std::optional<PlatformError>) {
    // A failed load counts as no profiles: a new one is made and saved.
    if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
      self->AdoptCandidates(profiles.value_or(std::vector<VpnProfile>()), start);
    }
  });
}

void TunnelHelper::AdoptCandidates(std::vector<VpnProfile> loaded, bool start) {
  const std::optional<std::string> description = StoredDescription();
  std::vector<Profile> candidates;
  for (VpnProfile& profile : loaded) {
    if (!description || profile.localizedDescription == description) {
      candidates.push_back(std::make_shared<VpnProfile>(std::move(profile)));
    }
  }
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  for (size_t i = 1; i < candidates.size(); ++i) {
    env_.preferences->remove(*candidates[i], [weak](std::optional<PlatformError> error) {
      if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
        self->Log(std::string("Brevanto: removed duplicate VPN profile: ") +
                  (error ? error->localizedDescription() : "ok"));
      }
    });
  }
  setVPNManager(candidates.empty() ? nullptr : candidates.front());
  saveTargetManager(start);
}

void TunnelHelper::FlushSetup(bool success, const std::optional<PlatformError>& error) {
  isSettingUpProfile_ = false;
  std::vector<Completion> waiting;
  waiting.swap(pendingSetupHandlers_);
  for (Completion& completion : waiting) {
    if (completion) completion(success, error);
  }
}

void TunnelHelper::setVPNManager(Profile manager) {
  if (targetManager_ && targetManager_->protocolConfiguration) {
    const TunnelProviderProtocol& protocol = *targetManager_->protocolConfiguration;
    Log("Protocol configuration: " + protocol.description());
    Log("Bundle identifier: " + protocol.providerBundleIdentifier.value_or("nil"));
    Log("Server address: " + protocol.serverAddress.value_or("nil"));
  }
  if (manager) {
    targetManager_ = std::move(manager);
  } else {
    auto made = std::make_shared<VpnProfile>();
    TunnelProviderProtocol protocol;
    // The tunnel host that the profile starts: its service unit, as in every profile made here.
    protocol.providerBundleIdentifier = SystemdTunnelLauncher::kUnit;
    protocol.serverAddress = kServerAddress;
    made->protocolConfiguration = protocol;
    made->excludedDomains.assign(std::begin(kExcludedDomains), std::end(kExcludedDomains));
    made->localizedDescription = StoredDescription();
    if (!made->localizedDescription) made->localizedDescription = env_.bundleDescription;
    if (!made->localizedDescription) {
      Log("The VPN profile has no name: give the program its profile name or pass one to initializeVPNPermission");
    }
    targetManager_ = std::move(made);
  }
  targetManagerReady_ = true;
  if (!allNetworksWaiting_.empty()) {
    const bool all = targetManager_->protocolConfiguration && targetManager_->protocolConfiguration->includeAllNetworks;
    std::vector<std::function<void(bool)>> waiting;
    waiting.swap(allNetworksWaiting_);
    for (std::function<void(bool)>& completion : waiting) {
      env_.loop->post([completion = std::move(completion), all] { completion(all); });
    }
  }
}

void TunnelHelper::ReloadProfile(const Profile& profile, std::function<void()> next) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->load(*profile, [weak, profile, next = std::move(next)](std::optional<VpnProfile> loaded,
                                                                           std::optional<PlatformError> error) {
    if (weak.expired() || error || !loaded) return;
    *profile = std::move(*loaded);
    next();
  });
}

void TunnelHelper::saveTargetManager(bool start) {
  Log("Saving target manager");
  const Profile target = targetManager_;
  if (std::optional<Json::Value> rules = loadOnDemandRules()) target->onDemandRules = *rules;
  target->enabled = true;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->save(*target, [weak, target, start](std::optional<VpnProfile> saved,
                                                        std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return;
    if (error || !saved) {
      const PlatformError failure = error.value_or(vpnError(kVpnErrorConfigurationReadWriteFailed, "not saved"));
      self->Log("Error in func saveTargetManager " + failure.localizedDescription());
      if (self->saveProfilecompletionHandler_) self->saveProfilecompletionHandler_(false, failure);
      if (std::shared_ptr<TunnelHelperDelegate> delegate = self->tunnelDelegate_.lock()) {
        delegate->profileDidFail(failure);
      }
      self->Post(kProfileDidFailNotification, std::nullopt);
      return;
    }
    *target = std::move(*saved);
    if (self->saveProfilecompletionHandler_) self->saveProfilecompletionHandler_(true, std::nullopt);
    self->ReloadProfile(target, [weak, target, start] {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return;
      self->observeStatus();
      self->ReloadProfile(target, [weak, start] {
        std::shared_ptr<TunnelHelper> self = weak.lock();
        // A save that does not ask for a start leaves the tunnel as it is.
        if (self && start) self->startTunnel();
      });
    });
  });
}

void TunnelHelper::reloadManagers() {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak](std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return;
    if (error) {
      self->Post(kDeclinedVpnNotification, error->localizedDescription());
      return;
    }
    if (!profiles || profiles->empty()) {
      self->Post(kProfileDidFailNotification, std::string(kUserDeletedProfile));
      if (std::shared_ptr<TunnelHelperDelegate> delegate = self->tunnelDelegate_.lock()) {
        delegate->profileDidFail(MessageError("com.brevanto.error", 0, kUserDeletedProfile));
      }
      return;
    }
    self->stopObservingStatus();
    self->managers_.clear();
    for (VpnProfile& profile : *profiles) self->managers_.push_back(std::make_shared<VpnProfile>(std::move(profile)));
    self->observeStatus();
    const std::optional<std::string> description = self->StoredDescription();
    for (const Profile& profile : self->managers_) {
      if (!description || profile->localizedDescription == description) {
        self->setVPNManager(profile);
        break;
      }
    }
    self->EnableTunnel();
  });
}

void TunnelHelper::EnableTunnel() {
  if (targetManager_ && targetManager_->enabled) {
    observeStatus();
    std::weak_ptr<TunnelHelper> weak = weak_from_this();
    ReloadProfile(targetManager_, [weak] {
      if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->startTunnel();
    });
  } else if (targetManager_) {
    saveTargetManager(true);
  }
}

Json::Value TunnelHelper::startTunnelOptions() {
  Json::Value options(Json::objectValue);
  options[kUiStartedOption] = true;
  bool suppress = suppressStartupConnectOnce.load();
  if (!suppress) {
    std::lock_guard<std::mutex> lock(suppressMutex_);
    suppress = suppressStartupConnectWhile_ && suppressStartupConnectWhile_();
  }
  if (suppress) options[kSuppressStartupConnectOption] = true;
  return options;
}

void TunnelHelper::startTunnel() {
  // Whoever starts the tunnel hears how it goes, also when it runs already.
  observeStatus();
  if (useSystemExtension() && !hasCheckedExtension_) {
    hasCheckedExtension_ = true;
    SubmitActivationRequest();
  }
  const NEVPNStatus status = ConnectionStatus(targetManager_);
  if (status != NEVPNStatus::disconnected && status != NEVPNStatus::invalid) return;
  std::shared_ptr<TunnelConnection> connection = targetConnection();
  if (!connection) {
    Log("Error starting tunnel: " +
        vpnError(kVpnErrorConfigurationInvalid, "No VPN profile is in use").localizedDescription());
    return;
  }
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  connection->startVPNTunnel(startTunnelOptions(), [weak](const std::optional<PlatformError>& error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return;
    if (error) {
      self->Log("Error starting tunnel: " + error->localizedDescription());
      return;
    }
    suppressStartupConnectOnce.store(false);
    self->Log("Tunnel started");
    self->noteProviderStartRequested(self->Now());
  });
}

void TunnelHelper::observeStatus() {
  if (statusToken_ || !env_.connection) return;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  statusToken_ = env_.connection->addObserver([weak] {
    if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->StatusChanged();
  });
  // The session's status as it is now comes first: one it settled on before this
  // registration would otherwise be reported only at its next change.
  StatusChanged();
}

void TunnelHelper::stopObservingStatus() {
  if (!statusToken_) return;
  env_.connection->removeObserver(*statusToken_);
  statusToken_.reset();
}

void TunnelHelper::StatusChanged() {
  const NEVPNStatus status = env_.connection->status();
  if (stateOfTunnel_ == status) return;
  stateOfTunnel_ = status;
  if (status == NEVPNStatus::disconnected) noteProviderStopped(Now());
  if (std::shared_ptr<TunnelHelperDelegate> delegate = tunnelDelegate_.lock()) delegate->tunnelStateUpdated(status);
}

void TunnelHelper::hasVPNPermission(Completion completion) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak, completion = std::move(completion)](std::optional<std::vector<VpnProfile>> profiles,
                                                                       std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (error) return completion(false, error);
    if (!profiles || profiles->empty()) return completion(false, std::nullopt);
    const std::optional<std::string> named = self ? self->currentProfileName_ : std::nullopt;
    const std::optional<std::string> stored = self ? self->StoredDescription() : std::nullopt;
    for (const VpnProfile& profile : *profiles) {
      const std::optional<std::string>& wanted = named ? named : stored;
      if (wanted && profile.localizedDescription == wanted) return completion(true, std::nullopt);
    }
    completion(false, std::nullopt);
  });
}

void TunnelHelper::includesAllNetworks(std::function<void(bool)> completion) {
  if (!targetManagerReady_) {
    allNetworksWaiting_.push_back(std::move(completion));
    return;
  }
  const bool all = targetManager_->protocolConfiguration && targetManager_->protocolConfiguration->includeAllNetworks;
  env_.loop->post([completion = std::move(completion), all] { completion(all); });
}

void TunnelHelper::setOndemand(const std::optional<Json::Value>& rules, bool onDemand) {
  const Profile target = targetManager_;
  if (!target) {
    Log("Brevanto: saveToPreferences " +
        vpnError(kVpnErrorConfigurationInvalid, "No VPN profile is in use").localizedDescription());
    return;
  }
  if (rules) {
    Log("Brevanto: self.targetManager.onDemandRules " + Compact(*rules));
    target->onDemandRules = *rules;
  }
  target->onDemandEnabled = onDemand;
  Log("Brevanto: " + Compact(target->toJson()));
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->save(*target, [weak, target, rules, onDemand](std::optional<VpnProfile> saved,
                                                                  std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return;
    self->Log("Brevanto: saveToPreferences " + (error ? error->localizedDescription() : std::string("nil")));
    if (!error && saved) {
      *target = std::move(*saved);
      return;
    }
    // Saved elsewhere meanwhile: the stored profile is read again and the change made on it.
    if (error && error->domain == kVpnErrorDomain && error->code == kVpnErrorConfigurationStale) {
      self->ReloadProfile(target, [weak, rules, onDemand] {
        if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->setOndemand(rules, onDemand);
      });
    }
  });
}

void TunnelHelper::saveOnDemandRules(const Json::Value& rules) {
  if (!env_.defaults) return;
  Json::Value stored(Json::arrayValue);
  if (rules.isArray()) {
    for (const Json::Value& rule : rules) stored.append(rule.isObject() ? rule : Json::Value());
  }
  env_.defaults->set(kOnDemandRulesKey, stored);
}

std::optional<Json::Value> TunnelHelper::loadOnDemandRules() {
  if (!env_.defaults) return std::nullopt;
  std::optional<Json::Value> stored = env_.defaults->getArray(kOnDemandRulesKey);
  if (!stored) return std::nullopt;
  for (const Json::Value& rule : *stored) {
    if (!rule.isObject()) return std::nullopt;
  }
  return stored;
}

void TunnelHelper::resetVpnProfile(Completion completion) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak, completion = std::move(completion)](std::optional<std::vector<VpnProfile>> profiles,
                                                                       std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return;
    if (error) {
      self->Log("Error loading managers from preferences. " + error->localizedDescription());
      return completion(false, error);
    }
    if (!profiles || profiles->empty()) {
      self->Log(kCouldNotAssignManagers);
      return completion(false, MessageError("TunnelHelper", -1, kCouldNotAssignManagers));
    }
    // One answer for all removals: true only when each worked, else the first error.
    struct Outcome {
      size_t left;
      std::optional<PlatformError> firstError;
      Completion completion;
    };
    auto outcome = std::make_shared<Outcome>(Outcome{profiles->size(), std::nullopt, completion});
    for (const VpnProfile& profile : *profiles) {
      self->env_.preferences->remove(profile, [weak, outcome](std::optional<PlatformError> removal) {
        if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
          self->Log(removal ? removal->localizedDescription() : std::string("nil"));
        }
        if (removal && !outcome->firstError) outcome->firstError = removal;
        if (--outcome->left == 0) outcome->completion(!outcome->firstError, outcome->firstError);
      });
    }
  });
}

}  // namespace brevanto::client
