/*
 * Runs the weight manager over scripted connections and checks the usage index, open window and
 * congestion period it leaves on them. Readings are set on a connection, list() hands the set to
 * UpdateConnectionWeights as interface pointers, and the results are read back from the same
 * readings. The manager carries its level, its counts of updates and its decay time from one
 * update to the next, so the walking tests keep one manager and depend on the order of their
 * steps. The table tests build a new manager for each case, so their rows are independent.
 */
#include "webrtc/connection_weight_manager.h"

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
using Connections = brevanto_test::ScriptableConnectionSet;

// An estimate equal to this already counts as reaching it: kAtThreshold sets exactly 30.0 and the
// level drops to 0.
constexpr double kThreshold = 30.0;

// A secondary with otherwise default readings. The connection it is paired with is written as {}
// and plays the primary.
ConnectionReadings Secondary(int index) {
  ConnectionReadings r;
  r.working_priority = PRIORITY_SECONDARY;
  r.usage_index = index;
  return r;
}

enum class Primary {
  kSaturated,    // latency 300 ms over its minimum with a quarter of the window in flight
  kRelaxed,      // below the threshold, latency normal
  kElevated,     // below the threshold, the controller sees elevated latency or loss
  kAtThreshold,  // carries the threshold
  kUndetected,   // relaxed, bandwidth not yet detected
  kLosing,       // losing connectivity: no primary seen
};

// Puts one state on the primary for the next update. Starting from default readings stops an
// earlier state from leaking in: a relaxed update after a saturated one no longer has the 400 ms
// latency.
void SetPrimary(ConnectionReadings& r, Primary state) {
  // A fresh reading keeps what the manager set.
  const ConnectionReadings kept = r;
  r = ConnectionReadings();
  r.id = kept.id;
  // The open window and usage index are the manager's own output and feed into its next update, so
  // resetting them would break the sequence the tests walk through.
  r.open_window = kept.open_window;
  r.usage_index = kept.usage_index;
  switch (state) {
    case Primary::kSaturated:
      // These two numbers only mean saturation together with the default minimum latency and
      // window of ConnectionReadings; if those defaults change, these have to follow.
      r.total_latency = 400;
      r.bytes_in_flight = 20000;
      break;
    case Primary::kElevated:
      r.latency_or_loss_elevated = true;
      break;
    case Primary::kAtThreshold:
      r.estimated_mbps = kThreshold;
      break;
    case Primary::kUndetected:
      r.bandwidth_detected = false;
      break;
    case Primary::kLosing:
      r.losing_connectivity = true;
      break;
    case Primary::kRelaxed:
      break;
  }
}

// One manager lives through the whole list, so each row starts from the level, counts and decay
// time left by the rows before it. Inserting or moving a row changes what the later ones should
// expect.
TEST(ConnectionWeightManagerTest, SecondaryLevelWalksWithThePrimariesState) {
  rtc::ScopedFakeClock clock;
  struct Step {
    const char* what;
    int times;
    Primary state;
    // Applied once for the row, not per update: four relaxed updates with 1000 here all run at the
    // same instant.
    int64_t advance_ms;  // before the first of the updates
    int level;           // after the last
    bool reset_before = false;
  };
  Connections connections({{}, Secondary(0)});
  ConnectionWeightManager manager;

  // A step down takes four relaxed updates, so 16 lead from 4 to 0. Once the level has decayed to
  // 0, saturation within 5000 ms raises it by one, and from 5001 ms it jumps to 4. In the
  // undetected rows, two relaxed and three undetected updates would by counting alone give 3; the
  // expected 0 shows the separate limit on undetected updates.
  for (const Step& step : std::vector<Step>{
           {"first saturated update jumps to 4", 1, Primary::kSaturated, 0, 4},
           {"stays at 4 while saturated", 2, Primary::kSaturated, 1000, 4},
           {"three relaxed updates keep 4", 3, Primary::kRelaxed, 1000, 4},
           {"the fourth steps down", 1, Primary::kRelaxed, 1000, 3},
           {"every fourth relaxed update steps down", 4, Primary::kRelaxed, 1000, 2},
           {"...", 4, Primary::kRelaxed, 1000, 1},
           {"decayed to 0", 4, Primary::kRelaxed, 1000, 0},
           {"saturated 1 s after decaying to 0: up one", 1, Primary::kSaturated, 1000, 1},
           {"and one more per saturated update", 1, Primary::kSaturated, 0, 2},
           {"below the threshold with every primary elevated also raises", 1, Primary::kElevated, 0, 3},
           {"up to 4", 2, Primary::kSaturated, 0, 4},
           {"decayed to 0 again", 16, Primary::kRelaxed, 0, 0},
           {"saturated 5000 ms after: up one", 1, Primary::kSaturated, 5000, 1},
           {"decayed to 0 once more", 4, Primary::kRelaxed, 0, 0},
           {"saturated 5001 ms after: straight to 4", 1, Primary::kSaturated, 5001, 4},
           {"primaries at the threshold drop it to 0 at once", 1, Primary::kAtThreshold, 0, 0},
           {"no decay time then: saturation jumps to 4", 1, Primary::kSaturated, 0, 4},
           {"two relaxed updates", 2, Primary::kRelaxed, 0, 4},
           {"an undetected primary: relaxed updates go on counting", 1, Primary::kUndetected, 0, 4},
           {"the third update in a row with it drops the level to 0", 2, Primary::kUndetected, 0, 0},
           {"after Reset the first saturated update jumps to 4", 1, Primary::kSaturated, 0, 4, true},
           {"decayed to 0 by relaxed updates", 16, Primary::kRelaxed, 0, 0},
           {"no healthy primary: 4", 1, Primary::kLosing, 0, 4},
       }) {
    if (step.reset_before) manager.Reset();
    clock.AdvanceTimeMillis(step.advance_ms);
    for (int i = 0; i < step.times; ++i) {
      // Set again before each update, since a row with several updates means the same state seen
      // several times in a row.
      SetPrimary(connections[0].r, step.state);
      std::vector<ConnectionInterface*> list = connections.list();
      manager.UpdateConnectionWeights(list, false, kThreshold);
    }
    // The level is the manager's own state and the index is what reached the connection. Checking
    // both catches a level that changes without being applied.
    EXPECT_EQ(manager.secondaryUsageLevel, step.level) << step.what;
    // The primary is always at full usage, the secondary follows the level; the open window
    // is not allowed.
    EXPECT_EQ(connections[0].r.usage_index, 4) << step.what;
    EXPECT_EQ(connections[1].r.usage_index, step.level) << step.what;
    EXPECT_FALSE(connections[0].r.open_window) << step.what;
    EXPECT_FALSE(connections[1].r.open_window) << step.what;
  }
}

TEST(ConnectionWeightManagerTest, ALoneActiveConnectionGetsTheOpenWindowWhenAllowed) {
  rtc::ScopedFakeClock clock;
  struct Step {
    const char* what;
    Primary state;
    int level;
    bool primary_open;
  };
  // The secondary starts at full usage, so the first row also proves that it is taken out of use
  // before the primary's window opens.
  Connections connections({{}, Secondary(4)});
  ConnectionWeightManager manager;
  manager.allowOpenWindow = true;
  for (const Step& step : std::vector<Step>{
           {"at the threshold the secondary goes to 0: the lone primary opens", Primary::kAtThreshold, 0, true},
           // Through an open window the primary's window is unlimited, so a queue never shows
           // as saturation; elevated latency or loss still raises the level.
           {"saturated behind an open window: no change", Primary::kSaturated, 0, true},
           {"elevated below the threshold raises: two active, closed", Primary::kElevated, 4, false},
           {"at the threshold again: open again", Primary::kAtThreshold, 0, true},
       }) {
    // SetPrimary keeps the open window from the previous update. Without that the saturated row
    // would look like a closed, full window and raise the level.
    SetPrimary(connections[0].r, step.state);
    std::vector<ConnectionInterface*> list = connections.list();
    manager.UpdateConnectionWeights(list, false, kThreshold);
    EXPECT_EQ(manager.secondaryUsageLevel, step.level) << step.what;
    EXPECT_EQ(connections[1].r.usage_index, step.level) << step.what;
    EXPECT_EQ(connections[0].r.open_window, step.primary_open) << step.what;
    EXPECT_FALSE(connections[1].r.open_window) << step.what;
  }
}

TEST(ConnectionWeightManagerTest, RedundantModeAndEmptyLists) {
  ConnectionWeightManager manager;
  std::vector<ConnectionInterface*> none;
  // Set to a nonzero count beforehand, so that the 0 expected below can only come from the update.
  manager.undetectedUpdates = 2;
  manager.UpdateConnectionWeights(none, false, kThreshold);
  // An empty list gives the same level as a primary that is losing connectivity: with no healthy
  // primary the secondaries go to 4.
  EXPECT_EQ(manager.secondaryUsageLevel, 4);
  EXPECT_EQ(manager.undetectedUpdates, 0);

  // Relaxed primary, level 0: in Redundant mode the secondary still goes to full usage.
  manager.Reset();
  Connections connections({{}, Secondary(2)});
  std::vector<ConnectionInterface*> list = connections.list();
  manager.UpdateConnectionWeights(list, true, kThreshold);
  // Redundant mode overrides the index but not the level, so the two differ here: the level stays
  // 0 while the secondary goes from 2 to 4.
  EXPECT_EQ(manager.secondaryUsageLevel, 0);
  EXPECT_EQ(connections[1].r.usage_index, 4);
  EXPECT_FALSE(connections[0].r.open_window) << "the open window is not allowed";
}

TEST(ConnectionWeightManagerTest, UsageIndexByPriorityUploadModeAndTarget) {
  // Indexes are listed in the order of the connections. The log line is checked only where one is
  // given.
  struct Case {
    const char* name;
    uint32_t target;
    std::vector<ConnectionReadings> connections;
    std::vector<int> indexes;
    const char* line = nullptr;
  };
  // Upload comes first in the pair of modes and is the one that varies; download stays on in all
  // the rows.
  const auto C = [](int priority, int index, NetworkDirectionalMode upload = DIRECTIONAL_ON) {
    ConnectionReadings r;
    r.working_priority = priority;
    r.usage_index = index;
    r.modes = {upload, DIRECTIONAL_ON};
    return r;
  };
  ConnectionReadings unproven = C(PRIORITY_ALWAYS, 4);
  unproven.proven_data = false;
  // Losing connectivity takes this backup to 0 with the target of 1 already met by the first
  // connection.
  ConnectionReadings losing_backup = C(PRIORITY_BACKUP, 4);
  losing_backup.losing_connectivity = true;

  // Enabling goes down the list and counts as it goes. With a target of 2 and one connection in
  // use, the first backup goes to 4 and makes two, so the second stays at 0. The secondary row
  // shows the reverse: the new manager's level of 0 turns conn 2 off first, which leaves 1 of 2
  // and enables conn 3.
  for (const Case& c : std::vector<Case>{
           {"STRICT_OFF upload goes to 0",
            1,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_ALWAYS, 4, DIRECTIONAL_STRICT_OFF)},
            {4, 0}},
           {"fewer enabled than the target: enabled",
            2,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_BACKUP, 0)},
            {4, 4},
            "Enabling sending on connection when only 1/2 connections available: conn 2"},
           {"one enabled counts towards the target",
            2,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_BACKUP, 0), C(PRIORITY_BACKUP, 0)},
            {4, 4, 0}},
           {"a connection turned off counts off",
            2,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_SECONDARY, 4), C(PRIORITY_BACKUP, 0)},
            {4, 0, 4},
            "Enabling sending on connection when only 1/2 connections available: conn 3"},
           {"BACKUP_OFF upload back to 0 once the target is met",
            1,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_ALWAYS, 4, DIRECTIONAL_BACKUP_OFF)},
            {4, 0},
            "Setting BACKUP_OFF connection back to 0 usage index: conn 2"},
           {"BACKUP_OFF upload alone is enabled", 1, {C(PRIORITY_ALWAYS, 0, DIRECTIONAL_BACKUP_OFF)}, {4}},
           {"backup beyond the target with data proven: 0",
            1,
            {C(PRIORITY_ALWAYS, 4), C(PRIORITY_BACKUP, 4)},
            {4, 0},
            "Setting backup connection back to 0 usage index: conn 2"},
           {"backup at the target but losing connectivity: 0",
            1,
            {C(PRIORITY_ALWAYS, 4), losing_backup},
            {4, 0},
            "Setting backup connection back to 0 usage index: conn 2"},
           {"backup without proven data: full usage",
            1,
            {unproven, C(PRIORITY_BACKUP, 0)},
            {4, 4},
            "Setting backup connection to full usage conn 2"},
           {"NEVER untouched", 1, {C(PRIORITY_ALWAYS, 4), C(PRIORITY_NEVER, 3)}, {4, 3}},
       }) {
    // Created anew for each case, so the count of 1 below cannot include a line logged by an
    // earlier row.
    LogCapture log(rtc::LS_INFO);
    Connections connections(c.connections);
    ConnectionWeightManager manager;
    // Has to be set before the update, which compares the number of enabled connections with it.
    manager.numTargetConnections = c.target;
    std::vector<ConnectionInterface*> list = connections.list();
    manager.UpdateConnectionWeights(list, false, kThreshold);
    std::vector<int> indexes;
    for (size_t i = 0; i < connections.size(); ++i) indexes.push_back(connections[i].r.usage_index);
    EXPECT_EQ(indexes, c.indexes) << c.name;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u) << c.name << "\n" << log.Text();
    }
  }
}

TEST(ConnectionWeightManagerTest, CongestionPeriodsFollowFullUse) {
  // The flag alone cannot tell a period that went on from one that was restarted, as both end up
  // running. The separate started field covers that through the number of calls.
  struct Case {
    const char* name;
    bool detected;
    double mbps;
    bool fully_used, running;
    bool running_after;
    bool started;
  };
  // Each ending row changes one condition and starts with a period running. Full use, detected
  // bandwidth and an estimate above 0 are all needed to keep it.
  for (const Case& c : std::vector<Case>{
           {"fully used: starts", true, 10, true, false, true, true},
           {"already running: not restarted", true, 10, true, true, true, false},
           {"not fully used: ends", true, 10, false, true, false, false},
           {"undetected: ends", false, 10, true, true, false, false},
           {"no estimate: ends", true, 0, true, true, false, false},
       }) {
    ConnectionReadings r;
    r.bandwidth_detected = c.detected;
    r.estimated_mbps = c.mbps;
    r.was_fully_utilized = c.fully_used;
    r.in_congestion_period = c.running;
    Connections connections({r});
    ConnectionWeightManager manager;
    std::vector<ConnectionInterface*> list = connections.list();
    manager.UpdateConnectionWeights(list, false, kThreshold);
    EXPECT_EQ(connections[0].r.in_congestion_period, c.running_after) << c.name;
    // Ending a period must not call this either, so the three ending rows expect 0 calls.
    EXPECT_EQ(connections[0].CallCount("StartCongestionPeriod"), c.started ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace brevanto
