#ifndef BASE_SPINNING_SCOPE_H_
#define BASE_SPINNING_SCOPE_H_

#include "rtc_base/critical_section.h"

namespace brevanto {

// Holds a lock for a scope, spinning a little before sleeping on it. For locks that two
// threads hand back and forth for every packet and each holds only briefly: the spin saves
// the two system calls of a sleep and a wake-up most of the time.
class SpinningScope {
 public:
  explicit SpinningScope(const rtc::RecursiveCriticalSection* lock) : lock_(lock) {
    for (int i = 0; i < kSpins; ++i) {
      if (lock_->TryEnter()) return;
      CpuRelax();
    }
    lock_->Enter();
  }
  ~SpinningScope() { lock_->Leave(); }
  SpinningScope(const SpinningScope&) = delete;
  SpinningScope& operator=(const SpinningScope&) = delete;

 private:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr int kSpins = 200;
  const rtc::RecursiveCriticalSection* const lock_;
};

}  // namespace brevanto

#endif  // BASE_SPINNING_SCOPE_H_
