#ifndef DESKTOP_NOTIFICATIONS_NOTIFICATION_RESPONDER_H_
#define DESKTOP_NOTIFICATIONS_NOTIFICATION_RESPONDER_H_

#include <json/value.h>

#include <functional>
#include <string>

#include "desktop/notifications/user_notification_center.h"

namespace brevanto::desktop {

// The application's answer to a click on one of its notices: it brings the popover up and
// turns the notice into a deep link of the page, a web page in the default browser, or a
// network-sharing prompt of the page. (The desktop shows every notice as it comes, so there
// is no answer to give before a notice shows.) Runs on the main loop.
class NotificationResponder : public UserNotificationCenterDelegate {
 public:
  // The service's web domain and site; links to it (or a subdomain) whose path holds
  // "/in-app/" open inside the page.
  static constexpr char kServiceWebDomain[] = "brevanto.example";
  static constexpr char kServiceSiteAddress[] = "https://brevanto.example";
  static constexpr char kBrowserOpenedLine[] = "default browser was successfully opened";

  struct Environment {
    // Shows the popover; null: posts "showPopover" on the process's notification center.
    std::function<void()> showPopover;
    // Sends a message to the page, not forced (the web view's sendMessage).
    std::function<void(const std::string& type, const Json::Value& data)> sendMessage;
    // Opens an http or https link in the default browser; true when it opened. Null: the
    // desktop's default handler of the link's scheme.
    std::function<bool(const std::string& link)> openLink;
    // Null: the system log with a crash-report breadcrumb.
    std::function<void(const std::string&)> log;
  };

  explicit NotificationResponder(Environment environment);

  void didReceive(const NotificationResponse& response) override;

  // Whether `link` leads into the page: an absolute URL whose host is the service web
  // domain or one of its subdomains and whose path contains "/in-app/".
  static bool isInAppLink(const std::string& link);

 private:
  void Log(const std::string& line) const;
  void Send(const std::string& type, const Json::Value& data) const;

  Environment env_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTIFICATIONS_NOTIFICATION_RESPONDER_H_
