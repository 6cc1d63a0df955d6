#ifndef BASE_TIMEFUNC_H_
#define BASE_TIMEFUNC_H_

// The engine's clocks and its few fixed time texts. Every reading goes through the platform
// clock (rtc::TimeMillis for the monotonic clock, rtc::TimeUTCMicros for the wall clock), so
// a test clock installed with rtc::ScopedFakeClock drives them all; without one they read
// the system clocks. No state of their own; safe on any thread.

#include <cstdint>
#include <string>

namespace brevanto {

// ---- Wall clock (UTC, since the Unix epoch).

// Milliseconds, low 16 bits (seconds x 1000 + microseconds / 1000 in 32-bit arithmetic).
// Stamped into tunnel headers and compared by the peer: differences are taken mod 65536.
uint16_t LatencyClock();
// The same time base, low 32 bits.
uint32_t LatencyClock32();
// Milliseconds, low 32 bits.
uint32_t ClockTime();
// Milliseconds, low 16 bits.
uint16_t ClockTime16();
// Milliseconds, microseconds / 1000 truncated toward zero.
int64_t ClockTime64();
// The same value under the name its callers use.
int64_t SystemBootTimeMs();
// Whole seconds.
int64_t TimeUTCSeconds();
// Whole seconds, low 32 bits.
uint32_t TimeUTCSeconds32();

// ---- Monotonic clock (does not advance while the computer sleeps), milliseconds.

int64_t ProcessTime();
int64_t ProcessTime64();
uint32_t ProcessTime32();
uint16_t ProcessTime16();

// Milliseconds since boot, counting time asleep (CLOCK_BOOTTIME); 0 when the clock can't be
// read. Under a test clock, the test clock's monotonic time (a test clock does not sleep).
uint64_t ContinuousTimeMs();

// One monotonic reading shared by everything a thread does for one event: Sample() takes
// rtc::TimeMillis when the thread's sample is 0 and keeps it; Reset() makes the next Sample()
// take a fresh reading. Event handlers reset it when they start.
class CachedTimeMillis {
 public:
  static int64_t Sample();
  static void Reset();
};

// ---- Texts.

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters).
std::string TimeUTCISO8601();
// The current UTC date as "MMDDYY".
std::string GetUTCDateString();
// The same two texts for a given wall-clock reading (microseconds since the epoch), so that
// texts taken together agree even when the day changes between two readings.
std::string TimeUTCISO8601At(int64_t utc_micros);
std::string GetUTCDateStringAt(int64_t utc_micros);
// The current time (UTC when `utc`, else local) formatted with the strftime pattern; empty
// when the time can't be broken down or the result is empty or longer than 255 characters.
std::string GetTimeFormattedString(const std::string& pattern, bool utc);
// Local time minus UTC in whole hours (minutes ignored); 0 when the time can't be broken down.
int32_t GetTimezoneHoursOffset();
// Seconds since the epoch of a text that begins "YYYY-MM-DDTHH:MM:SS", read as UTC; anything
// after the seconds is ignored. 0 for text that does not parse.
int64_t UTCTimeStringToEpoch(const std::string& text);

}  // namespace brevanto

#endif  // BASE_TIMEFUNC_H_
