/*
 * Converts between seconds since 1970 and local calendar fields, leaving time zone and
 * daylight-saving rules to localtime_r and mktime. Times are floored to whole seconds first, so
 * moments before 1970 round to the earlier second.
 */
#include "desktop/notifications/local_calendar.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace brevanto::desktop::local_calendar {

std::optional<double> startOfMinute(const DateComponents& c) {
  // Checked before mktime, which would quietly turn hour 25 into 1 o'clock the next day.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.year < 1900 || c.year > 9999) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = c.year - 1900;
  parts.tm_mon = c.month - 1;
  parts.tm_mday = c.day;
  parts.tm_hour = c.hour;
  parts.tm_min = c.minute;
  // A negative value makes mktime work out whether daylight saving applies on that date.
  parts.tm_isdst = -1;
  const std::time_t time = std::mktime(&parts);
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves 31 April to 1 May; such a day does not exist.
  if (parts.tm_year != c.year - 1900 || parts.tm_mon != c.month - 1 || parts.tm_mday != c.day) return std::nullopt;
  return static_cast<double>(time);
}

std::optional<DateComponents> componentsOf(double time) {
  // Converting NaN or infinity to an integer type is undefined, so they stop here.
  if (!std::isfinite(time)) return std::nullopt;
  const std::time_t whole = static_cast<std::time_t>(std::floor(time));
  std::tm parts{};
  if (!localtime_r(&whole, &parts)) return std::nullopt;
  return DateComponents{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

std::optional<double> addingDays(double time, int days) {
  if (!std::isfinite(time)) return std::nullopt;
  const double whole = std::floor(time);
  const std::time_t start = static_cast<std::time_t>(whole);
  std::tm parts{};
  if (!localtime_r(&start, &parts)) return std::nullopt;
  // The day may run past the month: 30 December plus 3 is day 33, which mktime turns into 2
  // January. Moving the day field, not adding 86400 seconds, keeps 09:00 at 09:00 across a clock
  // change.
  parts.tm_mday += days;
  parts.tm_isdst = -1;
  const std::time_t moved = std::mktime(&parts);
  if (moved == static_cast<std::time_t>(-1) || parts.tm_year + 1900 > 9999) return std::nullopt;
  // Puts back the fraction of a second that struct tm cannot hold.
  return static_cast<double>(moved) + (time - whole);
}

std::string listingText(double time) {
  const std::time_t whole = static_cast<std::time_t>(std::floor(time));
  std::tm parts{};
  if (!localtime_r(&whole, &parts)) return std::string();
  // Hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
  const int hour12 = parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof(text), "%02d-%02d-%04d, %d:%02d %s", parts.tm_mon + 1, parts.tm_mday,
                parts.tm_year + 1900, hour12, parts.tm_min, parts.tm_hour < 12 ? "AM" : "PM");
  return text;
}

}  // namespace brevanto::desktop::local_calendar
