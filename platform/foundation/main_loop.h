#ifndef PLATFORM_FOUNDATION_MAIN_LOOP_H_
#define PLATFORM_FOUNDATION_MAIN_LOOP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "api/task_queue/pending_task_safety_flag.h"
#include "rtc_base/thread.h"

namespace rtc {
class PhysicalSocketServer;
}

namespace foundation {

// Wraps `job` so that it runs with the object behind `weak` only while that object still
// exists; once it is gone the job does nothing. `job` takes the object by reference.
template <class T, class Job>
auto weakJob(std::weak_ptr<T> weak, Job&& job) {
  return [weak = std::move(weak), job = std::forward<Job>(job)]() mutable {
    if (std::shared_ptr<T> object = weak.lock()) job(*object);
  };
}

// The handle of a delayed post. Copies share one job; dropping the handle does not cancel.
class Cancelable {
 public:
  Cancelable() = default;
  // A job that has not started by then never runs. Callable from any thread.
  void cancel() const {
    if (flag_) flag_->SetNotAlive();
  }
  bool isCancelled() const { return !flag_ || !flag_->alive(); }

 private:
  friend class MainLoop;
  explicit Cancelable(std::shared_ptr<webrtc::PendingTaskSafetyFlag> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<webrtc::PendingTaskSafetyFlag> flag_;
};

// A repeating timer of a MainLoop. Its ticks fall on a fixed grid (made + n x interval); a
// tick that the loop could not run in time is run once, late, and the grid goes on. The loop
// keeps a valid timer alive, so the owner only keeps it to invalidate it.
class LoopTimer : public std::enable_shared_from_this<LoopTimer> {
 public:
  // Stops the timer for good; a tick that has not started by then never runs. Callable from
  // any thread; the job is released on the loop.
  void invalidate();
  bool isValid() const { return valid_.load(); }
  int64_t intervalMs() const { return interval_ms_; }

 private:
  friend class MainLoop;
  LoopTimer(rtc::Thread* thread, int64_t interval_ms, std::function<void()> job);
  // Posts the tick for next_ms_. Runs on the loop, or once before the timer is handed out.
  void arm();
  void tick();

  rtc::Thread* const thread_;
  const int64_t interval_ms_;
  int64_t next_ms_ = 0;         // loop thread only
  std::function<void()> job_;   // loop thread only
  std::atomic<bool> valid_{true};
};

// Watches a descriptor for read readiness on a MainLoop (signalfd, netlink, sd-bus, pipes,
// sockets). The handler runs on the loop while data waits to be read, so it must read it.
// Create and destroy it on the loop's thread (or while the loop is not running).
class FdWatch {
 public:
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

 private:
  friend class MainLoop;
  class Impl;
  explicit FdWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client side's main loop: the thread that calls run(), wrapped as an rtc::Thread named
// "client-main" (the engine's own loop is "main"). Delegate calls, completions, socket work
// and the client's timers run here. post* and quit are callable from any thread.
class MainLoop {
 public:
  static constexpr char kThreadName[] = "client-main";

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The process's loop, made on first use and never destroyed.
  static MainLoop& shared();

  // Runs jobs on the calling thread until quit(). Jobs posted before run() wait for it.
  // False when the loop already runs on another thread.
  bool run();
  // Ends run() once the jobs due by now have run; jobs posted afterwards are dropped.
  void quit();

  // For a loop that another event loop drives on its own thread (GLib on the GTK thread) in
  // place of run(): adopt makes the calling thread the loop's; the driver waits until
  // pollDescriptor() is readable or msUntilNextJob() passes, then calls runDue(). False from
  // adopt when the loop already runs on another thread.
  bool adoptCurrentThread();
  void releaseCurrentThread();
  int pollDescriptor() const;
  // 0 when a job is due now, -1 when none waits.
  int64_t msUntilNextJob() const { return thread_->MsUntilNextMessage(); }
  // Runs at most `max_jobs` due jobs, then serves the descriptors that are ready.
  void runDue(int max_jobs);

  bool isCurrent() const { return thread_->IsCurrent(); }
  rtc::Thread* thread() { return thread_.get(); }

  template <class Job>
  void post(Job&& job, const webrtc::Location& from = webrtc::Location::Current()) {
    thread_->PostTask(std::forward<Job>(job), from);
  }
  // Runs `job` after `delay_ms` on the loop's clock. Jobs with equal due times run in
  // posting order.
  template <class Job>
  Cancelable postDelayed(int64_t delay_ms, Job&& job, const webrtc::Location& from = webrtc::Location::Current()) {
    auto flag = webrtc::PendingTaskSafetyFlag::Create();
    thread_->PostDelayedTask(webrtc::SafeTask(flag, std::forward<Job>(job)), delay_ms, from);
    return Cancelable(std::move(flag));
  }
  // Runs job(object) on the loop only while the object behind `weak` exists.
  template <class T, class Job>
  void postWeak(std::weak_ptr<T> weak, Job&& job, const webrtc::Location& from = webrtc::Location::Current()) {
    thread_->PostTask(weakJob(std::move(weak), std::forward<Job>(job)), from);
  }

  // A timer whose first tick comes `interval_ms` (at least 1) from now, then every
  // `interval_ms`, until it is invalidated.
  std::shared_ptr<LoopTimer> scheduledTimer(int64_t interval_ms, std::function<void()> job);

  // Calls `on_readable` on the loop whenever `fd` can be read. The caller keeps `fd` (the watch
  // works on a duplicate) and must keep it open while the watch exists; it is made
  // non-blocking. Null when the descriptor cannot be watched. Call on the loop's thread.
  std::unique_ptr<FdWatch> watchReadable(int fd, std::function<void()> on_readable);

 private:
  rtc::PhysicalSocketServer* socket_server_;  // owned by thread_
  std::unique_ptr<rtc::Thread> thread_;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_MAIN_LOOP_H_
