// The client peer link's heartbeats and its candidate addresses: the heartbeat schedule, the
// answer time-out and the close after three misses; moving through candidates on time-outs
// and failures, and the one close report at the end.

#include "networksharing/keys.h"
#include "tests/networksharing/share_link_fixture.h"

namespace networksharing {
namespace share_link_test {
namespace {

class ShareLinkLivenessTest : public ShareLinkFixture {
 protected:
  // A loopback port on which nothing listens.
  rtc::SocketAddress RefusingAddress() {
    std::unique_ptr<rtc::Socket> socket(thread_.socketserver()->CreateSocket(AF_INET, SOCK_STREAM));
    socket->Bind(rtc::SocketAddress("127.0.0.1", 0));
    return socket->GetLocalAddress();
  }

  static NetworkShareData ShareAt(const rtc::SocketAddress& address) {
    NetworkShareData share;
    share.uuid = kHostUuid;
    share.addresses.push_back(address.ipaddr());
    share.port = address.port();
    return share;
  }

  uint16_t LastHeartbeatSequence() const {
    uint16_t sequence = 0xFFFF;
    for (const auto& packet : host_->packets()) {
      bool reply = true;
      const ConnectionPacketReader reader(packet.bytes.data(), static_cast<uint16_t>(packet.bytes.size()));
      if (packet.message == Msg::HEARTBEAT && reader.readBool(Type::HEARTBEAT_IS_REPLY, reply) && !reply) {
        reader.readUInt16(Type::HEARTBEAT_SEQUENCE, sequence);
      }
    }
    return sequence;
  }
};

TEST_F(ShareLinkLivenessTest, UnansweredHeartbeatsFollowTheScheduleAndTheThirdMissCloses) {
  Host::Script script = HostScript();
  script.answerHeartbeats = false;
  StartHost(script);
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  Advance(30000);
  EXPECT_EQ(HeartbeatsSent(), 0u) << "no heartbeats until the controller wants them";

  link_->enableHeartbeats(true);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(HeartbeatsSent(), 1u) << "one at once";
  EXPECT_EQ(LastHeartbeatSequence(), 0);
  Advance(1999);
  EXPECT_EQ(log_.Count("consecutive heartbeats"), 0u);
  Advance(1);
  EXPECT_EQ(log_.Count("heartbeat timeout, missed 1 consecutive"), 1u);
  // The next heartbeat keeps the idle time chosen when the first went out.
  Advance(12999);
  EXPECT_EQ(HeartbeatsSent(), 1u);
  Advance(1);
  EXPECT_EQ(HeartbeatsSent(), 2u);
  EXPECT_EQ(LastHeartbeatSequence(), 1);
  Advance(2000);
  EXPECT_EQ(log_.Count("heartbeat timeout, missed 2 consecutive"), 1u);
  // While misses are counted, heartbeats follow 5000 ms apart.
  Advance(2999);
  EXPECT_EQ(HeartbeatsSent(), 2u);
  Advance(1);
  EXPECT_EQ(HeartbeatsSent(), 3u);
  Advance(1999);
  EXPECT_TRUE(link_->isConnected());
  EXPECT_TRUE(events_.linkClosed.empty());
  Advance(1);
  EXPECT_FALSE(link_->isConnected());
  EXPECT_EQ(log_.Count("missed 3 consecutive heartbeats, closing"), 1u);
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::socketError), 1u);
  EXPECT_EQ(events_.errors.back().first, brevanto::NETWORK_ERROR);
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{false});
}

TEST_F(ShareLinkLivenessTest, AnsweredHeartbeatsKeepTheLinkAndAnswersEchoTheSequence) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  link_->enableHeartbeats(true);
  ASSERT_TRUE(Sync());
  Advance(60000);
  EXPECT_EQ(HeartbeatsSent(), 5u) << "at 0, 15, 30, 45 and 60 seconds";
  EXPECT_TRUE(link_->isConnected());
  EXPECT_EQ(log_.Count("heartbeat timeout"), 0u);

  struct Case {
    const char* what;
    bool withSequence;
    uint16_t sequence;
    uint16_t answered;
  };
  for (const Case& c : std::vector<Case>{{"no entries", false, 0, 0}, {"sequence 77", true, 77, 77}}) {
    ConnectionPacketBuilder beat = HostPacket(Msg::HEARTBEAT);
    if (c.withSequence) beat.addUInt16(Type::HEARTBEAT_SEQUENCE, c.sequence);
    const size_t before = host_->count(Msg::HEARTBEAT);
    ASSERT_TRUE(host_->send(beat));
    ASSERT_TRUE(Pump([&] { return host_->count(Msg::HEARTBEAT) > before; })) << c.what;
    const Host::Received* answer = host_->last(Msg::HEARTBEAT);
    const ConnectionPacketReader reader(answer->bytes.data(), static_cast<uint16_t>(answer->bytes.size()));
    bool reply = false;
    uint16_t sequence = 1;
    EXPECT_TRUE(reader.readBool(Type::HEARTBEAT_IS_REPLY, reply) && reply) << c.what;
    EXPECT_TRUE(reader.readUInt16(Type::HEARTBEAT_SEQUENCE, sequence)) << c.what;
    EXPECT_EQ(sequence, c.answered) << c.what;
  }
}

TEST_F(ShareLinkLivenessTest, AnyAnswerResetsTheMissedCount) {
  Host::Script script = HostScript();
  script.answerHeartbeats = false;
  StartHost(script);
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  link_->enableHeartbeats(true);
  ASSERT_TRUE(Sync());
  Advance(2000);
  ASSERT_EQ(log_.Count("missed 1 consecutive"), 1u);
  ConnectionPacketBuilder answer = HostPacket(Msg::HEARTBEAT);
  answer.addBool(Type::HEARTBEAT_IS_REPLY, true);
  answer.addUInt16(Type::HEARTBEAT_SEQUENCE, 999);
  ASSERT_TRUE(host_->send(answer));
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(log_.Contains(" received heartbeat response, resetting missed heartbeats"));
  // The count started again: the miss at 17 seconds is the first (without the reset, the
  // third would have closed the link at 22 seconds).
  Advance(21000);
  EXPECT_EQ(log_.Count("missed 1 consecutive"), 2u);
  EXPECT_EQ(log_.Count("missed 2 consecutive"), 0u);
  EXPECT_TRUE(link_->isConnected());
  EXPECT_EQ(log_.Count("closing"), 0u);
}

TEST_F(ShareLinkLivenessTest, PacketTheSocketRefusesArmsNoTimer) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  // A host that stops reading: large identities fill the kernel's buffers until the socket
  // refuses a packet.
  host_->setReading(false);
  UserData large = localUser_;
  large.teams.assign(1, std::string(60000, 't'));
  for (int i = 0; i < 2000 && !log_.Contains(" failed to send USER_DATA"); ++i) {
    large.displayName = std::to_string(i);
    link_->updateLocalUserData(large);
  }
  ASSERT_TRUE(log_.Contains(" failed to send USER_DATA"));
  link_->sendPairRequest();
  EXPECT_TRUE(log_.Contains(" failed to send REQUEST_AUTH"));
  EXPECT_FALSE(thread_.HasPending(link_.get(), ShareConnection::MSG_AUTH_TIMEOUT)) << "nothing went out, nothing to wait for";
  EXPECT_FALSE(thread_.HasPending(link_.get(), ShareConnection::MSG_SEND_FFVC_ZTHJTKJ));
  link_->sendPairRequest();
  EXPECT_EQ(log_.Count(" already requested auth"), 0u) << "a refused request may be made again";
}

TEST_F(ShareLinkLivenessTest, ConnectTimeOutMovesToTheNextCandidate) {
  StartHost();
  Host second(&thread_, rtc::SocketAddress("127.0.0.1", 0), HostScript());
  MakeLink(ShareOf(*host_));
  link_->connect();
  // A second descriptor of the same host over another network, while the first dial is in flight.
  NetworkShareData other = ShareAt(second.address());
  link_->updateNetworkShareData(other, LoopbackNetwork("other"));
  // The time-out runs before the loop sees the first connection complete.
  clock_.AdvanceTimeMillis(ShareConnectionClient::kConnectTimeoutMs);
  thread_.ProcessMessages(0);
  EXPECT_EQ(log_.Count(" connect timeout"), 1u);
  EXPECT_EQ(log_.Count(" trying next address"), 1u);
  ASSERT_TRUE(Pump([&] { return second.count(Msg::USER_DATA) == 1; }));
  ASSERT_TRUE(Pump([&] { return link_->getPeerStatus() == ShareConnection::unauthenticated; }));
  EXPECT_EQ(link_->getPeerNetworkData().guid, "other");
  EXPECT_TRUE(events_.linkClosed.empty());
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::socketError), 0u);
  EXPECT_EQ(host_->count(Msg::USER_DATA), 0u);
}

TEST_F(ShareLinkLivenessTest, LastFailedCandidateRaisesOneClose) {
  MakeLink(ShareAt(RefusingAddress()));
  link_->connect();
  link_->updateNetworkShareData(ShareAt(RefusingAddress()), LoopbackNetwork("other"));
  ASSERT_TRUE(Pump([&] { return !events_.linkClosed.empty(); }));
  ASSERT_TRUE(Pump([&] { return thread_.empty(); }));
  EXPECT_EQ(log_.Count(" trying next address"), 1u);
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{false});
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::socketError), 1u);
  EXPECT_FALSE(link_->isConnected());
}

TEST_F(ShareLinkLivenessTest, DialThatFailsAtOnceMovesOnAndTheLastEndsTheLink) {
  StartHost();
  // A link-local address without its interface cannot even be dialled.
  NetworkShareData unreachable = ShareOf(*host_);
  rtc::IPFromString("fe80::1", &unreachable.addresses[0]);
  MakeLink(unreachable);
  link_->connect();
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::connectError), 1u);
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{false}) << "no candidate left: the link ends";
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::socketError), 0u);

  // Refused, then not dialable, then the host: the link moves on to the host.
  events_.linkClosed.clear();
  MakeLink(ShareAt(RefusingAddress()));
  link_->connect();
  link_->updateNetworkShareData(unreachable, LoopbackNetwork("other"));
  link_->updateNetworkShareData(ShareOf(*host_), LoopbackNetwork("third"));
  ASSERT_TRUE(Pump([&] { return link_->isConnected(); }));
  EXPECT_EQ(link_->getPeerNetworkData().guid, "third");
  EXPECT_TRUE(events_.linkClosed.empty());
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::connectError), 2u);
}

TEST_F(ShareLinkLivenessTest, HostClosingAndLostNetworkEndTheLinkOnceWithTheirCause) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  host_->closeConnection();
  ASSERT_TRUE(Pump([&] { return !events_.linkClosed.empty(); }));
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{false});

  events_.linkClosed.clear();
  link_->connect();
  ASSERT_TRUE(Pump([&] { return host_->connections() == 2 && link_->isConnected(); }));
  link_->peerNetworkRemoved();
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{true}) << "this device's network went away";
  EXPECT_FALSE(link_->isConnected());
}

TEST_F(ShareLinkLivenessTest, InterfaceThatCannotBeBoundLeavesTheLinkDisconnectedWithoutReport) {
  StartHost();
  brevanto::NetworkData network = LoopbackNetwork();
  network.description = "nosuchif0";
  MakeLink(ShareOf(*host_), {}, network);
  link_->connect();
  EXPECT_TRUE(log_.Contains(" failed to bind to nosuchif0"));
  EXPECT_FALSE(link_->getConnectionPacketSocketState().has_value());
  EXPECT_TRUE(events_.errors.empty());
  EXPECT_TRUE(events_.linkClosed.empty());
  EXPECT_FALSE(thread_.HasPending(link_.get(), ShareConnectionClient::MSG_CONNECT_TIMEOUT));
}

}  // namespace
}  // namespace share_link_test
}  // namespace networksharing
