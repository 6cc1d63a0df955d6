#ifndef PLATFORM_FOUNDATION_SERIAL_QUEUE_H_
#define PLATFORM_FOUNDATION_SERIAL_QUEUE_H_

#include <memory>
#include <string>
#include <utility>

#include "rtc_base/thread.h"

namespace foundation {

// A named queue whose jobs run one at a time, in the order they were posted, on a thread of
// its own (named after the queue; the kernel keeps 15 characters of it). async and sync are
// callable from any thread.
class SerialQueue {
 public:
  explicit SerialQueue(const std::string& name);
  // Runs the jobs already posted, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return thread_->name(); }
  bool isCurrent() const { return thread_->IsCurrent(); }

  template <class Job>
  void async(Job&& job, const webrtc::Location& from = webrtc::Location::Current()) {
    thread_->PostTask(std::forward<Job>(job), from);
  }
  // Runs `job` on the queue after the jobs posted before it and returns its value. Called on
  // the queue itself, it runs the job at once instead of waiting for itself. A queue being
  // destroyed drops the job and returns a value-initialised result.
  template <class Job>
  auto sync(Job&& job, const webrtc::Location& from = webrtc::Location::Current()) {
    return thread_->BlockingCall(std::forward<Job>(job), from);
  }

 private:
  std::unique_ptr<rtc::Thread> thread_;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_SERIAL_QUEUE_H_
