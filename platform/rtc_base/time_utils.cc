/*
 * Reads monotonic and wall-clock time in nanoseconds and cuts it down to coarser units. TimeNanos
 * and TimeUTCMicros first consult one process-wide clock pointer and fall back to clock_gettime
 * when it is null; SystemTimeNanos skips that pointer. The fake clock keeps a monotonic counter
 * plus an offset to UTC, so advancing the counter moves both of its times.
 */
#include "rtc_base/time_utils.h"

#include <time.h>

#include <atomic>

#include "rtc_base/thread.h"

namespace rtc {
namespace {

// Not owned: an installed clock must stay alive until another value replaces it here.
std::atomic<ClockInterface*> g_clock{nullptr};

int64_t ReadClock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNumNanosecsPerSec + ts.tv_nsec;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) { return g_clock.exchange(clock); }
ClockInterface* GetClockForTesting() { return g_clock.load(std::memory_order_relaxed); }

int64_t SystemTimeNanos() { return ReadClock(CLOCK_MONOTONIC); }

int64_t TimeNanos() {
  if (ClockInterface* clock = g_clock.load(std::memory_order_relaxed)) return clock->TimeNanos();
  return SystemTimeNanos();
}

// The division drops the remainder: 1999999 ns reads as 1999 us, and as 1 ms below.
int64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }
int64_t TimeMillis() { return TimeNanos() / kNumNanosecsPerMillisec; }

int64_t TimeUTCMicros() {
  if (ClockInterface* clock = g_clock.load(std::memory_order_relaxed))
    return clock->TimeUTCNanos() / kNumNanosecsPerMicrosec;
  return ReadClock(CLOCK_REALTIME) / kNumNanosecsPerMicrosec;
}

int64_t TimeUTCMillis() { return TimeUTCMicros() / kNumMicrosecsPerMillisec; }

FakeClock::FakeClock(int64_t start_ms, int64_t utc_start_ms)
    : nanos_(start_ms * kNumNanosecsPerMillisec),
      utc_offset_nanos_((utc_start_ms - start_ms) * kNumNanosecsPerMillisec) {}

int64_t FakeClock::TimeNanos() const {
  return std::atomic_ref<int64_t>(nanos_).load(std::memory_order_acquire);
}

int64_t FakeClock::TimeUTCNanos() const { return TimeNanos() + utc_offset_nanos_; }

void FakeClock::AdvanceTimeMicros(int64_t us) {
  // Time moves before the wake-up; a loop woken first could still read the old time and find
  // nothing due.
  std::atomic_ref<int64_t>(nanos_).fetch_add(us * kNumNanosecsPerMicrosec,
                                             std::memory_order_acq_rel);
  Thread::WakeAllForTesting();
}

void FakeClock::AdvanceTimeMillis(int64_t ms) { AdvanceTimeMicros(ms * kNumMicrosecsPerMillisec); }

void FakeClock::SetUTCMillis(int64_t utc_ms) {
  utc_offset_nanos_ = utc_ms * kNumNanosecsPerMillisec - TimeNanos();
}

ScopedFakeClock::ScopedFakeClock(int64_t start_ms, int64_t utc_start_ms)
    : FakeClock(start_ms, utc_start_ms), previous_(SetClockForTesting(this)) {}

// Puts back whatever clock was installed before, so nested scopes must end in reverse order of
// their creation.
ScopedFakeClock::~ScopedFakeClock() { SetClockForTesting(previous_); }

}  // namespace rtc
