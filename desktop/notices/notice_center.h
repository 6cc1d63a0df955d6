#ifndef DESKTOP_NOTICES_NOTICE_CENTER_H_
#define DESKTOP_NOTICES_NOTICE_CENTER_H_

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the engine-event notices use of the user-notification center: add a request, list
// the delivered notices, withdraw pending and delivered ones, and the registered categories.
// The center's adapter implements it; tests use a fake or the center itself over a test
// notification server.
namespace brevanto::desktop {

struct NoticeContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string categoryIdentifier;
  // An object; empty when the notice carries none.
  Json::Value userInfo{Json::objectValue};
  bool defaultSound = false;

  bool operator==(const NoticeContent&) const = default;
};

// A notice shown `interval` seconds after it was added; never repeating.
struct NoticeRequest {
  std::string identifier;
  NoticeContent content;
  double interval = 1.0;

  bool operator==(const NoticeRequest&) const = default;
};
// One line naming the request's identifier, category, title and trigger.
std::string describe(const NoticeRequest& request);

struct NoticeAction {
  std::string identifier;
  std::string title;
  // Brings the application to the foreground when chosen.
  bool foreground = false;

  bool operator==(const NoticeAction&) const = default;
};

struct NoticeCategory {
  std::string identifier;
  std::vector<NoticeAction> actions;
  // A dismissal by the user reaches the center's delegate as a response.
  bool customDismissAction = false;

  bool operator==(const NoticeCategory&) const = default;
};

// Completions run on the center's own queue, once each.
class NoticeCenter {
 public:
  // No value on success, else the error's localised description.
  using AddCompletion = std::function<void(const std::optional<std::string>& error)>;

  virtual ~NoticeCenter() = default;
  // A request with the identifier of a pending one replaces it.
  virtual void add(const NoticeRequest& request, AddCompletion completion) = 0;
  // The notices shown and not yet closed, as their requests.
  virtual void getDeliveredNotifications(std::function<void(std::vector<NoticeRequest> delivered)> completion) = 0;
  virtual void removePendingNotificationRequests(const std::vector<std::string>& identifiers) = 0;
  virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
  virtual void getNotificationCategories(std::function<void(std::vector<NoticeCategory> categories)> completion) = 0;
  virtual void setNotificationCategories(const std::vector<NoticeCategory>& categories) = 0;
};

// The string table's text for `key`. The English text is its own key; keys that are not
// English texts have their English text here.
std::string noticeText(const std::string& key);
// `format` with every "%@" replaced by `value`, as plain text: nothing in `value` is read
// as a format.
std::string fillPlaceholder(const std::string& format, const std::string& value);

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_NOTICE_CENTER_H_
