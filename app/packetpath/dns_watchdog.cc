/*
 * Counts DNS queries that get no answer and raises SignalDnsStuck once this has lasted long
 * enough. DnsPacketSent starts the clock at the tenth query and posts one delayed check; the
 * signal comes from that check or from a query that finds the time already up. Reset, called for a
 * DNS answer or when UpdateUsage sees enough packets both ways, ends the episode and withdraws the
 * check.
 */
#include "app/packetpath/dns_watchdog.h"

#include "base/timefunc.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

int64_t Now() { return static_cast<int64_t>(ProcessTime32()); }

}  // namespace

DnsWatchdog::~DnsWatchdog() = default;

void DnsWatchdog::DnsPacketSent() {
  ++unanswered_queries_;
  if (unanswered_queries_ < kStuckQueries) return;
  const int64_t now = Now();
  if (stuck_since_ == 0) stuck_since_ = now;
  const int64_t elapsed = now - stuck_since_;
  rtc::Thread* thread = rtc::Thread::Current();
  // A query handled ahead of the delayed check can find the time up. The count and the start time
  // stay, so the next query signals again unless Reset has run.
  if (elapsed >= kStuckMs) {
    if (thread) thread->Clear(this, MSG_DNS_STUCK_CHECK);
    check_pending_ = false;
    RTC_LOG(LS_INFO) << "Detected stuck DNS with " << unanswered_queries_
                     << " DNS packets sent without response over " << elapsed << " ms";
    SignalDnsStuck();
    return;
  }
  if (check_pending_ || thread == nullptr) return;
  RTC_LOG(LS_INFO) << "Posting delayed message for DNS stuck in " << (kStuckMs - elapsed) << " with "
                   << unanswered_queries_ << " DNS packets without response";
  // Only the remainder is waited for, so the check falls due 90000 ms after the episode began,
  // whichever query posts it.
  thread->PostDelayed(RTC_FROM_HERE, static_cast<int>(kStuckMs - elapsed), this, MSG_DNS_STUCK_CHECK);
  check_pending_ = true;
}

void DnsWatchdog::Reset() {
  unanswered_queries_ = 0;
  stuck_since_ = 0;
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, MSG_DNS_STUCK_CHECK);
  check_pending_ = false;
  last_usage_time_ = 0;
  sent_baseline_ = 0;
  received_baseline_ = 0;
}

void DnsWatchdog::UpdateUsage(uint64_t sent, uint64_t received) {
  uint64_t sent_delta = 0;
  uint64_t received_delta = 0;
  if (sent_baseline_ == 0) {
    sent_baseline_ = sent;
  } else {
    // The counts are unsigned, so one below its baseline would wrap to a huge difference. A caller
    // that zeroes its counters must call Reset too.
    sent_delta = sent - sent_baseline_;
  }
  if (received_baseline_ == 0) {
    received_baseline_ = received;
  } else {
    received_delta = received - received_baseline_;
  }
  if (received != 0) last_usage_time_ = Now();
  // From baselines of 1000 and 2000, counts of 1101 and 2101 are enough; 1100 is not. Reset also
  // clears the baselines, so the next call opens a new window.
  if (sent_delta > kUsageWindowPackets && received_delta > kUsageWindowPackets) Reset();
}

void DnsWatchdog::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_DNS_STUCK_CHECK) {
    RTC_LOG(LS_ERROR) << "Unrecognized message id " << msg->message_id;
    return;
  }
  // The message has run: it is no longer pending.
  check_pending_ = false;
  if (stuck_since_ > 0 && unanswered_queries_ > kStuckQueries && last_usage_time_ > stuck_since_) {
    RTC_LOG(LS_INFO) << "Detected stuck DNS with " << unanswered_queries_ << " DNS packets sent without response for "
                     << (Now() - stuck_since_) << " ms";
    SignalDnsStuck();
  }
  Reset();
}

}  // namespace brevanto
