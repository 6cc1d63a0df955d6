// The once-a-second statistics pass of ProxyStats (adapter quality, ping schedule, network
// statistics) and the monitoring pings.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/timefunc.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_stats.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_stats.h"

namespace proxyproto {
namespace {

using net::Quality;

// Consecutive qualifying seconds that bring an adapter back to Stable (from Initial: 2).
constexpr uint32_t kRecoverySeconds = 10;
constexpr uint32_t kInitialRecoverySeconds = 2;
// Seconds of a failure condition before it counts.
constexpr uint32_t kFailingSeconds = 2;
// Seconds that an adapter stays busy after its rate falls below the high-usage rate.
constexpr uint16_t kHighUsageSeconds = 3;
constexpr uint32_t kMinBackoffThresholdSeconds = 10;
constexpr uint32_t kFrequentMaxSeconds = 10;
constexpr uint32_t kFrequentDebounceSeconds = 10;
// Rates at or below this many bytes per second leave an adapter inactive.
constexpr uint64_t kActiveBytesPerSecond = 100;

std::string Fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

double Mbps(uint64_t bytesPerSecond) { return static_cast<double>(bytesPerSecond) * 8 / 1000000; }

bool MayBeMarkedFailed(Quality q) { return q == Quality::Stable || q == Quality::Initial || q == Quality::Failing; }

}  // namespace

void ProxyStats::LogStats() {
  if (!started_) return;
  const std::set<std::string> pingTargets = net::GetPingInterfaces(figures_->MonitoringPingAddress());
  const int mode = net::GetRoutingMode();
  // Quality changes call out into the network selection and the controller; the entries are
  // walked through stable pointers in case one is added meanwhile.
  std::vector<ProxyStatEntry*> walk;
  walk.reserve(entries_.size());
  for (auto& [guid, entry] : entries_) walk.push_back(&entry);
  bool kick = false;
  for (ProxyStatEntry* entry : walk) {
    if (!net::IsNetworkAvailable(entry->guid)) continue;
    if (PassEntry(*entry, mode, pingTargets)) kick = true;
  }
  rtc::Thread* thread = rtc::Thread::Current();
  if (kick && thread) {
    thread->Clear(this, MSG_MONITORING_PINGS);
    thread->Post(RTC_FROM_HERE, this, MSG_MONITORING_PINGS);
  }
}

bool ProxyStats::PassEntry(ProxyStatEntry& e, int routingMode, const std::set<std::string>& pingTargets) {
  const std::string& guid = e.guid;
  // 1. Measures.
  const uint64_t up = e.uploadRate.units_second();
  const uint64_t down = e.downloadRate.units_second();
  const uint64_t uploadTotal = e.uploadRate.total_units();
  const uint64_t downloadTotal = e.downloadRate.total_units();
  figures_->UpdateTcpSocketStats(guid, uploadTotal - e.lastUploadTotal);
  const uint16_t rtt = figures_->TcpAvgRtt(guid);
  const uint16_t monitoring = figures_->MonitoringLatency(guid);
  const bool fp = figures_->FailingMonitoringPing(guid);
  const uint16_t failures = figures_->MonitoringPingFailures(guid);
  const uint32_t timeout = figures_->ComputedFailureTimeoutMs(guid);
  const uint16_t latency = std::max(rtt, monitoring);
  const float loss = figures_->TcpAvgLossRatio(guid);
  e.latency = latency;
  e.lossRatio = loss;
  net::SetNetworkStats(guid, latency);
  Quality q = net::GetNetworkQuality(guid);
  const bool active = up > kActiveBytesPerSecond || down > kActiveBytesPerSecond || e.dnsAttempts != 0 ||
                      e.tcpConnectAttempts != 0;
  bool kick = false;

  if (routingMode == net::ROUTING_SINGLE) {
    // 2. One adapter carries everything: nothing to choose between.
    net::SetNetworkQuality(guid, Quality::Stable);
  } else {
    // 3. High usage: user traffic keeps the adapter's queues full, so loss, latency and
    // missing ping replies say little about the adapter itself.
    if (up > kHighUsageBytesPerSecond || down > kHighUsageBytesPerSecond) {
      e.highUsageCountdown = kHighUsageSeconds;
      if (e.backoffStep != 0 || e.failingPingSeconds != 0) {
        RTC_LOG(LS_INFO) << "Resetting ping backoff on " << guid << " due to high usage";
        e.backoffStep = 0;
        e.failingPingSeconds = 0;
      }
    } else if (e.highUsageCountdown > 0) {
      --e.highUsageCountdown;
    }
    const bool highUsage = e.highUsageCountdown != 0;
    figures_->SetHighUsageActive(guid, highUsage);

    // 4. Requests.
    const bool noSuccess = e.dnsSuccesses == 0 && e.tcpConnectSuccesses == 0 && e.pingSuccesses == 0;
    const bool anyAttempt = e.dnsAttempts != 0 || e.tcpConnectAttempts != 0 || e.pingAttempts != 0;
    bool failingRequests = false;
    if (q == Quality::Stable && noSuccess && anyAttempt) {
      ++e.failingRequestSeconds;
      failingRequests = e.failingRequestSeconds >= kFailingSeconds;
    }

    // 5. Degradation.
    if (!highUsage && (loss > kDegradedLossRatio || timeout < latency)) {
      ++e.degradedSeconds;
    } else {
      e.degradedSeconds = 0;
    }

    // 6. Quality.
    if (!highUsage && ((fp && failingRequests) || e.degradedSeconds >= kFailingSeconds ||
                       (fp && e.failingPingSeconds >= kFailingSeconds))) {
      if (q == Quality::Stable || q == Quality::Initial) {
        RTC_LOG(LS_INFO) << "Setting network quality to FAILING for " << guid << " due to latency " << latency
                         << "ms and loss " << Fixed2(loss * 100.0) << "%, for " << e.degradedSeconds << " seconds, "
                         << "Down: " << Fixed2(Mbps(down)) << " Mbps, Up: " << Fixed2(Mbps(up)) << " Mbps, "
                         << "failing pings: " << (fp ? 1 : 0) << " for " << e.failingPingSeconds
                         << " seconds, failing requests: " << (failingRequests ? 1 : 0) << " for "
                         << e.failingRequestSeconds << " seconds";
        net::SetNetworkQuality(guid, Quality::Failing);
        q = Quality::Failing;
      }
      e.stableSeconds = 0;
    } else if (latency != 0 && q != Quality::Stable && !(fp && !highUsage)) {
      ++e.stableSeconds;
      if (e.stableSeconds >= (q == Quality::Initial ? kInitialRecoverySeconds : kRecoverySeconds)) {
        RTC_LOG(LS_INFO) << "Setting network quality back to STABLE from " << net::QualityToString(q) << " for "
                         << guid << " after " << e.stableSeconds << " seconds, with latency " << latency
                         << "ms and loss " << Fixed2(loss * 100.0) << "%";
        net::SetNetworkQuality(guid, Quality::Stable);
        if (e.backoffStep != 0) RTC_LOG(LS_INFO) << "Resetting ping backoff on " << guid << " after recovery";
        e.backoffStep = 0;
        e.failingPingSeconds = 0;
        q = Quality::Stable;
      }
    } else {
      e.stableSeconds = 0;
    }

    // 7. Ping failure bookkeeping and back-off.
    const uint16_t previousFailures = e.lastPingFailures;
    e.lastPingFailures = failures;
    bool cleared;
    if (failures < previousFailures) {
      figures_->ResetMonitoringLatencyToBaseline(guid);
      cleared = true;
    } else if (fp) {
      if (!highUsage) ++e.failingPingSeconds;
      cleared = false;
    } else {
      cleared = true;
    }
    if (cleared) {
      if (e.pingMode == BACKOFF) {
        RTC_LOG(LS_INFO) << "Exiting ping backoff on " << guid << " after successful ping";
        e.backoffStep = 0;
      }
      e.failingPingSeconds = 0;
    }
    const uint32_t threshold =
        std::max(kMinBackoffThresholdSeconds, (GetBackoffIntervalMs(e.backoffStep) + 999) / 1000);
    auto markFailed = [&] {
      RTC_LOG(LS_INFO) << "Setting network quality to FAILED for " << guid
                       << " due to sustained ping failure, backoff step " << e.backoffStep;
      net::SetNetworkQuality(guid, Quality::Failed);
      q = Quality::Failed;
    };
    auto advance = [&] {
      const uint32_t step = e.backoffStep;
      if (step <= 3 && GetBackoffIntervalMs(step + 1) > GetBackoffIntervalMs(step)) {
        e.backoffStep = step + 1;
        RTC_LOG(LS_INFO) << "Advancing ping backoff step on " << guid << " from " << step << " to " << e.backoffStep
                         << " (interval " << GetBackoffIntervalMs(e.backoffStep) << "ms)";
      }
      e.failingPingSeconds = 0;
      if (MayBeMarkedFailed(q)) markFailed();
    };
    bool backingOff = false;
    if (!cleared && e.pingMode == BACKOFF && !highUsage) {
      if (e.failingPingSeconds >= threshold) {
        advance();
      } else if (MayBeMarkedFailed(q)) {
        markFailed();
      }
      backingOff = true;
    } else if (e.pingMode != BACKOFF && e.failingPingSeconds >= threshold) {
      RTC_LOG(LS_INFO) << "Entering ping backoff on " << guid << " after " << e.failingPingSeconds
                       << " seconds of failing pings";
      e.pingMode = BACKOFF;
      advance();
      backingOff = true;
    }

    if (backingOff) {
      e.frequentSeconds = 0;
      e.frequentDebounce = 0;
    } else {
      // 8. Ping mode.
      bool want = (active && pingTargets.count(guid) != 0) || q != Quality::Stable || e.graceSeconds != 0 ||
                  failures != 0;
      bool frequent = failures < previousFailures || (!highUsage && (fp || failures != 0)) ||
                      e.failingRequestSeconds != 0 || q != Quality::Stable;
      if (q == Quality::Stable && noSuccess && anyAttempt) want = frequent = true;
      const PingMode before = e.pingMode;
      if (!want) {
        e.pingMode = OFF;
        e.frequentSeconds = 0;
        if (e.frequentDebounce > 0) --e.frequentDebounce;
      } else {
        e.pingMode = frequent && e.frequentDebounce == 0 ? FREQUENT : NORMAL;
        if (e.graceSeconds > 0) --e.graceSeconds;
        if (e.pingMode == FREQUENT) {
          if (++e.frequentSeconds >= kFrequentMaxSeconds) {
            RTC_LOG(LS_INFO) << "Demoting from FREQUENT to NORMAL on " << guid << " after " << e.frequentSeconds
                             << " seconds; debouncing for " << kFrequentDebounceSeconds << "s";
            e.pingMode = NORMAL;
            e.frequentSeconds = 0;
            e.frequentDebounce = kFrequentDebounceSeconds;
          }
        } else {
          e.frequentSeconds = 0;
        }
        if (e.frequentDebounce > 0) --e.frequentDebounce;
      }
      kick = e.pingMode == FREQUENT && before != FREQUENT;
    }
  }

  // 9. Usage report to the network statistics.
  brevanto::NetworkStats* stats = networkStats();
  if (network_manager_ && stats && e.networkStatsId != 0) {
    const uint32_t id = e.networkStatsId;
    if (active) {
      const brevanto::NetworkStats::NetworkKey key = stats->GetNetworkKeyForId(id);
      if (key.isp.empty() || key.isp_type.empty() || key.country_code.empty()) {
        stats->UpdateIspInformation(id, network_manager_->GetISP(guid), network_manager_->GetISPType(guid),
                                    network_manager_->GetISPCountryCode(guid));
      }
      const uint64_t uploaded = uploadTotal - e.lastUploadTotal;
      const uint64_t downloaded = downloadTotal - e.lastDownloadTotal;
      const uint64_t sent = e.packetsSent - e.lastPacketsSent;
      const uint64_t received = e.packetsReceived - e.lastPacketsReceived;
      const uint64_t lost = static_cast<uint64_t>(std::llround(static_cast<double>(sent) * loss));
      stats->SetConnected(id);
      stats->NetworkActive(id);
      stats->UpdateBandwidth(id, down * 8, up * 8);
      stats->AddUsageInfo(id, uploaded, downloaded, uploaded, downloaded, sent, received, lost, 0, lost, 0);
      if (latency != 0) stats->AddLatencySample(id, latency, 0);
      e.lastUploadTotal = uploadTotal;
      e.lastDownloadTotal = downloadTotal;
      e.lastPacketsSent = e.packetsSent;
      e.lastPacketsReceived = e.packetsReceived;
      RTC_LOG(LS_INFO) << "Proxy Usage net: " << guid << ", Down: " << Fixed2(Mbps(down))
                       << " Mbps, Up: " << Fixed2(Mbps(up)) << " Mbps, DNS: " << e.dnsSuccesses << "/"
                       << e.dnsAttempts << ", TCP Connects: " << e.tcpConnectSuccesses << "/"
                       << e.tcpConnectAttempts << ", Lat: " << latency << "ms, Loss: " << Fixed2(loss * 100.0)
                       << "%, State: " << net::QualityToString(net::GetNetworkQuality(guid));
    } else {
      stats->NetworkInactive(id);
    }
  }

  // 10. A new second.
  e.dnsAttempts = e.dnsSuccesses = 0;
  e.tcpConnectAttempts = e.tcpConnectSuccesses = 0;
  e.pingAttempts = e.pingSuccesses = 0;
  return kick;
}

bool ProxyStats::SendMonitoringPings() {
  if (!started_) return false;
  const uint32_t now = brevanto::ProcessTime32();
  bool frequent = false;
  std::vector<std::string> due;
  for (auto& [guid, entry] : entries_) {
    uint32_t interval;
    switch (entry.pingMode) {
      case NORMAL:
        interval = kNormalPingIntervalMs;
        break;
      case FREQUENT:
        interval = kFrequentPingIntervalMs;
        frequent = true;
        break;
      case BACKOFF:
        interval = GetBackoffIntervalMs(entry.backoffStep);
        break;
      default:
        continue;
    }
    if (now - static_cast<uint32_t>(entry.lastPingTime) >= interval) {
      entry.lastPingTime = now;
      due.push_back(guid);
    }
  }
  for (const std::string& guid : due) figures_->SendMonitoringPing(guid);
  return frequent;
}

}  // namespace proxyproto
