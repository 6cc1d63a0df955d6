/*
 * Narrows a caller's list of connection pointers in place, one rule at a time, and keeps the order
 * of what remains. Most rules go through KeepIf, whose test may also change state on the
 * connection it judges. Bonding and latency marks live on the connections rather than in the
 * filters, so the verdict of one pass feeds the next, and marked connections face a stricter limit
 * before they return. The two static switches are shared by all threads. ConnectionFilterManager
 * chains the backup, in-flight and failing rules in a fixed order; its other filters are called
 * singly.
 */
#include "webrtc/connection_filter.h"

#include <algorithm>
#include <sstream>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/connection_interface.h"

namespace brevanto {

// The switches guard no other data, which is why the header can read them with relaxed ordering.
std::atomic<bool> ProtocolConnectionFilter::websocket_forced_{false};
std::atomic<bool> PoorBondingConnectionFilter::filtering_enabled_{true};

namespace {

// Keeps, in order, the connections for which `keep` is true.
template <class Keep>
void KeepIf(std::vector<ConnectionInterface*>& connections, Keep keep) {
  // erase_if runs the test exactly once per element. Callers depend on that, because their tests
  // set marks, count down and append to other lists. They must capture such state by reference,
  // since the algorithm may copy the predicate.
  std::erase_if(connections, [&](ConnectionInterface* c) { return !keep(c); });
}

// A set of port ids. A list holds a handful of connections, so a linear search does; the
// first ports sit inline so that filtering a usual list allocates nothing.
class PortSet {
 public:
  // Duplicates are dropped here, so several connections on one port take one slot; the 17th
  // distinct port is the first to go to the vector.
  void insert(uint64_t port) {
    if (contains(port)) return;
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = port;
    } else {
      more_.push_back(port);
    }
  }
  bool contains(uint64_t port) const {
    return std::find(inline_, inline_ + inline_count_, port) != inline_ + inline_count_ ||
           std::find(more_.begin(), more_.end(), port) != more_.end();
  }

 private:
  static constexpr size_t kInline = 16;
  // Left uninitialised; only the first inline_count_ entries hold values, so a search must stop
  // there.
  uint64_t inline_[kInline];
  size_t inline_count_ = 0;
  std::vector<uint64_t> more_;
};

// The start value of the minimum searches: half the largest double.
constexpr double kUnsetLatency = 8.988465674311579e307;
// The jitter a connection reports while it has no sample.
constexpr uint16_t kNoJitter = 65535;

}  // namespace

// ---- Usable, in flight

void UsableConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  KeepIf(connections, [](ConnectionInterface* c) { return c->IsUsable(); });
}

void InflightAvailableConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  // There is no fallback: when no connection has room the list ends up empty, and the caller must
  // cope with that.
  KeepIf(connections, [](ConnectionInterface* c) { return c->AbleToSend(false, false); });
}

// ---- Backup

void BackupConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  if (connections.empty()) return;
  // A lone connection goes to full usage whatever its priority, as there is nothing it could be a
  // backup for.
  if (connections.size() == 1) {
    connections.front()->SetLocalCostToFullUsage();
    return;
  }
  int best = connections.front()->GetWorkingPriority();
  double factor_sum = 0.0;
  for (ConnectionInterface* c : connections) {
    best = std::min(best, c->GetWorkingPriority());
    factor_sum += c->GetLocalCostUsageFactor();
  }
  // A lower value is a better priority, so here the list holds nothing as good as SECONDARY. All
  // connections stay, and they are raised to full usage only if their factors sum to 0.
  if (best > PRIORITY_SECONDARY) {
    if (factor_sum == 0.0) {
      for (ConnectionInterface* c : connections) c->SetLocalCostToFullUsage();
    }
    return;
  }
  KeepIf(connections, [&](ConnectionInterface* c) {
    if (c->GetWorkingPriority() >= PRIORITY_BACKUP) return c->GetLocalCostUsageIndex() != 0;
    // factor_sum was taken before any change, so a sum of 0 raises every connection better than
    // BACKUP, not just the first one reached.
    if (factor_sum == 0.0) c->SetLocalCostToFullUsage();
    return true;
  });
}

// ---- Protocol

void ProtocolConnectionFilter::ForceWebSocketTransport(bool forced) {
  // exchange stores the new value and returns the old one in a single step, so repeating the
  // current setting logs nothing.
  if (websocket_forced_.exchange(forced) != forced)
    RTC_LOG(LS_INFO) << "Setting force WebSocket transport to " << forced;
}

void ProtocolConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  FilterConnections(connections, true);
}

void ProtocolConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                 bool prefer_tcp) const {
  // A list of one is left alone, even if that connection is unusable or has port 0; in longer
  // lists port 0 is dropped.
  if (connections.size() < 2) return;
  // Ports with a usable WebSocket connection (w), with a usable UDP or TCP connection (n), and
  // with a usable connection of the preferred one of UDP and TCP (o).
  PortSet w, n, o;
  for (ConnectionInterface* c : connections) {
    const uint64_t port = c->PortId();
    if (port == 0 || !c->IsUsable()) continue;
    if (c->isWebSocket()) {
      w.insert(port);
    } else {
      n.insert(port);
      // With prefer_tcp true this holds for TCP, with false for UDP.
      if (c->isUdp() != prefer_tcp) o.insert(port);
    }
  }
  // Read once, so that a switch from another thread cannot judge half the list by one rule and
  // half by the other.
  const bool forced = WebSocketTransportForced();
  KeepIf(connections, [&](ConnectionInterface* c) {
    const uint64_t port = c->PortId();
    if (port == 0) return false;
    const bool usable = c->IsUsable();
    // `preferred` is "UDP while TCP is not preferred, TCP while it is".
    const bool preferred = c->isUdp() != prefer_tcp;
    if (forced) {
      if (c->isWebSocket()) return usable || !n.contains(port);
      if (!usable || w.contains(port)) return false;
      return preferred || !o.contains(port);
    }
    // Example with TCP preferred: a port has a usable UDP, an unusable TCP and a usable WebSocket
    // connection, so it is in n and w but not in o. WebSocket goes because of n, UDP stays because
    // o lacks the port, and TCP goes because it is unusable and the port has a usable rival. When
    // forced, only the WebSocket one would stay.
    if (c->isWebSocket()) return usable && !n.contains(port);
    if (!preferred) return usable && !o.contains(port);
    return usable || !(n.contains(port) || w.contains(port));
  });
}

// ---- Failing

void FailingConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  std::vector<ConnectionInterface*> failing;
  FilterConnections(connections, failing);
}

void FailingConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                std::vector<ConnectionInterface*>& failing) const {
  // Cleared before the early return, so the caller never sees entries from a previous pass. A lone
  // connection stays in the list even when it is poor.
  failing.clear();
  if (connections.size() < 2) return;
  KeepIf(connections, [&](ConnectionInterface* c) {
    if (!c->IsPoorConnection()) return true;
    failing.push_back(c);
    return false;
  });
  if (!connections.empty()) return;
  for (auto it = failing.begin(); it != failing.end(); ++it) {
    // The first in list order wins, not the best. If none can send, the list stays empty and
    // `failing` holds them all.
    if ((*it)->AbleToSend(true, false)) {
      connections.push_back(*it);
      // erase invalidates the iterator, so the loop must end right here.
      failing.erase(it);
      return;
    }
  }
}

// ---- Poor bonding

void PoorBondingConnectionFilter::EnableFiltering(bool enabled) {
  if (filtering_enabled_.exchange(enabled) != enabled)
    RTC_LOG(LS_INFO) << "Setting bonding filter enabled to " << enabled;
}

void PoorBondingConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections) const {
  FilterConnections(connections, kDefaultPacketBytes, kDefaultMinimumMbps);
}

void PoorBondingConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                    double minimum_mbps) const {
  FilterConnections(connections, kDefaultPacketBytes, minimum_mbps);
}

uint16_t PoorBondingConnectionFilter::BaseLatencyMs(uint16_t min_rtt, int32_t jitter, uint16_t total_latency,
                                                    uint16_t packet_latency) {
  // Zero means unknown for the total and packet latency, but not for min_rtt: a 0 there stays the
  // minimum. The sum is done in 32 bits and capped, so it cannot wrap. Example: min_rtt 40, total
  // 30, packet 0 and jitter 5 give 35.
  uint32_t m = min_rtt;
  if (total_latency != 0 && total_latency < m) m = total_latency;
  if (packet_latency != 0 && packet_latency < m) m = packet_latency;
  if (jitter > 0) m = std::min<uint32_t>(m + static_cast<uint32_t>(jitter), 65535);
  return static_cast<uint16_t>(m);
}

double PoorBondingConnectionFilter::GetConnectionTransferLatency(ConnectionInterface* c, uint32_t packet_bytes,
                                                                 double* threshold_out, bool use_theoretical) const {
  // A connection without a jitter sample reports 65535: no jitter is known, not 65 s of it.
  const uint16_t jitter = c->jitter();
  double base =
      BaseLatencyMs(c->bbr_min_rtt(), jitter == kNoJitter ? 0 : jitter, c->total_latency(), c->packet_latency()) /
      1000.0;
  // Only a valid sample at most 4 seconds old may raise the base. Example: a base of 0.04 s with
  // losses summing to 0.2 doubles to 0.08 s; a lasting divergence of packet 90 against total 60
  // then makes it 0.12 s.
  if (c->IsLatencyValid() && c->sec_since_latency_sample() <= 4) {
    base *= std::max((c->sent_loss() + c->recv_loss()) / 0.1, 1.0);
    const uint16_t total = c->total_latency();
    const uint16_t packet = c->packet_latency();
    if (total != 0 && packet > total && c->HasSustainedLatencyDivergence()) base = base * packet / total;
  }
  double transfer = 0.0;
  double spread = 0.0;
  // An index of 0 gives a huge latency, so the connection cannot set the best latency; the filter
  // below exempts it from the latency limit instead.
  if (c->GetLocalCostUsageIndex() == 0) {
    transfer = 999999;
    spread = 999999;
  } else {
    double mbps = c->GetEstimatedMbps();
    if (use_theoretical && !c->SendBandwidthDetected() && c->GetTheoreticalMbps() >= mbps)
      mbps = c->GetTheoreticalMbps();
    // Below this rate there is no usable estimate: the transfer time stays 0, which also avoids a
    // division by zero, and the base latency alone counts.
    if (mbps > 0.01) {
      transfer = packet_bytes / (mbps * 1000000.0 * 0.125);
      spread = 8.5 * transfer;
    }
  }
  // Example: 1500 bytes at 12 Mbit/s take 0.001 s, so with a base of 0.02 s the result is 0.021 s
  // and the threshold 0.0085 + 0.02 + 0.1 = 0.1285 s.
  if (threshold_out) *threshold_out = spread + base + 0.1;
  return base + transfer;
}

std::string PoorBondingConnectionFilter::FilterInputsString(ConnectionInterface* c) {
  std::ostringstream text;
  // These are raw readings, so a connection without a jitter sample shows 65535 here although the
  // calculation uses 0.
  text << "lat = " << c->total_latency() << ", pkt = " << c->packet_latency() << ", min = " << c->bbr_min_rtt()
       << ", jitter = " << c->jitter() << ", diverging = " << c->HasSustainedLatencyDivergence()
       << ", inflight = " << c->BytesInFlight() << ", bw = " << c->GetEstimatedMbps()
       << (c->SendBandwidthDetected() ? " DET" : " UNDET");
  return text.str();
}

void PoorBondingConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                    uint32_t packet_bytes, double minimum_mbps) const {
  if (!FilteringEnabled()) {
    for (ConnectionInterface* c : connections) c->SetBondingFiltered(false);
    return;
  }
  if (connections.empty()) return;
  if (connections.size() == 1) {
    ConnectionInterface* only = connections.front();
    if (only->IsBondingFiltered()) {
      RTC_LOG(LS_INFO) << "No longer bonding filtering connection, only one connection, " << only->ToString();
      only->SetBondingFiltered(false);
    }
    return;
  }

  // The best transfer latency among the connections in bonding, and the fastest of them.
  int count = 0;
  double min_latency = kUnsetLatency;
  double min_latency_threshold = kUnsetLatency;
  double max_mbps = 0.0;
  int max_mbps_priority = PRIORITY_ALWAYS;
  for (ConnectionInterface* c : connections) {
    // Marked and poor connections do not set the yardstick, and `count` is the number of
    // connections that are neither.
    if (c->IsBondingFiltered() || c->IsPoorConnection()) continue;
    ++count;
    double threshold = 0.0;
    // The yardstick uses plain estimates; the judging pass below lets an undetected connection use
    // its theoretical rate if that is higher.
    const double latency = GetConnectionTransferLatency(c, packet_bytes, &threshold, false);
    if (latency > 0 && latency < min_latency && c->GetLocalCostUsageIndex() > 0 && !c->IsPoorConnection() &&
        c->sec_since_removed_bytes() <= 4) {
      min_latency = latency;
      min_latency_threshold = threshold;
    }
    const double mbps = c->GetWeightedEstimatedMbps();
    if (mbps > max_mbps) {
      max_mbps = mbps;
      max_mbps_priority = c->GetWorkingPriority();
    }
  }
  // With no yardstick there is nothing to compare against, so the marks are cleared and the list
  // stays as it was.
  if (count == 0) {
    RTC_LOG(LS_INFO) << "All connections are filtered, setting all connections back to unfiltered";
    for (ConnectionInterface* c : connections) c->SetBondingFiltered(false);
    return;
  }

  // With a best latency of 0.021 s and its threshold of 0.1285 s, the larger value, 0.1285 s,
  // applies. If no connection qualified, the start value doubles to about the largest double, so
  // the latency test passes everyone.
  const double threshold = std::max(2 * min_latency, min_latency_threshold);
  // Example: a fastest connection of 85 Mbit/s sets a floor of 10 Mbit/s, which only detected
  // connections have to exceed.
  const double bandwidth_floor = max_mbps / 8.5;
  KeepIf(connections, [&](ConnectionInterface* c) {
    const double latency = GetConnectionTransferLatency(c, packet_bytes, nullptr, true);
    bool within_bandwidth_ratio = true;
    if (max_mbps > 0 && c->SendBandwidthDetected()) within_bandwidth_ratio = c->GetEstimatedMbps() > bandwidth_floor;
    const bool marked = c->IsBondingFiltered();
    // A marked connection must get clearly below the threshold to return, 0.11565 s instead of
    // 0.1285 s in the example, so one near the limit does not flip on each pass.
    const double limit = marked ? 0.9 * threshold : threshold;
    const bool stalling = c->IsStalling();
    const bool good = !stalling && ((within_bandwidth_ratio && (limit > latency || c->sec_since_latency_sample() > 5 ||
                                                                c->GetLocalCostUsageIndex() == 0)) ||
                                    (c->GetWorkingPriority() == PRIORITY_ALWAYS &&
                                     c->GetEstimatedMbps() >= minimum_mbps && max_mbps_priority > 0));
    if (good) {
      // A good connection that was filtered recently is kept in the list, but its mark is left as
      // it is for a later pass to settle.
      if (c->IsRecentlyFiltered()) return true;
      if (marked) {
        c->EndBondingFilteredTimeCount();
        RTC_LOG(LS_INFO) << "No longer bonding filtering connection, totalTimeSpentBonded = "
                         << c->GetBondingFilteredTotalTime() << ", connTransLat = " << latency
                         << ", threshold = " << limit << ", minTransferLat = " << min_latency << ", "
                         << FilterInputsString(c) << ", maxSendBw = " << max_mbps
                         << ", withinBwRatio = " << within_bandwidth_ratio << ", " << c->ToString();
      }
      c->SetBondingFiltered(false);
      return true;
    }
    // `count` falls with each new mark and is not raised when a mark is cleared, so the last
    // counted connection is not taken out, however bad it is.
    if (!marked && (c->IsRecentlyFiltered() || count < 2)) return true;
    if (!marked) {
      --count;
      c->SetBondingFilteredCount(c->GetBondingFilteredCount() + 1);
      c->StartBondingFilteredTimeCount();
      RTC_LOG(LS_INFO) << "Bonding filtering connection, num times switched on = " << c->GetBondingFilteredCount()
                       << ", stalling = " << stalling << ", connTransLat = " << latency << ", threshold = " << limit
                       << ", minTransferLat = " << min_latency << ", " << FilterInputsString(c)
                       << ", maxSendBw = " << max_mbps << ", withinBwRatio = " << within_bandwidth_ratio << ", "
                       << c->ToString();
    }
    // A connection that was already marked comes straight here: it leaves the list again without a
    // second count or timer start.
    c->SetBondingFiltered(true);
    return false;
  });
}

// ---- Latency-sensitive

void LatencySensitiveConnectionFilter::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                         uint16_t cap_ms) {
  // Marks change only where they differ: setting a mark to its value does nothing.
  const auto mark = [](ConnectionInterface* c, bool marked, bool filtered) {
    if (marked != filtered) c->SetLatencyFiltered(filtered);
  };
  // A cap of 0 means no limit. The list stays whole, and old marks are cleared so that they do not
  // outlast the capped packets.
  if (cap_ms == 0 || connections.size() < 2) {
    for (ConnectionInterface* c : connections) mark(c, c->IsLatencyFiltered(), false);
    return;
  }
  passing_.clear();
  filtered_.clear();
  for (ConnectionInterface* c : connections) {
    const uint16_t latency = c->packet_latency();
    const bool marked = c->IsLatencyFiltered();
    // A latency of 0 is unknown, and a sample 6 or more seconds old is too stale to hold a
    // connection out.
    bool passes = latency == 0 || c->sec_since_latency_sample() >= 6;
    // With a cap of 100 ms an unmarked connection passes up to 100 ms, a marked one only up to 80
    // ms.
    if (!passes) passes = latency <= (marked ? 0.8 * cap_ms : cap_ms);
    (passes ? passing_ : filtered_).push_back({c, marked});
  }
  if (!passing_.empty()) {
    connections.clear();
    for (const Judged& judged : passing_) {
      mark(judged.connection, judged.marked, false);
      connections.push_back(judged.connection);
    }
    for (const Judged& judged : filtered_) mark(judged.connection, judged.marked, true);
    return;
  }
  // filtered_ cannot be empty here: the list had at least two entries and none passed. On a tie
  // the earlier one in the list wins.
  const Judged* quickest = &filtered_.front();
  for (const Judged& judged : filtered_) {
    if (judged.connection->packet_latency() < quickest->connection->packet_latency()) quickest = &judged;
  }
  // Comparing addresses works because `quickest` points into filtered_, which does not change
  // meanwhile. The quickest is unmarked, so the next pass judges it by the full cap.
  for (const Judged& judged : filtered_) mark(judged.connection, judged.marked, &judged != quickest);
  connections.assign(1, quickest->connection);
}

// ---- Manager

void ConnectionFilterManager::FilterConnections(std::vector<ConnectionInterface*>& connections,
                                                std::vector<ConnectionInterface*>& failing, bool apply_inflight,
                                                bool apply_failing) const {
  // The backup rule must see the whole list. After the in-flight rule it could take full ALWAYS
  // connections for absent ones and bring in backups. The failing rule comes last, so its fallback
  // picks from what is left; without apply_failing, `failing` is not touched and keeps its old
  // content.
  backup_filter_.FilterConnections(connections);
  if (apply_inflight) inflight_filter_.FilterConnections(connections);
  if (apply_failing) failing_filter_.FilterConnections(connections, failing);
}

}  // namespace brevanto
