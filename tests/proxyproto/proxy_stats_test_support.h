#ifndef TESTS_PROXYPROTO_PROXY_STATS_TEST_SUPPORT_H_
#define TESTS_PROXYPROTO_PROXY_STATS_TEST_SUPPORT_H_

// A ProxyStats on the fake clock with everything around it injected: an adapter manager over
// an in-memory usage database, a recording network statistics sink, scripted TCP and ICMP
// figures that also record the monitoring pings, and the network selection's adapter list.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_stats.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/recording_network_stats.h"
#include "support/temp_dir.h"
#include "tests/proxyproto/network_selection_test_support.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/usage_limit_database.h"

namespace proxyproto_test {

// What the TCP and ICMP proxies report of each adapter, as the test sets it, and what the
// statistics asked of them.
class ScriptedFigures : public proxyproto::ProxyFigures {
 public:
  struct Figures {
    uint16_t rtt = 0;
    uint16_t monitoring = 20;
    bool failing = false;
    uint16_t failures = 0;
    uint32_t timeout = 5000;
    float loss = 0;
  };
  struct Ping {
    std::string guid;
    uint32_t at;  // ProcessTime32
  };

  Figures& operator[](const std::string& guid) { return figures[guid]; }
  // The times of the pings sent through `guid`.
  std::vector<uint32_t> PingTimes(const std::string& guid) const {
    std::vector<uint32_t> times;
    for (const Ping& ping : pings) {
      if (ping.guid == guid) times.push_back(ping.at);
    }
    return times;
  }

  void UpdateTcpSocketStats(const std::string& guid, uint64_t bytes) override { tcpBytes[guid].push_back(bytes); }
  uint16_t TcpAvgRtt(const std::string& guid) override { return figures[guid].rtt; }
  float TcpAvgLossRatio(const std::string& guid) override { return figures[guid].loss; }
  rtc::IPAddress MonitoringPingAddress() override { return Ip("192.0.2.53"); }
  uint16_t MonitoringLatency(const std::string& guid) override { return figures[guid].monitoring; }
  bool FailingMonitoringPing(const std::string& guid) override { return figures[guid].failing; }
  uint16_t MonitoringPingFailures(const std::string& guid) override { return figures[guid].failures; }
  uint32_t ComputedFailureTimeoutMs(const std::string& guid) override { return figures[guid].timeout; }
  void SetHighUsageActive(const std::string& guid, bool active) override { highUsage[guid].push_back(active); }
  void ResetMonitoringLatencyToBaseline(const std::string& guid) override { baselineResets.push_back(guid); }
  void SendMonitoringPing(const std::string& guid) override { pings.push_back({guid, brevanto::ProcessTime32()}); }

  std::map<std::string, Figures> figures;
  std::vector<Ping> pings;
  std::vector<std::string> baselineResets;
  std::map<std::string, std::vector<bool>> highUsage;
  std::map<std::string, std::vector<uint64_t>> tcpBytes;
};

class ProxyStatsTest : public NetworkSelectionTest {
 protected:
  void SetUp() override {
    NetworkSelectionTest::SetUp();
    brevanto::settings::Deinit();
    brevanto::settings::Instance(dir_.File("settings.txt"));
    manager_ = std::make_unique<brevanto::BrevantoNetworkManager>(&database_);
    stats_ = std::make_unique<proxyproto::ProxyStats>();
    stats_->SetFiguresForTesting(&figures_);
    stats_->SetNetworkStatsForTesting(&recorded_);
    stats_->Initialize(manager_.get());
    proxyproto::net::SetRoutingMode(proxyproto::net::ROUTING_FAILOVER);
  }
  void TearDown() override {
    stats_.reset();
    manager_.reset();
    brevanto::settings::Deinit();
    NetworkSelectionTest::TearDown();
  }

  // Makes `adapters` the adapter manager's networks and the network selection's list, hands
  // them to the statistics and starts them.
  void Start(const std::vector<brevanto::NetworkData>& adapters) {
    brevanto::BrevantoNetworkList networks;
    for (const brevanto::NetworkData& adapter : adapters) {
      const int prefix = adapter.ip.family() == AF_INET6 ? 64 : 24;
      auto network = std::make_shared<brevanto::BrevantoNetwork>(
          adapter.guid, adapter.guid, rtc::TruncateIP(adapter.ip, prefix), prefix, rtc::ADAPTER_TYPE_ETHERNET, nullptr);
      network->AddIP(rtc::InterfaceAddress(adapter.ip));
      networks.push_back(network);
    }
    bool changed = false;
    std::vector<std::string> removed;
    manager_->MergeNetworkList(networks, &changed, &removed);
    SetList(adapters);
    stats_->UpdateInterfaces(brevanto::NetworkDataList(adapters.begin(), adapters.end()), {});
    stats_->StartStatsUpdating();
    // The rate trackers of the new entries start measuring now.
    brevanto::SynchronizedRateTracker::UpdateRates(brevanto::ProcessTime32());
  }
  // Moves the clock by `ms` in steps of at most 100 ms, measuring the rates at each whole
  // second as the packet path does, and runs what became due.
  void Advance(int64_t ms) {
    while (ms > 0) {
      const int64_t step = std::min<int64_t>(ms, 100 - rtc::TimeMillis() % 100);
      clock_.AdvanceTimeMillis(step);
      ms -= step;
      if (rtc::TimeMillis() % 1000 == 0) brevanto::SynchronizedRateTracker::UpdateRates(brevanto::ProcessTime32());
      main_.ProcessMessages(0);
    }
  }
  // One statistics pass later.
  void Pass(int count = 1) { Advance(1000 * count); }
  proxyproto::net::Quality QualityOf(const std::string& guid) { return proxyproto::net::GetNetworkQuality(guid); }
  const proxyproto::ProxyStatEntry& Entry(const std::string& guid) {
    const proxyproto::ProxyStatEntry* entry = stats_->FindEntry(guid);
    EXPECT_NE(entry, nullptr) << guid;
    static const proxyproto::ProxyStatEntry kNone;
    return entry ? *entry : kNone;
  }
  // Passes until the adapter is Stable (at most 20).
  void MakeStable(const std::string& guid) {
    for (int i = 0; i < 20 && QualityOf(guid) != proxyproto::net::Quality::Stable; ++i) Pass();
    ASSERT_EQ(QualityOf(guid), proxyproto::net::Quality::Stable) << guid;
  }
  void SetMaximumTransportRetry(uint32_t seconds) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS][brevanto::brevantosettings::MAXIMUM_TRANSPORT_RETRY] =
        seconds;
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto_test::TempDir dir_;
  brevanto::InMemoryUsageDatabase database_;
  brevanto_test::RecordingNetworkStats recorded_;
  ScriptedFigures figures_;
  std::unique_ptr<brevanto::BrevantoNetworkManager> manager_;
  std::unique_ptr<proxyproto::ProxyStats> stats_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
};

}  // namespace proxyproto_test

#endif  // TESTS_PROXYPROTO_PROXY_STATS_TEST_SUPPORT_H_
