#ifndef DESKTOP_NEWS_NEWS_DATE_H_
#define DESKTOP_NEWS_NEWS_DATE_H_

#include <optional>
#include <string>

// The date texts of the news feed and the weekly statistics, "yyyy-MM-dd'T'HH:mm:ss.SSSZ"
// (2026-03-01T09:30:00.000+0100), and the local-calendar arithmetic done on them. Dates are
// seconds since 1970. Any thread; the calendar is the process's local time zone.
namespace brevanto::desktop {

// Reads a date text: all fields present, three digits of milliseconds and a zone of the form
// +hhmm or -hhmm; anything else (no milliseconds, no zone, "Z", out-of-range fields, trailing
// text) gives nullopt.
std::optional<double> parseNewsDate(const std::string& text);
// Writes a date in that form, in local time with the local offset.
std::string formatNewsDate(double seconds);

// `seconds` moved by `days` local calendar days, keeping the local time of day (so a day
// across a daylight-saving change is 23 or 25 hours long); nullopt when the calendar cannot
// form the result.
std::optional<double> addLocalDays(double seconds, int days);

// The local calendar fields of a date down to the minute.
struct CalendarMinute {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;

  bool operator==(const CalendarMinute&) const = default;
};

// The local year, month, day, hour and minute of `seconds`, after forming a date from them
// (which moves a minute inside a daylight-saving gap on); nullopt when that fails.
std::optional<CalendarMinute> localMinuteOf(double seconds);
// The date at the start of that local minute; nullopt when the calendar cannot form it.
std::optional<double> dateOfLocalMinute(const CalendarMinute& minute);

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_DATE_H_
