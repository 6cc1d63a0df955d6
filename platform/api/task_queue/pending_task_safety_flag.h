#ifndef PLATFORM_API_TASK_QUEUE_PENDING_TASK_SAFETY_FLAG_H_
#define PLATFORM_API_TASK_QUEUE_PENDING_TASK_SAFETY_FLAG_H_

#include <atomic>
#include <memory>
#include <utility>

namespace webrtc {

// Lets a posted task find out whether the object it works on still exists: the owner
// marks the flag not alive when it goes away, and the task checks it before running.
class PendingTaskSafetyFlag {
 public:
  static std::shared_ptr<PendingTaskSafetyFlag> Create() { return std::make_shared<PendingTaskSafetyFlag>(true); }
  static std::shared_ptr<PendingTaskSafetyFlag> CreateDetachedInactive() {
    return std::make_shared<PendingTaskSafetyFlag>(false);
  }

  explicit PendingTaskSafetyFlag(bool alive) : alive_(alive) {}

  void SetNotAlive() { alive_.store(false); }
  void SetAlive() { alive_.store(true); }
  bool alive() const { return alive_.load(); }

 private:
  std::atomic<bool> alive_;
};

// Owns a flag and marks it not alive on destruction.
class ScopedTaskSafety {
 public:
  ScopedTaskSafety() = default;
  ~ScopedTaskSafety() { flag_->SetNotAlive(); }
  ScopedTaskSafety(const ScopedTaskSafety&) = delete;
  ScopedTaskSafety& operator=(const ScopedTaskSafety&) = delete;

  const std::shared_ptr<PendingTaskSafetyFlag>& flag() const { return flag_; }
  void reset() {
    flag_->SetNotAlive();
    flag_ = PendingTaskSafetyFlag::Create();
  }

 private:
  std::shared_ptr<PendingTaskSafetyFlag> flag_ = PendingTaskSafetyFlag::Create();
};

// A closure that runs `task` only while `flag` is alive.
template <class Closure>
auto SafeTask(std::shared_ptr<PendingTaskSafetyFlag> flag, Closure&& task) {
  return [flag = std::move(flag), task = std::forward<Closure>(task)]() mutable {
    if (flag->alive()) task();
  };
}

}  // namespace webrtc

#endif  // PLATFORM_API_TASK_QUEUE_PENDING_TASK_SAFETY_FLAG_H_
