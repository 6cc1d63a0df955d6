// The bonding channel's server candidates, protocol order and stages, the rules that decide
// which connections a port gets, and the pruning and retry rules of the full state update.
#include <gtest/gtest.h>

#include <algorithm>

#include "settings/stat_keys.h"
#include "support/log_capture.h"
#include "webrtc/transport_channel_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::MakeNetwork;
using brevanto_test::TransportChannelTest;

class ChannelPortsTest : public TransportChannelTest {
 protected:
  void SetTransportMode(const char* mode) {
    SetSetting(brevantosettings::CONNECTION_SETTINGS, "transport_mode", Json::Value(mode));
    channel_.UpdatePreferredConnectionProtocol();
  }
  std::vector<std::string> CreatedProtocols() const {
    std::vector<std::string> protocols;
    for (const auto& c : channel_.created) protocols.push_back(c.protocol);
    return protocols;
  }
  std::vector<std::string> CreatedAddresses() const {
    std::vector<std::string> addresses;
    for (const auto& c : channel_.created) addresses.push_back(c.address);
    return addresses;
  }
};

TEST_F(ChannelPortsTest, TransportModeGivesTheProtocolOrderAndParallelSockets) {
  struct Case {
    const char* mode;
    std::vector<std::string> order;
    int parallel;
    const char* context;
  };
  const std::vector<Case> cases = {
      {"", {"tcp", "udp", "https"}, 8, "auto"},
      {"auto", {"tcp", "udp", "https"}, 8, "auto"},
      {"tcp", {"tcp", "udp", "https"}, 0, "tcp"},
      {"tcp-multi", {"tcp", "udp", "https"}, 4, "tcp-multi"},
      {"udp", {"udp", "tcp", "https"}, 0, "udp"},
      {"https", {"https", "tcp", "udp"}, 0, "https"},
  };
  const StatKeys keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetTransportMode(c.mode);
    EXPECT_EQ(channel_.GetProtocolOrder(), c.order);
    EXPECT_EQ(channel_.GetPreferredProtocol(), c.order.front());
    EXPECT_EQ(channel_.ProtocolStage(c.order[2]), 2);
    EXPECT_EQ(channel_.ProtocolStage("sctp"), 3);
    EXPECT_EQ(log_.GetContext(keys.transport_mode).asString(), c.context);
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    EXPECT_EQ((*store)[brevantosettings::CONNECTION_SETTINGS]["parallel_sockets"]["all"].asInt(), c.parallel);
  }
  // "https" leaves the TCP preference as it was: after "udp" the fallbacks stay udp-first.
  SetTransportMode("udp");
  SetTransportMode("https");
  EXPECT_FALSE(channel_.prefer_tcp_connections());
}

TEST_F(ChannelPortsTest, ForcingWebSocketsTellsTheServerWhileActive) {
  channel_.Connect();
  channel_.TakeSentCodes();
  SetTransportMode("https");
  EXPECT_EQ(channel_.TakeSentCodes(), (std::vector<int>{30}));
  SetTransportMode("https");
  EXPECT_TRUE(channel_.TakeSentCodes().empty()) << "no change, no message";
  SetTransportMode("udp");
  EXPECT_EQ(channel_.TakeSentCodes(), (std::vector<int>{30}));
}

TEST_F(ChannelPortsTest, CandidatesGoToTheListOfTheirProtocolAndFamilyOnce) {
  AddCandidate("127.0.0.1:40001");
  AddCandidate("127.0.0.1:40001");
  AddCandidate("127.0.0.1:40001", "udp", true);
  AddCandidate("127.0.0.1:40001", "tcp");
  AddCandidate("127.0.0.1:40001", "quic");
  AddCandidate("[::1]:40001", "https");
  EXPECT_EQ(channel_.RemoteCandidates("udp", AF_INET).size(), 3u) << "duplicate dropped, NAT64 twin and quic kept";
  EXPECT_EQ(channel_.RemoteCandidates("tcp", AF_INET).size(), 1u);
  EXPECT_EQ(channel_.RemoteCandidates("https", AF_INET6).size(), 1u);
  EXPECT_EQ(channel_.RemoteCandidateCount(), 5u);

  const cricket::Candidate& first = channel_.RemoteCandidates("udp", AF_INET)[0];
  EXPECT_EQ(first.username(), "user");
  EXPECT_EQ(first.password(), "abcdefgh");
  EXPECT_EQ(first.foundation(), "aroyblcmpviktx");
  EXPECT_EQ(first.type(), cricket::LOCAL_PORT_TYPE);

  // Removal ignores the NAT64 flag.
  channel_.RemoveRemoteCandidate(Address("127.0.0.1:40001"), "udp", kToken, false, false, "");
  EXPECT_EQ(channel_.RemoteCandidates("udp", AF_INET).size(), 1u) << "only the quic entry is left";
}

TEST_F(ChannelPortsTest, AddingWithTheCurrentTokenNeedsOne) {
  LogCapture log;
  channel_.AddRemoteCandidateWithCurrentToken(Address("127.0.0.1:40001"), "udp", false, false, "");
  EXPECT_EQ(channel_.RemoteCandidateCount(), 0u);
  EXPECT_TRUE(log.Contains("No current token, not able to add remote candidate."));
  AddCandidate("127.0.0.1:40002");
  channel_.AddRemoteCandidateWithCurrentToken(Address("127.0.0.1:40001"), "udp", false, false, "");
  EXPECT_EQ(channel_.RemoteCandidateCount(), 2u);
}

TEST_F(ChannelPortsTest, NoLogLineCarriesTheTokenOrThePassword) {
  LogCapture log;
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  AddCandidate("127.0.0.1:40002", "tcp");
  channel_.Connect();
  AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  Advance(2500);
  channel_.RemoveRemoteCandidate(Address("127.0.0.1:40001"), "udp", kToken, false, false, "");
  Advance(100);
  ASSERT_TRUE(log.Contains("Added remote candidate: udp 127.0.0.1:40001, nat64 = 0"));
  ASSERT_FALSE(channel_.created.empty());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("abcdefgh"), std::string::npos) << line;
  }
}

// A stage runs only for what the port itself has ready: a TCP sibling with its candidate
// (and not marked inactive), a WebSocket sibling with its candidate.
TEST_F(ChannelPortsTest, StagesFollowTheOrderOneSecondApartAndOnlyWhenEligible) {
  struct Case {
    const char* mode;
    bool tcp;
    bool ws;
    // What was asked for at 0 ms, by 1000 ms and by 2000 ms.
    std::vector<std::string> at_0, by_1000, by_2000;
  };
  const std::vector<Case> cases = {
      {"udp", false, false, {"udp"}, {"udp"}, {"udp"}},
      {"udp", true, false, {"udp"}, {"udp", "tcp"}, {"udp", "tcp"}},
      {"udp", true, true, {"udp"}, {"udp", "tcp"}, {"udp", "tcp", "https"}},
      {"auto", false, false, {}, {"udp"}, {"udp"}},
      {"auto", true, false, {"tcp"}, {"tcp", "udp"}, {"tcp", "udp"}},
      {"https", true, true, {"https"}, {"https", "tcp"}, {"https", "tcp", "udp"}},
      {"https", false, false, {}, {}, {"udp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.tcp ? " tcp" : "") + (c.ws ? " ws" : ""));
    channel_.Reset();
    session_ = nullptr;
    channel_.created.clear();
    SetTransportMode(c.mode);
    AddCandidate("127.0.0.1:40001");
    AddCandidate("127.0.0.1:40002", "tcp");
    AddCandidate("127.0.0.1:40003", "https");
    channel_.Connect();
    // Only the stages: the periodic update would retry the preferred protocol.
    thread_.Clear(&channel_, MSG_UPDATE_CONNECTION_STATES);
    Siblings siblings;
    siblings.tcp = c.tcp;
    siblings.websocket = c.ws;
    BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"), siblings);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->TcpReady(), c.tcp);
    ASSERT_EQ(port->WSReady(), c.ws);
    EXPECT_EQ(CreatedProtocols(), c.at_0);
    Advance(999);
    EXPECT_EQ(CreatedProtocols(), c.at_0) << "nothing before 1000 ms";
    Advance(1);
    EXPECT_EQ(CreatedProtocols(), c.by_1000);
    Advance(1000);
    EXPECT_EQ(CreatedProtocols(), c.by_2000);
  }
}

// Siblings whose candidates come after the port tell the channel through the port's signals;
// a protocol whose stage is the first starts at once then, a later one waits for its time.
TEST_F(ChannelPortsTest, ReadinessArrivingAfterThePortStartsItsStage) {
  struct Case {
    const char* mode;
    std::vector<std::string> at_0, by_2000;
  };
  const std::vector<Case> cases = {
      {"auto", {"tcp"}, {"tcp", "udp", "https"}},
      {"https", {"https"}, {"https", "tcp", "udp"}},
      {"udp", {}, {"tcp", "https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    channel_.Reset();
    session_ = nullptr;
    channel_.created.clear();
    SetTransportMode(c.mode);
    AddCandidate("127.0.0.1:40001");
    AddCandidate("127.0.0.1:40002", "tcp");
    AddCandidate("127.0.0.1:40003", "https");
    channel_.Connect();
    thread_.Clear(&channel_, MSG_UPDATE_CONNECTION_STATES);
    Siblings siblings;
    siblings.websocket = true;
    siblings.prepared = false;
    BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"), siblings);
    ASSERT_NE(port, nullptr);
    ASSERT_FALSE(port->TcpReady());
    // In "udp" mode the UDP stage ran when the port came; only what follows the siblings'
    // readiness is under test.
    channel_.created.clear();
    port->PrepareAddress();
    ASSERT_TRUE(port->TcpReady() && port->WSReady());
    EXPECT_EQ(CreatedProtocols(), c.at_0);
    Advance(2000);
    EXPECT_EQ(CreatedProtocols(), c.by_2000);
  }
}

TEST_F(ChannelPortsTest, AStageIsSkippedWhenThePortHasThatProtocolAlready) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  ASSERT_EQ(channel_.connections().size(), 1u);
  channel_.AttemptProtocolStage(port->PortId(), "udp");
  channel_.ScheduleProtocolStage(port, "udp");
  EXPECT_EQ(channel_.created.size(), 1u);
  channel_.AttemptProtocolStage(port->PortId() + 1000, "udp");
  channel_.AttemptProtocolStage(port->PortId(), "sctp");
  EXPECT_EQ(channel_.created.size(), 1u) << "unknown port or protocol";
}

TEST_F(ChannelPortsTest, CandidateRulesDecideWhichConnectionsAPortGets) {
  struct Cand {
    Cand(const char* a, bool n = false, bool s = false, const char* i = "") : address(a), nat64(n), share(s), id(i) {}
    std::string address;
    bool nat64;
    bool share;
    std::string id;
  };
  struct Case {
    const char* name;
    brevanto::BrevantoNetworkPtr network;
    std::vector<Cand> candidates;
    std::vector<std::string> created;
  };
  auto dual = MakeNetwork("en1", "127.0.0.1");
  dual->dual_stack = true;
  const std::vector<Case> cases = {
      {"every candidate", MakeNetwork("en0", "127.0.0.1"), {{"127.0.0.1:40001"}, {"127.0.0.1:40002"}},
       {"127.0.0.1:40001", "127.0.0.1:40002"}},
      {"cellular takes the first only", MakeNetwork("pdp_ip0", "127.0.0.1", rtc::ADAPTER_TYPE_CELLULAR),
       {{"127.0.0.1:40001"}, {"127.0.0.1:40002"}}, {"127.0.0.1:40001"}},
      {"NAT64 alone on a single-stack network", MakeNetwork("en0", "127.0.0.1"), {{"127.0.0.1:40001", true, false, ""}},
       {"127.0.0.1:40001"}},
      {"NAT64 beside another candidate", MakeNetwork("en0", "127.0.0.1"),
       {{"127.0.0.1:40001", true, false, ""}, {"127.0.0.1:40002"}}, {"127.0.0.1:40002"}},
      {"NAT64 on a dual-stack network", dual, {{"127.0.0.1:40001", true, false, ""}}, {}},
      {"share candidate on its own share network",
       MakeNetwork("share-1", "127.0.0.1", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT),
       {{"127.0.0.1:40001", false, true, "share-1"}, {"127.0.0.1:40002"}}, {"127.0.0.1:40001"}},
      {"share candidate of another share network",
       MakeNetwork("share-2", "127.0.0.1", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT),
       {{"127.0.0.1:40001", false, true, "share-1"}}, {}},
      {"share candidate on a plain network", MakeNetwork("en0", "127.0.0.1"),
       {{"127.0.0.1:40001", false, true, "en0"}, {"127.0.0.1:40002"}}, {"127.0.0.1:40002"}},
      {"other family only", MakeNetwork("en0", "127.0.0.1"), {{"[::1]:40001"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.Reset();
    session_ = nullptr;
    channel_.created.clear();
    channel_.make_connections = true;
    SetTransportMode("udp");
    for (const Cand& cand : c.candidates) AddCandidate(cand.address, "udp", cand.nat64, cand.share, cand.id);
    channel_.Connect();
    LogCapture log;
    BrevantoPort* port = AnnouncePort(c.network);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(CreatedAddresses(), c.created);
    EXPECT_EQ(channel_.connections().size(), c.created.size());
    if (std::string(c.name) == "other family only") {
      EXPECT_TRUE(port->ignored());
      EXPECT_TRUE(log.Contains("No remote candidates of type 2"));
    }
  }
}

TEST_F(ChannelPortsTest, CandidatesAddedWhileActiveReachEveryPortWithoutThatProtocol) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40009", "tcp");
  channel_.Connect();
  AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  AnnouncePort(MakeNetwork("en1", "127.0.0.2"));
  EXPECT_TRUE(channel_.connections().empty()) << "no UDP candidate yet";
  EXPECT_EQ(channel_.network_usable_info().size(), 2u);
  AddCandidate("127.0.0.1:40001");
  EXPECT_EQ(channel_.connections().size(), 2u) << "one per port";
  AddCandidate("127.0.0.1:40002");
  EXPECT_EQ(channel_.connections().size(), 2u) << "the ports have a UDP connection already";

  // Removing the candidate destroys its connections (from a message).
  channel_.RemoveRemoteCandidate(Address("127.0.0.1:40001"), "udp", kToken, false, false, "");
  Advance(10);
  EXPECT_TRUE(channel_.connections().empty());
  EXPECT_EQ(channel_.RemoteCandidates("udp", AF_INET).size(), 1u);
}

TEST_F(ChannelPortsTest, PreferredRetryDelay) {
  struct Case {
    uint32_t attempts;
    uint32_t delay_ms;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 0}, {2, 0}, {3, 30000}, {4, 60000}, {11, 270000}, {12, 300000},
                                         {40, 300000}}) {
    EXPECT_EQ(BrevantoTransportChannel::PreferredRetryDelayFor(c.attempts), c.delay_ms) << c.attempts;
  }
}

// The preferred protocol (TCP in auto mode) has no connection on a port that only got UDP:
// the channel asks for it again with a growing back-off, capped by the setting.
TEST_F(ChannelPortsTest, PreferredProtocolRetryBacksOffUpToTheCap) {
  struct Case {
    Json::Value maximum_retry_s;
    // Seconds at which a retry is made, within the first 200 s.
    std::vector<int> retries_at_s;
  };
  const std::vector<Case> cases = {
      {Json::Value(), {0, 1, 2, 32, 92, 182}},
      {Json::Value(45), {0, 1, 2, 32, 77, 122, 167}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum_retry_s.toStyledString());
    channel_.Reset();
    session_ = nullptr;
    ClearSettings();
    if (!c.maximum_retry_s.isNull()) {
      SetSetting(brevantosettings::CONNECTION_SETTINGS, "maximum_transport_retry", c.maximum_retry_s);
    }
    AddCandidate("127.0.0.1:40001");
    channel_.Connect();
    BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
    ASSERT_NE(port, nullptr);
    const uint64_t port_id = port->PortId();
    std::vector<int> retries;
    for (int second = 0; second < 200; ++second) {
      LogCapture log;
      channel_.RemoveUnnecessaryConnections();
      if (log.Contains("Preferred protocol tcp has no connection, attempting to create")) retries.push_back(second);
      TakeQueued();
      clock_.AdvanceTimeMillis(1000);
    }
    EXPECT_EQ(retries, c.retries_at_s);
    ASSERT_NE(channel_.GetPortState(port_id), nullptr);
    EXPECT_EQ(channel_.GetPortState(port_id)->retry_attempts, c.retries_at_s.size());
  }
}

TEST_F(ChannelPortsTest, APortWithNothingUsableIsRearmedAtMostEveryTwoSeconds) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  ASSERT_TRUE(port->has_created_connection());
  std::vector<int> rearmed;
  for (int step = 0; step < 10; ++step) {
    LogCapture log;
    channel_.RemoveUnnecessaryConnections();
    if (log.Contains("No usable connections, restarting protocol sequence")) rearmed.push_back(step * 500);
    TakeQueued();
    clock_.AdvanceTimeMillis(500);
  }
  EXPECT_EQ(rearmed, (std::vector<int>{0, 2000, 4000}));
}

TEST_F(ChannelPortsTest, AFailingPortWithNothingUsableIsDeallocatedAndReplaced) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  channel_.GetPortState(port->PortId())->failing = true;
  LogCapture log;
  channel_.RemoveUnnecessaryConnections();
  EXPECT_TRUE(log.Contains("Port has no usable connections and is failing, deallocating port"));
  EXPECT_TRUE(log.Contains("Removing port "));
  EXPECT_TRUE(channel_.ports().empty());
  EXPECT_EQ(session_->allocations, 1) << "the allocator makes a new port";
  Advance(10);
  EXPECT_TRUE(channel_.connections().empty());
}

TEST_F(ChannelPortsTest, DuplicatesStayWhileNoneOfThemIsUsable) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  AddCandidate("127.0.0.1:40002");
  channel_.Connect();
  AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  ASSERT_EQ(channel_.connections().size(), 2u);
  LogCapture log;
  channel_.RemoveUnnecessaryConnections();
  Advance(10);
  EXPECT_FALSE(log.Contains("Removing duplicate connection"));
  EXPECT_EQ(channel_.connections().size(), 2u);
}

TEST_F(ChannelPortsTest, ADeallocatedPortIsRemovedAndTheAllocatorRuns) {
  SetTransportMode("udp");
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  BrevantoPort* port = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  port->Deallocate();
  Advance(10);
  EXPECT_TRUE(channel_.ports().empty());
  EXPECT_EQ(session_->allocations, 1);
  EXPECT_TRUE(channel_.connections().empty());
}

}  // namespace
}  // namespace brevanto
