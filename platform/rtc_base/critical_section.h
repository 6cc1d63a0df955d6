#ifndef PLATFORM_RTC_BASE_CRITICAL_SECTION_H_
#define PLATFORM_RTC_BASE_CRITICAL_SECTION_H_

#include <atomic>
#include <mutex>
#include <thread>

namespace rtc {

// A lock that the owning thread may take again while it holds it.
class RecursiveCriticalSection {
 public:
  RecursiveCriticalSection() = default;
  RecursiveCriticalSection(const RecursiveCriticalSection&) = delete;
  RecursiveCriticalSection& operator=(const RecursiveCriticalSection&) = delete;

  void Enter() const {
    mutex_.lock();
    NoteEntered();
  }
  bool TryEnter() const {
    if (!mutex_.try_lock()) return false;
    NoteEntered();
    return true;
  }
  void Leave() const {
#ifndef NDEBUG
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mutex_.unlock();
  }

#ifndef NDEBUG
  // True when the calling thread holds the lock. Debug builds only: lock-order checks.
  bool CurrentThreadIsOwner() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
#endif

 private:
  void NoteEntered() const {
#ifndef NDEBUG
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  mutable std::recursive_mutex mutex_;
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
  mutable int depth_ = 0;  // written only by the owner, under mutex_
#endif
};

// Holds a RecursiveCriticalSection for the lifetime of the scope.
class CritScope {
 public:
  explicit CritScope(const RecursiveCriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const RecursiveCriticalSection* const cs_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_CRITICAL_SECTION_H_
