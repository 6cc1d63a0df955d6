// The tunnel connection's periodic update, thread messages, usability re-check, rate limits
// and reports, on fake sockets and the fake clock.
#include <json/value.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "base/timefunc.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::RecordingNetworkStats;

class UpdateTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  explicit UpdateTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME) : BrevantoConnectionTest(protocol) {}
  void Later(int64_t ms) { clock_.AdvanceTimeMillis(ms); }
  // One periodic update a second later; the number of feedback packets it sent.
  uint64_t Update(BrevantoConnection& c) {
    Later(1000);
    const uint64_t before = c.sent_total_packets();
    c.UpdateRates();
    return c.sent_total_packets() - before;
  }
};

class TcpUpdateTest : public UpdateTest {
 protected:
  TcpUpdateTest() : UpdateTest(cricket::TCP_PROTOCOL_NAME) {}
};

// ---- Feedback cadence.

TEST_F(UpdateTest, NewConnectionSendsFeedbackOnEveryUpdateUntilItsFirstFeedback) {
  BrevantoConnection& c = MakeUsableConnection();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Update(c), 1u) << i;
}

TEST_F(UpdateTest, IdleConnectionSendsThreeFeedbacksAfterActivity) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.remote_id() = 4;
  peer.time_last_feedback_recv() = 1;
  c.SetBondingFiltered(false);
  // Activity in this second: feedback, and the idle count starts again.
  Later(1000);
  peer.last_realtime_activity() = rtc::TimeMillis();
  const uint64_t before = c.sent_total_packets();
  c.UpdateRates();
  EXPECT_EQ(c.sent_total_packets() - before, 1u);
  std::vector<uint64_t> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(Update(c));
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 1, 1, 0, 0}));
  // A poor connection keeps sending.
  peer.poor() = true;
  EXPECT_EQ(Update(c), 1u);
}

// ---- Stability, re-check and stuck connections.

TEST_F(UpdateTest, StabilityStartsWithTheFirstUsableUpdate) {
  BrevantoConnection& c = MakeUsableConnection();
  EXPECT_EQ(c.StableMinutes(), 0u);
  Update(c);
  EXPECT_NE(Peer().stable_since(), 0);
  EXPECT_FALSE(c.HasProvenDataSinceStable());
  Later(60000);
  EXPECT_EQ(c.StableMinutes(), 1u);
}

TEST_F(UpdateTest, RecheckThatEndsUnusableDeallocatesThePort) {
  BrevantoConnection& c = MakeUsableConnection();
  c.ReCheckUsability();
  EXPECT_TRUE(c.IsCheckingUsability());
  EXPECT_FALSE(c.IsUsable());
  LogCapture log;
  for (int i = 0; i < 4; ++i) Update(c);
  EXPECT_FALSE(log.Contains("Connection not usable after recheck period, deallocating"));
  // The sockets' checks stay unanswered: the fake server end only answers when told.
  Update(c);
  EXPECT_TRUE(log.Contains("Connection not usable after recheck period, deallocating"));
  Drain(thread_);
  EXPECT_TRUE(bport_->deallocated());
  conn_.reset();
}

TEST_F(UpdateTest, PossiblyStuckWhenPoorAndTheWindowIsFullWithoutPacing) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.bbr().SetUsageStateForTest(0, 0, 0, 10000);
  peer.poor() = true;
  LogCapture log;
  Update(c);
  EXPECT_FALSE(peer.possibly_stuck()) << "nothing in flight";
  peer.bbr().SetUsageStateForTest(0, 0, 10000, 10000);
  Update(c);
  EXPECT_TRUE(peer.possibly_stuck());
  EXPECT_TRUE(log.Contains("Possibly stuck conn 10000 / "));
}

TEST_F(UpdateTest, EchoTicksExpireAfter500Ms) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.echo_rx_tick() = LatencyClock();
  peer.echo_tx_tick() = 1234;
  Later(499);
  c.UpdateRates();
  EXPECT_EQ(peer.echo_tx_tick(), 1234);
  Later(1);
  c.UpdateRates();
  EXPECT_EQ(peer.echo_tx_tick(), 0);
  EXPECT_EQ(peer.echo_rx_tick(), 0);
}

// ---- Thread messages.

TEST_F(UpdateTest, ThreadMessages) {
  BrevantoConnection& c = MakeConnection();
  struct Case {
    uint32_t id;
    const char* log;
  };
  for (const Case& row : std::vector<Case>{{BrevantoConnection::MSG_RESTART_DTLS, "Restarting all DTLS sessions"},
                                           {2, "BrevantoConnection received unknown message with id 2"},
                                           {12, "BrevantoConnection received unknown message with id 12"}}) {
    LogCapture log;
    thread_.Post(RTC_FROM_HERE, &c, row.id);
    Drain(thread_);
    EXPECT_TRUE(log.Contains(row.log)) << row.id;
  }
}

TEST_F(UpdateTest, MtuSettleTimeoutOpensTheGate) {
  BrevantoConnection& c = MakeConnection();
  brevanto_test::ConnectionSignals signals(c);
  int ready = 0;
  struct ReadySlot : sigslot::has_slots<sigslot::single_threaded> {
    int* count;
    void On(BrevantoConnection*) { ++*count; }
  } slot;
  slot.count = &ready;
  c.SignalConnectionReady.connect(&slot, &ReadySlot::On);
  for (auto* socket : port_.made) {
    socket->ReceivedPingResponse(5, "");
    ASSERT_TRUE(brevanto_test::PumpFor(thread_, [&] { return c.ConnIsReady(socket); }));
  }
  ASSERT_TRUE(c.IsUsableWithCrypto());
  EXPECT_FALSE(c.mtu_gate_open());
  LogCapture log;
  Later(1999);
  Drain(thread_);
  EXPECT_FALSE(c.mtu_gate_open());
  Later(1);
  Drain(thread_);
  EXPECT_TRUE(c.mtu_gate_open());
  EXPECT_TRUE(log.Contains("MTU settle timeout, marking connection usable: "));
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(c.WasConnected());
}

// ---- Rate limits.

TEST_F(UpdateTest, OverlimitRateIsCappedByTheNormalLimits) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoDb::usageLimitData record;
  record.max = 1000;
  record.usage = 900;
  c.setUsageData(&record);
  Peer().usage_counter().Update(100);
  EXPECT_FALSE(c.IsOverDataLimit()) << "exactly at the limit";
  Peer().usage_counter().Update(1);
  EXPECT_TRUE(c.IsOverDataLimit());

  c.SetNormalRateLimit(0, 1000000);
  EXPECT_EQ(c.GetRateLimitSendBps(), 0u) << "over the limit: the normal limits wait";
  c.SetOverlimitRateLimit(2000000);
  EXPECT_EQ(c.GetRateLimitRecvBps(), 2000000u);
  EXPECT_EQ(c.GetRateLimitSendBps(), 1000000u);
  EXPECT_EQ(Peer().bbr().GetLockedBw(), 125000u);
  c.setUsageData(nullptr);
}

// ---- Reports.

TEST_F(UpdateTest, ConnectionListObjectKeysAndTypes) {
  BrevantoConnection& c = MakeUsableConnection();
  Json::Value value;
  c.GetJsonValue(value);
  struct Key {
    const char* name;
    Json::ValueType type;
  };
  const std::vector<Key> keys = {
      {"protocol", Json::stringValue},   {"cnnct", Json::booleanValue},      {"key", Json::stringValue},
      {"privateIp", Json::stringValue},  {"localIp", Json::stringValue},     {"remoteIp", Json::stringValue},
      {"numConns", Json::uintValue},     {"sndBytes", Json::uintValue},      {"rcvBytes", Json::uintValue},
      {"sndBps", Json::uintValue},       {"rcvBps", Json::uintValue},        {"sndEstMbps", Json::realValue},
      {"rcvEstMbps", Json::realValue},   {"totBps", Json::uintValue},        {"bInF", Json::uintValue},
      {"bInFL", Json::uintValue},        {"ltMs", Json::intValue},           {"jtMs", Json::intValue},
      {"mos", Json::realValue},          {"lsR", Json::realValue},           {"lsS", Json::realValue},
      {"bondFilter", Json::booleanValue}, {"slowConn", Json::booleanValue},  {"poorConn", Json::booleanValue},
      {"congested", Json::booleanValue}, {"uploadCongested", Json::booleanValue},
      {"downloadCongested", Json::booleanValue}, {"guid", Json::stringValue}, {"priority", Json::intValue},
      {"isOL", Json::booleanValue},
  };
  EXPECT_EQ(value.size(), keys.size());
  for (const Key& key : keys) {
    ASSERT_TRUE(value.isMember(key.name)) << key.name;
    EXPECT_EQ(value[key.name].type(), key.type) << key.name;
  }
  EXPECT_EQ(value["protocol"].asString(), "udp");
  EXPECT_TRUE(value["cnnct"].asBool());
  EXPECT_EQ(value["guid"].asString(), "net0");
  EXPECT_FALSE(value["isOL"].asBool()) << "no usage record";
}

TEST_F(UpdateTest, PoorAndSlowNeedTime) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.poor() = true;
  Json::Value value;
  c.GetJsonValue(value);
  EXPECT_FALSE(value["poorConn"].asBool()) << "within the first 10 s";
  Later(10001);
  c.GetJsonValue(value);
  EXPECT_TRUE(value["poorConn"].asBool());

  peer.bbr_peer().full_bw_reached() = true;
  c.SetBondingFiltered(true);
  c.StartBondingFilteredTimeCount();
  Later(9999);
  EXPECT_FALSE(c.IsSlowConnection());
  Later(1);
  EXPECT_TRUE(c.IsSlowConnection());
}

TEST_F(UpdateTest, DebugObjectKeysAndTypes) {
  BrevantoConnection& c = MakeUsableConnection();
  Json::Value value;
  c.GetDebugStatsJson(value);
  struct Key {
    const char* name;
    Json::ValueType type;
  };
  const std::vector<Key> keys = {
      {"id", Json::uintValue},          {"remote_id", Json::uintValue},       {"network_name", Json::stringValue},
      {"network_guid", Json::stringValue}, {"protocol", Json::stringValue},  {"local_addr", Json::stringValue},
      {"remote_addr", Json::stringValue}, {"cost", Json::intValue},          {"cost_index", Json::intValue},
      {"inflight", Json::uintValue},    {"weight", Json::uintValue},          {"rtt", Json::intValue},
      {"remote_rtt", Json::intValue},   {"recv_bw_est", Json::realValue},     {"send_bw_est", Json::realValue},
      {"recv_mbps", Json::realValue},   {"send_mbps", Json::realValue},       {"packets_sent", Json::uintValue},
      {"packets_recv", Json::uintValue}, {"bytes_sent", Json::uintValue},     {"bytes_recv", Json::uintValue},
      {"lost_packets", Json::uintValue}, {"ooo_packets", Json::uintValue},    {"sent_lost_packets", Json::uintValue},
      {"bonding_filtered", Json::booleanValue},
  };
  EXPECT_EQ(value.size(), keys.size());
  for (const Key& key : keys) {
    ASSERT_TRUE(value.isMember(key.name)) << key.name;
    EXPECT_EQ(value[key.name].type(), key.type) << key.name;
  }
  EXPECT_EQ(value["id"].asUInt(), c.Id());
}

TEST_F(UpdateTest, UsageStringOfAFreshConnection) {
  BrevantoConnection& c = MakeUsableConnection();
  EXPECT_EQ(c.usageString(),
            "Down: 0.00 Mbps, Up: 0.00 Mbps, Network: net0, id:1, udp, priority: ALWAYS, lat: 0 (+65535), pkt: 0, "
            "min: 0, weight = 0/20000 UNDET(x2.00), pacing = 0/0, sndest = 20.00 Mbps, rcvest = 0.00 Mbps, "
            "poor = 0, bf = 1, lf = 0, conns = 0/1/1, loss: 0%/0%");
}

TEST_F(UpdateTest, UsageStringCostStepAndUploadMode) {
  BrevantoConnection& c = MakeUsableConnection();
  c.SetPriority(PRIORITY_SECONDARY, true);
  c.SetLocalCostUsageIndex(2);
  EXPECT_NE(c.usageString().find(", priority: SECONDARY(50%), lat: "), std::string::npos) << c.usageString();
  c.SetDirectionalModes({DIRECTIONAL_BACKUP_OFF, DIRECTIONAL_ON});
  EXPECT_NE(c.usageString().find("(50% "), std::string::npos) << "the upload mode follows: " << c.usageString();
}

TEST_F(TcpUpdateTest, UsageStringEndsWithTheStalledSockets) {
  BrevantoConnection& c = MakeUsableConnection();
  EXPECT_EQ(c.transportHealthString(), "");
  tcp_stats_->timeouts = 1;
  tcp_stats_->ca_state = 4;
  tcp_stats_->rto = 1600;
  c.tcp_stats().update(0, false);
  const std::string line = c.usageString();
  EXPECT_EQ(line.substr(line.find(", loss: ")), ", loss: 0%/0%, sock: 1 ca=4 rto=1600");
}

TEST_F(UpdateTest, NetworkUsageReportsDeltas) {
  BrevantoConnection& c = MakeUsableConnection();
  RecordingNetworkStats stats;
  c.SetNetworkStats(&stats);
  const uint32_t id = c.network_stat_id();
  ASSERT_NE(id, 0u);
  BrevantoConnectionTestPeer peer = Peer();
  peer.SetRates(5000, 3000);
  stats.calls.clear();
  c.ReportNetworkUsageStats();
  const std::string prefix = "AddUsageInfo " + std::to_string(id) + " ";
  std::vector<std::string> usage = stats.Calls("AddUsageInfo");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].rfind(prefix + std::to_string(c.sent_total_bytes()) + " 5000 ", 0), 0u) << usage[0];
  EXPECT_EQ(stats.Calls("NetworkActive").size(), 1u);
  EXPECT_EQ(stats.Calls("UpdateBandwidth").size(), 1u);
  stats.calls.clear();
  c.ReportNetworkUsageStats();
  usage = stats.Calls("AddUsageInfo");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0], prefix + "0 0 0 0 0 0 0 0 0 0") << "nothing new since the last report";
  c.SetNetworkStats(nullptr);
}

}  // namespace
}  // namespace brevanto
