#ifndef DESKTOP_SHELL_FACADE_ADAPTER_H_
#define DESKTOP_SHELL_FACADE_ADAPTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/facade_access.h"
#include "desktop/shell/shell_facade.h"

namespace foundation {
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::client {
class Brevanto;
class TunnelHelper;
}  // namespace brevanto::client

namespace brevanto::desktop {

// The real client layer behind the desktop's two views of it: the facade `Brevanto`, its
// profile manager and the application-side engine context. Main loop, except where the
// interfaces say otherwise. The facade keeps its state for the main loop; other threads read
// a copy that follows the facade's "stateDidUpdate", guarded by state_lock_.
class FacadeAdapter : public FacadeAccess, public ShellFacade {
 public:
  struct Environment {
    std::shared_ptr<client::Brevanto> facade;
    // The facade's loop and notification center; null: the process's own.
    foundation::MainLoop* loop = nullptr;
    foundation::NotificationCenter* center = nullptr;
    // The facade's profile manager; null: this process has none (no provider messages).
    std::shared_ptr<client::TunnelHelper> tunnelHelper;
    // The engine context's start and stop; empty: the host bridge's runContainerShim and
    // stopContainerShim.
    std::function<void(int port)> runContainerShim;
    std::function<void()> stopContainerShim;
  };

  // Create on the main loop.
  explicit FacadeAdapter(Environment environment);
  ~FacadeAdapter() override;
  FacadeAdapter(const FacadeAdapter&) = delete;
  FacadeAdapter& operator=(const FacadeAdapter&) = delete;

  // FacadeAccess and ShellFacade.
  std::optional<client::State> state() const override;

  // FacadeAccess.
  std::optional<client::PrivacySettings> privacySettings() const override;
  std::optional<std::string> accountEmail() const override;
  std::shared_ptr<foundation::DefaultsStore> securityDefaults() const override;
  void setVendorLocalSettingsDelegate(std::weak_ptr<BrevantoVendorLocalSettingsDelegate> delegate) override;
  void setServerSettingsDelegate(std::weak_ptr<BrevantoServerSettingsDelegate> delegate) override;
  void getVersion(std::function<void(const client::Version& version)> completion) override;

  // ShellFacade.
  std::string currentExtensionState() const override;
  void setUseSystemExtension(bool use) override;
  void setSessionRespondsToLifeCycleEvents(bool responds) override;
  void setWaitUntilConnected(bool wait) override;
  void setSuppressSocketLifecycle(bool suppress) override;
  void reportVpnPermissionResult(std::function<void(bool granted)> done) override;
  void startTunnel(int64_t port) override;
  void setApiPort(int64_t port) override;
  void stopTunnel() override;
  bool tunnelHostStartedHere() const override;
  void connectAuto(const std::string& connectOption) override;
  void refreshVendorLocalSettings() override;
  void refreshState() override;
  void refreshAccounting() override;
  void enableEventUpdates(bool enabled) override;
  bool daemonMessagingIsReady() const override;
  void sendMessageToExtension(const std::string& text) override;
  std::optional<double> currentProviderAge() const override;
  double predictedProviderSpawnDeferral() const override;
  double providerMinLifetimeForInstantRespawn() const override;
  void suppressStartupConnectOnce() override;
  void runContainerShim(int port) override;
  void stopContainerShim() override;

 private:
  void stateDidUpdate(const std::string& object);

  Environment env_;
  uint64_t state_observer_ = 0;
  mutable std::mutex state_lock_;
  std::optional<client::State> state_copy_;  // guarded by state_lock_
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_FACADE_ADAPTER_H_
