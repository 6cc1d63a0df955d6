#ifndef DESKTOP_NOTICES_PTUNNEL_USER_NOTIFICATION_MANAGER_H_
#define DESKTOP_NOTICES_PTUNNEL_USER_NOTIFICATION_MANAGER_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clientsdk/sharing/pair_and_share_manager.h"
#include "desktop/notices/pas_notifications.h"
#include "desktop/notifications/user_notification_center.h"

namespace brevanto::desktop {

// Builds and adds the streaming notices: the bypass question, stream start and end, and
// the saved-stream invitation. Each kind has one identifier, so a new notice of a kind
// replaces a pending one. Made with its own pair-and-share notice maker, which it installs
// as the pair-and-share manager's notification delegate. Main loop (the center's thread).
class PTunnelUserNotificationManager {
 public:
  static constexpr char kStreamingBypass[] = "streamingBypass";
  static constexpr char kStreamStart[] = "streamStart";
  static constexpr char kStreamEnd[] = "streamEnd";
  static constexpr char kStreamSharing[] = "streamSharing";

  struct Environment {
    // Asked on first use until it gives a center, which is then kept; null when none can be
    // had.
    std::function<std::shared_ptr<UserNotificationCenter>()> center;
    // For its own pair-and-share notice maker.
    PasNotifications::Environment pasNotifications;
    // Makes the given object the pair-and-share manager's notification delegate; unset: none.
    std::function<void(std::weak_ptr<client::PairAndShareNotificationDelegate>)> setPasNotificationDelegate;
    // One line to the system log; unset: the system log.
    std::function<void(const std::string& line)> log;
  };

  static std::shared_ptr<PTunnelUserNotificationManager> create(Environment environment);
  // The process's manager, made on first use from the environment last given to
  // setSharedEnvironment (which drops a manager made from an earlier one); null before.
  static std::shared_ptr<PTunnelUserNotificationManager> shared();
  static void setSharedEnvironment(Environment environment);

  std::shared_ptr<UserNotificationCenter> center();
  const std::shared_ptr<PasNotifications>& pasNotifications() const { return pasNotifications_; }

  void showStreamingBypassNotification(const std::string& title);
  void showStreamStartNotification(const std::string& name);
  void showStreamEndNotification(const std::string& name);
  void showStreamSavedNotification(const Json::Value& userInfo);
  void logAddRequestError(const std::optional<std::string>& error) const;

 private:
  explicit PTunnelUserNotificationManager(Environment environment);
  // Adds `request`, or logs `unavailableLine` when there is no center.
  void Show(const NotificationRequest& request, const char* unavailableLine);

  const std::function<std::shared_ptr<UserNotificationCenter>()> centerSource_;
  const std::function<void(const std::string&)> log_;
  std::shared_ptr<PasNotifications> pasNotifications_;

  std::mutex mutex_;
  std::shared_ptr<UserNotificationCenter> center_;  // guarded by mutex_
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_PTUNNEL_USER_NOTIFICATION_MANAGER_H_
