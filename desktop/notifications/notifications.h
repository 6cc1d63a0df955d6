#ifndef DESKTOP_NOTIFICATIONS_NOTIFICATIONS_H_
#define DESKTOP_NOTIFICATIONS_NOTIFICATIONS_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/notifications/user_notification_center.h"
#include "desktop/settings/app_settings.h"

namespace brevanto::desktop {

// The news scheduler's work on pending requests that the page asks for. Built with the news
// feed; without one, Notifications does the removal itself (removeDisconnectAndInactiveWeekly).
class NewsNotificationOperations {
 public:
  virtual ~NewsNotificationOperations() = default;
  // Removes every pending request whose identifier contains "disconnect" and every one whose
  // user info holds under "link" a text that contains "weeklyNotification-inactive".
  virtual void removeDisconnectAndInactiveWeeklyRequests(const std::vector<PendingNotification>& pending) = 0;
};

// The removal above, on `center`.
void removeDisconnectAndInactiveWeekly(UserNotificationCenter& center, const std::vector<PendingNotification>& pending);

// The application's local notifications that belong to no single engine event: the page's
// disconnect reminders, the listing of pending requests, the removal of weekly requests, and
// the connection and blocked banners of the popover. It owns the pair-and-share notice maker
// and the news scheduler, which the program makes. Runs on the main loop.
class Notifications : public std::enable_shared_from_this<Notifications> {
 public:
  static constexpr char kNoDayLine[] = "No day value. Cannot schedule disconect notification.";
  static constexpr char kWeeklyIdentifier[] = "weeklyStats";

  struct Environment {
    std::shared_ptr<UserNotificationCenter> center;
    // The stored application settings (BrevantoSettings::appSettings); null: none stored.
    std::function<std::optional<AppSettings>()> appSettings;
    // Now, seconds since 1970; null: the system clock.
    std::function<double()> now;
    // Receives every log line; null: the system log with a crash-report breadcrumb.
    std::function<void(const std::string&)> log;
    // Makes the pair-and-share notice maker, which installs itself as the facade's
    // pair-and-share notification delegate; kept for the life of this object. May be null.
    std::function<std::shared_ptr<void>(std::shared_ptr<UserNotificationCenter>)> makePairAndShareNotices;
    // The news scheduler; may be null.
    std::shared_ptr<NewsNotificationOperations> newsScheduler;
  };

  static std::shared_ptr<Notifications> create(Environment environment);

  // The process's service, once the program installed it.
  static std::shared_ptr<Notifications> shared();
  static void installShared(std::shared_ptr<Notifications> notifications);

  // Connection and disconnection banner: closes earlier banners, then shows this one unless
  // the stored settings turn connect alerts off.
  void deliverConnectNotification(const std::string& title, const std::string& body);
  // Banner without a settings check (blocked traffic).
  void deliverLegacyNotification(const std::string& title, const std::string& body);
  // The page's reminder: "title", "subtitle", "identifier", "url", "day" (whole days ahead;
  // 0 means two minutes from now).
  void scheduleDisconnectNotification(const Json::Value& notification);
  // The pending requests as compact JSON: [{"date"?, "subtitle", "title"}, ...]; "date"
  // only for calendar triggers. `completion` runs on the main loop.
  void getPendingNotifications(std::function<void(const std::string& json)> completion);
  void cancelWeeklyNotifications();
  // Hands the pending requests to the news scheduler's removal of disconnect and
  // inactive-weekly requests (or does it here without a scheduler).
  void cancelDisconnectNotifications();

  UserNotificationCenter& center() { return *env_.center; }

 private:
  explicit Notifications(Environment environment);
  void Log(const std::string& line) const;
  double Now() const;

  Environment env_;
  std::shared_ptr<void> pas_notifications_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTIFICATIONS_NOTIFICATIONS_H_
