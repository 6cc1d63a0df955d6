#ifndef BASE_BINTRACKER_H_
#define BASE_BINTRACKER_H_

#include <cstdint>
#include <vector>

namespace brevanto {

// A histogram of fixed-width bins between a lowest and a highest value, with percentile,
// average, minimum and maximum of the samples. Samples outside the range count in the end
// bins. Not locked: one thread owns an instance.
class BinTracker {
 public:
  // (highest - lowest) / width bins; none when highest < lowest or width is 0, and then every
  // sample is ignored.
  BinTracker(uint32_t lowest, uint32_t highest, uint32_t width);

  void addSample(uint32_t value);
  // `fraction` 0.95 is the 95th percentile: the midpoint of the first bin at which the
  // samples counted from the lowest bin reach count x fraction (rounded half away from zero);
  // the maximum when none does. 0 without samples.
  uint32_t getPercentile(float fraction) const;
  // Integer mean; 0 without samples.
  uint32_t getAverage() const;
  uint32_t getMin() const { return minimum_; }
  uint32_t getMax() const { return maximum_; }
  // Forgets the samples; the bins stay.
  void clear();

 private:
  static constexpr uint32_t kNoMinimum = 0xFFFFFFFF;

  const uint32_t lowest_;
  const uint32_t highest_;
  const uint32_t width_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint32_t maximum_ = 0;
  uint32_t minimum_ = kNoMinimum;
  std::vector<uint32_t> bins_;
};

}  // namespace brevanto

#endif  // BASE_BINTRACKER_H_
