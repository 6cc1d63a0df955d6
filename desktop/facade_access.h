#ifndef DESKTOP_FACADE_ACCESS_H_
#define DESKTOP_FACADE_ACCESS_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/state.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto::desktop {

using client::BrevantoServerSettingsDelegate;
using client::BrevantoVendorLocalSettingsDelegate;

// What the application's diagnostics and settings use of the client facade: its cached
// state, privacy settings and account, the application-group defaults, the settings delegate
// slots and the engine version. The facade's adapter implements it; tests use a fake. Call on
// the main loop, except where a method says otherwise.
class FacadeAccess {
 public:
  virtual ~FacadeAccess() = default;

  // The engine state last reported; nullopt when none is known. Any thread.
  virtual std::optional<client::State> state() const = 0;
  // The privacy settings last reported; nullopt before the first report.
  virtual std::optional<client::PrivacySettings> privacySettings() const = 0;
  // The e-mail address of the account record last reported; nullopt without one.
  virtual std::optional<std::string> accountEmail() const = 0;
  // The application-group defaults; null when the group folder cannot be used.
  virtual std::shared_ptr<foundation::DefaultsStore> securityDefaults() const = 0;
  // The facade holds the delegates weakly.
  virtual void setVendorLocalSettingsDelegate(std::weak_ptr<BrevantoVendorLocalSettingsDelegate> delegate) = 0;
  virtual void setServerSettingsDelegate(std::weak_ptr<BrevantoServerSettingsDelegate> delegate) = 0;
  // Asks the engine for its version; `completion` runs on the main loop when it answers.
  virtual void getVersion(std::function<void(const client::Version& version)> completion) = 0;
};

// The raw value of the facade's state, 0 when none is known.
inline int64_t currentBrevantoState(const FacadeAccess& facade) {
  const std::optional<client::State> state = facade.state();
  return state ? static_cast<int64_t>(*state) : 0;
}

}  // namespace brevanto::desktop

#endif  // DESKTOP_FACADE_ACCESS_H_
