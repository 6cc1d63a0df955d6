/*
 * Answers the two weekly-notice questions from one entry of the raw local settings. Both decisions
 * read the entry afresh, test its save date against the event's start and consult the stored flag
 * only when the entry is not stale. The constructor fills in the settings source and the clock
 * where the caller gave none, so the methods call them unchecked.
 */
#include "desktop/news/brevanto_statistics.h"

#include <chrono>
#include <optional>

#include "desktop/news/news_date.h"
#include "desktop/news/news_event.h"
#include "desktop/settings/brevanto_settings.h"

namespace brevanto::desktop {
namespace {

constexpr char kWeeklyStreamingStats[] = "weeklyStreamingStats";
constexpr char kLastSaveDate[] = "lastSaveDate";
constexpr char kShowActive[] = "showActiveNotification";
constexpr char kShowInactive[] = "showInactiveNotification";
constexpr int kWeekDays = 7;

double SystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool FlagOf(const Json::Value& week, const char* key) {
  const Json::Value* value = JsonMember(week, key);
  return value && value->isBool() && value->asBool();
}

}  // namespace

BrevantoStatistics::BrevantoStatistics(Environment environment) : env_(std::move(environment)) {
  if (!env_.rawLocalSettings) {
    env_.rawLocalSettings = [] {
      const std::shared_ptr<BrevantoSettings> settings = BrevantoSettings::shared();
      return settings ? settings->rawLocalSettings() : Json::Value(Json::objectValue);
    };
  }
  if (!env_.now) env_.now = SystemNow;
}

Json::Value BrevantoStatistics::weeklyStreamingStats() const {
  const Json::Value settings = env_.rawLocalSettings();
  const Json::Value* stats = JsonMember(settings, kWeeklyStreamingStats);
  const Json::Value* week = stats ? JsonMember(*stats, kWeekPeriodKey) : nullptr;
  return week && week->isObject() ? *week : Json::Value(Json::objectValue);
}

// Example with an event on the 20th and today the 15th: weekBefore is the 13th and weekAhead the
// 22nd. Statistics saved on the 14th are current; saved at exactly weekBefore they are stale,
// because the comparison is strict. Were today the 10th, weekAhead would be the 17th and the event
// too far off to call them stale. The parse check comes first, so an unreadable save date is stale
// even for such a distant event.
bool BrevantoStatistics::weeklyStatsAreStale(const std::string& lastSaveDate, const std::string& startDate) const {
  const std::optional<double> saved = parseNewsDate(lastSaveDate);
  const std::optional<double> start = parseNewsDate(startDate);
  if (!saved || !start) return true;
  const std::optional<double> weekBefore = addLocalDays(*start, -kWeekDays);
  const std::optional<double> weekAhead = addLocalDays(env_.now(), kWeekDays);
  if (!weekBefore || !weekAhead) return true;
  if (*start > *weekAhead) return false;
  return !(*saved > *weekBefore);
}

std::string BrevantoStatistics::LastSaveDate(const Json::Value& week) const {
  const Json::Value* value = JsonMember(week, kLastSaveDate);
  // A missing or non-string date becomes an empty text here, which leaves the verdict to
  // weeklyStatsAreStale().
  return value && value->isString() ? value->asString() : std::string();
}

bool BrevantoStatistics::shouldShowActiveNotification(const NewsEvent& event) const {
  const Json::Value week = weeklyStreamingStats();
  if (weeklyStatsAreStale(LastSaveDate(week), event.startDate)) return false;
  return FlagOf(week, kShowActive);
}

bool BrevantoStatistics::shouldShowInactiveNotification(const NewsEvent& event) const {
  const Json::Value week = weeklyStreamingStats();
  if (weeklyStatsAreStale(LastSaveDate(week), event.startDate)) return true;
  return FlagOf(week, kShowInactive);
}

}  // namespace brevanto::desktop
