#ifndef BASE_SYNCHRONIZEDRATETRACKER_H_
#define BASE_SYNCHRONIZEDRATETRACKER_H_

#include <cstdint>

#include "rtc_base/old_rate_tracker.h"

namespace brevanto {

// A rate tracker whose rate is recomputed for every live instance at once, by one call of
// UpdateRates with one time stamp, so that the rates of many counters cover the same
// interval. Every instance is in a process-wide registry guarded by the registry lock.
// A plain instance is fed and read on the thread that calls UpdateRates.
class SynchronizedRateTracker : public rtc::OldRateTracker {
 public:
  SynchronizedRateTracker();
  ~SynchronizedRateTracker() override;

  // The rate of the last UpdateRates; never recomputes.
  uint64_t units_second() override;
  // Only counts; the interval starts at the first UpdateRates.
  void Update(uint64_t units) override;

  // Under the registry lock: starts every registered tracker not yet started (at `now`) and
  // recomputes the rate of the others. `now` is ProcessTime32.
  static void UpdateRates(uint32_t now);
  // The same for this tracker alone, without the lock.
  void UpdateRate(uint32_t now);

 protected:
  // As the base, with the elapsed time as an unsigned 32-bit difference.
  void InternalRateCalc(uint32_t now) override;
};

// A synchronized tracker for counters fed and read from several threads: every operation
// holds the registry lock, so none sees a recomputation half done.
class ThreadSafeSynchronizedRateTracker : public SynchronizedRateTracker {
 public:
  ThreadSafeSynchronizedRateTracker() = default;
  ~ThreadSafeSynchronizedRateTracker() override = default;

  uint64_t total_units() const override;
  uint64_t units_second() override;
  uint64_t current_units_second() const override;
  void Update(uint64_t units) override;
  void Reset() override;
};

}  // namespace brevanto

#endif  // BASE_SYNCHRONIZEDRATETRACKER_H_
