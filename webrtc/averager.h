#ifndef WEBRTC_AVERAGER_H_
#define WEBRTC_AVERAGER_H_

// Averagers of latency, jitter and quality figures. Each is a plain member of its owner
// and is used on the owner's thread only.

#include <cmath>
#include <cstdint>
#include <deque>
#include <type_traits>

namespace brevanto {

namespace averager_internal {

// An average held as a double, read as T: integers round half away from zero, floating
// types are narrowed.
template <class T>
T FromDouble(double value) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(std::round(value));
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

// The plain mean of the last `window` samples, kept incrementally.
template <class T>
class MovingAverager : public Averager<T> {
 public:
  MovingAverager(uint32_t min_samples, uint32_t window) : Averager<T>(min_samples), window_(window) {}

  void AddSample(T sample) override {
    const size_t n = samples_.size();
    samples_.push_back(sample);
    if (n == 0) {
      average_ = static_cast<double>(sample);
    } else if (window_ >= n + 1) {
      average_ += (static_cast<double>(sample) - average_) / static_cast<double>(n + 1);
    } else {
      const double oldest = static_cast<double>(samples_.front());
      samples_.pop_front();
      average_ += (static_cast<double>(sample) - oldest) / static_cast<double>(n);
    }
  }
  T current_value() const override { return averager_internal::FromDouble<T>(average_); }
  uint64_t num_samples() const override { return samples_.size(); }
  void ResetNumSamples() override { samples_.clear(); }
  void Reset() override {
    ResetNumSamples();
    average_ = 0.0;
  }

  double average() const { return average_; }
  uint32_t window() const { return window_; }

 private:
  uint32_t window_;
  double average_ = 0.0;
  std::deque<T> samples_;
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
