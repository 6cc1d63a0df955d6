#ifndef DESKTOP_NEWS_NEWS_NOTIFICATIONS_H_
#define DESKTOP_NEWS_NEWS_NOTIFICATIONS_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/news/news_event_notification_scheduler.h"
#include "desktop/news/news_notice_center.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto::desktop {

// The news side of the application's local notifications: turns the items the scheduler
// picks into notice requests, removes weekly and marketing notices, and holds the news
// scheduler. The notifications object of the application reaches these operations through
// it. Any thread; the center's completions run on its own thread.
class NewsNotifications : public NewsNotificationSink, public std::enable_shared_from_this<NewsNotifications> {
 public:
  static constexpr char kSuppressedIdsKey[] = "suppressedNewsNotifications";
  static constexpr char kWeeklyStatsIdentifier[] = "weeklyStats";

  struct Environment {
    std::shared_ptr<NewsNoticeCenter> center;
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    // The news feed's link decoration (link, content tag); unset: the installed feed's.
    std::function<std::string(const std::string& link, const std::string& contentTag)> decoratedLink;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
    // One log line; unset: the application log with a crash-reporter breadcrumb.
    std::function<void(const std::string& line)> log;
    // The scheduler's log; unset: the system log.
    std::function<void(const std::string& line)> schedulerLog;
  };

  static std::shared_ptr<NewsNotifications> create(Environment environment);

  NewsEventNotificationScheduler& newsScheduler() { return *news_scheduler_; }
  // Hands the feed to the scheduler with this object as the maker of its notices.
  void scheduleNewsEvents(const Json::Value& events);

  // Adds the notice of one item ("topic.id.tag"): at its start date's minute when that lies
  // ahead, else after 1 s; once the center took it, the item's id enters the archive.
  void scheduleNewsNotification(const NewsEvent& event) override;
  // Removes the pending "weeklyStats" request.
  void cancelWeeklyNotifications();
  // Removes the pending requests "<topic>.<id>..." whose id is in the archive, and drops the
  // id from it; `completion` gets true when done.
  void removeAllMarketingAlerts(const std::string& topic, std::function<void(bool)> completion);
  // The page's "cancelDisconnectNotifications": lists the pending requests and removes the
  // disconnect reminders and inactive-weekly notices among them.
  void removeDisconnectAndInactiveWeeklyRequests(std::function<void(bool)> completion);

  static std::string identifierOf(const NewsEvent& event);
  // The request for one item, with the trigger for `now`.
  NewsNoticeRequest requestFor(const NewsEvent& event, double now) const;

 private:
  explicit NewsNotifications(Environment environment);
  void Log(const std::string& line) const { env_.log(line); }

  Environment env_;
  std::shared_ptr<NewsEventNotificationScheduler> news_scheduler_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_NOTIFICATIONS_H_
