#ifndef DESKTOP_NOTICES_PAS_NOTIFICATIONS_H_
#define DESKTOP_NOTICES_PAS_NOTIFICATIONS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clientsdk/sharing/pair_and_share_manager.h"
#include "desktop/notifications/user_notification_center.h"
#include "desktop/settings/app_settings.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto::desktop {

// Turns the pair-and-share manager's two requests, a pairing invitation and a newly
// discovered sharing peer, into user notices. A peer is announced as new once ever: its id
// joins "newPeerArray" in the application-group defaults when the center accepted its notice.
//
// Main loop (the center's thread); the calls for one peer are taken one after the other,
// so two at once give one notice. The owner installs it as the manager's notification delegate (held weakly there).
class PasNotifications : public client::PairAndShareNotificationDelegate,
                         public std::enable_shared_from_this<PasNotifications> {
 public:
  static constexpr char kNewPeerArrayKey[] = "newPeerArray";
  static constexpr char kNewPeerIdentifierPrefix[] = "PAIR_AND_SHARE_NEW_PEER: ";
  static constexpr char kNewPeerCategory[] = "PAIR_AND_SHARE_NEW_PEER:";
  static constexpr char kAuthRequestIdentifierPrefix[] = "PAIR_AND_SHARE_AUTH_REQUEST: ";
  static constexpr char kAuthRequestCategory[] = "PAIR_AND_SHARE_AUTH_REQUEST:";

  struct Environment {
    // The application's switch record, read afresh on each call; nullopt when there is none.
    std::function<std::optional<AppSettings>()> appSettings;
    // The application-group suite; null when it cannot be opened.
    std::shared_ptr<foundation::DefaultsStore> defaults;
    // The user-notification center; null when none can be had.
    std::function<std::shared_ptr<UserNotificationCenter>()> center;
    // One line to the system log; unset: the system log.
    std::function<void(const std::string& line)> log;
  };

  static std::shared_ptr<PasNotifications> create(Environment environment);

  void createNotificationForNewPeer(const std::string& uuid, const std::string& displayName) override;
  void createNotificationForAuthRequest(const std::string& uuid, const std::string& displayName) override;

  // The ids stored under "newPeerArray"; empty when the suite or the key is missing or the
  // value is not a list of texts.
  std::vector<std::string> newPeerArray() const;

  // The two notices as they are added.
  static NotificationRequest newPeerRequest(const std::string& uuid, const std::string& displayName);
  static NotificationRequest authRequestRequest(const std::string& uuid, const std::string& displayName);

 private:
  explicit PasNotifications(Environment environment);
  // One new-peer attempt for a peer whose calls this object now holds.
  void AnnounceNewPeer(const std::string& uuid, const std::string& displayName);
  // Ends the attempt for `uuid`; runs the call that waited for it, if any.
  void FinishNewPeer(const std::string& uuid);
  bool NewPeerAlertsOn() const;
  void Log(const std::string& line) const { log_(line); }

  const std::function<std::optional<AppSettings>()> appSettings_;
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  const std::function<std::shared_ptr<UserNotificationCenter>()> center_;
  const std::function<void(const std::string&)> log_;

  std::mutex mutex_;
  // Peers with an attempt under way, and the display name of a call that came meanwhile.
  std::set<std::string> announcing_;                // guarded by mutex_
  std::map<std::string, std::string> waitingCall_;  // guarded by mutex_
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_PAS_NOTIFICATIONS_H_
