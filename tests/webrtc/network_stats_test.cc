// Per-network statistics: keys and ids, feeders, periods on the fake clock, the statistics
// result and the "statistic" event-log entries.

#include "webrtc/network_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "base/server_descriptor.h"
#include "base/timefunc.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"
#include "urlfetcher/request_helper.h"
#include "webrtc/network_test_support.h"

namespace {

using brevanto::NetworkStats;
using brevanto_test::EventRecordsOfType;

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

NetworkStats::NetworkKey Key(const std::string& type, const std::string& ifname, const std::string& protocol) {
  NetworkStats::NetworkKey key;
  key.adapter_type = type;
  key.interface_name = ifname;
  key.protocol = protocol;
  key.local_address = Ip("10.0.0.5");
  return key;
}

class NetworkStatsTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  NetworkStatsTest() {
    stats_.SignalStatResults.connect(this, &NetworkStatsTest::OnResults);
  }
  void OnResults(bool immediate) { signals_.push_back(immediate); }
  void Advance(int64_t ms) { clock_.AdvanceTimeMillis(ms); }
  // A connected network of the stats, active from now.
  uint32_t Connected(const NetworkStats::NetworkKey& key) {
    const uint32_t id = stats_.RequestNetworkId(key);
    stats_.NetworkActive(id);
    stats_.SetConnected(id);
    return id;
  }
  // Closes the period and answers its result objects.
  Json::Value Close(bool immediate = false) {
    stats_.StartNewStatSet(immediate);
    return stats_.GetStatResultJson();
  }

  rtc::ScopedFakeClock clock_;
  NetworkStats stats_;
  std::vector<bool> signals_;
};

TEST_F(NetworkStatsTest, EqualKeysShareAnIdAndOthersGetTheirOwn) {
  struct Case {
    const char* name;
    void (*change)(NetworkStats::NetworkKey&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"other local address", [](NetworkStats::NetworkKey& k) { k.local_address = Ip("10.0.0.9"); }, true},
      {"other priority and ISP",
       [](NetworkStats::NetworkKey& k) {
         k.priority = "BACKUP";
         k.isp = "Other";
         k.encrypted = true;
       },
       true},
      {"public address only on one side", [](NetworkStats::NetworkKey& k) { k.public_address = Ip("1.2.3.4"); },
       true},
      {"other protocol", [](NetworkStats::NetworkKey& k) { k.protocol = "tcp"; }, false},
      {"other interface", [](NetworkStats::NetworkKey& k) { k.interface_name = "wlan1"; }, false},
      {"other SSID", [](NetworkStats::NetworkKey& k) { k.ssid = "cafe"; }, false},
      {"other BSSID", [](NetworkStats::NetworkKey& k) { k.bssid = "aa:bb"; }, false},
      {"cellular network of a Wi-Fi key", [](NetworkStats::NetworkKey& k) { k.cellular_network = "Carrier"; },
       true},
  };
  for (const Case& c : cases) {
    NetworkStats stats;
    NetworkStats::NetworkKey base = Key("Wi-Fi", "wlan0", "udp");
    base.ssid = "home";
    base.bssid = "00:11";
    NetworkStats::NetworkKey other = base;
    c.change(other);
    EXPECT_EQ(base == other, c.same) << c.name;
    const uint32_t first = stats.RequestNetworkId(base);
    EXPECT_EQ(first, 1u) << c.name;
    EXPECT_EQ(stats.RequestNetworkId(other), c.same ? 1u : 2u) << c.name;
  }

  NetworkStats::NetworkKey cell = Key("Cellular", "wwan0", "udp");
  cell.cellular_network = "A";
  NetworkStats::NetworkKey cell_b = cell;
  cell_b.cellular_network = "B";
  EXPECT_FALSE(cell == cell_b);
  NetworkStats::NetworkKey public_a = cell;
  public_a.public_address = Ip("1.2.3.4");
  NetworkStats::NetworkKey public_b = cell;
  public_b.public_address = Ip("5.6.7.8");
  EXPECT_FALSE(public_a == public_b);
}

TEST_F(NetworkStatsTest, TheStoredKeyAdoptsTheFirstPublicAddressAndUnknownIdsAreEmpty) {
  const NetworkStats::NetworkKey plain = Key("Ethernet", "eth0", "udp");
  NetworkStats::NetworkKey with_public = plain;
  with_public.public_address = Ip("198.51.100.7");
  EXPECT_EQ(stats_.RequestNetworkId(plain), 1u);
  EXPECT_EQ(stats_.RequestNetworkId(with_public), 1u);
  EXPECT_EQ(stats_.GetNetworkKeyForId(1).public_address, Ip("198.51.100.7"));
  NetworkStats::NetworkKey later = plain;
  later.public_address = Ip("198.51.100.8");
  EXPECT_EQ(stats_.RequestNetworkId(later), 2u) << "a different public address is another network";

  const NetworkStats::NetworkKey unknown = stats_.GetNetworkKeyForId(99);
  EXPECT_TRUE(unknown.interface_name.empty());
  EXPECT_EQ(unknown.local_address.family(), AF_UNSPEC);
}

TEST_F(NetworkStatsTest, KeyUpdatesChangeOnlyStoredKeys) {
  NetworkStats::NetworkKey wifi = Key("Wi-Fi", "wlan0", "udp");
  const uint32_t id = stats_.RequestNetworkId(wifi);
  const uint32_t tcp = stats_.RequestNetworkId(Key("Wi-Fi", "wlan0", "tcp"));
  EXPECT_TRUE(stats_.UpdateWifiInfo(id, "home", "00:11"));
  EXPECT_FALSE(stats_.UpdateWifiInfo(id, "cafe", "22:33")) << "the SSID is set already";
  EXPECT_FALSE(stats_.UpdateWifiInfo(42, "cafe", "22:33"));
  EXPECT_EQ(stats_.GetNetworkKeyForId(id).ssid, "home");

  EXPECT_TRUE(stats_.UpdateIspNameByGuid("wlan0", "Fiber Co"));
  EXPECT_FALSE(stats_.UpdateIspNameByGuid("wlan0", "Fiber Co")) << "nothing differs";
  EXPECT_FALSE(stats_.UpdateIspNameByGuid("eth9", "Fiber Co"));
  EXPECT_EQ(stats_.GetNetworkKeyForId(tcp).isp, "Fiber Co");

  stats_.UpdatePriority(id, "BACKUP");
  stats_.UpdateEncryption(id, true, "AES");
  stats_.UpdateIspInformation(id, "Isp", "fixed", "DE");
  stats_.UpdatePublicIP(id, Ip("203.0.113.1"));
  stats_.UpdatePriority(77, "NEVER");
  const NetworkStats::NetworkKey stored = stats_.GetNetworkKeyForId(id);
  EXPECT_EQ(stored.priority, "BACKUP");
  EXPECT_TRUE(stored.encrypted);
  EXPECT_EQ(stored.cipher, "AES");
  EXPECT_EQ(stored.isp + " " + stored.isp_type + " " + stored.country_code, "Isp fixed DE");
  EXPECT_EQ(stored.public_address, Ip("203.0.113.1"));
  EXPECT_TRUE(stats_.GetNetworkKeyForId(77).priority.empty()) << "an unknown id gets no key";
}

TEST_F(NetworkStatsTest, TheResultObjectCarriesEveryFigure) {
  NetworkStats::NetworkKey key = Key("Cellular", "wwan0", "udp");
  key.cellular_network = "Carrier";
  key.priority = "BACKUP";
  brevanto::ServerDescriptor server;
  server.isPrivate = true;
  server.name = "de-Berlin";
  stats_.SetCurrentServerDescription(server);
  stats_.SetSessionUUID("session-1");
  const uint64_t start = static_cast<uint64_t>(brevanto::TimeUTCSeconds());
  const uint32_t id = Connected(key);
  stats_.AddUsageInfo(id, 1000, 2000, 800, 1600, 200, 400, 5, 0, 3, 4);
  stats_.AddLatencySample(id, 20, 2);
  stats_.AddLatencySample(id, 40, -1);
  stats_.AddLatencySample(id, 1500, 4);
  stats_.UpdateBandwidth(id, 8000, 0);
  stats_.UpdateBonding(id, 10, 20, 3, 1);
  stats_.UpdateSpeedEstimates(id, 0.5, 0, true, false, true, false);
  stats_.UpdateSpeedEstimates(id, 0.25, 0, true, false, true, true);
  stats_.AddRequestError(id, brevanto::ERR_TIMED_OUT);
  stats_.AddRequestError(id, brevanto::ERR_HTTP_ERROR);
  stats_.AddRequestError(id, brevanto::ERR_TIMED_OUT);
  stats_.NetworkFailing(id);
  stats_.UpdateCaptivePortalDetectInfo(id);
  stats_.UpdateCaptivePortalSuccessInfo(id);
  stats_.AddTransportSocketCountSample(id, 3);
  stats_.AddTransportSocketCountSample(id, 2);
  Advance(61500);
  const Json::Value results = Close(true);
  ASSERT_EQ(results.size(), 1u);
  const Json::Value& r = results[0];
  EXPECT_EQ(r["server"].asString(), "de-Berlin");
  EXPECT_TRUE(r["serverIsPrivate"].asBool());
  EXPECT_EQ(r["sessionUUID"].asString(), "session-1");
  EXPECT_EQ(r["startTime"].asUInt64(), start);
  EXPECT_EQ(r["endTime"].asUInt64(), start + 61) << "still active: the close";
  EXPECT_EQ(r["ifname"].asString(), "wwan0");
  EXPECT_EQ(r["type"].asString(), "Cellular");
  EXPECT_EQ(r["cellnet"].asString(), "Carrier");
  EXPECT_EQ(r["ipVersion"].asString(), "ipv4");
  EXPECT_FALSE(r.isMember("overflowThreshold")) << "only for ALWAYS";
  EXPECT_EQ(r["priority"].asString(), "BACKUP");
  EXPECT_EQ(r["durationSeconds"].asUInt(), 61u);
  EXPECT_EQ(r["bytesSent"].asUInt64(), 1000u);
  EXPECT_EQ(r["userBytesRecv"].asUInt64(), 1600u);
  EXPECT_DOUBLE_EQ(r["lossPctSent"].asDouble(), 2.5);
  EXPECT_DOUBLE_EQ(r["lossPctRecv"].asDouble(), 0.0);
  EXPECT_EQ(r["retransmitsRecv"].asUInt64(), 4u);
  // Latency samples 20, 40 and 1500 (last bin, middle 995); jitter only 2 and 4.
  EXPECT_EQ(r["minLatency"].asUInt(), 20u);
  EXPECT_EQ(r["maxLatency"].asUInt(), 1500u);
  EXPECT_EQ(r["latencyP50"].asUInt(), 45u);
  EXPECT_EQ(r["latencyP95"].asUInt(), 995u);
  EXPECT_EQ(r["avgJitter"].asUInt(), 3u);
  EXPECT_EQ(r["jitterP90"].asUInt(), 5u);
  EXPECT_EQ(r["maxDownload"].asUInt64(), 8000u);
  EXPECT_FALSE(r.isMember("maxUpload"));
  EXPECT_EQ(r["numReqErrors"].asUInt(), 3u);
  EXPECT_EQ(r["ERR_TIMED_OUT"].asUInt(), 2u);
  EXPECT_EQ(r["ERR_HTTP_ERROR"].asUInt(), 1u);
  EXPECT_EQ(r["failingSeconds"].asUInt(), 1u);
  EXPECT_EQ(r["bondedBytes"].asUInt64(), 10u);
  EXPECT_EQ(r["bondingEvents"].asUInt(), 1u);
  EXPECT_DOUBLE_EQ(r["estimatedKbpsDown"].asDouble(), 0.25);
  EXPECT_DOUBLE_EQ(r["estimatedKbpsDownMax"].asDouble(), 0.5);
  EXPECT_TRUE(r["estimatedKbpsUp"].isNull());
  EXPECT_TRUE(r["estimatedKbpsUpMax"].isNull());
  EXPECT_TRUE(r["detectedEstimateDown"].asBool());
  EXPECT_EQ(r["fullyUtilizedRecvSec"].asUInt(), 2u);
  EXPECT_EQ(r["fullyUtilizedSentSec"].asUInt(), 1u);
  EXPECT_EQ(r["captivePortalDetected"].asUInt(), 1u);
  EXPECT_EQ(r["maxTransportSocketCount"].asInt(), 3);
  EXPECT_FALSE(r.isMember("ispStats"));
  EXPECT_EQ(signals_, std::vector<bool>{true});
}

TEST_F(NetworkStatsTest, AnEmptyKeyDescribesWithDefaultsAndTheOverflowThreshold) {
  stats_.SetOverflowThreshold(0.75);
  stats_.NetworkActive(9);  // no key carries id 9
  stats_.SetConnected(9);
  Advance(2000);
  const Json::Value results = Close();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["type"].asString(), "");
  EXPECT_EQ(results[0]["priority"].asString(), "ALWAYS");
  EXPECT_DOUBLE_EQ(results[0]["overflowThreshold"].asDouble(), 0.75);
  EXPECT_FALSE(results[0].isMember("ipVersion"));
  EXPECT_FALSE(results[0].isMember("cellnet"));
  EXPECT_FALSE(results[0].isMember("minLatency")) << "no latency sample";
}

TEST_F(NetworkStatsTest, OnlyConnectedActiveEntriesAreReportedAndEventsNeedASecond) {
  brevanto_test::TempDir dir;
  brevanto::JsonEventLogger logger;
  logger.Initialize(dir.File("events.txt"));
  const uint32_t short_lived = Connected(Key("Ethernet", "eth0", "udp"));
  const uint32_t unconnected = stats_.RequestNetworkId(Key("Ethernet", "eth1", "udp"));
  stats_.NetworkActive(unconnected);
  stats_.AddUsageInfo(unconnected, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0);
  NetworkStats::NetworkKey ipv6 = Key("Wi-Fi", "wlan0", "udp");
  ipv6.local_address = Ip("2001:db8::5");
  const uint32_t full = Connected(ipv6);
  stats_.AddUsageInfo(full, 1000, 3000, 0, 0, 10, 30, 0, 0, 0, 0);
  stats_.AddLatencySample(full, 30, -1);
  stats_.UpdateBandwidth(full, 0, 9000);
  Advance(600);
  stats_.NetworkInactive(short_lived);
  stats_.NetworkInactive(short_lived);  // not active: changes nothing
  Advance(400);
  stats_.SetScreenState(true);
  const Json::Value results = Close();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ifname"].asString(), "eth0");
  EXPECT_EQ(results[0]["durationSeconds"].asUInt(), 0u);
  EXPECT_EQ(results[1]["ifname"].asString(), "wlan0");
  EXPECT_EQ(results[1]["ipVersion"].asString(), "ipv6");

  stats_.LogStatEvents(&logger);
  stats_.LogStatEvents(&logger);  // nothing pending: writes nothing
  logger.Close();
  const std::vector<Json::Value> events = EventRecordsOfType(dir.File("events.txt"), "statistic");
  ASSERT_EQ(events.size(), 1u) << "0.6 s of activity is no event";
  const Json::Value& e = events[0];
  EXPECT_EQ(e["ifname"].asString(), "wlan0");
  EXPECT_EQ(e["net_type"].asString(), "Wi-Fi");
  EXPECT_FALSE(e.isMember("cellnet"));
  EXPECT_FALSE(e["screen"].asBool()) << "fed while the screen was off";
  EXPECT_EQ(e["duration"].asUInt(), 1u);
  EXPECT_EQ(e["bytes_recv"].asUInt64(), 3000u);
  EXPECT_EQ(e["avg_recv_bps"].asUInt64(), 24000u);
  EXPECT_EQ(e["avg_sent_bps"].asUInt64(), 8000u);
  EXPECT_EQ(e["max_sent_bps"].asUInt64(), 9000u);
  EXPECT_FALSE(e.isMember("max_recv_bps"));
  EXPECT_EQ(e["avg_latency"].asUInt(), 30u);
  EXPECT_FALSE(e.isMember("avg_jitter"));
  EXPECT_TRUE(e.isMember("time"));
}

TEST_F(NetworkStatsTest, PeriodsCloseOnTheClockAndAConnectedNetworkCarriesOn) {
  stats_.SetUlpReportIntervalSeconds(900);
  const uint32_t id = Connected(Key("Ethernet", "eth0", "udp"));  // opens the first period
  EXPECT_TRUE(signals_.empty()) << "opening a period reports nothing";
  Advance(899999);
  stats_.AddUsageInfo(id, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(signals_.empty());
  // Three more periods; the connection never reports active or connected again.
  for (int period = 0; period < 3; ++period) {
    Advance(period == 0 ? 1 : 900000);
    const uint64_t now = static_cast<uint64_t>(brevanto::TimeUTCSeconds());
    stats_.AddUsageInfo(id, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(signals_.size(), static_cast<size_t>(period + 1)) << period;
    const Json::Value results = stats_.GetStatResultJson();
    ASSERT_EQ(results.size(), 1u) << period;
    EXPECT_EQ(results[0]["durationSeconds"].asUInt(), 900u) << period;
    EXPECT_EQ(results[0]["endTime"].asUInt64(), now) << period;
    EXPECT_EQ(results[0]["bytesSent"].asUInt64(), period == 0 ? 1u : 100u) << period;
    if (period > 0) {
      EXPECT_EQ(results[0]["startTime"].asUInt64(), now - 900) << period;
    }
  }
  // Once inactive it is not carried on: the period after reports nothing and no signal.
  Advance(1000);
  stats_.NetworkInactive(id);
  Advance(899000);
  stats_.CheckStatTime();
  ASSERT_EQ(signals_.size(), 4u);
  EXPECT_EQ(stats_.GetStatResultJson()[0]["durationSeconds"].asUInt(), 1u);
  Advance(900000);
  stats_.CheckStatTime();
  EXPECT_EQ(signals_.size(), 4u);
  EXPECT_TRUE(stats_.GetStatResultJson().empty());
}

TEST_F(NetworkStatsTest, SessionChangesAndIspStatsFollowTheirRules) {
  const uint32_t id = Connected(Key("Ethernet", "eth0", "udp"));
  Advance(5000);
  stats_.SetSessionUUID("a");
  stats_.SetSessionUUID("a");
  EXPECT_TRUE(signals_.empty()) << "first or same UUID closes nothing";
  Json::Value dish(Json::objectValue);
  dish["latency_ms"] = 40;
  EXPECT_TRUE(stats_.UpdateIspStatsByGuid("eth0", dish));
  EXPECT_FALSE(stats_.UpdateIspStatsByGuid("eth0", dish));
  EXPECT_FALSE(stats_.UpdateIspStatsByGuid("eth1", dish));
  stats_.SetSessionUUID("b");
  ASSERT_EQ(signals_.size(), 1u);
  const Json::Value results = stats_.GetStatResultJson();
  EXPECT_EQ(results[0]["sessionUUID"].asString(), "a");
  EXPECT_EQ(results[0]["ispStats"]["latency_ms"].asInt(), 40);
  EXPECT_EQ(stats_.GetUlpReportIntervalSeconds(), 900u);
  (void)id;
}

}  // namespace
