#ifndef CLIENTSDK_VPN_TUNNEL_HELPER_H_
#define CLIENTSDK_VPN_TUNNEL_HELPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "clientsdk/vpn/provider_lifetime.h"
#include "clientsdk/vpn/provider_session.h"
#include "clientsdk/vpn/vpn_profile.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::client {

class TunnelConnection;
class TunnelHostInstallation;
struct TunnelHostInstallationState;
class VpnPreferences;

// The client facade's side of the profile manager.
class TunnelHelperDelegate {
 public:
  virtual ~TunnelHelperDelegate() = default;
  // A profile could not be found or saved.
  virtual void profileDidFail(const std::optional<PlatformError>& error) = 0;
  // The tunnel's connection status changed.
  virtual void tunnelStateUpdated(NEVPNStatus status) = 0;
};

// Keeps the VPN profile that the tunnel host runs under: finds, makes, saves and removes it,
// starts the tunnel, hands every status change to its delegate, keeps the user's on-demand
// rules and answers permission questions. Runs on the main loop: call it there; delegate
// calls, completions and notifications come there too.
class TunnelHelper : public std::enable_shared_from_this<TunnelHelper> {
 public:
  using Completion = std::function<void(bool success, const std::optional<PlatformError>& error)>;
  using Profile = std::shared_ptr<VpnProfile>;

  // Standard defaults keys.
  static constexpr char kProfileDescriptionKey[] = "vpnProfileDescription";
  static constexpr char kOnDemandRulesKey[] = "onDemandUserRules";
  // Notifications on the default center; their object is a JSON object {"message": ...}.
  static constexpr char kDeclinedVpnNotification[] = "declinedVPN";
  static constexpr char kProfileDidFailNotification[] = "profileDidFail";
  static constexpr char kUserDeletedProfile[] = "User deleted profile";
  static constexpr char kCouldNotAssignManagers[] = "Could not assign managers";
  static constexpr char kServerAddress[] = "127.0.0.1:9339";
  static constexpr char kUiStartedOption[] = "uistarted";
  static constexpr char kSuppressStartupConnectOption[] = "suppressStartupConnect";

  struct Environment {
    foundation::MainLoop* loop = nullptr;
    std::shared_ptr<VpnPreferences> preferences;
    std::shared_ptr<TunnelConnection> connection;
    // The process's standard defaults.
    std::shared_ptr<foundation::DefaultsStore> defaults;
    foundation::NotificationCenter* center = nullptr;
    // The program's own profile name, used when no profile name was ever given.
    std::optional<std::string> bundleDescription;
    // One line to the system log; the system log when empty.
    std::function<void(const std::string& line)> log;
    // Wall-clock time in seconds since 1970; the system clock when empty.
    std::function<double()> now;
    // Where the events of a provider reply go: the process's command handler when empty.
    std::function<void(std::string bytes)> parseEvents;
    // Each element of a provider reply, as text: the engine bridge's deliverEvent when empty.
    std::function<int(const char* text)> deliverEvent;
    // What systemd and the user database say of the tunnel host: the system bus when null.
    std::shared_ptr<TunnelHostInstallation> installation;
    // This client's build version, compared with a running host's: BUILD_VERSION when empty.
    std::string buildVersion;
  };

  // The process's one instance, made on first use: the user's profile store and the tunnel
  // host through systemd.
  static std::shared_ptr<TunnelHelper> sharedInstance();
  // An instance of its own, for programs and tests that choose its surroundings.
  static std::shared_ptr<TunnelHelper> create(Environment environment);

  void initializeVPNPermission(const std::optional<std::string>& profileName,
                               const std::optional<Json::Value>& onDemandRules, bool start, bool waitUntilConnected,
                               Completion completion);
  void reestablishTunnelWithoutActivation(const std::optional<std::string>& profileName, Completion completion);
  void reloadManagers();
  void hasVPNPermission(Completion completion);
  // Adopts `manager`, or a new profile when null.
  void setVPNManager(Profile manager);
  void saveTargetManager(bool start);
  void startTunnel();
  static Json::Value startTunnelOptions();
  void observeStatus();
  void stopObservingStatus();
  // Answers once a profile has been adopted, on the main loop.
  void includesAllNetworks(std::function<void(bool)> completion);
  void setOndemand(const std::optional<Json::Value>& rules, bool onDemand);
  // Rules are JSON objects; any other element is kept as null.
  void saveOnDemandRules(const Json::Value& rules);
  // Nullopt when nothing is stored or an element is no rule.
  std::optional<Json::Value> loadOnDemandRules();
  // Removes every profile and answers once: true only when every removal worked.
  void resetVpnProfile(Completion completion);

  void setTunnelDelegate(std::weak_ptr<TunnelHelperDelegate> delegate) { tunnelDelegate_ = std::move(delegate); }
  bool waitUntilConnected() const { return waitUntilConnected_; }
  void setWaitUntilConnected(bool wait) { waitUntilConnected_ = wait; }
  // The profile in use, null before the first adoption, and its connection (null then too).
  Profile targetManager() const { return targetManager_; }
  std::shared_ptr<TunnelConnection> targetConnection() const;
  const std::vector<Profile>& managers() const { return managers_; }
  std::optional<NEVPNStatus> stateOfTunnel() const { return stateOfTunnel_; }

  // Set by the application after a disconnect the user asked for; cleared by the next start.
  static std::atomic<bool> suppressStartupConnectOnce;
  static void setSuppressStartupConnectWhile(std::function<bool()> predicate);

  // ---- Provider messages.
  // More empty replies than this in a row stop the tunnel.
  static constexpr int64_t kNilResponseLimit = 20;
  static constexpr char kNilResponseReloadNotification[] = "nilResponseReload";
  // Its object is the reply object's text.
  static constexpr char kExtensionLogsReceivedNotification[] = "extensionLogsReceived";
  static constexpr char kSystemExtensionLogs[] = "systemExtensionLogs";

  // Sends `message` to the tunnel host over the profile's session, unless the session or the
  // tunnel's state refuses it (one log line); its reply is handled on the channel's thread.
  // Any thread: the send itself happens on the main loop, in call order.
  void sendMessageToExtension(const std::string& message);
  // Whether the engine in the tunnel host has said it is ready: the facade's answer. Until
  // one is set the engine counts as not ready. Any thread.
  void setDaemonMessagingIsReady(std::function<bool()> ready);
  // Empty replies in a row so far. Any thread.
  int64_t nilResponses() const { return nilResponses_.load(); }
  // The connection of the profiles, whichever profile is in use.
  std::shared_ptr<TunnelConnection> connection() const { return env_.connection; }

  // ---- Provider lifetime; main loop only.
  static constexpr double providerMinLifetimeForInstantRespawn = ProviderLifetime::kMinLifetimeForInstantRespawn;
  std::optional<double> currentProviderAge() const;
  double predictedProviderSpawnDeferral() const;
  // The start request also installs, once, the "daemonReady" registration that records the
  // first sign of life.
  void noteProviderStartRequested(double t);
  void noteProviderReplied(double t);
  void noteProviderStopped(double t);
  const ProviderLifetime& lifetime() const { return lifetime_; }

  // ---- Installation check of the tunnel host (tunnel_helper_install.cc); main loop only.
  // Linux has no system-extension manager: the package manager installs the host, and an
  // activation asks systemd whether its unit is loaded and whether this user may use the
  // provider channel. A host that already serves the provider channel (one a user started
  // by hand) counts as installed and usable, unit or not.
  static constexpr char kSystemExtensionProfileName[] = "Brevanto-SystemExtension";
  static constexpr char kPlainProfileName[] = "Brevanto";
  static constexpr char kKeepPopoverOpenNotification[] = "keepPopoverOpen";
  static constexpr char kRebootRequiredNotification[] = "SystemExtensionRebootRequired";
  enum class ActivationResult { completed, willCompleteAfterReboot, other };
  enum class ReplacementAction { cancel, replace };
  // One installed tunnel host as the properties answer describes it.
  struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    bool enabled = false;
    bool awaitingUserApproval = false;
    bool uninstalling = false;
  };
  // -1 when `a` is older than `b`, 0 when equal, 1 when newer; see tunnel_helper_install.cc.
  static int compareVersions(const std::string& a, const std::string& b);
  // Reads the facade's useSystemExtension; until one is set the flag reads false.
  void setUseSystemExtension(std::function<bool()> useSystemExtension);
  bool useSystemExtension() const;
  // The unit of the tunnel host, which stands for the system extension.
  const std::string& systemExtensionIdentifier() const;
  bool hasCheckedExtension() const { return hasCheckedExtension_; }
  // Answers true when the host's unit is loaded and this user may use the provider channel.
  void checkSystemExtensionState(std::function<void(bool)> completion);
  // The answers of an activation or properties request.
  void actionForReplacingExtension(const std::string& installedVersion, const std::string& newVersion,
                                   std::function<void(ReplacementAction)> answer);
  void requestNeedsUserApproval();
  void requestDidFinishWithResult(ActivationResult result);
  void requestDidFailWithError(const PlatformError& error);
  void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties);

  // ---- IP-leak protection of the profile (tunnel_helper_leak.cc); main loop only. On Linux
  // the flags are kept in the profile only: the host's routes carry everything while it runs.
  void setIPLeakProtection(bool enabled, bool excludeLocalNetworks, Completion completion);
  void isIPLeakProtectionEnabled(std::function<void(bool)> completion);

  ~TunnelHelper();

 private:
  explicit TunnelHelper(Environment environment);
  void Log(const std::string& line) const;
  void Post(const std::string& name, const std::optional<std::string>& message);
  void setupTunnel(const std::optional<std::string>& profileName, const std::optional<Json::Value>& onDemandRules,
                   bool start, bool waitUntilConnected, Completion completion);
  void AdoptCandidates(std::vector<VpnProfile> loaded, bool start);
  void FlushSetup(bool success, const std::optional<PlatformError>& error);
  void EnableTunnel();
  // Reloads `profile` in place; `next` runs only when that worked.
  void ReloadProfile(const Profile& profile, std::function<void()> next);
  void StatusChanged();
  NEVPNStatus ConnectionStatus(const Profile& profile) const;
  std::optional<std::string> StoredDescription() const;
  double Now() const;
  // The main-loop half of sendMessageToExtension.
  void SendNow(const std::string& message);
  // Reader thread of the provider channel.
  void HandleReply(ProviderReply reply);
  void HandleEvents(const std::string& bytes);
  bool DaemonMessagingIsReady() const;
  // Installation check.
  void SubmitActivationRequest();
  void SubmitPropertiesRequest();
  void ActivationChecked(const TunnelHostInstallationState& state);
  // Whether a tunnel host answers on the provider channel now.
  bool HostServesChannel() const;
  void FinishActivation(bool mayUseChannel);
  void CleanUpProfiles(std::optional<std::vector<VpnProfile>> profiles);
  std::string ExpectedProfileName() const;
  TunnelHostInstallation& Installation();
  // IP-leak protection.
  void updateExistingProfileIPLeakSettings(Profile profile, bool enabled, bool wasRunning, Completion completion);
  void recreateProfileWithIPLeakProtection(bool enabled, bool excludeLocalNetworks, Completion completion);
  void createNewProfileWithIPLeakProtection(bool enabled, bool excludeLocalNetworks, Completion completion);
  void waitForTunnelConnection(Profile configuration, double timeoutSeconds, std::function<void(bool)> completion);
  // Starts `profile`'s tunnel after a profile change and waits for it; `completion` gets true
  // either way, the outcome is only logged.
  void RestartAfterChange(Profile profile, const char* startError, const char* connected, const char* timedOut,
                          Completion completion);

  Environment env_;
  // Main loop only.
  std::vector<Profile> managers_;
  Profile targetManager_;
  bool targetManagerReady_ = false;
  bool waitUntilConnected_ = false;
  std::weak_ptr<TunnelHelperDelegate> tunnelDelegate_;
  Completion saveProfilecompletionHandler_;
  bool isSettingUpProfile_ = false;
  std::vector<Completion> pendingSetupHandlers_;
  std::optional<NEVPNStatus> stateOfTunnel_;
  std::optional<std::string> currentProfileName_;
  std::optional<uint64_t> statusToken_;
  std::vector<std::function<void(bool)>> allNetworksWaiting_;
  ProviderLifetime lifetime_;
  bool lifetimeObserverInstalled_ = false;
  uint64_t daemonReadyObserver_ = 0;
  // Installation check; main loop only.
  std::function<bool()> useSystemExtension_;
  bool hasCheckedExtension_ = false;
  std::function<void(bool)> extensionStateCompletion_;

  // Counted on the provider channel's thread, read anywhere.
  std::atomic<int64_t> nilResponses_{0};
  mutable std::mutex readyMutex_;
  std::function<bool()> daemonMessagingIsReady_;  // guarded by readyMutex_

  static std::mutex suppressMutex_;
  static std::function<bool()> suppressStartupConnectWhile_;  // guarded by suppressMutex_
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_TUNNEL_HELPER_H_
