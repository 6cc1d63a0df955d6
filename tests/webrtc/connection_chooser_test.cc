#include "webrtc/connection_chooser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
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

using Connections = brevanto_test::ScriptableConnectionSet;

ConnectionReadings Mbps(double mbps, bool detected = true) {
  ConnectionReadings r;
  r.estimated_mbps = mbps;
  r.bandwidth_detected = detected;
  return r;
}

// A connection that has no minimum round trip yet: the Speed choice weighs it by credit.
ConnectionReadings Unmeasured(double mbps, bool detected = true) {
  ConnectionReadings r = Mbps(mbps, detected);
  r.min_rtt = 0;
  return r;
}

ConnectionReadings FullWindow() {
  ConnectionReadings r;
  r.bytes_in_flight = r.window;
  return r;
}

ConnectionReadings UsageIndex(int index, int priority = PRIORITY_SECONDARY) {
  ConnectionReadings r;
  r.usage_index = index;
  r.working_priority = priority;
  return r;
}

ConnectionReadings Latency(uint16_t total) {
  ConnectionReadings r;
  r.total_latency = total;
  return r;
}

// ---- Modes, names and factory.

TEST(ConnectionChooserTest, IdStringsDisplayNamesAndTheFactory) {
  struct Case {
    int type;
    const char* id;
    const char* display;
    ConnectionChooserType built;
  };
  for (const Case& c : std::vector<Case>{{0, "", "Streaming", CHOOSER_STREAMING},
                                         {1, "RR", "Round Robin", CHOOSER_ROUND_ROBIN},
                                         {2, "LL", "Lowest Latency", CHOOSER_LOWEST_LATENCY},
                                         {3, "MM", "Minimax", CHOOSER_MINIMAX},
                                         {4, "VMM", "Variable Minimax", CHOOSER_VARIABLE_MINIMAX},
                                         {5, "RD", "Redundant", CHOOSER_REDUNDANT},
                                         {6, "SP", "Speed", CHOOSER_SPEED},
                                         {7, "STR", "Streaming", CHOOSER_STREAMING},
                                         {8, "", "Streaming", CHOOSER_STREAMING},
                                         {-1, "", "Streaming", CHOOSER_STREAMING}}) {
    const auto type = static_cast<ConnectionChooserType>(c.type);
    EXPECT_EQ(ConnectionChooser::GetChooserIdStrFromType(type), c.id) << c.type;
    if (*c.id) {
      EXPECT_EQ(ConnectionChooser::GetChooserTypeFromIdString(c.id), type) << c.id;
    }

    std::unique_ptr<ConnectionChooser> chooser = ConnectionChooserFactory::GetChooserForType(type);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->type, c.built) << c.type;
    const bool streaming = c.built == CHOOSER_STREAMING;
    EXPECT_EQ(chooser->GetEffectiveType(), streaming ? CHOOSER_SPEED : c.built)
        << "a Streaming chooser starts as Speed";
    EXPECT_EQ(chooser->PrettyChooserString(false), std::string(c.display) + (streaming ? " (SP)" : "")) << c.type;
    EXPECT_EQ(chooser->PrettyChooserString(true),
              ConnectionChooser::GetChooserIdStrFromType(c.built) + (streaming ? " (SP)" : ""))
        << c.type;
  }
  for (const char* unknown : {"sp", "", " SP", "SPEED", "rr", "STR "})
    EXPECT_EQ(ConnectionChooser::GetChooserTypeFromIdString(unknown), CHOOSER_NONE) << "'" << unknown << "'";
}

TEST(ConnectionChooserTest, StreamingSubTypeShowsInTheTextAndOnlyStreamingTakesOne) {
  StreamingConnectionChooser streaming;
  streaming.SetSubType(CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming.GetSubType(), CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming.GetEffectiveType(), CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming.PrettyChooserString(false), "Streaming (RD)");
  EXPECT_EQ(streaming.PrettyChooserString(true), "STR (RD)");
  streaming.SetSubType(CHOOSER_STREAMING);
  EXPECT_EQ(streaming.PrettyChooserString(false), "Streaming") << "effective type equal to its own: no parenthesis";

  SpeedConnectionChooser speed;
  speed.SetSubType(CHOOSER_REDUNDANT);
  EXPECT_EQ(speed.GetEffectiveType(), CHOOSER_SPEED);
  EXPECT_EQ(speed.PrettyChooserString(false), "Speed");
}

// ---- Ordering.

TEST(ConnectionChooserTest, ConnectionCompareHasOneRowPerDecidingRule) {
  struct Case {
    const char* rule;
    ConnectionReadings a, b;
    bool a_first, b_first;
  };
  // Speed, detected or not, opinion score, sent loss, total latency.
  const auto R = [](double mbps, bool detected, float mos, float loss, uint16_t latency) {
    ConnectionReadings r = Mbps(mbps, detected);
    r.mos = mos;
    r.sent_loss = loss;
    r.total_latency = latency;
    return r;
  };
  ConnectionReadings poor = Mbps(100);
  poor.poor = true;
  ConnectionReadings backup_off = Mbps(100);
  backup_off.modes = {DIRECTIONAL_BACKUP_OFF, DIRECTIONAL_ON};
  ConnectionReadings secondary = UsageIndex(4);
  secondary.estimated_mbps = 100;

  for (const Case& c : std::vector<Case>{
           {"poor: the other ranks first", poor, {}, false, true},
           {"upload mode: ON before BACKUP_OFF", backup_off, {}, false, true},
           {"priority: ALWAYS before SECONDARY", secondary, {}, false, true},
           {"speed, both detected: higher first", R(20, true, 0, 0, 90), R(10, true, 0, 0, 10), true, false},
           {"speed, only a detected, b undetected and higher: b first", R(10, true, 0, 0, 10), R(20, false, 0, 0, 90),
            false, true},
           {"speed, only a detected and higher: undecided, latency decides", R(20, true, 0, 0, 30),
            R(10, false, 0, 0, 10), false, true},
           {"speed, neither detected: undecided, latency decides", R(20, false, 0, 0, 30), R(10, false, 0, 0, 10),
            false, true},
           {"speed within 10 %: opinion score decides", R(10.5, true, 4.0f, 0, 90), R(10, true, 3.0f, 0, 30), true,
            false},
           {"opinion scores 0.01 apart or less: loss decides", R(10, true, 3.005f, 0.05f, 30), R(10, true, 3.0f, 0, 90),
            false, true},
           {"an opinion score of 0: loss decides", R(10, true, 0, 0.05f, 30), R(10, true, 3.0f, 0, 90), false, true},
           {"loss: lower first", R(10, true, 0, 0.02f, 90), R(10, true, 0, 0.05f, 30), true, false},
           {"loss 0.01 apart or less: latency decides", R(10, true, 0, 0.02f, 90), R(10, true, 0, 0.025f, 30), false,
            true},
           {"equal latency: equivalent", Latency(40), Latency(40), false, false},
       }) {
    ScriptableConnection a(c.a);
    ScriptableConnection b(c.b);
    EXPECT_EQ(connectionCompare(&a, &b), c.a_first) << c.rule;
    EXPECT_EQ(connectionCompare(&b, &a), c.b_first) << c.rule;
  }
}

TEST(ConnectionChooserTest, SortingWithAnIntransitiveRankingKeepsEveryConnectionOnce) {
  // Speeds 10, 10.9 and 11.8 Mbit/s: neighbours are within 10 % (latency decides, the slower
  // one is quicker), the ends are not (speed decides), which makes a cycle. On a list longer
  // than an insertion-sort run such a ranking can send std::sort out of bounds.
  std::vector<ConnectionReadings> readings;
  for (int i = 0; i < 48; ++i) {
    ConnectionReadings r = Mbps(10.0 + 0.9 * (i % 3));
    r.total_latency = static_cast<uint16_t>(10 + 10 * (i % 3));
    readings.push_back(r);
  }
  Connections connections(readings);
  ScriptableConnection& a = connections[0];
  ScriptableConnection& b = connections[1];
  ScriptableConnection& c = connections[2];
  ASSERT_TRUE(connectionCompare(&a, &b) && connectionCompare(&b, &c) && connectionCompare(&c, &a)) << "a cycle";

  std::vector<ConnectionInterface*> sorted = connections.list();
  SortConnections(sorted);
  std::map<ConnectionInterface*, int> seen;
  for (ConnectionInterface* connection : sorted) ++seen[connection];
  EXPECT_EQ(seen.size(), connections.size());
  for (const auto& [connection, times] : seen) EXPECT_EQ(times, 1);
}

TEST(ConnectionChooserTest, SortingIsStableAndOrdersByTheRanking) {
  Connections connections({Latency(50), Mbps(30), Latency(20), Latency(50), UsageIndex(4), Mbps(30)});
  std::vector<ConnectionInterface*> sorted = connections.list();
  SortConnections(sorted);
  std::vector<int> order;
  for (ConnectionInterface* c : sorted) order.push_back(connections.IndexOf(c));
  EXPECT_EQ(order, (std::vector<int>{1, 5, 2, 0, 3, 4}));
}

// ---- The pick of every mode.

TEST(ConnectionChooserTest, EachModePicksFromScriptedStates) {
  struct Case {
    const char* name;
    ConnectionChooserType mode;
    std::vector<ConnectionReadings> connections;
    int expected;  // list position, -1 for none
    uint32_t packet = 1400;
  };
  ConnectionReadings open = FullWindow();
  open.open_window = true;
  ConnectionReadings paced;  // a 1400-byte packet passes the pacing budget, a 1500-byte one does not
  paced.pacing_rate = 10000;
  paced.pacing_bytes_in_flight = 8600;
  ConnectionReadings unusable;
  unusable.usable = false;
  ConnectionReadings headroom_1000 = Mbps(10);
  headroom_1000.bytes_in_flight = 63000;
  ConnectionReadings secondary_off = UsageIndex(0);
  ConnectionReadings quick_but_off = UsageIndex(0, PRIORITY_ALWAYS);
  quick_but_off.total_latency = 5;
  ConnectionReadings best_but_full = Mbps(50);
  best_but_full.bytes_in_flight = best_but_full.window;

  for (const Case& c : std::vector<Case>{
           // Round Robin: no usability test.
           {"RR empty", CHOOSER_ROUND_ROBIN, {}, -1},
           {"RR one unusable", CHOOSER_ROUND_ROBIN, {unusable}, 0},
           {"RR three: the first", CHOOSER_ROUND_ROBIN, {FullWindow(), {}, {}}, 0},
           // Lowest Latency: index 0 skipped, no window test.
           {"LL empty", CHOOSER_LOWEST_LATENCY, {}, -1},
           {"LL lowest", CHOOSER_LOWEST_LATENCY, {Latency(50), Latency(20), Latency(30)}, 1},
           {"LL skips index 0 even when quickest",
            CHOOSER_LOWEST_LATENCY,
            {Latency(50), quick_but_off, Latency(30)},
            2},
           {"LL all index 0", CHOOSER_LOWEST_LATENCY, {quick_but_off, secondary_off}, -1},
           {"LL equal: the first", CHOOSER_LOWEST_LATENCY, {Latency(30), Latency(30)}, 0},
           {"LL full window", CHOOSER_LOWEST_LATENCY, {FullWindow()}, 0},
           // Minimax: largest headroom.
           {"MM empty", CHOOSER_MINIMAX, {}, -1},
           {"MM one, full window", CHOOSER_MINIMAX, {FullWindow()}, 0},
           {"MM two full windows", CHOOSER_MINIMAX, {FullWindow(), FullWindow()}, -1},
           {"MM largest headroom", CHOOSER_MINIMAX, {headroom_1000, {}}, 1},
           {"MM equal headroom: the first", CHOOSER_MINIMAX, {{}, {}}, 0},
           {"MM open window", CHOOSER_MINIMAX, {{}, open}, 1},
           {"MM index 0 of a SECONDARY: no weighted window", CHOOSER_MINIMAX, {secondary_off, headroom_1000}, 1},
           // Variable Minimax: only able connections take part.
           {"VMM empty", CHOOSER_VARIABLE_MINIMAX, {}, -1},
           {"VMM one able", CHOOSER_VARIABLE_MINIMAX, {{}}, 0},
           {"VMM one full window", CHOOSER_VARIABLE_MINIMAX, {FullWindow()}, -1},
           {"VMM one over its pacing budget", CHOOSER_VARIABLE_MINIMAX, {paced}, -1, 1500},
           {"VMM one within its pacing budget", CHOOSER_VARIABLE_MINIMAX, {paced}, 0, 1400},
           {"VMM only one able", CHOOSER_VARIABLE_MINIMAX, {FullWindow(), {}, FullWindow()}, 1},
           {"VMM all weights 0", CHOOSER_VARIABLE_MINIMAX, {secondary_off, secondary_off}, -1},
           {"VMM an undetected one beside a full one", CHOOSER_VARIABLE_MINIMAX, {best_but_full, Mbps(20, false)}, 1},
           // Redundant: the best by ranking, if it can take the packet.
           {"RD empty", CHOOSER_REDUNDANT, {}, -1},
           {"RD best ranked", CHOOSER_REDUNDANT, {Mbps(10), Mbps(50), Mbps(20)}, 1},
           {"RD best ranked but full", CHOOSER_REDUNDANT, {Mbps(10), best_but_full, Mbps(20)}, -1},
           {"RD one", CHOOSER_REDUNDANT, {unusable}, 0},
           // Speed and Streaming.
           {"SP empty", CHOOSER_SPEED, {}, -1},
           {"SP one", CHOOSER_SPEED, {{}}, 0},
           {"SP one at index 0", CHOOSER_SPEED, {secondary_off}, -1},
           {"SP full windows", CHOOSER_SPEED, {FullWindow(), FullWindow()}, -1},
           {"SP the able one", CHOOSER_SPEED, {FullWindow(), {}}, 1},
           {"SP index 0 skipped", CHOOSER_SPEED, {secondary_off, Mbps(1)}, 1},
           // With equal round trips the faster one delivers a packet first.
           {"SP earliest arrival", CHOOSER_SPEED, {Mbps(10), Mbps(30)}, 1},
           {"SP heaviest first while one is unmeasured", CHOOSER_SPEED, {Unmeasured(10), Unmeasured(30)}, 1},
           {"SP undetected beside detected", CHOOSER_SPEED, {Unmeasured(30), Unmeasured(1, false)}, 1},
           {"STR earliest arrival", CHOOSER_STREAMING, {Mbps(10), Mbps(30)}, 1},
           {"STR the able one", CHOOSER_STREAMING, {FullWindow(), {}}, 1},
       }) {
    Connections connections(c.connections);
    std::unique_ptr<ConnectionChooser> chooser = ConnectionChooserFactory::GetChooserForType(c.mode);
    ConnectionInterface* picked = chooser->GetConnection(connections.list(), c.packet);
    EXPECT_EQ(connections.IndexOf(picked), c.expected) << c.name;
  }
}

TEST(ConnectionChooserTest, EveryModeAsksForThePacketSizeWithTheWeightedWindow) {
  for (ConnectionChooserType mode : {CHOOSER_VARIABLE_MINIMAX, CHOOSER_REDUNDANT, CHOOSER_SPEED}) {
    Connections connections({{}, {}});
    ConnectionChooserFactory::GetChooserForType(mode)->GetConnection(connections.list(), 777);
    EXPECT_GT(connections[0].CallCount("AbleToSendBytes(777,0)"), 0u) << mode;
    EXPECT_EQ(connections[0].CallCount("AbleToSendBytes(777,1)"), 0u) << mode;
  }
}

TEST(ConnectionChooserTest, RoundRobinTakesTheListInOrderWrapsAndRestartsWhenItShrinks) {
  Connections connections({{}, {}, {}});
  RoundRobinConnectionChooser chooser;
  std::vector<int> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(connections.IndexOf(chooser.GetConnection(connections.list(), 100)));
  EXPECT_EQ(picks, (std::vector<int>{0, 1, 2, 0, 1}));

  std::vector<ConnectionInterface*> shorter = {connections.list()[0], connections.list()[1]};
  EXPECT_EQ(chooser.GetConnection(shorter, 100), shorter[0]) << "stored index 2 is past the list";
  EXPECT_EQ(chooser.GetConnection(shorter, 100), shorter[1]);
  std::vector<ConnectionInterface*> one = {connections.list()[2]};
  EXPECT_EQ(chooser.GetConnection(one, 100), one[0]);
  EXPECT_EQ(chooser.GetConnection(one, 100), one[0]);
  EXPECT_EQ(chooser.GetConnection(connections.list(), 100), connections.list()[0]) << "one connection left it at 0";
}

TEST(ConnectionChooserTest, ChoosersWithNothingToChooseLogTheirErrors) {
  struct Case {
    ConnectionChooserType mode;
    std::vector<ConnectionReadings> connections;
    const char* line;  // nullptr: no error line at all
  };
  for (const Case& c : std::vector<Case>{
           {CHOOSER_MINIMAX, {}, "MinimaxConnectionChooser: No connections to choose"},
           {CHOOSER_MINIMAX, {FullWindow(), FullWindow()}, nullptr},
           {CHOOSER_VARIABLE_MINIMAX, {}, "No connections to choose"},
           {CHOOSER_VARIABLE_MINIMAX, {UsageIndex(0), UsageIndex(0)}, nullptr},
           {CHOOSER_VARIABLE_MINIMAX, {FullWindow(), FullWindow()}, nullptr},
       }) {
    LogCapture log(rtc::LS_WARNING);
    Connections connections(c.connections);
    EXPECT_EQ(ConnectionChooserFactory::GetChooserForType(c.mode)->GetConnection(connections.list(), 100), nullptr);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.mode << ": " << log.Text();
    }
  }
}

// ---- Variable Minimax.

TEST(ConnectionChooserTest, VariableMinimaxWeights) {
  struct Case {
    const char* name;
    ConnectionReadings c;
    double max_detected;
    double weight;
  };
  ConnectionReadings secondary_half = UsageIndex(2);
  ConnectionReadings undetected_fast = Mbps(20, false);
  ConnectionReadings undetected_slow = Mbps(10, false);
  ConnectionReadings undetected_secondary = Mbps(20, false);
  undetected_secondary.usage_index = 2;
  undetected_secondary.working_priority = PRIORITY_SECONDARY;
  ConnectionReadings queued;  // 300 ms over a 100 ms minimum: 0.0005 x 200 = 10 % off
  queued.total_latency = 300;
  queued.min_rtt = 100;
  ConnectionReadings stale_sample = queued;
  stale_sample.sec_since_latency_sample = 5;
  ConnectionReadings recent_sample = queued;
  recent_sample.sec_since_latency_sample = 4;
  ConnectionReadings invalid = queued;
  invalid.latency_valid = false;
  ConnectionReadings no_min_rtt = queued;
  no_min_rtt.min_rtt = 0;
  ConnectionReadings just_within = queued;
  just_within.total_latency = 200;
  ConnectionReadings huge = queued;
  huge.total_latency = 40000;  // 0.0005 x 39900 >= 1: capped at 0.99

  for (const Case& c : std::vector<Case>{
           {"index 0", UsageIndex(0), 50, 0.0},
           {"weighted estimate", secondary_half, 50, 5.0},
           {"undetected above 10: raised to 1.2 x the largest detected", undetected_fast, 50, 60.0},
           {"undetected above 10 beside slower detected ones keeps its own", undetected_fast, 5, 20.0},
           {"undetected at 10: not raised", undetected_slow, 50, 10.0},
           {"undetected, raise scaled by the usage factor", undetected_secondary, 50, 30.0},
           {"latency penalty", queued, 0, 9.0},
           {"penalty needs a recent sample", stale_sample, 0, 10.0},
           {"penalty with a sample 4 s old", recent_sample, 0, 9.0},
           {"penalty needs valid latency", invalid, 0, 10.0},
           {"penalty needs a minimum rtt", no_min_rtt, 0, 10.0},
           {"penalty only above minimum + 100", just_within, 0, 10.0},
           {"penalty capped at 99 %", huge, 0, 0.1},
       }) {
    ScriptableConnection connection(c.c);
    EXPECT_NEAR(VariableMinimaxConnectionChooser::GetConnectionWeight(&connection, c.max_detected), c.weight, 1e-9)
        << c.name;
  }
}

TEST(ConnectionChooserTest, VariableMinimaxDrawsFromItsOwnSeededGenerator) {
  // Weights 1, 2 and 7 (the third detected as the largest): each draw r picks the first
  // connection after whose share r falls below 0.0001.
  Connections connections({Mbps(1), Mbps(2), Mbps(7)});
  const double shares[] = {0.1, 0.2, 0.7};
  constexpr uint32_t kSeed = 20240229;
  VariableMinimaxConnectionChooser chooser(kSeed);
  std::mt19937 replica(kSeed);

  std::srand(7);
  const int untouched = std::rand();
  std::srand(7);
  int counts[3] = {};
  for (int draw = 0; draw < 2000; ++draw) {
    double r = VariableMinimaxConnectionChooser::Draw(replica) / 2147483647.0;
    int expected = -1;
    for (int i = 0; i < 3 && expected < 0; ++i) {
      r -= shares[i];
      if (r < 0.0001) expected = i;
    }
    const int picked = connections.IndexOf(chooser.GetConnection(connections.list(), 1400));
    ASSERT_EQ(picked, expected) << "draw " << draw;
    ++counts[picked];
  }
  EXPECT_EQ(std::rand(), untouched) << "the process-wide generator is not drawn from";
  EXPECT_NEAR(counts[0], 200, 60);
  EXPECT_NEAR(counts[1], 400, 80);
  EXPECT_NEAR(counts[2], 1400, 100);
}

TEST(ConnectionChooserTest, VariableMinimaxIsSeededFromTheTimeInSeconds) {
  rtc::ScopedFakeClock clock;  // 2026-01-01 00:00:00 UTC
  Connections connections({Mbps(10), Mbps(10), Mbps(10), Mbps(10)});
  const auto picks = [&](VariableMinimaxConnectionChooser& chooser) {
    std::vector<int> sequence;
    for (int i = 0; i < 64; ++i)
      sequence.push_back(connections.IndexOf(chooser.GetConnection(connections.list(), 100)));
    return sequence;
  };
  VariableMinimaxConnectionChooser first;
  clock.AdvanceTimeMicros(999000);
  VariableMinimaxConnectionChooser same_second;
  clock.AdvanceTimeMicros(1000);
  VariableMinimaxConnectionChooser next_second;
  VariableMinimaxConnectionChooser seeded(1767225601u);
  const std::vector<int> first_picks = picks(first);
  const std::vector<int> next_picks = picks(next_second);
  EXPECT_EQ(picks(same_second), first_picks);
  EXPECT_EQ(picks(seeded), next_picks);
  EXPECT_NE(next_picks, first_picks);
}

// ---- Speed.

// Picks `packets` times, each followed by ConsumeSendCredit with the pick, and counts the
// picks per list position.
std::vector<int> SpeedCounts(SpeedConnectionChooser& chooser, Connections& connections, int packets,
                             std::vector<int>* sequence = nullptr) {
  std::vector<int> counts(connections.size());
  for (int i = 0; i < packets; ++i) {
    ConnectionInterface* picked = chooser.GetConnection(connections.list(), 1400);
    chooser.ConsumeSendCredit(picked);
    const int index = connections.IndexOf(picked);
    if (index >= 0) ++counts[index];
    if (sequence) sequence->push_back(index);
  }
  return counts;
}

TEST(ConnectionChooserTest, SpeedCarriesEachConnectionsShareOverTime) {
  struct Case {
    const char* name;
    std::vector<ConnectionReadings> connections;
    int packets;
    std::vector<int> counts;
  };
  ConnectionReadings lossy = Unmeasured(20);
  lossy.sent_loss = 0.5f;  // 20 x 0.5^3 = 2.5
  ConnectionReadings secondary_quarter = Unmeasured(40);
  secondary_quarter.working_priority = PRIORITY_SECONDARY;
  secondary_quarter.usage_index = 1;  // 40 x 0.25 = 10

  for (const Case& c : std::vector<Case>{
           {"equal", {Unmeasured(10), Unmeasured(10)}, 100, {50, 50}},
           {"3 to 1", {Unmeasured(30), Unmeasured(10)}, 100, {75, 25}},
           {"1, 2 and 5", {Unmeasured(1), Unmeasured(2), Unmeasured(5)}, 800, {100, 200, 500}},
           {"four unequal", {Unmeasured(4), Unmeasured(3), Unmeasured(2), Unmeasured(1)}, 1000, {400, 300, 200, 100}},
           {"loss discounts by its cube", {Unmeasured(7.5), lossy}, 400, {300, 100}},
           {"usage factor of a SECONDARY", {Unmeasured(30), secondary_quarter}, 400, {300, 100}},
           {"a speck of bandwidth still gets 1 bit/s", {Unmeasured(0), Unmeasured(0)}, 10, {5, 5}},
       }) {
    Connections connections(c.connections);
    SpeedConnectionChooser chooser;
    EXPECT_EQ(SpeedCounts(chooser, connections, c.packets), c.counts) << c.name;
  }
}

TEST(ConnectionChooserTest, SpeedAlternatesEqualConnectionsAndTakesTheHeavierThreeInFour) {
  Connections equal({Unmeasured(10), Unmeasured(10)});
  SpeedConnectionChooser alternating;
  std::vector<int> sequence;
  SpeedCounts(alternating, equal, 6, &sequence);
  EXPECT_EQ(sequence, (std::vector<int>{0, 1, 0, 1, 0, 1}));

  Connections unequal({Unmeasured(10), Unmeasured(30)});
  SpeedConnectionChooser three_in_four;
  sequence.clear();
  SpeedCounts(three_in_four, unequal, 8, &sequence);
  EXPECT_EQ(sequence, (std::vector<int>{1, 0, 1, 1, 1, 0, 1, 1}));
}

TEST(ConnectionChooserTest, SpeedChargesTheConnectionThatCarriedThePacket) {
  Connections connections({Unmeasured(10), Unmeasured(10), Unmeasured(10)});
  SpeedConnectionChooser chooser;
  // Every packet goes out on the third connection (a short-packet switch, say) whatever the
  // pick: it is charged, so the picks keep to the first two.
  std::vector<ConnectionInterface*> two = {connections.list()[0], connections.list()[1]};
  std::vector<int> picks;
  for (int i = 0; i < 6; ++i) {
    picks.push_back(connections.IndexOf(chooser.GetConnection(two, 1400)));
    chooser.ConsumeSendCredit(connections.list()[2]);
  }
  EXPECT_EQ(picks, (std::vector<int>{0, 0, 0, 0, 0, 0})) << "credit accumulates for both, the first wins ties";

  SpeedConnectionChooser fresh;
  picks.clear();
  for (int i = 0; i < 4; ++i) {
    picks.push_back(connections.IndexOf(fresh.GetConnection(two, 1400)));
    fresh.ConsumeSendCredit(two[1]);
  }
  EXPECT_EQ(picks, (std::vector<int>{0, 0, 0, 0})) << "the second is charged each time";
}

TEST(ConnectionChooserTest, SpeedCreditChangesOnlyAfterAChoiceAmongSeveral) {
  Connections connections({Unmeasured(10), Unmeasured(30), FullWindow()});
  std::vector<ConnectionInterface*> two = {connections.list()[0], connections.list()[1]};
  SpeedConnectionChooser plain;
  SpeedConnectionChooser disturbed;
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) {
    ConnectionInterface* picked = plain.GetConnection(two, 1400);
    plain.ConsumeSendCredit(picked);
    expected.push_back(connections.IndexOf(picked));
  }

  // One able candidate in a list of two (the full window cannot send).
  std::vector<ConnectionInterface*> one_able = {connections.list()[0], connections.list()[2]};
  std::vector<int> picks;
  for (int i = 0; i < 12; ++i) {
    disturbed.ConsumeSendCredit(two[0]);  // no choice before it
    EXPECT_EQ(disturbed.GetConnection(one_able, 1400), two[0]);
    disturbed.ConsumeSendCredit(two[0]);  // a choice of one candidate
    ConnectionInterface* picked = disturbed.GetConnection(two, 1400);
    disturbed.ConsumeSendCredit(nullptr);
    disturbed.ConsumeSendCredit(picked);
    disturbed.ConsumeSendCredit(picked);  // already settled
    picks.push_back(connections.IndexOf(picked));
  }
  EXPECT_EQ(picks, expected);
}

TEST(ConnectionChooserTest, SpeedBiasesUndetectedCandidates) {
  struct Case {
    const char* name;
    ConnectionReadings c;
    double base, max_weight;
    uint16_t rtt;
    bool boost;
    double weight;
  };
  ConnectionReadings undetected = Unmeasured(2, false);
  undetected.min_rtt = 40;
  ConnectionReadings no_min_rtt = Unmeasured(2, false);
  no_min_rtt.min_rtt = 0;
  for (const Case& c : std::vector<Case>{
           {"detected: its base", Unmeasured(2), 2e6, 10e6, 20, true, 2e6},
           {"undetected: the largest weight", undetected, 2e6, 10e6, 0, false, 10e6},
           {"undetected heavier than the largest: its own", undetected, 12e6, 10e6, 0, false, 12e6},
           {"boosted beside a detected one", undetected, 2e6, 10e6, 0, true, 12e6},
           {"slower round trip than the quickest undetected", undetected, 2e6, 10e6, 20, false, 5e6},
           {"round-trip ratio floor 0.25", undetected, 2e6, 10e6, 5, false, 2.5e6},
           {"round-trip ratio cap 4", undetected, 2e6, 10e6, 400, false, 40e6},
           {"no minimum rtt: no scaling", no_min_rtt, 2e6, 10e6, 20, false, 10e6},
       }) {
    ScriptableConnection connection(c.c);
    EXPECT_DOUBLE_EQ(SpeedConnectionChooser::BiasedConnectionWeight(&connection, c.base, c.max_weight, c.rtt, c.boost),
                     c.weight)
        << c.name;
  }

  ConnectionReadings lossy = Unmeasured(10);
  lossy.sent_loss = 0.1f;
  ScriptableConnection lossy_connection(lossy);
  EXPECT_NEAR(SpeedConnectionChooser::BaseConnectionWeight(&lossy_connection), 10e6 * 0.729, 1);

  // Through the choice: a 2 Mbit/s undetected candidate beside a 10 Mbit/s detected one gets
  // 1.2 x 10 of the 22 shares.
  Connections beside({Unmeasured(10), Unmeasured(2, false)});
  SpeedConnectionChooser chooser;
  EXPECT_EQ(SpeedCounts(chooser, beside, 220), (std::vector<int>{100, 120}));

  // Undetected ones: the one with twice the quickest round trip gets half the weight, one
  // without a round trip is not scaled; no boost without a detected candidate. (No estimate
  // yet on any of them is what makes the choice one of credit.)
  ConnectionReadings quick = Unmeasured(0, false);
  quick.min_rtt = 20;
  ConnectionReadings slow = Unmeasured(0, false);
  slow.min_rtt = 40;
  Connections undetected_three({quick, slow, Unmeasured(0, false)});
  SpeedConnectionChooser three_chooser;
  EXPECT_EQ(SpeedCounts(three_chooser, undetected_three, 500), (std::vector<int>{200, 100, 200}));
}

// Readings of a connection at `mbps` with a minimum round trip of `min_rtt` ms and `queued_ms`
// of its rate queued beyond its own round trip.
ConnectionReadings Path(double mbps, uint16_t min_rtt, double queued_ms, bool full = false) {
  ConnectionReadings r = Mbps(mbps);
  r.min_rtt = min_rtt;
  r.bytes_in_flight = static_cast<uint32_t>(mbps * 1e6 / 8 * (min_rtt + queued_ms) / 1000);
  r.window = full ? r.bytes_in_flight : r.bytes_in_flight + 100000;
  return r;
}

// The same readings on a TCP connection whose path loses segments of its own.
ConnectionReadings Lossy(ConnectionReadings r) {
  r.transport = brevanto_test::ScriptedTransport::kTcp;
  r.stream_path_lossy = true;
  return r;
}

// Each packet goes where it reaches the far end first, given each connection's delay and
// queue (half the minimum round trip, then its queue at its estimate); a connection whose
// packet would arrive later than the earliest over all usable connections, the full ones
// included, takes it only while it has no more than its allowance queued (a quarter of its
// round trip). A 20 Mbit/s path of 40 ms beside a 10 Mbit/s one of 120 ms.
TEST(ConnectionChooserTest, SpeedSendsEachPacketWhereItArrivesFirst) {
  struct Case {
    const char* name;
    ConnectionReadings fast, slow;
    int expected;  // list position, -1 for none: the packet waits
  };
  for (const Case& c : std::vector<Case>{
           {"both idle: the fast one", Path(20, 40, 0), Path(10, 120, 0), 0},
           {"the fast one queued past the slow one's delay", Path(20, 40, 50), Path(10, 120, 0), 1},
           {"the fast one full: the slow one within its allowance", Path(20, 40, 10, true), Path(10, 120, 25), 1},
           {"the fast one full and quick, the slow one queued past its allowance", Path(20, 40, 10, true),
            Path(10, 120, 40), -1},
           {"the slow one queued, still no later than the full fast one", Path(20, 40, 90, true), Path(10, 120, 40), 1},
           {"the slow one queued, later than the fast one with room", Path(20, 40, 20), Path(10, 120, 40), 0},
           {"the fast one full, the slow one lossy with a round trip held behind its losses",
            Path(20, 40, 10, true), Lossy(Path(10, 120, 120)), 1},
       }) {
    Connections connections({c.fast, c.slow});
    SpeedConnectionChooser chooser;
    // As the channel does: the earliest arrival over every usable connection, full or not.
    chooser.SetEarliestArrivalMs(std::min(ExpectedArrivalMs(connections.list()[0], 1400),
                                          ExpectedArrivalMs(connections.list()[1], 1400)));
    EXPECT_EQ(connections.IndexOf(chooser.GetConnection(connections.list(), 1400)), c.expected) << c.name;
  }

  // The arrival itself: half the round trip, then the queue and the packet at the estimate;
  // nothing known without a round trip or an estimate.
  ScriptableConnection idle(Path(10, 120, 0));
  EXPECT_NEAR(ExpectedArrivalMs(&idle, 1250), 60 + 1, 1e-9);
  ScriptableConnection queued(Path(10, 120, 40));
  EXPECT_NEAR(ExpectedArrivalMs(&queued, 1250), 60 + 40 + 1, 1e-6);
  ScriptableConnection unmeasured(Unmeasured(10));
  EXPECT_EQ(ExpectedArrivalMs(&unmeasured, 1250), 0);
  ScriptableConnection no_estimate(Path(0, 120, 0));
  EXPECT_EQ(ExpectedArrivalMs(&no_estimate, 1250), 0);
  // On a lossy stream path a round trip's worth beyond the path's own flight waits behind lost
  // segments at the far end: it is no queue ahead of the packet; what is beyond that is.
  ScriptableConnection held(Lossy(Path(10, 120, 120)));
  EXPECT_NEAR(ExpectedArrivalMs(&held, 1250), 60 + 1, 1e-6);
  ScriptableConnection held_and_queued(Lossy(Path(10, 120, 160)));
  EXPECT_NEAR(ExpectedArrivalMs(&held_and_queued, 1250), 60 + 40 + 1, 1e-6);
}

// The list positions that carry `packets` packets of 1400 bytes in a row with `behind` packets
// of the flow behind each (-1 for a packet that waits). As the channel does, the earliest
// arrival is over every usable connection, full or not, and a full one is left out of the list:
// the first connection, unless `first_listed`.
std::set<int> PickedInARow(Connections& connections, bool first_listed, uint32_t behind, int packets) {
  SpeedConnectionChooser chooser;
  double earliest = 0;
  for (ConnectionInterface* connection : connections.list()) {
    const double at = ExpectedArrivalMs(connection, 1400);
    if (earliest == 0 || at < earliest) earliest = at;
  }
  chooser.SetEarliestArrivalMs(earliest);
  chooser.SetFlowBacklog(behind);
  std::vector<ConnectionInterface*> listed = connections.list();
  if (!first_listed) listed.erase(listed.begin());
  std::set<int> picked;
  for (int i = 0; i < packets; ++i) {
    ConnectionInterface* connection = chooser.GetConnection(listed, 1400);
    chooser.ConsumeSendCredit(connection);
    picked.insert(connections.IndexOf(connection));
  }
  return picked;
}

// A packet with nothing of its flow behind it goes only where it arrives first (within a few
// ms), and waits while that connection is full or its pacer holds it; a packet with a backlog
// behind it also takes a later connection that has no more than its allowance queued once the
// earliest is loaded (more than a tenth of its round trip queued), so that a bulk flow keeps
// every path and one that probes for more finds it there. One packet behind is no backlog: a
// 1 Mbit/s flow's packet that waited for the earliest path's pacer has its flow's next one
// behind it, and on the later path it would arrive some 40 ms late and hold that next one back
// as long. A 20 Mbit/s path of 40 ms beside a 10 Mbit/s one of 120 ms; the channel leaves a
// full connection out of the list, a pacer-held one in.
TEST(ConnectionChooserTest, SpeedSendsAPacketWithoutBacklogOnlyWhereItArrivesFirst) {
  ConnectionReadings paced = Path(20, 40, 5);
  paced.can_send = false;
  struct Case {
    const char* name;
    ConnectionReadings fast, slow;
    bool fast_listed;
    // List positions that carry four packets in a row, -1 for a packet that waits.
    std::set<int> without_backlog, with_backlog;
  };
  for (const Case& c : std::vector<Case>{
           {"both idle", Path(20, 40, 0), Path(10, 120, 0), true, {0}, {0}},
           {"the fast one full, the slow one within its allowance", Path(20, 40, 10, true), Path(10, 120, 25),
            false, {-1}, {1}},
           {"the fast one held by its pacer, the slow one idle", paced, Path(10, 120, 0), true, {-1}, {1}},
           {"the fast one full with a queue past the slow one's arrival", Path(20, 40, 90, true),
            Path(10, 120, 20), false, {1}, {1}},
           {"the fast one with room, loaded: by credit with a backlog", Path(20, 40, 15), Path(10, 120, 0), true,
            {0}, {0, 1}},
           {"the fast one with room, loaded within its own allowance", Path(20, 40, 6), Path(10, 120, 0), true,
            {0}, {0, 1}},
           {"the fast one with room and a queue under a tenth of its round trip", Path(20, 40, 3.5),
            Path(10, 120, 0), true, {0}, {0}},
       }) {
    for (const uint32_t behind : {0u, 1u, 2u, 40u, ConnectionChooser::kFlowBacklogUnknown}) {
      const bool backlog = behind >= 2;
      Connections connections({c.fast, c.slow});
      EXPECT_EQ(PickedInARow(connections, c.fast_listed, behind, 4), backlog ? c.with_backlog : c.without_backlog)
          << c.name << ", " << behind << " packets behind";
    }
  }
}

// Three paths: 20 Mbit/s of 40 ms, 15 of 62 and 10 of 120. While the quickest cannot take a
// backlog's packet, the next one takes it; the slowest joins it within its allowance while it
// is still in startup (so that its window grows with the flow), and once past startup only when
// the next one is loaded. A packet without a backlog waits for the quickest.
TEST(ConnectionChooserTest, SpeedLetsAPathInStartupJoinWhileAnEarlierOneCannotSend) {
  ConnectionReadings paced = Path(20, 40, 5);
  paced.can_send = false;
  ConnectionReadings starting = Path(10, 120, 0);
  starting.bandwidth_detected = false;
  ConnectionReadings starting_queued = Path(10, 120, 40);
  starting_queued.bandwidth_detected = false;
  struct Case {
    const char* name;
    ConnectionReadings fast, slow;
    bool fast_listed;
    // List positions that carry six packets in a row, -1 for a packet that waits.
    std::set<int> without_backlog, with_backlog;
  };
  for (const Case& c : std::vector<Case>{
           {"the quickest full, the slowest in startup", Path(20, 40, 5, true), starting, false, {-1}, {1, 2}},
           {"the quickest held by its pacer, the slowest in startup", paced, starting, true, {-1}, {1, 2}},
           {"the quickest full, the slowest past startup", Path(20, 40, 5, true), Path(10, 120, 0), false, {-1},
            {1}},
           {"the quickest full, the slowest in startup queued past its allowance", Path(20, 40, 5, true),
            starting_queued, false, {-1}, {1}},
           {"the quickest with room", Path(20, 40, 0), starting, true, {0}, {0}},
       }) {
    for (const uint32_t behind : {0u, 40u}) {
      Connections connections({c.fast, Path(15, 62, 0), c.slow});
      EXPECT_EQ(PickedInARow(connections, c.fast_listed, behind, 6), behind != 0 ? c.with_backlog : c.without_backlog)
          << c.name << ", " << behind << " packets behind";
    }
  }
}

// A connection without a round trip yet (just connected, nothing sent on it) beside a measured
// one: a light flow stays on the measured one but for a single packet that teaches the new one
// its round trip; it joins by credit once the measured one is loaded, and carries everything
// while the measured one cannot send. Each packet sent stays in flight.
TEST(ConnectionChooserTest, SpeedGivesAConnectionWithoutARoundTripOnePacketUnlessTheEarliestIsLoaded) {
  struct Case {
    const char* name;
    ConnectionReadings measured;
    std::vector<int> counts;  // measured, new
  };
  ConnectionReadings cannot_send = Path(20, 40, 0);
  cannot_send.can_send = false;
  for (const Case& c : std::vector<Case>{
           {"the measured one idle", Path(20, 40, 0), {21, 1}},
           {"the measured one loaded: 20 to 1.2 x 20", Path(20, 40, 50), {10, 12}},
           {"the measured one unable to send", cannot_send, {0, 22}},
       }) {
    Connections connections({c.measured, Unmeasured(20, false)});
    SpeedConnectionChooser chooser;
    chooser.SetEarliestArrivalMs(ExpectedArrivalMs(connections.list()[0], 1248));
    std::vector<int> counts(2);
    for (int i = 0; i < 22; ++i) {
      ConnectionInterface* picked = chooser.GetConnection(connections.list(), 1248);
      chooser.ConsumeSendCredit(picked);
      const int index = connections.IndexOf(picked);
      ASSERT_GE(index, 0) << c.name << ", packet " << i;
      ++counts[index];
      if (index == 1) connections[1].r.bytes_in_flight += 1248;
    }
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

// Reads the credit account of a Speed chooser.
class SpeedChooserPeer : public SpeedConnectionChooser {
 public:
  SpeedChooserPeer() : ConnectionChooser(CHOOSER_SPEED) {}
  size_t CreditEntries() const { return sendCredits.size(); }
  bool HasCredit(uint8_t id) const { return sendCredits.contains(id); }
};

TEST(ConnectionChooserTest, SpeedForgetsTheCreditOfConnectionsThatLeftOnlyWhenItHoldsMoreThanTheList) {
  Connections connections({Unmeasured(10), Unmeasured(10), Unmeasured(10), Unmeasured(10)});
  SpeedChooserPeer chooser;
  SpeedCounts(chooser, connections, 8);
  ASSERT_EQ(chooser.CreditEntries(), 4u);

  // Connections 1 and 2 leave: more accounts (4) than connections (2), the lowest stale ids
  // go first until the account is no larger than the list.
  std::vector<ConnectionInterface*> last_two = {connections.list()[2], connections.list()[3]};
  chooser.GetConnection(last_two, 1400);
  EXPECT_EQ(chooser.CreditEntries(), 2u);
  EXPECT_FALSE(chooser.HasCredit(1));
  EXPECT_FALSE(chooser.HasCredit(2));

  // Charging connection 2 after that choice opens its account again: three accounts. A list
  // of three (1, 3, 4) keeps them all, the stale one too.
  chooser.ConsumeSendCredit(connections.list()[1]);
  ASSERT_EQ(chooser.CreditEntries(), 3u);
  std::vector<ConnectionInterface*> three = {connections.list()[0], connections.list()[2], connections.list()[3]};
  chooser.GetConnection(three, 1400);
  EXPECT_TRUE(chooser.HasCredit(2)) << "three accounts for a list of three";
}

TEST(ConnectionChooserTest, StreamingChoosesAsSpeed) {
  Connections connections({Mbps(30), Mbps(10)});
  SpeedConnectionChooser speed;
  StreamingConnectionChooser streaming;
  streaming.SetSubType(CHOOSER_REDUNDANT);
  std::vector<int> speed_picks, streaming_picks;
  SpeedCounts(speed, connections, 16, &speed_picks);
  SpeedCounts(streaming, connections, 16, &streaming_picks);
  EXPECT_EQ(streaming_picks, speed_picks);
}

}  // namespace
}  // namespace brevanto
