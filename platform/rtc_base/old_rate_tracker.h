#ifndef PLATFORM_RTC_BASE_OLD_RATE_TRACKER_H_
#define PLATFORM_RTC_BASE_OLD_RATE_TRACKER_H_

#include <cstdint>

namespace rtc {

// Counts units (bytes or packets) and turns them into a units-per-second rate, recomputed at
// most once a second from the units counted since the previous computation. Not locked: one
// thread owns an instance.
class OldRateTracker {
 public:
  OldRateTracker() = default;
  virtual ~OldRateTracker() = default;
  OldRateTracker(const OldRateTracker&) = delete;
  OldRateTracker& operator=(const OldRateTracker&) = delete;

  virtual uint64_t total_units() const { return total_units_; }
  // Starts the tracker on its first call (and returns 0); afterwards recomputes the rate when
  // a second or more has passed and returns it.
  virtual uint64_t units_second();
  // The last computed rate.
  virtual uint64_t current_units_second() const { return units_second_; }
  // Adds units; the first units start the measuring interval.
  virtual void Update(uint64_t units);
  virtual void Reset();

 protected:
  static constexpr uint32_t kNotStarted = 0xFFFFFFFF;

  // Monotonic milliseconds, low 32 bits.
  virtual uint32_t Time() const;
  // With at least 1000 ms since the last computation: rate = units since then x 1000 /
  // elapsed ms, rounded half away from zero.
  virtual void InternalRateCalc(uint32_t now);
  // Stores the rate over the `elapsed_ms` (not 0) that end at `now` and starts the next interval.
  void StoreRate(uint32_t now, uint32_t elapsed_ms);

  uint64_t total_units_ = 0;
  uint64_t units_second_ = 0;
  uint32_t last_time_ = kNotStarted;
  uint64_t last_units_ = 0;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_OLD_RATE_TRACKER_H_
