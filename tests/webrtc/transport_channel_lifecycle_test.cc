// The bonding channel's connect and reset sequences, the chooser selection and the setters
// with the control messages they send.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "settings/stat_keys.h"
#include "support/log_capture.h"
#include "webrtc/connection_chooser.h"
#include "webrtc/transport_channel_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::TransportChannelTest;

using ChannelLifecycleTest = TransportChannelTest;

TEST_F(ChannelLifecycleTest, ConnectPostsTheStateUpdatesAndPeriodicWorkOnSchedule) {
  // Taken before Connect, so the handling times below can be read as offsets from it. The clock is
  // fake and moves only in Advance, in 10 ms steps, which is why exact times can be compared
  // instead of ranges.
  const int64_t start = rtc::TimeMillis();
  channel_.Connect();
  ASSERT_NE(session_, nullptr);
  EXPECT_EQ(session_->starts, 1);
  EXPECT_EQ(session_->ufrag, "user");
  EXPECT_EQ(session_->password, "") << "nothing added yet: the token is empty";
  Advance(1000);

  std::vector<int64_t> light;
  std::map<uint32_t, int64_t> first_at;
  for (const auto& h : channel_.handled) {
    if (h.id == MSG_CONNECTION_STATES_UPDATE) light.push_back(h.at_ms - start);
    // emplace leaves an existing key alone, so the map keeps the first time at which an id was
    // handled, however often it comes again.
    first_at.emplace(h.id, h.at_ms - start);
  }
  // The list stops at 950 because the comparison is exact: at 1000 ms the full update runs, and a
  // light one handled at that time as well would fail the test.
  std::vector<int64_t> expected;
  for (int64_t at = 50; at <= 950; at += 50) expected.push_back(at);
  EXPECT_EQ(light, expected) << "nineteen light updates, 50 ms apart";
  for (uint32_t id : {MSG_UPDATE_CONNECTION_STATES, MSG_TUNNEL_STATS_LOG, MSG_CONNECTION_USAGE}) {
    ASSERT_EQ(first_at.count(id), 1u) << id;
    EXPECT_EQ(first_at[id], 1000) << id;
  }
  // The full update re-arms itself on the poll table: index 1 (1000 ms) after its first run.
  Advance(1000);
  // The record of handled messages is never cleared here, so these are running totals: one full
  // update at 1000 ms and one at 2000 ms.
  int full = 0;
  for (const auto& h : channel_.handled) full += h.id == MSG_UPDATE_CONNECTION_STATES;
  EXPECT_EQ(full, 2);
  // This brings the clock to 4000 ms after Connect. With the interval now 2000 ms the third run
  // falls there; had it stayed at 1000 ms, runs at 3000 and 4000 would make the total 4.
  Advance(2000);
  full = 0;
  for (const auto& h : channel_.handled) full += h.id == MSG_UPDATE_CONNECTION_STATES;
  EXPECT_EQ(full, 3) << "then 2000 ms";
}

TEST_F(ChannelLifecycleTest, ConnectRaisesTheTunnelAndPacketSignalsAndUsesTheTokenPrefixAsPassword) {
  // Being a local, the listener dies before the fixture's destructor resets the channel. Its
  // has_slots base disconnects it at that point, so signals raised by that Reset can't reach a
  // dead object.
  struct Listener : sigslot::has_slots<> {
    std::vector<std::pair<uint64_t, unsigned long>> estimates;
    std::vector<std::pair<bool, uint16_t>> aggregation;
    std::vector<bool> compression;
    void OnEstimate(uint64_t bps, unsigned long cap) { estimates.push_back({bps, cap}); }
    void OnAggregation(bool on, uint16_t size) { aggregation.push_back({on, size}); }
    void OnCompression(bool on) { compression.push_back(on); }
  } listener;
  channel_.SignalTunnelEstimateChanged.connect(&listener, &Listener::OnEstimate);
  channel_.SignalPacketAggregationEnabled.connect(&listener, &Listener::OnAggregation);
  channel_.SignalPacketHeaderCompressionEnabled.connect(&listener, &Listener::OnCompression);

  // The candidate matters for its token as well: AddCandidate passes kToken, whose first eight
  // characters are the password expected below. It has to be added before Connect, which hands the
  // password to the session factory.
  AddCandidate("127.0.0.1:40001");
  channel_.Connect();
  EXPECT_TRUE(channel_.IsActive());
  // No message has been run since Connect, so these signals must have been raised inside the call
  // itself and not through the queue.
  ASSERT_EQ(listener.estimates.size(), 1u);
  EXPECT_EQ(listener.estimates[0].first, 10000000u);
  EXPECT_EQ(listener.estimates[0].second, Packet::JUMBO_MTU);
  ASSERT_EQ(listener.aggregation.size(), 1u);
  EXPECT_EQ(listener.aggregation[0].second, Packet::MAX_ENCAPSULATED_PACKET);
  EXPECT_EQ(listener.compression.size(), 1u);
  EXPECT_EQ(session_->password, "abcdefgh");
  EXPECT_FALSE(session_->ipv6) << "no IPv6 UDP candidate";
}

TEST_F(ChannelLifecycleTest, PasswordIsTheTokensFirstEightCharacters) {
  // Tokens of eight characters or fewer come back whole and an empty one stays empty, so a Connect
  // with no candidate gives its port session an empty password.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcdefghijk", "abcdefgh"}, {"abcdefgh", "abcdefgh"}, {"abc", "abc"}, {"", ""}};
  for (const auto& [token, password] : cases) {
    EXPECT_EQ(BrevantoTransportChannel::GetPasswordFromToken(token), password) << token;
  }
}

TEST_F(ChannelLifecycleTest, IPv6CandidatesTurnOnIPv6Allocation) {
  // Added before Connect, since the flag is read from the session straight after it. The default
  // protocol makes this a UDP candidate.
  AddCandidate("[::1]:40001");
  channel_.Connect();
  EXPECT_TRUE(session_->ipv6);
}

TEST_F(ChannelLifecycleTest, RepeatedConnectOnlyReannouncesTheState) {
  struct Listener : sigslot::has_slots<> {
    int changes = 0;
    void OnChange() { ++changes; }
  } listener;
  channel_.SignalStateChange.connect(&listener, &Listener::OnChange);
  channel_.Connect();
  // The fixture's factory overwrites session_ whenever it makes a session, so an unchanged pointer
  // after the second Connect shows that the factory did not run again.
  brevanto_test::RecordingPortSession* first = session_;
  // Capturing starts after the first Connect, so the line looked for can only come from the
  // second.
  LogCapture log;
  channel_.Connect();
  EXPECT_EQ(session_, first) << "no new port session";
  EXPECT_TRUE(log.Contains("BrevantoTransportChannel is already active, ignoring repeat connect attempt"));
  // The listener was there for both calls, so this also shows that the first Connect raised no
  // state change directly. The one change arrives when the queue is run.
  EXPECT_EQ(listener.changes, 0) << "announced through a message";
  thread_.ProcessMessages(0);
  EXPECT_EQ(listener.changes, 1);
}

TEST_F(ChannelLifecycleTest, ResetLeavesNoMessageAndTheInitialisedState) {
  struct Listener : sigslot::has_slots<> {
    std::vector<std::string> order;
    void Stats() { order.push_back("stats"); }
    void State() { order.push_back("state"); }
    void Tunnel() { order.push_back("tunnel"); }
    void Stop() { order.push_back("stop"); }
  } listener;
  channel_.SignalConnectionStatsUpdated.connect(&listener, &Listener::Stats);
  channel_.SignalStateChange.connect(&listener, &Listener::State);
  channel_.SignalTunnelStateChanged.connect(&listener, &Listener::Tunnel);
  channel_.SignalStreamingStop.connect(&listener, &Listener::Stop);

  AddCandidate("127.0.0.1:40001");
  AddCandidate("127.0.0.1:40002", "tcp");
  channel_.Connect();
  // Without a TCP sibling the port gets only its UDP connection, in the second stage.
  Siblings no_tcp;
  no_tcp.tcp = false;
  AnnouncePort(brevanto_test::MakeNetwork("en0", "127.0.0.1"), no_tcp);
  Advance(1100);
  ASSERT_EQ(channel_.connections().size(), 1u) << "the UDP stage comes second";
  // Saved now because Reset drops the connection. The lookup by this id afterwards shows that the
  // id index is emptied together with the list.
  const uint8_t id = channel_.connections()[0]->Id();
  // Differs from the 3 that the setter test below uses as its default, so the check after Reset
  // can tell a kept setting from a restored default.
  channel_.SetMaxRedundantSends(9);
  ASSERT_NE(channel_.GetConnectionChooser(), nullptr);
  // Drops the signals raised by Connect and the running channel, so that the order compared at the
  // end is that of Reset alone.
  listener.order.clear();

  channel_.Reset();
  // The channel owns the port session and this pointer merely observes it. Clearing it after a
  // Reset keeps a later AnnouncePort from using the old session; the next Connect sets it again.
  session_ = nullptr;
  // TakeQueued removes whatever is queued for the channel under any id, delayed messages included,
  // so an empty result means no periodic work is still armed.
  EXPECT_TRUE(TakeQueued().empty()) << "no message of the channel survives Reset";
  EXPECT_FALSE(channel_.IsActive());
  EXPECT_FALSE(channel_.IsOverlimit());
  EXPECT_EQ(channel_.GetConnectionChooser(), nullptr);
  EXPECT_EQ(channel_.GetConnectionChooserTypeStr(), "");
  EXPECT_EQ(channel_.GetSendPacketSizeLimit(), Packet::JUMBO_MTU);
  EXPECT_EQ(channel_.GetTunnelEstimateBps(), 10000000u);
  EXPECT_TRUE(channel_.connections().empty());
  EXPECT_TRUE(channel_.ports().empty());
  EXPECT_TRUE(channel_.network_usable_info().empty());
  EXPECT_EQ(channel_.RemoteCandidateCount(), 0u);
  EXPECT_EQ(channel_.posted_messages(), 0u);
  EXPECT_EQ(channel_.GetConnectionById(id), nullptr);
  // The largest value stands for "no contact yet", so code comparing it with a time-out sees a
  // very long silence, not a recent contact.
  EXPECT_EQ(channel_.MsSinceServerContact(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(channel_.GetMaxRedundantSends(), 9u) << "settings stay";
  // Comparing the whole list checks the order and also that each of the four signals is raised
  // exactly once.
  EXPECT_EQ(listener.order, (std::vector<std::string>{"stats", "state", "tunnel", "stop"}));
}

TEST_F(ChannelLifecycleTest, NetworkPriorityChangeAfterResetDoesNotNeedAChooser) {
  channel_.Connect();
  channel_.Reset();
  session_ = nullptr;
  ASSERT_EQ(channel_.GetConnectionChooser(), nullptr);
  // No chooser counts as "not Redundant"; this used to read the missing chooser.
  channel_.NetworkPriorityChange("en0", PRIORITY_BACKUP);
  // Like the call before it, this must get by without a chooser and must not install one as a side
  // effect, which the last check confirms.
  channel_.UpdateConnectionWeights();
  EXPECT_EQ(channel_.GetConnectionChooser(), nullptr);
}

TEST_F(ChannelLifecycleTest, ChooserSelection) {
  struct Case {
    const char* name;
    // CHOOSER_NONE has two meanings in this table: here it leaves the channel without a chooser,
    // while as a request it means "keep what there is", falling back to Streaming when there is
    // nothing to keep.
    ConnectionChooserType before;  // CHOOSER_NONE: none installed
    ConnectionChooserType requested;
    ConnectionChooserType after;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"0 keeps the current one", CHOOSER_SPEED, CHOOSER_NONE, CHOOSER_SPEED, false},
      {"0 without one gives Streaming", CHOOSER_NONE, CHOOSER_NONE, CHOOSER_STREAMING, true},
      {"the same type changes nothing", CHOOSER_MINIMAX, CHOOSER_MINIMAX, CHOOSER_MINIMAX, false},
      {"another type replaces it", CHOOSER_SPEED, CHOOSER_REDUNDANT, CHOOSER_REDUNDANT, true},
      {"out of range gives Streaming", CHOOSER_SPEED, static_cast<ConnectionChooserType>(42), CHOOSER_STREAMING,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset removes the chooser left by the previous row, so a row that starts from CHOOSER_NONE
    // really has none installed.
    channel_.Reset();
    session_ = nullptr;
    if (c.before != CHOOSER_NONE) channel_.UpdateConnectionChooserType(c.before);
    const ConnectionChooser* previous = channel_.GetConnectionChooser();
    channel_.UpdateConnectionChooserType(c.requested);
    ASSERT_NE(channel_.GetConnectionChooser(), nullptr);
    EXPECT_EQ(channel_.GetConnectionChooser()->type, c.after);
    // Identity is compared just for rows that keep their chooser. For a replaced one a differing
    // address would be poor evidence, since a new object may be given the memory of the old one,
    // so those rows rely on the type.
    if (!c.replaced) {
      EXPECT_EQ(channel_.GetConnectionChooser(), previous) << "the same object";
    }
  }
}

TEST_F(ChannelLifecycleTest, ChooserSetsTheBondingFilterAndTheEventLoggerContext) {
  struct Case {
    ConnectionChooserType type;
    Json::Value bonding_filter;  // null: not set
    bool filtering;
    const char* mode;
  };
  // An unset filter counts as on, and the setting decides for Minimax and Round Robin. Redundant
  // turns filtering off even though its row sets the filter to true.
  const std::vector<Case> cases = {
      {CHOOSER_SPEED, Json::Value(), true, "Speed"},
      {CHOOSER_MINIMAX, Json::Value(false), false, "Minimax"},
      {CHOOSER_ROUND_ROBIN, Json::Value(true), true, "Round Robin"},
      {CHOOSER_REDUNDANT, Json::Value(true), false, "Redundant"},
      {CHOOSER_LOWEST_LATENCY, Json::Value(), true, "Lowest Latency"},
  };
  const StatKeys keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without this the false stored for the Minimax row would still be there in later rows. The
    // setting must also be in place before the chooser is installed, because installing it is what
    // applies the filter.
    ClearSettings();
    if (!c.bonding_filter.isNull()) SetSetting(brevantosettings::DEV_SETTINGS, "bonding_filter", c.bonding_filter);
    channel_.Reset();
    session_ = nullptr;
    // Made anew for each row, so a match can't come from a chooser set in an earlier one.
    LogCapture log;
    channel_.UpdateConnectionChooserType(c.type);
    EXPECT_EQ(PoorBondingConnectionFilter::FilteringEnabled(), c.filtering);
    EXPECT_EQ(log_.GetContext(keys.bonding_mode).asString(), c.mode);
    EXPECT_TRUE(log.Contains(std::string("Connection chooser set to ") + c.mode));
  }
}

TEST_F(ChannelLifecycleTest, ConnectInstallsTheChooserFromSettings) {
  // Stored before Connect, which reads it when it installs the chooser. The same short code comes
  // back from GetConnectionChooserTypeStr.
  SetSetting(brevantosettings::CONNECTION_SETTINGS, "algorithm", Json::Value("RD"));
  channel_.Reset();
  session_ = nullptr;
  channel_.Connect();
  ASSERT_NE(channel_.GetConnectionChooser(), nullptr);
  EXPECT_EQ(channel_.GetConnectionChooserTypeStr(), "RD");
}

// Each setter, inactive then active: what it stores and which control codes go out.
TEST_F(ChannelLifecycleTest, SettersStoreAndSendWhileActive) {
  struct Case {
    const char* name;
    std::function<void(BrevantoTransportChannel&)> set;
    std::function<bool(const BrevantoTransportChannel&)> stored;
    std::vector<int> inactive_codes;
    std::vector<int> active_codes;
  };
  // The rows capture this list by reference, so it has to be declared before them and outlive
  // them.
  const Json::Value dns = [] {
    Json::Value v(Json::arrayValue);
    v.append("10.0.0.53");
    return v;
  }();
  // What counts as "unchanged" depends on the defaults restored in the loop: 3 redundant sends, 1
  // and 1 target connections, no DNS servers and a delay of 75. A request for 0 and 1 connections
  // is first raised to 1 and 1, equals the default and so sends nothing. Aggregation is sent even
  // when it stays the same. Rows whose check just returns true test the codes alone.
  const std::vector<Case> cases = {
      {"aggregation on", [](auto& ch) { ch.SetPacketAggregationEnabled(true); },
       [](const auto& ch) { return ch.packet_aggregation_enabled(); }, {}, {42}},
      {"aggregation unchanged still sends", [](auto& ch) { ch.SetPacketAggregationEnabled(false); },
       [](const auto& ch) { return !ch.packet_aggregation_enabled(); }, {}, {42}},
      {"compression", [](auto& ch) { ch.SetPacketHeaderCompressionEnabled(true); },
       [](const auto& ch) { return ch.header_compression_enabled(); }, {}, {43}},
      {"redundant sends changed", [](auto& ch) { ch.SetMaxRedundantSends(5); },
       [](const auto& ch) { return ch.GetMaxRedundantSends() == 5; }, {}, {18}},
      {"redundant sends unchanged", [](auto& ch) { ch.SetMaxRedundantSends(3); },
       [](const auto& ch) { return ch.GetMaxRedundantSends() == 3; }, {}, {}},
      {"target connections changed", [](auto& ch) { ch.SetNumTargetConnections(3, 2); },
       [](const auto& ch) { return ch.GetNumTargetConnectionsUp() == 3 && ch.GetNumTargetConnectionsDown() == 2; },
       {}, {19}},
      {"target connections 0 and 1 stay 1", [](auto& ch) { ch.SetNumTargetConnections(0, 1); },
       [](const auto& ch) { return ch.GetNumTargetConnectionsUp() == 1 && ch.GetNumTargetConnectionsDown() == 1; },
       {}, {}},
      {"dns servers", [&dns](auto& ch) { ch.SetDnsServers(dns); },
       [&dns](const auto& ch) { return ch.dns_servers() == dns; }, {}, {31}},
      {"dns servers equal", [](auto& ch) { ch.SetDnsServers(Json::Value()); },
       [](const auto& ch) { return ch.dns_servers().isNull(); }, {}, {}},
      {"fixed delay changed", [](auto& ch) { ch.SetFixedDelay(120); },
       [](const auto& ch) { return ch.GetFixedDelay() == 120; }, {}, {47}},
      {"fixed delay unchanged", [](auto& ch) { ch.SetFixedDelay(75); },
       [](const auto& ch) { return ch.GetFixedDelay() == 75; }, {}, {}},
      {"dscp rules sent", [](auto& ch) { ch.SetDscpReplicationRules({{46, 2}}, true); },
       [](const auto&) { return true; }, {}, {46}},
      {"dscp rules kept", [](auto& ch) { ch.SetDscpRetransmissionRules({{46, 2}}, false); },
       [](const auto&) { return true; }, {}, {}},
      {"flow expired", [](auto& ch) { ch.FlowExpired(7); }, [](const auto&) { return true; }, {24}, {24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool active : {false, true}) {
      SCOPED_TRACE(active ? "active" : "inactive");
      // Reset keeps the settings, so the values of the previous run must be put back by hand. That
      // happens while the channel is inactive, before a Connect for the active run.
      channel_.Reset();
      session_ = nullptr;
      // Defaults again.
      channel_.SetPacketAggregationEnabled(false);
      channel_.SetPacketHeaderCompressionEnabled(false);
      channel_.SetMaxRedundantSends(3);
      channel_.SetNumTargetConnections(1, 1);
      channel_.SetDnsServers(Json::Value());
      channel_.SetFixedDelay(75);
      if (active) channel_.Connect();
      // Discards the codes sent by the preparation and by Connect, leaving those of the setter
      // under test.
      channel_.TakeSentCodes();
      c.set(channel_);
      EXPECT_TRUE(c.stored(channel_));
      EXPECT_EQ(channel_.TakeSentCodes(), active ? c.active_codes : c.inactive_codes);
    }
  }
}

TEST_F(ChannelLifecycleTest, OneByteSettingsCapAt255SoTheirEchoCanMatch) {
  channel_.Connect();
  channel_.TakeSentCodes();
  struct Case {
    uint32_t requested;
    uint32_t stored;
  };
  // These values travel as one byte. Uncapped, 256 would go out as 0 and 1000 as 232, and the
  // echoed byte could never equal the stored value; 254 shows that values below the cap pass
  // unchanged.
  for (const Case& c : std::vector<Case>{{256, 255}, {1000, 255}, {255, 255}, {254, 254}}) {
    channel_.SetMaxRedundantSends(c.requested);
    EXPECT_EQ(channel_.GetMaxRedundantSends(), c.stored) << c.requested;
    channel_.SetNumTargetConnections(c.requested, c.requested);
    EXPECT_EQ(channel_.GetNumTargetConnectionsUp(), c.stored) << c.requested;
    EXPECT_EQ(channel_.GetNumTargetConnectionsDown(), c.stored) << c.requested;
  }
  for (const auto& m : channel_.sent) {
    // Codes 18 and 19 carry the redundant sends and the target connections; other messages are not
    // bound to the one-byte form.
    if (m.code != 18 && m.code != 19) continue;
    ASSERT_EQ(m.payload.size(), 1u);
    EXPECT_NE(m.payload[0], 0) << "a capped value never goes out as 0";
  }
}

TEST_F(ChannelLifecycleTest, SetterPayloads) {
  channel_.Connect();
  // Also empties the record of sent messages, so that the indexes below match the order of the
  // three setter calls.
  channel_.TakeSentCodes();
  channel_.SetFixedDelay(300);
  channel_.SetPacketAggregationEnabled(true);
  Json::Value dns(Json::arrayValue);
  dns.append("1.1.1.1");
  channel_.SetDnsServers(dns);
  ASSERT_EQ(channel_.sent.size(), 3u);
  // The delay is sent as two bytes, high byte first: 300 = 1 * 256 + 44.
  EXPECT_EQ(channel_.sent[0].payload, (std::vector<uint8_t>{1, 44}));
  const uint16_t size = static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET);
  EXPECT_EQ(channel_.sent[1].payload,
            (std::vector<uint8_t>{0, 1, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)}));
  // The DNS list goes out as JSON text, and the newline at its end is part of the payload.
  EXPECT_EQ(std::string(channel_.sent[2].payload.begin(), channel_.sent[2].payload.end()), "[\"1.1.1.1\"]\n");
}

TEST_F(ChannelLifecycleTest, CurrentServerIsStoredAsItsDescriptor) {
  Json::Value server;
  server["country"] = "us";
  server["city"] = "nyc";
  channel_.SetCurrentServer(server);
  // The name is built from country and city in that order, joined by a hyphen.
  EXPECT_EQ(channel_.GetCurrentServer().name, "us-nyc");
  channel_.Reset();
  session_ = nullptr;
  EXPECT_EQ(channel_.GetCurrentServer().name, "") << "Reset forgets the server";
}

TEST_F(ChannelLifecycleTest, CaptivePortalResultsCountOnePerCallDetectionFirst) {
  // Both flags are set here, yet just the detection is counted. If the success were counted too,
  // cp_success_ would end at 2, as the second call adds one; the third has neither flag and adds
  // nothing.
  channel_.UpdateCaptivePortalStats("en0", true, true);
  channel_.UpdateCaptivePortalStats("en0", false, true);
  channel_.UpdateCaptivePortalStats("en0", false, false);
  EXPECT_EQ(channel_.session_stats().cp_detect_, 1u);
  EXPECT_EQ(channel_.session_stats().cp_success_, 1u);
}

TEST_F(ChannelLifecycleTest, UnknownMessageIdIsLoggedAndIgnored) {
  LogCapture log;
  // Posted straight to the thread, so the channel first learns of these messages when they are
  // delivered. The count of 2 at the end therefore includes messages whose id it doesn't know.
  thread_.Post(RTC_FROM_HERE, &channel_, 31);
  thread_.Post(RTC_FROM_HERE, &channel_, 77);
  thread_.ProcessMessages(0);
  EXPECT_TRUE(log.Contains("BrevantoTransportChannel received unknown message with id 31"));
  EXPECT_TRUE(log.Contains("BrevantoTransportChannel received unknown message with id 77"));
  EXPECT_EQ(channel_.posted_messages(), 2u);
}

}  // namespace
}  // namespace brevanto
