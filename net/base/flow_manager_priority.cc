// The flow table's once-a-second priority round: the rates of each tracked flow, the
// low-variance judgement, and the summary of the marked streams.

#include <cfloat>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/packet.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "net/base/multi_flow_codel_queue.h"
#include "net/base/rate_stats.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr uint8_t kPriorityTcp = 6;
constexpr uint8_t kPriorityUdp = 17;
constexpr double kBytesPerMbit = 125000.0;
// Below this offered rate (Mbps) a flow carries no stream.
constexpr float kMinStreamMbps = 0.004f;
constexpr uint16_t kSpeedTestPort = 5201;

// Coefficient of variation of the held samples around `mean`.
double VariationOf(const MovingAverager<float>& averager, float mean) {
  if (mean <= 0) return DBL_MAX;
  const uint64_t n = averager.num_samples();
  if (n < 2) return 0;
  double sum = 0;
  averager.ForEachSample([&](float sample) {
    const double d = static_cast<double>(sample) - static_cast<double>(mean);
    sum += d * d;
  });
  return std::sqrt(sum / static_cast<double>(n - 1)) / mean;
}

}  // namespace

void FlowManager::FlowUsage::addRateSample(const Rates& rates, bool marked) {
  Averagers& a = averagers();
  a.incoming_rate.AddSample(static_cast<float>(rates.incoming));
  a.outgoing_rate.AddSample(static_cast<float>(rates.outgoing));
  a.outgoing_rate_long.AddSample(static_cast<float>(rates.outgoing));
  a.received_rate.AddSample(static_cast<float>(rates.received));
  a.received_rate_long.AddSample(static_cast<float>(rates.received));
  if (a.outgoing_rate.num_samples() >= 2) {
    const float average = a.outgoing_rate.current_value();
    if (rates.outgoing > 0 && (marked || average > kMinStreamMbps)) last_valid_outgoing_average = average;
  }
  if (a.received_rate.IsValid()) {
    const float average = a.received_rate.current_value();
    if (rates.received > 0 && (marked || average > kMinStreamMbps)) last_valid_received_average = average;
  }
}

RateStats FlowManager::TrackPriorityFlows() {
  RateStats result;
  const int64_t now_signed = TimeUTCSeconds();
  const uint64_t now = now_signed > 0 ? static_cast<uint64_t>(now_signed) : 0;
  rate_log_lines_ = 0;
  round_keys_.assign(tracked_keys_.begin(), tracked_keys_.end());
  uint32_t active = 0;
  for (uint64_t key : round_keys_) {
    FlowEntry* found = FindEntry(key);
    if (found == nullptr) continue;
    FlowEntry& entry = *found;
    entry.usage.lifetime = now > entry.created ? now - entry.created : 0;
    if (key == 0 && entry.state != EXCLUDED) {
      RTC_LOG(LS_ERROR) << "Error: counting default flow as stream " << key << " " << entry.state;
    }
    maybeIgnore(entry);

    if (codel_queue_ != nullptr && (entry.state == MARKED || entry.idle_seconds == 0)) {
      const bool udp = entry.protocol == kPriorityUdp;
      const bool skip = (!entry.to_tunnel_subnet || udp) ? (entry.state == EXCLUDED || entry.silent())
                                                         : (entry.dscp == 0 || entry.state == EXCLUDED);
      if (!skip) determinePriority(entry, getFlowRates(entry, key, &result), &result);
    }

    if (entry.state == UNDECIDED && entry.protocol == kPriorityTcp && !entry.allowlisted) SettleFlow(entry);
    if (entry.state == MARKED && !entry.silent()) ++active;
  }

  const bool streams_active = active > 0;
  if (streams_active != streams_were_active_) SignalPriorityActive(streams_active);
  streams_were_active_ = streams_active;
  result.active_streams = active;
  if (active >= kSummaryLogStreams &&
      ((result.incoming_total > 0 && !result.queue_limited) || result.outgoing_total > 0)) {
    RTC_LOG(LS_INFO) << "Priority flows: " << active << " active, incoming " << result.incoming_total
                     << " Mbps, outgoing " << result.outgoing_total << " Mbps";
  }
  last_active_streams_ = active;
  return result;
}

void FlowManager::determinePriority(FlowEntry& entry, const FlowUsage::Rates& rates, RateStats* result) {
  const bool marked = entry.state == MARKED;
  const bool udp_stream_port = entry.protocol == kPriorityUdp && !IsIgnoredPort(entry.remote_port);
  if (udp_stream_port || entry.allowlisted || marked) entry.usage.addRateSample(rates, marked);

  const FlowUsage::Averagers* a = entry.usage.averagers_if_any();
  if (a != nullptr && a->incoming_rate.num_samples() >= kDecisionSamples &&
      a->received_rate.num_samples() >= kDecisionSamples && a->outgoing_rate.num_samples() >= kDecisionSamples) {
    const float mean = a->incoming_rate.current_value();
    const double cv = VariationOf(a->incoming_rate, mean);
    bool candidate = entry.allowlisted;
    if (!entry.allowlisted && entry.protocol != kPriorityTcp) {
      candidate = PriorityDecision(cv, mean, a->received_rate.current_value(), entry.remote_port);
    }
    packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
    if (blocker != nullptr && candidate && entry.state == UNDECIDED) {
      SetFlowState(entry, DETECTED);
      blocker->setPriorityId(entry.flow_key);
      RTC_LOG(LS_INFO) << Packet::GetFlowUIntString(entry.flow_key)
                       << " set as priority from low variance or allowlist. CV: " << cv;
    }
  }
  if (entry.state == MARKED) AppendStreamRecord(entry, rates, result);
}

FlowManager::FlowUsage::Rates FlowManager::getFlowRates(FlowEntry& entry, uint64_t key, RateStats* result) {
  FlowUsage::Rates rates;
  if (codel_queue_ == nullptr) return rates;
  const MultiFlowCodelQueue::StreamStats stats = codel_queue_->GetStreamStats(key);
  codel_queue_->ResetStats(key);
  const bool marked = entry.state == MARKED;
  rates.outgoing = static_cast<double>(stats.bytes_out) / kBytesPerMbit;
  if (marked && rates.outgoing > 0) result->outgoing_total += rates.outgoing;
  if (stats.pressure) {
    result->incoming_total = 0;
    result->queue_limited = true;
  }
  rates.incoming = static_cast<double>(stats.bytes_in) / kBytesPerMbit;
  if (marked && rates.incoming > 0 && !result->queue_limited) result->incoming_total += rates.incoming;
  rates.received = static_cast<double>(entry.usage.received_bytes_since_read) / kBytesPerMbit;
  entry.usage.ResetLastBytes();
  if (marked && (rates.incoming > 0 || rates.outgoing > 0 || rates.received > 0) &&
      last_active_streams_ <= kQuietRateLogStreams && rate_log_lines_ < kMaxRateLogLines) {
    ++rate_log_lines_;
    LogFlowRates(entry, key, rates);
  }
  return rates;
}

void FlowManager::LogFlowRates(const FlowEntry& entry, uint64_t key, const FlowUsage::Rates& rates) {
  const double percent = entry.packets > 0 ? entry.retransmissions * 100.0 / entry.packets : 0.0;
  const FlowUsage::Averagers* a = entry.usage.averagers_if_any();
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << "Priority flow id: " << key << " incoming rate " << rates.incoming
       << " Mbps, " << "outgoing rate " << rates.outgoing << " Mbps, " << "received rate " << rates.received
       << " Mbps, lifetime " << entry.usage.lifetime << " seconds, " << Packet::GetFlowUIntString(key)
       << ", protocol " << ParseProtocolName(entry) << ", retransmits " << entry.retransmissions << "(" << percent
       << "%)";
  if (a != nullptr && a->srt_rtt.num_samples() > 0) {
    line << ", rtt " << std::llround(a->srt_rtt.average()) << " ms";
  }
  RTC_LOG(LS_INFO) << line.str();
}

void FlowManager::AppendStreamRecord(const FlowEntry& entry, const FlowUsage::Rates& rates, RateStats* result) const {
  const FlowUsage& usage = entry.usage;
  if (!entry.marked_by_rule && !(usage.last_valid_outgoing_average > 0)) return;
  const bool speed_test = entry.to_tunnel_subnet && entry.protocol == kPriorityUdp && entry.remote_port == kSpeedTestPort;
  const double percent = entry.packets > 0 ? entry.retransmissions * 100.0 / entry.packets : 0.0;
  const FlowUsage::Averagers* a = usage.averagers_if_any();
  double rtt = -1.0;
  if (a != nullptr && a->srt_rtt.num_samples() > 0) rtt = static_cast<double>(std::llround(a->srt_rtt.average()));
  const double outgoing_long = a != nullptr ? a->outgoing_rate_long.current_value() : 0.0;
  const double received_long = a != nullptr ? a->received_rate_long.current_value() : 0.0;
  result->streams.emplace_back(entry.flow_key, rtc::SocketAddress(entry.remote_address, entry.remote_port),
                               ParseStreamName(entry, entry.marking_reason), ParseProtocolName(entry),
                               entry.hostname, entry.created, usage.lifetime, rates.outgoing, outgoing_long,
                               rates.received, received_long, speed_test, entry.dscp, entry.marked_by_rule, percent,
                               rtt);
}

void FlowManager::resetRates() {
  if (codel_queue_ == nullptr) return;
  for (auto& [key, entry] : flows_) {
    if (entry.to_tunnel_subnet) continue;
    codel_queue_->ResetStats(key);
    if (FlowUsage::Averagers* a = entry.usage.averagers_if_any()) {
      a->incoming_rate.Reset();
      a->outgoing_rate.Reset();
      a->received_rate.Reset();
      a->outgoing_rate_long.Reset();
      a->received_rate_long.Reset();
    }
    entry.usage.lifetime = 0;
  }
}

}  // namespace brevanto
