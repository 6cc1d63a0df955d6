#ifndef NET_BASE_RATE_STATS_H_
#define NET_BASE_RATE_STATS_H_

#include <cstdint>
#include <vector>

#include "net/base/flow_stats.h"

namespace brevanto {

// What one priority round of the flow table measured for the priority streams, in Mbps
// over the last second. Lives for one round.
struct RateStats {
  // Offered to the outgoing queue by marked flows; 0 when the round was queue-limited.
  double incoming_total = 0;
  // Released by the queue for marked flows.
  double outgoing_total = 0;
  // A marked flow met a full queue or a short packet pool.
  bool queue_limited = false;
  std::vector<FlowStats> streams;
  // Marked flows in the round, DNS flows not counted.
  uint32_t active_streams = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_RATE_STATS_H_
