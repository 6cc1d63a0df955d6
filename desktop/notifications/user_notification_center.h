#ifndef DESKTOP_NOTIFICATIONS_USER_NOTIFICATION_CENTER_H_
#define DESKTOP_NOTIFICATIONS_USER_NOTIFICATION_CENTER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace foundation {
class DefaultsStore;
}

namespace brevanto::desktop {

// A minute of the local calendar (the process's time zone). Seconds are always 0.
struct DateComponents {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0; // 0..59
  bool operator==(const DateComponents& other) const = default;
};

// When a request fires. Triggers never repeat.
struct NotificationTrigger {
  enum class Kind { timeInterval, calendar };
  Kind kind = Kind::timeInterval;
  // Seconds after the request was added (timeInterval); more than 0.
  double timeInterval = 0;
  // The local minute at whose start the request fires (calendar).
  DateComponents dateComponents;

  static NotificationTrigger interval(double seconds);
  static NotificationTrigger calendar(const DateComponents& components);
  // For log lines: "<timeInterval: 1.0 s>" or "<calendar: 2025-01-03 14:05>".
  std::string description() const;
  bool operator==(const NotificationTrigger& other) const = default;
};

// What a notice shows and carries.
struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  // The server's default sound; false: silent.
  bool sound = false;
  // Chooses the actions and the dismiss option (setNotificationCategories); empty: none.
  std::string categoryIdentifier;
  // A JSON object handed back with every response; null when there is none.
  Json::Value userInfo;
  bool operator==(const NotificationContent& other) const = default;
};

struct NotificationRequest {
  // A new request with the identifier of a pending one replaces it, and its notice replaces
  // a shown one with the same identifier.
  std::string identifier;
  NotificationContent content;
  NotificationTrigger trigger;
  // For log lines: identifier, title and trigger (never the user info).
  std::string description() const;
};

// A request that waits for its trigger.
struct PendingNotification {
  NotificationRequest request;
  // When it fires, seconds since 1970.
  double fireDate = 0;
};

// A notice that the server shows (until it is closed).
struct DeliveredNotification {
  NotificationRequest request;
  // When it was shown, seconds since 1970.
  double date = 0;
};

// A button of a notice.
struct NotificationAction {
  std::string identifier;
  std::string title;
  bool operator==(const NotificationAction& other) const = default;
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  // A close by the user also reaches the delegate, as kDismissActionIdentifier.
  bool customDismissAction = false;
  bool operator==(const NotificationCategory& other) const = default;
};

// The user's answer to a shown notice.
struct NotificationResponse {
  // The notice itself was clicked.
  static constexpr char kDefaultActionIdentifier[] = "default";
  // The user closed a notice whose category has customDismissAction.
  static constexpr char kDismissActionIdentifier[] = "dismiss";

  // kDefaultActionIdentifier, kDismissActionIdentifier or one of the category's actions.
  std::string actionIdentifier;
  NotificationRequest request;
};

class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  // Called on the main loop.
  virtual void didReceive(const NotificationResponse& response) = 0;
};

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized };

// The timers and the wall clock of the center.
class NotificationClock {
 public:
  virtual ~NotificationClock() = default;
  // Seconds since 1970.
  virtual double now() = 0;
  // Runs `job` once, on the main loop, `seconds` from now (0 or less: soon); returns a
  // handle for cancel().
  virtual uint64_t runAfter(double seconds, std::function<void()> job) = 0;
  // A job that has not run by then never runs. Unknown handles are ignored.
  virtual void cancel(uint64_t handle) = 0;
};

// The desktop's notification service for this application: notices go to the
// org.freedesktop.Notifications server of the session bus. Requests wait on the main loop
// for their triggers; pending ones are kept in a defaults domain and armed again when the
// next center starts (a date that passed meanwhile fires once, at start). The server keeps
// nothing for an application that is not running, so no notice survives the application.
//
// Create, use and destroy it on the main loop's thread: the bus's answers and signals are
// served by that thread's (thread-default) GLib main context, and every completion and
// delegate call runs there, never inside the call that it completes.
class UserNotificationCenter {
 public:
  // The name under which notices go to the server.
  static constexpr char kApplicationName[] = "Brevanto";
  static constexpr char kPendingRequestsKey[] = "pendingNotificationRequests";
  static constexpr char kAuthorizationKey[] = "notificationAuthorization";

  struct Environment {
    // A D-Bus address; empty: the user's session bus.
    std::string busAddress;
    // Where the pending requests are kept; null: they live only as long as the center.
    std::shared_ptr<foundation::DefaultsStore> pendingStore;
    // The application's defaults, where the authorisation is kept; null: not kept.
    std::shared_ptr<foundation::DefaultsStore> appDefaults;
    // Null: the system clock and timeouts of the thread-default GLib main context. The clock
    // must outlive the center.
    NotificationClock* clock = nullptr;
    // The "desktop-entry" hint of every notice (the application's desktop file, without
    // ".desktop").
    std::string desktopEntry = "com.quindlevar.Brevanto";
    // Receives the center's log lines; null: the system log with a crash-report breadcrumb.
    std::function<void(const std::string&)> log;
  };

  // Connects to the bus; arms the requests that the pending store holds. A center without a
  // bus still keeps and fires requests; their notices go nowhere.
  static std::shared_ptr<UserNotificationCenter> create(Environment environment);

  virtual ~UserNotificationCenter() = default;

  virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;

  // Adds or replaces a pending request; `completion` (may be null) gets an error text when it
  // was refused (an empty identifier is allowed; a calendar minute that has passed is not).
  virtual void add(NotificationRequest request,
                   std::function<void(const std::optional<std::string>& error)> completion) = 0;
  // The pending requests in the order they were added.
  virtual void getPendingNotificationRequests(std::function<void(std::vector<PendingNotification>)> completion) = 0;
  virtual void removePendingNotificationRequests(const std::vector<std::string>& identifiers) = 0;
  virtual void removeAllPendingNotificationRequests() = 0;

  // The notices shown now, in the order they were shown; legacy banners are not among them.
  virtual void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> completion) = 0;
  // Closes the shown notices with these identifiers on the server.
  virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
  virtual void removeAllDeliveredNotifications() = 0;

  // Replaces every category registered before.
  virtual void setNotificationCategories(std::vector<NotificationCategory> categories) = 0;
  // Adds `category` to those registered, in place of one with the same identifier.
  virtual void addNotificationCategory(NotificationCategory category) = 0;
  virtual void getNotificationCategories(std::function<void(std::vector<NotificationCategory>)> completion) = 0;

  // notDetermined until requestAuthorization; then kept in the application's defaults.
  virtual NotificationAuthorizationStatus authorizationStatus() = 0;
  // Granted when a notification server answers on the bus, else denied.
  virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;

  // Older-style banners: shown at once, silent, without actions or responses, and tracked
  // apart from the requests' notices.
  virtual void deliverLegacyNotification(const std::string& title, const std::string& body) = 0;
  // Closes the legacy banners only.
  virtual void removeAllDeliveredLegacyNotifications() = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTIFICATIONS_USER_NOTIFICATION_CENTER_H_
