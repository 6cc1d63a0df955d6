#ifndef DESKTOP_NOTIFICATIONS_NOTIFICATION_PAGE_COMMANDS_H_
#define DESKTOP_NOTIFICATIONS_NOTIFICATION_PAGE_COMMANDS_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/notifications/notifications.h"
#include "desktop/notifications/user_notification_center.h"
#include "desktop/ui/ui_services.h"

namespace brevanto::desktop {

// The page's six notification commands: showNotification, hideNotification and
// clearNotifications on the notification center; showDisconnectNotification,
// getPendingNotifications and cancelDisconnectNotifications through Notifications. Runs on
// the main loop, where the web view's dispatcher calls it.
class NotificationPageCommands : public NotificationCommands {
 public:
  struct Environment {
    std::shared_ptr<UserNotificationCenter> center;
    // The application's Notifications, made on first use.
    std::function<std::shared_ptr<Notifications>()> notifications;
    // Sends a message to the page, not forced (the web view's sendMessage).
    std::function<void(const std::string& type, const Json::Value& data)> sendMessage;
    // Plain log lines; null: the system log.
    std::function<void(const std::string&)> log;
  };

  explicit NotificationPageCommands(Environment environment);

  void handleCommand(const std::string& command, const Json::Value& data) override;

 private:
  void ShowNotification(const Json::Value& data);
  void HideNotification(const Json::Value& data);
  void ClearNotifications();
  void GetPendingNotifications();
  void Log(const std::string& line) const;

  Environment env_;
  // Completions that arrive after this object is gone do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTIFICATIONS_NOTIFICATION_PAGE_COMMANDS_H_
