// Two bonding channels back to back over loopback UDP: their connections complete the
// connectivity checks and DTLS with the session token as key, become usable, write their
// "connect" events and learn each other's ids; the client's Reset leaves nothing queued and a
// second Connect brings the link back.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/packet.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/channel_loopback_pair.h"
#include "support/log_capture.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

using brevanto_test::ChannelLoopbackPair;

class ChannelLoopbackTest : public ::testing::Test {
 protected:
  // Every connection of `channel` usable and in its usable list, `count` of them.
  static bool AllUsable(const BrevantoTransportChannel& channel, size_t count) {
    if (channel.connections().size() != count || channel.usable_connections().size() != count) return false;
    return std::all_of(channel.connections().begin(), channel.connections().end(),
                       [](const auto& c) { return c->IsUsable(); });
  }

  // Both sides send feedback until each knows the other's id for every connection.
  static bool LearnIds(ChannelLoopbackPair& pair) {
    auto known = [](const BrevantoTransportChannel& channel) {
      for (const auto& c : channel.connections()) {
        if (c->RemoteId() == 0 || channel.GetConnectionByRemoteId(c->RemoteId()) != c.get()) return false;
      }
      return true;
    };
    for (const auto& c : pair.client.connections()) c->SendFeedbackPacket(false);
    for (const auto& c : pair.server.connections()) c->SendFeedbackPacket(false);
    return pair.Pump([&] { return known(pair.client) && known(pair.server); });
  }

  static int CountEvents(const std::vector<Json::Value>& events, const char* type, const char* what) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Json::Value& e) {
      return e["type"].asString() == type && e["event"].asString() == what;
    }));
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
};

TEST_F(ChannelLoopbackTest, BothSidesConnectBecomeUsableAndLearnEachOthersIds) {
  for (int links : {1, 2}) {
    SCOPED_TRACE(links);
    ChannelLoopbackPair pair(thread_, clock_, links);
    ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
    ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, links) && AllUsable(pair.server, links); }))
        << "client " << pair.client.usable_connections().size() << " usable of " << pair.client.connections().size()
        << ", server " << pair.server.usable_connections().size() << " of " << pair.server.connections().size();
    for (const auto& c : pair.client.connections()) EXPECT_TRUE(c->EncryptionConnected()) << c->ToString();
    for (const auto& c : pair.server.connections()) EXPECT_TRUE(c->EncryptionConnected()) << c->ToString();

    ASSERT_TRUE(LearnIds(pair));
    for (const auto& c : pair.client.connections()) {
      BrevantoConnection* peer = pair.server.GetConnectionById(c->RemoteId());
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->RemoteId(), c->Id()) << "each side names the other";
    }

    EXPECT_EQ(CountEvents(pair.ClientEvents(), "transport", "connect"), links);
    EXPECT_EQ(CountEvents(pair.ServerEvents(), "transport", "connect"), links);
    for (const Json::Value& e : pair.ClientEvents()) {
      if (e["type"].asString() != "transport") continue;
      EXPECT_EQ(e["protocol"].asString(), "udp");
      EXPECT_FALSE(e["ifname"].asString().empty());
    }
  }
}

TEST_F(ChannelLoopbackTest, ClientResetLeavesNothingQueuedAndASecondConnectWorks) {
  ChannelLoopbackPair pair(thread_, clock_);
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 1) && AllUsable(pair.server, 1); }));

  pair.client.Reset();
  rtc::MessageList left;
  thread_.Clear(&pair.client, rtc::MQID_ANY, &left);
  EXPECT_TRUE(left.empty()) << left.size() << " messages of the client left, first id "
                            << (left.empty() ? 0 : left.front().message_id);
  EXPECT_FALSE(pair.client.IsActive());
  EXPECT_TRUE(pair.client.connections().empty());
  EXPECT_TRUE(pair.client.ports().empty());
  EXPECT_EQ(pair.client.RemoteCandidateCount(), 0u);
  brevanto_test::Drain(thread_);

  const size_t handled_before = pair.client.handled.size();
  ASSERT_TRUE(pair.ConnectClient()) << "the client's port number was taken meanwhile";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 1); }));
  EXPECT_GT(pair.client.handled.size(), handled_before) << "the periodic work runs again";
  ASSERT_TRUE(LearnIds(pair));
}

// Two server candidates give the client's port two UDP connections. Both stay while the
// second has no remote id yet; once it has one, the full update keeps only the connection to
// the first candidate and tells the server.
TEST_F(ChannelLoopbackTest, DuplicateConnectionsArePrunedOnceTheServerKnowsThem) {
  // The server prunes the same duplicate on its side and may tell this side first, at any
  // full update once the ids are known.
  brevanto_test::LogCapture whole;
  ChannelLoopbackPair pair(thread_, clock_, 1, 2);
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 2) && AllUsable(pair.server, 2); }));
  const rtc::SocketAddress first = pair.client.RemoteCandidates("udp", AF_INET)[0].address();
  {
    brevanto_test::LogCapture log;
    pair.client.RemoveUnnecessaryConnections();
    if (pair.client.connections()[1]->RemoteId() == 0) {
      EXPECT_FALSE(log.Contains("Removing duplicate connection: ")) << "usable without a remote id stays";
    }
  }
  ASSERT_TRUE(LearnIds(pair));
  pair.client.RemoveUnnecessaryConnections();
  brevanto_test::Drain(thread_);
  EXPECT_TRUE(whole.Contains("Removing duplicate connection: ") ||
              whole.Contains("Received connection removal message"))
      << "pruned here, or by the server, which told this side";
  ASSERT_EQ(pair.client.connections().size(), 1u);
  EXPECT_EQ(pair.client.connections()[0]->remote_candidate().address(), first);
  EXPECT_TRUE(std::any_of(pair.client.sent.begin(), pair.client.sent.end(),
                          [](const auto& m) { return m.code == 14 || m.code == 15; }))
      << "the removal is told to the server, or the server's is confirmed";
}

// One network reachable over both families: as soon as its IPv6 port is connected, the full
// update drops the IPv4 port's connections (the IPv4 port is ignored from then on) and the
// network goes on over IPv6 alone.
TEST_F(ChannelLoopbackTest, ADualStackNetworkKeepsOnlyItsIPv6Connections) {
  ChannelLoopbackPair pair(thread_, clock_, {{"lo-a", "127.0.0.1"}, {"lo-a", "::1"}},
                           {{"srv4", "127.0.0.1"}, {"srv6", "::1"}});
  brevanto_test::LogCapture log;
  if (!pair.ConnectBoth()) GTEST_SKIP() << "no IPv6 loopback socket here";
  auto ipv6_only = [&] {
    return AllUsable(pair.client, 1) &&
           pair.client.connections()[0]->remote_candidate().address().family() == AF_INET6;
  };
  ASSERT_TRUE(pair.Pump(ipv6_only));
  EXPECT_TRUE(log.Contains("Removing unnecessary connection: "));
  for (const auto& port : pair.client.ports()) {
    EXPECT_EQ(port->ignored(), port->network()->GetBestIP().family() == AF_INET) << port->ToString();
  }
  int removals = 0;
  for (const auto& m : pair.client.sent) removals += m.code == 14;
  EXPECT_GE(removals, 1) << "the server hears of it";
  // The server's networks differ, so it prunes nothing of its own.
  EXPECT_FALSE(pair.server.ports()[0]->ignored());
  EXPECT_FALSE(pair.server.ports()[1]->ignored());
}

// A port that had to retry its preferred protocol forgets the retries once that protocol has
// been usable for a full minute, not a millisecond earlier.
TEST_F(ChannelLoopbackTest, PreferredProtocolRetriesResetAfterAMinuteUsable) {
  struct ModeReset {
    ~ModeReset() {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      store->removeMember(brevantosettings::CONNECTION_SETTINGS);
    }
  } mode_reset;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::CONNECTION_SETTINGS]["transport_mode"] = "udp";
  }
  ChannelLoopbackPair pair(thread_, clock_);
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 1); }));
  ASSERT_EQ(pair.client.GetPreferredProtocol(), "udp");
  BrevantoTransportChannel::PortState* state = pair.client.GetPortState(pair.client.ports()[0]->PortId());
  ASSERT_NE(state, nullptr);
  state->retry_attempts = 2;
  state->preferred_usable_since = 0;
  pair.client.RemoveUnnecessaryConnections();  // usable from now on
  clock_.AdvanceTimeMillis(59999);
  pair.client.RemoveUnnecessaryConnections();
  EXPECT_EQ(state->retry_attempts, 2u) << "59999 ms is not yet a minute";
  clock_.AdvanceTimeMillis(1);
  pair.client.RemoveUnnecessaryConnections();
  EXPECT_EQ(state->retry_attempts, 0u);
}

TEST_F(ChannelLoopbackTest, TunnelMtuIsTheSmallestOfTheWriteConnections) {
  ChannelLoopbackPair pair(thread_, clock_, 2);
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 2); }));
  uint64_t smallest = Packet::MAX_ENCAPSULATED_PACKET;
  for (BrevantoConnection* c : pair.client.write_connections()) {
    smallest = std::min<uint64_t>(smallest, c->mtu() == 0 ? 1280 : c->mtu());
  }
  ASSERT_EQ(pair.client.write_connections().size(), 2u);
  EXPECT_EQ(pair.client.RecomputeTunnelMtu(), smallest);

  // Control messages go over one of the write connections.
  BrevantoConnection* messaging = pair.client.PickMessagingConnection();
  ASSERT_NE(messaging, nullptr);
  EXPECT_NE(std::find(pair.client.write_connections().begin(), pair.client.write_connections().end(), messaging),
            pair.client.write_connections().end());
  // The usage tick gives each usable connection its network's usage record.
  pair.client.UpdateConnectionUsage();
  for (BrevantoConnection* c : pair.client.usable_connections()) EXPECT_NE(c->getUsageData(), nullptr);
}

// A network's port goes away and a new one connects: the "connect" event is preceded by a
// "transport_transition" event with the network's old and new address.
TEST_F(ChannelLoopbackTest, ReconnectedNetworkWritesATransitionEventBeforeItsConnectEvent) {
  ChannelLoopbackPair pair(thread_, clock_);
  ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 1) && AllUsable(pair.server, 1); }));
  const uint64_t old_port = pair.client.ports()[0]->PortId();

  pair.client.ports()[0]->Deallocate();
  ASSERT_EQ(pair.client.ports().size(), 1u) << "the allocator made a new port";
  EXPECT_NE(pair.client.ports()[0]->PortId(), old_port);
  pair.TellServerAboutClientPorts();
  ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 1); }));

  const std::vector<Json::Value> events = pair.ClientEvents();
  int transition = -1;
  int connect_after = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"].asString() == "transport_transition") transition = static_cast<int>(i);
    if (transition >= 0 && connect_after < 0 && events[i]["event"].asString() == "connect") {
      connect_after = static_cast<int>(i);
    }
  }
  ASSERT_GE(transition, 0) << "no transition event";
  EXPECT_EQ(connect_after, transition + 1) << "written just before the connect event";
  EXPECT_EQ(events[transition]["original_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(events[transition]["new_ip"].asString(), "127.0.0.1");
  EXPECT_TRUE(events[transition]["duration"].isIntegral());
  EXPECT_EQ(CountEvents(events, "transport", "disconnect"), 1);
  EXPECT_EQ(CountEvents(events, "transport", "connect"), 2);
}

// Two client networks reach one server port: from the server's side the two connections
// share a port. The client's rule keeps one of them; a server-role channel that keeps
// parallel connections (the tunnel test peer) keeps both.
TEST_F(ChannelLoopbackTest, ParallelConnectionsOnOneServerPortArePrunedUnlessTheServerKeepsThem) {
  struct Case {
    bool keep;
    size_t server_connections;
  };
  for (const Case& c : std::vector<Case>{{false, 1}, {true, 2}}) {
    SCOPED_TRACE(c.keep ? "kept" : "pruned");
    ChannelLoopbackPair pair(thread_, clock_, 2, 1);
    pair.server.keep_parallel_connections = c.keep;
    ASSERT_TRUE(pair.ConnectBoth()) << "no loopback UDP socket";
    ASSERT_TRUE(pair.Pump([&] { return AllUsable(pair.client, 2) && AllUsable(pair.server, 2); }));
    ASSERT_TRUE(LearnIds(pair));
    pair.server.RemoveUnnecessaryConnections();
    brevanto_test::Drain(thread_);
    EXPECT_EQ(pair.server.connections().size(), c.server_connections);
  }
}

}  // namespace
}  // namespace brevanto
