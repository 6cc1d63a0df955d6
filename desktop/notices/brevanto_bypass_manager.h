#ifndef DESKTOP_NOTICES_BREVANTO_BYPASS_MANAGER_H_
#define DESKTOP_NOTICES_BREVANTO_BYPASS_MANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "clientsdk/connection/delegates.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
}  // namespace foundation

namespace brevanto::desktop {

class PTunnelUserNotificationManager;

// Asks the user, once per service ever, whether the traffic of a streaming service that
// blocks VPNs may bypass the tunnel, when the engine reports that the service was
// contacted. The services asked about are kept under "streamingbypass_asked" in the
// application group's defaults. Called on any thread; the work runs on the main loop.
class BrevantoBypassManager : public client::BrevantoDomainWatchListDelegate,
                              public std::enable_shared_from_this<BrevantoBypassManager> {
 public:
  static constexpr char kAlertsKey[] = "streamingbypass_alerts";
  static constexpr char kAskedKey[] = "streamingbypass_asked";

  struct Environment {
    foundation::MainLoop* loop = nullptr;
    // The application-group suite; null when there is none.
    std::shared_ptr<foundation::DefaultsStore> myDefaults;
    // Where the question goes; null or unset: it is not shown.
    std::function<std::shared_ptr<PTunnelUserNotificationManager>()> notices;
  };

  static std::shared_ptr<BrevantoBypassManager> create(Environment environment);
  // The process's manager, once the program installed it; null before.
  static std::shared_ptr<BrevantoBypassManager> shared();
  static void installShared(std::shared_ptr<BrevantoBypassManager> manager);

  // Moves to the main loop, then handles the hit while this object still exists.
  void domainWatchListDelegate(const std::string& title) override;
  // Main loop only.
  void handleWatchListHit(const std::string& title, const std::shared_ptr<foundation::DefaultsStore>& defaults);

 private:
  explicit BrevantoBypassManager(Environment environment);
  void ShowQuestion(const std::string& title) const;

  foundation::MainLoop* const loop_;
  const std::shared_ptr<foundation::DefaultsStore> myDefaults_;
  const std::function<std::shared_ptr<PTunnelUserNotificationManager>()> notices_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_BREVANTO_BYPASS_MANAGER_H_
