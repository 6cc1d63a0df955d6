#include "foundation/timer_source.h"

#include <algorithm>
#include <utility>

#include "foundation/worker_pool.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace foundation {
namespace {

constexpr int64_t kMaxDelayMs = 24 * 60 * 60 * 1000;

}  // namespace

rtc::Thread& TimerSource::timersThread() {
  static rtc::Thread* thread = [] {
    rtc::Thread* made = rtc::Thread::Create().release();
    made->SetName("timers");
    if (!made->Start()) RTC_LOG(LS_ERROR) << "Could not start the thread timers";
    return made;
  }();
  return *thread;
}

TimerSource::TimerSource(WorkerPool& pool) : pool_(pool) {}

std::shared_ptr<TimerSource> TimerSource::create(WorkerPool& pool) {
  return std::shared_ptr<TimerSource>(new TimerSource(pool));
}

std::shared_ptr<TimerSource> TimerSource::create() { return create(WorkerPool::shared()); }

void TimerSource::schedule(int64_t start_ms, int64_t interval_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_ms_ = start_ms;
  interval_ms_ = std::max<int64_t>(interval_ms, 1);
  scheduled_ = true;
  ++generation_;
  if (ActiveLocked()) ArmLocked();
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::shared_ptr<const std::function<void()>> replacement;
  if (handler) replacement = std::make_shared<const std::function<void()>>(std::move(handler));
  // The old handler is destroyed outside the lock: its captures may be anything.
  std::lock_guard<std::mutex> lock(mutex_);
  handler_.swap(replacement);
}

void TimerSource::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (suspend_count_ == 0) {
    RTC_LOG(LS_ERROR) << "A timer source was resumed more often than suspended";
    return;
  }
  if (--suspend_count_ == 0 && ActiveLocked()) ArmLocked();
}

void TimerSource::suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (suspend_count_++ == 0) ++generation_;
}

void TimerSource::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  ++generation_;
}

bool TimerSource::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void TimerSource::ArmLocked() {
  ++generation_;
  const int64_t now = rtc::TimeMillis();
  if (next_ms_ <= now) {
    // However many deadlines passed, they give one tick; the next deadline stays on the grid.
    DeliverLocked();
    next_ms_ += interval_ms_ * ((now - next_ms_) / interval_ms_ + 1);
  }
  // A far deadline is approached in steps that the loop's delay type can hold; an early
  // wake-up only re-arms.
  timersThread().PostDelayedTask(
      [weak = weak_from_this(), generation = generation_] {
        if (std::shared_ptr<TimerSource> source = weak.lock()) source->OnDeadline(generation);
      },
      std::min<int64_t>(next_ms_ - now, kMaxDelayMs));
}

void TimerSource::OnDeadline(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || !ActiveLocked()) return;
  ArmLocked();
}

void TimerSource::DeliverLocked() {
  if (tick_pending_) return;
  tick_pending_ = true;
  pool_.async([weak = weak_from_this()] {
    if (std::shared_ptr<TimerSource> source = weak.lock()) source->RunTick();
  });
}

void TimerSource::RunTick() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || suspend_count_ > 0) {
      tick_pending_ = false;
      return;
    }
    handler = handler_;
  }
  if (handler && *handler) (*handler)();
  std::lock_guard<std::mutex> lock(mutex_);
  tick_pending_ = false;
}

}  // namespace foundation
