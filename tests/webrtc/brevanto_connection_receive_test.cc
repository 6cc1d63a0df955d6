// The tunnel connection's receive path and in-band messages on fake sockets and the fake
// clock: the checks of a datagram and admission of plain packets, latency sampling with the
// gap filter, jitter and MOS, acknowledgement bookkeeping, the immediate feedback answer,
// feedback parsing, the in-band hand-over and the locked-bandwidth message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"
#include "webrtc/brevanto_connection_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::PacketPtr;

// Records what the connection hands to the channel.
class ChannelSpy : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Made after the connection and destroyed before it; has_slots disconnects the slots when the
  // spy goes, so no signal reaches a dead spy.
  explicit ChannelSpy(BrevantoConnection& c) {
    c.SignalReadPacket.connect(this, &ChannelSpy::OnRead);
    c.SignalUpdateLastConnSN.connect(this, &ChannelSpy::OnLastConnSn);
    c.SignalInBandMessage.connect(this, &ChannelSpy::OnInBand);
    c.SignalReceivedRetransmit.connect(this, &ChannelSpy::OnRetransmit);
    c.SignalRemoteConnectionId.connect(this, &ChannelSpy::OnRemoteId);
    c.SignalConnectionReady.connect(this, &ChannelSpy::OnReady);
  }
  void OnRead(BrevantoConnection*, Packet*) { ++read; }
  void OnLastConnSn(BrevantoConnection*, Packet*) { ++last_conn_sn; }
  // Keeps the message type, which in-band packets carry in the flow sequence number, and not the
  // packet pointer.
  void OnInBand(BrevantoConnection*, Packet* p) { in_band.push_back(p->GetFlowSequenceNumber()); }
  void OnRetransmit(uint8_t id, uint16_t sn, bool retransmitted) { retransmits.push_back({id, sn, retransmitted}); }
  void OnRemoteId(BrevantoConnection*, uint8_t id) { remote_ids.push_back(id); }
  void OnReady(BrevantoConnection*) { ++ready; }

  struct Retransmit {
    uint8_t id;
    uint16_t sn;
    bool retransmitted;
  };
  int read = 0;
  int last_conn_sn = 0;
  int ready = 0;
  std::vector<uint16_t> in_band;
  std::vector<Retransmit> retransmits;
  std::vector<uint8_t> remote_ids;
};

// Builds packets as the peer would and delivers them in one of two ways: Receive calls the
// connection directly and says whether the bytes came out of DTLS, ReceiveOnSocket enters one
// layer lower. Results are read from counters, the log, a ChannelSpy or the test peer's view of
// internal state.
class ReceiveTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  // The connection sequence number defaults to 1, so tests that care about order or
  // acknowledgement pass their own.
  static PacketPtr Data(size_t payload = 100, uint32_t flags = 0, uint16_t conn_sn = 1) {
    PacketPtr p = brevanto_test::MakePacket(1, payload, flags);
    p->SetConnectionSequenceNumber(conn_sn);
    return p;
  }
  static PacketPtr InBand(uint16_t type, size_t payload, uint32_t flags = 0) {
    PacketPtr p = brevanto_test::MakePacket(0, payload, flags | Packet::MESSAGING_PACKET);
    // Zeroed so that payload fields a test does not set have a known value.
    std::memset(p->GetPacketPayload(), 0, payload);
    p->SetFlowSequenceNumber(type);
    return p;
  }
  // A feedback block from the peer.
  static PacketPtr Feedback(uint8_t conn_id, uint8_t mode = 1, uint8_t observed = 1, size_t payload = 26) {
    PacketPtr p = InBand(Packet::FEEDBACK_MESSAGE, payload);
    // A payload shorter than the block gets no fields, as writing them would run past its end. The
    // 25-byte case of the parsing test depends on this.
    if (payload >= Packet::FEEDBACK_BLOCK_LENGTH) {
      p->SetFeedbackConnId(conn_id);
      // The port id 77 and the latency 40 are read back by
      // FeedbackNamesTheRemoteIdAndANewIdRestartsDtls.
      p->SetFeedbackPortId(77);
      p->SetFeedbackLatency(40);
      p->SetFeedbackEncryptionMode(mode);
      p->SetFeedbackObservedEncryptionMode(observed);
    }
    return p;
  }
  // Delivers `p` as a datagram read from the group (`encrypted`: it came out of DTLS).
  void Receive(Packet& p, bool encrypted = true) {
    // Computed at delivery, so tests may change header and payload freely before this call. A test
    // that wants a bad checksum has to bypass Receive.
    p.ComputeBrevantoChecksum();
    conn_->OnPacketReceived(reinterpret_cast<const char*>(p.GetPacketData()), p.GetLength(), encrypted);
  }
  // The same, read by the group's first socket as a plain datagram.
  void ReceiveOnSocket(Packet& p) {
    p.ComputeBrevantoChecksum();
    // Used with plain connections, since these bytes are no DTLS record.
    port_.made.at(0)->OnReadPacket(reinterpret_cast<const char*>(p.GetPacketData()), p.GetLength(), 0);
  }
  // Moves the clock without running the thread: a delayed message that has come due is handled at
  // the next Drain.
  void Later(int64_t ms) { clock_.AdvanceTimeMillis(ms); }
};

// ---- Checks and admission.

TEST_F(ReceiveTest, DatagramChecksAndTheirLogLines) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  // One byte less than the 20-byte header.
  std::string raw(19, '\0');
  {
    LogCapture log;
    c.OnPacketReceived(raw.data(), raw.size(), true);
    EXPECT_TRUE(log.Contains("Dropping packet that is too short, 19 bytes"));
  }
  {
    LogCapture log;
    std::string big(Packet::MAX_PACKET_LENGTH + 1, '\0');
    c.OnPacketReceived(big.data(), big.size(), true);
    EXPECT_TRUE(log.Contains("Dropping packet that is too large, " + std::to_string(big.size()) + " bytes"));
  }
  {
    LogCapture log;
    PacketPtr p = Data(0);
    p->ComputeBrevantoChecksum();
    // The packet has a legal length, so it gets past the size checks and fails on the stale
    // checksum alone.
    p->SetFlowId(9);  // after the checksum
    c.OnPacketReceived(reinterpret_cast<const char*>(p->GetPacketData()), p->GetLength(), true);
    EXPECT_TRUE(log.Contains("Got a packet with invalid checksum, length = 20"));
  }
  EXPECT_EQ(c.recv_total_packets(), 0u) << "rejected datagrams change nothing";
  EXPECT_EQ(spy.read, 0);

  // The smallest legal packet is a bare header. It is still handed to the channel as data, once,
  // together with its sequence number update.
  PacketPtr minimal = Data(0);
  Receive(*minimal);
  EXPECT_EQ(c.recv_total_packets(), 1u) << "a 20-byte packet with a valid header is processed";
  EXPECT_EQ(spy.read, 1);
  EXPECT_EQ(spy.last_conn_sn, 1);
}

// Device reads can take every packet outside the pool's reserve (a flood the tunnel cannot
// carry yet); what the peer sends, and the feedback that answers it, still get packets, or
// the acknowledgements that free the held packets would be lost with them.
TEST_F(ReceiveTest, ReceivedPacketsAndFeedbackStillGetPacketsWhenReadsHaveTakenThePool) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  // Switches to a small pool, which the pressure object can use up. It takes packets until it is
  // refused, and the ASSERT below makes sure that the reserve is still there for the receive path.
  PacketManager.Init(true, PacketPool::SMALL);
  brevanto_test::PoolPressure taken(PacketManager, 64 + PacketPool::PACKET_HEADROOM,
                                    brevanto_test::PoolPressure::Until::kRefused);
  ASSERT_TRUE(PacketManager.AnyEmpty());

  PacketPtr data = Data(100);
  PacketPtr feedback = Feedback(5);
  // The request flag makes the connection send feedback, so one delivery needs a packet for
  // receiving and one for the answer.
  feedback->SetFlags(feedback->GetFlags() | Packet::FEEDBACK_REQUEST_PACKET);
  {
    LogCapture log;
    Receive(*data);
    // Read after the data packet, so that anything sent on its account is not mistaken for the
    // answer to the request.
    const uint64_t sent_before = c.sent_total_packets();
    Receive(*feedback);
    EXPECT_EQ(c.sent_total_packets(), sent_before + 1) << "the feedback request is answered";
    EXPECT_FALSE(log.Contains("Not able to get a packet object")) << log.Text();
  }
  EXPECT_EQ(spy.read, 1);

  // The held packets go back before the pool is set up again. The pool is shared beyond this test,
  // so the default size is restored for the tests that follow.
  taken.Release();
  PacketManager.Init(false, PacketPool::DEFAULT);
}

TEST_F(ReceiveTest, PlainPacketsOnAnEncryptedConnectionOnlyAsMtuMessages) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  struct Case {
    const char* name;
    bool in_band;
    uint16_t type;
    size_t payload;
    bool accepted;
  };
  // Both type and size must fit: the MTU types pass from 548 to 1500 inclusive, while feedback of
  // 548 and data of 600 fail although their sizes lie in that range.
  const std::vector<Case> cases = {
      {"probe of 548", true, 33, 548, true},  {"probe of 1500", true, 36, 1500, true},
      {"probe of 547", true, 33, 547, false}, {"probe of 1501", true, 33, 1501, false},
      {"feedback", true, 4, 548, false},      {"data", false, 0, 600, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // All rows share one connection, so the counter is compared with its value before the row.
    const uint64_t before = c.recv_total_packets();
    PacketPtr p = row.in_band ? InBand(row.type, row.payload) : Data(row.payload);
    LogCapture log;
    // The false marks the datagram as plain, not read through DTLS.
    Receive(*p, false);
    EXPECT_EQ(c.recv_total_packets() - before, row.accepted ? 1u : 0u);
    if (!row.accepted) {
      EXPECT_EQ(log.Text().find("Dropping"), std::string::npos) << "dropped silently";
    }
  }
  Drain(thread_);
}

TEST_F(ReceiveTest, PlainPacketsPassWhenBothEndsRunWithoutEncryption) {
  BrevantoConnection& c = MakePlainConnection();
  PacketPtr p = Data(100);
  Receive(*p, false);
  EXPECT_EQ(c.recv_total_packets(), 1u);
  EXPECT_EQ(c.user_packets_recv(), 1u);
}

// ---- Latency, jitter and MOS.

TEST_F(ReceiveTest, LatencySamplesPerTransmitTick) {
  MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  // The peer echoes our tick 100 ms after it: one sample of 100 ms.
  const uint16_t sent_tick = LatencyClock();
  Later(100);
  PacketPtr first = Data();
  first->SetTxTime(5000);
  first->SetLastRxTxTime(sent_tick);
  Receive(*first);
  EXPECT_EQ(peer.packet_latency_avg().current_value(), 100);
  // These two are kept for the way back: the peer's transmit tick to echo, and when it arrived.
  EXPECT_EQ(peer.echo_tx_tick(), 5000);
  EXPECT_EQ(peer.echo_rx_tick(), LatencyClock());

  // Same transmit tick, same receive tick: sampled again.
  PacketPtr same_tick = Data();
  same_tick->SetTxTime(5000);
  // Would be a sample of 60 ms: 100 ms have passed and the echoed tick is 40 later. The sum is an
  // int, so the cast brings it back to the 16-bit tick.
  same_tick->SetLastRxTxTime(static_cast<uint16_t>(sent_tick + 40));
  Receive(*same_tick);
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 2u);

  // Same transmit tick, a later receive tick: no sample.
  Later(5);
  PacketPtr later = Data();
  later->SetTxTime(5000);
  later->SetLastRxTxTime(sent_tick);
  Receive(*later);
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 2u);

  // An older transmit tick than the sampled one: no sample.
  PacketPtr older = Data();
  // 4990 lies before the sampled 5000, as when packets overtake each other on the way.
  older->SetTxTime(4990);
  older->SetLastRxTxTime(sent_tick);
  Receive(*older);
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 2u);
}

TEST_F(ReceiveTest, GapFilterIgnoresInflatedSamplesAfterAPause) {
  BrevantoConnection& c = MakePlainConnection();
  BrevantoConnectionTestPeer peer = Peer();
  // Raised for each packet, so that none is passed over as a repeated or older transmit tick and a
  // missing sample is due to the gap filter.
  uint16_t tx = 1000;
  // A packet that arrives now and echoes a tick `sample` ms ago.
  auto sample = [&](uint16_t ms) {
    PacketPtr p = Data();
    p->SetTxTime(++tx);
    // The cast keeps the tick modulo 65536 if the clock is smaller than ms.
    p->SetLastRxTxTime(static_cast<uint16_t>(LatencyClock() - ms));
    ReceiveOnSocket(*p);
  };
  Later(2000);
  for (int i = 0; i < 8; ++i) sample(80);  // enough samples for a valid latency
  ASSERT_EQ(peer.packet_latency_avg().current_value(), 80);
  ASSERT_EQ(c.total_latency(), 80);
  // The pause after which large samples become suspect. With a latency of 80 known, a sample near
  // the length of the pause may just measure the silence.
  Later(1500);
  LogCapture log;
  sample(1600);
  EXPECT_TRUE(log.Contains("Ignoring latency sample of 1600, total_latency = 80"));
  // 1600 was the first to be ignored; 1500 is smaller, so it is ignored too and becomes the
  // smallest. The next, 1700, exceeds it, which shows that the latency has really risen, and it is
  // used.
  sample(1500);
  EXPECT_TRUE(log.Contains("Ignoring latency sample of 1500, total_latency = 80"));
  // Still the 8 samples of 80 from before the pause.
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 8u);
  sample(1700);
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 9u) << "larger than the smallest ignored: used";
  // The gap mark is cleared: a large sample is used at once.
  sample(1800);
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 10u);
}

// A path faster than the clock: every echo comes back in the tick it left. Each is a sample of
// one tick, so the latency is known and the congestion control has a minimum round trip (it
// keeps its initial window and sends unpaced without one).
TEST_F(ReceiveTest, EchoWithinItsOwnTickIsAOneTickSample) {
  BrevantoConnection& c = MakePlainConnection();
  BrevantoConnectionTestPeer peer = Peer();
  uint16_t tx = 1000;
  Later(2000);
  for (int i = 0; i < 8; ++i) {
    PacketPtr p = Data();
    p->SetTxTime(++tx);
    // Echoes the current tick, so the plain difference is 0; it has to be counted as 1, not thrown
    // away. The clock stands still during the loop.
    p->SetLastRxTxTime(LatencyClock());
    ReceiveOnSocket(*p);
  }
  EXPECT_EQ(peer.packet_latency_avg().num_samples(), 8u);
  EXPECT_EQ(peer.packet_latency_avg().current_value(), 1);
  EXPECT_EQ(c.bbr_min_rtt(), 1);
}

TEST_F(ReceiveTest, JitterAndMosSamples) {
  struct Case {
    uint16_t sample, previous;
    float loss_lost_of_sent;
    uint16_t jitter;
    float mos;
  };
  // MOS from L = (sample + 1) / 2, J and E = L + 2J; E = 150 takes the second formula.
  const std::vector<Case> cases = {
      {70, 50, 0, 0, 4.3865f},    // an increase contributes no jitter; L = 35, R = 92.075
      {50, 70, 0, 20, 4.3701f},   // L = 25, E = 65
      {100, 100, 0, 0, 4.3784f},  // L = 50, R = 91.7
      {100, 150, 0, 50, 4.3191f}, // E = 150, R = 89.2
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.sample) + " after " + std::to_string(row.previous));
    // A new connection for each row, so the averages hold one sample and equal it.
    MakeConnection();
    BrevantoConnectionTestPeer peer = Peer();
    conn_->UpdateJitter(row.sample, row.previous);
    EXPECT_EQ(peer.jitter_avg().current_value(), row.jitter);
    EXPECT_NEAR(peer.mos_avg().current_value(), row.mos, 0.0006f);
    DropConnection();
  }
}

// ---- Sequence numbers and acknowledgements.

TEST_F(ReceiveTest, UnsequencedPacketsOnlyMarkAnAckPending) {
  BrevantoConnection& c = MakeUsableConnection();
  BrevantoConnectionTestPeer peer = Peer();
  // Clears what opening the connection may have left pending, so that the next change comes from
  // the test's own packet.
  c.UpdateLastSentAck();
  ASSERT_FALSE(c.HavePendingAcks());
  // Carries number 1, the same as the tracked packet below. As it is not tracked, the number is
  // still free and the later packet becomes the first in order.
  PacketPtr p = Data(100, Packet::UNSEQUENCED_PACKET, 1);
  Receive(*p);
  EXPECT_TRUE(c.HavePendingAcks());
  EXPECT_EQ(peer.tracker().last_rx(), 0) << "not tracked";
  c.UpdateLastSentAck();
  EXPECT_FALSE(c.HavePendingAcks());

  PacketPtr tracked = Data(100, 0, 1);
  Receive(*tracked);
  EXPECT_EQ(peer.tracker().last_in_order(), 1);
  EXPECT_TRUE(c.HavePendingAcks()) << "the in-order number moved";
}

TEST_F(ReceiveTest, RetransmissionFromAnotherConnectionGoesToTheChannel) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  // The connection's own remote id has to differ from the origin id in the packet; with equal ids
  // the retransmission would belong to this connection.
  Peer().remote_id() = 4;
  PacketPtr p = Data(100, Packet::RETRANSMIT_PACKET, 9);
  // Written after Data has set the flags and before Receive computes the checksum, so the packet
  // stays valid.
  p->GetPacketData()[12] = 6;  // origin connection id, top flag byte
  Receive(*p);
  ASSERT_EQ(spy.retransmits.size(), 1u);
  EXPECT_EQ(spy.retransmits[0].id, 6);
  EXPECT_EQ(spy.retransmits[0].sn, 9);
  EXPECT_TRUE(spy.retransmits[0].retransmitted);
  EXPECT_EQ(Peer().tracker().last_rx(), 0) << "this connection's tracker is untouched";
  EXPECT_EQ(c.retransmits_recv(), 1u);
  EXPECT_FALSE(c.DidReceiveRecently()) << "a retransmission does not count as recent receiving";
}

// ---- The immediate feedback answer.

TEST_F(ReceiveTest, ReceiveOnlyConnectionAnswersAtMostEvery100Ms) {
  BrevantoConnection& c = MakePlainConnection();
  BrevantoConnectionTestPeer peer = Peer();
  peer.remote_id() = 3;
  // Any value but 0, which stands for no feedback received yet. With nothing sent since, the
  // connection looks like one that just receives.
  peer.time_last_feedback_recv() = 1;
  peer.packets_sent_since_feedback() = 0;
  Later(1000);
  uint16_t sn = 0;
  auto receive = [&] {
    PacketPtr p = Data(100, 0, ++sn);
    ReceiveOnSocket(*p);
  };
  // One data packet is not enough for an answer, so the baseline is taken after it.
  receive();
  const uint64_t after_first = c.sent_total_packets();
  receive();
  EXPECT_EQ(c.sent_total_packets(), after_first + 1) << "the second data packet is answered";
  // More than enough packets for another answer, so from here on only the 100 ms interval holds it
  // back.
  receive();
  receive();
  Later(99);
  receive();
  EXPECT_EQ(c.sent_total_packets(), after_first + 1) << "not again within 100 ms";
  // Completes the 100 ms since the last answer. The two packets that follow bring one answer
  // between them, not one each.
  Later(1);
  receive();
  receive();
  EXPECT_EQ(c.sent_total_packets(), after_first + 2);
}

TEST_F(ReceiveTest, FeedbackRequestOfAFeedbackPacketIsAnswered) {
  BrevantoConnection& c = MakeUsableConnection();
  // Here the request flag alone triggers the answer: no data packet has come in and no interval
  // has to pass.
  PacketPtr p = Feedback(5);
  p->SetFlags(p->GetFlags() | Packet::FEEDBACK_REQUEST_PACKET);
  const uint64_t before = c.sent_total_packets();
  Receive(*p);
  EXPECT_EQ(c.sent_total_packets(), before + 1);
}

// ---- Feedback parsing.

TEST_F(ReceiveTest, FeedbackNamesTheRemoteIdAndANewIdRestartsDtls) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  {
    LogCapture log;
    // One byte short of the block, so the whole packet is refused: neither the remote id nor the
    // feedback time changes.
    PacketPtr short_one = Feedback(5, 1, 1, 25);
    Receive(*short_one);
    EXPECT_TRUE(log.Contains("Received feedback packet with invalid payload length 25, expected at least 26"));
    EXPECT_EQ(c.RemoteId(), 0);
    EXPECT_EQ(c.time_last_feedback_recv(), 0u);
  }
  {
    LogCapture log;
    PacketPtr first = Feedback(5);
    Receive(*first);
    // Runs what the packet queued, so that the check for no restart does not pass merely because
    // the restart is still waiting.
    Drain(thread_);
    EXPECT_EQ(c.RemoteId(), 5);
    EXPECT_EQ(c.RemotePortId(), 77u);
    EXPECT_EQ(c.remote_rtt(), 40);
    EXPECT_NE(c.time_last_feedback_recv(), 0u);
    EXPECT_FALSE(log.Contains("Restarting all DTLS sessions")) << "the first id restarts nothing";
  }
  // An id of 0 names no connection. It must neither replace the 5 nor count as a new id, and the
  // repeated 5 must not be signalled again.
  PacketPtr zero = Feedback(0);
  Receive(*zero);
  PacketPtr same = Feedback(5);
  Receive(*same);
  EXPECT_EQ(c.RemoteId(), 5);
  EXPECT_EQ(spy.remote_ids, (std::vector<uint8_t>{5}));
  {
    LogCapture log;
    // A different id after a known one means the far end is now another connection, so the old
    // DTLS sessions are of no use and the channel is told.
    PacketPtr other = Feedback(8);
    Receive(*other);
    Drain(thread_);
    EXPECT_TRUE(log.Contains("Restarting all DTLS sessions"));
  }
  EXPECT_EQ(spy.remote_ids, (std::vector<uint8_t>{5, 8}));
}

TEST_F(ReceiveTest, FeedbackEncryptionModes) {
  BrevantoConnection& c = MakeUsableConnection();
  struct Case {
    uint8_t mode, observed;
    const char* log;
    bool answered;
  };
  // Valid values are 0 and 1. The rows share one connection, so the mode 2 row also shows that the
  // mode stored by the row before it survives.
  const std::vector<Case> cases = {
      {1, 1, nullptr, false},
      {2, 1, "Ignoring invalid encryption mode 2", false},
      {1, 3, "Ignoring invalid observed encryption mode 3", false},
      {1, 0, nullptr, true},  // the peer sees us unencrypted: tell it at once
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.mode) + "/" + std::to_string(row.observed));
    LogCapture log;
    const uint64_t before = c.sent_total_packets();
    PacketPtr p = Feedback(5, row.mode, row.observed);
    Receive(*p);
    if (row.log) {
      EXPECT_TRUE(log.Contains(row.log));
    }
    EXPECT_EQ(c.sent_total_packets() - before, row.answered ? 1u : 0u);
    EXPECT_EQ(Peer().remote_encryption_mode(), CricketConnectionWrapper::ENCRYPTED) << "invalid modes are kept out";
  }
}

// ---- In-band messages.

TEST_F(ReceiveTest, OtherInBandTypesGoToTheChannel) {
  BrevantoConnection& c = MakeUsableConnection();
  ChannelSpy spy(c);
  // Types the connection does not handle itself. They reach the channel in order of arrival, and
  // each also reports its connection sequence number, hence 3 below.
  for (uint16_t type : {3, 42, 5}) {
    PacketPtr p = InBand(type, 30);
    Receive(*p);
  }
  EXPECT_EQ(spy.in_band, (std::vector<uint16_t>{3, 42, 5}));
  EXPECT_EQ(spy.read, 0) << "in-band messages are no data";
  EXPECT_EQ(spy.last_conn_sn, 3);
}

TEST_F(ReceiveTest, LockedBandwidthRepeatsUntilEchoed) {
  BrevantoConnection& c = MakeUsableConnection();
  // The first value limits receiving, the second sending. The message to the peer carries the
  // receive limit, so that is the number its echo must match.
  c.SetLockedBps(2000000, 1000000);
  EXPECT_EQ(c.GetRateLimitRecvBps(), 2000000u);
  EXPECT_EQ(c.GetRateLimitSendBps(), 1000000u);
  // Counts the messages sent during one drain. The capture is new on each call, so earlier ones
  // are not counted again.
  auto sends = [&] {
    LogCapture log;
    Drain(thread_);
    return log.Count("Sending locked bw message for 2000000");
  };
  EXPECT_EQ(sends(), 1u);
  Later(5000);
  EXPECT_EQ(sends(), 1u) << "repeated after 5 s";

  PacketPtr other = InBand(Packet::LOCKED_BANDWIDTH_MESSAGE, 26);
  // An echo of 1000 does not match 2000000, so the peer has not yet taken over the value and the
  // message must go on.
  other->SetFeedbackBandwidth(1000);
  Receive(*other);
  Later(5000);
  EXPECT_EQ(sends(), 1u) << "another value keeps the repetition";

  LogCapture log;
  PacketPtr echo = InBand(Packet::LOCKED_BANDWIDTH_MESSAGE, 26);
  echo->SetFeedbackBandwidth(2000000);
  Receive(*echo);
  EXPECT_TRUE(log.Contains("Got matching locked bw of 2000000, stopping messaging"));
  // Twice the repeat interval, so a repetition that was still scheduled would show up.
  Later(10000);
  EXPECT_EQ(sends(), 0u);
}

TEST_F(ReceiveTest, UnackedProbeNeedsAHundredMsSinceTheLastFeedback) {
  BrevantoConnection& c = MakeUsableConnection();
  // Starts the interval, and the counter is read after it so that this packet is not included.
  c.SendFeedbackPacket(false);
  const uint64_t before = c.sent_total_packets();
  Later(60);
  c.MaybeSendUnackedProbe();
  EXPECT_EQ(c.sent_total_packets(), before);
  // 60 + 40 reaches exactly 100 ms, and the limit itself is enough for the probe.
  Later(40);
  c.MaybeSendUnackedProbe();
  EXPECT_EQ(c.sent_total_packets(), before + 1);
}

}  // namespace
}  // namespace brevanto
