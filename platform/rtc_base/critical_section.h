#ifndef PLATFORM_RTC_BASE_CRITICAL_SECTION_H_
#define PLATFORM_RTC_BASE_CRITICAL_SECTION_H_

#include <mutex>

namespace rtc {

// A lock that the owning thread may take again while it holds it.
class RecursiveCriticalSection {
 public:
  RecursiveCriticalSection() = default;
  RecursiveCriticalSection(const RecursiveCriticalSection&) = delete;
  RecursiveCriticalSection& operator=(const RecursiveCriticalSection&) = delete;

  void Enter() const { mutex_.lock(); }
  bool TryEnter() const { return mutex_.try_lock(); }
  void Leave() const { mutex_.unlock(); }

 private:
  mutable std::recursive_mutex mutex_;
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
