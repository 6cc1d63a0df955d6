#include "base/synchronizedratetracker.h"

#include <algorithm>
#include <vector>

#include "rtc_base/critical_section.h"

namespace brevanto {
namespace {

// Made on first use and never destroyed, so that trackers destroyed while the process exits
// still find them.
rtc::RecursiveCriticalSection& RegistryLock() {
  static auto* lock = new rtc::RecursiveCriticalSection();
  return *lock;
}

// Guarded by RegistryLock().
std::vector<SynchronizedRateTracker*>& Registry() {
  static auto* registry = new std::vector<SynchronizedRateTracker*>();
  return *registry;
}

// Holds the registry lock for the lifetime of the scope.
class RegistryScope {
 public:
  RegistryScope() : scope_(&RegistryLock()) {}

 private:
  rtc::CritScope scope_;
};

}  // namespace

SynchronizedRateTracker::SynchronizedRateTracker() {
  RegistryScope lock;
  Registry().push_back(this);
}

SynchronizedRateTracker::~SynchronizedRateTracker() {
  RegistryScope lock;
  std::vector<SynchronizedRateTracker*>& registry = Registry();
  auto it = std::find(registry.begin(), registry.end(), this);
  if (it != registry.end()) {
    *it = registry.back();
    registry.pop_back();
  }
}

uint64_t SynchronizedRateTracker::units_second() { return units_second_; }

void SynchronizedRateTracker::Update(uint64_t units) { total_units_ += units; }

void SynchronizedRateTracker::UpdateRates(uint32_t now) {
  RegistryScope lock;
  for (SynchronizedRateTracker* tracker : Registry()) tracker->UpdateRate(now);
}

void SynchronizedRateTracker::UpdateRate(uint32_t now) {
  if (last_time_ == kNotStarted) {
    last_time_ = now;
    last_units_ = total_units_;
  } else {
    InternalRateCalc(now);
  }
}

void SynchronizedRateTracker::InternalRateCalc(uint32_t now) {
  const uint32_t elapsed = now - last_time_;
  if (elapsed >= 1000) StoreRate(now, elapsed);
}

uint64_t ThreadSafeSynchronizedRateTracker::total_units() const {
  RegistryScope lock;
  return SynchronizedRateTracker::total_units();
}

uint64_t ThreadSafeSynchronizedRateTracker::units_second() {
  RegistryScope lock;
  return SynchronizedRateTracker::units_second();
}

uint64_t ThreadSafeSynchronizedRateTracker::current_units_second() const {
  RegistryScope lock;
  return SynchronizedRateTracker::current_units_second();
}

void ThreadSafeSynchronizedRateTracker::Update(uint64_t units) {
  RegistryScope lock;
  SynchronizedRateTracker::Update(units);
}

void ThreadSafeSynchronizedRateTracker::Reset() {
  RegistryScope lock;
  SynchronizedRateTracker::Reset();
}

}  // namespace brevanto
