// Notices the engine raises for its host: data limits, budget, captive portals, streaming
// bypass, blocked sites and readiness.

#include "app/hostbridge/notices.h"

#include <json/value.h>
#include <json/writer.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

#include "app/hostbridge/paths.h"
#include "base/jsonutil.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "localization/translator.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// The English texts are also the lookup keys of Localized, so rewording one loses its translation
// until the translations carry the new key.
constexpr char kOverLimitText[] = "You have hit one of the data caps you set";
constexpr char kOverLimitType[] = "adapterOverLimit";
constexpr char kBudgetShareText[] = "You have reached %@ of your monthly budget.";
constexpr char kBudgetUsedUpText[] = "You\u2019ve used up all your free Brevanto Data";

// Indexed like tm_mon, from 0 for January. parseNoticeDate compares and skips exactly three
// letters, so each name must keep that length.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

void Post(const char* name, const Json::Value& object) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  foundation::NotificationCenter::Default().Post(name, Json::writeString(writer, object));
}

// The English text is the key; without a translation the key itself.
std::string Localized(const std::string& english) {
  // "Wifi" is looked up as "{{Wifi}}". Getting the key back unchanged means there is no
  // translation, and the text without braces is returned.
  const std::string key = "{{" + english + "}}";
  const std::string translated = localization::translate(key);
  return translated == key ? english : translated;
}

// Puts `args` in place of each "%@", in order, and "%" in place of "%%".
std::string FormatText(const std::string& format, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        // A "%@" beyond the last argument disappears, and surplus arguments are ignored. Inserted
        // text is not scanned again, so a "%" inside an argument stays as it is.
        if (next != args.end()) out += *next++;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// A byte count of the usage document; anything but a non-negative number counts as 0.
uint64_t Bytes(const Json::Value& document, const char* key) {
  const Json::Value& value = document[key];
  // Whole numbers from 0 up to the 64-bit limit end here. jsoncpp's isDouble also holds for
  // integers, so a negative integer reaches the branch below and gives 0.
  if (value.isUInt64()) return value.asUInt64();
  if (value.isDouble()) {
    const double number = value.asDouble();
    if (!(number > 0)) return 0;
    // As a double the literal is 2^64, the first value that does not fit; casting it or anything
    // larger would be undefined. 1e20 gives UINT64_MAX and 1500.7 gives 1500.
    return number >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(number);
  }
  return 0;
}

locale_t CLocale() {
  // Created once and kept for the life of the process. The "C" locale fixes English day and month
  // names whatever the user's language, and kMonthNames relies on that when a stored date is read
  // back.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

int64_t NowSeconds() { return rtc::TimeUTCMicros() / 1000000; }

// Reads a decimal number of `min_digits` to `max_digits` at `*p`.
bool ReadNumber(const char** p, int min_digits, int max_digits, int* out) {
  // Stops after `max_digits`, so "20261" read as four digits gives 2026 and leaves the "1" for the
  // next step to refuse. On failure `*p` may already have moved, so callers give up instead of
  // trying another form.
  int digits = 0;
  int value = 0;
  while (digits < max_digits && **p >= '0' && **p <= '9') {
    value = value * 10 + (**p - '0');
    ++*p;
    ++digits;
  }
  *out = value;
  return digits >= min_digits;
}

bool ReadText(const char** p, const char* text) {
  const size_t length = std::strlen(text);
  // strncmp stops at the terminator, so a text shorter than expected is not read past its end;
  // `*p` moves only on a match.
  if (std::strncmp(*p, text, length) != 0) return false;
  *p += length;
  return true;
}

}  // namespace

void sendPushNotificationFromCString(const char* message, const char* type) {
  RTC_LOG(LS_INFO) << "Posting notification: Message: " << Text(message) << ", AlertType:" << Text(type);
  Json::Value object(Json::objectValue);
  object["message"] = Text(message);
  object["type"] = Text(type);
  Post(kRemoteNotification, object);
}

void sendPushNotification(const char* message) { sendPushNotificationFromCString(message, ""); }

void sendPushNotificationOverLimit() {
  sendPushNotificationFromCString(Localized(kOverLimitText).c_str(), kOverLimitType);
}

void sendOverLimitNotification() { sendPushNotificationOverLimit(); }

void sendPushNotificationForLimits(const char* adapter, const char* usage) {
  checkForDailyLimits(Text(adapter), Text(usage));
}

void checkForDailyLimits(const std::string& adapter, const std::string& usage) {
  if (adapter.empty() || usage.empty()) return;
  Json::Value document;
  // Unusable text becomes an empty object: the counts are then 0, no limit applies and no notice
  // is sent. The replacement is needed because looking up a key in a JSON array or string is an
  // error in jsoncpp.
  if (ParseJsonBounded(usage, JsonParseLimits{}, &document) != JsonParseResult::kOk || !document.isObject()) {
    document = Json::Value(Json::objectValue);
  }
  const uint64_t used = Bytes(document, "usage");
  const uint64_t max = Bytes(document, "max");
  const uint64_t used_daily = Bytes(document, "usageDaily");
  const uint64_t max_daily = Bytes(document, "maxDaily");
  const uint64_t boost_daily = Bytes(document, "boostDaily");
  // The allowance saturates rather than wrap.
  const uint64_t allowance = max_daily > UINT64_MAX - boost_daily ? UINT64_MAX : max_daily + boost_daily;

  // A maximum of 0 means no limit, which also keeps "0 used of 0" from counting as reached.
  const bool monthly_reached = max > 0 && used >= max;
  const bool monthly_75 = max > 0 && !monthly_reached && static_cast<double>(used) >= 0.75 * static_cast<double>(max);
  // maxDaily alone decides whether there is a daily limit; a boost only raises it. With maxDaily
  // 500 and boostDaily 200 the allowance is 700, so the 75% notice starts at 525 and the limit is
  // reached at 700.
  const bool daily_reached = max_daily > 0 && used_daily >= allowance;
  const bool daily_75 =
      max_daily > 0 && !daily_reached && static_cast<double>(used_daily) >= 0.75 * static_cast<double>(allowance);

  const std::string label = Localized(adapter);
  const std::string monthly_limit = formatByteCount(max);
  const std::string daily_limit = formatByteCount(allowance);
  std::string type;
  std::string message;
  // At most one notice goes out per call. Reached limits come before the 75% ones, so a reached
  // daily limit wins over a month at 80%; when both stand at 75% the daily one is sent.
  if (monthly_reached) {
    // The type begins with the translated label, so a receiver that has to recognize it in every
    // language must go by its ending.
    type = label + "monthlyLimitReached";
    message = FormatText(Localized("%@ has reached its monthly data limit of %@"), {label, monthly_limit});
    RTC_LOG(LS_INFO) << "Type is: " << type;
  } else if (daily_reached) {
    type = label + "dailyLimitReached";
    message = FormatText(Localized("%@ has reached its daily data limit of %@"), {label, daily_limit});
  } else if (daily_75) {
    type = label + "dailyLimit75Reached";
    message = FormatText(Localized("%@ has used 75%% of its daily data limit of %@"), {label, daily_limit});
  } else if (monthly_75) {
    type = label + "monthlyLimit75Reached";
    message = FormatText(Localized("%@ has used 75%% of its monthly data limit of %@"), {label, monthly_limit});
  } else {
    return;
  }
  sendPushNotificationFromCString(message.c_str(), type.c_str());
}

void sendPushNotificationForMonthlyBudget(const char* level) { checkForMonthlyBudgetUse(Text(level)); }

void checkForMonthlyBudgetUse(const std::string& level) {
  auto ends_with = [&level](const char* end) {
    // Only the ending counts, so a level may carry text before its number. None of the three
    // endings is the end of another, so the order of the tests does not matter.
    const size_t length = std::strlen(end);
    return level.size() >= length && level.compare(level.size() - length, length, end) == 0;
  };
  if (level.empty()) return;
  if (ends_with("50")) {
    sendPushNotificationFromCString(FormatText(Localized(kBudgetShareText), {"50%"}).c_str(), "monthly50Budget");
  } else if (ends_with("75")) {
    sendPushNotificationFromCString(FormatText(Localized(kBudgetShareText), {"75%"}).c_str(), "monthly75Budget");
  } else if (ends_with("100")) {
    const std::shared_ptr<foundation::DefaultsStore> store = standardDefaults();
    const std::optional<std::string> last = store->getString(kLastShownBudgetDateKey);
    // Held back only when the stored date is readable and recent. timeExpiredSinceLastCheck
    // answers false for an unreadable date too, so without the parseNoticeDate test a damaged
    // entry would silence the notice for good.
    if (last && !timeExpiredSinceLastCheck(last->c_str(), kFullBudgetNoticeMinutes) && parseNoticeDate(*last)) {
      RTC_LOG(LS_INFO) << "Budget notice shown at " << *last << ", not showing it again yet";
      return;
    }
    // Counted from the last post, so the notice stays limited after its first 12 hours.
    if (!store->setString(kLastShownBudgetDateKey, formatNoticeDate(NowSeconds()))) {
      // The notice is still sent; the next full-budget call then finds the old date or none and
      // may post again.
      RTC_LOG(LS_WARNING) << "Cannot store " << kLastShownBudgetDateKey;
    }
    sendPushNotificationFromCString(Localized(kBudgetUsedUpText).c_str(), "monthlyBudget");
  }
}

bool timeExpiredSinceLastCheck(const char* date, float minutes) {
  if (!date || !date[0]) {
    char line[128];
    std::snprintf(line, sizeof(line), "Notification has not exceeded %f. Current time is %lld", minutes,
                  static_cast<long long>(NowSeconds()));
    RTC_LOG(LS_INFO) << line;
    return false;
  }
  const std::optional<int64_t> then = parseNoticeDate(date);
  // False covers an unreadable date as well as a recent one, so a caller that must tell them apart
  // has to parse the date itself.
  if (!then) return false;
  // The limit itself counts as expired: 720 minutes are over at 43200 seconds. A stored date in
  // the future gives a negative age, which stays unexpired for a positive `minutes`.
  return static_cast<double>(NowSeconds() - *then) >= static_cast<double>(minutes) * 60.0;
}

void sendPushNotificationForUserMessage(const char* text) {
  Json::Value object(Json::objectValue);
  object["message"] = Text(text);
  Post(kUserMessageNotification, object);
}

void sendCaptivePortalNotification(const char* message) {
  Json::Value object(Json::objectValue);
  object["message"] = Text(message);
  Post(kShowCaptivePortalNotification, object);
}

void sendCaptivePortalLocalNotification(const char* message) { sendCaptivePortalNotification(message); }

void clearCaptivePortalNotifications() {
  foundation::NotificationCenter::Default().Post(kClearCaptivePortalNotification);
}

void clearCaptivePortalLocalNotification() { clearCaptivePortalNotifications(); }

void sendStreamingByPassNotification(const char* title) {
  Json::Value object(Json::objectValue);
  object["title"] = Text(title);
  Post(kShowStreamingBypassNotification, object);
}

void sendStreamingByPassLocalNotification(const char* title) { sendStreamingByPassNotification(title); }

void sendSafeBrowsingBlockPassNotification(const char* host, bool redirected) {
  Json::Value object(Json::objectValue);
  object["host"] = Text(host);
  // Sent as the number 1 or 0, not as a JSON boolean.
  object["redirected"] = redirected ? 1 : 0;
  Post(kSafeBrowsingBlockNotification, object);
}

void sendSafeBrowsingBlockPassLocalNotification(const char* host, bool redirected) {
  sendSafeBrowsingBlockPassNotification(host, redirected);
}

void sendUserMessageLocalNotification(const char* text) { sendPushNotificationForUserMessage(text); }

void signalDaemonIsReady() { foundation::NotificationCenter::Default().Post(kDaemonReadyNotification); }

void signalDaemonStartFailed(const std::string& reason) {
  // The reason is posted as plain text, not wrapped in a JSON object as the notices going through
  // Post are.
  foundation::NotificationCenter::Default().Post(kDaemonStartFailedNotification, reason);
}

void signalDaemonReady() { signalDaemonIsReady(); }

std::string formatByteCount(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  struct Unit {
    const char* name;
    double size;
    int decimals;
  };
  // Units are powers of 1000, and larger ones show more decimals. TB is the last, so bigger counts
  // stay in TB with a growing number.
  static constexpr Unit kUnits[] = {{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}};
  const double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && value >= kUnits[unit + 1].size) ++unit;
  // Rounding may reach the next unit (999.96 MB is 1 GB).
  double scaled = value / kUnits[unit].size;
  const double step = std::pow(10.0, kUnits[unit].decimals);
  // Tests the number as it will be printed. 999600 bytes are 999.6 KB, which rounds to 1000
  // without decimals, so the unit moves to MB and the text becomes "1 MB".
  if (unit + 1 < std::size(kUnits) && std::round(scaled * step) / step >= 1000.0) {
    ++unit;
    scaled = value / kUnits[unit].size;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", kUnits[unit].decimals, scaled);
  std::string number(text);
  // Zeros are stripped only after a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
  // while "500" KB must keep its zeros.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit].name;
}

// Writes the form parseNoticeDate reads, with the local offset included, so a stored date keeps
// its meaning when the time zone changes. Returns the empty text when the time cannot be
// converted, which parseNoticeDate refuses.
std::string formatNoticeDate(int64_t seconds_since_1970) {
  const time_t when = static_cast<time_t>(seconds_since_1970);
  struct tm local = {};
  char text[64];
  if (!localtime_r(&when, &local) ||
      strftime_l(text, sizeof(text), "%a, %-d %b %Y %H:%M:%S %z", &local, CLocale()) == 0) {
    return std::string();
  }
  return text;
}

std::optional<int64_t> parseNoticeDate(const std::string& text) {
  // "Thu, 1 Jan 2026 13:05:00 +0100"; the day name is not checked.
  const char* p = text.c_str();
  const char* comma = std::strchr(p, ',');
  if (!comma) return std::nullopt;
  p = comma + 1;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone_hours = 0, zone_minutes = 0;
  if (!ReadText(&p, " ") || !ReadNumber(&p, 1, 2, &day) || !ReadText(&p, " ")) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    // Only three letters are compared; a longer name such as "June" is refused afterwards, when a
    // space is expected where the "e" stands.
    if (std::strncmp(p, kMonthNames[i], 3) == 0) month = i;
  }
  if (month < 0) return std::nullopt;
  p += 3;
  if (!ReadText(&p, " ") || !ReadNumber(&p, 4, 4, &year) || !ReadText(&p, " ") || !ReadNumber(&p, 2, 2, &hour) ||
      !ReadText(&p, ":") || !ReadNumber(&p, 2, 2, &minute) || !ReadText(&p, ":") || !ReadNumber(&p, 2, 2, &second) ||
      !ReadText(&p, " ")) {
    return std::nullopt;
  }
  const char sign = *p;
  if (sign != '+' && sign != '-') return std::nullopt;
  ++p;
  // The offset must end the text, so anything after it is refused.
  if (!ReadNumber(&p, 2, 2, &zone_hours) || !ReadNumber(&p, 2, 2, &zone_minutes) || *p != '\0') return std::nullopt;
  // Checked here because timegm does not refuse such fields but carries them over: 32 January
  // would quietly become 1 February. Second 60 is let through for leap seconds.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || zone_minutes > 59) return std::nullopt;
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm treats the fields as UTC although they are the clock time of the written zone, so the
  // result is still off by the zone's offset.
  const time_t local_seconds = timegm(&utc);
  const int64_t offset = (zone_hours * 60 + zone_minutes) * 60;
  // A zone with "+" is ahead of UTC, so its offset is taken off: 13:05 +0100 is 12:05 UTC, 3600
  // seconds less. With -0500, 18000 seconds are added.
  return static_cast<int64_t>(local_seconds) - (sign == '+' ? offset : -offset);
}

}  // namespace brevanto
