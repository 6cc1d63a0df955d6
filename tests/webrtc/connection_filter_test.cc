/*
 * Runs the connection filters over scripted connections and checks what each filter leaves behind.
 * A case describes its connections as readings, Connections wraps them, and the filter edits the
 * vector returned by list() in place. Indexes() then turns the remaining pointers back into
 * positions in the original set. Marks, usage indexes and counters are read from the set itself,
 * so they cover removed connections too. Two settings are static and outlive a test, so the
 * fixture resets them on both sides of every test.
 */
#include "webrtc/connection_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/scriptable_connection.h"

namespace brevanto {
namespace {

using brevanto_test::ConnectionReadings;
using brevanto_test::LogCapture;
using brevanto_test::ScriptableConnection;
using brevanto_test::ScriptedTransport;
using Connections = brevanto_test::ScriptableConnectionSet;
using Indexes = std::vector<int>;

// The process-wide switches start every test at their defaults and are put back after it.
class ConnectionFilterTest : public ::testing::Test {
 protected:
  ConnectionFilterTest() { Defaults(); }
  ~ConnectionFilterTest() override { Defaults(); }
  // SwitchesLogOnlyWhenTheyChange depends on exactly these values: its first two calls repeat them
  // and must log nothing.
  static void Defaults() {
    PoorBondingConnectionFilter::EnableFiltering(true);
    ProtocolConnectionFilter::ForceWebSocketTransport(false);
  }
};

// The index is the usage index: 0 means not in use, and 4 is what the backup filter writes for
// full usage.
ConnectionReadings Priority(int priority, int index) {
  ConnectionReadings r;
  r.working_priority = priority;
  r.usage_index = index;
  return r;
}

// With able set to false the connection cannot send, which also bars it from being brought back
// when all connections are poor.
ConnectionReadings Poor(bool able = true) {
  ConnectionReadings r;
  r.poor = true;
  r.can_send = able;
  return r;
}

// Connections with the same port number compete with each other in the protocol filter; different
// numbers keep them apart.
ConnectionReadings Transport(uint64_t port, ScriptedTransport transport, bool usable) {
  ConnectionReadings r;
  r.port_id = port;
  r.transport = transport;
  r.usable = usable;
  return r;
}

// Walks the whole set rather than the filtered list, so the mark at position i belongs to
// connection i even if the filter removed it.
std::vector<bool> BondingMarks(Connections& connections) {
  std::vector<bool> marks;
  for (size_t i = 0; i < connections.size(); ++i) marks.push_back(connections[i].r.bonding_filtered);
  return marks;
}

std::vector<bool> LatencyMarks(Connections& connections) {
  std::vector<bool> marks;
  for (size_t i = 0; i < connections.size(); ++i) marks.push_back(connections[i].r.latency_filtered);
  return marks;
}

// ---- Usable, in flight.

TEST_F(ConnectionFilterTest, UsableAndInflightFiltersKeepTheOrderOfWhatRemains) {
  ConnectionReadings unusable;
  unusable.usable = false;
  ConnectionReadings full;
  // Bytes in flight equal to the window is the boundary case: no room is left, although the window
  // is not exceeded.
  full.bytes_in_flight = full.window;
  ConnectionReadings blocked;
  blocked.can_send = false;
  ConnectionReadings secondary_off = Priority(PRIORITY_SECONDARY, 0);  // weighted window 0
  ConnectionReadings strict_off;
  // Strict off in the first of the two modes is enough for removal, although the second is on.
  strict_off.modes = {DIRECTIONAL_STRICT_OFF, DIRECTIONAL_ON};

  // The connection with the full window at position 2 must survive here, because this filter looks
  // at usability and not at room to send.
  Connections usable({{}, unusable, full, unusable, {}});
  UsableConnectionFilter().FilterConnections(usable.list());
  EXPECT_EQ(usable.Indexes(usable.list()), (Indexes{0, 2, 4}));

  // Positions 0, 2, 3 and 5 each fail for a different reason: full window, unable to send,
  // weighted window of 0, strict off. The unusable one at position 4 stays.
  Connections inflight({full, {}, blocked, secondary_off, unusable, strict_off, {}});
  InflightAvailableConnectionFilter().FilterConnections(inflight.list());
  EXPECT_EQ(inflight.Indexes(inflight.list()), (Indexes{1, 4, 6}));
  EXPECT_EQ(inflight[1].CallCount("AbleToSend(0,0)"), 1u);
  EXPECT_EQ(inflight[4].ReadCount("IsUsable"), 0) << "usability is not its test";
}

// ---- Backup.

TEST_F(ConnectionFilterTest, BackupFilterRemovesUnusedBackupsWhileBetterNetworksExist) {
  struct Case {
    const char* name;
    std::vector<ConnectionReadings> connections;
    Indexes kept;
    // Expected usage index of every connection after the call, removed ones included, because this
    // filter can raise indexes as well as remove entries.
    std::vector<int> indexes_after;
  };
  // Usage is raised only when nothing is in use, and then for the better priority alone. BACKUP 0
  // with SECONDARY 0 ends as 0 and 4, so the backup is still unused and goes. Two backups at 0
  // have nothing better beside them, so both rise to 4 and stay. BACKUP 0 with BACKUP 2 has one in
  // use already, so nothing is raised or removed.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}, {}},
           {"one backup at index 0 goes to full usage", {Priority(PRIORITY_BACKUP, 0)}, {0}, {4}},
           {"backup at index 0 beside ALWAYS goes",
            {Priority(PRIORITY_BACKUP, 0), Priority(PRIORITY_ALWAYS, 4)},
            {1},
            {0, 4}},
           {"two backups at index 0: both to full usage, both kept",
            {Priority(PRIORITY_BACKUP, 0), Priority(PRIORITY_BACKUP, 0)},
            {0, 1},
            {4, 4}},
           {"backups only, one in use: nothing changes",
            {Priority(PRIORITY_BACKUP, 0), Priority(PRIORITY_BACKUP, 2)},
            {0, 1},
            {0, 2}},
           {"backup in use beside ALWAYS stays",
            {Priority(PRIORITY_ALWAYS, 4), Priority(PRIORITY_BACKUP, 2), Priority(PRIORITY_ALWAYS, 4)},
            {0, 1, 2},
            {4, 2, 4}},
           {"NEVER counts as a backup",
            {Priority(PRIORITY_SECONDARY, 1), Priority(PRIORITY_NEVER, 0), Priority(PRIORITY_NEVER, 3)},
            {0, 2},
            {1, 0, 3}},
           {"nothing in use: SECONDARY to full usage, the unused backup goes",
            {Priority(PRIORITY_BACKUP, 0), Priority(PRIORITY_SECONDARY, 0)},
            {1},
            {0, 4}},
       }) {
    Connections connections(c.connections);
    BackupConnectionFilter().FilterConnections(connections.list());
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.name;
    std::vector<int> indexes;
    for (size_t i = 0; i < connections.size(); ++i) indexes.push_back(connections[i].r.usage_index);
    EXPECT_EQ(indexes, c.indexes_after) << c.name;
  }
}

// ---- Protocol.

TEST_F(ConnectionFilterTest, ProtocolFilterKeepsTheWinningTransportPerPort) {
  constexpr auto kUdp = ScriptedTransport::kUdp;
  constexpr auto kTcp = ScriptedTransport::kTcp;
  constexpr auto kWs = ScriptedTransport::kWebSocket;
  struct Case {
    const char* name;
    // Whether WebSocket is forced for this case; prefer_tcp only settles the choice between UDP
    // and TCP.
    bool forced;
    bool prefer_tcp;
    std::vector<ConnectionReadings> connections;
    Indexes kept;
  };
  // A single connection skips all the rules, so the cases for port 0 and for a lone unusable
  // WebSocket carry a second connection on port 2 to make the filter act. Within a port a usable
  // connection beats an unusable one whatever the preference, and with none usable one candidate
  // is kept. When forced without a WebSocket on the port, an unusable UDP connection goes even
  // though it has no rival there.
  for (const Case& c : std::vector<Case>{
           {"UDP preferred over TCP", false, false, {Transport(1, kTcp, true), Transport(1, kUdp, true)}, {1}},
           {"TCP preferred over UDP", false, true, {Transport(1, kTcp, true), Transport(1, kUdp, true)}, {0}},
           {"UDP over WebSocket", false, false, {Transport(1, kWs, true), Transport(1, kUdp, true)}, {1}},
           {"TCP over WebSocket, though not preferred",
            false,
            false,
            {Transport(1, kWs, true), Transport(1, kTcp, true)},
            {1}},
           {"other ports do not compete",
            false,
            false,
            {Transport(1, kTcp, true), Transport(2, kUdp, true), Transport(3, kWs, true)},
            {0, 1, 2}},
           {"an unusable preferred one gives way to a usable other",
            false,
            false,
            {Transport(1, kUdp, false), Transport(1, kTcp, true)},
            {1}},
           {"an unusable preferred one gives way to usable WebSocket",
            false,
            false,
            {Transport(1, kUdp, false), Transport(1, kWs, true)},
            {1}},
           {"nothing usable: the preferred one waits",
            false,
            false,
            {Transport(1, kUdp, false), Transport(1, kTcp, false), Transport(1, kWs, false)},
            {0}},
           {"unusable WebSocket goes", false, false, {Transport(1, kWs, false), Transport(2, kUdp, true)}, {1}},
           {"port 0 goes", false, false, {Transport(0, kUdp, true), Transport(2, kUdp, true)}, {1}},
           {"one connection is left alone", false, false, {Transport(0, kWs, false)}, {0}},
           {"forced: WebSocket over UDP", true, false, {Transport(1, kUdp, true), Transport(1, kWs, true)}, {1}},
           {"forced: unusable WebSocket gives way to usable UDP",
            true,
            false,
            {Transport(1, kUdp, true), Transport(1, kWs, false)},
            {0}},
           {"forced: unusable WebSocket waits while nothing else is usable",
            true,
            false,
            {Transport(1, kUdp, false), Transport(1, kWs, false)},
            {1}},
           {"forced, no WebSocket: the preferred one of UDP and TCP",
            true,
            true,
            {Transport(1, kUdp, true), Transport(1, kTcp, true)},
            {1}},
           {"forced: unusable UDP or TCP goes",
            true,
            false,
            {Transport(1, kUdp, false), Transport(2, kTcp, true)},
            {1}},
       }) {
    // Set for every case, since the switch is static and would otherwise carry over from the case
    // before.
    ProtocolConnectionFilter::ForceWebSocketTransport(c.forced);
    Connections connections(c.connections);
    ProtocolConnectionFilter().FilterConnections(connections.list(), c.prefer_tcp);
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.name;
  }
  // The last case of the table leaves the switch on, which would change the rules for the check
  // below.
  ProtocolConnectionFilter::ForceWebSocketTransport(false);
  Connections one_argument({Transport(1, kTcp, true), Transport(1, kUdp, true)});
  // Calling through the base class selects the one-argument form, where the caller states no
  // preference. TCP at position 0 then beats UDP at position 1. The temporary filter lives until
  // the end of the full expression, so the reference is valid during the call.
  static_cast<const ConnectionFilter&>(ProtocolConnectionFilter()).FilterConnections(one_argument.list());
  EXPECT_EQ(one_argument.Indexes(one_argument.list()), Indexes{0}) << "the virtual form prefers TCP";
}

// ---- Failing.

TEST_F(ConnectionFilterTest, FailingFilterMovesPoorConnectionsOutAndKeepsOneWhenAllArePoor) {
  struct Case {
    const char* name;
    std::vector<ConnectionReadings> connections;
    Indexes kept, failing;
  };
  // Poor and with a full window, so it cannot send although can_send keeps its default.
  ConnectionReadings poor_full = Poor();
  poor_full.bytes_in_flight = poor_full.window;
  // With all four poor, position 0 has a full window and position 1 cannot send, so position 2 is
  // the first that comes back and 0, 1 and 3 stay in the failing list. If none can send, the
  // filtered list ends up empty, so a caller has to be ready for that.
  for (const Case& c : std::vector<Case>{
           {"one poor connection is left alone", {Poor()}, {0}, {}},
           {"poor ones move out in order", {Poor(), {}, Poor(), {}}, {1, 3}, {0, 2}},
           {"all poor: the first able to send comes back", {poor_full, Poor(false), Poor(), Poor()}, {2}, {0, 1, 3}},
           {"all poor, none able", {poor_full, Poor(false)}, {}, {0, 1}},
       }) {
    Connections connections(c.connections);
    ScriptableConnection stale;
    // The output vector starts with a pointer from outside the set. None of the expected lists has
    // a place for it, so the filter must clear old contents, even when it leaves a single
    // connection alone.
    std::vector<ConnectionInterface*> failing = {&stale};
    FailingConnectionFilter().FilterConnections(connections.list(), failing);
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.name;
    EXPECT_EQ(connections.Indexes(failing), c.failing) << c.name;
  }
}

// ---- Poor bonding.

// Latencies of the scripted defaults: a 1500-byte packet takes 25 ms + 1.2 ms at 10 Mbit/s,
// and sets a threshold of 135.2 ms for the others (8.5 x 1.2 + 25 + 100).
ConnectionReadings SlowRtt(uint16_t ms) {
  ConnectionReadings r;
  // All three latencies are set alike because the base latency is the lowest known one; raising
  // only one would leave the default 25 ms in force. With 200 the result is 201.2 ms, above the
  // 135.2 ms threshold.
  r.min_rtt = r.total_latency = r.packet_latency = ms;
  return r;
}

TEST_F(ConnectionFilterTest, PoorBondingFilterMarksAndRemovesConnectionsThatWouldSlowTheTunnel) {
  struct Case {
    const char* name;
    std::vector<ConnectionReadings> connections;
    Indexes kept;
    std::vector<bool> marks;
    // Rate below which an ALWAYS connection is no longer spared when a faster SECONDARY exists.
    // The default connection has 10 Mbit/s, so a minimum of 5 keeps it and 30 lets it go.
    double minimum_mbps = 30.0;
  };
  ConnectionReadings stalling;
  stalling.stalling = true;
  ConnectionReadings marked_stalling = stalling;
  marked_stalling.bonding_filtered = true;
  ConnectionReadings marked;
  marked.bonding_filtered = true;
  // The stricter limit for a connection already marked is 0.9 x 135.2 = 121.68 ms, which keeps one
  // near the threshold from switching back and forth.
  ConnectionReadings marked_between = SlowRtt(128);  // 129.2 ms: within 135.2, not within 0.9 x
  marked_between.bonding_filtered = true;
  // A recent change freezes the mark in both directions: this one is slow enough to be removed but
  // is neither marked nor taken out.
  ConnectionReadings recent_bad = SlowRtt(200);
  recent_bad.recently_filtered = true;
  // The counterpart: good again, so it is back in the list, but its mark has to wait.
  ConnectionReadings recent_good_marked = marked;
  recent_good_marked.recently_filtered = true;
  // Against this one a default connection is still within the latency threshold, so only the rate
  // ratio can remove it: 100 / 10 = 10, above 8.5.
  ConnectionReadings fast;
  fast.estimated_mbps = 100;  // 8.5 x slower than this is out
  // Its rate is only an assumption until detected, so the ratio rule must not remove it.
  ConnectionReadings slow_undetected;
  slow_undetected.bandwidth_detected = false;
  slow_undetected.theoretical_mbps = 1;
  ConnectionReadings fast_secondary = Priority(PRIORITY_SECONDARY, 4);
  fast_secondary.estimated_mbps = 100;
  ConnectionReadings stale_sample = SlowRtt(200);
  stale_sample.sec_since_latency_sample = 6;
  ConnectionReadings unused = SlowRtt(200);
  unused.working_priority = PRIORITY_SECONDARY;
  unused.usage_index = 0;
  ConnectionReadings poor_and_slow = SlowRtt(200);
  poor_and_slow.poor = true;

  // In the case where the count reaches 1, the marked connection is not counted at the start, so
  // the two stalling ones make 2. Removing the first leaves 1, so the second stalling one stays
  // unmarked. The marked one is then found good and cleared, which gives kept {1, 2}. If every
  // connection is marked or poor, judging would leave nothing good, so all marks are dropped and
  // the list stays whole.
  for (const Case& c : std::vector<Case>{
           {"equal connections stay", {{}, {}, {}}, {0, 1, 2}, {false, false, false}},
           {"stalling goes", {{}, stalling}, {0}, {false, true}},
           {"far slower round trip goes", {SlowRtt(200), {}}, {1}, {true, false}},
           {"slower but within the threshold stays", {SlowRtt(128), {}}, {0, 1}, {false, false}},
           {"a marked one must come within 90 % of it", {marked_between, {}}, {1}, {true, false}},
           {"a marked good one is cleared", {marked, {}}, {0, 1}, {false, false}},
           {"a recently changed good one keeps its mark", {recent_good_marked, {}}, {0, 1}, {true, false}},
           {"a recently changed bad one stays unmarked", {recent_bad, {}}, {0, 1}, {false, false}},
           {"when count is down to 1 a bad one stays", {stalling, stalling, marked}, {1, 2}, {true, false, false}},
           {"detected 8.5 x slower than the fastest goes", {fast, {}}, {0}, {false, true}},
           {"undetected slow stays", {fast, slow_undetected}, {0, 1}, {false, false}},
           {"ALWAYS above the minimum stays beside a faster SECONDARY",
            {fast_secondary, {}},
            {0, 1},
            {false, false},
            5},
           {"ALWAYS below the minimum goes", {fast_secondary, {}}, {0}, {false, true}, 30},
           {"a latency sample older than 5 s keeps it", {stale_sample, {}}, {0, 1}, {false, false}},
           {"index 0 keeps it", {unused, {}}, {0, 1}, {false, false}},
           {"poor ones are judged too", {poor_and_slow, {}, {}}, {1, 2}, {true, false, false}},
           {"all marked or poor: every mark cleared", {marked_stalling, Poor()}, {0, 1}, {false, false}},
       }) {
    Connections connections(c.connections);
    PoorBondingConnectionFilter().FilterConnections(connections.list(), 1500, c.minimum_mbps);
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.name;
    EXPECT_EQ(BondingMarks(connections), c.marks) << c.name;
  }
}

TEST_F(ConnectionFilterTest, PoorBondingFilterCountsTimesAndLogsEachSwitch) {
  // Time moves only when the test advances it, which lets the total filtered time be compared with
  // exactly 2000 ms.
  rtc::ScopedFakeClock clock;
  LogCapture log(rtc::LS_INFO);
  Connections connections({{}, SlowRtt(200)});
  ScriptableConnection& slow = connections[1];
  // A copy of the full list. The filter erases from the vector it is given, so each round starts
  // again from this copy; otherwise the removed connection would never be judged again.
  const std::vector<ConnectionInterface*> both = connections.list();
  PoorBondingConnectionFilter filter;
  std::vector<ConnectionInterface*> list = both;
  filter.FilterConnections(list);
  EXPECT_EQ(connections.Indexes(list), Indexes{0});
  EXPECT_EQ(slow.r.bonding_filtered_count, 1);
  EXPECT_TRUE(slow.r.recently_filtered);
  // The computed latencies are in seconds and the inputs after them in milliseconds: 200 ms + 1.2
  // ms gives 0.2012, and the best connection has 25 ms + 1.2 ms = 0.0262.
  EXPECT_EQ(log.Count("Bonding filtering connection, num times switched on = 1, stalling = 0, connTransLat = 0.2012, "
                      "threshold = 0.1352, minTransferLat = 0.0262, lat = 200, pkt = 200, min = 200, jitter = 0, "
                      "diverging = 0, inflight = 0, bw = 10 DET, maxSendBw = 10, withinBwRatio = 1, conn 2"),
            1u)
      << log.Text();

  // Marked and still slow: out again, not counted again.
  clock.AdvanceTimeMillis(2000);
  list = both;
  filter.FilterConnections(list);
  EXPECT_EQ(connections.Indexes(list), Indexes{0});
  EXPECT_EQ(slow.r.bonding_filtered_count, 1);

  // Recovered while the mark is recent: back in the list, still marked until the rate update.
  slow.r.min_rtt = slow.r.total_latency = slow.r.packet_latency = 25;
  list = both;
  filter.FilterConnections(list);
  EXPECT_EQ(connections.Indexes(list), (Indexes{0, 1}));
  EXPECT_TRUE(slow.r.bonding_filtered);

  // Ends the period in which the mark is frozen, so the next round may clear it.
  slow.EndRecentlyFiltered();
  list = both;
  filter.FilterConnections(list);
  EXPECT_EQ(connections.Indexes(list), (Indexes{0, 1}));
  EXPECT_FALSE(slow.r.bonding_filtered);
  // The clock advanced by 2000 ms once between marking and clearing. The threshold logged below is
  // 0.9 x 0.1352 = 0.12168, because the connection was still marked when judged.
  EXPECT_EQ(slow.r.filtered_total_ms, 2000);
  EXPECT_EQ(log.Count("No longer bonding filtering connection, totalTimeSpentBonded = 2000, connTransLat = 0.0262, "
                      "threshold = 0.12168, minTransferLat = 0.0262, lat = 25, pkt = 25, min = 25"),
            1u)
      << log.Text();
}

TEST_F(ConnectionFilterTest, PoorBondingFilterOnOneConnectionOrSwitchedOffOnlyClearsMarks) {
  LogCapture log(rtc::LS_INFO);
  // At 500 ms it would fail any comparison made here, so its staying in the list shows that it was
  // not judged at all.
  ConnectionReadings marked_slow = SlowRtt(500);
  marked_slow.bonding_filtered = true;
  marked_slow.name = "lonely";

  Connections one({marked_slow});
  PoorBondingConnectionFilter().FilterConnections(one.list());
  EXPECT_EQ(one.Indexes(one.list()), Indexes{0});
  EXPECT_FALSE(one[0].r.bonding_filtered);
  EXPECT_EQ(log.Count("No longer bonding filtering connection, only one connection, lonely"), 1u);
  PoorBondingConnectionFilter().FilterConnections(one.list());
  EXPECT_EQ(log.Count("only one connection"), 1u) << "an unmarked one logs nothing";

  PoorBondingConnectionFilter::EnableFiltering(false);
  ConnectionReadings stalling;
  stalling.stalling = true;
  // The first two would be removed if filtering were on; switched off, the filter keeps all three
  // and still clears the old mark.
  Connections off({marked_slow, stalling, {}});
  PoorBondingConnectionFilter().FilterConnections(off.list());
  EXPECT_EQ(off.Indexes(off.list()), (Indexes{0, 1, 2}));
  EXPECT_EQ(BondingMarks(off), (std::vector<bool>{false, false, false}));
}

TEST_F(ConnectionFilterTest, TransferLatencyOfAPacket) {
  struct Case {
    const char* name;
    ConnectionReadings c;
    // Both in seconds. The threshold is the one this connection would set for the others if it
    // were the quickest.
    double latency, threshold;
    bool theoretical = true;
  };
  // Each case starts from the default readings and changes only what its name says, so a different
  // result comes from that change alone.
  const auto With = [](auto change) {
    ConnectionReadings r;
    change(r);
    return r;
  };
  // The result is base latency plus send time; the threshold is base latency plus 8.5 x send time
  // plus 100 ms. At usage index 0 the send time is replaced by 999999 s and is not multiplied, so
  // such a connection never looks quick. An estimate of 0.01 counts as none, and the send time is
  // then 0, which leaves 0.025 and 0.125.
  for (const Case& c : std::vector<Case>{
           {"defaults: 25 ms + 1.2 ms", {}, 0.0262, 0.1352},
           {"jitter adds", With([](auto& r) { r.jitter = 5; }), 0.0312, 0.1402},
           {"no jitter sample (65535) adds nothing", With([](auto& r) { r.jitter = 65535; }), 0.0262, 0.1352},
           {"total latency below the minimum rtt", With([](auto& r) { r.total_latency = 20; }), 0.0212, 0.1302},
           {"packet latency 0 is unknown", With([](auto& r) { r.packet_latency = 0; }), 0.0262, 0.1352},
           {"loss of 15 % raises the base by 1.5", With([](auto& r) {
              // Sent and received loss are added: 0.1 + 0.05 = 15 %. The base becomes 25 x 1.5 =
              // 37.5 ms, so the latency is 38.7 ms and the threshold 37.5 + 10.2 + 100 = 147.7 ms.
              r.sent_loss = 0.1f;
              r.recv_loss = 0.05f;
            }),
            0.0387, 0.1477},
           {"loss without valid latency", With([](auto& r) {
              r.sent_loss = 0.1f;
              r.recv_loss = 0.05f;
              r.latency_valid = false;
            }),
            0.0262, 0.1352},
           {"loss with a 5 s old sample", With([](auto& r) {
              r.sent_loss = 0.1f;
              r.recv_loss = 0.05f;
              // Exactly 5 s is already too old for loss to count, whereas the latency-sensitive
              // filter still judges a sample of that age.
              r.sec_since_latency_sample = 5;
            }),
            0.0262, 0.1352},
           {"lasting divergence scales by packet / total latency", With([](auto& r) {
              // Packet latency 60 over total latency 30 doubles the base from 25 to 50 ms, giving
              // 51.2 ms. Without the sustained flag the same readings leave it at 25.
              r.packet_latency = 60;
              r.sustained_divergence = true;
            }),
            0.0512, 0.1602},
           {"divergence not lasting", With([](auto& r) { r.packet_latency = 60; }), 0.0262, 0.1352},
           {"index 0", With([](auto& r) { r.usage_index = 0; }), 999999.025, 999999.125},
           {"no estimate", With([](auto& r) { r.estimated_mbps = 0.01; }), 0.025, 0.125},
           {"undetected: the higher theoretical rate", With([](auto& r) {
              // At 20 Mbit/s the packet takes 0.6 ms, so the latency is 25.6 ms and the threshold
              // 25 + 5.1 + 100 = 130.1 ms. The higher rate is used only while the bandwidth is
              // undetected and the caller allows it.
              r.bandwidth_detected = false;
              r.theoretical_mbps = 20;
            }),
            0.0256, 0.1301},
           {"undetected, theoretical rate not asked for", With([](auto& r) {
              r.bandwidth_detected = false;
              r.theoretical_mbps = 20;
            }),
            0.0262, 0.1352, false},
           {"detected: the estimate", With([](auto& r) { r.theoretical_mbps = 20; }), 0.0262, 0.1352},
           {"undetected, theoretical rate lower", With([](auto& r) {
              r.bandwidth_detected = false;
              r.theoretical_mbps = 5;
            }),
            0.0262, 0.1352},
       }) {
    ScriptableConnection connection(c.c);
    // Output parameter, filled by the call below, so it may only be compared afterwards.
    double threshold = 0;
    PoorBondingConnectionFilter filter;
    EXPECT_NEAR(filter.GetConnectionTransferLatency(&connection, 1500, &threshold, c.theoretical), c.latency, 1e-6)
        << c.name;
    EXPECT_NEAR(threshold, c.threshold, 1e-6) << c.name;
  }
}

TEST_F(ConnectionFilterTest, BaseLatencyTakesTheLowestKnownLatencyPlusJitter) {
  struct Case {
    uint16_t min_rtt;
    int32_t jitter;
    uint16_t total, packet, base;
  };
  // A total or packet latency of 0 means unknown and is skipped, but a minimum round trip of 0 is
  // taken as it is. Negative jitter is ignored. The sum is capped to fit 16 bits: 65530 + 10 gives
  // 65535 instead of wrapping to 4. Jitter of 65535 is added like any other value here; it is
  // GetConnectionTransferLatency that treats it as no sample.
  for (const Case& c : std::vector<Case>{{25, 0, 30, 30, 25},
                                         {25, 0, 20, 30, 20},
                                         {25, 0, 30, 10, 10},
                                         {25, 0, 0, 0, 25},
                                         {0, 0, 30, 30, 0},
                                         {25, 10, 30, 30, 35},
                                         {25, -5, 30, 30, 25},
                                         {65530, 10, 0, 0, 65535},
                                         {100, 65535, 0, 0, 65535}}) {
    EXPECT_EQ(PoorBondingConnectionFilter::BaseLatencyMs(c.min_rtt, c.jitter, c.total, c.packet), c.base)
        << c.min_rtt << " " << c.jitter << " " << c.total << " " << c.packet;
  }
  ConnectionReadings r;
  r.jitter = 4;
  r.sustained_divergence = true;
  r.bytes_in_flight = 1234;
  r.estimated_mbps = 12.5;
  r.bandwidth_detected = false;
  ScriptableConnection connection(r);
  // The string shows the raw inputs: the minimum stays 25 although jitter is 4, and the ending
  // tells whether the bandwidth was detected.
  EXPECT_EQ(PoorBondingConnectionFilter::FilterInputsString(&connection),
            "lat = 30, pkt = 30, min = 25, jitter = 4, diverging = 1, inflight = 1234, bw = 12.5 UNDET");
}

TEST_F(ConnectionFilterTest, SwitchesLogOnlyWhenTheyChange) {
  LogCapture log(rtc::LS_INFO);
  PoorBondingConnectionFilter::EnableFiltering(true);
  ProtocolConnectionFilter::ForceWebSocketTransport(false);
  EXPECT_TRUE(log.Lines().empty());
  PoorBondingConnectionFilter::EnableFiltering(false);
  ProtocolConnectionFilter::ForceWebSocketTransport(true);
  EXPECT_FALSE(PoorBondingConnectionFilter::FilteringEnabled());
  EXPECT_TRUE(ProtocolConnectionFilter::WebSocketTransportForced());
  EXPECT_EQ(log.Count("Setting bonding filter enabled to 0"), 1u);
  EXPECT_EQ(log.Count("Setting force WebSocket transport to 1"), 1u);
  // The total proves that the two changes logged one line each and nothing else was written.
  EXPECT_EQ(log.Lines().size(), 2u);
}

// ---- Latency-sensitive.

TEST_F(ConnectionFilterTest, LatencySensitiveFilterKeepsConnectionsWithinTheCap) {
  // Fields left out of a row mean unmarked with a fresh sample, so {120} is just a packet latency.
  struct Row {
    uint16_t packet_latency;
    bool marked = false;
    uint32_t sec_since_sample = 0;
  };
  struct Case {
    const char* name;
    // In milliseconds; 0 means no cap.
    uint16_t cap;
    std::vector<Row> rows;
    Indexes kept;
    std::vector<bool> marks;
  };
  // With a cap of 100, a marked connection must reach 80 to return, so 90 stays out and 80 passes.
  // If all are above, the quickest is brought back and its mark cleared: of 150, 120 and 130 that
  // is position 1. A missing latency or a sample older than 5 s cannot be held against a
  // connection, so it passes.
  for (const Case& c : std::vector<Case>{
           {"above the cap goes", 100, {{120}, {50}}, {1}, {true, false}},
           {"at the cap stays", 100, {{100}, {50}}, {0, 1}, {false, false}},
           {"marked: must come down to 80 %", 100, {{90, true}, {50}}, {1}, {true, false}},
           {"marked at 80 % passes", 100, {{80, true}, {50}}, {0, 1}, {false, false}},
           {"all above: only the quickest stays, unmarked", 100, {{150}, {120, true}, {130}}, {1}, {true, false, true}},
           {"all above, equal: the first", 100, {{120}, {120}}, {0}, {false, true}},
           {"no latency yet passes", 100, {{0}, {150}}, {0}, {false, true}},
           {"a latency sample 6 s old passes", 100, {{150, false, 6}, {160, false, 5}}, {0}, {false, true}},
           {"no cap: every mark cleared", 0, {{120, true}, {50, true}}, {0, 1}, {false, false}},
           {"one connection: mark cleared", 100, {{120, true}}, {0}, {false}},
       }) {
    std::vector<ConnectionReadings> readings;
    for (const Row& row : c.rows) {
      ConnectionReadings r;
      // Only the packet latency varies. The other latencies keep their low defaults, so a removal
      // here can come only from this value.
      r.packet_latency = row.packet_latency;
      r.latency_filtered = row.marked;
      r.sec_since_latency_sample = row.sec_since_sample;
      readings.push_back(r);
    }
    Connections connections(readings);
    LatencySensitiveConnectionFilter filter;
    filter.FilterConnections(connections.list(), c.cap);
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.name;
    EXPECT_EQ(LatencyMarks(connections), c.marks) << c.name;
  }
}

// ---- Manager.

TEST_F(ConnectionFilterTest, ManagerRunsBackupThenInflightThenFailing) {
  struct Case {
    bool inflight, failing;
    Indexes kept;
    Indexes failing_out;  // -1: the stale entry, left alone when the failing filter does not run
  };
  ConnectionReadings full;
  full.bytes_in_flight = full.window;
  // The unused backup at position 0 goes in every row, since the backup filter has no flag. The
  // in-flight flag takes out position 1, whose window is full, and the failing flag moves the poor
  // one at position 2 into the second list.
  for (const Case& c : std::vector<Case>{{false, false, {1, 2, 3}, {-1}},
                                         {true, false, {2, 3}, {-1}},
                                         {false, true, {1, 3}, {2}},
                                         {true, true, {3}, {2}}}) {
    Connections connections({Priority(PRIORITY_BACKUP, 0), full, Poor(), {}});
    ScriptableConnection stale;
    // Indexes() reports this outside pointer as -1, which shows whether the failing filter ran: it
    // replaces the contents, while a skipped filter leaves them.
    std::vector<ConnectionInterface*> failing = {&stale};
    ConnectionFilterManager manager;
    manager.FilterConnections(connections.list(), failing, c.inflight, c.failing);
    EXPECT_EQ(connections.Indexes(connections.list()), c.kept) << c.inflight << c.failing;
    EXPECT_EQ(connections.Indexes(failing), c.failing_out) << c.inflight << c.failing;
  }
}

}  // namespace
}  // namespace brevanto
