// The connection-state evaluation: pings for proof, each connection's own state update,
// usability changes and lost connections, the tunnel's estimate and limits, failovers,
// bonding periods, the sleeping level and the tunnel watchdog.
#include <algorithm>
#include <cmath>
#include <string>

#include "webrtc/session_stats.h"
#include "base/json_event_logger.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/brevanto_transport_channel_port_session.h"

namespace brevanto {
namespace {

const StatKeys stateStatKeys;

constexpr int kPriorityAlways = 0;
constexpr int kPrioritySecondary = 1;
// Starting value for the minimum in SleepingLevelFor. A level still at 100 after the scan means
// that no connection counted.
constexpr int kNoPriority = 100;
// 0.01 Mbps is 1250 bytes per second; a connection must exceed this in either direction to count
// as utilized.
constexpr double kUtilizedMbps = 0.01;
constexpr uint64_t kFailoverBytesPerSecond = 250;
constexpr uint32_t kFailoverCountGapMs = 10000;
// The tunnel sender's start (UpdateSenderStarting) ends this long after every connection in
// use found its rate, and at the latest this long after the first one did.
constexpr int64_t kSenderStartDrainMs = 1000;
constexpr int64_t kSenderStartAfterFirstRateMs = 4000;
// Counted in full updates, not in seconds: BondingSessionStep takes one off per call.
constexpr int32_t kBondingHold = 10;
constexpr uint32_t kWatchdogFlushSeconds = 37;
constexpr uint32_t kWatchdogDisconnectSeconds = 75;
constexpr uint32_t kSleepStepDownHoldMs = 5000;
constexpr uint32_t kSecondaryHoldMs = 10000;
constexpr int kExpiredInflightMs = 10000;
constexpr int64_t kLostDestroyMs = 10000;

std::string Fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

void WriteBondingEvent(JsonEventLogger* logger, const char* event) {
  if (!logger) return;
  Json::Value value(Json::objectValue);
  value[stateStatKeys.type] = "bonding";
  value[stateStatKeys.event] = event;
  logger->WriteEvent(value);
}

}  // namespace

// ---- Decisions.

uint64_t BrevantoTransportChannel::TunnelEstimateFor(const std::vector<EstimateReading>& readings) {
  // Adds up the estimates of the connections in use; a cost index of 0 or less leaves a connection
  // out.
  uint64_t sum = 0;
  for (const EstimateReading& r : readings) {
    if (r.cost_index <= 0) continue;
    double bps = r.estimated_mbps * 1000000.0;
    // Until a connection has found its rate, its estimate may be far too low, so it counts for at
    // least the fallback. Once the rate is found, even a lower figure is taken as it is.
    if (!r.send_bandwidth_detected) bps = std::max(bps, static_cast<double>(kFallbackEstimateBps));
    if (bps > 0) sum += static_cast<uint64_t>(std::llround(bps));
  }
  // The result is never 0: with no connection in use, or none with a positive estimate, the
  // fallback stands in.
  return sum == 0 ? kFallbackEstimateBps : sum;
}

bool BrevantoTransportChannel::NetworkMateNeedsRecheck(const BrevantoConnection& mate, int64_t now_ms) {
  // A mate over the same dead adapter has heard nothing since it died; one heard within its
  // send time-out is alive, and a recheck would take it out of sending for a ping's round
  // trip and move its flows onto cold sockets just when it carries the lost link's traffic.
  const int64_t last = mate.last_received(0);
  // A last-received time of 0 means nothing was heard, so the mate is rechecked. With a time-out
  // of 3000 ms, a mate heard 2999 ms ago is left alone and one heard 3000 ms ago is rechecked.
  return last == 0 || now_ms - last >= mate.send_timeout();
}

// Works out two separate states on each state update: whether the sender is held back, and whether
// it is still starting. Each is signalled only when it changes. The held state must come first,
// because the start's part returns early once the rate has been found.
void BrevantoTransportChannel::UpdateSenderStarting() {
  // A connection's round-trip probe halves its window for a few hundred ms, and a lost
  // connection's flight goes ahead of new packets: the flows wait meanwhile, but not for
  // anything they sent too much of.
  const bool lost_flight = active_ && sent_queue_.HasOrphanedPackets();
  const auto probing = [](const BrevantoConnection* w) {
    return w->GetLocalCostUsageIndex() > 0 && w->InRoundTripProbe();
  };
  const bool held =
      lost_flight || (active_ && std::any_of(write_connections_.begin(), write_connections_.end(), probing));
  // The signal carries both values, so a change of cause is signalled too, as when the lost flight
  // is gone but a probe still holds the sender.
  if (held != sender_held_ || lost_flight != resending_lost_flight_) {
    sender_held_ = held;
    resending_lost_flight_ = lost_flight;
    RTC_LOG(LS_INFO) << "Tunnel sender " << (held ? "held back" : "no longer held back")
                     << (lost_flight ? " by a lost connection's flight" : "");
    SignalSenderHeldChanged(held, lost_flight);
  }

  // Once set, this ends the start's part for good as far as this method goes: connections that
  // join later do not bring the start back here.
  if (sender_rate_found_) return;
  // The start lasts until every connection in use has found its rate, and a second more in
  // which the last one paces below its rate to drain what its start queued. A slower link's
  // start ends seconds after the first link's: drops meanwhile ended the flows' own starts at
  // a window the tunnel outgrew a moment later, and a flow climbs back to its rate slowly. A
  // connection that never carries enough to find its rate ends the start a few seconds after
  // the first one found its own.
  bool in_use = false;
  bool all_found = true;
  bool any_found = false;
  for (const BrevantoConnection* w : write_connections_) {
    if (w->GetLocalCostUsageIndex() <= 0) continue;
    in_use = true;
    const bool found = w->SendBandwidthDetected();
    any_found = any_found || found;
    all_found = all_found && found;
  }
  if (!any_found) {
    // With no rate found among the connections in use, both clocks go back to 0, so a later find
    // begins a new count.
    first_rate_found_ms_ = all_rates_found_ms_ = 0;
  } else {
    const int64_t now = rtc::TimeMillis();
    if (first_rate_found_ms_ == 0) first_rate_found_ms_ = now;
    if (!all_found) {
      // A connection that joins without a rate stops the drain clock, but first_rate_found_ms_
      // runs on and still bounds the whole start.
      all_rates_found_ms_ = 0;
    } else if (all_rates_found_ms_ == 0) {
      all_rates_found_ms_ = now;
    }
    // Say the first rate is found at 1000 ms. If the second follows at 2500, the start ends at
    // 3500, after the drain. If it follows at 4500, the limit of 4000 ms after the first comes
    // sooner and ends it at 5000. The end is noticed at the next update after these times.
    sender_rate_found_ = (all_found && now - all_rates_found_ms_ >= kSenderStartDrainMs) ||
                         now - first_rate_found_ms_ >= kSenderStartAfterFirstRateMs;
  }
  // An inactive channel or one with no connection in use is not starting, so before the rate is
  // found this can switch on and off. On the update that finds the rate it turns false, which
  // sends the last signal.
  const bool starting = active_ && in_use && !sender_rate_found_;
  if (starting == sender_starting_) return;
  sender_starting_ = starting;
  RTC_LOG(LS_INFO) << "Tunnel sender " << (starting ? "starting" : "past its start");
  SignalSenderStartingChanged(starting);
}

// The largest single connection decides, not the sum. A quarter of its weight, capped at
// MAX_ENCAPSULATED_PACKET, can raise the limit above JUMBO_MTU but never lower it. A weight of
// 40000 offers 10000, before the cap.
uint64_t BrevantoTransportChannel::SendSizeLimitFor(const std::vector<EstimateReading>& readings) {
  uint64_t limit = Packet::JUMBO_MTU;
  for (const EstimateReading& r : readings) {
    limit = std::max<uint64_t>(limit, std::min<uint64_t>(r.weighted_weight / 4, Packet::MAX_ENCAPSULATED_PACKET));
  }
  return limit;
}

// Stores any higher value but returns true only for a jump of more than a fifth, which keeps small
// rises from causing a statistics record. From 10, a value of 11 is stored and returns false,
// while 13 returns true. From 0, any positive value returns true.
bool BrevantoTransportChannel::RaiseSessionMaximum(double& maximum, double value) {
  // Written as a negation so that a NaN is turned away as well.
  if (!(value > maximum)) return false;
  const bool large = value > maximum * static_cast<double>(1.2f);
  maximum = value;
  return large;
}

BrevantoTransportChannel::FailoverOutcome BrevantoTransportChannel::FailoverFor(const FailoverReading& r) {
  // Both cases need at least two write connections before, since otherwise there was nothing to
  // fail over to. The second case catches a drop in the usable count that also worsened the best
  // priority; a larger number is a less preferred priority.
  const bool suspected =
      (r.became_unusable && r.previous_write >= 2) ||
      (r.usable_now < r.previous_usable && r.previous_write >= 2 && r.previous_top_priority < r.top_priority_now);
  if (!suspected) return FailoverOutcome::kNone;
  // Both directions must be at or below 250 bytes per second to be ignored; traffic in one
  // direction is enough to go on.
  if (r.recv_bytes_per_second <= kFailoverBytesPerSecond && r.sent_bytes_per_second <= kFailoverBytesPerSecond) {
    return FailoverOutcome::kLoggedOnly;
  }
  // The unsigned 32-bit difference stays right when the clock wraps: from 1000 ms before the wrap
  // to 9500 ms after it gives 10500, which counts. Within the 10 s gap a failover is still
  // signalled but not counted again.
  return static_cast<uint32_t>(r.now_ms - r.last_failover_ms) > kFailoverCountGapMs ? FailoverOutcome::kCounted
                                                                                   : FailoverOutcome::kSignalled;
}

// Two utilized connections start a session or refill its hold. From 0, utilized = 2 gives started
// and a countdown of 10. With fewer from then on, it falls 9, 8 and so on, and the tenth call
// reaches 0 and sets ended. If two are busy again at 4, the countdown returns to 10 without a new
// start.
BrevantoTransportChannel::BondingStep BrevantoTransportChannel::BondingSessionStep(int32_t countdown,
                                                                                   size_t utilized) {
  BondingStep step;
  step.countdown = countdown;
  if (utilized >= 2) {
    step.started = countdown == 0;
    step.countdown = kBondingHold;
    step.active = true;
  } else if (countdown > 0) {
    step.countdown = countdown - 1;
    step.ended = step.countdown == 0;
    step.active = true;
  }
  return step;
}

BrevantoTransportChannel::WatchdogAction BrevantoTransportChannel::TunnelWatchdogStep(bool full, uint64_t poll_index,
                                                                                      bool send_blocked,
                                                                                      int interval_ms,
                                                                                      uint32_t& seconds) {
  // Anything but a full, blocked update at poll index 0 or 1 clears the count, so the seconds
  // measure one unbroken stretch. A partial update in between also starts it over.
  if (!full || poll_index > 1 || !send_blocked) {
    seconds = 0;
    return WatchdogAction::kClear;
  }
  // Whole seconds of the poll interval are added, so an interval below 1000 ms adds nothing and a
  // negative one counts as 0.
  seconds += static_cast<uint32_t>(std::max(interval_ms, 0) / 1000);
  // The longer limit is tested first, as 75 is also past 37. With steps of one second, 1 to 36
  // count, 37 to 74 flush, and from 75 on each step asks for a disconnect until the count is
  // cleared.
  if (seconds >= kWatchdogDisconnectSeconds) return WatchdogAction::kDisconnect;
  if (seconds >= kWatchdogFlushSeconds) return WatchdogAction::kFlush;
  return WatchdogAction::kCount;
}

// Finds the lowest priority number among the connections that work well enough, then raises it
// where a less preferred one is still needed. A healthy primary at 0 beside a secondary at 1 with
// a positive cost index first gives 0, then 1, so the secondary is not put to sleep while in use.
BrevantoTransportChannel::SleepDecision BrevantoTransportChannel::SleepingLevelFor(
    const std::vector<SleepReading>& readings, const SleepContext& context) {
  SleepDecision decision;
  int level = kNoPriority;
  bool primary_saturated = false;
  for (const SleepReading& c : readings) {
    const int p = c.priority;
    if (p > context.sleeping) continue;
    if (!c.usable && !c.checking_usability) continue;
    if (c.losing_connectivity || c.lost_connectivity) continue;
    // A primary must have been connected for a minute before it counts, so one that has just come
    // back does not at once put the others to sleep.
    if (p == kPriorityAlways && c.connection_minutes == 0) continue;
    // With a good signal, losses up to 0.05 pass. With a weak signal, a connection at 0.01 loss
    // counts while idle and is left out once user traffic runs on it. A loss above 0.05 fails the
    // inner test in either case.
    if (c.wifi && (context.wifi_low_signal || c.recv_loss > 0.05f || c.sent_loss > 0.05f)) {
      // A weak Wi-Fi connection counts only while it is clean and idle.
      if (!(c.recv_loss <= 0.02f && c.sent_loss <= 0.02f && !c.user_traffic)) continue;
    }
    // A primary that is congested below the overflow threshold cannot carry the load alone, so it
    // does not count. One congested at or above the threshold still does.
    if (p == kPriorityAlways && ((c.congested_send && c.send_mbps < context.overflow_threshold) ||
                                 (c.congested_recv && c.recv_mbps < context.overflow_threshold))) {
      primary_saturated = true;
      continue;
    }
    if (p == kPrioritySecondary && c.cost_index > 0) decision.secondary_in_use = true;
    level = std::min(level, p);
  }
  // This also catches kNoPriority: a saturated primary with nothing else working gives level 1,
  // not the result for no connection at all.
  if (primary_saturated && level >= 2) level = 1;
  // Redundant sending and the bypass need more than the primary, so 0 becomes 1; higher levels
  // stay.
  if ((context.redundant || context.bypass) && level < 2) level = std::max(level, 1);
  if (decision.secondary_in_use) {
    // Here and in the hold below, a level of 0 becomes 1. The hold keeps it there for 10 s after
    // the last use, so short gaps in traffic do not switch the secondary off and on; a time of 0
    // means no use yet.
    if (level < 2) level = 1;
  } else if (context.secondary_use_time != 0 && context.now - context.secondary_use_time < kSecondaryHoldMs) {
    if (level < 2) level = 1;
  }
  // Looks at all readings, including those the scan left out, so a connection under test stays
  // awake even if it does not count as working. If several are flagged, the last decides. The
  // level is only raised, and kNoPriority stays as it is.
  int speed_test_priority = kNoPriority;
  for (const SleepReading& c : readings) {
    if (c.speed_testing) speed_test_priority = c.priority;
  }
  if (speed_test_priority != kNoPriority && level < speed_test_priority) level = speed_test_priority;
  decision.level = level;
  return decision;
}

// ---- The evaluation.

void BrevantoTransportChannel::SampleTunnelRates(int64_t now) {
  const uint64_t received = session_stats_->bytes_delivered_;
  const uint64_t sent = session_stats_->bytes_sent_;
  // The first call, or a counter that went backwards, just sets a new baseline. Without this, the
  // unsigned subtraction below would wrap to a huge rate. The previous rates stay in place.
  if (rate_sample_ms_ == 0 || received < rate_sample_recv_bytes_ || sent < rate_sample_sent_bytes_) {
    rate_sample_ms_ = now;
    rate_sample_recv_bytes_ = received;
    rate_sample_sent_bytes_ = sent;
    return;
  }
  const int64_t elapsed = now - rate_sample_ms_;
  // Calls closer together than a second keep the old baseline, so the bytes add up until the
  // window is long enough. 250000 bytes over 2000 ms then give 125000 bytes per second.
  if (elapsed < 1000) return;
  recv_bytes_per_second_ = (received - rate_sample_recv_bytes_) * 1000 / static_cast<uint64_t>(elapsed);
  sent_bytes_per_second_ = (sent - rate_sample_sent_bytes_) * 1000 / static_cast<uint64_t>(elapsed);
  rate_sample_ms_ = now;
  rate_sample_recv_bytes_ = received;
  rate_sample_sent_bytes_ = sent;
}

void BrevantoTransportChannel::EvaluateConnection(BrevantoConnection* c, int64_t now, bool full, bool& changed,
                                                  bool& became_unusable, int64_t& last_received) {
  // The connection's own state may have turned unusable since the last update while the list still
  // holds it. Checking both keeps that change from being missed.
  const bool was_usable =
      c->IsUsable() || std::find(usable_connections_.begin(), usable_connections_.end(), c) != usable_connections_.end();
  // A base-usable connection is pinged here only for its first ping. Others are pinged while
  // connected and short of their pending limit, still within their minimum lifetime, or under a
  // usability check.
  if (c->IsBaseUsable()) {
    if (!c->getHasPinged()) c->Ping(now, true);
  } else if (c->connected() && (c->NumPendingPings() < c->GetAllowablePendingPings() || !c->ExceededMinLifetime() ||
                                c->IsCheckingUsability())) {
    ResetPollIntervalIndex();
    c->Ping(now, true);
  }
  // The lost and usable checks below read the state this call leaves, so it has to come before
  // them.
  c->UpdateState(now);

  const bool lost = c->LostConnectivity();
  if (lost) {
    ResetPollIntervalIndex();
    // The mates are rechecked only when a usable connection is lost, not on each update for which
    // it stays lost.
    if (was_usable) {
      RTC_LOG(LS_INFO) << "Lost connectivity on connection " << c->ToString();
      for (const auto& d : connections_) {
        RTC_LOG(LS_INFO) << "Checking conn with " << c->remote_candidate().address().ToSensitiveString() << ", "
                         << d->remote_candidate().address().ToSensitiveString();
        if (d.get() != c && d->network() && c->network() && d->network()->guid() == c->network()->guid() &&
            NetworkMateNeedsRecheck(*d, now)) {
          d->ReCheckUsability();
        }
      }
    }
  }

  const bool usable = c->IsUsable();
  if (usable != was_usable) {
    ResetPollIntervalIndex();
    RTC_LOG(LS_INFO) << "Connection state changed usable = " << usable << ": " << c->ToString();
    changed = true;
    if (usable || c->WasConnected()) LogConnectionEvent(c, false);
  }

  const bool unreliable = c->IsLosingConnectivity(false, false, false, true);
  // The flag is set only if the message went out, so a failed send is tried again on the next
  // update.
  if (unreliable && !c->IsUnreliableReported() && SendConnectionUnreliableMessage(c, 0)) c->SetUnreliableReported();

  // Despite its name, the flag also covers a connection that is still usable but has become
  // unreliable, unless it was already known as poor. CheckFailover takes this as a reason to
  // suspect a failover.
  if ((was_usable && !usable) || (usable && unreliable && !c->WasPoorConnection())) {
    ResetPollIntervalIndex();
    became_unusable = true;
    RTC_LOG(LS_INFO) << "connectionBecameUnusable " << c->ToString();
  }

  const int64_t received = c->last_received(0);
  last_received = std::max(last_received, received);

  if (usable) {
    if (c->network()) {
      const std::string& guid = c->network()->guid();
      // The lookup creates the entry on first use. The marks are only set here, so they tell which
      // protocols have worked on the network, not which work now.
      ConnectionUsableCount& count = network_usable_info_[guid];
      if (c->isUdp()) {
        count.udp_usable = true;
      } else if (c->isWebSocket()) {
        count.ws_usable = true;
      } else {
        count.tcp_usable = true;
      }
      if (network_manager_) {
        network_manager_->OnNetworkAttemptSuccess(guid, false);
        if (!c->getUsageData()) c->setUsageData(network_manager_->limits().GetNetworkLimits(guid));
      }
    }
  } else {
    ResetPollIntervalIndex();
    // Zero means nothing has been received, so a connection that never got an answer is not
    // destroyed by this branch.
    if (received >= 1) {
      const int64_t diff = now - received;
      if (full && diff < 60000) {
        RTC_LOG(LS_INFO) << "Connection is not usable: " << c->ToString() << ", last_received = " << received
                         << ", now = " << now << " diff = " << diff;
      }
      if (lost && !c->IsCheckingUsability() &&
          (diff > kLostDestroyMs || c->sec_since_latency_sample() > static_cast<uint32_t>(kLostDestroyMs))) {
        RTC_LOG(LS_INFO) << "Connection lost connectivity for " << diff
                         << " (lat sample: " << c->sec_since_latency_sample() << "s), destroying and recreating";
        c->ClearUsability();
        c->DestroyAsync();
      }
    }
  }

  // Only the update that sees the loss of a usable connection posts this. The message carries the
  // id, not a pointer, so it does not depend on the object still existing when it is handled.
  if (global_retransmission_ && lost && was_usable) {
    Post(MSG_RETRANSMIT_CONNECTION_INFLIGHT, 0, new PostInBandMessageUIntData(c->Id()));
  }
}

// One pass of the evaluation, in an order that matters: rates first, then each connection, the
// lists built from them, and the values derived from the lists. The previous_ members are written
// near the end, since the failover check and the change tests compare against the last pass.
void BrevantoTransportChannel::UpdateConnectionStates(bool full) {
  CachedTimeMillis::Reset();
  const int64_t now = rtc::TimeMillis();
  ++state_update_count_;
  // Read before the steps below can reset the index, so the watchdog at the end adds the interval
  // of the poll that led here. An index past the table uses its last entry.
  const int interval = kPollIntervalsMs[std::min<uint64_t>(poll_interval_index_, kPollIntervalsMs.size() - 1)];
  // Cleared for this pass; a large new peak or a counted failover sets it, and it is read after
  // both.
  record_statistics_ = false;

  // Tunnel rates.
  SampleTunnelRates(now);
  const uint64_t recv = recv_bytes_per_second_;
  const uint64_t sent = sent_bytes_per_second_;
  peak_download_bps_ = std::max(peak_download_bps_, recv * 8);
  peak_upload_bps_ = std::max(peak_upload_bps_, sent * 8);
  // The rates are in bytes per second: 1250000 gives 10 Mbps.
  const double down = static_cast<double>(recv) * 8 / 1000000.0;
  const double up = static_cast<double>(sent) * 8 / 1000000.0;
  if (RaiseSessionMaximum(session_stats_->max_download_mbps_, down)) record_statistics_ = true;
  if (RaiseSessionMaximum(session_stats_->max_upload_mbps_, up)) record_statistics_ = true;

  if (full) {
    reordering_buffer_.LogStats();
    RTC_LOG(LS_INFO) << "Down Usage: " << Fixed2(down) << " Mbps" << ", Up Usage: " << Fixed2(up) << " Mbps, "
                     << "chooser: " << (chooser_ ? chooser_->PrettyChooserString(true) : std::string("NULL"))
                     << ", Target Conns: " << weight_manager_.numTargetConnections
                     << ", Conns: " << write_connections_.size() << " (total " << connections_.size() << ")"
                     << ", Recv: " << reordering_buffer_.size() << ", " << reordering_buffer_.min_size() << "-"
                     << reordering_buffer_.max_size() << ", Sent: " << sent_queue_.size() << "/"
                     << sent_queue_.flow_size() << ", " << sent_queue_.min_size() << "-" << sent_queue_.max_size()
                     << ", latency: " << sent_queue_.latency() << " ms, jitter: " << sent_queue_.jitter();
  }

  // The priority bypass winds down one update at a time.
  if (priority_bypass_countdown_ != 0) {
    ResetPollIntervalIndex();
    ++bypass_update_count_;
    --priority_bypass_countdown_;
    // When the countdown runs out, the threshold goes back to the configured one. If both are
    // already equal, nothing is logged or sent.
    if (priority_bypass_countdown_ == 0 && overflow_threshold_ != overflow_threshold_setting_) {
      overflow_threshold_ = overflow_threshold_setting_;
      RTC_LOG(LS_INFO) << "Turning off overflow bypass, setting overflow threshold to " << overflow_threshold_;
      if (active_) SendSecondaryOverflowMessage(false);
    }
  }

  bool changed = false;
  bool became_unusable = false;
  int64_t last_received = 0;
  // The copied list holds a reference to each connection and keeps the loops valid even if
  // connections_ changes while they run.
  const std::vector<std::shared_ptr<BrevantoConnection>> connections = connections_;
  for (const auto& connection : connections) {
    if (connection->destroyed()) continue;
    EvaluateConnection(connection.get(), now, full, changed, became_unusable, last_received);
  }

  // The newest receive time is moved onto the two other clocks by its age. With now = 50000 and a
  // packet at 48000, the age is 2000, so a continuous clock at 900000 gives 898000. Results below
  // zero are stored as 0.
  if (last_received > last_contact_ms_) {
    last_contact_ms_ = last_received;
    const int64_t age = std::max<int64_t>(now - last_received, 0);
    const int64_t continuous = static_cast<int64_t>(ContinuousTimeMs()) - age;
    last_contact_continuous_ms_ = continuous > 0 ? static_cast<uint64_t>(continuous) : 0;
    const int64_t utc = SystemBootTimeMs() - age;
    last_contact_utc_ms_ = utc > 0 ? static_cast<uint64_t>(utc) : 0;
  }

  UpdateUsableConnectionsList();
  if (full) RemoveUnnecessaryConnections();
  // A change of usability rebuilds the write list at once, so the pass below reads the current
  // connections.
  if (changed) UpdateWriteConnections(true, 1500, 0);

  // Write-list pass.
  uint8_t speed_test_id = 0;
  size_t utilized = 0;
  std::vector<EstimateReading> readings;
  readings.reserve(write_connections_.size());
  // A single walk over the write list collects the speed test id, the number of utilized
  // connections and the readings for the estimate and the size limit.
  for (BrevantoConnection* w : write_connections_) {
    if (w->IsSpeedTesting()) speed_test_id = w->Id();
    if (w->UserRecvUtilizationMbps() > kUtilizedMbps || w->UserSentUtilizationMbps() > kUtilizedMbps) ++utilized;
    readings.push_back({w->GetLocalCostUsageIndex(), w->GetEstimatedMbps(), w->SendBandwidthDetected(),
                        w->WeightedConnectionWeight()});
  }
  const uint64_t estimate = TunnelEstimateFor(readings);
  const uint64_t size_limit = SendSizeLimitFor(readings);
  if (estimate != tunnel_estimate_bps_) {
    tunnel_estimate_bps_ = estimate;
    SignalTunnelEstimateChanged(estimate, static_cast<unsigned long>(Packet::MAX_ENCAPSULATED_PACKET));
  }
  send_packet_size_limit_ = size_limit;
  UpdateSenderStarting();
  // Taken from the connections' own flags on each pass, so it falls to 0 once no write connection
  // is marked.
  speed_testing_conn_id_ = speed_test_id;
  if (speed_test_id != 0) RTC_LOG(LS_INFO) << "Speed testing interface set to " << static_cast<int>(speed_test_id);

  UpdateSleepingConnectionLevel();

  // Run only on full updates, so the bonding hold counts down in full updates.
  if (full) UpdateBondingSessions(utilized, down, up);

  reordering_buffer_.ResetMinMax();
  sent_queue_.ResetMinMax();
  // Packets waiting on either side keep the polling interval short. Those in flight for too long
  // are taken out of the sent queue and handed on, so they do not stay there forever.
  if (reordering_buffer_.hasSome() || sent_queue_.size() != 0) {
    ResetPollIntervalIndex();
    MultiFlowSentQueue::Removed expired;
    sent_queue_.RemoveExpiredPackets(kExpiredInflightMs, expired);
    if (!expired.empty()) ProcessRemovedPackets(expired, true);
  }

  UpdateConnectionWeights();

  if (full) {
    for (const auto& connection : connections) {
      if (!connection->destroyed()) connection->UpdateRates();
    }
    fragmenter_.DiscardStaleFragments();
    if (chooser_ && (chooser_->type == CHOOSER_REDUNDANT || chooser_->type == CHOOSER_STREAMING)) {
      SignalStreamingRatesUpdate(static_cast<int>(poll_interval_index_));
    } else {
      SignalStreamingStop();
    }
    uint16_t rtt = 0;
    for (BrevantoConnection* w : write_connections_) {
      // Only good connections in use count, and the slowest of them gives the value; with none, 0
      // is signalled.
      if (w->GetLocalCostUsageIndex() > 0 && !w->IsPoorConnection() && !w->IsBondingFiltered()) {
        rtt = std::max(rtt, w->total_latency());
      }
    }
    SignalRttUpdated(rtt);
    // A raised index means polling has slowed down, so the latency now reflects an idle tunnel.
    // The lowest value is taken, and 0 is skipped as not measured.
    if (poll_interval_index_ >= 2) {
      BrevantoConnection* idle = nullptr;
      for (BrevantoConnection* w : write_connections_) {
        if (w->total_latency() != 0 && (!idle || w->total_latency() < idle->total_latency())) idle = w;
      }
      if (idle) sent_queue_.UpdateIdleLatency(idle->total_latency());
    }
  }

  const bool usable = !usable_connections_.empty();
  // Kept from before has_usable_ changes, because the initial updates below must wait until the
  // write list has been rebuilt.
  const bool was_without = !has_usable_;
  if (has_usable_ != usable) {
    has_usable_ = usable;
    SignalStateChange();
  }
  if (usable) {
    if (!stats_started_) {
      StartStatSession("vpn", current_server_.name);
      stats_started_ = true;
    }
    std::vector<ConnectionInterface*> limited(usable_connections_.begin(), usable_connections_.end());
    // A single connection is not filtered, so it cannot be removed from the sum. The filters work
    // on a copy and leave usable_connections_ alone.
    if (limited.size() >= 2) {
      filter_manager_.FilterConnectionProtocols(limited, prefer_tcp_connections_);
      filter_manager_.FilterBackupConnections(limited);
    }
    uint32_t limit = 0;
    for (ConnectionInterface* c : limited) {
      // One connection with an open window or an unknown rate lifts the limit for the whole
      // tunnel. Otherwise the weights add up: 30000 and 50000 give 80000.
      if (c->GetOpenWindow() || !c->SendBandwidthDetected()) {
        limit = 0xFFFFFFFFu;
        break;
      }
      limit += c->GetConnectionWeight();
    }
    total_inflight_limit_ = limit;
    CheckFailover(became_unusable);
  }

  // Rebuilt in each pass, changed or not, since the weights and the sleeping level may have moved
  // since the earlier rebuild.
  UpdateWriteConnections(true, 1500, 0);

  if (was_without && usable) SendInitialUpdates();

  if (usable_connections_.size() != previous_usable_count_) {
    RTC_LOG(LS_INFO) << "Number of usable connections changed from " << previous_usable_count_ << " to "
                     << usable_connections_.size() << ", active " << previous_write_count_ << " to "
                     << write_connections_.size();
    for (BrevantoConnection* c : usable_connections_) RTC_LOG(LS_INFO) << c->ToString();
  }
  if (record_statistics_) session_stats_->RecordStats(connection_uuid_);
  // Has to be worked out before previous_usable_count_ is overwritten below.
  const bool count_changed = usable_connections_.size() != previous_usable_count_;
  if (changed || full || count_changed) SignalConnectionStatsUpdated();
  if (changed || count_changed) SignalTunnelStateChanged();
  PacketManager.LogBytesWarning();

  previous_usable_count_ = usable_connections_.size();
  previous_write_count_ = write_connections_.size();
  previous_top_priority_ = GetTopUsablePriority();

  switch (TunnelWatchdogStep(full, poll_interval_index_, send_blocked_, interval, no_connection_seconds_)) {
    case WatchdogAction::kCount:
      // Keeps the polling fast. If the index grew past 1, the next watchdog step would clear the
      // count and the time limits would never be reached.
      poll_interval_index_ = 0;
      break;
    case WatchdogAction::kFlush: {
      poll_interval_index_ = 0;
      // Nothing can be sent at this point, so all packets in flight are taken back from the sent
      // queue and processed as removed.
      MultiFlowSentQueue::Removed all;
      sent_queue_.RemoveAllInflight(all);
      if (!all.empty()) ProcessRemovedPackets(all, true);
      break;
    }
    case WatchdogAction::kDisconnect:
      poll_interval_index_ = 0;
      RTC_LOG(LS_WARNING) << "TunnelWatchdog: Reached " << no_connection_seconds_
                          << " seconds with no connections available, disconnecting";
      SignalDisconnectMessage(DISCONNECT_TIMEOUT);
      break;
    case WatchdogAction::kClear:
      break;
  }
}

// Compares this pass with the previous_ values of the last one, so it must run after the usable
// list is refreshed and before those values are updated.
void BrevantoTransportChannel::CheckFailover(bool became_unusable) {
  FailoverReading r;
  r.became_unusable = became_unusable;
  r.usable_now = usable_connections_.size();
  r.previous_usable = previous_usable_count_;
  r.previous_write = previous_write_count_;
  r.top_priority_now = GetTopUsablePriority();
  r.previous_top_priority = previous_top_priority_;
  r.recv_bytes_per_second = recv_bytes_per_second_;
  r.sent_bytes_per_second = sent_bytes_per_second_;
  // Cut to 32 bits on purpose; FailoverFor takes the difference in 32 bits as well, so the wrap
  // does no harm.
  r.now_ms = static_cast<uint32_t>(rtc::TimeMillis());
  r.last_failover_ms = last_failover_time_;
  const FailoverOutcome outcome = FailoverFor(r);
  if (outcome == FailoverOutcome::kNone) return;
  RTC_LOG(LS_INFO) << "connection unusable, recv = " << r.recv_bytes_per_second
                   << ", sent = " << r.sent_bytes_per_second << ", connectionBecameUnusable = " << became_unusable
                   << ", num usable = " << r.usable_now << " prev usable = " << r.previous_usable
                   << ", top pri = " << r.top_priority_now << ", prev top pri = " << r.previous_top_priority
                   << ", prev_active = " << r.previous_write;
  if (outcome == FailoverOutcome::kLoggedOnly) return;
  if (outcome == FailoverOutcome::kCounted) {
    ++session_stats_->failovers_;
    // Moves only with a counted failover, so repeated signals within the gap do not push the next
    // count further away.
    last_failover_time_ = r.now_ms;
    record_statistics_ = true;
    RTC_LOG(LS_INFO) << "Connection failed over: connectionBecameUnusable = " << became_unusable
                     << " recv: " << r.recv_bytes_per_second << ", send: " << r.sent_bytes_per_second
                     << ", num failovers = " << session_stats_->failovers_;
  }
  // Reached for counted and merely signalled failovers alike.
  SignalFailoverInProgress(reordering_buffer_.fixed_delay(), 300);
}

void BrevantoTransportChannel::UpdateBondingSessions(size_t utilized, double down, double up) {
  // The countdown is kept in the session statistics between calls, so the step itself stays free
  // of state.
  const BondingStep step = BondingSessionStep(session_stats_->bonding_countdown_, utilized);
  if (step.started) {
    ++session_stats_->bonding_session_count_;
    WriteBondingEvent(event_logger_, "active");
  }
  if (utilized >= 2) ++session_stats_->bonding_update_count_;
  if (step.active) ResetPollIntervalIndex();
  session_stats_->bonding_countdown_ = step.countdown;
  if (step.ended) WriteBondingEvent(event_logger_, "inactive");

  if (down > kUtilizedMbps || up > kUtilizedMbps) {
    // Uses the countdown after the step, so bytes sent during the hold still count as bonded. In a
    // session, 5000 bytes are booked as 5000 and 0, and outside one as 0 and 5000.
    const bool bonded = session_stats_->bonding_countdown_ != 0;
    for (BrevantoConnection* w : write_connections_) {
      // Must be read before the reset on the next line. While the tunnel is quieter than the
      // threshold, this block is skipped and the bytes stay for a later update.
      const uint64_t bytes = w->user_bytes_since_reset();
      w->reset_recent_user_bytes();
      const bool busy = w->UserRecvUtilizationMbps() > kUtilizedMbps || w->UserSentUtilizationMbps() > kUtilizedMbps;
      w->UpdateBondingStats(bonded ? bytes : 0, bonded ? 0 : bytes, utilized >= 2 && busy ? 1 : 0,
                            step.started && busy ? 1 : 0);
    }
  }
  if (sent_queue_.size() != 0 || reordering_buffer_.hasSome() || down > 0 || up > 0) {
    for (BrevantoConnection* w : write_connections_) RTC_LOG(LS_INFO) << w->usageString();
    for (BrevantoConnection* u : usable_connections_) {
      if (std::find(write_connections_.begin(), write_connections_.end(), u) != write_connections_.end()) continue;
      // Connections outside the write list are logged only if they still carry something, such as
      // packets left in flight.
      if (u->BytesInFlight() > 0 || u->UserRecvUtilizationMbps() > 0 || u->UserSentUtilizationMbps() > 0) {
        RTC_LOG(LS_INFO) << u->usageString();
      }
    }
  }
}

// Gathers a reading per usable connection, lets SleepingLevelFor decide, and applies the result
// through the network manager; without one there is nothing to do.
void BrevantoTransportChannel::UpdateSleepingConnectionLevel() {
  if (!network_manager_) return;
  const int sleeping = network_manager_->GetSleepingPriorityLevel();
  SleepContext context;
  context.redundant = chooser_ && chooser_->GetEffectiveType() == CHOOSER_REDUNDANT;
  context.bypass = priority_bypass_countdown_ != 0;
  context.wifi_low_signal = wifi_low_signal_;
  context.overflow_threshold = overflow_threshold_;
  context.sleeping = sleeping;
  context.now = ProcessTime32();
  context.secondary_use_time = secondary_use_time_;
  std::vector<SleepReading> readings;
  for (BrevantoConnection* c : usable_connections_) {
    SleepReading r;
    r.priority = c->GetWorkingPriority();
    r.speed_testing = c->IsSpeedTesting();
    r.usable = c->IsUsable();
    r.checking_usability = c->IsCheckingUsability();
    r.losing_connectivity = c->IsLosingConnectivity(false, true, true, true);
    r.lost_connectivity = c->LostConnectivity();
    r.connection_minutes = c->ConnectionMinutes();
    r.wifi = c->network() && network_manager_->getAdapterType(c->network()->guid()) == rtc::ADAPTER_TYPE_WIFI;
    r.recv_loss = c->recv_loss();
    r.sent_loss = c->sent_loss();
    r.user_traffic = c->user_sent_bytes_second() != 0 || c->user_recv_bytes_second() != 0;
    r.congested_send = c->ReachedCongestionThreshold();
    r.congested_recv = c->IsIncomingCongested();
    r.send_mbps = c->send_bandwidth();
    r.recv_mbps = c->recv_bandwidth();
    r.cost_index = c->GetLocalCostUsageIndex();
    readings.push_back(r);
  }
  const SleepDecision decision = SleepingLevelFor(readings, context);
  // Stamped on each pass in which the secondary is used, so the 10 s hold runs from the last such
  // pass.
  if (decision.secondary_in_use) secondary_use_time_ = context.now;
  const int level = decision.level;

  if (level == kNoPriority) {
    // With no working connection, the level goes up a step to allow less preferred networks. From
    // level 0 or 1 the allocator also runs straight away; from higher levels the method returns
    // without it.
    if (sleeping > 1) {
      network_manager_->StepUpSleepingPriorityLevel();
      return;
    }
    RTC_LOG(LS_INFO) << "No working connections found, moving up sleep priority";
    network_manager_->StepUpSleepingPriorityLevel();
    if (allocator_session_) {
      RTC_LOG(LS_INFO) << "Running allocator after sleeping level changed";
      allocator_session_->AllocatePorts();
    }
    return;
  }
  if (level < sleeping) {
    const uint32_t used = network_manager_->GetLastSleepPriorityLevelUsageTime();
    // Moving down waits until 5 s have passed since the recorded use: 3000 ms ago returns, 5000 ms
    // ago goes on. A time of 0 means none is recorded, so there is no wait. Moving up has no such
    // delay, as it brings in networks that are needed now.
    const uint32_t elapsed = used != 0 ? ProcessTime32() - used : kSleepStepDownHoldMs;
    if (used != 0 && elapsed < kSleepStepDownHoldMs) return;
    RTC_LOG(LS_INFO) << "Moving sleep priority from " << NetworkPriorityToString(static_cast<uint32_t>(sleeping))
                     << " to " << NetworkPriorityToString(static_cast<uint32_t>(level)) << " after " << elapsed
                     << " ms";
  } else if (level == sleeping) {
    network_manager_->SetSleepingPriorityLevel(sleeping);
    return;
  } else {
    RTC_LOG(LS_INFO) << "Moving sleep priority from " << NetworkPriorityToString(static_cast<uint32_t>(sleeping))
                     << " to " << NetworkPriorityToString(static_cast<uint32_t>(level));
  }
  network_manager_->SetSleepingPriorityLevel(level);
  // The allocator runs after the new level is set, and only on a real change; an unchanged level
  // has returned above.
  if (allocator_session_) {
    RTC_LOG(LS_INFO) << "Running allocator after sleeping level changed";
    allocator_session_->AllocatePorts();
  }
}

}  // namespace brevanto
