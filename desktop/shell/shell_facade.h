#ifndef DESKTOP_SHELL_SHELL_FACADE_H_
#define DESKTOP_SHELL_SHELL_FACADE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clientsdk/records/state.h"

namespace brevanto::desktop {

// What the application shell uses of the client layer: the facade's cached state and tunnel
// control, its refresh requests, the profile manager's provider messages and provider
// lifetime, and the application-side engine context. The facade's adapter implements it over
// the real client layer; tests use a fake. Call on the main loop, except where a method says
// otherwise.
class ShellFacade {
 public:
  virtual ~ShellFacade() = default;

  // The engine state last reported; nullopt when none is known. Any thread.
  virtual std::optional<client::State> state() const = 0;
  // "Invalid", "Disconnected", "Connecting", "Connected", "Reasserting", "Disconnecting" or
  // "Unknown".
  virtual std::string currentExtensionState() const = 0;

  virtual void setUseSystemExtension(bool use) = 0;
  virtual void setSessionRespondsToLifeCycleEvents(bool responds) = 0;
  virtual void setWaitUntilConnected(bool wait) = 0;
  virtual void setSuppressSocketLifecycle(bool suppress) = 0;
  // Whether the application's VPN profile exists; `done` runs on the main loop.
  virtual void reportVpnPermissionResult(std::function<void(bool granted)> done) = 0;

  virtual void startTunnel(int64_t port) = 0;
  // The engine's API port, without a start: the client layer attaches to a tunnel that is up
  // (or comes back) on it.
  virtual void setApiPort(int64_t port) = 0;
  // Stops the tunnel host when this application started it; another host keeps running.
  virtual void stopTunnel() = 0;
  // Whether the running tunnel host (if any) was started by this application.
  virtual bool tunnelHostStartedHere() const = 0;
  virtual void connectAuto(const std::string& connectOption) = 0;
  virtual void refreshVendorLocalSettings() = 0;
  virtual void refreshState() = 0;
  virtual void refreshAccounting() = 0;
  virtual void enableEventUpdates(bool enabled) = 0;

  // True from the engine's readiness until the tunnel is reported down. Any thread.
  virtual bool daemonMessagingIsReady() const = 0;
  // One text to the tunnel host as a provider message; its reply is handled by the client
  // layer. Any thread.
  virtual void sendMessageToExtension(const std::string& text) = 0;

  // The age in seconds of the running tunnel host, nullopt before a start.
  virtual std::optional<double> currentProviderAge() const = 0;
  // Seconds the service manager is expected to wait before it starts the next tunnel host.
  virtual double predictedProviderSpawnDeferral() const = 0;
  // The minimum lifetime in seconds after which a new host starts without delay.
  virtual double providerMinLifetimeForInstantRespawn() const = 0;
  // The next tunnel start does not connect by itself.
  virtual void suppressStartupConnectOnce() = 0;

  // Prepares (and tears down) the application-side engine context.
  virtual void runContainerShim(int port) = 0;
  virtual void stopContainerShim() = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_SHELL_FACADE_H_
