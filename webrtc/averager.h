#ifndef WEBRTC_AVERAGER_H_
#define WEBRTC_AVERAGER_H_

// Averagers of latency, jitter and quality figures. Each is a plain member of its owner
// and is used on the owner's thread only.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevanto {

namespace averager_internal {

// An average held as a double, read as T: integers round half away from zero (as std::round,
// without its library call on the per-packet averagers), floating types are narrowed.
template <class T>
T FromDouble(double value) {
  if constexpr (std::is_integral_v<T>) {
    // Exact for averages of T: the fraction of a value this small is represented exactly.
    int64_t whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    if (fraction >= 0.5) {
      ++whole;
    } else if (fraction <= -0.5) {
      --whole;
    }
    return static_cast<T>(whole);
  } else {
    return static_cast<T>(value);
  }
}

}  // namespace averager_internal

// Valid once it holds at least `min_samples` samples.
template <class T>
class Averager {
 public:
  explicit Averager(uint32_t min_samples) : min_samples_(min_samples) {}
  virtual ~Averager() = default;

  virtual void AddSample(T sample) = 0;
  virtual T current_value() const = 0;
  virtual uint64_t num_samples() const = 0;
  // Forgets the samples but keeps the value; the next sample replaces it outright.
  virtual void ResetNumSamples() = 0;
  virtual bool IsValid() const { return num_samples() >= min_samples_; }
  // Forgets the samples and sets the value to zero.
  virtual void Reset() = 0;

 protected:
  uint32_t min_samples_;
};

// The plain mean of the last `window` samples, kept incrementally. The samples sit on a ring
// that grows up to the window and is then reused, so that a full averager allocates nothing
// per sample.
template <class T>
class MovingAverager : public Averager<T> {
 public:
  MovingAverager(uint32_t min_samples, uint32_t window) : Averager<T>(min_samples), window_(window) {}

  void AddSample(T sample) override {
    const size_t n = size_;
    if (n == 0) {
      Push(sample);
      average_ = static_cast<double>(sample);
    } else if (window_ >= n + 1) {
      Push(sample);
      average_ += (static_cast<double>(sample) - average_) / static_cast<double>(n + 1);
    } else {
      const double oldest = static_cast<double>(ring_[head_]);
      head_ = Slot(1);
      --size_;
      Push(sample);
      average_ += (static_cast<double>(sample) - oldest) / static_cast<double>(n);
    }
  }
  T current_value() const override { return averager_internal::FromDouble<T>(average_); }
  uint64_t num_samples() const override { return size_; }
  void ResetNumSamples() override {
    head_ = 0;
    size_ = 0;
  }
  void Reset() override {
    ResetNumSamples();
    average_ = 0.0;
  }

  double average() const { return average_; }
  uint32_t window() const { return window_; }
  // Calls `visit` with each sample held, oldest first.
  template <class Visit>
  void ForEachSample(Visit&& visit) const {
    for (size_t i = 0; i < size_; ++i) visit(ring_[Slot(i)]);
  }

 private:
  // The ring position `offset` samples after the oldest (offset at most the ring's size).
  size_t Slot(size_t offset) const {
    const size_t slot = head_ + offset;
    return slot >= ring_.size() ? slot - ring_.size() : slot;
  }
  void Push(T sample) {
    if (size_ == ring_.size()) Grow();
    ring_[Slot(size_)] = sample;
    ++size_;
  }
  // Doubles the ring up to the window (at least one slot), the samples moved to its start.
  void Grow() {
    const size_t limit = window_ > 0 ? window_ : 1;
    size_t capacity = ring_.empty() ? 1 : ring_.size() * 2;
    if (capacity > limit) capacity = limit;
    std::vector<T> larger(capacity);
    for (size_t i = 0; i < size_; ++i) larger[i] = ring_[Slot(i)];
    ring_ = std::move(larger);
    head_ = 0;
  }

  uint32_t window_;
  double average_ = 0.0;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Exponential smoothing: value = alpha x sample + (1 - alpha) x value; the first sample
// after a reset is taken as it is.
template <class T>
class SmoothedAverager : public Averager<T> {
 public:
  SmoothedAverager(uint32_t min_samples, double alpha, T initial_value = T())
      : Averager<T>(min_samples), alpha_(alpha), value_(initial_value) {}

  void AddSample(T sample) override {
    if (count_ == 0) {
      value_ = sample;
    } else {
      value_ = averager_internal::FromDouble<T>(alpha_ * static_cast<double>(sample) +
                                                (1.0 - alpha_) * static_cast<double>(value_));
    }
    ++count_;
  }
  T current_value() const override { return value_; }
  uint64_t num_samples() const override { return count_; }
  void ResetNumSamples() override { count_ = 0; }
  void Reset() override {
    ResetNumSamples();
    value_ = T();
  }
  // Sets the value; the sample count stays.
  virtual void SetCurrentValue(T value) { value_ = value; }

 private:
  double alpha_;
  T value_;
  uint64_t count_ = 0;
};

// The mean of every sample since the last reset.
template <class T>
class CumulativeMovingAverager : public Averager<T> {
 public:
  explicit CumulativeMovingAverager(uint32_t min_samples) : Averager<T>(min_samples) {}

  void AddSample(T sample) override {
    const double n = static_cast<double>(count_);
    average_ = (n * average_ + static_cast<double>(sample)) / (n + 1.0);
    ++count_;
  }
  T current_value() const override { return averager_internal::FromDouble<T>(average_); }
  uint64_t num_samples() const override { return count_; }
  void ResetNumSamples() override { count_ = 0; }
  void Reset() override {
    ResetNumSamples();
    average_ = 0.0;
  }

  double average() const { return average_; }

 private:
  double average_ = 0.0;
  uint64_t count_ = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_AVERAGER_H_
