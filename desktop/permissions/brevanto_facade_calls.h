#ifndef DESKTOP_PERMISSIONS_BREVANTO_FACADE_CALLS_H_
#define DESKTOP_PERMISSIONS_BREVANTO_FACADE_CALLS_H_

#include <memory>

#include "desktop/permissions/permissions_facade.h"

namespace brevanto::client {
class Brevanto;
}

namespace brevanto::desktop {

// The permission flow's, the sign-in service's and the option menu's facade calls, carried
// out by the real client facade and the host bridge's engine-context calls. Lives as long as
// the program; call on the GTK thread.
class BrevantoFacadeCalls : public PermissionsFacade, public OptionMenuFacade, public SignInFacade {
 public:
  explicit BrevantoFacadeCalls(std::shared_ptr<client::Brevanto> facade);
  ~BrevantoFacadeCalls() override;
  BrevantoFacadeCalls(const BrevantoFacadeCalls&) = delete;
  BrevantoFacadeCalls& operator=(const BrevantoFacadeCalls&) = delete;

  void reportVpnPermissionResult(VpnDone done) override;
  void checkSystemExtensionState(std::function<void(bool enabled)> done) override;
  std::string currentExtensionState() override;
  void initializeVPNPermission(const std::string& profile, const std::optional<Json::Value>& onDemandRules,
                               bool startTunnel, bool waitUntilConnected, VpnDone done) override;
  void reestablishTunnelWithoutActivation(const std::string& profile, VpnDone done) override;
  void resetVpnProfile(VpnDone done) override;
  void stopTunnel() override;
  void runContainerShim(int port) override;
  void stopContainerShim() override;

  void getVersion(std::function<void(const client::Version& version)> done) override;
  void sendMessageToExtension(const std::string& message, bool useSocket) override;

  void setLoginErrorHandler(std::function<void()> handler) override;

 private:
  class LoginErrorRelay;

  std::shared_ptr<client::Brevanto> facade_;
  // The facade holds its login-error delegate weakly; this keeps it.
  std::shared_ptr<LoginErrorRelay> login_error_relay_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_PERMISSIONS_BREVANTO_FACADE_CALLS_H_
