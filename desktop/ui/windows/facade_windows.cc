/*
 * Forwards each call directly to the client object held by the adapter, converting only the state
 * on the way.
 */
#include "desktop/ui/windows/facade_windows.h"

#include "clientsdk/facade/brevanto.h"

namespace brevanto::desktop {

std::optional<int64_t> FacadeWindows::state() {
  const std::optional<client::State>& state = facade_->state();
  // No state yet stays nullopt, so a caller can tell it from a state numbered 0.
  if (!state) return std::nullopt;
  return static_cast<int64_t>(*state);
}

void FacadeWindows::setSuppressSocketLifecycle(bool suppress) { facade_->setSuppressSocketLifecycle(suppress); }

void FacadeWindows::sendMessageToExtension(const std::string& message, bool useSocket) {
  facade_->sendMessageToExtension(message, useSocket);
}

void FacadeWindows::setStateDelegate(std::weak_ptr<client::BrevantoStateDelegate> delegate) {
  facade_->stateDelegate = std::move(delegate);
}

}  // namespace brevanto::desktop
