#include "base/heap_reclaimer.h"

namespace brevanto {
namespace {

constexpr size_t kMinReclaimableBytes = 16 * 1024 * 1024;
constexpr int64_t kShortIntervalMs = 5 * 60 * 1000;
constexpr int64_t kLongIntervalMs = 60 * 60 * 1000;

}  // namespace

bool HeapReclaimer::ShouldReclaim(bool short_interval, size_t reclaimable_bytes, int64_t now_ms,
                                  int64_t last_reclaim_ms) {
  if (reclaimable_bytes < kMinReclaimableBytes) return false;
  if (last_reclaim_ms == 0) return true;
  return now_ms - last_reclaim_ms >= (short_interval ? kShortIntervalMs : kLongIntervalMs);
}

}  // namespace brevanto
