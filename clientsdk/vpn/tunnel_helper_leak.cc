// The profile manager's IP-leak protection: the three routing flags of the profile, changed
// in place when only the route enforcement differs and by a new profile otherwise. On Linux
// the flags are only kept: while the tunnel host runs, its routes carry all traffic anyway.
#include <memory>
#include <string>
#include <vector>

#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_launcher.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"

namespace brevanto::client {

namespace {

constexpr char kLeakErrorDomain[] = "TunnelHelper";
// Waited out before the profile is changed, in milliseconds. setIPLeakProtection posts it whether
// or not a tunnel was stopped, so a change that is needed takes at least this long.
constexpr int64_t kStopDelayMs = 1000;
// Lies between the last removal and the creation of the new profile, so the recreate path waits
// 1000 ms and later another 500 ms.
constexpr int64_t kRemovalDelayMs = 500;
// In seconds, unlike the two delays above; waitForTunnelConnection turns it into 30000 ms.
constexpr double kConnectTimeoutSeconds = 30.0;

// Wraps the failures found here that come without a platform error, such as a helper that is gone
// or a profile that is missing. They share one code, so the message is what tells them apart.
PlatformError LeakError(const std::string& message) {
  PlatformError error;
  error.domain = kLeakErrorDomain;
  error.code = -1;
  error.userInfo["message"] = message;
  return error;
}

// The order of the fields matters: FlagsOf and Desired fill them by position, and as all three are
// bool the compiler would not notice a swap. The defaulted comparison takes in all three.
struct LeakFlags {
  bool includeAllNetworks = false;
  bool enforceRoutes = false;
  bool excludeLocalNetworks = false;
  bool operator==(const LeakFlags&) const = default;
};

// A profile without a protocol configuration reads as all flags off. Turning protection off on
// such a profile therefore counts as already done.
LeakFlags FlagsOf(const VpnProfile& profile) {
  if (!profile.protocolConfiguration) return LeakFlags();
  const TunnelProviderProtocol& protocol = *profile.protocolConfiguration;
  return {protocol.includeAllNetworks, protocol.enforceRoutes, protocol.excludeLocalNetworks};
}

// Local networks can be excluded only while protection is on: (true, true) gives {true, true,
// true}, but (false, true) gives {false, false, false}. Without this rule, switching off with the
// exclusion still requested would differ from a plain profile and force a new one.
LeakFlags Desired(bool enabled, bool excludeLocalNetworks) {
  return {enabled, enabled, enabled && excludeLocalNetworks};
}

// The profile the flags belong to: the one named as stored, else the first.
std::optional<VpnProfile> FindProfile(const std::vector<VpnProfile>& profiles,
                                      const std::optional<std::string>& description) {
  // With no stored name the first profile matches at once. A stored name that matches nothing
  // gives nullopt and does not fall back to the first: for profiles A and B, a stored "B" finds B,
  // a stored "C" finds none. The result is a copy, so changing it leaves the list alone.
  for (const VpnProfile& profile : profiles) {
    if (!description || profile.localizedDescription == description) return profile;
  }
  return std::nullopt;
}

}  // namespace

// Reads the flags from the stored profiles on every call and keeps no answer. A load error, no
// profile and a helper that is gone all answer false, so the caller can't tell them from
// protection being off; the log shows the load error.
void TunnelHelper::isIPLeakProtectionEnabled(std::function<void(bool)> completion) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak, completion = std::move(completion)](std::optional<std::vector<VpnProfile>> profiles,
                                                                       std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false);
    if (error) {
      self->Log("TunnelHelper: Error loading preferences for IP leak check: " + error->localizedDescription());
      return completion(false);
    }
    if (!profiles) return completion(false);
    const std::optional<VpnProfile> profile = FindProfile(*profiles, self->StoredDescription());
    if (!profile) return completion(false);
    const LeakFlags flags = FlagsOf(*profile);
    // Both flags must be set. A profile with includeAllNetworks but without enforceRoutes counts
    // as unprotected, and setting protection on it takes the in-place path.
    completion(flags.includeAllNetworks && flags.enforceRoutes);
  });
}

// Loads the profiles, compares flags, stops a running tunnel, waits, then hands `completion` on to
// the in-place or the recreate path. Each early return answers the caller itself, and nothing has
// been stopped or changed by then.
void TunnelHelper::setIPLeakProtection(bool enabled, bool excludeLocalNetworks, Completion completion) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak, enabled, excludeLocalNetworks, completion = std::move(completion)](
                                std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false, LeakError("Self deallocated"));
    if (error) {
      self->Log("TunnelHelper: Error loading preferences: " + error->localizedDescription());
      return completion(false, error);
    }
    if (!profiles || profiles->empty()) {
      self->Log("TunnelHelper: No VPN profiles found");
      return completion(false, LeakError("No VPN profile found"));
    }
    std::optional<VpnProfile> found = FindProfile(*profiles, self->StoredDescription());
    if (!found) {
      self->Log("TunnelHelper: No matching VPN profile found");
      return completion(false, LeakError("No matching VPN profile"));
    }
    const LeakFlags current = FlagsOf(*found);
    const LeakFlags desired = Desired(enabled, excludeLocalNetworks);
    // Checked before the stop below, so asking for the mode already set does not interrupt a
    // running tunnel.
    if (current == desired) {
      self->Log("TunnelHelper: Already in desired IP leak protection mode, no change needed");
      return completion(true, std::nullopt);
    }
    // Only the route enforcement can change on a saved profile; the other two need a new one.
    const bool recreate = current.includeAllNetworks != desired.includeAllNetworks ||
                          current.excludeLocalNetworks != desired.excludeLocalNetworks;
    // Shared because the save and load callbacks of the in-place path replace its contents one
    // after the other. `found` is moved from here, so its flags had to be read above.
    const Profile profile = std::make_shared<VpnProfile>(std::move(*found));
    const NEVPNStatus status = self->ConnectionStatus(profile);
    // Taken before the stop, as the status afterwards no longer tells whether to start the tunnel
    // again. A tunnel still connecting counts as running.
    const bool wasRunning = status == NEVPNStatus::connected || status == NEVPNStatus::connecting;
    if (wasRunning) self->env_.connection->stopVPNTunnel();
    self->env_.loop->postDelayed(kStopDelayMs, [weak, profile, enabled, excludeLocalNetworks, recreate, wasRunning,
                                                completion] {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return completion(false, LeakError("Self deallocated"));
      // An ordinary switch from {false, false, false} to {true, true, false} changes
      // includeAllNetworks and so recreates. In place remains for flags that disagree, such as
      // {true, false, false} going to {true, true, false}.
      if (recreate) {
        self->recreateProfileWithIPLeakProtection(enabled, excludeLocalNetworks, completion);
      } else {
        self->updateExistingProfileIPLeakSettings(profile, enabled, wasRunning, completion);
      }
    });
  });
}

void TunnelHelper::updateExistingProfileIPLeakSettings(Profile profile, bool enabled, bool wasRunning,
                                                       Completion completion) {
  // The other two flags already have their desired values here, or the caller would have recreated
  // the profile. A profile without a protocol configuration does not come this way from
  // setIPLeakProtection: its flags are all off, so it is either already as desired or recreated.
  if (profile->protocolConfiguration) profile->protocolConfiguration->enforceRoutes = enabled;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->save(*profile, [weak, profile, wasRunning, completion](std::optional<VpnProfile> saved,
                                                                           std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false, LeakError("Self deallocated"));
    // A callback with neither an error nor a profile is a failure too; value_or then supplies the
    // error to report.
    if (error || !saved) {
      const PlatformError failure = error.value_or(vpnError(kVpnErrorConfigurationReadWriteFailed, "not saved"));
      self->Log("TunnelHelper: Error saving profile: " + failure.localizedDescription());
      return completion(false, failure);
    }
    *profile = std::move(*saved);
    // The profile is read back after the save, so what the helper goes on with is the stored form
    // and not the copy edited here.
    self->env_.preferences->load(*profile, [weak, profile, wasRunning, completion](std::optional<VpnProfile> loaded,
                                                                                   std::optional<PlatformError> error) {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return completion(false, LeakError("Self deallocated"));
      if (error || !loaded) {
        const PlatformError failure = error.value_or(vpnError(kVpnErrorConfigurationInvalid, "not stored"));
        self->Log("TunnelHelper: Error reloading profile: " + failure.localizedDescription());
        return completion(false, failure);
      }
      *profile = std::move(*loaded);
      // Reached only after both the save and the load succeeded; on a failure the helper keeps the
      // manager it had.
      self->setVPNManager(profile);
      if (!wasRunning) return completion(true, std::nullopt);
      self->RestartAfterChange(profile, "TunnelHelper: Error restarting tunnel: ",
                               "TunnelHelper: Tunnel reconnected successfully",
                               "TunnelHelper: Tunnel reconnection timed out, but profile was updated", completion);
    });
  });
}

// Removes the profiles, waits, then creates the new one. It is not told whether the tunnel was
// running: the new profile is started in either case, unlike on the in-place path.
void TunnelHelper::recreateProfileWithIPLeakProtection(bool enabled, bool excludeLocalNetworks, Completion completion) {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->loadAll([weak, enabled, excludeLocalNetworks, completion](
                                std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError>) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false, LeakError("Self deallocated"));
    // Without a list there is nothing to remove, so creation follows at once, without the removal
    // delay. The load error itself is not reported.
    if (!profiles) return self->createNewProfileWithIPLeakProtection(enabled, excludeLocalNetworks, completion);
    auto create = [weak, enabled, excludeLocalNetworks, completion] {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return completion(false, LeakError("Self deallocated"));
      self->env_.loop->postDelayed(kRemovalDelayMs, [weak, enabled, excludeLocalNetworks, completion] {
        std::shared_ptr<TunnelHelper> self = weak.lock();
        if (!self) return completion(false, LeakError("Self deallocated"));
        self->createNewProfileWithIPLeakProtection(enabled, excludeLocalNetworks, completion);
      });
    };
    // With an empty list no removal callback would run to count down to zero, and `completion`
    // would not be called.
    if (profiles->empty()) return create();
    // Every profile of the application goes, not only the one in use.
    auto left = std::make_shared<size_t>(profiles->size());
    for (const VpnProfile& profile : *profiles) {
      // A failed removal is logged and still counted, so one profile that can't be removed does
      // not hold up the new one.
      self->env_.preferences->remove(profile, [weak, left, create](std::optional<PlatformError> error) {
        if (error) {
          if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
            self->Log("TunnelHelper: Error removing profile: " + error->localizedDescription());
          }
        }
        // The count starts at the full size before the first removal, so even callbacks that run
        // at once can't reach zero early. With three profiles it goes 2, 1, 0, and the third
        // callback creates.
        if (--*left == 0) create();
      });
    }
  });
}

void TunnelHelper::createNewProfileWithIPLeakProtection(bool enabled, bool excludeLocalNetworks,
                                                        Completion completion) {
  auto made = std::make_shared<VpnProfile>();
  TunnelProviderProtocol protocol;
  // The same tunnel host as every other profile: its service unit.
  protocol.providerBundleIdentifier = SystemdTunnelLauncher::kUnit;
  protocol.serverAddress = kServerAddress;
  protocol.disconnectOnSleep = false;
  protocol.includeAllNetworks = enabled;
  // The same rule as in Desired. If the two differed, the next call with the same arguments would
  // find a mismatch and change the profile again.
  protocol.excludeLocalNetworks = enabled && excludeLocalNetworks;
  protocol.enforceRoutes = enabled;
  protocol.excludeCellularServices = !enabled;
  protocol.excludeDeviceCommunication = !enabled;
  made->protocolConfiguration = protocol;
  // The stored name lets FindProfile find this profile on the next call. With none stored,
  // FindProfile takes the first profile whatever its name.
  made->localizedDescription = StoredDescription().value_or(kPlainProfileName);
  made->enabled = true;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.preferences->save(*made, [weak, made, completion](std::optional<VpnProfile> saved,
                                                         std::optional<PlatformError> error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false, LeakError("Self deallocated"));
    if (error || !saved) {
      const PlatformError failure = error.value_or(vpnError(kVpnErrorConfigurationReadWriteFailed, "not saved"));
      self->Log("TunnelHelper: Error saving new profile: " + failure.localizedDescription());
      return completion(false, failure);
    }
    *made = std::move(*saved);
    self->env_.preferences->load(*made, [weak, made, completion](std::optional<VpnProfile> loaded,
                                                                 std::optional<PlatformError> error) {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return completion(false, LeakError("Self deallocated"));
      if (error || !loaded) {
        const PlatformError failure = error.value_or(vpnError(kVpnErrorConfigurationInvalid, "not stored"));
        self->Log("TunnelHelper: Error loading new profile: " + failure.localizedDescription());
        return completion(false, failure);
      }
      *made = std::move(*loaded);
      self->setVPNManager(made);
      self->RestartAfterChange(made, "TunnelHelper: Error starting tunnel: ",
                               "TunnelHelper: Tunnel connected successfully with new profile",
                               "TunnelHelper: Tunnel connection timed out, but profile was created", completion);
    });
  });
}

// Starts the tunnel on the changed profile and reports success even when the start fails or times
// out. The three texts are kept as bare pointers until the wait ends, so they must outlive it, as
// string literals do.
void TunnelHelper::RestartAfterChange(Profile profile, const char* startError, const char* connected,
                                      const char* timedOut, Completion completion) {
  if (!env_.connection) {
    Log(startError + vpnError(kVpnErrorConfigurationInvalid, "No tunnel connection").localizedDescription());
    return completion(true, std::nullopt);
  }
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  env_.connection->startVPNTunnel(startTunnelOptions(), [weak, profile, startError, connected, timedOut,
                                                         completion](const std::optional<PlatformError>& error) {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return completion(false, LeakError("Self deallocated"));
    // The profile has changed either way: the tunnel's outcome is only logged.
    if (error) {
      self->Log(startError + error->localizedDescription());
      return completion(true, std::nullopt);
    }
    // Cleared only after an accepted start; a refused one has returned above and leaves it as it
    // was.
    suppressStartupConnectOnce.store(false);
    self->waitForTunnelConnection(profile, kConnectTimeoutSeconds, [weak, connected, timedOut, completion](bool up) {
      if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->Log(up ? connected : timedOut);
      // Called even if the helper is gone by now, since only the log line needs it.
      completion(true, std::nullopt);
    });
  });
}

// Calls `completion` with whether the tunnel is connected, at once if it already is, else on a
// deciding status change or at the time-out.
void TunnelHelper::waitForTunnelConnection(Profile configuration, double timeoutSeconds,
                                           std::function<void(bool)> completion) {
  // One finish: the first of a status change and the time-out.
  struct Wait {
    bool finished = false;
    // Empty until the observer is added, so a finish before that has nothing to remove.
    std::optional<uint64_t> observer;
    foundation::Cancelable timeout;
    std::function<void(bool)> completion;
  };
  auto wait = std::make_shared<Wait>();
  wait->completion = std::move(completion);
  // Weak: the connection keeps the observer, which keeps this.
  const std::weak_ptr<TunnelConnection> weakConnection = env_.connection;
  auto finish = [wait, weakConnection](bool connected) {
    if (wait->finished) return;
    // Set before anything else, so a second call made while the observer is removed or `done` runs
    // returns at once.
    wait->finished = true;
    std::shared_ptr<TunnelConnection> connection = weakConnection.lock();
    if (wait->observer && connection) connection->removeObserver(*wait->observer);
    wait->observer.reset();
    wait->timeout.cancel();
    // Moved out of the shared state first, so what the callback captured is released when this
    // call ends, not when the last holder of `wait` goes.
    std::function<void(bool)> done = std::move(wait->completion);
    done(connected);
  };
  if (!env_.connection || ConnectionStatus(configuration) == NEVPNStatus::connected) {
    return finish(ConnectionStatus(configuration) == NEVPNStatus::connected);
  }
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  wait->observer = env_.connection->addObserver([weak, configuration, finish] {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    // Does not finish the wait; the time-out below then does so with false.
    if (!self) return;
    switch (self->ConnectionStatus(configuration)) {
      case NEVPNStatus::connected:
        return finish(true);
      // The tunnel has gone down or has no valid configuration, so the wait ends early instead of
      // running out the time. Other states, such as connecting, keep waiting.
      case NEVPNStatus::invalid:
      case NEVPNStatus::disconnected:
        return finish(false);
      default:
        return;
    }
  });
  wait->timeout = env_.loop->postDelayed(static_cast<int64_t>(timeoutSeconds * 1000), [weak, configuration, finish] {
    std::shared_ptr<TunnelHelper> self = weak.lock();
    if (!self) return finish(false);
    const NEVPNStatus status = self->ConnectionStatus(configuration);
    self->Log("TunnelHelper: Timeout reached, current status: " + statusDescription(status));
    // The status is read once more, so a tunnel that is up by now counts as connected even if no
    // status change reported it.
    finish(status == NEVPNStatus::connected);
  });
}

}  // namespace brevanto::client
