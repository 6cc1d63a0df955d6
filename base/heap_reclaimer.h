#ifndef BASE_HEAP_RECLAIMER_H_
#define BASE_HEAP_RECLAIMER_H_

#include <cstddef>
#include <cstdint>

namespace brevanto {

// The rule for giving free heap memory back to the system, and the hook the engine calls
// after draining its packet pools. This system gives nothing back: the hook does nothing,
// and the rule is what a reclaiming implementation would apply.
class HeapReclaimer {
 public:
  // Reclaim only with at least 16 MiB reclaimable, and then when never reclaimed before or
  // at least 5 minutes (`short_interval`) or 1 hour since the last reclaim. Times in ms;
  // `last_reclaim_ms` 0 means never.
  static bool ShouldReclaim(bool short_interval, size_t reclaimable_bytes, int64_t now_ms,
                            int64_t last_reclaim_ms);

  void MaybeReclaim(bool pools_stable) { (void)pools_stable; }
};

}  // namespace brevanto

#endif  // BASE_HEAP_RECLAIMER_H_
