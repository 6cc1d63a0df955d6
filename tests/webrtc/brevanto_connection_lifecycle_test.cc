// The tunnel connection's construction and destruction, its ids, pings, parallel sockets,
// priority, cost index, directional modes, statistics key and the copy helpers, on fake
// sockets and the fake clock.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_network_stats.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ConnectionSignals;
using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::RecordingNetworkStats;

using LifecycleTest = brevanto_test::BrevantoConnectionTest;
using TcpLifecycleTest = brevanto_test::BrevantoTcpConnectionTest;

// Remembers which handlers had their MTU request stopped.
class RecordingMtuManager : public MtuDetectRequestManager {
 public:
  void StopMtuRequest(MtuResponseHandler* handler) override { stopped.push_back(handler); }
  std::vector<MtuResponseHandler*> stopped;
};

TEST(BrevantoConnectionIdTest, HandsOutFreeIdsRoundRobinAndZeroWhenExhausted) {
  struct Case {
    const char* name;
    std::vector<uint8_t> used;
    uint8_t current;
    uint8_t expected;
    uint8_t current_after;
  };
  std::vector<uint8_t> low254;
  for (int id = 1; id <= 254; ++id) low254.push_back(static_cast<uint8_t>(id));
  std::vector<uint8_t> all255 = low254;
  all255.push_back(255);
  const std::vector<Case> cases = {
      {"fresh", {}, 1, 1, 2},
      {"skips used ids", {5, 6}, 5, 7, 8},
      {"255 then wraps to 1", {}, 255, 255, 1},
      {"254 live, current 200", low254, 200, 255, 1},
      {"wraps past 255 over used ids", {255, 1, 2}, 255, 3, 4},
      {"none left", all255, 17, 0, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrevantoConnectionTestPeer::ResetConnectionIds();
    BrevantoConnectionTestPeer::used_conn_ids().insert(c.used.begin(), c.used.end());
    BrevantoConnectionTestPeer::current_conn_id() = c.current;
    LogCapture log;
    EXPECT_EQ(BrevantoConnection::GetNextConnectionId(), c.expected);
    EXPECT_EQ(BrevantoConnectionTestPeer::current_conn_id(), c.current_after);
    if (c.expected == 0) {
      EXPECT_TRUE(log.Contains("255 IDs in use, no remaining connection IDs"));
      EXPECT_EQ(BrevantoConnectionTestPeer::used_conn_ids().size(), 255u);
    } else {
      EXPECT_EQ(BrevantoConnectionTestPeer::used_conn_ids().count(c.expected), 1u);
    }
  }
  BrevantoConnectionTestPeer::ResetConnectionIds();
}

TEST_F(LifecycleTest, UdpConnectionStartsWithItsInitialValues) {
  LogCapture log;
  BrevantoConnection& c = MakeConnection();
  EXPECT_EQ(c.Id(), 1);
  EXPECT_EQ(c.PortId(), bport_->PortId());
  EXPECT_TRUE(c.isUdp());
  EXPECT_FALSE(c.isTcp());
  EXPECT_FALSE(c.isWebSocket());
  EXPECT_EQ(c.unencrypted_mtu(), 1300u);
  EXPECT_TRUE(log.Contains("Initial MTU set to 1300"));
  // DTLS takes its record overhead off the MTU.
  EXPECT_EQ(c.mtu(), 1300u - BrevantoConnection::kDtlsOverhead);
  EXPECT_EQ(c.GetMaxPacketSize(), c.mtu());
  EXPECT_FALSE(c.mtu_gate_open()) << "closed until the path's MTU is known";
  EXPECT_FALSE(c.IsUsable());
  EXPECT_FALSE(Peer().tracker().reliable_transport());
  EXPECT_EQ(c.max_parallel_conns(), 1u);
  EXPECT_TRUE(Peer().auto_scale());
  EXPECT_EQ(c.GetLocalCostUsageIndex(), 4);
  EXPECT_EQ(c.GetWorkingPriority(), PRIORITY_ALWAYS);
  EXPECT_TRUE(c.IsBondingFiltered());
  EXPECT_FALSE(c.IsPoorConnection());
  EXPECT_TRUE(c.IsDirectionalSendAllowed());
  EXPECT_EQ(c.send_timeout(), 500) << "no latency sample yet";
  EXPECT_EQ(c.GetMinConnectivityTimeout(), 50);
  EXPECT_EQ(c.jitter(), BrevantoConnection::kNoJitter);
}

TEST_F(TcpLifecycleTest, TcpConnectionHasNoMtuLimitAndAReliableTracker) {
  BrevantoConnection& c = MakeConnection();
  EXPECT_TRUE(c.isTcp());
  EXPECT_FALSE(c.isUdp());
  EXPECT_EQ(c.unencrypted_mtu(), 0u);
  EXPECT_EQ(c.GetMaxPacketSize(), 65535u);
  EXPECT_TRUE(Peer().tracker().reliable_transport());
}

TEST_F(LifecycleTest, DestroyFreesTheIdBufferedPacketsAndPendingMessages) {
  RecordingMtuManager mtu;
  BrevantoConnection::SetMtuRequestManager(&mtu);
  BrevantoConnection& c = MakeConnection();
  const uint8_t id = c.Id();
  ASSERT_EQ(BrevantoConnectionTestPeer::used_conn_ids().count(id), 1u);

  // Not usable yet: a packet sent with buffering is kept for the retry message.
  PacketRef packet = SharedDataPacket();
  ASSERT_GT(c.SendPacket(packet.get(), true), 0);
  ASSERT_EQ(c.NumBufferedFragments(), 1u);
  c.DestroyAsync();

  LogCapture log;
  c.Destroy(false);
  EXPECT_TRUE(c.destroyed());
  EXPECT_TRUE(log.Contains("BrevantoConnection::Destroy, destroyBase = 0, id = " + std::to_string(id)));
  EXPECT_TRUE(log.Contains("Stopping MTU detect"));
  EXPECT_EQ(BrevantoConnectionTestPeer::used_conn_ids().count(id), 0u);
  EXPECT_EQ(c.NumBufferedFragments(), 0u);
  ASSERT_EQ(mtu.stopped.size(), 1u);
  EXPECT_EQ(mtu.stopped[0], static_cast<MtuResponseHandler*>(&c));

  // The posted destroy and retry are gone: nothing runs when time passes.
  log.Clear();
  Advance(200);
  EXPECT_FALSE(log.Contains("MSG_DESTROY"));
  EXPECT_EQ(log.Count("BrevantoConnection::Destroy"), 0u);
  EXPECT_EQ(c.number_internal_connections(), 1u) << "the group was left standing";
  BrevantoConnection::SetMtuRequestManager(nullptr);
}

TEST_F(LifecycleTest, DestroyAsyncDestroysTheGroupOnTheThread) {
  BrevantoConnection& c = MakeConnection();
  LogCapture log;
  c.DestroyAsync();
  EXPECT_FALSE(c.destroyed()) << "runs from the message";
  Advance(1);
  EXPECT_TRUE(c.destroyed());
  EXPECT_TRUE(log.Contains("MSG_DESTROY"));
  EXPECT_TRUE(log.Contains("destroyBase = 1"));
  EXPECT_EQ(c.number_internal_connections(), 0u);
}

TEST_F(LifecycleTest, UnknownMessagesAreLoggedAndIgnored) {
  BrevantoConnection& c = MakeConnection();
  LogCapture log;
  thread_.Post(RTC_FROM_HERE, &c, 77);
  Drain(thread_);
  EXPECT_TRUE(log.Contains("BrevantoConnection received unknown message with id 77"));
  EXPECT_FALSE(c.destroyed());
}

TEST_F(LifecycleTest, LastSocketDestroyedRaisesConnectionDestroyed) {
  BrevantoConnection& c = MakeConnection();
  ConnectionSignals signals(c);
  ASSERT_EQ(port_.made.size(), 1u);
  port_.made[0]->Destroy();
  Drain(thread_);
  EXPECT_EQ(signals.destroyed, 1);
}

TEST_F(LifecycleTest, DestroyedIdGoesToALaterConnection) {
  MakeConnection();
  const uint8_t first = conn_->Id();
  conn_->Destroy(true);
  // Round-robin: the next connection takes the next id, the freed one is free again.
  EXPECT_EQ(BrevantoConnection::GetNextConnectionId(), first + 1);
  BrevantoConnectionTestPeer::current_conn_id() = first;
  EXPECT_EQ(BrevantoConnection::GetNextConnectionId(), first);

  // A second Destroy of the old connection leaves the id with its new holder.
  conn_->Destroy(false);
  EXPECT_EQ(BrevantoConnectionTestPeer::used_conn_ids().count(first), 1u);
}

TEST_F(LifecycleTest, PingsCountPendingAndAnswersHeal) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  EXPECT_EQ(c.GetAllowablePendingPings(), 2u) << "ALWAYS";

  c.Ping(Now(), true);
  c.Ping(Now(), false);
  EXPECT_EQ(c.NumPendingPings(), 2u);
  EXPECT_TRUE(c.getHasPinged());
  EXPECT_EQ(peer.last_ping_time(), Now());

  LogCapture log;
  c.OnConnectionRequestTimeout(nullptr);
  EXPECT_TRUE(log.Contains("Timing out STUN ping on "));
  EXPECT_TRUE(peer.ping_timed_out());
  EXPECT_EQ(c.NumPendingPings(), 1u);
  c.OnConnectionRequestTimeout(nullptr);
  c.OnConnectionRequestTimeout(nullptr);
  EXPECT_EQ(c.NumPendingPings(), 0u) << "never below 0";

  // A poor connection heals from an answer to a ping sent after it became poor, not before.
  struct Case {
    int64_t ping_offset;  // from the poor-since time
    bool healed;
  };
  for (const Case& row : std::vector<Case>{{-1, false}, {0, true}, {5, true}}) {
    SCOPED_TRACE(row.ping_offset);
    peer.poor() = true;
    peer.healed() = false;
    peer.poor_since() = 1000;
    peer.last_ping_time() = 1000 + row.ping_offset;
    c.Ping(peer.last_ping_time(), false);
    c.OnConnectionRequestResponse(nullptr);
    EXPECT_EQ(c.NumPendingPings(), 0u);
    EXPECT_FALSE(peer.ping_timed_out());
    EXPECT_EQ(peer.healed(), row.healed);
  }
}

TEST_F(LifecycleTest, StunRequestSignalsOfTheFirstSocketReachTheConnection) {
  BrevantoConnection& c = MakeConnection();
  c.Ping(Now(), false);
  EXPECT_EQ(c.NumPendingPings(), 1u);
  port_.made[0]->SignalRequestTimeout(port_.made[0]);
  EXPECT_TRUE(Peer().ping_timed_out());
  EXPECT_EQ(c.NumPendingPings(), 0u);
  c.Ping(Now(), false);
  port_.made[0]->SignalRequestResponse(port_.made[0]);
  EXPECT_FALSE(Peer().ping_timed_out());
  EXPECT_EQ(c.NumPendingPings(), 0u);
}

TEST_F(LifecycleTest, TrackerReportsCarryTheRemoteId) {
  BrevantoConnection& c = MakeConnection();
  ConnectionSignals signals(c);
  Peer().remote_id() = 9;
  c.OnLostPacket(10, 12, 2);
  ASSERT_EQ(signals.lost.size(), 1u);
  EXPECT_EQ(signals.lost[0].first, 10);
  EXPECT_EQ(signals.lost[0].end, 12);
  EXPECT_EQ(signals.lost[0].count, 2);
  EXPECT_EQ(signals.lost[0].remote_id, 9);
}

// ---- Parallel sockets.

struct ParallelCase {
  const char* name;
  const char* setting;  // JSON of "parallel_sockets", "" for none
  uint64_t udp_max;
  uint64_t tcp_max;
};

const std::vector<ParallelCase> kParallelCases = {
    {"no setting", "", 1, 1},
    {"all 0 counts as 1", R"({"all": 0})", 1, 1},
    {"all 1", R"({"all": 1})", 1, 1},
    {"all 5", R"({"all": 5})", 1, 5},
    {"guid overrides all", R"({"all": 0, "net0": 3})", 1, 3},
    {"guid 0 keeps all", R"({"all": 5, "net0": 0})", 1, 5},
    {"other guid", R"({"all": 2, "net9": 7})", 1, 2},
    {"not a number", R"({"all": "4"})", 1, 1},
};

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

void CheckParallelSetting(brevanto_test::BrevantoConnectionTest& test, BrevantoConnection& c, bool tcp) {
  for (const ParallelCase& row : kParallelCases) {
    SCOPED_TRACE(row.name);
    const Json::Value value = *row.setting ? ParseJson(row.setting) : Json::Value();
    test.SetConnectionSettingForTest("parallel_sockets", value);
    c.UpdateMaxParallelConnections(true);
    EXPECT_EQ(c.max_parallel_conns(), tcp ? row.tcp_max : row.udp_max);
  }
  test.SetConnectionSettingForTest("parallel_sockets", Json::Value());
}

TEST_F(LifecycleTest, UdpRunsOneSocketWhateverTheSetting) { CheckParallelSetting(*this, MakeConnection(), false); }

TEST_F(TcpLifecycleTest, TcpTakesItsMaximumFromTheSetting) { CheckParallelSetting(*this, MakeConnection(), true); }

TEST_F(TcpLifecycleTest, AutoScalingRaisesByLossLatencyAndBandwidthAndHalvesAfterIdleness) {
  SetConnectionSettingForTest("parallel_sockets", ParseJson(R"({"all": 8})"));
  BrevantoConnection& c = MakeConnection();
  BrevantoConnectionTestPeer peer = Peer();
  ASSERT_EQ(c.max_parallel_conns(), 8u);
  RecordingNetworkStats stats;
  c.SetNetworkStats(&stats);
  ASSERT_NE(c.network_stat_id(), 0u);

  struct Case {
    const char* name;
    int64_t idle_ms;  // -1: never any real-time activity
    uint64_t current;
    float loss;
    uint16_t rtt;
    double recv_bw;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"never active", -1, 1, 0.5f, 300, 300, 1},
      {"loss 0.02 two seconds ago", 2000, 1, 0.02f, 0, 0, 4},
      {"loss just above 0.001", 0, 1, 0.0011f, 0, 0, 2},
      {"loss 0.001 is not above", 0, 1, 0.001f, 0, 0, 1},
      {"loss above 0.05", 0, 1, 0.06f, 0, 0, 8},
      {"rtt 50", 100, 1, 0, 50, 0, 1},
      {"rtt 51", 100, 1, 0, 51, 0, 2},
      {"rtt 101", 100, 1, 0, 101, 0, 4},
      {"rtt 201", 100, 1, 0, 201, 0, 8},
      {"recv bw 50 is not above", 3000, 1, 0, 0, 50, 1},
      {"recv bw 100.5", 3000, 1, 0, 0, 100.5, 4},
      {"recv bw 201", 3000, 2, 0, 0, 201, 8},
      {"never falls while active", 0, 6, 0, 0, 0, 6},
      {"3001 ms idle: no change", 3001, 3, 0.5f, 300, 300, 3},
      {"60000 ms idle: no change", 60000, 3, 0, 0, 0, 3},
      {"61 s idle halves", 61000, 4, 0, 0, 0, 2},
      {"61 s idle halves 5 to 2", 61000, 5, 0, 0, 0, 2},
      {"61 s idle keeps 1", 61000, 1, 0, 0, 0, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    c.SetCurrentNumParallelConnections(row.current);
    peer.clock_mark() = 100000;
    peer.last_realtime_activity() = row.idle_ms < 0 ? 0 : 100000 - row.idle_ms;
    peer.peer_reported_loss() = row.loss;  // the receive loss of a TCP connection
    peer.bbr_peer().SetMinRtt(row.rtt, 1);
    peer.recv_bandwidth_estimate() = row.recv_bw;
    LogCapture log;
    stats.calls.clear();
    c.AutoScaleParallelConnections();
    EXPECT_EQ(c.target_parallel_conns(), row.expected);
    if (row.expected > row.current) {
      EXPECT_TRUE(log.Contains("Auto mode selecting " + std::to_string(row.expected) +
                               " parallel connections, current conns = " + std::to_string(row.current)));
    }
    if (row.expected < row.current) {
      EXPECT_TRUE(log.Contains("Scaling down number of connections after idle for " + std::to_string(row.idle_ms) +
                               ", currents conns = " + std::to_string(row.current)));
    }
    const bool decided = row.idle_ms >= 0 && (row.idle_ms <= 3000 || row.idle_ms > 60000);
    if (decided && !(row.idle_ms > 60000 && row.current < 2)) {
      EXPECT_EQ(stats.Calls("AddTransportSocketCountSample"),
                std::vector<std::string>{"AddTransportSocketCountSample " + std::to_string(c.network_stat_id()) +
                                         " " + std::to_string(row.expected)});
    } else {
      EXPECT_TRUE(stats.Calls("AddTransportSocketCountSample").empty());
    }
  }

  // Without auto-scaling the maximum runs.
  c.UpdateMaxParallelConnections(false);
  c.AutoScaleParallelConnections();
  EXPECT_EQ(c.target_parallel_conns(), 8u);
  c.SetNetworkStats(nullptr);
  SetConnectionSettingForTest("parallel_sockets", Json::Value());
}

TEST_F(TcpLifecycleTest, AutoScalingFollowsTheSendEstimate) {
  SetConnectionSettingForTest("parallel_sockets", ParseJson(R"({"all": 8})"));
  BrevantoConnection& c = MakeConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.clock_mark() = 5000;
  peer.last_realtime_activity() = 5000;
  // 150 Mbit/s in bytes per second.
  peer.bbr_peer().full_bw_reached() = true;
  peer.bbr_peer().SetBestBandwidth(150e6 / 8);
  ASSERT_GT(c.GetEstimatedMbps(), 100);
  ASSERT_LE(c.GetEstimatedMbps(), 200);
  c.AutoScaleParallelConnections();
  EXPECT_EQ(c.target_parallel_conns(), 4u);
  SetConnectionSettingForTest("parallel_sockets", Json::Value());
}

TEST_F(LifecycleTest, UdpAutoScalingAlwaysChoosesOne) {
  BrevantoConnection& c = MakeConnection();
  Peer().clock_mark() = 1000;
  Peer().last_realtime_activity() = 1000;
  Peer().peer_reported_loss() = 0.5f;
  c.AutoScaleParallelConnections();
  EXPECT_EQ(c.target_parallel_conns(), 1u);
}

// ---- Priority, cost index and directional modes.

TEST_F(LifecycleTest, PriorityChangesMoveTheCostIndexOnlyDownwards) {
  BrevantoConnection& c = MakeConnection();
  RecordingNetworkStats stats;
  c.SetNetworkStats(&stats);
  const std::string id = std::to_string(c.network_stat_id());

  struct Step {
    NetworkPriority priority;
    bool silent;
    int cost_before;
    int cost_after;
    const char* reported;  // "" for none
  };
  const std::vector<Step> steps = {
      {PRIORITY_ALWAYS, false, 4, 4, ""},           // unchanged: nothing
      {PRIORITY_BACKUP, false, 4, 0, "BACKUP"},     // lowered: cost to 0
      {PRIORITY_ALWAYS, false, 2, 2, "ALWAYS"},     // raised: cost stays
      {PRIORITY_SECONDARY, true, 3, 0, ""},         // silent: not reported
      {PRIORITY_NEVER, false, 3, 3, "NEVER"},       // not a cost-lowering priority
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(NetworkPriorityToString(step.priority));
    c.SetLocalCostUsageIndex(step.cost_before);
    stats.calls.clear();
    c.SetPriority(step.priority, step.silent);
    EXPECT_EQ(c.priority(), step.priority);
    EXPECT_EQ(c.GetLocalCostUsageIndex(), step.cost_after);
    if (*step.reported) {
      EXPECT_EQ(stats.Calls("UpdatePriority"), std::vector<std::string>{"UpdatePriority " + id + " " + step.reported});
    } else {
      EXPECT_TRUE(stats.Calls("UpdatePriority").empty());
    }
  }
  c.SetNetworkStats(nullptr);
}

TEST_F(LifecycleTest, CostIndexToOrFromZeroClearsPoorAndStuck) {
  BrevantoConnection& c = MakeConnection();
  ConnectionSignals signals(c);
  BrevantoConnectionTestPeer peer = Peer();

  struct Case {
    int from, to;
    bool clears;
  };
  for (const Case& row : std::vector<Case>{{4, 0, true}, {0, 3, true}, {4, 2, false}, {2, 4, false}, {0, 0, true}}) {
    SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
    c.SetLocalCostUsageIndex(row.from);
    peer.poor() = true;
    peer.possibly_stuck() = true;
    c.SetBondingFiltered(false);
    peer.sec_since_removed_bytes() = 9;
    signals.clear_inflight = 0;
    c.SetLocalCostUsageIndex(row.to);
    EXPECT_EQ(c.GetLocalCostUsageIndex(), row.to);
    EXPECT_EQ(c.IsPoorConnection(), !row.clears);
    EXPECT_EQ(c.IsBondingFiltered(), row.clears);
    EXPECT_EQ(peer.possibly_stuck(), !row.clears);
    EXPECT_EQ(signals.clear_inflight, row.clears ? 1 : 0);
    EXPECT_EQ(peer.sec_since_removed_bytes(), row.to > row.from ? 0u : 9u) << "restarts when the index rises";
  }
}

TEST_F(LifecycleTest, CostChangesAreLoggedOffAlwaysPriority) {
  BrevantoConnection& c = MakeConnection();
  LogCapture log;
  c.SetLocalCostUsageIndex(2);
  EXPECT_FALSE(log.Contains("Setting local cost usage to")) << "ALWAYS networks are not logged";
  c.SetPriority(PRIORITY_SECONDARY, true);
  log.Clear();
  c.SetLocalCostUsageIndex(3);
  EXPECT_TRUE(log.Contains("Setting local cost usage to " + [] {
    std::ostringstream factor;
    factor << CONN_USAGE_STEPS[3];
    return factor.str();
  }() + " [3], "));
  EXPECT_DOUBLE_EQ(c.GetLocalCostUsageFactor(), CONN_USAGE_STEPS[3]);
}

TEST_F(LifecycleTest, DirectionalSendFollowsTheUploadModeAndCost) {
  BrevantoConnection& c = MakeConnection();
  struct Case {
    NetworkDirectionalMode up;
    int cost;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {DIRECTIONAL_ON, 0, true},          {DIRECTIONAL_ON, 4, true},          {DIRECTIONAL_STRICT_OFF, 4, false},
      {DIRECTIONAL_BACKUP_OFF, 0, false}, {DIRECTIONAL_BACKUP_OFF, 1, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(NetworkDirectionalModeToString(row.up) + std::string(" cost ") + std::to_string(row.cost));
    c.SetLocalCostUsageIndex(row.cost);
    NetworkDirectionalModePair modes;
    modes.upload = row.up;
    modes.download = DIRECTIONAL_ON;
    c.SetDirectionalModes(modes);
    EXPECT_EQ(c.IsDirectionalSendAllowed(), row.allowed);
  }
}

TEST_F(LifecycleTest, NewDirectionalModesAreSentInFeedbackOnce) {
  BrevantoConnection& c = MakeUsableConnection();
  cricket::Connection* socket = port_.made[0];
  NetworkDirectionalModePair modes;
  modes.upload = DIRECTIONAL_ON;
  modes.download = DIRECTIONAL_STRICT_OFF;
  LogCapture log;
  c.SetDirectionalModes(modes);
  EXPECT_TRUE(log.Contains("Setting directional modes to up " + std::string(NetworkDirectionalModeToString(modes.upload)) +
                           " / down " + NetworkDirectionalModeToString(modes.download) + ": "));
  EXPECT_EQ(c.sent_total_packets(), 1u);
  c.SetDirectionalModes(modes);
  EXPECT_EQ(c.sent_total_packets(), 1u) << "the same pair sends nothing";

  ASSERT_TRUE(brevanto_test::PumpFor(thread_, [&] { return Delivered(socket).size() == 1; }));
  const std::string bytes = Delivered(socket)[0];
  std::unique_ptr<Packet> feedback(Packet::Create(2048));
  std::memcpy(feedback->GetPacketData(), bytes.data(), bytes.size());
  feedback->SetLength(bytes.size());
  EXPECT_TRUE(feedback->GetFlags() & Packet::MESSAGING_PACKET);
  EXPECT_EQ(feedback->GetFlowSequenceNumber(), Packet::FEEDBACK_MESSAGE);
  EXPECT_EQ(feedback->GetFeedbackDirectionalMode(), static_cast<uint8_t>(DIRECTIONAL_STRICT_OFF));
}

TEST_F(LifecycleTest, NetworkChangesBringTheManagersPriority) {
  BrevantoConnection& c = MakeConnection();
  RecordingNetworkStats stats;
  c.SetNetworkStats(&stats);
  const std::string id = std::to_string(c.network_stat_id());
  BrevantoNetworkManager manager;
  const auto managed = static_cast<NetworkPriority>(manager.GetNetworkPriority("net0", true));
  ASSERT_NE(managed, PRIORITY_SECONDARY);
  const std::string managed_text = NetworkPriorityToString(managed);

  c.SetPriority(PRIORITY_SECONDARY, true);
  c.SetLocalCostUsageIndex(2);
  LogCapture log;
  stats.calls.clear();
  c.OnNetworksChanged(&manager);
  EXPECT_EQ(c.priority(), managed);
  EXPECT_TRUE(log.Contains("Updating connection priority from 1 to " + std::to_string(managed) + ": "));
  EXPECT_EQ(c.GetLocalCostUsageIndex(), managed == PRIORITY_BACKUP ? 0 : 2);
  EXPECT_EQ(stats.Calls("UpdatePriority"), (std::vector<std::string>{"UpdatePriority " + id + " " + managed_text,
                                                                     "UpdatePriority " + id + " " + managed_text}))
      << "the stored priority, then the working one";

  // Nothing changed: only the working priority is reported again.
  log.Clear();
  stats.calls.clear();
  c.OnNetworksChanged(&manager);
  EXPECT_FALSE(log.Contains("Updating connection priority"));
  EXPECT_EQ(stats.Calls("UpdatePriority"), std::vector<std::string>{"UpdatePriority " + id + " " + managed_text});
  c.SetNetworkStats(nullptr);
}

// ---- Statistics key.

TEST_F(LifecycleTest, StatisticsKeyDescribesTheNetworkAndIdChangesAreReported) {
  BrevantoConnection& c = MakeConnection();
  RecordingNetworkStats stats;
  c.SetNetworkStats(&stats);
  ASSERT_EQ(c.network_stat_id(), 1u);
  EXPECT_EQ(stats.calls, std::vector<std::string>{"NetworkActive 1"});
  const NetworkStats::NetworkKey& key = c.network_stat_key();
  EXPECT_EQ(key.interface_name, "net0");
  EXPECT_EQ(key.protocol, "udp");
  EXPECT_EQ(key.priority, "ALWAYS");
  EXPECT_TRUE(key.encrypted);

  // A sink given again with an id known computes nothing new.
  stats.calls.clear();
  c.SetNetworkStats(&stats);
  EXPECT_TRUE(stats.calls.empty());

  // A key that maps to another id: the old one goes inactive, the new one active.
  stats.keys[0].interface_name = "renamed";
  c.UpdateNetworkStatKey();
  EXPECT_EQ(c.network_stat_id(), 2u);
  EXPECT_EQ(stats.calls, (std::vector<std::string>{"NetworkInactive 1", "NetworkActive 2"}));
  c.SetNetworkStats(nullptr);
}

// ---- Copy helpers.

TEST_F(LifecycleTest, CopyHelpersAppendOrReplace) {
  BrevantoConnection& c = MakeConnection();
  std::vector<ConnectionInterface*> interfaces;
  CopySConnToConnIV(interfaces, std::vector<BrevantoConnection*>{&c, &c}, true);
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0], static_cast<ConnectionInterface*>(&c));

  std::vector<BrevantoConnection*> back;
  back.push_back(nullptr);
  CopyConnIToSConnV(back, interfaces, false);
  ASSERT_EQ(back.size(), 3u) << "appended without clearing";
  EXPECT_EQ(back[1], &c);
  CopyConnIToSConnV(back, interfaces, true);
  EXPECT_EQ(back.size(), 2u);

  CopySConnToConnIV(interfaces, std::vector<std::shared_ptr<BrevantoConnection>>{conn_}, false);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[2], static_cast<ConnectionInterface*>(conn_.get()));
  EXPECT_EQ(conn_.use_count(), 1) << "the copies share no ownership";
}

}  // namespace
}  // namespace brevanto
