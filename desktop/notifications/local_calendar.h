#ifndef DESKTOP_NOTIFICATIONS_LOCAL_CALENDAR_H_
#define DESKTOP_NOTIFICATIONS_LOCAL_CALENDAR_H_

#include <optional>
#include <string>

#include "desktop/notifications/user_notification_center.h"

// Local-time arithmetic of the notification code, in the process's time zone. Times are
// seconds since 1970.
namespace brevanto::desktop::local_calendar {

// The start of the local minute; nullopt when the components name no such minute (out of
// range, or a day the month does not have).
std::optional<double> startOfMinute(const DateComponents& components);
// The local minute that holds `time`.
std::optional<DateComponents> componentsOf(double time);
// `time` plus `days` calendar days at the same local time of day; nullopt when the result
// cannot be represented.
std::optional<double> addingDays(double time, int days);
// "MM-dd-yyyy, h:mm a" with the calendar year and "AM"/"PM", e.g. "12-30-2024, 2:05 PM".
std::string listingText(double time);

}  // namespace brevanto::desktop::local_calendar

#endif  // DESKTOP_NOTIFICATIONS_LOCAL_CALENDAR_H_
