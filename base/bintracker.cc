/*
 * Counts samples into equal-width bins, so a percentile is found by walking the bins and no sample
 * is stored. Average and extremes come from running totals that take the values before clamping.
 */
#include "base/bintracker.h"

#include <algorithm>
#include <cmath>

namespace brevanto {

BinTracker::BinTracker(uint32_t lowest, uint32_t highest, uint32_t width)
    : lowest_(lowest),
      highest_(highest),
      width_(width),
      bins_(highest < lowest || width == 0 ? 0 : (highest - lowest) / width, 0) {}

void BinTracker::addSample(uint32_t value) {
  if (bins_.empty()) return;
  maximum_ = std::max(maximum_, value);
  minimum_ = std::min(minimum_, value);
  ++count_;
  sum_ += value;
  const size_t bin = (std::clamp(value, lowest_, highest_) - lowest_) / width_;
  // The top of the range can fall past the last bin: 0 to 100 in steps of 30 gives 3 bins, yet 95
  // / 30 is 3, so it joins bin 2.
  ++bins_[std::min(bin, bins_.size() - 1)];
}

uint32_t BinTracker::getPercentile(float fraction) const {
  if (count_ == 0) return 0;
  if (bins_.empty()) return maximum_;
  const double target = std::round(static_cast<double>(count_) * fraction);
  uint64_t sum = 0;
  for (size_t i = 0; i < bins_.size(); ++i) {
    sum += bins_[i];
    // A small fraction can round the target to 0; without the sum test an empty first bin would
    // then match.
    if (sum > 0 && static_cast<double>(sum) >= target)
      return lowest_ + static_cast<uint32_t>(i) * width_ + width_ / 2;
  }
  return maximum_;
}

uint32_t BinTracker::getAverage() const { return count_ == 0 ? 0 : static_cast<uint32_t>(sum_ / count_); }

void BinTracker::clear() {
  count_ = 0;
  sum_ = 0;
  maximum_ = 0;
  minimum_ = kNoMinimum;
  std::fill(bins_.begin(), bins_.end(), 0);
}

}  // namespace brevanto
