#include "rtc_base/old_rate_tracker.h"

#include <cmath>

#include "rtc_base/time_utils.h"

namespace rtc {

uint64_t OldRateTracker::units_second() {
  const uint32_t now = Time();
  if (last_time_ == kNotStarted) {
    last_time_ = now;
    last_units_ = total_units_;
  } else {
    InternalRateCalc(now);
  }
  return units_second_;
}

void OldRateTracker::Update(uint64_t units) {
  if (last_time_ == kNotStarted) last_time_ = Time();
  total_units_ += units;
}

void OldRateTracker::Reset() {
  total_units_ = 0;
  units_second_ = 0;
  last_time_ = kNotStarted;
  last_units_ = 0;
}

uint32_t OldRateTracker::Time() const { return static_cast<uint32_t>(TimeMillis()); }

void OldRateTracker::InternalRateCalc(uint32_t now) {
  const int32_t elapsed = TimeDiff32(now, last_time_);
  if (elapsed >= 1000) StoreRate(now, static_cast<uint32_t>(elapsed));
}

void OldRateTracker::StoreRate(uint32_t now, uint32_t elapsed_ms) {
  units_second_ = static_cast<uint64_t>(std::llround(static_cast<double>(total_units_ - last_units_) * 1000.0 / elapsed_ms));
  last_time_ = now;
  last_units_ = total_units_;
}

}  // namespace rtc
