#ifndef PLATFORM_FOUNDATION_TIMER_SOURCE_H_
#define PLATFORM_FOUNDATION_TIMER_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace rtc {
class Thread;
}

namespace foundation {

class WorkerPool;

// A repeating timer that runs its handler on a worker pool. The deadlines of every source are
// kept by one shared thread, "timers"; the handler never runs on the caller's thread.
//
// Like the desktop platform's work-queue timer, a source counts suspensions: it is made
// suspended (count 1), resume() lowers the count and ticks happen only at count 0. A resume
// without a matching suspension is an error: it is logged and ignored.
//
// Ticks fall on a fixed grid (first deadline + n x interval). Deadlines that pass while the
// source is suspended give one tick at resume, and the grid is kept. Ticks of one source never
// overlap: deadlines that pass while a tick is queued or running are merged into it. A tick
// that has not started when the source is suspended, cancelled or destroyed does not start;
// one that runs finishes. Every method is callable from any thread.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  // A new source: suspended, unscheduled, without a handler.
  static std::shared_ptr<TimerSource> create(WorkerPool& pool);
  static std::shared_ptr<TimerSource> create();  // on WorkerPool::shared()

  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First deadline `start_ms` on the rtc::TimeMillis clock, then every `interval_ms` (at
  // least 1).
  void schedule(int64_t start_ms, int64_t interval_ms);
  // Replaces the handler; the next tick runs the new one.
  void setEventHandler(std::function<void()> handler);
  void resume();
  void suspend();
  // No tick starts after this, whatever the suspension count.
  void cancel();
  bool isCancelled() const;

  // The thread that keeps the deadlines (made on first use, never destroyed), for tests that
  // must know that due deadlines have been handled.
  static rtc::Thread& timersThread();

 private:
  explicit TimerSource(WorkerPool& pool);

  bool ActiveLocked() const { return suspend_count_ == 0 && !cancelled_ && scheduled_; }
  // Posts the deadline of next_ms_ to the timers thread; a deadline already missed gives one
  // tick now.
  void ArmLocked();
  void OnDeadline(uint64_t generation);
  // Hands a tick to the pool unless one is still queued or running.
  void DeliverLocked();
  void RunTick();

  WorkerPool& pool_;
  mutable std::mutex mutex_;  // guards every field below
  std::shared_ptr<const std::function<void()>> handler_;
  int suspend_count_ = 1;
  bool cancelled_ = false;
  bool scheduled_ = false;
  int64_t next_ms_ = 0;
  int64_t interval_ms_ = 1;
  // Raised whenever the source stops or re-arms, so that deadlines posted before do nothing.
  uint64_t generation_ = 0;
  bool tick_pending_ = false;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_TIMER_SOURCE_H_
