#ifndef CLIENTSDK_VPN_TUNNEL_HELPER_INSTALL_H_
#define CLIENTSDK_VPN_TUNNEL_HELPER_INSTALL_H_

#include <functional>
#include <optional>
#include <string>

typedef struct sd_bus sd_bus;

namespace brevanto::client {

// What the system says of the tunnel host: whether systemd knows its unit and whether this
// user may use the host's provider channel.
struct TunnelHostInstallationState {
  // Why systemd could not be asked; the other fields are then unknown.
  std::optional<std::string> failure;
  // The unit's load state: "loaded", "not-found", "masked", "error", ...
  std::string loadState;
  // Root, or a member of the provider group by the user database.
  bool mayUseChannel = false;
};

// Looks at the tunnel host's installation. `done` may run on any thread.
class TunnelHostInstallation {
 public:
  using Done = std::function<void(const TunnelHostInstallationState& state)>;
  virtual ~TunnelHostInstallation() = default;
  virtual void check(Done done) = 0;
};

// Asks systemd over sd-bus for the load state of the host's unit (LoadUnit, then the unit's
// LoadState), and the user database whether this user may use the provider channel, by the
// rule the host applies to its local API. The calls block on a worker thread.
class SystemdTunnelHostInstallation : public TunnelHostInstallation {
 public:
  // Opens the bus for one check; null when there is none.
  using OpenBus = std::function<sd_bus*()>;
  // Whether this user may use the provider channel.
  using ChannelUser = std::function<bool()>;

  // The system bus and this process's user by default.
  explicit SystemdTunnelHostInstallation(OpenBus openBus = nullptr, ChannelUser channelUser = nullptr);
  void check(Done done) override;

  // The state of `unit` on `bus`, the bus left open.
  static TunnelHostInstallationState QueryUnit(sd_bus* bus, const std::string& unit);
  // Root, or a member of the provider group "brevanto" (primary or supplementary, by the user
  // database, so a new login is not needed).
  static bool CurrentUserMayUseChannel();

 private:
  OpenBus open_bus_;
  ChannelUser channel_user_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_TUNNEL_HELPER_INSTALL_H_
