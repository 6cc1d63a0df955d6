/*
 * Forwards the desktop utilities' calls to one shared client facade. Delegates are stored in the
 * facade's own fields as weak pointers, so registering one does not keep it alive. Only the
 * start-up predicate takes another way, to a static function of the tunnel helper.
 */
#include "desktop/utilities/brevanto_utilities_facade.h"

#include "clientsdk/facade/brevanto.h"
#include "clientsdk/vpn/tunnel_helper.h"

namespace brevanto::desktop {

// `facade` must not be null: the forwarding methods dereference it without a check.
BrevantoUtilitiesFacade::BrevantoUtilitiesFacade(std::shared_ptr<client::Brevanto> facade)
    : facade_(std::move(facade)) {}

void BrevantoUtilitiesFacade::setSettingsDelegate(std::weak_ptr<client::BrevantoSettingsDelegate> delegate) {
  facade_->settingsDelegate = std::move(delegate);
}

void BrevantoUtilitiesFacade::setLoggerDelegate(std::weak_ptr<client::BrevantoLoggerDelegate> delegate) {
  facade_->loggerDelegate = std::move(delegate);
}

void BrevantoUtilitiesFacade::setDisconnectEventDelegate(
    std::weak_ptr<client::BrevantoDisconnectEventDelegate> delegate) {
  facade_->lastDisconnectEventDelegate = std::move(delegate);
}

// Does not touch `facade_`: the predicate is set through a static call and so is not tied to this
// instance.
void BrevantoUtilitiesFacade::setSuppressStartupConnectWhile(std::function<bool()> predicate) {
  client::TunnelHelper::setSuppressStartupConnectWhile(std::move(predicate));
}

void BrevantoUtilitiesFacade::clearSettings(std::function<void(bool)> completion) {
  facade_->clearSettings(std::move(completion));
}

void BrevantoUtilitiesFacade::stopTunnel() { facade_->stopTunnel(); }

void BrevantoUtilitiesFacade::resetVpnProfile(
    std::function<void(bool, const std::optional<std::string>&)> completion) {
  // The platform error is cut down to its text, so callers need no client type; without an error
  // they get nullopt.
  facade_->resetVpnProfile([completion = std::move(completion)](bool succeeded,
                                                                const std::optional<client::PlatformError>& error) {
    completion(succeeded, error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
  });
}

void BrevantoUtilitiesFacade::generateLogs(std::function<void(bool)> completion) {
  facade_->generateLogs(std::move(completion));
}

void BrevantoUtilitiesFacade::sendLogReport(const std::string& path, const std::string& message,
                                            const std::string& email) {
  facade_->sendLogReport(path, message, email);
}

}  // namespace brevanto::desktop
