#ifndef CLIENTSDK_VPN_VPN_PROFILE_STORE_H_
#define CLIENTSDK_VPN_VPN_PROFILE_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/vpn/vpn_profile.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
}  // namespace foundation

namespace brevanto::client {

// Where the VPN profiles are kept. Every operation answers later, on the main loop.
class VpnPreferences {
 public:
  using LoadAllCompletion =
      std::function<void(std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError> error)>;
  using ProfileCompletion = std::function<void(std::optional<VpnProfile> profile, std::optional<PlatformError> error)>;
  using RemoveCompletion = std::function<void(std::optional<PlatformError> error)>;

  virtual ~VpnPreferences() = default;
  virtual void loadAll(LoadAllCompletion completion) = 0;
  // The stored state of `profile` (found by its identifier).
  virtual void load(const VpnProfile& profile, ProfileCompletion completion) = 0;
  // Stores `profile` and answers with it as stored (identifier and revision set). A profile
  // that was saved elsewhere since it was loaded is refused as configuration stale.
  virtual void save(const VpnProfile& profile, ProfileCompletion completion) = 0;
  virtual void remove(const VpnProfile& profile, RemoveCompletion completion) = 0;
};

// The profiles of this user: the defaults domain "vpn-profiles" in $XDG_CONFIG_HOME/brevanto,
// with "profiles" (the records in order) and "revision" (counts every change). Each change is
// one atomic update of the domain, so processes that save at the same time keep each other's
// profiles. The file work runs on the caller's thread; completions are posted to `loop`.
class LinuxVpnProfileStore : public VpnPreferences {
 public:
  static constexpr char kDomain[] = "vpn-profiles";
  static constexpr char kProfilesKey[] = "profiles";
  static constexpr char kRevisionKey[] = "revision";

  LinuxVpnProfileStore(foundation::MainLoop& loop, std::shared_ptr<foundation::DefaultsStore> store);
  // The user's own store.
  static std::shared_ptr<LinuxVpnProfileStore> userStore(foundation::MainLoop& loop);

  void loadAll(LoadAllCompletion completion) override;
  void load(const VpnProfile& profile, ProfileCompletion completion) override;
  void save(const VpnProfile& profile, ProfileCompletion completion) override;
  void remove(const VpnProfile& profile, RemoveCompletion completion) override;

 private:
  // The stored profiles, records that are no profile left out; nullopt when unreadable.
  std::optional<std::vector<VpnProfile>> Read() const;
  bool BumpRevision();
  template <class Job>
  void Answer(Job job);

  foundation::MainLoop& loop_;
  std::shared_ptr<foundation::DefaultsStore> store_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_VPN_PROFILE_STORE_H_
