// Stand-ins for the profile store and the tunnel connection of the profile manager, answering
// on the manager's loop as the real ones do, with scripted failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "foundation/main_loop.h"

namespace brevanto_test {

using brevanto::client::NEVPNStatus;
using brevanto::client::PlatformError;
using brevanto::client::VpnProfile;

// Profiles in memory. Loop thread only (the test reads it through the loop).
class FakeVpnPreferences : public brevanto::client::VpnPreferences {
 public:
  explicit FakeVpnPreferences(foundation::MainLoop& loop) : loop_(loop) {}

  void loadAll(LoadAllCompletion completion) override {
    ++loadAlls;
    std::optional<std::vector<VpnProfile>> answer;
    if (!loadAllError) answer = profiles;
    loop_.post([completion, answer, error = loadAllError] { completion(answer, error); });
  }
  void load(const VpnProfile& profile, ProfileCompletion completion) override {
    ++loads;
    std::optional<VpnProfile> found;
    for (const VpnProfile& stored : profiles) {
      if (stored.identifier == profile.identifier) found = stored;
    }
    std::optional<PlatformError> error;
    if (!found) error = brevanto::client::vpnError(1, "not stored");
    loop_.post([completion, found, error] { completion(found, error); });
  }
  void save(const VpnProfile& profile, ProfileCompletion completion) override {
    ++saves;
    savedProfiles.push_back(profile);
    if (!saveErrors.empty()) {
      const PlatformError error = saveErrors.front();
      saveErrors.erase(saveErrors.begin());
      loop_.post([completion, error] { completion(std::nullopt, error); });
      return;
    }
    VpnProfile saved = profile;
    if (saved.identifier.empty()) saved.identifier = "made-" + std::to_string(saves);
    ++saved.revision;
    bool replaced = false;
    for (VpnProfile& stored : profiles) {
      if (stored.identifier == saved.identifier) {
        stored = saved;
        replaced = true;
      }
    }
    if (!replaced) profiles.push_back(saved);
    loop_.post([completion, saved] { completion(saved, std::nullopt); });
  }
  void remove(const VpnProfile& profile, RemoveCompletion completion) override {
    removed.push_back(profile.identifier);
    std::optional<PlatformError> error;
    if (removeErrors.count(profile.identifier)) {
      error = removeErrors[profile.identifier];
    } else {
      std::erase_if(profiles, [&](const VpnProfile& stored) { return stored.identifier == profile.identifier; });
    }
    loop_.post([completion, error] { completion(error); });
  }

  // A stored profile named `name` with the identifier `id`.
  void Add(const std::string& id, const std::optional<std::string>& name, bool enabled = true) {
    VpnProfile profile;
    profile.identifier = id;
    profile.localizedDescription = name;
    profile.enabled = enabled;
    profile.protocolConfiguration = brevanto::client::TunnelProviderProtocol();
    profile.revision = 1;
    profiles.push_back(profile);
  }

  std::vector<VpnProfile> profiles;
  std::optional<PlatformError> loadAllError;
  std::vector<PlatformError> saveErrors;
  std::map<std::string, PlatformError> removeErrors;
  int loadAlls = 0;
  int loads = 0;
  int saves = 0;
  std::vector<VpnProfile> savedProfiles;
  std::vector<std::string> removed;

 private:
  foundation::MainLoop& loop_;
};

// A tunnel whose status the test sets. Loop thread only.
class FakeTunnelConnection : public brevanto::client::TunnelConnection {
 public:
  explicit FakeTunnelConnection(foundation::MainLoop& loop) : loop_(loop) {}

  NEVPNStatus status() override { return status_; }
  uint64_t addObserver(Observer observer) override {
    observers_[next_] = std::move(observer);
    return next_++;
  }
  void removeObserver(uint64_t token) override { observers_.erase(token); }
  void startVPNTunnel(const Json::Value& options, StartDone done) override {
    startOptions.push_back(options);
    loop_.post([done, error = startError] { done(error); });
  }
  void stopVPNTunnel() override { ++stops; }

  // Sets the status and tells every observer, even when it did not change.
  void Notify(NEVPNStatus status) {
    status_ = status;
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
  }
  size_t observerCount() const { return observers_.size(); }

  std::vector<Json::Value> startOptions;
  std::optional<PlatformError> startError;
  int stops = 0;

 private:
  foundation::MainLoop& loop_;
  NEVPNStatus status_ = NEVPNStatus::disconnected;
  std::map<uint64_t, Observer> observers_;
  uint64_t next_ = 1;
};

}  // namespace brevanto_test
