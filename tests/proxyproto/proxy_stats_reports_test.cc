// What the proxy statistics hand on: adapter usage, the JSON the engine reads, the network
// statistics feeders and the session statistics.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "webrtc/session_stats.h"
#include "app/usage/brevanto_db.h"
#include "proxyproto/proxy_controller.h"
#include "tests/proxyproto/proxy_stats_test_support.h"

namespace proxyproto_test {
namespace {

using brevanto::UsageLimitDatabase;

// Feeds traffic, DNS, connect and ping counts into ProxyStats on a fake clock and checks what
// comes out in the usage database, the JSON reports, the recorded feeder calls, the session and
// the log. A test first calls Start, because counts for a guid without an entry are dropped. It
// then adds counts and moves time with Advance or Pass, which also measures the rates and runs the
// work that became due. Expectations read the fixture's shared database_, recorded_, figures_ and
// log_, so a test that needs the output of a single pass clears the recorder or log just before
// it.
std::vector<std::string> Keys(const Json::Value& object) { return object.getMemberNames(); }

// Adds a database reader to the shared fixture, so that expectations on usage look at what was
// written and not at the bytes still pending in memory.
class ProxyStatsReportsTest : public ProxyStatsTest {
 protected:
  // Reads the row under kStoredResetDay, the same key for every check. The result is dereferenced
  // unchecked, so the database has to hand back a record even before the first flush, when the
  // usage is expected to be 0.
  uint64_t StoredUsage(const std::string& guid) {
    return database_.getUsageLimitFor(guid, UsageLimitDatabase::kStoredResetDay)->usageDaily;
  }
};

TEST_F(ProxyStatsReportsTest, UsageIsFlushedEvery30SecondsInOneTransaction) {
  Start({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")});
  // Both counts are taken after Start, so transactions made during setup don't enter the
  // differences below.
  const int begun = database_.transactions_begun();
  const int committed = database_.transactions_committed();
  stats_->AddOutgoingBytesUsed("A", 1000);
  stats_->AddIncomingBytesUsed("A", 500);
  stats_->AddOutgoingBytesUsed("B", 7);
  // One millisecond short of the interval: nothing may be written yet. The Advance(1) below lands
  // exactly on 30000 ms and triggers the single flush for both adapters.
  Advance(29999);
  EXPECT_EQ(StoredUsage("A"), 0u);
  EXPECT_EQ(database_.transactions_begun(), begun);
  Advance(1);
  EXPECT_EQ(StoredUsage("A"), 1500u) << "both directions count";
  EXPECT_EQ(StoredUsage("B"), 7u);
  EXPECT_EQ(database_.transactions_begun(), begun + 1);
  EXPECT_EQ(database_.transactions_committed(), committed + 1);
  // The flush has to clear the pending bytes, or the next interval would write the same 1500
  // again.
  EXPECT_EQ(Entry("A").pendingUsageBytes, 0u);
  Advance(30000);
  EXPECT_EQ(database_.transactions_committed(), committed + 2) << "every interval, also with nothing to write";
  EXPECT_EQ(StoredUsage("A"), 1500u);
}

TEST_F(ProxyStatsReportsTest, AdaptersWithAndWithoutALimitRecord) {
  // Only A gets limits, 10000 monthly and 5000 daily. B stays without a record, which the log and
  // lookup checks below depend on.
  database_.updateLimitFor("A", 10000, 0);
  database_.updateDailyLimitFor("A", 5000);
  Start({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")});
  // The pointer is kept across ProcessUsageData, so the checks on it also show that the record is
  // updated in place.
  brevanto::BrevantoDb::usageLimitData* record = manager_->limits().GetNetworkLimits("A");
  ASSERT_EQ(manager_->limits().FindNetworkLimits("B"), nullptr);
  stats_->AddOutgoingBytesUsed("A", 1200);
  stats_->AddOutgoingBytesUsed("B", 300);
  // Called directly instead of waiting for the 30 second timer; the same counts are flushed.
  stats_->ProcessUsageData();
  EXPECT_EQ(record->usage, 1200u);
  EXPECT_EQ(record->usageDaily, 1200u);
  EXPECT_TRUE(log_.Contains("Proxy ProcessUsageData : usage for A is now 1200/10000 monthly, 1200/5000+0 daily, "
                            "applied"))
      << log_.Text();
  EXPECT_EQ(StoredUsage("B"), 300u) << "written without a record";
  EXPECT_EQ(manager_->limits().FindNetworkLimits("B"), nullptr) << "and no record made for it";
  EXPECT_EQ(log_.Count("usage for B"), 0u);

  manager_->IgnoreNetworkLimit("A");
  // The record is looked up again after the limit is ignored, and its usage is read as a new
  // baseline. The check is therefore on the 5 added bytes alone, whatever ignoring did to the
  // total. An ignored limit still counts usage.
  record = manager_->limits().FindNetworkLimits("A");
  ASSERT_NE(record, nullptr);
  const uint64_t usage = record->usage;
  stats_->AddIncomingBytesUsed("A", 5);
  stats_->ProcessUsageData();
  EXPECT_EQ(record->usage, usage + 5);
  EXPECT_TRUE(log_.Contains("daily, ignored")) << log_.Text();
}

TEST_F(ProxyStatsReportsTest, NoByteIsLostOrCountedTwiceAcrossFlushesResetsAndRemovals) {
  const std::vector<brevanto::NetworkData> adapters = {Adapter("A", "10.1.0.5")};
  Start(adapters);
  // This record is read again at the very end, so it has to outlive the reset of the statistics
  // and the removal of the adapter.
  brevanto::BrevantoDb::usageLimitData* record = manager_->limits().GetNetworkLimits("A");
  uint64_t fed = 0;
  // Keeps the expected total beside each call. The feeds below add 300, 3, 90, 7 and 9 bytes, so
  // 409 must arrive in the database and in both record counters.
  auto feed = [&](uint32_t up, uint32_t down) {
    stats_->AddOutgoingBytesUsed("A", up);
    stats_->AddIncomingBytesUsed("A", down);
    fed += up + down;
  };
  feed(100, 200);
  Advance(30000);
  feed(1, 2);
  stats_->ProcessUsageData();
  // The second call in a row has nothing pending and must not add the 3 bytes again.
  stats_->ProcessUsageData();
  feed(40, 50);
  stats_->Reset();  // flushes first
  Start(adapters);
  feed(7, 0);
  // The adapter goes away (or changes its address) with bytes still pending.
  stats_->UpdateInterfaces({}, {"A"});
  // The entry is gone, so its 7 pending bytes can reach the final total only if the removal wrote
  // them out first.
  EXPECT_EQ(stats_->FindEntry("A"), nullptr);
  Start(adapters);
  feed(0, 9);
  Advance(30000);
  EXPECT_EQ(StoredUsage("A"), fed);
  EXPECT_EQ(record->usage, fed);
  EXPECT_EQ(record->usageDaily, fed);
}

TEST_F(ProxyStatsReportsTest, TotalTunnelStatsAreTakenOnce) {
  Start({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")});
  stats_->AddOutgoingBytesUsed("A", 100);
  stats_->AddOutgoingBytesUsed("B", 100);
  stats_->AddIncomingBytesUsed("A", 300);
  // If these 1000 bytes were counted, the sent total would be 1200 instead of 200.
  stats_->AddOutgoingBytesUsed("unknown", 1000);
  Json::Value report(Json::objectValue);
  // A member that is already there shows that the report is added to the object and doesn't
  // replace it.
  report["other"] = 1;
  stats_->GetTotalTunnelStats(report);
  EXPECT_EQ(Keys(report), (std::vector<std::string>{"other", "proxyBytesRecv", "proxyBytesSent", "proxyPacketsRecv",
                                                    "proxyPacketsSent"}));
  // Each Add call counts as one packet whatever its size: one from A and one from B were sent, and
  // one was received.
  EXPECT_EQ(report["proxyPacketsSent"].asUInt64(), 2u);
  EXPECT_EQ(report["proxyPacketsRecv"].asUInt64(), 1u);
  EXPECT_EQ(report["proxyBytesSent"].asUInt64(), 200u);
  EXPECT_EQ(report["proxyBytesRecv"].asUInt64(), 300u);
  Json::Value again(Json::objectValue);
  stats_->GetTotalTunnelStats(again);
  // The first report took the counts, so the second has the same four members, all at 0.
  for (const std::string& key : Keys(again)) EXPECT_EQ(again[key].asUInt64(), 0u) << key;
  EXPECT_EQ(again.size(), 4u);
}

TEST_F(ProxyStatsReportsTest, ConnectionStatsHaveOneObjectPerAdapterAndTheTotals) {
  // A is listed twice, once per address family. The two must share one entry, which is why four
  // elements are expected below: the existing one, A, B and the totals.
  brevanto::NetworkData a6 = Adapter("A", "2001:db8::5", 64, 1);
  Start({Adapter("A", "10.1.0.5", 24, 1), a6, Adapter("B", "10.2.0.5", 24, 2)});
  figures_["A"].loss = 0.25f;
  figures_["A"].rtt = 35;
  stats_->AddOutgoingBytesUsed("A", 1000);
  stats_->AddIncomingBytesUsed("A", 2000);
  stats_->AddIncomingBytesUsed("B", 500);
  Pass();
  Json::Value connections(Json::arrayValue);
  connections.append("tunnel entry");
  stats_->getConnectionStats(connections);
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[0], "tunnel entry");
  const std::vector<std::string> entryKeys = {"cnnct",  "guid",     "jtMs",   "key",    "lsR",      "lsS",
                                              "ltMs",   "priority", "privateIp", "protocol", "rcvBps", "rcvBytes",
                                              "sndBps", "sndBytes", "totBps"};
  Json::Value a, b;
  // Sorts the adapter objects by guid, so the test doesn't depend on their order. Index 0 is the
  // element that was there before and index 3 holds the totals.
  for (Json::ArrayIndex i = 1; i < 3; ++i) (connections[i]["guid"] == "A" ? a : b) = connections[i];
  EXPECT_EQ(Keys(a), entryKeys);
  EXPECT_EQ(Keys(b), entryKeys);
  EXPECT_EQ(a["cnnct"], true) << "the best adapter carries the proxied flows";
  EXPECT_EQ(b["cnnct"], false);
  EXPECT_EQ(a["key"], "A%proxy");
  EXPECT_EQ(a["protocol"], "proxy");
  EXPECT_EQ(a["priority"], 1);
  EXPECT_EQ(b["priority"], 2);
  // Rates are bits per second over the one second of Pass: 1000 bytes sent give 8000, 2000
  // received give 16000, and together 24000.
  EXPECT_EQ(a["sndBps"].asUInt64(), 8000u);
  EXPECT_EQ(a["rcvBps"].asUInt64(), 16000u);
  EXPECT_EQ(a["totBps"].asUInt64(), 24000u);
  EXPECT_EQ(a["sndBytes"].asUInt64(), 1000u);
  EXPECT_EQ(a["rcvBytes"].asUInt64(), 2000u);
  EXPECT_EQ(a["ltMs"], 35);
  EXPECT_EQ(a["jtMs"], 0);
  EXPECT_EQ(a["lsR"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(a["lsS"].asDouble(), 0.25);
  EXPECT_EQ(a["privateIp"], "2001:db8::5") << "the IPv6 address when there is one";
  EXPECT_EQ(b["privateIp"], "10.2.0.5");

  const Json::Value& totals = connections[3];
  // The totals leave out what belongs to a single adapter: latency, jitter, both loss values,
  // priority and address.
  EXPECT_EQ(Keys(totals), (std::vector<std::string>{"cnnct", "guid", "key", "protocol", "rcvBps", "rcvBytes", "sndBps",
                                                    "sndBytes", "totBps"}));
  EXPECT_EQ(totals["cnnct"], true);
  EXPECT_EQ(totals["guid"], "brevanto");
  EXPECT_EQ(totals["key"], "brevanto%proxy");
  EXPECT_EQ(totals["protocol"], "proxy");
  EXPECT_EQ(totals["sndBps"].asUInt64(), 8000u);
  // A's 16000 and B's 500 * 8 = 4000 add up to 20000; with the 8000 sent, the total rate is 28000.
  EXPECT_EQ(totals["rcvBps"].asUInt64(), 20000u);
  EXPECT_EQ(totals["totBps"].asUInt64(), 28000u);
  EXPECT_EQ(totals["sndBytes"].asUInt64(), 1000u);
  EXPECT_EQ(totals["rcvBytes"].asUInt64(), 2500u);

  // No adapter: only the totals, not connected.
  stats_->Reset();
  // Start fills the selection's list separately from the statistics, so resetting the statistics
  // alone would leave the adapters in that list.
  SetList({});
  Json::Value empty(Json::arrayValue);
  stats_->getConnectionStats(empty);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["cnnct"], false);
  EXPECT_EQ(empty[0]["totBps"].asUInt64(), 0u);
}

TEST_F(ProxyStatsReportsTest, NetworkStatisticsFeedersGetEachPassOfAnActiveAdapter) {
  Start({Adapter("A", "10.1.0.5")});
  ASSERT_EQ(recorded_.keys.size(), 1u);
  EXPECT_EQ(recorded_.keys[0].protocol, "proxy");
  const uint32_t id = Entry("A").networkStatsId;
  ASSERT_EQ(id, 1u);
  figures_["A"].loss = 0.25f;
  figures_["A"].rtt = 35;
  for (int i = 0; i < 10; ++i) stats_->AddOutgoingBytesUsed("A", 100);
  stats_->AddIncomingBytesUsed("A", 4000);
  stats_->AddIncomingBytesUsed("A", 4000);
  // Drops the calls made while starting, so the comparison below covers exactly one pass.
  recorded_.calls.clear();
  Pass();
  // Order matters as well as content. UpdateBandwidth takes the download rate first: 8000 bytes
  // received in a second are 64000 bits per second, and 1000 sent are 8000.
  EXPECT_EQ(recorded_.calls, (std::vector<std::string>{
                                 "UpdateIspInformation 1   ",
                                 "SetConnected 1",
                                 "NetworkActive 1",
                                 "UpdateBandwidth 1 64000 8000",
                                 // 10 packets sent at a loss of 0.25: 2.5 lost, rounded away from zero.
                                 "AddUsageInfo 1 1000 8000 1000 8000 10 2 3 0 3 0",
                                 "AddLatencySample 1 35 0",
                             }));
  // The TCP figures are handed only the bytes sent, once per pass here.
  EXPECT_EQ(figures_.tcpBytes["A"], (std::vector<uint64_t>{1000}));

  // The next report holds only what came since; an idle pass reports the adapter inactive.
  stats_->AddOutgoingBytesUsed("A", 150);
  // This attempt has no matching success, hence the "DNS: 0/1" in the log line below.
  stats_->AddDNSAttempt("A");
  figures_["A"].rtt = 0;
  // The scripted monitoring latency starts at 20, so it is zeroed along with the round trip time
  // to leave no latency at all.
  figures_["A"].monitoring = 0;
  recorded_.calls.clear();
  Pass();
  // One packet at a loss of 0.25 rounds to 0 lost. The 150 bytes are 1200 bits per second, which
  // the log prints as 0.00 Mbps.
  EXPECT_EQ(recorded_.Calls("AddUsageInfo"), (std::vector<std::string>{"AddUsageInfo 1 150 0 150 0 1 0 0 0 0 0"}));
  EXPECT_TRUE(recorded_.Calls("AddLatencySample").empty()) << "no latency, no sample";
  EXPECT_TRUE(log_.Contains("Proxy Usage net: A, Down: 0.00 Mbps, Up: 0.00 Mbps, DNS: 0/1, TCP Connects: 0/0, Lat: "
                            "0ms, Loss: 25.00%, State: "))
      << log_.Text();
  recorded_.calls.clear();
  Pass();
  EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"NetworkInactive 1"}));
}

TEST_F(ProxyStatsReportsTest, IspFactsAreFilledOnlyWhileTheKeyLacksThem) {
  brevanto::NetworkStats real;
  // Has to come before Start, so that the adapter's id is issued by this object and
  // GetNetworkKeyForId can find it.
  stats_->SetNetworkStatsForTesting(&real);
  Start({Adapter("A", "10.1.0.5")});
  const uint32_t id = Entry("A").networkStatsId;
  ASSERT_NE(id, 0u);
  real.UpdateIspInformation(id, "isp", "cable", "NL");
  // Some activity is needed, because an idle pass only reports the adapter inactive and would not
  // touch the ISP facts.
  stats_->AddDNSAttempt("A");
  Pass();
  EXPECT_EQ(real.GetNetworkKeyForId(id).isp, "isp") << "a complete key keeps its facts";
  // A single empty fact makes the key incomplete. The next pass then overwrites the isp value too,
  // although it was set.
  real.UpdateIspInformation(id, "isp", "", "NL");
  stats_->AddDNSAttempt("A");
  Pass();
  EXPECT_EQ(real.GetNetworkKeyForId(id).isp, "") << "the manager's facts (none here) replace all three";
}

TEST_F(ProxyStatsReportsTest, UnknownGuidsLogAndMakeNoEntry) {
  Start({Adapter("A", "10.1.0.5")});
  log_.Clear();
  for (const std::string& guid : {std::string("Z"), std::string()}) {
    stats_->AddOutgoingBytesUsed(guid, 10);
    stats_->AddIncomingBytesUsed(guid, 10);
    stats_->AddDNSAttempt(guid);
    stats_->AddTCPProxyConnectSuccess(guid);
    stats_->AddPingAttempt(guid);
    // One line for each of the five calls. The guid is part of the searched text, so the counts of
    // the two rounds don't mix and the log needs no clearing between them.
    EXPECT_EQ(log_.Count("Network guid: " + guid + " unknown, nothing to do"), 5u) << "'" << guid << "'";
  }
  EXPECT_EQ(stats_->EntryCount(), 1u);
  Json::Value totals(Json::objectValue);
  stats_->GetTotalTunnelStats(totals);
  EXPECT_EQ(totals["proxyBytesSent"].asUInt64(), 0u);

  // Without an adapter manager nothing is made, and nothing is logged.
  proxyproto::ProxyStats bare;
  log_.Clear();
  bare.AddOutgoingBytesUsed("A", 10);
  EXPECT_EQ(bare.EntryCount(), 0u);
  EXPECT_FALSE(log_.Contains("unknown, nothing to do"));
}

TEST_F(ProxyStatsReportsTest, TrafficAndFailoversCountIntoALiveSession) {
  Start({Adapter("A", "10.1.0.5")});
  auto session = std::make_shared<brevanto::SessionStats>("proxy", "server");
  stats_->setSessionStats(session);
  stats_->AddOutgoingBytesUsed("A", 125000);
  stats_->AddIncomingBytesUsed("A", 250000);
  EXPECT_EQ(session->packets_sent_, 1u);
  EXPECT_EQ(session->bytes_sent_, 125000u);
  EXPECT_EQ(session->packets_delivered_, 1u);
  EXPECT_EQ(session->bytes_delivered_, 250000u);
  // The maximum is taken from the last measured rate at the moment traffic is added, and no rate
  // exists before the first pass.
  EXPECT_EQ(session->max_upload_mbps_, 0) << "no rate measured yet";
  Pass();
  // The pass measured 125000 bytes, or 1 Mbps, up and 250000 bytes, or 2 Mbps, down. The session
  // sees these rates only when more traffic is added, hence the single bytes.
  stats_->AddOutgoingBytesUsed("A", 1);
  stats_->AddIncomingBytesUsed("A", 1);
  EXPECT_DOUBLE_EQ(session->max_upload_mbps_, 1.0);
  EXPECT_DOUBLE_EQ(session->max_download_mbps_, 2.0);
  stats_->AddFailover();
  EXPECT_EQ(session->failovers_, 1u);

  // A session that ended is skipped.
  std::weak_ptr<brevanto::SessionStats> gone = session;
  // This drops the test's only strong reference. The expiry check below proves that the statistics
  // don't keep the session alive.
  session.reset();
  stats_->AddOutgoingBytesUsed("A", 10);
  stats_->AddFailover();
  EXPECT_TRUE(gone.expired());
}

TEST_F(ProxyStatsReportsTest, TheControllerForwardsReportsAndFailoversToItsStatistics) {
  brevanto::NetworkData a = Adapter("A", "10.1.0.5");
  Start({a});  // the adapter manager knows A
  proxyproto::ProxyController controller;
  // The scripted figures and the recorder go in before Initialize, in the same order as in the
  // fixture's SetUp.
  controller.stats().SetFiguresForTesting(&figures_);
  controller.stats().SetNetworkStatsForTesting(&recorded_);
  controller.Initialize(manager_.get());
  controller.setNetworkList(brevanto::NetworkDataList{a});
  ASSERT_NE(controller.stats().FindEntry("A"), nullptr) << "the adapter list reaches the statistics";
  auto session = std::make_shared<brevanto::SessionStats>("proxy", "server");
  controller.setSessionStats(session);
  controller.ReportOutgoingBytes("A", 10);
  controller.ReportIncomingBytes("A", 20);
  controller.ReportDNSAttempt("A");
  controller.ReportTCPProxyConnectAttempt("A");
  controller.ReportPingAttempt("A");
  const proxyproto::ProxyStatEntry& entry = *controller.stats().FindEntry("A");
  EXPECT_EQ(entry.packetsSent, 1u);
  EXPECT_EQ(entry.packetsReceived, 1u);
  EXPECT_EQ(entry.dnsAttempts, 1u);
  EXPECT_EQ(entry.tcpConnectAttempts, 1u);
  EXPECT_EQ(entry.pingAttempts, 1u);
  brevanto::NetworkData previous, best;
  previous.guid = "A";
  best.guid = "B";
  // A change of best adapter from A to B, in failover mode and because of quality, must count as
  // one failover in the session.
  controller.OnBestNetworkChanged(proxyproto::net::ROUTING_FAILOVER, previous, best,
                                  proxyproto::net::ChangeReason::QualityChanged,
                                  {0, proxyproto::net::Quality::Stable}, {0, proxyproto::net::Quality::Failing});
  EXPECT_EQ(session->failovers_, 1u);
  Json::Value totals(Json::objectValue);
  controller.GetTotalTunnelStats(totals);
  EXPECT_EQ(totals["proxyBytesRecv"].asUInt64(), 20u);
  Json::Value connections(Json::arrayValue);
  controller.getConnectionStats(connections);
  // One object for A and one for the totals.
  EXPECT_EQ(connections.size(), 2u);

  // Deriving from has_slots disconnects the slot when the counter is destroyed, which happens
  // before the controller goes because it is declared later.
  struct Counter : sigslot::has_slots<> {
    void On() { ++count; }
    int count = 0;
  } counter;
  controller.SignalNewStatsAvailable.connect(&counter, &Counter::On);
  // Passes run only once the statistics are started; connecting first makes sure the first signal
  // is counted.
  controller.StartStats();
  Pass();
  EXPECT_EQ(counter.count, 1) << "each pass reaches the engine through the controller";
  controller.ResetStats();
  EXPECT_EQ(controller.stats().EntryCount(), 0u);
}

}  // namespace
}  // namespace proxyproto_test
