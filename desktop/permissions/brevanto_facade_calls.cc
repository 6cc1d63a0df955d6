/*
 * Forwards the permission flow's calls to the shared client facade, and the container shim calls
 * to global functions outside it. VPN completions are wrapped on the way so that callers get an
 * optional error text instead of the client's error object. Login errors travel the other way: a
 * relay object owned here sits in the facade's weak delegate slot and runs the handler when an
 * update arrives.
 */
#include "desktop/permissions/brevanto_facade_calls.h"

#include <utility>

#include "app/hostbridge/host_bridge.h"
#include "clientsdk/facade/brevanto.h"

namespace brevanto::desktop {
namespace {

// A null `done` is accepted and the outcome dropped. The success flag passes through unchanged,
// even when an error comes with it.
client::Brevanto::VpnCompletion Relay(PermissionsFacade::VpnDone done) {
  return [done = std::move(done)](bool success, const std::optional<client::PlatformError>& error) {
    if (!done) return;
    if (error) {
      done(success, error->localizedDescription());
    } else {
      done(success, std::nullopt);
    }
  };
}

}  // namespace

// The error itself is dropped: the handler learns only that an update came.
class BrevantoFacadeCalls::LoginErrorRelay : public client::BrevantoLoginErrorDelegate {
 public:
  explicit LoginErrorRelay(std::function<void()> handler) : handler_(std::move(handler)) {}
  void loginErrorDidUpdate(const client::ErrorType&) override {
    if (handler_) handler_();
  }

 private:
  std::function<void()> handler_;
};

BrevantoFacadeCalls::BrevantoFacadeCalls(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}

BrevantoFacadeCalls::~BrevantoFacadeCalls() {
  // Another delegate may have taken the slot since, so it is cleared only while it still points at
  // this relay.
  if (login_error_relay_ && facade_->loginErrorDelegate.lock() == login_error_relay_) facade_->loginErrorDelegate.reset();
}

void BrevantoFacadeCalls::reportVpnPermissionResult(VpnDone done) {
  facade_->reportVpnPermissionResult(Relay(std::move(done)));
}

void BrevantoFacadeCalls::checkSystemExtensionState(std::function<void(bool enabled)> done) {
  facade_->checkSystemExtensionState(std::move(done));
}

std::string BrevantoFacadeCalls::currentExtensionState() { return facade_->currentExtensionState(); }

void BrevantoFacadeCalls::initializeVPNPermission(const std::string& profile,
                                                  const std::optional<Json::Value>& onDemandRules, bool startTunnel,
                                                  bool waitUntilConnected, VpnDone done) {
  facade_->initializeVPNPermission(profile, onDemandRules, startTunnel, waitUntilConnected, Relay(std::move(done)));
}

void BrevantoFacadeCalls::reestablishTunnelWithoutActivation(const std::string& profile, VpnDone done) {
  facade_->reestablishTunnelWithoutActivation(profile, Relay(std::move(done)));
}

void BrevantoFacadeCalls::resetVpnProfile(VpnDone done) { facade_->resetVpnProfile(Relay(std::move(done))); }

void BrevantoFacadeCalls::stopTunnel() { facade_->stopTunnel(); }

// The leading :: picks the global function; without it the call would find this method and recurse
// forever.
void BrevantoFacadeCalls::runContainerShim(int port) { ::runContainerShim(port); }

void BrevantoFacadeCalls::stopContainerShim() { ::stopContainerShim(); }

void BrevantoFacadeCalls::getVersion(std::function<void(const client::Version& version)> done) {
  facade_->getVersion(std::move(done));
}

void BrevantoFacadeCalls::sendMessageToExtension(const std::string& message, bool useSocket) {
  facade_->sendMessageToExtension(message, useSocket);
}

void BrevantoFacadeCalls::setLoginErrorHandler(std::function<void()> handler) {
  if (!handler) {
    if (login_error_relay_ && facade_->loginErrorDelegate.lock() == login_error_relay_) {
      facade_->loginErrorDelegate.reset();
    }
    login_error_relay_.reset();
    return;
  }
  // This releases the previous relay, if any; the next line then takes the slot, whoever held it.
  login_error_relay_ = std::make_shared<LoginErrorRelay>(std::move(handler));
  facade_->loginErrorDelegate = login_error_relay_;
}

}  // namespace brevanto::desktop
