#ifndef APP_HOSTBRIDGE_NOTICES_H_
#define APP_HOSTBRIDGE_NOTICES_H_

#include <cstdint>
#include <optional>
#include <string>

// Notices the engine raises for the process that hosts it: each posts a named notification
// on the process's notification center, with its texts as the compact JSON text of an
// object ("message", "type", ...; "redirected" is a number 0 or 1), or the empty text when
// there are none. User-facing texts are translated with the English text as the key (the
// key itself when there is no translation). They run on the calling thread; a null text
// counts as empty.

namespace brevanto {

inline constexpr char kDaemonReadyNotification[] = "daemonReady";
// The engine cannot serve its local API (its port cannot be bound) and ends; the object is
// the reason.
inline constexpr char kDaemonStartFailedNotification[] = "daemonStartFailed";
inline constexpr char kRemoteNotification[] = "remoteNotification";
inline constexpr char kUserMessageNotification[] = "userMessage";
inline constexpr char kShowCaptivePortalNotification[] = "showCaptivePortalMessage";
inline constexpr char kClearCaptivePortalNotification[] = "clearCaptivePortalNotifications";
inline constexpr char kShowStreamingBypassNotification[] = "showStreamingBypassMessage";
inline constexpr char kSafeBrowsingBlockNotification[] = "safeBrowsingBlock";

// The names above that carry a notice to the user (not "daemonReady").
inline constexpr const char* kUserNoticeNames[] = {kRemoteNotification,
                                                   kUserMessageNotification,
                                                   kShowCaptivePortalNotification,
                                                   kClearCaptivePortalNotification,
                                                   kShowStreamingBypassNotification,
                                                   kSafeBrowsingBlockNotification};

// The standard user-defaults key of the last 100 % budget notice, in the date form
// "E, d MMM yyyy HH:mm:ss Z" (C locale, local time zone).
inline constexpr char kLastShownBudgetDateKey[] = "lastShownBudgetDate";
// The 100 % budget notice is shown at most once in this many minutes.
inline constexpr int kFullBudgetNoticeMinutes = 720;

// "remoteNotification" {"message", "type"}.
void sendPushNotificationFromCString(const char* message, const char* type);
// The same with the empty type.
void sendPushNotification(const char* message);
// "You have hit one of the data caps you set", type "adapterOverLimit".
void sendPushNotificationOverLimit();
void sendOverLimitNotification();
// The data-limit notice of an adapter: `usage` is the JSON object {"usage", "max",
// "usageDaily", "maxDaily", "boostDaily"} in bytes (missing or non-numeric members count as
// 0). Posts at most one of: monthly limit reached, daily reached, daily at 75 %, monthly at
// 75 %; nothing when no limit applies.
void sendPushNotificationForLimits(const char* adapter, const char* usage);
void checkForDailyLimits(const std::string& adapter, const std::string& usage);
// The budget notice for a level ending in "50", "75" or "100" (the share used in percent);
// other levels post nothing. The 100 % notice is posted at most once in 12 hours, counted
// from its last post.
void sendPushNotificationForMonthlyBudget(const char* level);
void checkForMonthlyBudgetUse(const std::string& level);
// True when `date` (in the stored date form) lies at least `minutes` in the past; false
// without a date or with one that does not parse.
bool timeExpiredSinceLastCheck(const char* date, float minutes);
// "userMessage" {"message"}.
void sendPushNotificationForUserMessage(const char* text);
// "showCaptivePortalMessage" {"message"}.
void sendCaptivePortalNotification(const char* message);
void sendCaptivePortalLocalNotification(const char* message);
// "clearCaptivePortalNotifications", no object.
void clearCaptivePortalNotifications();
void clearCaptivePortalLocalNotification();
// "showStreamingBypassMessage" {"title"}.
void sendStreamingByPassNotification(const char* title);
void sendStreamingByPassLocalNotification(const char* title);
// "safeBrowsingBlock" {"host", "redirected": 0 or 1}.
void sendSafeBrowsingBlockPassNotification(const char* host, bool redirected);
void sendSafeBrowsingBlockPassLocalNotification(const char* host, bool redirected);
void sendUserMessageLocalNotification(const char* text);
// "daemonReady", no object.
void signalDaemonIsReady();
// Posts "daemonStartFailed" with `reason`.
void signalDaemonStartFailed(const std::string& reason);
void signalDaemonReady();

// A byte count in decimal units: "N bytes" below 1000, then whole KB, MB with one decimal,
// GB and TB with two, trailing zeros trimmed ("1 GB", "1.5 MB").
std::string formatByteCount(uint64_t bytes);
// A time in the stored date form, and back (nullopt when the text does not parse).
std::string formatNoticeDate(int64_t seconds_since_1970);
std::optional<int64_t> parseNoticeDate(const std::string& text);

}  // namespace brevanto

#endif  // APP_HOSTBRIDGE_NOTICES_H_
