#ifndef NET_WINDOWED_FILTER_H_
#define NET_WINDOWED_FILTER_H_

// Best sample over a sliding window (of time or of a counter), kept as the best, second-best
// and third-best samples so that the best of the window is always at hand without storing
// every sample. Not thread-safe; each owner uses its own.

namespace brevanto {

// "a is at least as good as b" for a filter of largest samples.
template <class T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
};

// "a is at least as good as b" for a filter of smallest samples.
template <class T>
struct MinFilter {
  bool operator()(const T& a, const T& b) const { return a <= b; }
};

// `TimeDeltaT` is the type ages are taken in: the difference of two times is converted to it,
// so with 16-bit times and a 16-bit difference type the age is taken modulo 65536 and a sample
// stamped just before the clock wrapped ages out on time.
template <class T, class Compare, class TimeT, class TimeDeltaT>
class WindowedFilter {
 public:
  WindowedFilter(TimeDeltaT window_length, T zero_value, TimeT zero_time)
      : window_length_(window_length),
        zero_value_(zero_value),
        last_update_time_(zero_time),
        estimates_{Sample(zero_value, zero_time), Sample(zero_value, zero_time), Sample(zero_value, zero_time)} {}

  void Update(T new_sample, TimeT new_time) {
    last_update_time_ = new_time;
    if (estimates_[0].sample == zero_value_ || Compare()(new_sample, estimates_[0].sample) ||
        Age(new_time, estimates_[2].time) > window_length_) {
      Reset(new_sample, new_time);
      return;
    }
    // Stores come from one local value: copying a freshly stored estimate back out would
    // stall on store forwarding in this per-packet path.
    const Sample sample(new_sample, new_time);
    if (Compare()(new_sample, estimates_[1].sample)) {
      estimates_[1] = sample;
      estimates_[2] = sample;
    } else if (Compare()(new_sample, estimates_[2].sample)) {
      estimates_[2] = sample;
    }

    // The best has left the window: the runners-up move up.
    if (Age(new_time, estimates_[0].time) > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = sample;
      if (Age(new_time, estimates_[0].time) > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // Keep the runners-up from different parts of the window, so that a best that leaves it
    // is replaced by something recent.
    if (estimates_[1].sample == estimates_[0].sample && Age(new_time, estimates_[1].time) > (window_length_ >> 2)) {
      estimates_[1] = sample;
      estimates_[2] = sample;
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && Age(new_time, estimates_[2].time) > (window_length_ >> 1)) {
      estimates_[2] = sample;
    }
  }

  // Forgets the window: all three estimates and the last update become {sample, time}.
  void Reset(T new_sample, TimeT new_time) {
    last_update_time_ = new_time;
    const Sample sample(new_sample, new_time);
    estimates_[0] = sample;
    estimates_[1] = sample;
    estimates_[2] = sample;
  }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }
  TimeT GetLastUpdateTime() const { return last_update_time_; }

 private:
  struct Sample {
    Sample(T init_sample, TimeT init_time) : sample(init_sample), time(init_time) {}
    T sample;
    TimeT time;
  };

  static TimeDeltaT Age(TimeT now, TimeT then) { return static_cast<TimeDeltaT>(now - then); }

  TimeDeltaT window_length_;
  T zero_value_;
  TimeT last_update_time_;
  Sample estimates_[3];
};

}  // namespace brevanto

#endif  // NET_WINDOWED_FILTER_H_
