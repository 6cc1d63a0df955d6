// The tunnel connection's health answers on fake sockets and the fake clock, with the
// congestion control, averagers and tracker readings set by the test: time figures, loss,
// capacity, losing and lost connectivity with healing, stalls, divergence, the unacknowledged
// mode and the peer's unreliable reports.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packet_sequence_info.h"
#include "base/timefunc.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ConnectionSignals;
using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::PacketPtr;

class HealthTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  explicit HealthTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME) : BrevantoConnectionTest(protocol) {}

  // Packet latency `latency` as eight equal samples make it.
  void SetLatency(uint16_t latency) {
    auto& avg = Peer().packet_latency_avg();
    avg.Reset();
    for (int i = 0; i < 8; ++i) avg.AddSample(latency);
  }
  void SetJitter(uint16_t jitter) {
    Peer().jitter_avg().Reset();
    Peer().jitter_avg().AddSample(jitter);
  }
  void SetMinRtt(uint16_t rtt) { Peer().bbr_peer().SetMinRtt(rtt, LatencyClock()); }
  // Something arrives on the first socket now.
  void Receive() {
    port_.made.at(0)->OnReadPacket("data", 4, -1);
    CachedTimeMillis::Reset();
  }
  void Later(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    CachedTimeMillis::Reset();
  }
  // Makes the first socket blocked by a refused send.
  void BlockSocket() {
    port_.made.at(0)->ScriptSend(-1, EAGAIN);
    PacketPtr packet = DataPacket();
    conn_->SendPacket(packet.get(), false);
    CachedTimeMillis::Reset();
  }
};

class TcpHealthTest : public HealthTest {
 protected:
  TcpHealthTest() : HealthTest(cricket::TCP_PROTOCOL_NAME) {}
};

// ---- Time figures.

TEST_F(HealthTest, SendTimeoutAndConnectivityTimeout) {
  BrevantoConnection& c = MakeUsableConnection();
  EXPECT_EQ(c.send_timeout(), 500);
  EXPECT_EQ(c.GetMinConnectivityTimeout(), 50);
  EXPECT_EQ(c.RecvStallThresholdMs(), 1500);
  EXPECT_EQ(c.StoppedDeliveringMs(), 0) << "no silence counts as dark before a round trip is measured";

  struct Case {
    uint16_t latency;
    int jitter;  // -1: no sample
    uint16_t min_rtt;
    uint16_t send_timeout;
    uint16_t min_connectivity;
    // Two round trips with their jitter, at least the least round trip and 50.
    uint16_t stopped_delivering;
  };
  const std::vector<Case> cases = {
      {100, -1, 50, 400, 400, 200},    // no jitter sample counts as 0, not 65535
      {100, 10, 50, 440, 400, 220},    // 4 x (L + J)
      {600, 0, 100, 1100, 2400, 1200}, // R + J + 1000 is smaller
      {600, 0, 400, 1600, 2400, 1200}, // 4 x (R + J) is the larger bound
      {10, 0, 100, 200, 50, 150},      // at least R + J + 100; the connectivity time-out at least 50
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.latency) + "/" + std::to_string(row.jitter) + "/" + std::to_string(row.min_rtt));
    SetLatency(row.latency);
    Peer().jitter_avg().Reset();
    if (row.jitter >= 0) SetJitter(static_cast<uint16_t>(row.jitter));
    SetMinRtt(row.min_rtt);
    EXPECT_EQ(c.send_timeout(), row.send_timeout);
    EXPECT_EQ(c.GetMinConnectivityTimeout(), row.min_connectivity);
    EXPECT_EQ(c.RecvStallThresholdMs(), 3 * row.send_timeout);
    EXPECT_EQ(c.StoppedDeliveringMs(), row.stopped_delivering);
    EXPECT_EQ(c.jitter(), row.jitter < 0 ? 65535 : row.jitter) << "the jitter itself still reports no sample";
  }
}

// On a lossy stream path the peer's stream waits behind its own lost segments: four round trips
// with their jitter pass before the connection counts as dark, not two.
TEST_F(TcpHealthTest, ALossyStreamPathStaysLitThroughTheWaitBehindALostSegment) {
  BrevantoConnection& c = MakeUsableConnection();
  SetLatency(80);
  SetJitter(5);
  SetMinRtt(62);
  EXPECT_EQ(c.StoppedDeliveringMs(), 170);
  Peer().bbr().SetStreamPathLossy(true);
  ASSERT_TRUE(c.IsStreamPathLossy());
  EXPECT_EQ(c.StoppedDeliveringMs(), 2 * (2 * 80 + 5 + 5));
  Peer().bbr().SetStreamPathLossy(false);
  EXPECT_EQ(c.StoppedDeliveringMs(), 170);
}

// ---- Loss.

TEST_F(HealthTest, ReceiveLossNeedsMoreThan99PacketsInItsWindow) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  EXPECT_FLOAT_EQ(c.recv_loss(), 0) << "empty window: the cached ratio";
  c.update_recv_loss_window();

  // 80 received, then 19 lost behind a gap.
  peer.recv_total_packets() += 80;
  peer.tracker().initialize_start(0);
  peer.tracker().insert(1, false, 10);
  peer.tracker().insert(21, false, 10);
  Advance(5000);
  ASSERT_EQ(peer.tracker().num_lost(), 19u);
  EXPECT_FLOAT_EQ(c.recv_loss(), 0) << "99 packets are not enough";

  peer.tracker().insert(23, false, 10);
  Advance(5000);
  ASSERT_EQ(peer.tracker().num_lost(), 20u);
  EXPECT_FLOAT_EQ(c.recv_loss(), 0.2f);
  EXPECT_FLOAT_EQ(c.recv_loss_window_perc(), 0.2f);
  EXPECT_EQ(c.packets_lost(), 20u);

  // The window keeps ten samples: the ratio moves with its oldest.
  for (int i = 0; i < 10; ++i) {
    peer.recv_total_packets() += 100;
    c.update_recv_loss_window();
  }
  peer.recv_total_packets() += 100;
  EXPECT_FLOAT_EQ(c.recv_loss(), 0) << "no loss since the oldest sample";
}

TEST_F(HealthTest, SentLossIsWhatThePeerReportedOnUdp) {
  BrevantoConnection& c = MakeUsableConnection();
  Peer().peer_reported_loss() = 0.125f;
  EXPECT_FLOAT_EQ(c.sent_loss(), 0.125f);
  EXPECT_FLOAT_EQ(c.sent_retrans_ratio(), 0);
  c.add_sent_packet_lost(3);
  EXPECT_EQ(c.sent_packets_lost(), 3u);
}

TEST_F(TcpHealthTest, ReliableTransportsSwapTheLossSources) {
  BrevantoConnection& c = MakeUsableConnection();
  Peer().peer_reported_loss() = 0.125f;
  EXPECT_FLOAT_EQ(c.recv_loss(), 0.125f) << "the peer measures its sending towards us";
  EXPECT_FLOAT_EQ(c.sent_loss(), c.tcp_stats().getAvgLossRatio());
}

TEST_F(TcpHealthTest, SocketLatencyUntilAProxyIsDetected) {
  BrevantoConnection& c = MakeConnection();
  BrevantoConnectionTestPeer peer = Peer();
  ASSERT_TRUE(c.useSocketLatency());
  EXPECT_FALSE(c.IsLatencyValid()) << "no kernel sample yet";
  EXPECT_EQ(c.total_latency(), 0);

  // Opening DTLS reads the kernel statistics once.
  tcp_stats_->rtt = 20;
  ASSERT_TRUE(MakeUsable());
  for (int i = 0; i < 10 && !c.tcp_stats().valid(); ++i) c.tcp_stats().update(0, false);
  ASSERT_TRUE(c.tcp_stats().valid());
  EXPECT_EQ(c.total_latency(), 20);
  EXPECT_TRUE(c.IsLatencyValid());

  // 4 x 20 + 80 = 160: a minimum packet latency below it is no proxy.
  SetLatency(200);
  struct Case {
    uint16_t min_packet_latency;
    bool proxy;
  };
  for (const Case& row : std::vector<Case>{{159, false}, {160, true}}) {
    SCOPED_TRACE(row.min_packet_latency);
    peer.min_packet_latency() = row.min_packet_latency;
    LogCapture log;
    c.checkForProxyLatency();
    EXPECT_EQ(peer.proxy_detected(), row.proxy);
    EXPECT_EQ(log.Contains("Proxy detected (initial) on connection with socket latency = 20, min packet latency = " +
                           std::to_string(row.min_packet_latency) + ", proxy limit = 160: "),
              row.proxy);
  }
  EXPECT_FALSE(c.useSocketLatency());
  EXPECT_EQ(c.total_latency(), 200) << "packet latency for the rest of its life";
}

// ---- Capacity.

TEST_F(HealthTest, AbleToSendFollowsDirectionPacingAndTheWeight) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  struct Case {
    const char* name;
    NetworkDirectionalMode up;
    uint32_t pacing, pacing_bytes, in_flight, window;
    int cost;
    NetworkPriority priority;
    bool unweighted, ignore_in_flight, speed_testing;
    bool able;
  };
  const std::vector<Case> cases = {
      {"room", DIRECTIONAL_ON, 0, 0, 5000, 10000, 4, PRIORITY_ALWAYS, false, false, false, true},
      {"window full", DIRECTIONAL_ON, 0, 0, 10000, 10000, 4, PRIORITY_ALWAYS, false, false, false, false},
      {"window full, flight ignored", DIRECTIONAL_ON, 0, 0, 10000, 10000, 4, PRIORITY_ALWAYS, false, true, false, true},
      {"upload off", DIRECTIONAL_STRICT_OFF, 0, 0, 0, 10000, 4, PRIORITY_ALWAYS, false, true, false, false},
      {"pacing used up", DIRECTIONAL_ON, 1000, 1000, 0, 10000, 4, PRIORITY_ALWAYS, false, true, false, false},
      {"cost weight", DIRECTIONAL_ON, 0, 0, 5000, 10000, 1, PRIORITY_SECONDARY, false, false, false,
       5000 < 10000 * CONN_USAGE_STEPS[1]},
      {"cost weight unweighted", DIRECTIONAL_ON, 0, 0, 5000, 10000, 0, PRIORITY_SECONDARY, true, false, false, true},
      {"cost weight while speed testing", DIRECTIONAL_ON, 0, 0, 5000, 10000, 0, PRIORITY_SECONDARY, false, false, true,
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    NetworkDirectionalModePair modes;
    modes.upload = row.up;
    modes.download = DIRECTIONAL_ON;
    c.SetDirectionalModes(modes);
    c.SetPriority(row.priority, true);
    c.SetLocalCostUsageIndex(row.cost);
    peer.bbr().SetUsageStateForTest(row.pacing, row.pacing_bytes, row.in_flight, row.window);
    peer.speed_testing() = row.speed_testing;
    EXPECT_EQ(c.AbleToSend(row.unweighted, row.ignore_in_flight), row.able);
  }
}

// Sending follows the pacer: unpaced, or with credit left, a packet of any size may go (the
// credit may run below zero); without credit none may.
TEST_F(HealthTest, AbleToSendBytesFollowsThePacer) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  BBRCongestionControl& bbr = peer.bbr();
  bbr.SetUsageStateForTest(0, 0, 0, 100000);
  EXPECT_TRUE(c.AbleToSendBytes(1000000, false)) << "unpaced";
  bbr.SetUsageStateForTest(10000, 0, 0, 100000);
  bbr.UpdatePacer(1);
  EXPECT_TRUE(c.AbleToSendBytes(1000000, false)) << "a fresh pacer holds its burst allowance";
  bbr.OnPacketSent(static_cast<uint32_t>(bbr.PacerBurstAllowance()));
  EXPECT_FALSE(c.AbleToSendBytes(1, false)) << "no credit left";
  bbr.UpdatePacer(1 + 1000000);
  EXPECT_TRUE(c.AbleToSendBytes(1400, false)) << "credit earned at the rate";
  EXPECT_EQ(c.GetConnectionWeight(), 100000u);
  c.SetOpenWindow(true);
  EXPECT_EQ(c.GetConnectionWeight(), 4294967295u);
  EXPECT_EQ(c.ConnectionWeightSaveValue(), 100000u);
}

TEST_F(HealthTest, FlightCountsDtlsOverheadAndAcksHeal) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.bbr().SetUsageStateForTest(0, 0, 0, 100000);
  PacketPtr packet = DataPacket(1, 980);
  c.AddBytesInFlight(packet.get());
  const uint32_t counted = static_cast<uint32_t>(packet->GetPreEncryptLength()) + 37;
  EXPECT_EQ(c.BytesInFlight(), counted);
  EXPECT_EQ(c.BytesSinceAckRequest(), counted);

  // An acknowledgement of a packet after the one the connection became poor at heals it.
  struct Case {
    uint16_t acked;
    bool healed;
  };
  for (const Case& row : std::vector<Case>{{100, false}, {99, false}, {101, true}, {65535 + 0, false}}) {
    SCOPED_TRACE(row.acked);
    peer.poor() = true;
    peer.healed() = false;
    peer.poor_sequence_number() = 100;
    peer.packets_sent_since_feedback() = 3;
    peer.sec_since_removed_bytes() = 4;
    c.AddBytesInFlight(packet.get());
    RemovedPacketInfo info;
    info.length = static_cast<uint16_t>(packet->GetPreEncryptLength());
    info.connection_sequence_number = row.acked;
    c.RemoveBytesInFlight(&info, LatencyClock(), true);
    EXPECT_EQ(peer.healed(), row.healed);
    EXPECT_EQ(c.packets_sent_since_feedback(), 0u);
    EXPECT_EQ(c.sec_since_removed_bytes(), 0u);
  }
  EXPECT_EQ(c.BytesInFlight(), counted) << "each removal took its 37 bytes along";
}

// ---- Losing connectivity.

TEST_F(HealthTest, HighLatencyIsLosingUnlessTheLinkIsBusy) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  ConnectionSignals signals(c);
  struct Case {
    const char* name;
    uint16_t min_rtt, latency;
    bool incoming_utilized;
    bool losing;
  };
  const std::vector<Case> cases = {
      {"1300 over a limit of 1240", 40, 1300, false, true},
      {"1239 under the limit", 40, 1239, false, false},
      {"busy incoming link", 40, 1300, true, false},
      {"min rtt 1200 always", 1200, 1200, true, true},
      {"10 x min rtt is the larger limit", 200, 1999, false, false},
      {"10 x min rtt reached", 200, 2000, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    c.SetPoorConnection(false);
    peer.poor_from_quality() = false;
    peer.stable_since() = 1;
    SetLatency(row.latency);
    SetMinRtt(row.min_rtt);
    peer.peer_utilized() = row.incoming_utilized;
    // Received lately: the later tests answer "not losing".
    peer.SetRates(100000, 0);
    LogCapture log;
    EXPECT_EQ(c.IsLosingConnectivity(true, true, false, false), row.losing);
    EXPECT_EQ(c.IsPoorConnection(), row.losing);
    EXPECT_EQ(peer.poor_from_quality(), row.losing);
    if (row.losing) {
      EXPECT_TRUE(log.Contains("IsLosingConnectivity: total_latency = " + std::to_string(row.latency)));
      EXPECT_TRUE(log.Contains("Losing connectivity from high latency: total_latency = " + std::to_string(row.latency)));
      EXPECT_EQ(peer.stable_since(), 0);
    }
    // Without checkLatency the test does not run.
    c.SetPoorConnection(false);
    EXPECT_FALSE(c.IsLosingConnectivity(false, false, false, false));
  }
}

TEST_F(HealthTest, HighLossAbove25Percent) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.SetRates(100000, 0);
  peer.peer_reported_loss() = 0.25f;
  EXPECT_FALSE(c.IsLosingConnectivity(true, false, false, true)) << "exactly 25 % does not";
  peer.peer_reported_loss() = 0.26f;
  EXPECT_FALSE(c.IsLosingConnectivity(true, false, false, false)) << "not checked";
  LogCapture log;
  EXPECT_TRUE(c.IsLosingConnectivity(true, false, false, true));
  EXPECT_TRUE(log.Contains("Losing connectivity from high loss: sent loss = 26%, recv loss 0 threshold = 25%: "));
  EXPECT_TRUE(peer.poor_from_quality());

  // Already poor and no log wanted: true at once, nothing written.
  log.Clear();
  EXPECT_TRUE(c.IsLosingConnectivity(false, false, false, true));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HealthTest, BlockedSocketWithoutRecentReceives) {
  BrevantoConnection& c = MakePlainConnection();
  Receive();
  BlockSocket();
  Later(501);
  ASSERT_TRUE(c.AnyConnectionBlocked());
  Receive();
  Later(500);
  // 500 ms is the threshold itself: the later failed-sends test answers instead.
  LogCapture log;
  EXPECT_TRUE(c.IsLosingConnectivity(true, false, false, false));
  EXPECT_TRUE(log.Contains("Losing connectivity from consecutive failed sends: "));
  EXPECT_FALSE(log.Contains("Losing connectivity from blocked socket"));
  c.SetPoorConnection(false);
  Later(1);
  log.Clear();
  EXPECT_TRUE(c.IsLosingConnectivity(true, false, false, false));
  EXPECT_FALSE(log.Contains("consecutive failed sends"));
  EXPECT_TRUE(log.Contains("Losing connectivity from blocked socket with no recent receives: recvTimeDiff = 501, "
                           "threshold = 500: "));
}

TEST_F(HealthTest, ReceivingConnectionIsNotLosing) {
  BrevantoConnection& c = MakePlainConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.SetRates(100000, 0);
  ASSERT_GT(c.RecvUtilizationMbps(), 0.01);
  // Every socket blocked would be losing, but receiving decides first.
  BlockSocket();
  Later(600);
  Receive();
  ASSERT_TRUE(c.AllConnectionsBlocked());
  LogCapture log;
  EXPECT_FALSE(c.IsLosingConnectivity(true, true, true, true));
  EXPECT_TRUE(log.Contains("recv util: "));
  EXPECT_TRUE(log.Contains(", not losing connectivity "));
}

TEST_F(HealthTest, UnackedPacketsDeclareLosing) {
  struct Case {
    const char* name;
    bool poor;
    uint32_t in_flight;
    bool pacing_used_up;
    int64_t sent_ago, recv_ago;
    uint32_t since_feedback;
    bool consider;
    bool losing;
  };
  const std::vector<Case> cases = {
      {"poor", true, 0, false, 0, 0, 0, true, true},
      {"not considered", true, 0, false, 0, 0, 0, false, false},
      {"nothing in flight", false, 0, false, 600, 1600, 1, true, false},
      {"cannot send", false, 1000, true, 0, 0, 0, true, true},
      {"timed out", false, 1000, false, 500, 1500, 1, true, true},
      {"receive too recent", false, 1000, false, 500, 1499, 1, true, false},
      {"sent too recent", false, 1000, false, 499, 1500, 1, true, false},
      {"nothing sent since feedback", false, 1000, false, 500, 1500, 0, true, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeUsableConnection();
    BrevantoConnectionTestPeer peer = Peer();
    Later(10000);
    peer.unacked() = true;
    peer.unacked_start() = static_cast<uint32_t>(Now());
    peer.poor() = row.poor;
    peer.bbr().SetUsageStateForTest(row.pacing_used_up ? 1000 : 0, row.pacing_used_up ? 1000 : 0, row.in_flight,
                                    100000);
    Receive();
    Later(row.recv_ago - row.sent_ago);
    c.SetFirstInflightSentTime(LatencyClock());
    Later(row.sent_ago);
    peer.packets_sent_since_feedback() = row.since_feedback;
    LogCapture log;
    EXPECT_EQ(c.IsLosingConnectivity(true, true, row.consider, false), row.losing);
    EXPECT_EQ(log.Contains("Losing connectivity from unacked packets: rtcNow: "), row.losing && row.consider);
    DropConnection();
  }
}

TEST_F(HealthTest, ConsecutiveFailedSends) {
  BrevantoConnection& c = MakePlainConnection();
  // Blocked for longer than the threshold while receiving: not the blocked-socket test.
  BlockSocket();
  Later(501);
  Receive();
  ASSERT_TRUE(c.AllConnectionsBlocked());
  LogCapture log;
  EXPECT_TRUE(c.IsLosingConnectivity(true, false, false, false));
  EXPECT_TRUE(log.Contains("Losing connectivity from consecutive failed sends: "));
}

TEST_F(HealthTest, TimeTestNeedsBothSidesQuietFor1501Ms) {
  struct Case {
    int64_t recv_ago, sent_ago;
    uint32_t since_feedback;
    bool losing;
  };
  const std::vector<Case> cases = {
      {1501, 1501, 4, true},
      {1500, 1501, 4, false},
      {1501, 1500, 4, false},
      {1501, 1501, 3, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.recv_ago) + "/" + std::to_string(row.sent_ago) + "/" +
                 std::to_string(row.since_feedback));
    BrevantoConnection& c = MakeUsableConnection();
    BrevantoConnectionTestPeer peer = Peer();
    ConnectionSignals signals(c);
    Later(10000);
    Receive();
    Later(row.recv_ago - row.sent_ago);
    c.SetFirstInflightSentTime(LatencyClock());
    Later(row.sent_ago);
    peer.packets_sent_since_feedback() = row.since_feedback;
    peer.stable_since() = 7;
    LogCapture log;
    EXPECT_EQ(c.IsLosingConnectivity(true, false, false, false), row.losing);
    EXPECT_EQ(log.Contains("Losing connectivity from time: rtcNow: "), row.losing);
    EXPECT_EQ(signals.poor, row.losing ? 1 : 0);
    EXPECT_EQ(peer.stable_since(), row.losing ? 0 : 7);
    DropConnection();
  }
}

TEST_F(HealthTest, PoorConnectionHealsOnlyAfterHealingAndAFullCheck) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  ConnectionSignals signals(c);
  c.SetPoorConnection(true);
  peer.poor_from_quality() = true;
  peer.possibly_stuck() = true;
  peer.unreliable_reported() = true;
  c.SetBondingFiltered(false);

  EXPECT_TRUE(c.IsLosingConnectivity(false, true, true, true)) << "not healed: still poor although every test passes";
  EXPECT_FALSE(c.IsLosingConnectivity(false, true, false, true)) << "only the full check heals";
  EXPECT_TRUE(c.IsPoorConnection());

  peer.healed() = true;
  peer.bbr_peer().full_bw_reached() = true;
  LogCapture log;
  EXPECT_FALSE(c.IsLosingConnectivity(true, true, true, true));
  EXPECT_FALSE(c.IsPoorConnection());
  EXPECT_TRUE(log.Contains("Setting poor connection back to not poor "));
  EXPECT_TRUE(log.Contains("IsLosingConnectivity no longer poor: unacked = "));
  EXPECT_TRUE(log.Contains("IsLosingConnectivity no longer poor: rtcNow: "));
  EXPECT_FALSE(peer.poor_from_quality());
  EXPECT_FALSE(peer.bbr().ReachedFullBandwidth()) << "bandwidth discovery restarts after a quality problem";
  EXPECT_TRUE(c.IsBondingFiltered());
  EXPECT_EQ(signals.clear_inflight, 1);
  EXPECT_FALSE(peer.possibly_stuck());
  EXPECT_FALSE(c.IsUnreliableReported());
}

TEST_F(HealthTest, LostConnectivityAfterFiveQuietSeconds) {
  struct Case {
    const char* name;
    int64_t quiet;
    uint32_t since_feedback;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"lost", 5001, 11, true},
      {"5000 ms is not", 5000, 11, false},
      {"10 packets are not", 5001, 10, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeUsableConnection();
    BrevantoConnectionTestPeer peer = Peer();
    Later(10000);
    Receive();
    c.SetFirstInflightSentTime(LatencyClock());
    Later(row.quiet);
    peer.packets_sent_since_feedback() = row.since_feedback;
    const uint32_t pings = c.NumPendingPings();
    const uint64_t sent = c.sent_total_packets();
    LogCapture log;
    EXPECT_EQ(c.LostConnectivity(), row.lost);
    EXPECT_EQ(log.Contains("Lost connectivity: timeDiff = " + std::to_string(row.quiet)), row.lost);
    EXPECT_EQ(c.NumPendingPings(), pings + (row.lost ? 1 : 0));
    EXPECT_EQ(c.sent_total_packets(), sent + (row.lost ? 1 : 0)) << "a feedback packet went out";
    EXPECT_EQ(c.IsBaseUsable() && port_.made[0]->receiving(), !row.lost) << "its sockets stop receiving";
    if (row.lost) {
      EXPECT_EQ(c.GetAllowablePendingPings(), 5u);
    }
    DropConnection();
  }
}

TEST_F(HealthTest, AllowablePendingPingsByPriority) {
  BrevantoConnection& c = MakeUsableConnection();
  struct Case {
    NetworkPriority priority;
    uint32_t pings;
  };
  for (const Case& row : std::vector<Case>{{PRIORITY_ALWAYS, 2}, {PRIORITY_NEVER, 0}, {PRIORITY_BACKUP, 1},
                                           {PRIORITY_SECONDARY, 1}}) {
    SCOPED_TRACE(NetworkPriorityToString(row.priority));
    c.SetPriority(row.priority, true);
    EXPECT_EQ(c.GetAllowablePendingPings(), row.pings);
  }
  Peer().checking_usability() = 3;
  EXPECT_TRUE(c.IsCheckingUsability());
  EXPECT_EQ(c.GetAllowablePendingPings(), 5u);
}

TEST_F(HealthTest, StallingNeedsProvenDataAndGrowingFlight) {
  struct Case {
    const char* name;
    bool proven;
    int64_t quiet;
    uint32_t in_flight;
    bool stalling;
  };
  const std::vector<Case> cases = {
      {"stalling", true, 500, 12001, true},
      {"no proven data", false, 500, 12001, false},
      {"quiet less than the send timeout", true, 499, 12001, false},
      {"flight grew by 10000 only", true, 500, 12000, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeUsableConnection();
    BrevantoConnectionTestPeer peer = Peer();
    Later(10000);
    Receive();
    c.SetFirstInflightSentTime(LatencyClock());
    peer.stable_since() = Now();
    peer.proven_data() = row.proven;
    peer.bytes_in_flight_at_last_receive() = 2000;
    peer.bbr().SetUsageStateForTest(0, 0, row.in_flight, 100000);
    Later(row.quiet);
    EXPECT_EQ(c.IsStalling(), row.stalling);
    DropConnection();
  }
}

TEST_F(HealthTest, RecheckDelayIsTheTimeLeftUntilTheTimeTest) {
  struct Case {
    int64_t recv_ago, sent_ago;
    uint32_t delay;
  };
  const std::vector<Case> cases = {
      {999, 999, 0}, {1200, 1000, 501}, {1499, 1499, 2}, {1500, 1200, 301}, {1600, 1500, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.recv_ago) + "/" + std::to_string(row.sent_ago));
    BrevantoConnection& c = MakeUsableConnection();
    Later(10000);
    Receive();
    Later(row.recv_ago - row.sent_ago);
    c.SetFirstInflightSentTime(LatencyClock());
    Later(row.sent_ago);
    EXPECT_EQ(c.RecheckLosingConnectivityDelay(), row.delay);
    DropConnection();
  }
}

TEST_F(HealthTest, BlockedFailoverTime) {
  BrevantoConnection& c = MakePlainConnection();
  Later(10000);
  EXPECT_EQ(c.TimeUntilBlockedFailover(), 0) << "nothing blocked";
  Receive();
  Later(100);
  BlockSocket();
  ASSERT_EQ(c.EarliestBlockedTime(), Now());
  Later(200);
  // The later of the blocked time and the receive, plus the threshold of 500, plus 1.
  EXPECT_EQ(c.TimeUntilBlockedFailover(), 100 + 500 - 300 + 1);
  Later(1000);
  EXPECT_EQ(c.TimeUntilBlockedFailover(), 1) << "at least 1";
  c.SetPoorConnection(true);
  EXPECT_EQ(c.TimeUntilBlockedFailover(), 0);
}

// ---- Divergence.

TEST(BrevantoConnectionDivergenceTest, RequiredSecondsGrowWithTheMinimumRtt) {
  struct Case {
    uint16_t rtt;
    uint8_t seconds;
  };
  for (const Case& row : std::vector<Case>{
           {0, 3}, {200, 3}, {201, 3}, {300, 3}, {301, 4}, {1100, 11}, {1101, 12}, {1200, 12}, {1201, 12}, {5000, 12}}) {
    EXPECT_EQ(BrevantoConnection::RequiredDivergenceSeconds(row.rtt), row.seconds) << row.rtt;
  }
}

TEST_F(TcpHealthTest, SustainedDivergenceBetweenSocketAndPacketLatency) {
  BrevantoConnection& c = MakeConnection();
  BrevantoConnectionTestPeer peer = Peer();
  tcp_stats_->rtt = 20;
  ASSERT_TRUE(MakeUsable());
  for (int i = 0; i < 10 && !c.tcp_stats().valid(); ++i) c.tcp_stats().update(0, false);
  ASSERT_EQ(c.total_latency(), 20);
  SetMinRtt(20);  // three periods needed

  // Above 4 x 20 three times running: sustained, logged once.
  SetLatency(81);
  LogCapture log;
  for (int period = 1; period <= 4; ++period) {
    c.UpdateLatencyDivergence();
    EXPECT_EQ(c.HasSustainedLatencyDivergence(), period >= 3) << period;
  }
  EXPECT_EQ(log.Count("Sustained latency divergence over 3s: socket latency = 20, packet latency = 81, min = 20: "),
            1u);

  // Once sustained it holds down to 3.6 x.
  SetLatency(73);
  c.UpdateLatencyDivergence();
  EXPECT_TRUE(c.HasSustainedLatencyDivergence());
  SetLatency(72);
  c.UpdateLatencyDivergence();
  EXPECT_FALSE(c.HasSustainedLatencyDivergence());

  // 80 is not above 4 x 20; a period without a latency sample starts again.
  SetLatency(80);
  c.UpdateLatencyDivergence();
  EXPECT_EQ(peer.divergence_count(), 0);
  SetLatency(100);
  c.UpdateLatencyDivergence();
  EXPECT_EQ(peer.divergence_count(), 1);
  peer.sec_since_latency_sample() = 1;
  c.UpdateLatencyDivergence();
  EXPECT_EQ(peer.divergence_count(), 0);
}

// ---- Unacknowledged mode and unreliable reports.

TEST_F(HealthTest, UnackedModeSendsFeedbackAndTurnsOffWithReceives) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.bbr().SetUsageStateForTest(0, 0, 1000, 100000);
  Later(10000);
  peer.packets_sent_since_feedback() = 2;
  peer.unreliable_reported() = true;
  const uint64_t sent = c.sent_total_packets();
  c.SetUnacknowledgedPackets(true);
  EXPECT_TRUE(peer.unacked());
  EXPECT_FALSE(c.IsUnreliableReported());
  EXPECT_EQ(c.sent_total_packets(), sent + 1) << "feedback at once: 3001 ms since the last start";
  Later(100);
  c.SetUnacknowledgedPackets(true);
  EXPECT_EQ(c.sent_total_packets(), sent + 1) << "already set";

  // Clear requests count acknowledgements; nothing received since: stays on.
  for (int i = 0; i < 11; ++i) c.SetUnacknowledgedPackets(false);
  EXPECT_TRUE(peer.unacked());
  Later(10);
  Receive();
  c.SetUnacknowledgedPackets(false);
  EXPECT_FALSE(peer.unacked()) << "more than 10 acknowledgements and a receive";
}

TEST_F(HealthTest, UnackedTurnOffRules) {
  struct Case {
    const char* name;
    int64_t since_start;
    uint32_t acks;
    uint32_t in_flight;
    uint32_t since_feedback;
    bool received;
    bool off;
  };
  const std::vector<Case> cases = {
      {"after 3001 ms", 3001, 0, 1000, 1, true, true},
      {"3000 ms is not enough", 3000, 0, 1000, 1, true, false},
      {"11 acks", 100, 11, 1000, 1, true, true},
      {"nothing in flight", 100, 0, 0, 1, true, true},
      {"nothing sent since feedback", 100, 0, 1000, 0, true, true},
      {"nothing received", 3001, 11, 0, 0, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeUsableConnection();
    BrevantoConnectionTestPeer peer = Peer();
    Later(10000);
    peer.unacked() = true;
    peer.unreliable_reported() = true;
    peer.unacked_start() = static_cast<uint32_t>(Now());
    peer.acks_since_unacked() = row.acks;
    peer.bbr().SetUsageStateForTest(0, 0, row.in_flight, 100000);
    peer.packets_sent_since_feedback() = row.since_feedback;
    Later(row.since_start - 1);
    if (row.received) Receive();
    Later(1);
    c.MaybeTurnUnackedOff();
    EXPECT_EQ(!peer.unacked(), row.off);
    EXPECT_EQ(!c.IsUnreliableReported(), row.off);
    DropConnection();
  }
}

TEST_F(HealthTest, UnreliableReportsAreAcceptedOncePerWindow) {
  BrevantoConnection& c = MakeUsableConnection();
  ASSERT_EQ(c.send_timeout(), 500);
  EXPECT_TRUE(c.AcceptUnreliableReport(1000));
  EXPECT_FALSE(c.AcceptUnreliableReport(1000)) << "the same number within 30 s";
  EXPECT_FALSE(c.AcceptUnreliableReport(1499)) << "ahead by less than the send timeout";
  EXPECT_TRUE(c.AcceptUnreliableReport(1500));
  EXPECT_FALSE(c.AcceptUnreliableReport(static_cast<uint16_t>(1500 + 32769))) << "too far ahead: behind";
  Later(30000);
  EXPECT_TRUE(c.AcceptUnreliableReport(1000)) << "30 s later anything goes";
  c.SetPoorConnection(true);
  Later(30000);
  EXPECT_FALSE(c.AcceptUnreliableReport(2000)) << "refused while poor";
  c.SetUnreliableReported();
  EXPECT_TRUE(c.IsUnreliableReported());
}

}  // namespace
}  // namespace brevanto
