#ifndef PLATFORM_RTC_BASE_TIME_UTILS_H_
#define PLATFORM_RTC_BASE_TIME_UTILS_H_

#include <cstdint>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// A source of time that tests can substitute for the system clocks.
class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  // Monotonic time.
  virtual int64_t TimeNanos() const = 0;
  // Wall-clock time since the Unix epoch (UTC).
  virtual int64_t TimeUTCNanos() const = 0;
};

// Replaces the clock of every time function below; nullptr restores the system clocks.
// Returns the previous clock. Not meant to be switched while other threads read time.
ClockInterface* SetClockForTesting(ClockInterface* clock);
ClockInterface* GetClockForTesting();

// Monotonic clock.
int64_t SystemTimeNanos();
int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();

// The time `elapsed` milliseconds from now, on the TimeMillis clock.
inline int64_t TimeAfter(int64_t elapsed) { return TimeMillis() + elapsed; }

// later - earlier.
inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }
inline int32_t TimeDiff32(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}
inline int64_t TimeSince(int64_t earlier) { return TimeMillis() - earlier; }
inline int64_t TimeUntil(int64_t later) { return later - TimeMillis(); }

// Wall clock (UTC), since the Unix epoch.
int64_t TimeUTCMicros();
int64_t TimeUTCMillis();

// A clock that only moves when told to. Advancing it wakes every message-loop thread so
// that delayed messages that became due are dispatched.
class FakeClock : public ClockInterface {
 public:
  // Monotonic time starts at `start_ms`; the wall clock at `utc_start_ms`.
  explicit FakeClock(int64_t start_ms = 1000000, int64_t utc_start_ms = 1767225600000 /* 2026-01-01 */);

  int64_t TimeNanos() const override;
  int64_t TimeUTCNanos() const override;

  void AdvanceTimeMillis(int64_t ms);
  void AdvanceTimeMicros(int64_t us);
  // Sets the wall clock only; the monotonic clock keeps its value.
  void SetUTCMillis(int64_t utc_ms);

 private:
  mutable std::int64_t nanos_;
  std::int64_t utc_offset_nanos_;
};

// Installs a FakeClock for the lifetime of the scope.
class ScopedFakeClock : public FakeClock {
 public:
  explicit ScopedFakeClock(int64_t start_ms = 1000000, int64_t utc_start_ms = 1767225600000);
  ~ScopedFakeClock() override;
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

 private:
  ClockInterface* previous_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_TIME_UTILS_H_
