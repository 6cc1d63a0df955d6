/*
 * Drives a worker-pool timer source that is made lazily, by the first call that needs it. The
 * source's callback reaches the handler through a weak reference to a small mutex-guarded block,
 * so the handler can be replaced while ticks run. resume and suspend pass on only real changes of
 * state.
 */
#include "clientsdk/repeating_timer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/timer_source.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

RepeatingTimer::RepeatingTimer(double timeInterval)
    : time_interval_(timeInterval), shared_(std::make_shared<Shared>()) {}

RepeatingTimer::~RepeatingTimer() {
  foundation::TimerSource& source = timer();
  source.setEventHandler(nullptr);
  source.cancel();
  // A source is never left suspended when it goes.
  if (state_ == State::suspended) {
    state_ = State::resumed;
    source.resume();
  }
  setEventHandler(nullptr);
}

foundation::TimerSource& RepeatingTimer::timer() {
  if (!timer_) {
    // Whole milliseconds, at least one (the deadline clock has no finer grain) and at most
    // about 285,000 years.
    double ms = time_interval_ * 1000.0;
    // Written as a negation so that NaN also becomes 1 ms; 0.0004 s gives 0.4 and is raised to 1,
    // 0.25 s gives 250.
    if (!(ms >= 1.0)) ms = 1.0;
    const int64_t interval_ms = std::llround(std::min(ms, 9.0e15));
    timer_ = foundation::TimerSource::create();
    timer_->schedule(rtc::TimeMillis() + interval_ms, interval_ms);
    timer_->setEventHandler([weak = std::weak_ptr<Shared>(shared_)] {
      std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Copied so that the call below runs without the mutex; a handler may then replace itself.
        handler = shared->handler;
      }
      if (handler) handler();
    });
  }
  return *timer_;
}

std::function<void()> RepeatingTimer::eventHandler() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->handler;
}

void RepeatingTimer::setEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // The previous handler leaves in the parameter and is destroyed after the lock is released, so
  // its captures may call back in here.
  shared_->handler.swap(handler);
}

void RepeatingTimer::resume() {
  if (state_ == State::resumed) return;
  state_ = State::resumed;
  timer().resume();
}

void RepeatingTimer::suspend() {
  if (state_ == State::suspended) return;
  state_ = State::suspended;
  timer().suspend();
}

}  // namespace brevanto
