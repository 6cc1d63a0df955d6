#include "base/timefunc.h"

#include <time.h>

#include <cstdio>

#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

// A wall-clock reading split like a timeval.
struct WallTime {
  int64_t seconds;
  int64_t microseconds;  // 0 to 999999
};

WallTime SplitWallTime(int64_t us) {
  int64_t seconds = us / rtc::kNumMicrosecsPerSec;
  int64_t micros = us % rtc::kNumMicrosecsPerSec;
  if (micros < 0) {  // before 1970: keep the fraction positive, as a timeval does
    micros += rtc::kNumMicrosecsPerSec;
    --seconds;
  }
  return {seconds, micros};
}

WallTime ReadWallTime() { return SplitWallTime(rtc::TimeUTCMicros()); }

// Seconds x 1000 + microseconds / 1000 in 32-bit arithmetic: the low bits equal those of the
// exact millisecond count.
uint32_t LatencyMillis32() {
  const WallTime now = ReadWallTime();
  return static_cast<uint32_t>(now.seconds) * 1000u + static_cast<uint32_t>(now.microseconds / 1000);
}

bool BreakDown(time_t t, bool utc, tm* fields) {
  return (utc ? gmtime_r(&t, fields) : localtime_r(&t, fields)) != nullptr;
}

thread_local int64_t cached_time_sample = 0;

}  // namespace

uint16_t LatencyClock() { return static_cast<uint16_t>(LatencyMillis32()); }
uint32_t LatencyClock32() { return LatencyMillis32(); }

int64_t ClockTime64() { return rtc::TimeUTCMicros() / rtc::kNumMicrosecsPerMillisec; }
int64_t SystemBootTimeMs() { return ClockTime64(); }
uint32_t ClockTime() { return static_cast<uint32_t>(ClockTime64()); }
uint16_t ClockTime16() { return static_cast<uint16_t>(ClockTime64()); }
int64_t TimeUTCSeconds() { return ReadWallTime().seconds; }
uint32_t TimeUTCSeconds32() { return static_cast<uint32_t>(TimeUTCSeconds()); }

int64_t ProcessTime() { return rtc::TimeMillis(); }
int64_t ProcessTime64() { return rtc::TimeMillis(); }
uint32_t ProcessTime32() { return static_cast<uint32_t>(rtc::TimeMillis()); }
uint16_t ProcessTime16() { return static_cast<uint16_t>(rtc::TimeMillis()); }

uint64_t ContinuousTimeMs() {
  if (rtc::GetClockForTesting()) return static_cast<uint64_t>(rtc::TimeMillis());
  timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t CachedTimeMillis::Sample() {
  if (cached_time_sample == 0) cached_time_sample = rtc::TimeMillis();
  return cached_time_sample;
}

void CachedTimeMillis::Reset() { cached_time_sample = 0; }

std::string TimeUTCISO8601() { return TimeUTCISO8601At(rtc::TimeUTCMicros()); }

std::string TimeUTCISO8601At(int64_t utc_micros) {
  const WallTime now = SplitWallTime(utc_micros);
  tm fields;
  if (!BreakDown(static_cast<time_t>(now.seconds), true, &fields)) return std::string();
  char seconds[32] = {};
  // The last byte stays a terminator whatever strftime writes.
  if (strftime(seconds, sizeof(seconds) - 1, "%FT%T.", &fields) == 0) return std::string();
  char millis[8];
  std::snprintf(millis, sizeof(millis), "%.3dZ", static_cast<int>(now.microseconds / 1000));
  return std::string(seconds) + millis;
}

std::string GetUTCDateString() { return GetUTCDateStringAt(rtc::TimeUTCMicros()); }

std::string GetUTCDateStringAt(int64_t utc_micros) {
  tm fields;
  if (!BreakDown(static_cast<time_t>(SplitWallTime(utc_micros).seconds), true, &fields)) return std::string();
  char text[32];
  const size_t n = strftime(text, sizeof(text), "%m%d%y", &fields);
  return std::string(text, n);
}

std::string GetTimeFormattedString(const std::string& pattern, bool utc) {
  tm fields;
  if (!BreakDown(static_cast<time_t>(TimeUTCSeconds()), utc, &fields)) return std::string();
  char text[256];
  const size_t n = strftime(text, sizeof(text), pattern.c_str(), &fields);
  return std::string(text, n);
}

int32_t GetTimezoneHoursOffset() {
  const time_t now = static_cast<time_t>(TimeUTCSeconds());
  tm utc;
  tm local;
  if (!BreakDown(now, true, &utc) || !BreakDown(now, false, &local)) return 0;
  const int32_t hours = local.tm_hour - utc.tm_hour;
  if (local.tm_yday == utc.tm_yday) return hours;
  const bool local_earlier =
      local.tm_year < utc.tm_year || (local.tm_year == utc.tm_year && local.tm_yday < utc.tm_yday);
  return local_earlier ? hours - 24 : hours + 24;
}

int64_t UTCTimeStringToEpoch(const std::string& text) {
  tm fields = {};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields) == nullptr) return 0;
  return static_cast<int64_t>(timegm(&fields));
}

}  // namespace brevanto
