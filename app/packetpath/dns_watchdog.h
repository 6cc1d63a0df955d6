#ifndef APP_PACKETPATH_DNS_WATCHDOG_H_
#define APP_PACKETPATH_DNS_WATCHDOG_H_

#include <cstdint>

#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

// Notices DNS queries through the tunnel that stay unanswered for a long time while the
// tunnel carries little traffic, and raises SignalDnsStuck. Fed by the packet handler; runs
// on "main" and posts its one check message to the current thread. Times are ProcessTime32
// milliseconds.
class DnsWatchdog : public rtc::MessageHandler {
 public:
  static constexpr uint32_t MSG_DNS_STUCK_CHECK = 1;
  // Unanswered queries from which DNS may be stuck, and how long they must stay unanswered.
  static constexpr uint32_t kStuckQueries = 10;
  static constexpr int64_t kStuckMs = 90000;
  // More packets than this each way in one usage window mean that the tunnel works.
  static constexpr uint64_t kUsageWindowPackets = 100;

  DnsWatchdog() = default;
  ~DnsWatchdog() override;

  void DnsPacketSent();
  void DnsPacketReceived() { Reset(); }
  void Reset();
  // The cumulative counts of packets sent through the tunnel and tunnel packets received.
  void UpdateUsage(uint64_t sent, uint64_t received);

  void OnMessage(rtc::Message* msg) override;

  uint32_t unanswered_queries() const { return unanswered_queries_; }
  bool check_pending() const { return check_pending_; }

  sigslot::signal0<> SignalDnsStuck;

 private:
  int64_t stuck_since_ = 0;
  int64_t last_usage_time_ = 0;
  uint32_t unanswered_queries_ = 0;
  bool check_pending_ = false;
  uint64_t sent_baseline_ = 0;
  uint64_t received_baseline_ = 0;
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_DNS_WATCHDOG_H_
