// The tunnel connection's MTU on fake sockets and the fake clock: the measurement's start and
// result, the steps down after oversize sends, the in-band MTU messages it sends (seen plain
// at the server end) and its answers to the peer's.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rtc_base/socket.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection_test_support.h"
#include "webrtc/mtu_detect_request_manager.h"

namespace brevanto {
namespace {

using brevanto_test::Drain;
using brevanto_test::LogCapture;
using brevanto_test::PacketPtr;

// Records the requests the connections start and stop.
class RecordingManager : public MtuDetectRequestManager {
 public:
  struct Started {
    MtuResponseHandler* handler;
    rtc::IPAddress target;
    int port;
    rtc::IPAddress local;
    int family;
    std::string binding;
  };
  // Nothing is measured here and the handler is not called back, so a test that needs a result
  // passes it to OnMtuResult itself.
  void StartMtuRequest(MtuResponseHandler* handler, const rtc::IPAddress& target, int port,
                       const rtc::IPAddress& local, int family, const std::string& binding) override {
    started.push_back({handler, target, port, local, family, binding});
  }
  std::vector<Started> started;
};

// An in-band MTU message as the server end sees it. The type travels in the packet's flow sequence
// number and the size is its payload length. The types used here are 33 MTU_PROBE, 34
// MTU_RESPONSE, 35 MTU_DECISION and 36 MTU_UPDATE.
struct MtuMessage {
  uint16_t type;
  size_t size;
  bool operator==(const MtuMessage& o) const { return type == o.type && size == o.size; }
};

// Lets gtest print the fields when a comparison fails. It has to stay in MtuMessage's namespace to
// be found by argument lookup.
std::ostream& operator<<(std::ostream& os, const MtuMessage& m) { return os << "{" << m.type << ", " << m.size << "}"; }

// Tests either take OpenConnection, whose gate still waits for a result, or MakeUsableConnection,
// which can already send. They then push sizes in through OnMtuResult or ReceiveMtu and read what
// went out with TakeSent.
class ConnectionMtuTest : public brevanto_test::BrevantoConnectionTest {
 protected:
  // The manager pointer is static, shared by all connections, so it is set before a test makes one
  // and must be cleared before manager_ dies.
  ConnectionMtuTest() { BrevantoConnection::SetMtuRequestManager(&manager_); }
  // The connection stops its request with the manager, which goes before the base fixture.
  ~ConnectionMtuTest() override {
    // Members of this class are destroyed before the base fixture, so leaving conn_ to the base
    // would let it reach a dead manager_. The pointer is cleared after the connection is gone, and
    // the drain then runs what the teardown queued.
    if (conn_) conn_->Destroy(true);
    conn_.reset();
    BrevantoConnection::SetMtuRequestManager(nullptr);
    Drain(thread_);
  }

  // Every socket checked and its DTLS session open; the MTU gate is still closed.
  BrevantoConnection& OpenConnection() {
    BrevantoConnection& c = MakeConnection();
    // A ping response marks the socket as checked. The pump then runs the thread until the DTLS
    // handshake is through and the connection calls the socket ready.
    for (auto* socket : port_.made) {
      socket->ReceivedPingResponse(5, "");
      EXPECT_TRUE(brevanto_test::PumpFor(thread_, [&] { return c.ConnIsReady(socket); }));
    }
    return c;
  }

  // The MTU messages the server end read in the clear, oldest first; taken once.
  std::vector<MtuMessage> TakeSent() {
    // Sends may still be queued on the thread, so they are run before the server's list is read.
    Drain(thread_);
    std::vector<MtuMessage> messages;
    // Reads the peer of the first socket; a message sent over another socket would not show up
    // here.
    auto& packets = PeerOf(port_.made.at(0)).spy->packets;
    for (size_t i = taken_; i < packets.size(); ++i) {
      // Packets that came out of DTLS are ordinary tunnel traffic. MTU messages go in the clear,
      // so skipping the others leaves just these.
      if (packets[i].decrypted) continue;
      PacketPtr p(Packet::Create(4096));
      const auto* bytes = reinterpret_cast<const uint8_t*>(packets[i].bytes.data());
      // The flags may be read only once CopyFrom has accepted the bytes; a failed copy ends the
      // test of the condition there.
      if (!p->CopyFrom(bytes, packets[i].bytes.size()) || !(p->GetFlags() & Packet::MESSAGING_PACKET)) continue;
      messages.push_back({p->GetFlowSequenceNumber(), p->GetPayloadLength()});
    }
    // Moves past skipped packets as well, so calling TakeSent and ignoring its result discards all
    // that was sent up to then.
    taken_ = packets.size();
    return messages;
  }

  // The peer's in-band MTU message of `type` with `size` payload bytes, as DTLS hands it over
  // (plain ones outside the accepted sizes never get this far).
  void ReceiveMtu(uint16_t type, size_t size) {
    PacketPtr p = brevanto_test::MakePacket(0, size, Packet::MESSAGING_PACKET);
    p->SetFlowSequenceNumber(type);
    // The checksum covers the header, so it is computed after the type has been set; the other way
    // round the packet would be dropped as invalid.
    p->ComputeBrevantoChecksum();
    conn_->OnPacketReceived(reinterpret_cast<const char*>(p->GetPacketData()), p->GetLength(), true);
  }

  brevanto_test::GroupConnection* Socket() { return port_.made.at(0); }

  RecordingManager manager_;
  // Index of the first packet TakeSent has not looked at. A test that drops its connection and
  // makes another sets it back to 0, or the new server end's first packets would be skipped.
  size_t taken_ = 0;
};

TEST_F(ConnectionMtuTest, DtlsOpenStartsOneMeasurementTowardsTheServerOnPort80) {
  BrevantoConnection& c = OpenConnection();
  // OpenConnection opens DTLS on all the sockets made, yet a single request may result.
  ASSERT_EQ(manager_.started.size(), 1u);
  const RecordingManager::Started& s = manager_.started[0];
  EXPECT_EQ(s.handler, static_cast<MtuResponseHandler*>(&c));
  EXPECT_EQ(s.target, c.remote_candidate().address().ipaddr());
  EXPECT_EQ(s.port, 80);
  EXPECT_EQ(s.local, bnetwork_->GetBestIP());
  EXPECT_EQ(s.family, AF_INET);
  EXPECT_EQ(s.binding, "net0");
  // The recording manager gives no result, so the measurement counts as started while the gate
  // stays shut.
  EXPECT_TRUE(c.mtu_detect_started());
  EXPECT_FALSE(c.mtu_gate_open());
}

TEST_F(ConnectionMtuTest, WithoutAManagerNothingIsMeasuredAndTheSettleTimeoutOpensTheGate) {
  // Undoes the fixture's constructor, and must come before DTLS opens because that is when the
  // measurement would start.
  BrevantoConnection::SetMtuRequestManager(nullptr);
  LogCapture log;
  BrevantoConnection& c = OpenConnection();
  EXPECT_TRUE(log.Contains("MTU Request Manager is NULL, not able to start MTU request"));
  // With no result to wait for, 2000 ms open the gate on the default of 1300. The MTU stays
  // undecided, so a later result or peer message can still set it.
  Advance(2000);
  EXPECT_TRUE(c.mtu_gate_open());
  EXPECT_EQ(c.unencrypted_mtu(), 1300u);
  EXPECT_FALSE(c.mtu_decided());
}

TEST_F(ConnectionMtuTest, MeasuredResultsAboveAndAtTheFloor) {
  // For 1400 the unencrypted MTU is 1400 - 48 = 1352 and the effective one 1352 - 37 = 1315. A
  // measured 1280 counts as a failure and leaves the default, 1300 - 37 = 1263. For 9000, 8952 is
  // capped at 1500, and its announcement would need 1548 bytes on a 1500-byte network, so none
  // goes out.
  struct Case {
    size_t measured;
    bool decided;
    size_t unencrypted;
    size_t effective;
    bool announced;
  };
  // The path MTU less the outer IPv4 and UDP headers and the tunnel header (48 bytes), then
  // DTLS's 37; MTU messages carry at most 1500, which the test network's own 1500 bytes cannot
  // carry with those headers.
  for (const Case& row : std::vector<Case>{{1500, true, 1452, 1415, true},
                                           {1400, true, 1352, 1315, true},
                                           {1281, true, 1233, 1196, true},
                                           {1280, false, 1300, 1263, false},
                                           {9000, true, 1500, 1463, false}}) {
    SCOPED_TRACE(row.measured);
    BrevantoConnection& c = OpenConnection();
    // Discards what opening the connection sent, so that the comparison below sees the
    // announcement alone.
    TakeSent();
    LogCapture log;
    c.OnMtuResult(row.measured);
    EXPECT_EQ(c.mtu_decided(), row.decided);
    EXPECT_EQ(c.mtu_gate_open(), row.decided);
    EXPECT_EQ(c.unencrypted_mtu(), row.unencrypted);
    EXPECT_EQ(c.mtu(), row.effective);
    const std::vector<MtuMessage> expected =
        row.announced ? std::vector<MtuMessage>{{35, row.unencrypted}} : std::vector<MtuMessage>{};
    EXPECT_EQ(TakeSent(), expected);
    EXPECT_EQ(log.Contains("Failed to detect MTU for "), !row.decided);
    EXPECT_EQ(c.WasConnected(), row.decided) << "a decided MTU makes the connection ready";
    DropConnection();
    taken_ = 0;
  }
}

TEST_F(ConnectionMtuTest, DecreaseStepsDownByTwentyAndStopsAt548) {
  BrevantoConnection& c = MakeUsableConnection();
  TakeSent();
  std::vector<size_t> steps;
  // Bounded: (1300 - 548) / 20 steps reach the floor; the rest only log.
  for (int i = 0; i < 45; ++i) {
    // Step 37 gives 1300 - 740 = 560 and step 38 would give 540, so it stops at 548. The remaining
    // 7 calls change nothing and send nothing, which leaves 38 updates from 45 calls.
    c.DecreaseMtu();
    steps.push_back(c.unencrypted_mtu());
  }
  EXPECT_EQ(steps.front(), 1280u);
  EXPECT_EQ(steps[36], 560u);
  EXPECT_EQ(steps[37], 548u) << "the last step is clamped to what the peer accepts";
  EXPECT_EQ(steps.back(), 548u);
  const std::vector<MtuMessage> sent = TakeSent();
  ASSERT_EQ(sent.size(), 38u) << "one MTU_UPDATE per step, none at the floor";
  EXPECT_EQ(sent.back(), (MtuMessage{36, 548}));

  LogCapture log;
  c.DecreaseMtu();
  EXPECT_TRUE(log.Contains("MTU already at minimum size of 548, not decreasing further"));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ConnectionMtuTest, OversizeSendStepsTheMtuDownAndAnnouncesIt) {
  BrevantoConnection& c = MakeUsableConnection();
  TakeSent();
  // Scripted after TakeSent has run the queue, so that the failure meets the data packet and not
  // an earlier send. The update that follows gets through.
  Socket()->ScriptSend(-1, EMSGSIZE);
  PacketRef packet = SharedDataPacket(1, 900);
  c.SendPacket(packet.get(), true);
  EXPECT_EQ(c.unencrypted_mtu(), 1280u);
  // The effective MTU follows the unencrypted one: 1280 - 37.
  EXPECT_EQ(c.mtu(), 1243u);
  EXPECT_EQ(TakeSent(), (std::vector<MtuMessage>{{36, 1280}}));
}

TEST_F(ConnectionMtuTest, ARefusalForSizeFoundAtABatchFlushStepsTheMtuDownForDataPacketsOnly) {
  BrevantoConnection& c = MakeUsableConnection();
  // Each send succeeds (queued); the socket's flush then refuses the datagram for its size.
  for (bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "an MTU probe" : "a data packet");
    TakeSent();
    if (probe) {
      c.SendMtuDiscoveryPacket(0, 34, 1000, false);
    } else {
      PacketRef packet = SharedDataPacket(1, 900);
      c.SendPacket(packet.get(), true);
    }
    ASSERT_FALSE(Socket()->sent_packet_ids().empty());
    // Takes the probe itself out of the way, so that what is read after the refusal can only be an
    // announcement caused by it.
    TakeSent();
    LogCapture log;
    const size_t before = c.mtu();
    // Reports the failure by packet id, long after the send call returned success; the connection
    // has to tell from the id whether it was a probe.
    Socket()->OnSendResult(Socket()->sent_packet_ids().back(), EMSGSIZE);
    EXPECT_EQ(c.mtu(), probe ? before : 1243u) << "before " << before;
    EXPECT_EQ(log.Contains("is too large, decreasing MTU"), !probe);
    const std::vector<MtuMessage> announced = probe ? std::vector<MtuMessage>() : std::vector<MtuMessage>{{36, 1280}};
    EXPECT_EQ(TakeSent(), announced);
  }
}

TEST_F(ConnectionMtuTest, MessageAboveTheNetworkMtuLessHeadersIsNotSent) {
  MakeUsableConnection();
  TakeSent();
  // The limit is the network MTU less 48 bytes of headers: 1452 for 1500 and 952 for 1000. Both
  // sides of each limit are tried, and the limit itself still passes.
  struct Case {
    uint64_t network_mtu;
    size_t size;
    bool sent;
  };
  for (const Case& row : std::vector<Case>{{1500, 1452, true}, {1500, 1453, false}, {1000, 953, false},
                                           {1000, 952, true}}) {
    SCOPED_TRACE(std::to_string(row.network_mtu) + "/" + std::to_string(row.size));
    // Changed under a live connection, so the check has to read the network's present value and
    // not one kept from the start.
    bnetwork_->mtu = row.network_mtu;
    LogCapture log;
    conn_->SendMtuDiscoveryPacket(0, 34, row.size, false);
    EXPECT_EQ(TakeSent().size(), row.sent ? 1u : 0u);
    EXPECT_EQ(log.Contains("is greater than network MTU of " + std::to_string(row.network_mtu - 48)), !row.sent);
  }
}

TEST_F(ConnectionMtuTest, FailedMessageSendIsRetriedEvery500MsUnlessTooLong) {
  struct Case {
    int error;
    bool retried;
  };
  // ENOBUFS can pass, so the same message is worth another try. EMSGSIZE would fail again at the
  // same size, so that message is given up.
  for (const Case& row : std::vector<Case>{{ENOBUFS, true}, {EMSGSIZE, false}}) {
    SCOPED_TRACE(row.error);
    MakeUsableConnection();
    TakeSent();
    Socket()->ScriptSend(-1, row.error);
    LogCapture log;
    conn_->SendMtuDiscoveryPacket(0, 36, 1000, false);
    EXPECT_TRUE(log.Contains("Failed to write mtu discovery packet, error = "));
    // One millisecond short of the retry; the next Advance reaches 500 and the message appears
    // with its type and size unchanged.
    Advance(499);
    EXPECT_TRUE(TakeSent().empty());
    Advance(1);
    const std::vector<MtuMessage> expected =
        row.retried ? std::vector<MtuMessage>{{36, 1000}} : std::vector<MtuMessage>{};
    EXPECT_EQ(TakeSent(), expected);
    DropConnection();
    taken_ = 0;
  }
}

TEST_F(ConnectionMtuTest, InBandMessagesFollowTheRangeAndAdoptionRules) {
  struct Case {
    const char* name;
    // All rows use 1300, the default, so an undecided connection has it without further setup.
    size_t own;      // unencrypted MTU before the message
    bool decided;    // MTU decided before the message
    uint16_t type;
    size_t length;
    size_t after;
    // What the connection sends back. It is empty where the message is ignored or adopted without
    // a reply, and also for the response of 1500, whose decision would not fit the network with
    // its headers.
    std::vector<MtuMessage> answer;
    const char* log;
  };
  // The accepted range is 548 to 1500, both included. Once decided, a response below the own MTU
  // is ignored and an equal one is confirmed with a decision; a smaller decision is answered with
  // the own size. An update is adopted even when it lowers a decided MTU.
  const std::vector<Case> cases = {
      {"probe answered with its size", 1300, true, 33, 900, 1300, {{34, 900}}, "Received a MTU_PROBE of size 900"},
      {"response below range", 1300, false, 34, 547, 1300, {}, "Rejecting MTU_RESPONSE with out-of-range size 547"},
      {"response above range", 1300, false, 34, 1501, 1300, {}, "Rejecting MTU_RESPONSE with out-of-range size 1501"},
      {"response at floor while undecided", 1300, false, 34, 548, 548, {{35, 548}}, "Received a MTU_RESPONSE of size 548"},
      {"response at ceiling", 1300, true, 34, 1500, 1500, {}, "Received a MTU_RESPONSE of size 1500"},
      {"smaller response once decided", 1300, true, 34, 1200, 1300, {}, "Received a MTU_RESPONSE of size 1200"},
      {"equal response once decided", 1300, true, 34, 1300, 1300, {{35, 1300}}, "Received a MTU_RESPONSE of size 1300"},
      {"decision out of range", 1300, true, 35, 1501, 1300, {}, "Rejecting MTU_DECISION with out-of-range size 1501"},
      {"smaller decision", 1300, true, 35, 1000, 1300, {{34, 1300}}, "Sending a new MTU response for 1300"},
      {"equal decision", 1300, true, 35, 1300, 1300, {}, "Received a MTU_DECISION of size 1300"},
      {"larger decision", 1300, true, 35, 1400, 1300, {}, "Received a MTU_DECISION of size 1400"},
      {"larger decision while undecided", 1300, false, 35, 1400, 1400, {}, "Received a MTU_DECISION of size 1400"},
      {"update adopted", 1300, true, 36, 700, 700, {}, "Received a MTU_UPDATE of size 700"},
      {"update out of range", 1300, true, 36, 547, 1300, {}, "Rejecting MTU_UPDATE with out-of-range size 547"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    BrevantoConnection& c = MakeUsableConnection();
    // OnMtuResult takes the path MTU with headers: 1300 + 48 = 1348, which lies above the 1280
    // floor and so counts as a decision for 1300.
    if (row.decided) c.OnMtuResult(row.own + 48);
    // Drops the decision message that OnMtuResult has just sent, which would otherwise be taken
    // for the answer.
    TakeSent();
    LogCapture log;
    ReceiveMtu(row.type, row.length);
    EXPECT_EQ(c.unencrypted_mtu(), row.after);
    EXPECT_EQ(TakeSent(), row.answer);
    EXPECT_TRUE(log.Contains(row.log));
    DropConnection();
    taken_ = 0;
  }
}

TEST_F(ConnectionMtuTest, AdoptedResponseOpensTheGate) {
  BrevantoConnection& c = OpenConnection();
  ASSERT_FALSE(c.mtu_gate_open());
  // The peer's response does the work of a measured result: no OnMtuResult is called, yet the MTU
  // is decided and the connection becomes ready. The effective MTU is 1400 - 37 = 1363.
  ReceiveMtu(34, 1400);
  EXPECT_TRUE(c.mtu_gate_open());
  EXPECT_TRUE(c.mtu_decided());
  EXPECT_EQ(c.mtu(), 1363u);
  EXPECT_TRUE(c.WasConnected());
}

class TcpConnectionMtuTest : public brevanto_test::BrevantoTcpConnectionTest {};

TEST_F(TcpConnectionMtuTest, TcpConnectionNeverMeasuresAndItsGateIsOpen) {
  // This fixture does not derive from ConnectionMtuTest, so the test installs its own manager and
  // has to remove it again.
  RecordingManager manager;
  BrevantoConnection::SetMtuRequestManager(&manager);
  BrevantoConnection& c = MakeConnection();
  EXPECT_TRUE(c.mtu_gate_open());
  // Asks for a measurement outright, so the empty list shows that the TCP connection refuses it
  // and not merely that nobody asked.
  c.DetectMtu(0);
  EXPECT_TRUE(manager.started.empty());
  EXPECT_FALSE(c.mtu_detect_started());
  // The static pointer must not outlive the local manager. The checks above are EXPECTs, so a
  // failing one still gets here.
  BrevantoConnection::SetMtuRequestManager(nullptr);
}

}  // namespace
}  // namespace brevanto
