// An idle tunnel over the link model on the fake clock: three client links to
// one server port, as the tunnel server listens, and no user traffic for
// several minutes. Every connection on both ends must stay the same, usable
// one: the far end hears from each of them often enough that its receive
// time-out never passes, so no socket is closed and no removal is sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "support/link_model.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/cricket_connection_wrapper.h"

namespace brevanto {
namespace {

using brevanto_test::ChannelLoopbackPair;
using brevanto_test::LinkModelSocketServer;
using brevanto_test::LinkSpec;
using brevanto_test::RecordingChannel;

// The connection objects of one end.
std::set<const void *> IdleConnectionSet(const BrevantoTransportChannel &channel) {
  std::set<const void *> identities;
  for (const auto &c : channel.connections()) identities.insert(c.get());
  return identities;
}

// How an end's connections stand now: empty when all `expected` are usable with
// their one socket ready, else a description of the first that is not.
std::string IdleStanding(const BrevantoTransportChannel &channel, size_t expected) {
  if (channel.connections().size() != expected) {
    return std::to_string(channel.connections().size()) + " connections";
  }
  if (channel.usable_connections().size() != expected) {
    return std::to_string(channel.usable_connections().size()) + " usable";
  }
  for (const auto &c : channel.connections()) {
    if (c->number_internal_write_connections() != 1 || c->number_internal_connections() != 1) {
      return "sockets of " + c->ToString() + ": " + std::to_string(c->number_internal_connections()) + " (" +
             std::to_string(c->number_internal_write_connections()) + " ready)";
    }
  }
  return {};
}

// What a tunnel server does by confirming every setting: the channel stops
// resending them. Without this the two test ends resend to each other every
// second (neither confirms the other's DNS list), which is traffic an idle
// tunnel to a real server does not have.
void IdleSettingsConfirmed(rtc::Thread &thread, BrevantoTransportChannel &channel) {
  for (uint32_t id : {MSG_RESEND_CONNECTION_ALG, MSG_RESEND_GLOBAL_RETRANSMISSION, MSG_RESEND_ALLOW_OPEN_WINDOW,
                      MSG_RESEND_PREFERRED_PROTOCOL, MSG_RESEND_BONDING_FILTER, MSG_RESEND_PACKET_AGGREGATION,
                      MSG_RESEND_HEADER_COMPRESSION, MSG_RESEND_WEBSOCKET_TRANSPORT, MSG_RESEND_SECONDARY_OVERFLOW,
                      MSG_RESEND_DNS_UPDATE, MSG_RESEND_MAX_REDUNDANT_SENDS, MSG_RESEND_TARGET_CONNECTIONS,
                      MSG_RESEND_DSCP_RULES, MSG_RESEND_FIXED_DELAY}) {
    thread.Clear(&channel, id);
  }
}

int IdleRemovals(RecordingChannel &channel) {
  int removals = 0;
  for (int code : channel.TakeSentCodes()) {
    if (code == 14) ++removals;
  }
  return removals;
}

class ChannelIdleTest : public ::testing::Test {
 protected:
  ChannelIdleTest() : thread_(&links_) {}

  // Connects the pair over three 20 Mbit/s links and leaves it idle for five
  // minutes; every second both ends must still have their three usable
  // connections, the same ones.
  void RunIdle(bool server_confirmed) {
    LinkSpec link;
    link.rate_bps = 20e6;
    link.delay_ms = 10;
    const std::vector<ChannelLoopbackPair::Link> client_links = {
        {"eth1", "127.0.0.2"}, {"eth2", "127.0.0.3"}, {"eth3", "127.0.0.4"}};
    for (const auto &l : client_links) {
      links_.SetLink(rtc::SocketAddress(l.ip, 0), rtc::SocketAddress("127.0.0.1", 0), link);
      links_.SetLink(rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress(l.ip, 0), link);
    }
    ChannelLoopbackPair pair(thread_, clock_, client_links, {{"srv", "127.0.0.1"}});
    pair.server.keep_parallel_connections = true;
    ASSERT_TRUE(pair.ConnectBoth());
    ASSERT_TRUE(pair.Pump([&] { return IdleStanding(pair.client, 3).empty() && IdleStanding(pair.server, 3).empty(); }))
        << "client: " << IdleStanding(pair.client, 3) << ", server: " << IdleStanding(pair.server, 3);

    // Let the start settle (first feedback, initial messages), then take the
    // connections as they are and leave the tunnel idle.
    for (int ms = 0; ms < 10000; ms += 10) {
      clock_.AdvanceTimeMillis(10);
      thread_.ProcessMessages(0);
    }
    ASSERT_EQ(IdleStanding(pair.client, 3), "");
    ASSERT_EQ(IdleStanding(pair.server, 3), "");
    IdleSettingsConfirmed(thread_, pair.client);
    if (server_confirmed) IdleSettingsConfirmed(thread_, pair.server);
    const std::set<const void *> client_connections = IdleConnectionSet(pair.client);
    const std::set<const void *> server_connections = IdleConnectionSet(pair.server);
    IdleRemovals(pair.client);
    IdleRemovals(pair.server);

    constexpr int kIdleSeconds = 300;
    for (int second = 1; second <= kIdleSeconds; ++second) {
      for (int ms = 0; ms < 1000; ms += 10) {
        clock_.AdvanceTimeMillis(10);
        thread_.ProcessMessages(0);
      }
      const std::string client = IdleStanding(pair.client, 3);
      const std::string server = IdleStanding(pair.server, 3);
      ASSERT_TRUE(client.empty() && server.empty())
          << "after " << second << " idle s: client " << client << "; server " << server;
      ASSERT_EQ(IdleConnectionSet(pair.client), client_connections)
          << "a client connection was remade after " << second << " s";
      ASSERT_EQ(IdleConnectionSet(pair.server), server_connections)
          << "a server connection was remade after " << second << " s";
      ASSERT_EQ(IdleRemovals(pair.client), 0) << "the client removed a connection after " << second << " s";
      ASSERT_EQ(IdleRemovals(pair.server), 0) << "the server removed a connection after " << second << " s";
    }
  }

  rtc::ScopedFakeClock clock_;
  LinkModelSocketServer links_{20261215};
  brevanto_test::LinkModelThread thread_;
};

// Which ends stop resending their settings once settled. With only the client's
// confirmed, the server end keeps sending on every connection while the client
// has nothing to say: as the tunnel test peer does, which closes a connection
// it keeps sending on but stops hearing from at once.
struct IdleCase {
  const char *name;
  bool server_confirmed;
};

TEST_F(ChannelIdleTest, AnIdleTunnelKeepsEveryConnectionOnBothEndsForMinutes) {
  for (const IdleCase &row : {IdleCase{"both ends quiet", true}, IdleCase{"the server resends", false}}) {
    SCOPED_TRACE(row.name);
    RunIdle(row.server_confirmed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace brevanto
