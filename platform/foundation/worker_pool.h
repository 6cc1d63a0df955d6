#ifndef PLATFORM_FOUNDATION_WORKER_POOL_H_
#define PLATFORM_FOUNDATION_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtc {
class Thread;
}

namespace foundation {

// A few named threads ("<name>-0", "<name>-1", ...) that share out independent jobs: the
// client side's global queues. Jobs wait in one line and start in posting order, each on
// the next thread that is free (free threads take turns), so one long job holds up nothing
// but its own thread. Jobs may run in parallel. async is callable from any thread.
class WorkerPool {
 public:
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 4;

  // `threads` is kept within kMinThreads..kMaxThreads.
  WorkerPool(const std::string& name, size_t threads);
  // Runs the jobs already posted, then ends the threads. No job may be posted meanwhile.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool "global", one thread per processor within the limits; made on first
  // use and never destroyed.
  static WorkerPool& shared();

  size_t size() const { return workers_.size(); }

  void async(std::function<void()> job);

  // Waits until every job posted so far has run, for at most `timeout_ms` of real time.
  // False on time-out. For orderly shutdown and tests.
  bool waitUntilIdle(int64_t timeout_ms);

 private:
  // Runs waiting jobs on worker `index` until none is left.
  void Drain(size_t index);

  std::vector<std::unique_ptr<rtc::Thread>> workers_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::vector<bool> draining_;  // per worker: it has a drain posted or running
  size_t next_ = 0;             // where the search for a free worker starts
  int64_t unfinished_ = 0;      // jobs waiting or running
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_WORKER_POOL_H_
