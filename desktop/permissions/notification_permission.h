#ifndef DESKTOP_PERMISSIONS_NOTIFICATION_PERMISSION_H_
#define DESKTOP_PERMISSIONS_NOTIFICATION_PERMISSION_H_

#include <functional>
#include <optional>
#include <string>

namespace brevanto::desktop {

// The user's answer about the application's notifications, as far as it is known.
enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };

// The notification permission of the application: its status and the request for it (alert
// and sound). Completions may run on any thread.
class NotificationPermission {
 public:
  virtual ~NotificationPermission() = default;
  virtual void getAuthorizationStatus(std::function<void(NotificationAuthorization status)> done) = 0;
  virtual void requestAuthorization(std::function<void(bool granted, const std::optional<std::string>& error)> done) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_PERMISSIONS_NOTIFICATION_PERMISSION_H_
