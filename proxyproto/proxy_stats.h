#ifndef PROXYPROTO_PROXY_STATS_H_
#define PROXYPROTO_PROXY_STATS_H_

// The local flow proxy's traffic per network adapter and its judgement of each adapter: once
// a second a statistics pass turns the proxied flows' figures (bytes, DNS and TCP connect
// outcomes, monitoring pings, the kernel's TCP figures) into the adapter's quality for the
// network selection, chooses the monitoring-ping schedule and feeds the per-network
// statistics; every 30 s the proxied bytes go to the adapter usage; the engine reads the
// totals and per-adapter figures as JSON.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/synchronizedratetracker.h"
#include "net/networkdata.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {
class BrevantoNetworkManager;
class NetworkStats;
class SessionStats;
}  // namespace brevanto

namespace proxyproto {

// What the statistics read from, and ask of, the TCP and ICMP flow proxies; the live one goes
// to TcpProxy and IcmpProxy, tests script their own.
class ProxyFigures {
 public:
  virtual ~ProxyFigures() = default;
  // The upload bytes of the adapter since the last pass, for the kernel TCP statistics.
  virtual void UpdateTcpSocketStats(const std::string& guid, uint64_t bytes) = 0;
  virtual uint16_t TcpAvgRtt(const std::string& guid) = 0;
  virtual float TcpAvgLossRatio(const std::string& guid) = 0;
  virtual rtc::IPAddress MonitoringPingAddress() = 0;
  virtual uint16_t MonitoringLatency(const std::string& guid) = 0;
  virtual bool FailingMonitoringPing(const std::string& guid) = 0;
  // The failure level of the monitoring pings (failures among the last three).
  virtual uint16_t MonitoringPingFailures(const std::string& guid) = 0;
  virtual uint32_t ComputedFailureTimeoutMs(const std::string& guid) = 0;
  virtual void SetHighUsageActive(const std::string& guid, bool active) = 0;
  virtual void ResetMonitoringLatencyToBaseline(const std::string& guid) = 0;
  // Sends one monitoring ping through the adapter.
  virtual void SendMonitoringPing(const std::string& guid) = 0;
};

// The monitoring-ping schedule of an adapter.
enum PingMode : uint8_t { NORMAL = 0, FREQUENT = 1, BACKOFF = 2, OFF = 3 };

// What the statistics keep of one adapter (guid). The per-second counters count the events of
// the current pass.
struct ProxyStatEntry {
  ProxyStatEntry() = default;
  ProxyStatEntry(const ProxyStatEntry&) = delete;
  ProxyStatEntry& operator=(const ProxyStatEntry&) = delete;

  std::string guid;
  brevanto::SynchronizedRateTracker uploadRate;
  brevanto::SynchronizedRateTracker downloadRate;
  uint64_t lastUploadTotal = 0;
  uint64_t lastDownloadTotal = 0;
  uint64_t packetsSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t lastPacketsSent = 0;
  uint64_t lastPacketsReceived = 0;
  uint32_t networkStatsId = 0;  // 0: none
  uint64_t dnsAttempts = 0;
  uint64_t dnsSuccesses = 0;
  uint64_t tcpConnectAttempts = 0;
  uint64_t tcpConnectSuccesses = 0;
  uint64_t pingAttempts = 0;
  uint64_t pingSuccesses = 0;
  uint32_t stableSeconds = 0;
  uint32_t failingRequestSeconds = 0;
  uint32_t degradedSeconds = 0;
  uint16_t highUsageCountdown = 0;
  uint32_t graceSeconds = 10;  // pings are wanted while not 0
  uint16_t latency = 0;        // ms, last pass
  float lossRatio = 0;         // 0..1, last pass
  PingMode pingMode = NORMAL;
  uint64_t lastPingTime = 0;  // ProcessTime32
  uint32_t backoffStep = 0;
  uint32_t failingPingSeconds = 0;
  uint32_t frequentSeconds = 0;
  uint32_t frequentDebounce = 0;
  uint16_t lastPingFailures = 0;
  uint64_t pendingUsageBytes = 0;  // not yet in the usage database
};

// One per proxy controller, which forwards the proxied flows' reports here. Runs on the
// engine thread "main": the timers are posted to, and cleared on, the current thread, and
// every caller is on it; holds no lock of its own (the network selection and the adapter
// manager's limit map take theirs).
class ProxyStats : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  enum : uint32_t { MSG_LOG_STATS = 1, MSG_PROCESS_USAGE = 2, MSG_MONITORING_PINGS = 3 };
  static constexpr int kStatsIntervalMs = 1000;
  static constexpr int kUsageIntervalMs = 30000;
  static constexpr int kNormalPingIntervalMs = 1000;
  static constexpr int kFrequentPingIntervalMs = 200;
  static constexpr uint32_t kBackoffIntervalsMs[] = {2000, 5000, 10000, 30000, 60000};
  // Bytes per second in either direction above which an adapter is busy with user traffic.
  static constexpr uint64_t kHighUsageBytesPerSecond = 62500;
  static constexpr float kDegradedLossRatio = 0.3f;

  ProxyStats();
  ~ProxyStats() override;
  ProxyStats(const ProxyStats&) = delete;
  ProxyStats& operator=(const ProxyStats&) = delete;

  // Keeps the adapter manager (not owned), then does what Reset does.
  void Initialize(brevanto::BrevantoNetworkManager* manager);
  // One last pass and usage flush; then the timers stop and every entry and total is gone.
  void Reset();
  // Arms the three timers on the current thread; nothing when already started.
  void StartStatsUpdating();
  // Forgets the entries of `removed` (after writing their pending usage), then makes sure
  // every listed adapter has one.
  void UpdateInterfaces(const brevanto::NetworkDataList& networks, const std::vector<std::string>& removed);
  // The adapter's entry, made when the adapter manager knows the guid; null otherwise.
  ProxyStatEntry* GetStatsEntryForNetwork(const std::string& guid);

  void AddOutgoingBytesUsed(const std::string& guid, uint32_t bytes);
  void AddIncomingBytesUsed(const std::string& guid, uint32_t bytes);
  void AddDNSAttempt(const std::string& guid);
  void AddDNSSuccess(const std::string& guid);
  void AddTCPProxyConnectAttempt(const std::string& guid);
  void AddTCPProxyConnectSuccess(const std::string& guid);
  void AddPingAttempt(const std::string& guid);
  void AddPingSuccess(const std::string& guid);
  void AddFailover();
  void setSessionStats(std::weak_ptr<brevanto::SessionStats> session);

  // "proxyPacketsSent", "proxyPacketsRecv", "proxyBytesSent", "proxyBytesRecv" since the last
  // call; the totals start again from 0.
  void GetTotalTunnelStats(Json::Value& report);
  // Appends one object per adapter and the totals object ("brevanto%proxy").
  void getConnectionStats(Json::Value& connections);
  // The back-off interval of `step` (the last for larger ones), no longer than
  // connection_settings "maximum_transport_retry" seconds when that is set.
  static uint32_t GetBackoffIntervalMs(uint32_t step);

  void OnMessage(rtc::Message* msg) override;

  // The pass (message 1), the usage flush (message 2) and the monitoring pings (message 3;
  // true while any adapter is FREQUENT); the timers call them.
  void LogStats();
  void ProcessUsageData();
  bool SendMonitoringPings();

  bool started() const { return started_; }
  const ProxyStatEntry* FindEntry(const std::string& guid) const;
  size_t EntryCount() const { return entries_.size(); }
  // Null puts the live figures, or the adapter manager's own statistics, back.
  void SetFiguresForTesting(ProxyFigures* figures);
  void SetNetworkStatsForTesting(brevanto::NetworkStats* stats) { network_stats_override_ = stats; }

  // Raised after every pass.
  sigslot::signal<> SignalNewStatsAvailable;

 private:
  ProxyStatEntry* Find(const std::string& guid);
  brevanto::NetworkStats* networkStats() const;
  // The pass for one available adapter; true when it has just become FREQUENT.
  bool PassEntry(ProxyStatEntry& entry, int routingMode, const std::set<std::string>& pingTargets);
  // Writes the entry's pending bytes to the usage database and the adapter's limit record.
  void FlushUsage(ProxyStatEntry& entry);
  void ClearTimers();

  std::unordered_map<std::string, ProxyStatEntry> entries_;
  bool started_ = false;
  brevanto::BrevantoNetworkManager* network_manager_ = nullptr;
  uint64_t total_packets_sent_ = 0;
  uint64_t total_packets_received_ = 0;
  uint64_t total_bytes_sent_ = 0;
  uint64_t total_bytes_received_ = 0;
  std::weak_ptr<brevanto::SessionStats> session_;
  std::unique_ptr<ProxyFigures> live_figures_;
  ProxyFigures* figures_;
  brevanto::NetworkStats* network_stats_override_ = nullptr;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_STATS_H_
