#include "foundation/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace foundation {

WorkerPool::WorkerPool(const std::string& name, size_t threads) {
  const size_t count = std::clamp(threads, kMinThreads, kMaxThreads);
  draining_.assign(count, false);
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
    thread->SetName(name + "-" + std::to_string(i));
    if (!thread->Start()) RTC_LOG(LS_ERROR) << "Could not start the worker " << thread->name();
    workers_.push_back(std::move(thread));
  }
}

WorkerPool::~WorkerPool() {
  for (std::unique_ptr<rtc::Thread>& thread : workers_) thread->Stop();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool("global", std::thread::hardware_concurrency());
  return *pool;
}

void WorkerPool::async(std::function<void()> job) {
  size_t wake = workers_.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    ++unfinished_;
    // A worker that drains already takes this job in turn; otherwise a free one is woken.
    for (size_t i = 0; i < workers_.size(); ++i) {
      const size_t candidate = (next_ + i) % workers_.size();
      if (!draining_[candidate]) {
        wake = candidate;
        draining_[candidate] = true;
        next_ = (candidate + 1) % workers_.size();
        break;
      }
    }
  }
  if (wake != workers_.size()) workers_[wake]->PostTask([this, wake] { Drain(wake); });
}

void WorkerPool::Drain(size_t index) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty()) {
        draining_[index] = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job) job();
    job = nullptr;  // its captures go before the job counts as finished
    std::lock_guard<std::mutex> lock(mutex_);
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

bool WorkerPool::waitUntilIdle(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return unfinished_ == 0; });
}

}  // namespace foundation
