#include "net/base/flow_stats.h"

#include <algorithm>
#include <cstdint>

namespace brevanto {

namespace {

constexpr uint16_t kMaxSlowStreak = 3;

}  // namespace

FlowStats::FlowStats(uint64_t id, const rtc::SocketAddress& remote, const std::string& name,
                     const std::string& protocol, const std::string& hostname, uint64_t start_time, uint64_t duration,
                     double upload_speed, double average_upload_speed, double download_speed,
                     double average_download_speed, bool test, uint8_t dscp, bool user_priority,
                     double retransmit_rate, double rtt)
    : id(id),
      remote(remote),
      name(name),
      protocol(protocol),
      hostname(hostname),
      start_time(start_time),
      duration(duration),
      upload_speed(upload_speed),
      average_upload_speed(average_upload_speed),
      download_speed(download_speed),
      average_download_speed(average_download_speed),
      test(test),
      dscp(dscp),
      user_priority(user_priority),
      retransmit_rate(retransmit_rate),
      rtt(rtt) {}

uint16_t FlowStats::calculateStreamHealth() {
  if (!active) return 0;
  const bool outgoing = average_upload_speed > average_download_speed;
  const double current = outgoing ? upload_speed : download_speed;
  const double peak = std::max(average_upload_speed, average_download_speed);
  if (peak > 2 * current) {
    slow_streak = std::min<uint16_t>(slow_streak + 1, kMaxSlowStreak);
  } else if (slow_streak > 0) {
    --slow_streak;
  }
  if (current <= 0) {
    const bool first_silent_second = idle_count == 0;
    // Held at its largest value: a count that wrapped round to 0 would report a long
    // silence as its first second.
    if (idle_count < INT16_MAX) ++idle_count;
    return first_silent_second ? 1 : 0;
  }
  idle_count = 0;
  return slow_streak == kMaxSlowStreak ? 1 : 2;
}

void FlowStats::update(const FlowStats& newer) {
  duration = newer.duration;
  upload_speed = newer.upload_speed;
  average_upload_speed = newer.average_upload_speed;
  download_speed = newer.download_speed;
  average_download_speed = newer.average_download_speed;
  retransmit_rate = newer.retransmit_rate;
  rtt = newer.rtt;
  health = active ? calculateStreamHealth() : 0;
  protocol = newer.protocol;
  hostname = newer.hostname;
  remote = newer.remote;
  user_priority = user_priority || newer.user_priority;
  if (!newer.name.empty()) name = newer.name;
}

}  // namespace brevanto
