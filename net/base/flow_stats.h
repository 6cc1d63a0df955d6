#ifndef NET_BASE_FLOW_STATS_H_
#define NET_BASE_FLOW_STATS_H_

#include <cstdint>
#include <string>

#include "rtc_base/socket_address.h"

namespace brevanto {

// The statistics of one stream, built once a second by the flow table for each priority
// stream and merged into the kept record by the streaming statistics. Rates in Mbps.
// Plain value; used on "main".
struct FlowStats {
  FlowStats() = default;
  FlowStats(uint64_t id, const rtc::SocketAddress& remote, const std::string& name, const std::string& protocol,
            const std::string& hostname, uint64_t start_time, uint64_t duration, double upload_speed,
            double average_upload_speed, double download_speed, double average_download_speed, bool test,
            uint8_t dscp, bool user_priority, double retransmit_rate, double rtt);

  // Merges a newer record of the same stream into this kept one: the rates, times and
  // names move over, the health is advanced by one second, a rule's marking is kept.
  void update(const FlowStats& newer);
  // The health of this second from the current rates: 2 healthy, 1 degraded (well below
  // its long average for three seconds, or the first silent second), 0 stalled or ended.
  // Advances `slow_streak` and `idle_count`.
  uint16_t calculateStreamHealth();

  // The flow key.
  uint64_t id = 0;
  rtc::SocketAddress remote;
  std::string name;
  std::string protocol;
  std::string hostname;
  // UTC seconds.
  uint64_t start_time = 0;
  // Seconds.
  uint64_t duration = 0;
  double upload_speed = 0;
  double average_upload_speed = 0;
  double download_speed = 0;
  double average_download_speed = 0;
  bool active = true;
  uint64_t group_id = 0;
  bool unique_saved = false;
  // The flow belongs to a stream test.
  bool test = false;
  uint64_t redundant_saves = 0;
  uint64_t speed_saves = 0;
  uint64_t failover_saves = 0;
  // Seconds in a row (at most 3) with the current rate below half the peak average.
  uint16_t slow_streak = 0;
  // Silent seconds in a row.
  int16_t idle_count = 0;
  uint16_t health = 0;
  uint8_t dscp = 0;
  // Marked priority by a rule.
  bool user_priority = false;
  // Percent of the second's packets.
  double retransmit_rate = 0;
  // Milliseconds; -1 when unknown.
  double rtt = -1.0;
  bool counted = false;
};

}  // namespace brevanto

#endif  // NET_BASE_FLOW_STATS_H_
