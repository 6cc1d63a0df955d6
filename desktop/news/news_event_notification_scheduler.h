#ifndef DESKTOP_NEWS_NEWS_EVENT_NOTIFICATION_SCHEDULER_H_
#define DESKTOP_NEWS_NEWS_EVENT_NOTIFICATION_SCHEDULER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/news/news_date.h"
#include "desktop/news/news_notice_center.h"

namespace foundation {
class DefaultsStore;
}

namespace brevanto::desktop {

struct NewsEvent;

// What the scheduler calls for each item it picks: the maker of news notices.
class NewsNotificationSink {
 public:
  virtual ~NewsNotificationSink() = default;
  virtual void scheduleNewsNotification(const NewsEvent& event) = 0;
};

// One archive entry: item id -> its start date text (empty without one).
using SuppressedEntry = std::map<int64_t, std::string>;
using SuppressedIds = std::vector<SuppressedEntry>;

// Decides which news items become notices and when, so that each item is notified once:
// the ids already notified wait in an archive in the standard defaults (a JSON list of
// one-member objects, id as decimal text -> start date) until their item leaves the feed or
// sixty days after its start. Also sweeps pending requests whose item left the feed.
//
// Runs on whichever thread hands it the feed and on the center's completion threads. Every
// read-modify-write of the archive is one atomic update of the defaults store, so passes,
// sweeps and additions running at once lose no id.
class NewsEventNotificationScheduler : public std::enable_shared_from_this<NewsEventNotificationScheduler> {
 public:
  static constexpr double kSuppressionSeconds = 5184000;  // 60 days

  struct Environment {
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    std::shared_ptr<NewsNoticeCenter> center;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
    // One log line; unset: the system log.
    std::function<void(const std::string& line)> log;
  };

  NewsEventNotificationScheduler(std::string suppressedEventIdKey, Environment environment);

  const std::string suppressedEventIdKey;

  // One scheduling pass over the feed (server-form objects): prunes the archive, sweeps the
  // pending requests once the center lists them, and hands every dated candidate and the
  // first undated one to `notifications`.
  void schedule(const Json::Value& events, std::weak_ptr<NewsNotificationSink> notifications);
  // Empty on any failure (with a log line when a stored value does not read).
  SuppressedIds loadSuppressedIds() const;
  bool saveSuppressedIds(const SuppressedIds& ids);
  // Reads, changes and writes the archive as one atomic step; false when it could not be
  // written.
  bool updateSuppressedIds(const std::function<void(SuppressedIds& ids)>& change);
  // Drops the entries whose start date lies more than sixty days back.
  void pruneSuppressedIds();
  // Removes the pending requests whose id part is no current item's id, and their ids from
  // the archive.
  void removeCancelledRequests(const std::vector<PendingNotice>& requests, const std::vector<NewsEvent>& events);
  static std::optional<double> date(const std::string& fromStartDate);
  static std::optional<CalendarMinute> triggerComponents(double date);
  // Removes the pending disconnect reminders and inactive-weekly news notices.
  void removeDisconnectAndInactiveWeeklyRequests(const std::vector<PendingNotice>& requests,
                                                 const std::function<void(bool)>& completion);

  static bool isSuppressed(const SuppressedIds& ids, int64_t id);
  // The id part of a request identifier: the text after its first "." up to the next "."
  // or the end; nullopt without ".".
  static std::optional<std::string> idPart(const std::string& identifier);
  // A decimal integer: an optional sign and digits only, within 64 bits.
  static std::optional<int64_t> readDecimal(const std::string& text);

 private:
  void Log(const std::string& line) const { env_.log(line); }
  // The archive from its stored form; nullopt (with the log line) when it does not read.
  std::optional<SuppressedIds> Decode(const Json::Value& stored) const;
  static Json::Value Encode(const SuppressedIds& ids);

  Environment env_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_EVENT_NOTIFICATION_SCHEDULER_H_
