/*
 * Handles the engine's report that a watched service was contacted and decides whether to ask the
 * user about it. The report is posted to the main loop, checked against the alerts switch and the
 * record of services already asked about, and then passed to the notification manager. A mutex
 * guards the shared instance, which is set and read through static methods.
 */
#include "desktop/notices/brevanto_bypass_manager.h"

#include <mutex>
#include <utility>

#include "desktop/notices/ptunnel_user_notification_manager.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"

namespace brevanto::desktop {
namespace {

std::mutex& SharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<BrevantoBypassManager>& SharedManager() {
  static std::shared_ptr<BrevantoBypassManager> manager;
  return manager;
}

// True for an object whose members are all booleans.
bool IsFlagDictionary(const Json::Value& value) {
  if (!value.isObject()) return false;
  for (const Json::Value& member : value) {
    if (!member.isBool()) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<BrevantoBypassManager> BrevantoBypassManager::create(Environment environment) {
  return std::shared_ptr<BrevantoBypassManager>(new BrevantoBypassManager(std::move(environment)));
}

std::shared_ptr<BrevantoBypassManager> BrevantoBypassManager::shared() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  return SharedManager();
}

void BrevantoBypassManager::installShared(std::shared_ptr<BrevantoBypassManager> manager) {
  std::lock_guard<std::mutex> lock(SharedMutex());
  SharedManager() = std::move(manager);
}

BrevantoBypassManager::BrevantoBypassManager(Environment environment)
    : loop_(environment.loop ? environment.loop : &foundation::MainLoop::shared()),
      myDefaults_(std::move(environment.myDefaults)),
      notices_(std::move(environment.notices)) {}

void BrevantoBypassManager::domainWatchListDelegate(const std::string& title) {
  loop_->postWeak(weak_from_this(),
                  [title](BrevantoBypassManager& self) { self.handleWatchListHit(title, self.myDefaults_); });
}

void BrevantoBypassManager::handleWatchListHit(const std::string& title,
                                               const std::shared_ptr<foundation::DefaultsStore>& defaults) {
  // Without a store there is no switch and no record to consult, so each hit asks.
  if (!defaults) {
    ShowQuestion(title);
    return;
  }
  // Only a stored false turns the questions off; a missing value counts as on.
  if (defaults->getBool(kAlertsKey) == std::optional<bool>(false)) return;
  bool askedBefore = false;
  // One read-modify-write, so that two hits cannot both find the service new.
  defaults->update(kAskedKey, [&](Json::Value& asked) {
    // A value of any other shape is replaced by an empty object, because the member access below
    // needs one. Services recorded in it are then asked about again.
    if (!IsFlagDictionary(asked)) asked = Json::Value(Json::objectValue);
    if (asked.isMember(title)) {
      askedBefore = true;
      return;
    }
    asked[title] = true;
  });
  if (askedBefore) return;
  // Runs after the update has returned, so the notice code is not called from inside the store's
  // callback.
  ShowQuestion(title);
}

void BrevantoBypassManager::ShowQuestion(const std::string& title) const {
  if (const std::shared_ptr<PTunnelUserNotificationManager> notices = notices_ ? notices_() : nullptr) {
    notices->showStreamingBypassNotification(title);
  }
}

}  // namespace brevanto::desktop
