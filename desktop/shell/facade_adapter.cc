/*
 * Forwards the desktop's calls to the client facade, and provider messages and timing to the
 * profile manager, with a fixed answer or no action when there is none. The engine context's start
 * and stop go to the environment's hooks or else to the global functions. Calls pass through on
 * the caller's thread; state() alone picks its source by thread. For it the constructor seeds a
 * copy and subscribes to the facade's state notification, which then refreshes the copy under the
 * lock until the destructor unsubscribes.
 */
#include "desktop/shell/facade_adapter.h"

#include <json/reader.h>
#include <json/value.h>

#include <utility>

#include "app/hostbridge/host_bridge.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/records/raw_value.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {

FacadeAdapter::FacadeAdapter(Environment environment) : env_(std::move(environment)) {
  // Both defaults are filled in before use: the center is needed just below, the loop in every
  // state() call.
  if (!env_.loop) env_.loop = &foundation::MainLoop::shared();
  if (!env_.center) env_.center = &foundation::NotificationCenter::Default();
  // Seeds the copy so that another thread has a value to read before the first notification
  // arrives.
  state_copy_ = env_.facade->state();
  state_observer_ = env_.center->AddObserver(client::Brevanto::kStateDidUpdate,
                                             [this](const std::string&, const std::string& object) {
                                               stateDidUpdate(object);
                                             });
}

// The handler holds a bare `this`, so it must be gone before the members are destroyed.
FacadeAdapter::~FacadeAdapter() { env_.center->RemoveObserver(state_observer_); }

// Posted by the facade on the main loop right after it stored the state.
void FacadeAdapter::stateDidUpdate(const std::string& object) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The object is JSON text: {"state":2} gives raw value 2. Text that doesn't parse, or isn't an
  // object, leaves the last copy in place. The object check must precede the lookup by key, which
  // JsonCpp doesn't allow on an array or a string.
  if (!reader->parse(object.data(), object.data() + object.size(), &value, &errors) || !value.isObject()) return;
  const Json::Value& raw = value["state"];
  // A missing "state" reads as null and stops here, as does a fraction such as 2.5.
  if (!raw.isIntegral()) return;
  const std::optional<client::State> state = client::fromRawValue<client::State>(raw.asInt64());
  if (!state) return;
  // Locked only for the assignment, so readers never wait for the parsing.
  std::lock_guard<std::mutex> lock(state_lock_);
  state_copy_ = state;
}

std::optional<client::State> FacadeAdapter::state() const {
  // The main loop reads the facade directly and so sees a new state even before the notification
  // has updated the copy.
  if (env_.loop->isCurrent()) return env_.facade->state();
  std::lock_guard<std::mutex> lock(state_lock_);
  return state_copy_;
}

std::optional<client::PrivacySettings> FacadeAdapter::privacySettings() const {
  return env_.facade->privacySettings();
}

std::optional<std::string> FacadeAdapter::accountEmail() const {
  const std::optional<client::AccountingData>& accounting = env_.facade->accountingData();
  // No accounting data means no email, not an empty one.
  if (!accounting) return std::nullopt;
  return accounting->email;
}

std::shared_ptr<foundation::DefaultsStore> FacadeAdapter::securityDefaults() const {
  return env_.facade->securityDefaults();
}

void FacadeAdapter::setVendorLocalSettingsDelegate(std::weak_ptr<BrevantoVendorLocalSettingsDelegate> delegate) {
  // Held weakly by the adapter's parameter, so the caller must keep its own shared pointer to the
  // delegate.
  env_.facade->vendorLocalSettingsDelegate = std::move(delegate);
}

void FacadeAdapter::setServerSettingsDelegate(std::weak_ptr<BrevantoServerSettingsDelegate> delegate) {
  env_.facade->serverSettingsDelegate = std::move(delegate);
}

void FacadeAdapter::getVersion(std::function<void(const client::Version& version)> completion) {
  env_.facade->getVersion(std::move(completion));
}

std::string FacadeAdapter::currentExtensionState() const { return env_.facade->currentExtensionState(); }

void FacadeAdapter::setUseSystemExtension(bool use) { env_.facade->setUseSystemExtension(use); }

void FacadeAdapter::setSessionRespondsToLifeCycleEvents(bool responds) {
  env_.facade->setSessionRespondsToLifeCycleEvents(responds);
}

void FacadeAdapter::setWaitUntilConnected(bool wait) { env_.facade->setWaitUntilConnected(wait); }

void FacadeAdapter::setSuppressSocketLifecycle(bool suppress) { env_.facade->setSuppressSocketLifecycle(suppress); }

void FacadeAdapter::reportVpnPermissionResult(std::function<void(bool granted)> done) {
  // Drops the platform error; the caller learns only whether permission was granted. `done` is
  // called unchecked and must not be empty.
  env_.facade->reportVpnPermissionResult(
      [done = std::move(done)](bool granted, const std::optional<client::PlatformError>&) { done(granted); });
}

void FacadeAdapter::startTunnel(int64_t port) { env_.facade->startTunnel(port); }

void FacadeAdapter::setApiPort(int64_t port) { env_.facade->setApiPort(port); }

void FacadeAdapter::stopTunnel() { env_.facade->stopTunnel(); }

bool FacadeAdapter::tunnelHostStartedHere() const { return env_.facade->tunnelHostStartedHere(); }

void FacadeAdapter::connectAuto(const std::string& connectOption) { env_.facade->connectAuto(connectOption); }

void FacadeAdapter::refreshVendorLocalSettings() { env_.facade->refreshVendorLocalSettings(); }

void FacadeAdapter::refreshState() { env_.facade->refreshState(); }

void FacadeAdapter::refreshAccounting() { env_.facade->refreshAccounting(); }

void FacadeAdapter::enableEventUpdates(bool enabled) { env_.facade->enableEventUpdates(enabled); }

bool FacadeAdapter::daemonMessagingIsReady() const { return env_.facade->daemonMessagingIsReady(); }

void FacadeAdapter::sendMessageToExtension(const std::string& text) {
  // Without a profile manager the text is dropped silently.
  if (env_.tunnelHelper) env_.tunnelHelper->sendMessageToExtension(text);
}

std::optional<double> FacadeAdapter::currentProviderAge() const {
  return env_.tunnelHelper ? env_.tunnelHelper->currentProviderAge() : std::nullopt;
}

double FacadeAdapter::predictedProviderSpawnDeferral() const {
  // Without a profile manager the answer is 0.0, no deferral.
  return env_.tunnelHelper ? env_.tunnelHelper->predictedProviderSpawnDeferral() : 0.0;
}

double FacadeAdapter::providerMinLifetimeForInstantRespawn() const {
  return client::TunnelHelper::providerMinLifetimeForInstantRespawn;
}

// Sets a static flag, so it works without a profile manager and affects the whole process.
void FacadeAdapter::suppressStartupConnectOnce() { client::TunnelHelper::suppressStartupConnectOnce = true; }

void FacadeAdapter::runContainerShim(int port) {
  // The leading `::` in the fallback matters: the plain name would find this method again and
  // recurse without end.
  if (env_.runContainerShim) {
    env_.runContainerShim(port);
  } else {
    ::runContainerShim(port);
  }
}

void FacadeAdapter::stopContainerShim() {
  // Checked separately from the start hook, so an environment that replaces one should replace
  // both to keep them paired.
  if (env_.stopContainerShim) {
    env_.stopContainerShim();
  } else {
    ::stopContainerShim();
  }
}

}  // namespace brevanto::desktop
