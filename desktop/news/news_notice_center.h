#ifndef DESKTOP_NEWS_NEWS_NOTICE_CENTER_H_
#define DESKTOP_NEWS_NEWS_NOTICE_CENTER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/news/news_date.h"

namespace brevanto::desktop {

// When a news notice is shown: at a local calendar minute (not repeating), or a number of
// seconds after it was added.
struct NewsNoticeTrigger {
  enum class Kind { calendar, timeInterval };
  Kind kind = Kind::timeInterval;
  CalendarMinute components;  // for calendar
  double interval = 1;        // seconds, for timeInterval
  bool repeats = false;

  bool operator==(const NewsNoticeTrigger&) const = default;
  std::string description() const;
};

// One request for a news notice, as the user-notification center takes it.
struct NewsNoticeRequest {
  std::string identifier;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string categoryIdentifier;
  // The user information's "link".
  std::string link;
  bool defaultSound = true;
  NewsNoticeTrigger trigger;
};

// What the news code reads of a pending request.
struct PendingNotice {
  std::string identifier;
  std::string title;
  // The user information's "link" when it is a text.
  std::optional<std::string> link;
};

// The user-notification center as the news code uses it: add a request, list and remove the
// pending ones. Completions may run on any thread (the center's own).
class NewsNoticeCenter {
 public:
  virtual ~NewsNoticeCenter() = default;
  // `completion` gets an error description when the center refused the request.
  virtual void add(const NewsNoticeRequest& request,
                   std::function<void(std::optional<std::string> error)> completion) = 0;
  virtual void getPendingRequests(std::function<void(std::vector<PendingNotice> requests)> completion) = 0;
  virtual void removePendingRequests(const std::vector<std::string>& identifiers) = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_NOTICE_CENTER_H_
