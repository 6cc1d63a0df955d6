#ifndef PLATFORM_FOUNDATION_USER_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_USER_NOTIFICATION_CENTER_H_

#include <functional>
#include <string>

namespace foundation {

// What the user's desktop session allows for notifications. A Linux desktop has no
// per-application permission: notifications are shown when a notification server owns
// kNotificationsService on the user's session bus, so that owner is the authorisation.
class UserNotificationCenter {
 public:
  static constexpr char kNotificationsService[] = "org.freedesktop.Notifications";
  // How long the bus may take to answer.
  static constexpr int kBusTimeoutMs = 2000;

  // Asks the session bus at `busAddress` (a D-Bus address; empty: the user's own session bus)
  // whether the service has an owner. The question runs on the shared worker pool and never
  // on the caller's thread; `completion` runs once on that worker, with false when there is
  // no bus, no owner or no answer in time.
  static void getNotificationSettings(const std::string& busAddress, std::function<void(bool authorized)> completion);

  // The same question asked on the calling thread; blocks for at most kBusTimeoutMs.
  static bool notificationServerPresent(const std::string& busAddress);
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_USER_NOTIFICATION_CENTER_H_
