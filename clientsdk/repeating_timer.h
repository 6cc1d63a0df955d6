#ifndef CLIENTSDK_REPEATING_TIMER_H_
#define CLIENTSDK_REPEATING_TIMER_H_

#include <functional>
#include <memory>
#include <mutex>

namespace foundation {
class TimerSource;
}

namespace brevanto {

// A repeating timer that its owner may resume and suspend any number of times, in any order,
// and drop in either state. Ticks run on the process's worker pool, never on the caller's
// thread, every timeInterval seconds from the first resume(); the handler usually hops to
// its own queue. A tick holds the timer weakly: once the owner dropped it, no tick starts (a
// running one finishes).
//
// resume, suspend and destruction are not locked: the owner calls them from one queue at a
// time. The handler may be read and replaced from any thread.
class RepeatingTimer {
 public:
  enum class State { suspended, resumed };

  // No source is made yet; the timer is suspended and has no handler.
  explicit RepeatingTimer(double timeInterval);
  // Stops the source for good and drops the handler.
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  double timeInterval() const { return time_interval_; }
  State state() const { return state_; }

  // The source, made on first use: its first deadline is timeInterval from then, so the
  // first resume() normally starts its grid.
  foundation::TimerSource& timer();

  std::function<void()> eventHandler() const;
  void setEventHandler(std::function<void()> handler);

  void resume();
  void suspend();

 private:
  // What a tick reaches through its weak reference.
  struct Shared {
    mutable std::mutex mutex;  // guards handler
    std::function<void()> handler;
  };

  const double time_interval_;
  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<foundation::TimerSource> timer_;
  State state_ = State::suspended;
};

}  // namespace brevanto

#endif  // CLIENTSDK_REPEATING_TIMER_H_
