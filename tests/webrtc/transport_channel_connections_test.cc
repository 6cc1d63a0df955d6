// The bonding channel's connection set: adding and wiring connections, the lookups by id,
// the tunnel MTU and its coalesced announcement, unreliable sockets, lost-packet runs and the
// connection event lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/log_capture.h"
#include "webrtc/session_stats.h"
#include "webrtc/brevanto_connection_test_peer.h"
#include "webrtc/transport_channel_fixture.h"
#include "app/usage/brevanto_db.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::MakeNetwork;
using brevanto_test::TransportChannelTest;

// Each test builds real connections through Connect, then fires their signals by hand and reads
// what the channel did from its lookups, its queued messages, its sent control messages and the
// log. Queued work stays put until the test takes it or lets the thread run, so effects seen right
// after a signal are the immediate ones. The connections never get a ping response here, which is
// why several expectations rest on none being usable.
class ChannelConnectionsTest : public TransportChannelTest {
 protected:
  // `count` connections on one port of the network "en0", to 127.0.0.1:40001 and up.
  std::vector<BrevantoConnection*> Connect(int count) {
    // The mode has to be in the settings before UpdatePreferredConnectionProtocol, and both come
    // before the first candidate, so that the connections are made with the protocol the tests
    // expect.
    SetSetting(brevantosettings::CONNECTION_SETTINGS, "transport_mode", Json::Value("udp"));
    channel_.UpdatePreferredConnectionProtocol();
    // All candidates are known before the port is announced, so the one port pairs with each of
    // them: a count of 3 gives connections to 40001, 40002 and 40003.
    for (int i = 0; i < count; ++i) AddCandidate("127.0.0.1:" + std::to_string(40001 + i));
    channel_.Connect();
    port_ = AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
    std::vector<BrevantoConnection*> made;
    // These are borrowed pointers; the channel keeps the ownership. Tests read what they need,
    // such as Id(), before they destroy a connection.
    for (const auto& c : channel_.connections()) made.push_back(c.get());
    // ASSERT needs a function returning void, so a wrong count only records a failure here and the
    // short vector is still returned. Callers must assert the size themselves before they index
    // it.
    EXPECT_EQ(made.size(), static_cast<size_t>(count));
    return made;
  }

  // Takes the queued messages away, so a second call counts only what was posted in between. On
  // the returned map, operator[] gives 0 for an id that was not queued.
  std::map<uint32_t, int> TakeQueuedCounts() {
    std::map<uint32_t, int> counts;
    for (uint32_t id : TakeQueued()) ++counts[id];
    return counts;
  }

  // The id the server gave the connection, as its feedback would set it.
  static void SetRemoteId(BrevantoConnection* c, uint8_t remote_id) {
    // The signal alone is enough for GetConnectionByRemoteId, but the connection's own field stays
    // unset then. Code that asks the connection needs the field, and it is set first so that
    // listeners already find the new id.
    BrevantoConnectionTestPeer(*c).remote_id() = remote_id;
    c->SignalRemoteConnectionId(c, remote_id);
  }

  BrevantoPort* port_ = nullptr;
};

TEST_F(ChannelConnectionsTest, AddedConnectionsAreFoundByIdAndRefusalsLeaveTheSetAlone) {
  std::vector<BrevantoConnection*> made = Connect(3);
  ASSERT_EQ(made.size(), 3u);
  for (BrevantoConnection* c : made) {
    EXPECT_EQ(channel_.GetConnectionById(c->Id()), c);
    // A ping still waiting for its answer and a ping already on record both count, so the check
    // does not depend on how far the first ping got.
    EXPECT_GT(c->NumPendingPings() + (c->getHasPinged() ? 1u : 0u), 0u) << "pinged once added";
  }
  EXPECT_EQ(channel_.GetConnectionById(0), nullptr);

  LogCapture log;
  channel_.AddConnection(nullptr);
  EXPECT_TRUE(log.Contains("Tried to add NULL connection"));
  EXPECT_EQ(channel_.PickMessagingConnection(), nullptr) << "none usable";
  // A connection whose socket is gone.
  cricket::Candidate remote = made[0]->remote_candidate();
  // The null third argument is the missing socket. The object itself is valid, so this takes a
  // different refusal from the null pointer above, and the channel destroys what it refuses.
  auto empty = std::make_shared<BrevantoConnection>(ports_[0], ports_[0]->NewWeakPtr(), nullptr, remote,
                                                    rtc::IPAddress(), rtc::IPAddress());
  channel_.AddConnection(empty);
  EXPECT_TRUE(log.Contains("Tried to add connection with NULL cricket conn"));
  EXPECT_TRUE(empty->destroyed());
  EXPECT_EQ(channel_.connections().size(), 3u);
  // Compares with the refused object and not with null, because the lookup may rightly return
  // another connection if the ids coincide.
  EXPECT_NE(channel_.GetConnectionById(empty->Id()), empty.get());
}

TEST_F(ChannelConnectionsTest, WiredSignalsReachTheChannel) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  BrevantoConnection* c = made[0];
  // Drops what connecting has posted, so the count of 1 below can only come from the MTU signal.
  TakeQueued();
  c->SignalRemoteConnectionId(c, 9);
  EXPECT_EQ(channel_.GetConnectionByRemoteId(9), c);
  c->SignalMtuChanged(c, 1400);
  EXPECT_EQ(TakeQueuedCounts()[MSG_UPDATE_MTU], 1);
  c->SignalTransportSocketClose(c, 5000, true);
  EXPECT_EQ(channel_.pending_connection_removal_count(), 1u);
  ASSERT_FALSE(channel_.sent.empty());
  EXPECT_EQ(channel_.sent.back().code, 14);
  // The port is sent high byte first: 0x13 0x88 is 19 * 256 + 136 = 5000, the port passed to the
  // signal.
  EXPECT_EQ(channel_.sent.back().payload, (std::vector<uint8_t>{c->Id(), 0, 0x13, 0x88, 1}));
}

TEST_F(ChannelConnectionsTest, RemoteIdMapFollowsTheLatestHolder) {
  std::vector<BrevantoConnection*> made = Connect(2);
  ASSERT_EQ(made.size(), 2u);
  BrevantoConnection* a = made[0];
  BrevantoConnection* b = made[1];
  struct Step {
    BrevantoConnection* connection;
    uint8_t remote_id;
    std::map<uint8_t, BrevantoConnection*> expected;
  };
  // The steps build on each other. When a moves from 5 to 7, id 5 must stop resolving; when b then
  // claims 7 while a still holds it, b wins and its old id 6 is cleared.
  const std::vector<Step> steps = {
      {a, 5, {{5, a}}},
      {b, 6, {{5, a}, {6, b}}},
      {a, 7, {{5, nullptr}, {6, b}, {7, a}}},
      {b, 7, {{6, nullptr}, {7, b}}},
  };
  for (const Step& s : steps) {
    s.connection->SignalRemoteConnectionId(s.connection, s.remote_id);
    for (const auto& [id, holder] : s.expected) {
      EXPECT_EQ(channel_.GetConnectionByRemoteId(id), holder) << "remote id " << int(id) << " after setting "
                                                              << int(s.remote_id);
    }
  }
}

TEST_F(ChannelConnectionsTest, DestroyedConnectionsLeaveEveryMapAndSaveTheirWeightOnlyWithARemoteId) {
  std::vector<BrevantoConnection*> made = Connect(2);
  ASSERT_EQ(made.size(), 2u);
  const uint8_t first_id = made[0]->Id();
  SetRemoteId(made[1], 4);
  channel_.sent.clear();

  // The first never learned its remote id.
  made[0]->Destroy(true);
  // The connection leaves the lookups and the list within Destroy itself; no message has been
  // processed yet.
  EXPECT_EQ(channel_.GetConnectionById(first_id), nullptr);
  EXPECT_EQ(channel_.connections().size(), 1u);
  EXPECT_TRUE(channel_.saved_weights().empty()) << "no remote id, no saved weight";
  ASSERT_FALSE(channel_.sent.empty());
  EXPECT_EQ(channel_.sent.back().code, 14) << "the server hears of it";

  const uint8_t second_id = made[1]->Id();
  // Read before Destroy, since it decides what the check on saved_estimates expects: an estimate
  // is kept only above 1.0 Mbps, while the weight is saved either way.
  const double estimate = made[1]->GetEstimatedMbps();
  made[1]->Destroy(true);
  EXPECT_EQ(channel_.GetConnectionById(second_id), nullptr);
  EXPECT_EQ(channel_.GetConnectionByRemoteId(4), nullptr);
  EXPECT_TRUE(channel_.connections().empty());
  EXPECT_EQ(channel_.saved_weights().count("en0"), 1u);
  EXPECT_EQ(channel_.saved_estimates().count("en0"), estimate > 1.0 ? 1u : 0u) << estimate;
  // Both removals are still pending because the thread has not run since the first Destroy, and
  // the one without a remote id counts as well.
  EXPECT_EQ(channel_.pending_connection_removal_count(), 2u);
}

TEST_F(ChannelConnectionsTest, ASavedEstimateSeedsTheNextConnectionInTheSameUnit) {
  std::vector<BrevantoConnection*> made = Connect(2);
  ASSERT_EQ(made.size(), 2u);
  // Above the untrusted start's own guess, so the seed is what shows.
  made[0]->InitializeConnectionWeight(200000, 50.0);
  EXPECT_NEAR(made[0]->GetEstimatedMbps(), 50.0, 1e-9);
  SetRemoteId(made[0], 4);
  made[0]->Destroy(true);
  ASSERT_EQ(channel_.saved_estimates().count("en0"), 1u);
  // The tolerance is tight enough to catch a change of unit on the way: 50 Mbps stored as 50000
  // would fail here.
  EXPECT_NEAR(channel_.saved_estimates().at("en0"), 50.0, 1e-9);
  made[1]->InitializeConnectionWeight(200000, channel_.saved_estimates().at("en0"));
  EXPECT_NEAR(made[1]->GetEstimatedMbps(), 50.0, 1e-9) << "the saved figure comes back as it left";
}

TEST_F(ChannelConnectionsTest, MtuResultsCoalesceIntoOneAnnouncement50MsAfterTheLast) {
  std::vector<BrevantoConnection*> made = Connect(2);
  ASSERT_EQ(made.size(), 2u);
  struct Listener : sigslot::has_slots<> {
    std::vector<std::pair<unsigned long, int64_t>> seen;
    void OnMtu(unsigned long mtu) { seen.push_back({mtu, rtc::TimeMillis()}); }
  } listener;
  channel_.SignalMtuChanged.connect(&listener, &Listener::OnMtu);
  // Each report restarts the 50 ms wait. The first at 0 ms would fire at 50, but the two at 30 ms
  // move it to 30 + 50 = 80, and advancing 200 ms more leaves room for a surplus announcement to
  // show.
  const int64_t start = rtc::TimeMillis();
  made[0]->SignalMtuChanged(made[0], 1400);
  Advance(30);
  made[1]->SignalMtuChanged(made[1], 1350);
  made[0]->SignalMtuChanged(made[0], 1390);
  Advance(200);
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].second - start, 80);
  // The reported 1400, 1350 and 1390 do not count until their connection can be written to, so the
  // announced value is 1280.
  EXPECT_EQ(listener.seen[0].first, 1280u) << "no write connection yet";

  // Destroying a connection that reported an MTU announces again; one that never did does not.
  listener.seen.clear();
  made[0]->Destroy(true);
  Advance(100);
  EXPECT_EQ(listener.seen.size(), 1u);
}

TEST_F(ChannelConnectionsTest, DestroyingAConnectionWithoutAnMtuResultDoesNotAnnounce) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  TakeQueued();
  made[0]->Destroy(true);
  const std::map<uint32_t, int> queued = TakeQueuedCounts();
  EXPECT_EQ(queued.count(MSG_UPDATE_MTU), 0u);
  // The state update is still posted, which shows that the destroy was handled and only the MTU
  // part was skipped.
  EXPECT_EQ(queued.count(MSG_CONNECTION_STATES_UPDATE), 1u);
}

TEST_F(ChannelConnectionsTest, UnreliableSocketRecheckIsPostedOncePerConnection) {
  std::vector<BrevantoConnection*> made = Connect(2);
  ASSERT_EQ(made.size(), 2u);
  TakeQueued();
  made[0]->SignalTransportSocketUnreliable(made[0], 5001);
  made[0]->SignalTransportSocketUnreliable(made[0], 5002);
  std::map<uint32_t, int> queued = TakeQueuedCounts();
  // Every report posts its own socket message, as each names a different port; only the recheck
  // and the state update are held to one.
  EXPECT_EQ(queued[MSG_TRANSPORT_SOCKET_UNRELIABLE], 2);
  EXPECT_EQ(queued[MSG_RECHECK_MATCHING_NETWORK], 1);
  EXPECT_EQ(queued[MSG_CONNECTION_STATES_UPDATE], 1) << "requests collapse into one light update";

  // Once the recheck ran, the next report posts it again; it rechecks the network mates.
  made[1]->SignalTransportSocketUnreliable(made[1], 0);
  LogCapture log;
  channel_.sent.clear();
  // Runs the queue for real. The recheck of made[0] was taken out above without running, so this
  // half uses made[1], whose recheck does run and can then be posted again.
  thread_.ProcessMessages(0);
  EXPECT_TRUE(log.Contains("Rechecking connecting due to matching network: "));
  ASSERT_FALSE(channel_.sent.empty());
  EXPECT_EQ(channel_.sent[0].code, 16);
  EXPECT_EQ(channel_.sent[0].payload, (std::vector<uint8_t>{made[1]->Id()}));
  made[1]->SignalTransportSocketUnreliable(made[1], 0);
  EXPECT_EQ(TakeQueuedCounts()[MSG_RECHECK_MATCHING_NETWORK], 1);
}

TEST_F(ChannelConnectionsTest, LostPacketGapsBecomeRunsOfNewRequestsAcrossTheWrap) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  BrevantoConnection* c = made[0];
  TakeQueued();
  struct Run {
    uint16_t first;
    uint32_t count;
  };
  // Here `runs` are the notifications one loss report must post, and `requests_after` is the size
  // of the whole pending table, not what the case added.
  struct Case {
    const char* name;
    uint16_t first;
    uint16_t count;
    std::vector<Run> runs;
    size_t requests_after;
  };
  // Cases run in order on one table of pending requests.
  const std::vector<Case> cases = {
      {"a gap across the wrap is one run", 65532, 6, {{65532, 6}}, 6},
      {"known numbers split the run", 65530, 10, {{65530, 2}, {2, 2}}, 10},
      {"nothing new, nothing posted", 65533, 3, {}, 10},
      {"no gap", 100, 0, {}, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Sequence numbers are 16 bits wide. The first case covers 65532 to 65535, then 0 and 1. The
    // second covers 65530 to 3, of which those six are known, leaving 65530-65531 and 2-3 as two
    // runs and 10 requests in all.
    c->SignalIncomingPacketLost(c, k.first, 0, k.count, 7);
    rtc::MessageList removed;
    // Clear with a list hands the messages over instead of freeing their data, so the loop below
    // must delete each pdata. It does so before the size assertion, which could leave the test
    // early.
    thread_.Clear(&channel_, MSG_POST_LOST_PACKET_NOTIFICATION, &removed);
    std::vector<Run> runs;
    for (rtc::Message& m : removed) {
      auto* data = static_cast<PostLostPacketMessage*>(m.pdata);
      EXPECT_EQ(data->connection_id, 7);
      EXPECT_EQ(data->flow, 0);
      EXPECT_TRUE(data->repeat);
      runs.push_back({data->sequence, data->count});
      delete m.pdata;
    }
    ASSERT_EQ(runs.size(), k.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].first, k.runs[i].first) << i;
      EXPECT_EQ(runs[i].count, k.runs[i].count) << i;
    }
    EXPECT_EQ(channel_.pending_retransmission_request_count(), k.requests_after);
  }
  // One chain for each run posted: 1 + 2 + 0 + 0.
  EXPECT_EQ(channel_.session_stats().notification_chains_posted_, 3u);

  // Abandoned numbers drop their requests, across the wrap too.
  c->SignalIncomingPacketsAbandoned(c, 65534, 2, 7);
  // The range runs from 65534 up to but not including 2, so 65534, 65535, 0 and 1 go and 10 - 4 =
  // 6 stay: 65530 to 65533, 2 and 3.
  EXPECT_EQ(channel_.pending_retransmission_request_count(), 6u);
  // A connection that goes away takes its requests with it.
  SetRemoteId(c, 7);
  // The remote id just set equals the 7 passed with each loss report; that match ties the pending
  // requests to this connection.
  c->Destroy(true);
  EXPECT_EQ(channel_.pending_retransmission_request_count(), 0u);
  EXPECT_EQ(channel_.session_stats().requests_purged_on_remove_, 6u);
}

TEST_F(ChannelConnectionsTest, ConnectionEventLines) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  // The same unusable connection is logged twice. With false the event follows its state and reads
  // "fail"; with true it reads "disconnect" whatever the state.
  channel_.LogConnectionEvent(made[0], false);
  channel_.LogConnectionEvent(made[0], true);
  const std::vector<Json::Value> events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < events.size(); ++i) {
    const Json::Value& e = events[i];
    EXPECT_EQ(e["type"].asString(), "transport");
    EXPECT_EQ(e["ifname"].asString(), "en0");
    EXPECT_EQ(e["net_type"].asString(), "Wi-Fi") << "the adapter type the network manager gives the name";
    EXPECT_EQ(e["protocol"].asString(), "udp");
    EXPECT_FALSE(e["priority"].asString().empty());
    EXPECT_FALSE(e.isMember("duration")) << "never connected";
  }
  EXPECT_EQ(events[0]["event"].asString(), "fail") << "not usable";
  EXPECT_EQ(events[1]["event"].asString(), "disconnect");
}

TEST_F(ChannelConnectionsTest, PoorAndOverlimitConnectionsRaiseTheChannelsSignals) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  struct Listener : sigslot::has_slots<> {
    std::vector<std::pair<uint16_t, uint16_t>> failovers;
    std::vector<std::string> overlimit;
    int usage = 0;
    void OnFailover(uint16_t delay, uint16_t credit) { failovers.push_back({delay, credit}); }
    void OnOverlimit(const std::string& guid, const std::string& name, uint32_t, const BrevantoDb::usageLimitData&) {
      overlimit.push_back(guid + "/" + name);
    }
    void OnUsage() { ++usage; }
  } listener;
  channel_.SignalFailoverInProgress.connect(&listener, &Listener::OnFailover);
  channel_.SignalOverlimit.connect(&listener, &Listener::OnOverlimit);
  channel_.SignalUsageUpdated.connect(&listener, &Listener::OnUsage);

  BrevantoConnection* c = made[0];
  c->SetPriority(PRIORITY_ALWAYS, true);
  c->SignalConnectionPoor(c);
  c->SetPriority(PRIORITY_BACKUP, true);
  c->SignalConnectionPoor(c);
  // Both poor signals have been raised by now, so a count of one shows that the BACKUP one was
  // ignored.
  ASSERT_EQ(listener.failovers.size(), 1u) << "only a connection of an ALWAYS network";
  EXPECT_EQ(listener.failovers[0], (std::pair<uint16_t, uint16_t>{75, 300}));

  c->SignalOverlimit(c, "en0", BrevantoDb::usageLimitData());
  ASSERT_EQ(listener.overlimit.size(), 1u);
  // Compares only the guid and the separator, leaving the network's display name open.
  EXPECT_EQ(listener.overlimit[0].substr(0, 4), "en0/");
  EXPECT_EQ(listener.usage, 1);
}

TEST_F(ChannelConnectionsTest, NetworkPriorityUpdatesNeedAUsableConnection) {
  std::vector<BrevantoConnection*> made = Connect(1);
  ASSERT_EQ(made.size(), 1u);
  made[0]->SignalRemoteConnectionId(made[0], 3);
  channel_.sent.clear();
  LogCapture log;
  // The 3 is the remote id set above, whereas UpdateNetworkPriority below is called with the
  // connection's own Id().
  channel_.NetworkPriorityUpdate(3, PRIORITY_BACKUP, false);
  EXPECT_TRUE(channel_.sent.empty());
  EXPECT_TRUE(log.Contains("No connections to send alg update"));

  channel_.UpdateNetworkPriority(made[0]->Id(), PRIORITY_SECONDARY);
  EXPECT_EQ(made[0]->priority(), PRIORITY_SECONDARY);
  channel_.UpdateNetworkPriority(200, PRIORITY_BACKUP);
  EXPECT_TRUE(log.Contains("Unrecognized conn id: 200"));
}

TEST_F(ChannelConnectionsTest, NetworkSlotsReachOnlyThatNetworksConnections) {
  SetSetting(brevantosettings::CONNECTION_SETTINGS, "transport_mode", Json::Value("udp"));
    channel_.UpdatePreferredConnectionProtocol();
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  // One candidate and two ports make two connections. They are listed in the order the ports were
  // announced, which the indexes below rely on.
  AnnouncePort(MakeNetwork("en0", "127.0.0.1"));
  AnnouncePort(MakeNetwork("en1", "127.0.0.2"));
  ASSERT_EQ(channel_.connections().size(), 2u);
  BrevantoConnection* en0 = channel_.connections()[0].get();
  BrevantoConnection* en1 = channel_.connections()[1].get();
  // Through the network manager's signals, as Initialize wired them.
  BrevantoNetworkManager& manager = *channel_.GetNetworkManager();
  manager.SignalNetworkPriorityChanged("en1", PRIORITY_BACKUP);
  EXPECT_EQ(en1->priority(), PRIORITY_BACKUP);
  EXPECT_NE(en0->priority(), PRIORITY_BACKUP);
  LogCapture log;
  manager.SignalNetworkRateLimitChanged("en0", 1000000, 500000);
  EXPECT_TRUE(log.Contains("Network rate limit changed for en0 to 1000000 down, 500000 up"));
  TakeQueued();
  manager.SignalNetworkRemoved("en0");
  EXPECT_TRUE(log.Contains("Network removed en0"));
  // The counts were emptied just before the removal, and this call empties them again, so the
  // check for the unknown network starts from an empty queue.
  EXPECT_EQ(TakeQueuedCounts()[MSG_CONNECTION_STATES_UPDATE], 1);
  manager.SignalNetworkRemoved("gone");
  EXPECT_TRUE(TakeQueued().empty()) << "no connection marked, no update";
}

}  // namespace
}  // namespace brevanto
