// The engine host's disconnect records across runs, the abrupt-exit mark, the engine state
// updates and the startup connect.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/hostbridge/observers.h"
#include "clientsdk/host_harness.h"
#include "foundation/notification_center.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::HostHarness;
using brevanto_test::LogCapture;

// Feeds engine state updates to a host whose defaults may hold what an earlier run left, and
// checks what reaches the engine and what stays stored. Disconnect records pass through a queue in
// the defaults: addDisconnectEvent appends, sendEvent hands the queue over and empties it, and the
// first accepted state update runs the abrupt-exit check. The startup connect takes another path:
// a state update schedules it, and it is delivered when the harness runs the scheduled work.
// Values from an earlier run have to be stored before Start.
constexpr char kReport[] = R"(["report_external_disconnect_events")";

// Joins the JSON by hand, with pendingAttempt as 0 or 1: StateUpdate(6, "s-1", 0) gives
// {"state":6,"sessionUUID":"s-1","pendingAttempt":0}. The session is not escaped, so it must hold
// no quotes or backslashes.
std::string StateUpdate(int state, const std::string& session, int pending) {
  return R"({"state":)" + std::to_string(state) + R"(,"sessionUUID":")" + session + R"(","pendingAttempt":)" +
         std::to_string(pending) + "}";
}

// The records of every report the engine was handed, in order.
Json::Value ReportedRecords(const HostHarness& harness) {
  Json::Value records(Json::arrayValue);
  // kReport stops before the closing bracket, so it matches the command with a queue as well as
  // the command alone.
  for (const std::string& text : harness.Delivered(kReport)) {
    const Json::Value message = HostHarness::Parse(text);
    // For the command alone there is no second element; jsoncpp then gives a null value, and
    // looping over it adds nothing.
    for (const Json::Value& record : message[1]) records.append(record);
  }
  return records;
}

TEST(TunnelHostRecordsTest, FirstStateUpdateDeliversWhatThePreviousRunLeft) {
  // An absent optional leaves its key unwritten, which is not the same as false: a missing mark
  // means there was no earlier run to judge.
  struct Case {
    const char* name;
    std::optional<bool> abrupt;   // "AbruptExit" left by the previous run
    std::optional<int> pressure;  // "pressureEvent"
    double uptime;
    const char* queue;      // "disconnectEventQueue", JSON; null: none
    const char* delivered;  // the records delivered, JSON
    bool abruptAfter;
  };
  // Used both as the stored queue and as the expected delivery, since a record left behind has to
  // be passed on unchanged.
  const char* stopRecord =
      R"([{"sessionUUID":"prev","disconnectReason":"SLEEP","extendedDisconnectReason":"ext_tunnel_stop_sleep"}])";
  // With the mark true, pressure 4 is judged before the uptime: 100 s alone would be a reboot, yet
  // the record says RESOURCES. With lower pressure or none the uptime decides, 180 s still being
  // REBOOT and 181 s already CRASH. With the mark false, pressure 4 adds no record.
  const std::vector<Case> cases = {
      {"first run ever", std::nullopt, std::nullopt, 1000, nullptr, "[]", true},
      {"stopped in order", false, 4, 1000, nullptr, "[]", true},
      {"stopped in order, record left", false, std::nullopt, 1000, stopRecord, stopRecord, false},
      {"killed under critical pressure", true, 4, 100, nullptr,
       R"([{"sessionUUID":"prev","disconnectReason":"RESOURCES","extendedDisconnectReason":"ext_abrupt_resources"}])",
       true},
      {"abrupt, warning pressure, fresh boot", true, 2, 100, nullptr,
       R"([{"sessionUUID":"prev","disconnectReason":"REBOOT","extendedDisconnectReason":"ext_abrupt_reboot"}])", true},
      {"abrupt at 180 s uptime", true, std::nullopt, 180, nullptr,
       R"([{"sessionUUID":"prev","disconnectReason":"REBOOT","extendedDisconnectReason":"ext_abrupt_reboot"}])", true},
      {"abrupt at 181 s uptime", true, std::nullopt, 181, nullptr,
       R"([{"sessionUUID":"prev","disconnectReason":"CRASH","extendedDisconnectReason":"ext_abrupt_crash"}])", true},
      {"abrupt at 200 s uptime", true, 1, 200, nullptr,
       R"([{"sessionUUID":"prev","disconnectReason":"CRASH","extendedDisconnectReason":"ext_abrupt_crash"}])", true},
      // A queue left behind is delivered, and that delivery ends this run's check.
      {"abrupt with a record left", true, 4, 200, stopRecord, stopRecord, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness harness;
    harness.knobs.uptimeSeconds = c.uptime;
    // Records made for the earlier run have to carry its session, which the new run can know only
    // from this key.
    harness.defaults->setString(TunnelHost::kLastSessionUUIDKey, "prev");
    if (c.abrupt) harness.defaults->setBool(TunnelHost::kAbruptExitKey, *c.abrupt);
    if (c.pressure) harness.defaults->setInt64(TunnelHost::kPressureEventKey, *c.pressure);
    if (c.queue) harness.defaults->set(TunnelHost::kDisconnectEventQueueKey, HostHarness::Parse(c.queue));
    harness.Start();

    // Posted through the notification centre to cover the observer as well; the second update
    // further down calls the host directly.
    foundation::NotificationCenter::Default().Post(kStateUpdateNotification, StateUpdate(1, "", 0));
    EXPECT_EQ(ReportedRecords(harness), HostHarness::Parse(c.delivered));
    // The check sets the mark for the new run, but a delivered queue ends it before that. The mark
    // then stays as found: false after "stopped in order, record left", true after "abrupt with a
    // record left".
    EXPECT_EQ(harness.defaults->getBool(TunnelHost::kAbruptExitKey), c.abruptAfter);
    EXPECT_TRUE(harness.host->hasSentEvent());
    // The key may be missing when nothing was ever queued, or hold the empty list that sending
    // leaves. Both mean that no record waits.
    const Json::Value left = harness.defaults->get(TunnelHost::kDisconnectEventQueueKey);
    EXPECT_TRUE(left.isNull() || left == Json::Value(Json::arrayValue)) << left;

    // The check runs once per process.
    const size_t reports = harness.Delivered(kReport).size();
    harness.host->stateUpdated(StateUpdate(1, "", 0));
    EXPECT_EQ(harness.Delivered(kReport).size(), reports);
  }
}

TEST(TunnelHostRecordsTest, AStateUpdateAfterTheStopBeganLeavesTheRunsEndAlone) {
  // The engine's first state can come after a stop that arrived right after the start.
  HostHarness harness;
  harness.Start();
  harness.host->tunnelWillStop(1, nullptr);
  // Run at this point, the check would deliver the record just queued and set the mark to true
  // again, so the next start would take an orderly stop for a crash.
  harness.host->stateUpdated(StateUpdate(1, "", 0));
  EXPECT_TRUE(harness.Delivered(kReport).empty()) << "the stop's record waits for the next start";
  const Json::Value queue = harness.defaults->get(TunnelHost::kDisconnectEventQueueKey);
  ASSERT_EQ(queue.size(), 1u) << queue;
  EXPECT_EQ(queue[0]["disconnectReason"].asString(), "USERINITIATED");
  EXPECT_EQ(harness.defaults->getBool(TunnelHost::kAbruptExitKey), false) << "the run ended in order";
}

TEST(TunnelHostRecordsTest, ConnectedStatesKeepTheSessionAndTheConnectedDate) {
  HostHarness harness;
  harness.Start();
  // Reads and then removes the date, so each call tells only whether it was stored since the call
  // before.
  auto connected_date_stored = [&] {
    const bool stored = harness.defaults->getDate(TunnelHost::kLastConnectedDateKey).has_value();
    harness.defaults->remove(TunnelHost::kLastConnectedDateKey);
    return stored;
  };

  // Without its session the connected state is not taken: the next one stores the date again.
  harness.host->stateUpdated(StateUpdate(6, "", 0));
  EXPECT_TRUE(connected_date_stored());
  EXPECT_EQ(harness.host->currentState(), 0);
  // The abrupt-exit check is put off with the refused state and runs at the first update that is
  // accepted, here the one with session "s-1".
  EXPECT_FALSE(harness.host->hasSentEvent()) << "no abrupt-exit check after a connected state without session";
  harness.host->stateUpdated(StateUpdate(6, "", 0));
  EXPECT_TRUE(connected_date_stored());

  harness.host->stateUpdated(StateUpdate(6, "s-1", 0));
  EXPECT_TRUE(connected_date_stored());
  EXPECT_EQ(harness.host->currentState(), 6);
  EXPECT_EQ(harness.host->currentSessionUUID(), "s-1");
  EXPECT_EQ(harness.defaults->getString(TunnelHost::kLastSessionUUIDKey), "s-1");
  EXPECT_TRUE(harness.host->hasSentEvent());

  // Still connected: the date is not stored again; a new session is saved.
  harness.host->stateUpdated(StateUpdate(6, "s-2", 0));
  EXPECT_FALSE(connected_date_stored());
  EXPECT_EQ(harness.defaults->getString(TunnelHost::kLastSessionUUIDKey), "s-2");
  // Leaving state 6 makes the next 6 a new connection, so the date is stored again although the
  // session is still "s-2". State 4 is taken without a session; it is the connected state that
  // needs one.
  harness.host->stateUpdated(StateUpdate(4, "", 0));
  harness.host->stateUpdated(StateUpdate(6, "s-2", 0));
  EXPECT_TRUE(connected_date_stored());

  // The next record carries the saved session.
  harness.host->addDisconnectEvent("SLEEP", false, "");
  // The empty third argument leaves the extended reason out of the record altogether, instead of
  // storing an empty string.
  EXPECT_EQ(harness.defaults->get(TunnelHost::kDisconnectEventQueueKey),
            HostHarness::Parse(R"([{"sessionUUID":"s-2","disconnectReason":"SLEEP"}])"));
}

TEST(TunnelHostRecordsTest, StartupConnectIsSentAtMostOnceAndOnlyWhenAllowed) {
  struct Case {
    const char* name;
    const char* options;
    std::optional<bool> keepAlive;  // stored before the start
    bool withDefaults;
    bool sent;
    std::optional<bool> keepAliveAfter;
  };
  // A plain start stores keep-alive as true, while an application start sends only if true is
  // already stored. With nothing stored it stays silent and writes nothing; with no defaults to
  // ask, it sends. The suppress option wins over a stored true and counts as set when given as 1.
  const std::vector<Case> cases = {
      {"plain start", "", std::nullopt, true, true, true},
      {"app reopen", R"({"suppressStartupConnect":true})", true, true, false, true},
      {"app reopen, nothing stored", R"({"suppressStartupConnect":1})", std::nullopt, true, false, std::nullopt},
      {"started by the app", R"({"uistarted":true})", std::nullopt, true, false, std::nullopt},
      {"started by the app, keep alive off", R"({"uistarted":true})", false, true, false, false},
      {"started by the app, keep alive on", R"({"uistarted":true})", true, true, true, true},
      {"started by the app, no defaults", R"({"uistarted":true})", std::nullopt, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness harness;
    if (c.keepAlive) harness.defaults->setBool(TunnelHost::kKeepTunnelAliveKey, *c.keepAlive);
    // This reference lets the last checks read the store even when the host was started without
    // defaults.
    std::shared_ptr<foundation::DefaultsStore> store = harness.defaults;
    harness.Start(c.options, c.withDefaults);
    // Created after Start, so the counts below cover just the lines written for the state updates.
    LogCapture log;

    // A pending attempt holds the connect back; the next log-in without one sends it. An
    // application that reopened has it declined at once.
    const bool declined = std::string(c.options).find("suppress") != std::string::npos;
    harness.host->stateUpdated(StateUpdate(2, "", 1));
    // The flag means that the matter is settled, not that a command left: for a declined connect
    // it is true at once.
    EXPECT_EQ(harness.host->didSendConnect(), declined);
    harness.host->stateUpdated(StateUpdate(2, "", 0));
    // The same update twice, to show that a second log-in schedules nothing more: RunScheduled
    // below finds one task at most.
    harness.host->stateUpdated(StateUpdate(2, "", 0));
    EXPECT_TRUE(harness.host->didSendConnect());
    // Handed to the pool and the main loop: nothing reached the engine yet.
    EXPECT_TRUE(harness.Delivered("[\"server_auto_connect\"").empty());
    // Runs the waiting work and returns the number of tasks, so a connect held back by the options
    // shows as 0 here and not just as a missing message.
    EXPECT_EQ(harness.RunScheduled(), c.sent ? 1u : 0u);
    EXPECT_EQ(harness.Delivered("[\"server_auto_connect\"").size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(harness.Delivered("[\"server_auto_connect\"")[0], R"(["server_auto_connect",{"server":"startup"}])");
      EXPECT_TRUE(log.Contains("Delivering auto connect"));
    }
    EXPECT_EQ(store->getBool(TunnelHost::kKeepTunnelAliveKey), c.keepAliveAfter);
    EXPECT_EQ(log.Count("Not delivering startup connect: app reopen"), declined ? 1u : 0u);
    // This line is also written for application starts that end up sending nothing, so it marks
    // the log-in being acted on. Only the scheduled task and the delivered message show a real
    // connect.
    EXPECT_EQ(log.Count("Sending connect to Brevanto"), declined ? 0u : 1u);
  }
}

// The start-up connect of an application that reopened is declined, with its line, at the
// first state the engine reports, whatever the sign-in state.
TEST(TunnelHostRecordsTest, ADeclinedStartupConnectIsSaidAtTheFirstStateSignedInOrNot) {
  struct Case {
    const char* name;
    int state;
    int pending;
  };
  for (const Case& c : std::vector<Case>{{"signed out", 0, 0},
                                         {"signing in", 1, 0},
                                         {"signed in with an attempt under way", 2, 1},
                                         {"signed in", 2, 0}}) {
    SCOPED_TRACE(c.name);
    HostHarness harness;
    harness.Start(R"({"suppressStartupConnect":true})");
    LogCapture log;
    harness.host->stateUpdated(StateUpdate(c.state, "", c.pending));
    EXPECT_EQ(log.Count("Not delivering startup connect: app reopen"), 1u);
    // Set although nothing was sent. This is what keeps the sign-in below from starting a connect
    // or writing the line a second time.
    EXPECT_TRUE(harness.host->didSendConnect());
    // A sign-in later changes nothing.
    harness.host->stateUpdated(StateUpdate(2, "", 0));
    EXPECT_EQ(harness.RunScheduled(), 0u);
    EXPECT_TRUE(harness.Delivered("[\"server_auto_connect\"").empty());
    EXPECT_EQ(log.Count("Not delivering startup connect: app reopen"), 1u);
    EXPECT_EQ(log.Count("Sending connect to Brevanto"), 0u);
  }
}

TEST(TunnelHostRecordsTest, StartupConnectAfterTheHostWentIsDropped) {
  HostHarness harness;
  harness.Start();
  harness.host->stateUpdated(StateUpdate(2, "", 0));
  // The task is still queued when the host goes. It does run, as the count of 1 shows, so it must
  // find out that the host is gone before using it.
  harness.host.reset();
  EXPECT_EQ(harness.RunScheduled(), 1u);
  EXPECT_TRUE(harness.Delivered("[\"server_auto_connect\"").empty());
}

TEST(TunnelHostRecordsTest, SendEventWithoutAQueueSendsTheCommandAlone) {
  HostHarness harness;
  harness.Start();
  harness.host->sendEvent();
  EXPECT_EQ(harness.Delivered(kReport), std::vector<std::string>{R"(["report_external_disconnect_events"])"});
  // Sending leaves an empty list even where no queue was stored before, so the key exists from
  // then on.
  EXPECT_EQ(harness.defaults->get(TunnelHost::kDisconnectEventQueueKey), Json::Value(Json::arrayValue));
}

TEST(TunnelHostRecordsTest, QueuesOfAnotherFormAndBadNotificationsDoNoHarm) {
  struct Case {
    const char* queue;
    const char* sentAsIs;   // what sendEvent passes on
    bool stateUpdateSends;  // the state update sees a list of records
  };
  // sendEvent passes the stored value on whatever its form. The state update first wants a list of
  // objects: [1,2] is held back, while [{"n":1}] goes out although it has none of the usual keys.
  for (const Case& c :
       std::vector<Case>{{R"("text")", R"(["report_external_disconnect_events","text"])", false},
                         {R"({"a":"b"})", R"(["report_external_disconnect_events",{"a":"b"}])", false},
                         {"[1,2]", R"(["report_external_disconnect_events",[1,2]])", false},
                         {R"([{"n":1}])", R"(["report_external_disconnect_events",[{"n":1}]])", true}}) {
    SCOPED_TRACE(c.queue);
    {
      HostHarness harness;
      harness.defaults->set(TunnelHost::kDisconnectEventQueueKey, HostHarness::Parse(c.queue));
      harness.Start();
      harness.host->sendEvent();
      EXPECT_EQ(harness.Delivered(kReport), std::vector<std::string>{c.sentAsIs});
    }
    {
      // A second harness with the same queue is needed, because sendEvent has emptied the first
      // one.
      HostHarness harness;
      harness.defaults->set(TunnelHost::kDisconnectEventQueueKey, HostHarness::Parse(c.queue));
      harness.Start();
      harness.host->stateUpdated(StateUpdate(1, "", 0));
      EXPECT_EQ(harness.Delivered(kReport).size(), c.stateUpdateSends ? 1u : 0u);
      // A record added to a queue that holds no records starts a new one.
      harness.host->addDisconnectEvent("CRASH", false, "x");
      const Json::Value queue = harness.defaults->get(TunnelHost::kDisconnectEventQueueKey);
      ASSERT_TRUE(queue.isArray());
      EXPECT_EQ(queue[queue.size() - 1]["disconnectReason"].asString(), "CRASH");
      // Text, an object or a list of numbers is replaced by the new record, not kept beside it, so
      // the size is exactly 1.
      if (!c.stateUpdateSends) {
        EXPECT_EQ(queue.size(), 1u) << queue;
      }
    }
  }

  HostHarness harness;
  harness.Start();
  // None of these parses to an object at the top level: they are empty, a list, a number or broken
  // JSON, and "[{...}]" is still a list. Such a text is dropped whole.
  for (const char* object : {"", "[]", "3", "not json", "[{\"state\":2}]", "{\"state\":2"}) {
    foundation::NotificationCenter::Default().Post(kStateUpdateNotification, object);
  }
  EXPECT_FALSE(harness.host->hasSentEvent()) << "ignored objects run no abrupt-exit check";
  EXPECT_FALSE(harness.defaults->getBool(TunnelHost::kAbruptExitKey).has_value());
  // A dictionary whose state is no integer skips the state steps but runs the check.
  for (const char* object : {R"({"state":"2","pendingAttempt":"yes","sessionUUID":7})", R"({"state":2.5})"}) {
    // Neither "2" as text nor 2.5 may be converted to the state 2, which without a pending attempt
    // would set off the startup connect. The current state therefore stays 0.
    harness.host->stateUpdated(object);
  }
  EXPECT_FALSE(harness.host->didSendConnect());
  EXPECT_EQ(harness.host->currentState(), 0);
  EXPECT_EQ(harness.defaults->getBool(TunnelHost::kAbruptExitKey), true);
}

TEST(TunnelHostRecordsTest, RecordsAddedFromManyThreadsAreDeliveredExactlyOnce) {
  HostHarness harness;
  harness.Start();
  constexpr int kThreads = 4;
  constexpr int kRecordsEach = 20;
  std::atomic<bool> adding{true};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    adders.emplace_back([&harness, t] {
      for (int i = 0; i < kRecordsEach; ++i) {
        harness.host->addDisconnectEvent("UNKNOWN", false, std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  std::thread sender([&] {
    // The limit of 200 rounds bounds the work, and the flag ends the loop early once the adders
    // are done.
    for (int round = 0; round < 200 && adding.load(); ++round) {
      harness.host->sendEvent();
      // Even rounds report state 6 with a new session and odd ones state 2, so session and date
      // are written to the same defaults as the queue. The pending attempt keeps the startup
      // connect out of it.
      harness.host->stateUpdated(StateUpdate(round % 2 ? 2 : 6, "s-" + std::to_string(round), 1));
    }
  });
  for (std::thread& adder : adders) adder.join();
  adding.store(false);
  sender.join();
  // Picks up records added after the sender's last round. It has to follow both joins, or a record
  // could still be queued behind it.
  harness.host->sendEvent();

  // A multiset keeps repeats, so a record delivered twice gives a count of 2, which a plain set
  // would hide. Names such as "2-17" are unique to a thread and index.
  std::multiset<std::string> delivered;
  for (const Json::Value& record : ReportedRecords(harness))
    delivered.insert(record["extendedDisconnectReason"].asString());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecordsEach; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(delivered.count(name), 1u) << name;
    }
  }
  // 4 × 20 = 80 records in total. With each expected name found once, an equal size rules out
  // extra records under other names.
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kThreads * kRecordsEach));
}

}  // namespace
}  // namespace brevanto
