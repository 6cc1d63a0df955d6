// The tunnel connection's send path on fake sockets and the fake clock: header values,
// selective acknowledgements, the MTU check, counting, buffering and paced retries, fragment
// batches, socket errors, poor marking for failed sends and feedback packets.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/timefunc.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ConnectionSignals;
using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::PacketPtr;
using brevanto_test::PumpFor;

class SendTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  explicit SendTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME) : BrevantoConnectionTest(protocol) {}

  BrevantoConnection& PlainConnection() { return MakePlainConnection(); }

  brevanto_test::GroupConnection* Socket() { return port_.made.at(0); }

  // The packet the server end got last, parsed.
  PacketPtr LastDelivered() {
    const std::vector<std::string> packets = Delivered(Socket());
    if (packets.empty()) return nullptr;
    PacketPtr packet(Packet::Create(4096));
    std::memcpy(packet->GetPacketData(), packets.back().data(), packets.back().size());
    packet->SetLength(packets.back().size());
    return packet;
  }
};

class TcpSendTest : public SendTest {
 protected:
  TcpSendTest() : SendTest(cricket::TCP_PROTOCOL_NAME) {}
};

// ---- Header values.

TEST_F(SendTest, FeedbackRequestAndPoorFlags) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.bbr().SetUsageStateForTest(0, 0, 0, 10000);

  struct Case {
    const char* name;
    uint8_t remote_id;
    uint32_t feedback_time;
    uint32_t packet_flags;
    uint32_t in_flight;
    bool poor;
    bool filtered;
    int64_t last_receive_ago;
    bool request;
  };
  const uint32_t inband = Packet::MESSAGING_PACKET;
  const std::vector<Case> cases = {
      {"no remote id", 0, 5, 0, 0, false, false, 0, true},
      {"no feedback yet", 3, 0, 0, 0, false, false, 0, true},
      {"data below the window", 3, 5, 0, 9999, false, false, 0, false},
      {"data at the window", 3, 5, 0, 10000, false, false, 0, true},
      {"in-band, poor, quiet longer than the send timeout", 3, 5, inband, 0, true, false, 501, true},
      {"in-band, poor, quiet for the send timeout", 3, 5, inband, 0, true, false, 500, false},
      {"in-band, not poor", 3, 5, inband, 0, false, false, 5000, false},
      {"filtered", 3, 5, 0, 0, false, true, 0, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    peer.remote_id() = row.remote_id;
    peer.time_last_feedback_recv() = row.feedback_time;
    peer.bbr_peer().bytes_in_flight() = row.in_flight;
    peer.poor() = row.poor;
    c.SetBondingFiltered(row.filtered);
    Advance(1000);
    Socket()->OnReadPacket("data", 4, -1);
    clock_.AdvanceTimeMillis(row.last_receive_ago);
    peer.clock_mark() = Now();
    PacketPtr packet = DataPacket(1, 100, row.packet_flags | Packet::POOR_CONNECTION_PACKET);
    c.SetPacketValues(packet.get());
    EXPECT_EQ((packet->GetFlags() & Packet::FEEDBACK_REQUEST_PACKET) != 0, row.request);
    EXPECT_EQ((packet->GetFlags() & Packet::POOR_CONNECTION_PACKET) != 0, row.poor || row.filtered);
    EXPECT_EQ(packet->GetTxTime(), LatencyClock());
  }
}

TEST_F(SendTest, FullWindowSetsTheUtilisedFlagAndMark) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  PacketPtr packet = DataPacket();
  c.SetPacketValues(packet.get());
  EXPECT_FALSE(packet->GetFlags() & Packet::INFLIGHT_FULL_PACKET);
  EXPECT_FALSE(peer.was_fully_utilized());

  // Sending at the estimate with a full window.
  peer.bbr_peer().full_bw_reached() = true;
  peer.bbr_peer().SetBestBandwidth(100000);
  peer.bbr().SetUsageStateForTest(0, 0, 10000, 10000);
  peer.SetRates(0, 200000);
  ASSERT_TRUE(c.IsInflightFullyUtilized());
  c.SetPacketValues(packet.get());
  EXPECT_TRUE(packet->GetFlags() & Packet::INFLIGHT_FULL_PACKET);
  EXPECT_TRUE(peer.was_fully_utilized());
  EXPECT_TRUE(c.WasFullyUtilized());
}

TEST_F(SendTest, LatencyEchoIsAdvancedByTheWaitAndDroppedWhenOld) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  struct Case {
    uint16_t rx_age;
    uint16_t tx_tick;
    bool held;
    uint16_t expected_offset;  // added to tx_tick; ignored when 0 is expected
    bool zero;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 0, true},      // nothing held
      {100, 7000, true, 100, false},
      {499, 65500, true, 499, false},  // wraps
      {500, 7000, true, 0, true},
      {600, 7000, true, 0, true},
      {100, 0, true, 0, true},  // no transmit tick to echo
  };
  Advance(2000);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.rx_age);
    const uint16_t now = LatencyClock();
    peer.echo_rx_tick() = row.held ? static_cast<uint16_t>(now - row.rx_age) : 0;
    peer.echo_tx_tick() = row.tx_tick;
    PacketPtr packet = DataPacket();
    c.SetPacketValues(packet.get());
    EXPECT_EQ(packet->GetLastRxTxTime(), row.zero ? 0 : static_cast<uint16_t>(row.tx_tick + row.expected_offset));
  }
}

TEST_F(SendTest, SelectiveAcknowledgementsCarryQueuedNumbersWithTheRemoteId) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.remote_id() = 4;
  peer.tracker().initialize_start(10);
  for (uint16_t seq : {11, 13, 14, 17}) peer.tracker().insert(seq, false, 0);

  PacketPtr packet = DataPacket(1, 500);
  c.SetSelectiveAckList(packet.get());
  Packet::ConnectionSequenceGroups groups;
  packet->GetConnectionSequenceGroups(groups);
  ASSERT_EQ(groups.count(4), 1u);
  EXPECT_EQ(groups[4], (std::vector<uint16_t>{13, 14, 17}));

  PacketPtr fragment = DataPacket(1, 500, Packet::FRAGMENT_PACKET);
  c.SetSelectiveAckList(fragment.get());
  groups.clear();
  fragment->GetConnectionSequenceGroups(groups);
  EXPECT_TRUE(groups.empty()) << "fragments carry no list";
}

// More numbers past a gap than one list holds: each list goes on after the highest number
// the one before carried and fills its room with the earlier ones, latest first. Lists that
// began at the gap every time left the later numbers unacknowledged, and in the peer's
// flight, until the gap closed.
TEST_F(SendTest, SelectiveAcknowledgementsGoOnPastWhatTheLastListCarried) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.remote_id() = 4;
  peer.tracker().initialize_start(10);
  // 11 is missing; 12..611 arrived past it.
  constexpr uint16_t kFirst = 12;
  constexpr uint16_t kLast = 611;
  for (uint16_t seq = kFirst; seq <= kLast; ++seq) peer.tracker().insert(seq, false, 0);
  const auto next_list = [&] {
    PacketPtr packet = DataPacket(1, 500);
    c.SetSelectiveAckList(packet.get());
    Packet::ConnectionSequenceGroups groups;
    packet->GetConnectionSequenceGroups(groups);
    return groups[4];
  };

  const std::vector<uint16_t> first = next_list();
  const size_t room = first.size();
  ASSERT_GT(room, 0u);
  ASSERT_LT(room * 2, size_t{kLast - kFirst + 1}) << "the case needs a gap that three lists cover, two not";
  for (size_t i = 0; i < room; ++i) ASSERT_EQ(first[i], static_cast<uint16_t>(kFirst + i)) << "the lowest numbers first";

  const std::vector<uint16_t> second = next_list();
  ASSERT_EQ(second.size(), room);
  for (size_t i = 0; i < room; ++i) ASSERT_EQ(second[i], static_cast<uint16_t>(kFirst + room + i)) << "on after the first list";

  // The rest of the new numbers, then the earlier ones, latest first.
  const std::vector<uint16_t> third = next_list();
  const size_t rest = kLast - kFirst + 1 - 2 * room;
  ASSERT_EQ(third.size(), room);
  for (size_t i = 0; i < rest; ++i) ASSERT_EQ(third[i], static_cast<uint16_t>(kFirst + 2 * room + i));
  for (size_t i = rest; i < room; ++i) ASSERT_EQ(third[i], static_cast<uint16_t>(kFirst + 2 * room - 1 - (i - rest))) << i;

  std::set<uint16_t> listed(first.begin(), first.end());
  listed.insert(second.begin(), second.end());
  listed.insert(third.begin(), third.end());
  EXPECT_EQ(listed.size(), size_t{kLast - kFirst + 1}) << "every number past the gap was listed";

  // Nothing new: the latest numbers again.
  const std::vector<uint16_t> repeat = next_list();
  ASSERT_FALSE(repeat.empty());
  EXPECT_EQ(repeat.front(), kLast);

  // The gap closes and a new one opens past the last list's mark: the lowest numbers first.
  peer.tracker().insert(11, true, 0);
  ASSERT_EQ(peer.tracker().last_in_order(), kLast);
  for (uint16_t seq : {614, 615, 617}) peer.tracker().insert(seq, false, 0);
  EXPECT_EQ(next_list(), (std::vector<uint16_t>{614, 615, 617}));
}

TEST_F(TcpSendTest, SingleReliableSocketSendsNoAcknowledgements) {
  BrevantoConnection& c = MakeUsableConnection();
  Peer().remote_id() = 4;
  Peer().tracker().initialize_start(10);
  Peer().tracker().insert(13, false, 0);
  PacketPtr packet = DataPacket(1, 500);
  c.SetSelectiveAckList(packet.get());
  Packet::ConnectionSequenceGroups groups;
  packet->GetConnectionSequenceGroups(groups);
  EXPECT_TRUE(groups.empty());
}

// ---- MTU and sizes.

TEST_F(SendTest, PayloadAboveTheMtuIsRefusedBeforeTheSocket) {
  BrevantoConnection& c = MakeUsableConnection();
  ASSERT_EQ(c.mtu(), 1263u);
  LogCapture log;
  const size_t sent_before = Socket()->sent().size();
  PacketRef big = SharedDataPacket(1, 1264);
  EXPECT_EQ(c.SendPacket(big.get(), true), -1) << "EMSGSIZE is not temporary: nothing buffered";
  EXPECT_EQ(c.GetError(), EMSGSIZE);
  EXPECT_EQ(c.NumBufferedFragments(), 0u);
  EXPECT_TRUE(log.Contains("Trying to send packet of length 1264 larger than MTU 1263, redundant: 0, retransmit: 0"));
  EXPECT_EQ(Socket()->sent().size(), sent_before);
  EXPECT_EQ(c.sent_total_packets(), 0u);

  c.SetError(0);
  PacketPtr fits = DataPacket(1, 1263);
  EXPECT_EQ(c.SendPacket(fits.get(), false), static_cast<int>(fits->GetLength()));

  c.SetUnencryptedMtuForTesting(1500);
  EXPECT_EQ(c.mtu(), 1463u);
  EXPECT_EQ(c.GetMaxPacketSize(), 1463u);
}

TEST_F(SendTest, SocketRefusingAPacketWithinTheMtuDropsItAsSent) {
  BrevantoConnection& c = MakeUsableConnection();
  LogCapture log;
  Socket()->ScriptSend(-1, EMSGSIZE);
  PacketRef packet = SharedDataPacket(1, 500);
  EXPECT_EQ(c.SendPacket(packet.get(), true), static_cast<int>(packet->GetLength()));
  EXPECT_EQ(c.NumBufferedFragments(), 0u) << "dropped, not buffered";
  EXPECT_TRUE(log.Contains("is too large, decreasing MTU, current MTU = 1263"));
  EXPECT_TRUE(log.Contains("with error "));
}

// ---- Counting.

TEST_F(SendTest, WireBytesByFamilyTransportAndEncryption) {
  struct Case {
    const char* name;
    bool encrypted;
    const char* local_ip;
    uint64_t wire;
  };
  const std::vector<Case> cases = {
      {"IPv4 DTLS", true, "127.0.0.1", 1000 + 20 + 8 + 37},
      {"IPv4 plain", false, "127.0.0.1", 1028},
      {"IPv6 DTLS", true, "::1", 1085},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = row.encrypted ? MakeUsableConnection() : PlainConnection();
    rtc::SocketAddress local(row.local_ip, 5000);
    Socket()->set_local_candidate_address(local);
    PacketPtr packet = DataPacket(1, 980);
    ASSERT_EQ(packet->GetLength(), 1000u);
    ASSERT_EQ(c.SendPacket(packet.get(), false), 1000);
    EXPECT_EQ(c.sent_total_bytes(), row.wire);
    EXPECT_EQ(c.uncounted_usage_bytes(), row.wire);
    EXPECT_EQ(c.sent_total_packets(), 1u);
    DropConnection();
  }
}

TEST_F(TcpSendTest, TcpCountsItsHeaders) {
  struct Case {
    bool encrypted;
    uint64_t wire;
  };
  for (const Case& row : std::vector<Case>{{false, 1052}, {true, 1089}}) {
    SCOPED_TRACE(row.encrypted);
    BrevantoConnection& c = row.encrypted ? MakeUsableConnection() : PlainConnection();
    PacketPtr packet = DataPacket(1, 980);
    ASSERT_EQ(c.SendPacket(packet.get(), false), 1000);
    EXPECT_EQ(c.sent_total_bytes(), row.wire);
    DropConnection();
  }
}

TEST_F(SendTest, DataRetransmissionsAndInBandPacketsCountApart) {
  BrevantoConnection& c = MakeUsableConnection();
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t user_bytes, retransmits, user_packets, since_feedback;
  };
  const std::vector<Case> cases = {
      {"data", 0, 300, 0, 1, 1},
      {"retransmission", Packet::RETRANSMIT_PACKET, 300, 1, 2, 2},
      {"in-band", Packet::MESSAGING_PACKET, 300, 1, 2, 2},
      {"data again", 0, 600, 1, 3, 3},
  };
  uint64_t total = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    PacketPtr packet = DataPacket(1, 300, row.flags);
    packet->SetOriginalPayloadLength(280);
    ASSERT_GT(c.SendPacket(packet.get(), false), 0);
    ++total;
    EXPECT_EQ(c.user_bytes_since_reset(), row.user_bytes);
    EXPECT_EQ(c.retransmits_sent(), row.retransmits);
    EXPECT_EQ(c.user_packets_sent(), row.user_packets);
    EXPECT_EQ(c.packets_sent_since_feedback(), row.since_feedback);
    EXPECT_EQ(c.user_sent_total_bytes(), 280 * row.user_packets) << "the length read from the tunnel device";
    EXPECT_EQ(c.sent_total_packets(), total);
  }
  c.reset_recent_user_bytes();
  EXPECT_EQ(c.user_bytes_since_reset(), 0u);
}

TEST_F(SendTest, RealTimePacketsMarkActivity) {
  BrevantoConnection& c = MakeUsableConnection();
  Advance(1234);
  PacketPtr packet = DataPacket();
  ASSERT_GT(c.SendPacket(packet.get(), false), 0);
  EXPECT_EQ(Peer().last_realtime_activity(), 0);
  // The real-time mark comes with the packet's classification.
  const brevanto_test::Bytes ip = brevanto_test::IPv4(17, brevanto_test::Udp(4000, 5004, brevanto_test::Bytes(160, 1)));
  PacketPtr voice = DataPacket(1, ip.size());
  std::memcpy(voice->GetPacketPayload(), ip.data(), ip.size());
  voice->SetFlag(Packet::PRIORITY_PACKET, true);
  ASSERT_TRUE(voice->IsPriorityRealTime());
  ASSERT_GT(c.SendPacket(voice.get(), false), 0);
  EXPECT_EQ(Peer().last_realtime_activity(), Now());
}

// ---- Buffering and retries.

TEST_F(SendTest, BufferedPacketIsRetriedAfterTheLengthAtThePacingRate) {
  struct Case {
    const char* name;
    uint32_t pacing;
    size_t length;
    int64_t delay;
  };
  const std::vector<Case> cases = {
      {"pacing off", 0, 1000, 1},
      {"1250 bytes at 125000 B/s", 125000, 1250, 10},
      {"tiny packet at least 1 ms", 125000000, 100, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeConnection();  // not usable: the MTU gate is closed
    Peer().bbr().SetUsageStateForTest(row.pacing, 0, 0, 100000);
    PacketRef packet = SharedDataPacket(1, row.length - Packet::HEADER_LENGTH);
    ASSERT_EQ(c.SendPacket(packet.get(), true), static_cast<int>(row.length));
    EXPECT_EQ(c.NumBufferedFragments(), 1u);
    EXPECT_EQ(c.sent_total_packets(), 1u) << "a buffered packet counts as sent";
    // A second packet while one is buffered and the window is filled: too busy.
    Peer().bbr().SetUsageStateForTest(row.pacing, row.pacing, 100000, 100000);
    PacketRef busy = SharedDataPacket();
    EXPECT_EQ(c.SendPacket(busy.get(), true), BrevantoConnection::kTooBusy);
    Peer().bbr().SetUsageStateForTest(row.pacing, 0, 0, 100000);

    ASSERT_TRUE(MakeUsable());
    Drain(thread_);
    const size_t before = Socket()->sent().size();
    if (row.delay > 1) {
      Advance(row.delay - 1);
      EXPECT_EQ(c.NumBufferedFragments(), 1u) << "not before the retry delay";
    }
    Advance(1);
    EXPECT_EQ(c.NumBufferedFragments(), 0u);
    EXPECT_EQ(Socket()->sent().size(), before + 1);
    EXPECT_EQ(c.sent_total_packets(), 1u) << "not counted twice";
    DropConnection();
  }
}

TEST_F(SendTest, FragmentBatchSizesFollowThePacingRate) {
  BrevantoConnection& c = MakeConnection();
  struct Case {
    uint32_t pacing;
    uint16_t length;
    int expected;
  };
  const std::vector<Case> cases = {
      {0, 1400, 5},        // pacing off
      {1000000, 1000, 5},  // 1 ms per fragment
      {500000, 1000, 3},   // 2 ms
      {333333, 1000, 2},   // 3 ms
      {250000, 1000, 2},   // 4 ms
      {200000, 1000, 1},   // 5 ms
      {10000, 1000, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.pacing);
    Peer().bbr().SetUsageStateForTest(row.pacing, 0, 0, 100000);
    EXPECT_EQ(c.GetNumFragmentsToSend(row.length), row.expected);
  }
}

TEST_F(SendTest, FragmentsAfterAHardErrorAreBufferedWithALongerRetry) {
  BrevantoConnection& c = PlainConnection();
  std::vector<PacketRef> fragments;
  for (int i = 0; i < 4; ++i) fragments.push_back(SharedDataPacket(1, 200, Packet::FRAGMENT_PACKET));
  const int length = static_cast<int>(fragments[0]->GetLength());
  Socket()->ScriptSend(length, 0);
  Socket()->ScriptSend(length, 0);
  Socket()->ScriptSend(-1, EPIPE);
  const size_t sent_before = Socket()->sent().size();

  // Two sent, the third refused hard and dropped as sent, the fourth finds no usable socket.
  EXPECT_EQ(c.SendPacketFragments(fragments), 4 * length);
  EXPECT_EQ(Socket()->sent().size(), sent_before + 2);
  ASSERT_EQ(c.NumBufferedFragments(), 1u);
  EXPECT_EQ(c.GetFirstBufferedFragmentLength(), static_cast<size_t>(length));

  // The retry comes 100 ms later, not after 1 ms.
  LogCapture log;
  Advance(99);
  EXPECT_EQ(c.NumBufferedFragments(), 1u);
  EXPECT_EQ(log.Count("Failed to send"), 0u);
}

TEST_F(SendTest, FragmentListThatCannotStartReturnsFailureAndBuffersNothing) {
  BrevantoConnection& c = MakeUsableConnection();
  std::vector<PacketRef> fragments;
  for (int i = 0; i < 3; ++i) fragments.push_back(SharedDataPacket(1, 200, Packet::FRAGMENT_PACKET));
  c.SetError(EPIPE);
  Socket()->ScriptSend(-1, EPIPE);
  // Not usable through a hard error: the first fragment fails and is not buffered.
  c.SetMtuGateOpen(false);
  EXPECT_EQ(c.SendPacketFragments(fragments), -1);
  EXPECT_EQ(c.NumBufferedFragments(), 0u);
}

TEST_F(SendTest, FragmentsOfANotYetUsableConnectionWaitAndDrainInBatches) {
  BrevantoConnection& c = MakeConnection();
  std::vector<PacketRef> fragments;
  for (int i = 0; i < 7; ++i) fragments.push_back(SharedDataPacket(1, 200, Packet::FRAGMENT_PACKET));
  const int length = static_cast<int>(fragments[0]->GetLength());
  EXPECT_EQ(c.SendPacketFragments(fragments), 7 * length);
  EXPECT_EQ(c.NumBufferedFragments(), 7u);
  ASSERT_TRUE(MakeUsable());
  const size_t before = Socket()->sent().size();
  // Pacing off: five per drain, 1 ms apart.
  clock_.AdvanceTimeMillis(1);
  brevanto_test::Drain(thread_);
  EXPECT_EQ(Socket()->sent().size(), before + 5);
  EXPECT_EQ(c.NumBufferedFragments(), 2u);
  Advance(1);
  EXPECT_EQ(c.NumBufferedFragments(), 0u);
  EXPECT_EQ(Socket()->sent().size(), before + 7);
}

// ---- Errors and health on the send path.

TEST_F(SendTest, NetworkDownErrorsRaiseTheNetworkCheck) {
  struct Case {
    int error;
    int checks;
  };
  for (const Case& row : std::vector<Case>{{ENETDOWN, 1}, {ENETUNREACH, 1}, {EPIPE, 0}, {EAGAIN, 0}}) {
    SCOPED_TRACE(row.error);
    BrevantoConnection& c = PlainConnection();
    ConnectionSignals signals(c);
    LogCapture log;
    Socket()->ScriptSend(-1, row.error);
    PacketPtr packet = DataPacket();
    c.SendPacket(packet.get(), false);
    EXPECT_EQ(signals.network_check, row.checks);
    EXPECT_EQ(log.Contains("), triggering network check"), row.checks > 0);
    DropConnection();
  }
}

TEST_F(SendTest, FailedSendsOnEverySocketMarkPoorOnceUnlessSomethingArrived) {
  for (bool received_lately : {false, true}) {
    SCOPED_TRACE(received_lately);
    BrevantoConnection& c = PlainConnection();
    ConnectionSignals signals(c);
    LogCapture log;
    clock_.AdvanceTimeMillis(10000);
    // Eleven temporary failures within 100 ms, then more than 100 ms of them.
    for (int i = 0; i < 11; ++i) {
      Socket()->ScriptSend(-1, EAGAIN);
      PacketPtr packet = DataPacket();
      EXPECT_LE(c.SendPacket(packet.get(), false), 0) << "a temporary failure is not dropped as sent";
      clock_.AdvanceTimeMillis(5);
      CachedTimeMillis::Reset();
    }
    clock_.AdvanceTimeMillis(100);
    CachedTimeMillis::Reset();
    if (received_lately) Socket()->OnReadPacket("data", 4, -1);
    ASSERT_TRUE(c.AllConnectionsFailingToSend());
    for (int i = 0; i < 2; ++i) {
      Socket()->ScriptSend(-1, EAGAIN);
      PacketPtr packet = DataPacket();
      c.SendPacket(packet.get(), false);
    }
    EXPECT_EQ(c.IsPoorConnection(), !received_lately);
    EXPECT_EQ(signals.poor, received_lately ? 0 : 1);
    EXPECT_EQ(log.Count("Setting connection to poor for failed sends"), received_lately ? 0u : 1u);
    DropConnection();
  }
}

TEST_F(SendTest, PoorMarkingRecordsWhenAndFromWhere) {
  BrevantoConnection& c = MakeConnection();
  ConnectionSignals signals(c);
  BrevantoConnectionTestPeer peer = Peer();
  peer.tx_sequence_number() = 777;
  peer.stable_since() = 5;
  Advance(50);
  c.SetPoorConnection(true);
  EXPECT_TRUE(c.IsPoorConnection());
  EXPECT_EQ(peer.poor_since(), Now());
  EXPECT_EQ(peer.poor_sequence_number(), 777);
  EXPECT_EQ(peer.stable_since(), 0);
  EXPECT_EQ(signals.poor, 1);
  c.SetPoorConnection(true);
  EXPECT_EQ(signals.poor, 1) << "raised only on becoming poor";

  c.SetBondingFiltered(false);
  peer.possibly_stuck() = true;
  c.SetPoorConnection(false);
  EXPECT_FALSE(c.IsPoorConnection());
  EXPECT_TRUE(c.IsBondingFiltered());
  EXPECT_FALSE(peer.possibly_stuck());
  EXPECT_EQ(signals.clear_inflight, 1);
}

// ---- Feedback.

TEST_F(SendTest, FeedbackPacketIsInBandAndNotCountedAsData) {
  BrevantoConnection& c = MakeUsableConnection();
  Advance(100);
  c.SendFeedbackPacket(true);
  EXPECT_EQ(c.sent_total_packets(), 1u);
  EXPECT_EQ(c.sent_total_bytes(), 0u) << "feedback adds nothing to the rates";
  EXPECT_EQ(c.uncounted_usage_bytes(), 0u);
  EXPECT_EQ(c.user_packets_sent(), 0u);
  ASSERT_TRUE(PumpFor(thread_, [&] { return !Delivered(Socket()).empty(); }));
  PacketPtr feedback = LastDelivered();
  EXPECT_TRUE(feedback->GetFlags() & Packet::MESSAGING_PACKET);
  EXPECT_TRUE(feedback->GetFlags() & Packet::FEEDBACK_REQUEST_PACKET);
  EXPECT_EQ(feedback->GetFlowSequenceNumber(), Packet::FEEDBACK_MESSAGE);
  EXPECT_EQ(feedback->GetPayloadLength(), Packet::FEEDBACK_BLOCK_LENGTH);
  EXPECT_EQ(feedback->GetFeedbackConnId(), c.Id());
  EXPECT_TRUE(feedback->ValidBrevantoChecksum());
}

TEST_F(SendTest, FeedbackWithoutAPortIsNotSent) {
  // A group whose port is already gone.
  const cricket::Candidate& remote = server_port_.Candidates()[0];
  cricket::Connection* first = port_.CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false);
  conn_ = std::make_shared<BrevantoConnection>(bport_, rtc::WeakPtr<cricket::Port>(), first, remote, rtc::IPAddress(),
                                               rtc::IPAddress());
  BrevantoConnection& c = *conn_;
  LogCapture log;
  c.SendFeedbackPacket(false);
  EXPECT_TRUE(log.Contains("cricket port is NULL, not sending feedpack packet"));
  EXPECT_EQ(c.sent_total_packets(), 0u);
}

}  // namespace
}  // namespace brevanto
