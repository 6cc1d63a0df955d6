#ifndef CLIENTSDK_VPN_TUNNEL_SESSION_H_
#define CLIENTSDK_VPN_TUNNEL_SESSION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <json/value.h>

#include "clientsdk/vpn/provider_session.h"
#include "clientsdk/vpn/tunnel_launcher.h"
#include "foundation/main_loop.h"
#include "clientsdk/vpn/vpn_profile.h"

namespace brevanto::client {

// The connection of the VPN profiles: the tunnel host's status, its start and its stop.
// Use on the main loop; observers and completions run there.
class TunnelConnection {
 public:
  using Observer = std::function<void()>;
  using StartDone = std::function<void(const std::optional<PlatformError>& error)>;

  virtual ~TunnelConnection() = default;
  virtual NEVPNStatus status() = 0;
  // `observer` is told of every status change; it reads status() itself.
  virtual uint64_t addObserver(Observer observer) = 0;
  virtual void removeObserver(uint64_t token) = 0;
  // Starts the tunnel host with `options` (a JSON object).
  virtual void startVPNTunnel(const Json::Value& options, StartDone done) = 0;
  // Asks the tunnel host to stop, as the user's stop.
  virtual void stopVPNTunnel() = 0;
  // The running host's build version; empty while no host answers.
  virtual std::string hostVersion() const { return std::string(); }
  // Whether the host that runs now (or is being started) was started through this
  // connection. A host that someone else started is never stopped from here.
  virtual bool hostStartedHere() const { return true; }
};

// Where the tunnel host of this client is found: its provider channel's socket and the group
// folder, whose defaults carry the start options.
struct TunnelLocation {
  std::string socketPath;
  std::string groupFolder;
  // The user's own host (runtime-folder socket, state folder) when one serves it, else the
  // system's (/run/brevanto/provider.sock, /var/lib/brevanto-group).
  static TunnelLocation standard();
};

// The tunnel host as seen over its provider channel. One thread keeps a long poll of the
// host's status on a connection of its own; while no host answers the status is disconnected
// and the thread tries again every half second. Starts write the start options to the group
// defaults and go through the launcher; from the start until a host answers (or the launch
// failed, or no host came within kLaunchTimeoutMs) the status is connecting. Stops are the
// channel's stop with reason 1, sent only to a host that this session's start brought up: a
// host that was already running, or that came up without such a start, is left running.
// Provider messages go over a connection of their own (ProviderMessageChannel), which is
// dropped when the status leaves connected.
class TunnelSession : public TunnelConnection,
                      public TunnelProviderSession,
                      public std::enable_shared_from_this<TunnelSession> {
 public:
  static constexpr int64_t kRetryMs = 500;
  static constexpr int64_t kLaunchTimeoutMs = 30000;
  static constexpr int kUserStopReason = 1;

  static std::shared_ptr<TunnelSession> create(foundation::MainLoop& loop, TunnelLocation location,
                                               std::unique_ptr<TunnelLauncher> launcher);
  ~TunnelSession() override;

  NEVPNStatus status() override;
  uint64_t addObserver(Observer observer) override;
  void removeObserver(uint64_t token) override;
  void startVPNTunnel(const Json::Value& options, StartDone done) override;
  void stopVPNTunnel() override;
  // Any thread.
  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler handler) override;
  // The host's build version from its last status answer; empty while none answers.
  std::string hostVersion() const override;
  bool hostStartedHere() const override;

 private:
  TunnelSession(foundation::MainLoop& loop, TunnelLocation location, std::unique_ptr<TunnelLauncher> launcher);
  void EnsurePolling();
  void Poll();
  // One connection's polls until it fails; false when stopping.
  void PollConnection(int fd);
  // Called on the poll thread; the status reaches the loop in order.
  void Publish(int status, const std::string& version);
  // Takes what the host says (on the loop) and reports the status that follows.
  void Apply(int status);
  void Report();

  foundation::MainLoop& loop_;
  const TunnelLocation location_;
  std::unique_ptr<TunnelLauncher> launcher_;
  const std::shared_ptr<ProviderMessageChannel> messages_;

  // Loop thread only.
  std::optional<NEVPNStatus> status_;     // as reported
  std::optional<NEVPNStatus> heard_;      // as the host (or its absence) said
  bool launching_ = false;
  // The host that answers came up after a start of this session; false once it is gone.
  bool owns_host_ = false;
  foundation::Cancelable launch_deadline_;
  std::map<uint64_t, Observer> observers_;
  uint64_t next_token_ = 1;

  std::thread poller_;  // started on the loop thread, joined by the destructor
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  int poll_fd_ = -1;       // guarded by mutex_
  std::string version_;    // guarded by mutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_TUNNEL_SESSION_H_
