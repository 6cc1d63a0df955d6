#ifndef DESKTOP_NEWS_BREVANTO_STATISTICS_H_
#define DESKTOP_NEWS_BREVANTO_STATISTICS_H_

#include <json/value.h>

#include <functional>
#include <string>

namespace brevanto::desktop {

struct NewsEvent;

// Decides whether the weekly usage notices of the news feed apply to this user, from the
// week's streaming statistics in the application's raw local settings. Any thread: it only
// reads its sources.
class BrevantoStatistics {
 public:
  // The key of the week's entry under "weeklyStreamingStats": the week period in hours.
  static constexpr char kWeekPeriodKey[] = "168";

  struct Environment {
    // The raw local settings object of the settings store; unset: the installed store's.
    std::function<Json::Value()> rawLocalSettings;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
  };

  explicit BrevantoStatistics(Environment environment = {});

  // Set at construction, not consulted by the decisions below.
  const int CONNECTEDTIMETHRESHOLD = 600;
  const double TRANSFERREDBYTETHRESHOLD = 1.0e10;
  const int INACTIVECONNECTEDTIMETHRESHOLD = 120;
  const double INACTIVETRANSFERREDBYTETHRESHOLD = 2.0e9;

  // The week's entry; an empty object when the settings, "weeklyStreamingStats" or its
  // "168" member is missing or no object.
  Json::Value weeklyStreamingStats() const;
  // Whether the statistics were not saved within the 7 days before the event's start. A
  // text that does not parse is stale; an event more than 7 days ahead never is.
  bool weeklyStatsAreStale(const std::string& lastSaveDate, const std::string& startDate) const;
  // A stale week hides the active notice and shows the inactive one; otherwise the week's
  // flag decides (false when it is no boolean).
  bool shouldShowActiveNotification(const NewsEvent& event) const;
  bool shouldShowInactiveNotification(const NewsEvent& event) const;

 private:
  std::string LastSaveDate(const Json::Value& week) const;

  Environment env_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_BREVANTO_STATISTICS_H_
