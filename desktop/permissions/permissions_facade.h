#ifndef DESKTOP_PERMISSIONS_PERMISSIONS_FACADE_H_
#define DESKTOP_PERMISSIONS_PERMISSIONS_FACADE_H_

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

#include "clientsdk/records/state.h"

// The client facade's calls that the permission flow, the sign-in service and the option menu
// make, as small interfaces so that each builds and is tested without the facade. The
// adapter over the real facade is BrevantoFacadeCalls (brevanto_facade_calls.h). Everything
// is called, and every completion runs, on the GTK thread (which drives the client loop).
namespace brevanto::desktop {

// The VPN configuration, the tunnel extension and the application-side engine context.
class PermissionsFacade {
 public:
  // `error` is the failure's description, nullopt on success.
  using VpnDone = std::function<void(bool success, const std::optional<std::string>& error)>;

  virtual ~PermissionsFacade() = default;
  // Whether a saved VPN configuration of the application exists (false with an error).
  virtual void reportVpnPermissionResult(VpnDone done) = 0;
  // Whether the tunnel extension can be reached (true when the question fails). The facade
  // keeps one pending completion: a newer question drops the older one uncalled.
  virtual void checkSystemExtensionState(std::function<void(bool enabled)> done) = 0;
  // The tunnel's status name ("Connected", "Disconnected", "Invalid", ...).
  virtual std::string currentExtensionState() = 0;
  virtual void initializeVPNPermission(const std::string& profile, const std::optional<Json::Value>& onDemandRules,
                                       bool startTunnel, bool waitUntilConnected, VpnDone done) = 0;
  // Saves the configuration and starts the tunnel without asking for a new activation.
  virtual void reestablishTunnelWithoutActivation(const std::string& profile, VpnDone done) = 0;
  virtual void resetVpnProfile(VpnDone done) = 0;
  virtual void stopTunnel() = 0;
  // The application-side engine context (no server runs in the application).
  virtual void runContainerShim(int port) = 0;
  virtual void stopContainerShim() = 0;
};

// What the option menu asks of the facade.
class OptionMenuFacade {
 public:
  virtual ~OptionMenuFacade() = default;
  virtual void getVersion(std::function<void(const client::Version& version)> done) = 0;
  // A provider message to the tunnel extension; its answer comes back as a notification.
  virtual void sendMessageToExtension(const std::string& message, bool useSocket) = 0;
};

// The facade's report that sign-in against the service failed.
class SignInFacade {
 public:
  virtual ~SignInFacade() = default;
  // Replaces the handler; an empty one stops the reports.
  virtual void setLoginErrorHandler(std::function<void()> handler) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_PERMISSIONS_PERMISSIONS_FACADE_H_
