// The engine host's stop: stop reasons, the exit step's wait and outcome, the order of the
// stop's steps, and the sleep and wake notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/hostbridge/observers.h"
#include "clientsdk/host_harness.h"
#include "foundation/notification_center.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::HostHarness;
using brevanto_test::LogCapture;

// A reason number without a row of its own falls back to "UNKNOWN", and so does a negative one
// such as -1. The extended text mostly lower-cases the record after "ext_tunnel_stop_", but reason
// 1 gives "ext_os_vpn_disconnect", so it can't be derived from the record name.
TEST(TunnelHostStopReasonTest, EveryStopReasonGivesItsRecordAndExtendedText) {
  struct Case {
    int reason;
    const char* recorded;
    const char* extended;
  };
  const std::vector<Case> cases = {
      {0, "NONE", "ext_tunnel_stop_none"},
      {1, "USERINITIATED", "ext_os_vpn_disconnect"},
      {2, "PROVIDERFAILED", "ext_tunnel_stop_providerfailed"},
      {3, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {4, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {5, "PROVIDERDISABLED", "ext_tunnel_stop_providerdisabled"},
      {6, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {7, "CONFIGURATIONFAILED", "ext_tunnel_stop_configurationfailed"},
      {8, "INACTIVETIMEOUT", "ext_tunnel_stop_inactivetimeout"},
      {9, "CONFIGURATIONDISABLED", "ext_tunnel_stop_configurationdisabled"},
      {10, "CONFIGURATIONREMOVED", "ext_tunnel_stop_configurationremoved"},
      {11, "SUPERCEDED", "ext_tunnel_stop_superceded"},
      {12, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {13, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {14, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {15, "SLEEP", "ext_tunnel_stop_sleep"},
      {16, "UPDATE", "ext_tunnel_stop_update"},
      {17, "UNKNOWN", "ext_tunnel_stop_unknown"},
      {-1, "UNKNOWN", "ext_tunnel_stop_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new harness per case keeps the event queue from carrying over, which is what lets the size
    // check below demand exactly one record.
    HostHarness harness;
    harness.Start();
    // The stop is given no completion here. It must still write its record and tell the engine.
    harness.host->tunnelWillStop(c.reason, nullptr);
    const Json::Value queue = harness.defaults->get(TunnelHost::kDisconnectEventQueueKey);
    ASSERT_EQ(queue.size(), 1u) << queue;
    EXPECT_EQ(queue[0]["disconnectReason"].asString(), c.recorded);
    EXPECT_EQ(queue[0]["extendedDisconnectReason"].asString(), c.extended);
    const std::vector<std::string> disconnects = harness.Delivered("[\"server_disconnect\"");
    ASSERT_EQ(disconnects.size(), 1u);
    // The whole message is compared, so the engine gets the same extended text as the record but
    // not the short reason. Reason 15, for example, sends "ext_tunnel_stop_sleep" without "SLEEP".
    EXPECT_EQ(disconnects[0],
              std::string(R"(["server_disconnect",{"extendedDisconnectReason":")") + c.extended + "\"}]");
  }
}

// Lower bounds are inclusive: 999 ms is still "<1s" and 1000 ms is already "1-5s". A change from <
// to <= in the bucket code fails on one of these pairs.
TEST(TunnelHostStopReasonTest, DurationBucketsChangeAtEachBoundary) {
  struct Case {
    int64_t ms;
    const char* bucket;
  };
  for (const Case& c : std::vector<Case>{{0, "<1s"},
                                         {999, "<1s"},
                                         {1000, "1-5s"},
                                         {4999, "1-5s"},
                                         {5000, "5-10s"},
                                         {9999, "5-10s"},
                                         {10000, ">10s"},
                                         {11500, ">10s"}}) {
    DaemonExitOutcome outcome;
    outcome.elapsedMs = c.ms;
    EXPECT_EQ(outcome.durationBucket(), c.bucket) << c.ms;
  }
}

// The wait asks whether the engine has stopped, pauses, and asks again. Being found stopped at
// question n therefore costs n - 1 pauses, and elapsedMs grows by 500 per pause: the third
// question means 2 pauses and 1000 ms. An engine that never stops uses up 22 questions and 22
// pauses, which gives 11000 ms.
TEST(TunnelHostExitStepTest, WaitOutcomesWithAnInjectedProbeAndPause) {
  struct Case {
    const char* name;
    // Counted in questions, not in time: the number of the question at which the probe first
    // reports the engine as stopped.
    int stoppedAt;        // 0: never
    // The question number from which the engine accepts commands. With 4, the exit message can't
    // go out during the first three questions.
    int takesCommandsAt;  // 0: never
    // Expected counts. There is at most one delivery in any row, however many questions are asked.
    int questions, pauses, deliveries;
    bool confirmed;
    const char* outcome;
    int64_t elapsedMs;
  };
  const std::vector<Case> cases = {
      {"stopped at the first question", 1, 1, 1, 0, 1, true, "confirmed", 0},
      {"stopped at the third", 3, 1, 3, 2, 1, true, "confirmed", 1000},
      {"never stops", 0, 1, 22, 22, 1, false, "sent_no_confirmation", 11000},
      // A stop while the engine is still starting: the exit goes out once it can be taken.
      {"engine starting, then stops", 6, 4, 6, 5, 1, true, "confirmed", 2500},
      {"engine starting, never stops", 0, 4, 22, 22, 1, false, "sent_no_confirmation", 11000},
      {"engine never takes commands", 0, 0, 22, 22, 0, false, "sent_no_confirmation", 11000},
      // An engine that has already stopped is found so at once; nothing to tell it.
      {"already stopped", 1, 0, 1, 0, 0, true, "confirmed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness harness;
    harness.knobs.stoppedAtQuestion = c.stoppedAt;
    harness.knobs.takesCommandsAtQuestion = c.takesCommandsAt;
    harness.Start();
    LogCapture log;
    // The exit step is called directly, without the reason record or the disconnect message of a
    // full stop. It returns its outcome once the wait is over.
    const DaemonExitOutcome outcome = harness.host->exitDaemon();
    EXPECT_EQ(harness.questions.load(), c.questions);
    EXPECT_EQ(harness.pauses.load(), c.pauses);
    EXPECT_EQ(harness.Delivered("[\"exit\"").size(), static_cast<size_t>(c.deliveries));
    // Rows without a delivery have nothing at index 0, so the text is compared just for the
    // others.
    if (c.deliveries) {
      EXPECT_EQ(harness.Delivered("[\"exit\"")[0], R"(["exit",{}] (reply))");
    }
    EXPECT_EQ(outcome.confirmed, c.confirmed);
    EXPECT_EQ(outcome.outcome, c.outcome);
    EXPECT_EQ(outcome.elapsedMs, c.elapsedMs);
    // The log wording follows the confirmed flag, and the number is the waited time, so the
    // third-question row must log "(after 1000ms)".
    const std::string line =
        c.confirmed ? "Daemon stopped successfully (after " : "Unable to stop daemon, exiting. (waited ";
    EXPECT_TRUE(log.Contains(line + std::to_string(c.elapsedMs) + "ms)")) << log.Text();
  }
}

// Before the stop, the test sets up the state that the stop has to use or reset: a session id, the
// abrupt-exit flag, the reasserting flag and a start completion still owed. Stopping at question 2
// means one pause, hence the 500 ms checked below.
TEST(TunnelHostStopTest, StepsRunInOrderAndAnOwedStartFailsBeforeTheOutcome) {
  HostHarness harness;
  harness.knobs.stoppedAtQuestion = 2;
  harness.Start();
  harness.defaults->setString(TunnelHost::kLastSessionUUIDKey, "s-1");
  harness.defaults->setBool(TunnelHost::kAbruptExitKey, true);
  harness.provider->setReasserting(true);
  // If no start were owed at this point, the later check that it is gone would prove nothing.
  ASSERT_TRUE(harness.host->pendingStartCompletion());

  // Drops what starting the host wrote, so that the exact comparison below covers the stop alone.
  harness.ClearJournal();
  std::optional<DaemonExitOutcome> outcome;
  harness.host->tunnelWillStop(1, [&](const DaemonExitOutcome& result) {
    harness.Journal("stop completion " + result.outcome);
    outcome = result;
  });

  // The messaging timer is suspended between the two messages to the engine. The owed start then
  // fails with code 999 before the stop reports its outcome, so a caller never hears that the stop
  // is done while its start is still open.
  const std::vector<std::string> expected = {
      R"(deliver ["server_disconnect",{"extendedDisconnectReason":"ext_os_vpn_disconnect"}])",
      "suspendExtensionMessagingTimer",
      R"(deliver ["exit",{}] (reply))",
      "start completion Brevanto stop requested (code 999)",
      "stop completion confirmed",
  };
  EXPECT_EQ(harness.journal(), expected);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->confirmed);
  EXPECT_EQ(outcome->elapsedMs, 500);
  EXPECT_FALSE(harness.host->pendingStartCompletion());
  EXPECT_FALSE(harness.provider->reasserting());
  EXPECT_EQ(harness.defaults->getBool(TunnelHost::kAbruptExitKey), false);
  // Comparing the whole array catches extra members and extra records as well as wrong values. The
  // session id comes from the defaults key set above.
  const Json::Value queue = harness.defaults->get(TunnelHost::kDisconnectEventQueueKey);
  EXPECT_EQ(queue, HostHarness::Parse(R"([{"sessionUUID":"s-1","disconnectReason":"USERINITIATED",)"
                                      R"("extendedDisconnectReason":"ext_os_vpn_disconnect"}])"));

  // The start is never completed again.
  harness.ClearJournal();
  harness.host->tunnelWillStop(1, nullptr);
  const std::vector<std::string> journal = harness.journal();
  // Searching backwards from position 0 can match only at the start of the text, which makes this
  // a prefix test.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                          [](const std::string& e) { return e.rfind("start completion", 0) == 0; }),
            0);
}

// The journal doesn't show writes to the defaults, so this test checks their order from inside the
// delivery: the queue is copied at the moment the disconnect message arrives. If the record were
// written later, the copy would be empty and the size check would fail.
TEST(TunnelHostStopTest, RecordIsQueuedBeforeTheDisconnectIsDelivered) {
  HostHarness harness;
  Json::Value seen;
  // The engine's view at the moment it is told to disconnect.
  brevanto::TunnelHost::Environment env = harness.Env();
  std::shared_ptr<foundation::DefaultsStore> defaults = harness.defaults;
  // The lambda writes to a local variable by reference. That holds because the host is declared
  // after it and so is destroyed first.
  env.deliverMessage = [&seen, defaults](const std::string& text, bool) -> std::optional<std::string> {
    if (text.rfind("[\"server_disconnect\"", 0) == 0) seen = defaults->get(TunnelHost::kDisconnectEventQueueKey);
    return std::nullopt;
  };
  // A separate host is built because the replaced delivery function has to be in the environment
  // the host is constructed with.
  TunnelHost host(env);
  host.runDaemon(9330, harness.provider, false, nullptr);
  host.tunnelWillStop(15, nullptr);
  ASSERT_EQ(seen.size(), 1u) << seen;
  EXPECT_EQ(seen[0]["disconnectReason"].asString(), "SLEEP");
}

TEST(TunnelHostStopTest, WithoutDefaultsTheStopStillRunsAndRecordsNothing) {
  HostHarness harness;
  harness.Start(std::string(), /*withDefaults=*/false);
  // Without a group or own domain the host has none.
  LogCapture log;
  std::optional<DaemonExitOutcome> outcome;
  // Missing defaults cost the stop its record but not its other steps: the engine is still told to
  // disconnect, the exit is still confirmed, and a warning is logged.
  harness.host->tunnelWillStop(2, [&](const DaemonExitOutcome& result) { outcome = result; });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->confirmed);
  EXPECT_TRUE(log.Contains("Please check your defaults"));
  EXPECT_EQ(harness.Delivered("[\"server_disconnect\"").size(), 1u);
}

TEST(TunnelHostStopTest, SleepAndWakePostTheirNotices) {
  HostHarness harness;
  harness.Start();
  std::vector<std::string> posted;
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // The notification center is shared by the process and these lambdas refer to a local vector.
  // Both observers must be removed before the test returns, or a later post would write to a dead
  // vector.
  const uint64_t sleep = center.AddObserver(
      kGoingToSleepNotification,
      [&](const std::string& name, const std::string& object) { posted.push_back(name + "|" + object); });
  const uint64_t wake = center.AddObserver(
      kWakingUpNotification,
      [&](const std::string& name, const std::string& object) { posted.push_back(name + "|" + object); });
  harness.host->willSleep();
  harness.host->willWake();
  center.RemoveObserver(sleep);
  center.RemoveObserver(wake);
  // The text after the bar is the notice's object, which is empty for both. The exact comparison
  // also proves that each notice is posted once, and in call order.
  EXPECT_EQ(posted, (std::vector<std::string>{"packetTunnelGoingToSleep|", "packetTunnelWakingUp|"}));
}

}  // namespace
}  // namespace brevanto
