#ifndef CLIENTSDK_VPN_TUNNEL_LAUNCHER_H_
#define CLIENTSDK_VPN_TUNNEL_LAUNCHER_H_

#include <functional>
#include <optional>
#include <string>

typedef struct sd_bus sd_bus;

namespace brevanto::client {

// Starts the tunnel host. `done` gets nullopt once the start was accepted, else the reason it
// was refused; it may run on any thread.
class TunnelLauncher {
 public:
  using Done = std::function<void(const std::optional<std::string>& error)>;
  virtual ~TunnelLauncher() = default;
  virtual void launch(Done done) = 0;
};

// Asks systemd on the system bus to start the tunnel host's unit, replacing a queued job of
// the unit (polkit decides who may). The call blocks on a worker thread.
class SystemdTunnelLauncher : public TunnelLauncher {
 public:
  static constexpr char kUnit[] = "brevanto-tunnel.service";
  static constexpr char kMode[] = "replace";
  // Opens the bus for one start; null when there is none.
  using OpenBus = std::function<sd_bus*()>;

  // The system bus by default.
  explicit SystemdTunnelLauncher(OpenBus openBus = nullptr);
  void launch(Done done) override;

 private:
  OpenBus open_bus_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_TUNNEL_LAUNCHER_H_
