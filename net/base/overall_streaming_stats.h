#ifndef NET_BASE_OVERALL_STREAMING_STATS_H_
#define NET_BASE_OVERALL_STREAMING_STATS_H_

#include <cstdint>

namespace brevanto {

// A session's streaming counters: saves by kind, streams saved at least once, and streams.
struct OverallStreamingStats {
  uint32_t redundant_saves = 0;
  uint32_t speed_saves = 0;
  uint32_t unique_saves = 0;
  uint32_t total_streams = 0;
  uint32_t failover_saves = 0;
  bool operator==(const OverallStreamingStats& other) const = default;
};

}  // namespace brevanto

#endif  // NET_BASE_OVERALL_STREAMING_STATS_H_
