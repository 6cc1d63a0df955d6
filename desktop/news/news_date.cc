/*
 * Converts between the feed's fixed-width date text, seconds since 1970 and local calendar fields.
 * Parsing does its own day arithmetic and applies the zone written in the text, so its result does
 * not depend on the machine's time zone. Formatting and the calendar functions go through
 * localtime_r and mktime, which do. Both directions split a date into a floored whole second and a
 * non-negative fraction, which keeps dates before 1970 consistent.
 */
#include "desktop/news/news_date.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace brevanto::desktop {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as months 10 and 11 of the year before, so the leap day falls at
  // the end of the counted year.
  year -= month <= 2;
  // Subtracting 399 makes the truncating division round down for negative years: -1 gives era -1,
  // not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 2026-03-01 the era is 5, the year of era 26 and the day of year 0, so 5 * 146097 + 9496 -
  // 719468 = 20513.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be within 1..12.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(const std::string& text, size_t pos, size_t count, int* out) {
  // A sign or a space counts as a non-digit and fails; the output is written only on success.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

bool Char(const std::string& text, size_t pos, char wanted) { return pos < text.size() && text[pos] == wanted; }

bool LocalTime(double seconds, std::tm* out) {
  // Converting NaN or an infinity to time_t is undefined, so those stop here.
  if (!std::isfinite(seconds)) return false;
  // Floor, not truncation: -0.5 belongs to second -1 with a fraction of 0.5.
  const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  return localtime_r(&whole, out) != nullptr;
}

}  // namespace

std::optional<double> parseNewsDate(const std::string& text) {
  // yyyy-MM-ddTHH:mm:ss.SSS+hhmm
  static constexpr size_t kLength = 28;
  if (text.size() != kLength) return std::nullopt;
  int year, month, day, hour, minute, second, millis, zone_hours, zone_minutes;
  // The fields are uninitialised until this chain succeeds, so nothing may read them before it has
  // passed.
  if (!Digits(text, 0, 4, &year) || !Char(text, 4, '-') || !Digits(text, 5, 2, &month) || !Char(text, 7, '-') ||
      !Digits(text, 8, 2, &day) || !Char(text, 10, 'T') || !Digits(text, 11, 2, &hour) || !Char(text, 13, ':') ||
      !Digits(text, 14, 2, &minute) || !Char(text, 16, ':') || !Digits(text, 17, 2, &second) ||
      !Char(text, 19, '.') || !Digits(text, 20, 3, &millis) || !(Char(text, 23, '+') || Char(text, 23, '-')) ||
      !Digits(text, 24, 2, &zone_hours) || !Digits(text, 26, 2, &zone_minutes)) {
    return std::nullopt;
  }
  // The month is tested before DaysInMonth uses it. A leap second (60) and hour 24 are refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59 || zone_hours > 23 || zone_minutes > 59) {
    return std::nullopt;
  }
  // Local time is ahead of UTC for a positive zone, so the offset is subtracted:
  // 2026-03-01T09:30:00.000+0100 becomes 20513 * 86400 + 34200 - 3600 = 1772353800.
  const int64_t offset = (zone_hours * 3600 + zone_minutes * 60) * (text[23] == '-' ? -1 : 1);
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(whole) + millis / 1000.0;
}

// Gives an empty string when the date has no local form.
std::string formatNewsDate(double seconds) {
  std::tm local{};
  if (!LocalTime(seconds, &local)) return std::string();
  const double whole = std::floor(seconds);
  int millis = static_cast<int>(std::lround((seconds - whole) * 1000));
  // A fraction such as 0.9996 rounds to 1000, which would need a fourth digit; it is capped and
  // not carried into the seconds.
  if (millis > 999) millis = 999;
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[128];  // room for any value the fields can hold
  // The sign is printed apart from the magnitude: an offset of -12600 gives "-0330".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

std::optional<double> addLocalDays(double seconds, int days) {
  std::tm local{};
  if (!LocalTime(seconds, &local)) return std::nullopt;
  const double fraction = seconds - std::floor(seconds);
  // The day may leave the month's range; mktime normalises it, so January 32 becomes February 1.
  local.tm_mday += days;
  // The old daylight-saving flag may be wrong on the new day and would shift the time by an hour;
  // -1 lets mktime decide.
  local.tm_isdst = -1;
  errno = 0;
  const std::time_t moved = std::mktime(&local);
  // -1 is also the valid second before 1970, so only errno, cleared beforehand, marks a failure.
  if (moved == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<double>(moved) + fraction;
}

std::optional<CalendarMinute> localMinuteOf(double seconds) {
  std::tm local{};
  if (!LocalTime(seconds, &local)) return std::nullopt;
  const CalendarMinute fields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
  const std::optional<double> formed = dateOfLocalMinute(fields);
  if (!formed) return std::nullopt;
  // The fields are read back from the formed date, so the result is what the calendar made of
  // them.
  std::tm back{};
  if (!LocalTime(*formed, &back)) return std::nullopt;
  return CalendarMinute{back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min};
}

// Fields are not range-checked: mktime normalises them, so month 13 becomes January of the next
// year.
std::optional<double> dateOfLocalMinute(const CalendarMinute& minute) {
  std::tm local{};
  local.tm_year = minute.year - 1900;
  local.tm_mon = minute.month - 1;
  local.tm_mday = minute.day;
  local.tm_hour = minute.hour;
  local.tm_min = minute.minute;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  errno = 0;
  const std::time_t formed = std::mktime(&local);
  if (formed == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<double>(formed);
}

}  // namespace brevanto::desktop
