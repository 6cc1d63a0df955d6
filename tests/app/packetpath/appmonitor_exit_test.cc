/*
 * Follows the watchdog's exit from the request, through the reports of the engine and the API
 * server, to the stopping of the main loop. Most tests step the loops and a simulated clock by
 * hand through the harness, so each message and tick happens at a chosen point. The death tests
 * let the exit time out in a child process. The last fixture uses real threads and judges the
 * order of events by the captured log, so the log texts here must match the ones the program
 * writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/appmonitor_harness.h"
#include "base/message_ids.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::BufferedFileLog;
using brevanto_test::IndexOf;
using brevanto_test::LogCapture;
using brevanto_test::MonitorHarness;
using brevanto_test::ReadFileText;
using brevanto_test::RecordingEngine;
using brevanto_test::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This line marks a completed exit; the tests look for it to tell a finished exit from one still
// waiting.
constexpr char kFinished[] = "App Monitor thread exiting";

// A handler on the main loop that is not the engine: its messages survive the exit.
class OtherHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override { ++received; }
  int received = 0;
};

// The event sender's queue, for checking that no event leaves once the exit has begun.
class EventQueue {
 public:
  // The protocol has to be initialized before a queue can be set up. Both act on static state,
  // which the destructor clears again for the next test.
  EventQueue() {
    WebsocketEventProtocol::initialize();
    id_ = WebsocketEventProtocol::setupQueue();
  }
  ~EventQueue() { WebsocketEventProtocol::cleanup(); }
  std::string Pop() { return WebsocketEventProtocol::popEvent(id_); }

 private:
  uint8_t id_ = 0;
};

TEST(AppMonitorInstanceTest, CreateAndDeleteKeepOneWatchdog) {
  // The instance pointer is shared by the whole process, so a watchdog left over from an earlier
  // test would upset the counts below.
  ASSERT_EQ(AppMonitor::pInstance_.load(), nullptr);
  LogCapture log;
  AppMonitor::CreateInstance();
  AppMonitor* first = AppMonitor::pInstance_.load();
  ASSERT_NE(first, nullptr);
  // A second creation only logs a warning: the pointer must still be the first watchdog, not a
  // replacement.
  AppMonitor::CreateInstance();
  EXPECT_EQ(AppMonitor::pInstance_.load(), first);
  AppMonitor::DeleteInstance();
  EXPECT_EQ(AppMonitor::pInstance_.load(), nullptr);
  AppMonitor::DeleteInstance();
  EXPECT_EQ(log.Count("Creating new AppMonitor instance"), 1u);
  EXPECT_EQ(log.Count("Trying to create AppMonitor instance when one already exists"), 1u);
  EXPECT_EQ(log.Count("Deleting AppMonitor instance"), 1u);
  EXPECT_EQ(log.Count("Trying to delete AppMonitor instance when it doesn't exist"), 1u);
}

// The request is logged, but with no watchdog thread to take it the exit does not begin. The other
// calls must also get by without Initialize having run.
TEST(AppMonitorInstanceTest, BeforeInitializeNothingIsPosted) {
  LogCapture log;
  AppMonitor monitor;
  monitor.Stop();
  monitor.SignalWSExited();
  monitor.SignalBrevantoExited();
  monitor.Start();
  monitor.ThreadStop();
  EXPECT_FALSE(monitor.IsShuttingDown());
  EXPECT_EQ(log.Count("Posting MSG_BEGIN_EXIT to App Monitor thread"), 1u);
  EXPECT_FALSE(log.Contains("Beginning exit process..."));
}

// The API serves before the engine starts its watchdog: an "exit" that comes before the
// watchdog's thread exists, or before it runs, still begins the exit once it runs.
TEST(AppMonitorInstanceTest, AnExitAskedBeforeTheWatchdogRunsBeginsWhenItStarts) {
  for (const bool initialized_first : {false, true}) {
    SCOPED_TRACE(initialized_first ? "asked between Initialize and Start" : "asked before Initialize");
    LogCapture log(rtc::LS_INFO);
    // This loop gets no thread of its own; the test pumps it below. It is declared before the
    // watchdog so that it is destroyed after it.
    std::unique_ptr<rtc::Thread> main = rtc::Thread::Create();
    brevanto_test::RecordingEngine engine;
    AppMonitor monitor;
    monitor.SetEngineForTesting(&engine);
    monitor.SetAbortsEnabled(false);
    if (initialized_first) monitor.Initialize(nullptr, main.get());
    monitor.Stop();
    if (!initialized_first) monitor.Initialize(nullptr, main.get());
    monitor.Start();
    // The watchdog runs on a real thread here, so the moment its message arrives is unknown. The
    // deadline turns a lost exit request into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.ids.empty() && std::chrono::steady_clock::now() < deadline) {
      // The engine's messages are handled here, on the test's own thread, so engine.ids can be
      // read in the loop condition without a lock.
      main->ProcessMessages(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(monitor.IsShuttingDown());
    EXPECT_THAT(engine.ids, ElementsAre(MSG_EXIT)) << "the engine is told once";
    // The watchdog's thread is stopped before its lines are counted, so a second start of the exit
    // could not slip in after the count.
    monitor.ThreadStop();
    EXPECT_EQ(log.Count("Beginning exit process..."), 1u);
  }
}

TEST(AppMonitorExitTest, AnUnknownMessageIsLoggedAndIgnored) {
  MonitorHarness h;
  h.Deliver(99);
  EXPECT_TRUE(h.log.Contains("AppMonitor received unknown message id 99"));
  EXPECT_FALSE(h.monitor.IsShuttingDown());
}

// The exit waits for both the engine and the API server; whichever reports last, the exit
// finishes at the next tick (at once when the engine's report comes last), stops the main
// loop after clearing the engine's pending messages, and finishes only once although
// several tick chains are pending.
TEST(AppMonitorExitTest, TheExitWaitsForTheEngineAndTheApiServerInEitherOrder) {
  struct Case {
    const char* name;
    bool engine_first;
  };
  for (const Case& c : {Case{"API server first", false}, Case{"engine first", true}}) {
    SCOPED_TRACE(c.name);
    TempDir resources;
    // The server is never started. Its presence makes the exit wait for it, and SignalWSExited
    // below plays the part of its end.
    WebsocketServer server("127.0.0.1", -1, resources.path(), "", true);
    MonitorHarness h(&server);
    EventQueue events;
    OtherHandler other;
    // Both messages are still waiting when the exit finishes, which shows whose are removed: the
    // engine's must never arrive, the other handler's must.
    h.main->PostDelayed(RTC_FROM_HERE, 60000, &h.engine, MSG_REQUEST_CURRENT_STATE);
    h.main->PostDelayed(RTC_FROM_HERE, 60000, &other, 1);
    h.Deliver(AppMonitor::MSG_START);
    h.RunMain();
    ASSERT_EQ(WebsocketEventProtocol::sendEvent("before"), 0);

    // Stop only posts a request to the watchdog, so its loop is run next to carry it out.
    h.monitor.Stop();
    h.RunSelfCheck();
    EXPECT_TRUE(h.monitor.IsShuttingDown());
    EXPECT_EQ(WebsocketEventProtocol::sendEvent("after"), -1) << "no event leaves once the exit has begun";
    // An event queued before the exit can still be read; the refused one leaves nothing behind, so
    // the second read is empty.
    EXPECT_EQ(events.Pop(), "before");
    EXPECT_EQ(events.Pop(), "");
    h.RunMain();
    EXPECT_THAT(h.engine.ids, ElementsAre(MSG_EXIT));

    if (c.engine_first) {
      h.monitor.SignalBrevantoExited();
      h.RunSelfCheck();
      h.monitor.SignalWSExited();
      h.RunSelfCheck();
      EXPECT_FALSE(h.log.Contains(kFinished)) << "the server's report does not run the tick";
      // Exit ticks are 500 ms apart. With the server reporting last, nothing may finish at 499 ms,
      // and the next millisecond brings the tick that notices.
      h.Elapse(499);
      EXPECT_FALSE(h.log.Contains(kFinished));
      h.Elapse(1);
    } else {
      h.monitor.SignalWSExited();
      h.RunSelfCheck();
      EXPECT_FALSE(h.log.Contains(kFinished));
      // The engine's report runs the check itself, so the exit finishes here without any time
      // passing.
      h.monitor.SignalBrevantoExited();
      h.RunSelfCheck();
    }
    const std::vector<std::string> lines = h.log.Lines();
    const int finished = IndexOf(lines, kFinished);
    ASSERT_GE(finished, 0);
    EXPECT_GT(IndexOf(lines, "Telling websocket threads to stop"), finished);
    EXPECT_GT(IndexOf(lines, "Telling main thread to stop"), IndexOf(lines, "Telling websocket threads to stop"));
    EXPECT_FALSE(h.log.Contains("websocket server exited unexpectedly"));
    EXPECT_FALSE(h.log.Contains("Timed out"));

    // Later ticks, signals and exit requests find the watchdog's loop gone.
    h.monitor.Stop();
    h.monitor.SignalBrevantoExited();
    // This passes the 60000 ms delay of the two messages posted at the start, so whichever of them
    // survived is now delivered.
    h.Elapse(60000);
    h.RunMain();
    EXPECT_THAT(h.engine.ids, ElementsAre(MSG_EXIT, MSG_CLEANUP_THREAD)) << "pending engine messages cleared";
    EXPECT_EQ(other.received, 1) << "other handlers' messages stay";
    EXPECT_EQ(h.log.Count(kFinished), 1u);
    EXPECT_EQ(h.log.Count("Beginning exit process..."), 1u);
  }
}

TEST(AppMonitorExitTest, WithoutAnApiServerOnlyTheEngineIsAwaited) {
  MonitorHarness h;
  h.Deliver(AppMonitor::MSG_BEGIN_EXIT);
  // The request is delivered twice in a row, and the engine must still receive a single MSG_EXIT.
  h.Deliver(AppMonitor::MSG_BEGIN_EXIT);
  EXPECT_EQ(h.log.Count("Beginning exit process..."), 1u) << "a second request is ignored";
  h.RunMain();
  h.monitor.SignalBrevantoExited();
  h.RunSelfCheck();
  EXPECT_TRUE(h.log.Contains(kFinished));
  h.RunMain();
  EXPECT_THAT(h.engine.ids, ElementsAre(MSG_EXIT, MSG_CLEANUP_THREAD));
}

TEST(AppMonitorExitTest, AnApiServerThatEndsUnaskedBeginsTheExit) {
  TempDir resources;
  WebsocketServer server("127.0.0.1", -1, resources.path(), "", true);
  MonitorHarness h(&server);
  h.Deliver(AppMonitor::MSG_START);
  // No exit has been asked for at this point, which is what makes the server's end count as
  // unexpected.
  h.monitor.SignalWSExited();
  h.RunSelfCheck();
  EXPECT_EQ(h.log.Count("websocket server exited unexpectedly"), 1u);
  EXPECT_TRUE(h.log.Contains("Beginning exit process..."));
  h.monitor.SignalWSExited();
  h.RunSelfCheck();
  EXPECT_EQ(h.log.Count("websocket server exited unexpectedly"), 1u) << "the server is forgotten";
  h.RunMain();
  h.monitor.SignalBrevantoExited();
  h.RunSelfCheck();
  EXPECT_TRUE(h.log.Contains(kFinished)) << "the server is not waited for";
  h.RunMain();
  EXPECT_THAT(h.engine.ids, ElementsAre(MSG_EXIT, MSG_CLEANUP_THREAD));
}

TEST(AppMonitorExitTest, AWallClockStepOfFiftyMillisecondsIsLogged) {
  MonitorHarness h;
  // The step comes before the first tick, so no earlier difference between the clocks exists to
  // measure it against.
  h.StepWallClock(5000);
  h.Deliver(AppMonitor::MSG_START);
  EXPECT_FALSE(h.log.Contains("Clock adjusted")) << "the first tick has nothing to compare";
  struct Case {
    int64_t step_ms;
    bool logged;
  };
  // The limit is 50 ms in either direction, and each step is measured against the previous tick,
  // logged or not. Measured from the last logged change, 49 + 0 - 50 would come to only -1 ms and
  // the fourth step would stay silent.
  for (const Case& c : std::vector<Case>{{50, true}, {49, false}, {0, false}, {-50, true}, {-49, false}}) {
    h.log.Clear();
    h.StepWallClock(c.step_ms);
    h.Elapse(1000);
    h.RunMain();
    EXPECT_EQ(h.log.Count("Clock adjusted"), c.logged ? 1u : 0u) << c.step_ms;
  }
  h.log.Clear();
  // Taken right after the last tick, this is the difference the watchdog remembered. Setting the
  // wall clock back by 60 ms raises process time minus wall time by 60.
  const int64_t last_diff = ProcessTime64() - ClockTime64();
  h.StepWallClock(-60);
  h.Elapse(1000);
  const int64_t now = ProcessTime64();
  const int64_t wall = ClockTime64();
  EXPECT_TRUE(h.log.Contains("Clock adjusted, Process: " + std::to_string(now) + ", Clock: " + std::to_string(wall) +
                             ", diff = " + std::to_string(now - wall) + ", lastDiff = " + std::to_string(last_diff) +
                             ", diffDiff = 60, abs = 60"))
      << h.log.Text();
}

// Each case ends the process: the exit gives up on the first tick more than 2000 ms (wall
// clock) after it began, or at once when the wall clock went back.
TEST(AppMonitorExitDeathTest, AnExitNotFinishedInTwoSecondsEndsTheProcessWithStatusZero) {
  struct Case {
    const char* name;
    bool api_server;
    bool engine;
    bool clock_set_back;
    const char* timeout_line;
  };
  // In the first and last case the engine reports but the server does not, so only waiting_for_ws
  // stays 1. Without an engine nobody answers MSG_EXIT, and without a server there is nothing else
  // to wait for.
  const std::vector<Case> cases = {
      {"API server never ends", true, true, false,
       "Timed out waiting for everything to exit (waiting_for_brevanto=0, waiting_for_ws=1)"},
      {"no engine object", false, false, false,
       "Timed out waiting for everything to exit (waiting_for_brevanto=1, waiting_for_ws=0)"},
      {"wall clock set back", true, true, true,
       "Timed out waiting for everything to exit (waiting_for_brevanto=0, waiting_for_ws=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log_path = dir.File("log");
    // This body runs in the child process of the death test, so the watchdog, server and log sink
    // are built there and end with it.
    auto exit_unfinished = [&] {
      // Log lines go to standard error as well, since that is the output EXPECT_EXIT compares.
      rtc::LogMessage::LogToDebug(rtc::LS_INFO);
      BufferedFileLog file_log(log_path);
      WebsocketServer server("127.0.0.1", -1, dir.path(), "", true);
      MonitorHarness h(c.api_server ? &server : nullptr);
      if (!c.engine) h.monitor.SetEngineForTesting(nullptr);
      h.monitor.Stop();
      h.RunSelfCheck();
      h.RunMain();
      if (c.engine) {
        h.monitor.SignalBrevantoExited();
        h.RunSelfCheck();
      }
      if (c.clock_set_back) {
        // The time since the exit began becomes negative, which must end the process on the next
        // tick rather than prolong the wait by ten seconds.
        h.StepWallClock(-10000);
      } else {
        // Four ticks reach exactly 2000 ms, which is not yet more than the limit, so the line
        // below must still be written. The tick after it, at 2500 ms, ends the process.
        for (int i = 0; i < 4; ++i) h.Elapse(500);
        RTC_LOG(LS_INFO) << "still running 2000ms after the exit began";
      }
      h.Elapse(500);
    };
    // The case with the clock set back never writes the marker line, so it is not asked for there.
    const std::string before = c.clock_set_back ? "" : "still running 2000ms after the exit began";
    EXPECT_EXIT(exit_unfinished(), ::testing::ExitedWithCode(0),
                AllOf(HasSubstr(before), HasSubstr(c.timeout_line), HasSubstr("Exit timeout")));
    // The file sink is buffered and the process ends in the middle of the body, so the text
    // reaches the file only if the logs are flushed before the exit. The parent made the folder
    // and can read it after the child has gone.
    EXPECT_THAT(ReadFileText(log_path), HasSubstr("Exit timeout")) << "the logs are flushed";
  }
}

// Real threads: the engine's stand-in runs on a message-loop thread of its own and does
// what the engine does, the API server runs its service thread.
class AppMonitorLiveExitTest : public ::testing::Test {
 protected:
  class Engine : public rtc::MessageHandler {
   public:
    explicit Engine(AppMonitorLiveExitTest* test) : test_(test) {}
    void OnMessage(rtc::Message* msg) override {
      if (msg->message_id == MSG_EXIT) {
        RTC_LOG(LS_INFO) << "test engine: exit work";
        // The result is only stored here, on the main loop's thread; the test reads it after
        // WaitForCleanup has returned.
        test_->event_during_exit_ = WebsocketEventProtocol::sendEvent("during exit");
        // The engine's exit work takes longer than the API server's.
        test_->WaitForLine("WebsocketServer thread exiting.");
        // Reporting after the server thread's last line makes the engine the last to finish, so
        // the order of the log lines does not depend on chance.
        test_->monitor_.SignalBrevantoExited();
      } else if (msg->message_id == MSG_CLEANUP_THREAD) {
        RTC_LOG(LS_INFO) << "test engine: main loop quits";
        rtc::Thread::Current()->Quit();
        // Setting the promise comes last, so whoever waits on it sees the stored result and the
        // quit line. It may be set only once, which holds as long as MSG_CLEANUP_THREAD arrives
        // once.
        test_->cleaned_up_.set_value();
      }
    }

   private:
    AppMonitorLiveExitTest* const test_;
  };

  AppMonitorLiveExitTest() {
    main_->SetName("main");
    main_->Start();
    monitor_.SetEngineForTesting(&engine_);
    server_.Start();
    main_->BlockingCall([this] { monitor_.Initialize(&server_, main_.get()); });
    monitor_.Start();
  }
  // Both threads are stopped here because member destruction begins right afterwards, and they use
  // the engine, the promise and the log.
  ~AppMonitorLiveExitTest() override {
    monitor_.ThreadStop();
    main_->Stop();
  }

  // Returns false after ten seconds, so a missing line leads to a failed check and not to an
  // endless wait.
  bool WaitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log_.Contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // A promise hands out its future only once and throws on a second request, so a test may call
  // this a single time.
  bool WaitForCleanup() {
    return cleaned_up_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // Declared first and so destroyed last: the members below may log while they are being
  // destroyed.
  LogCapture log_{rtc::LS_INFO};
  TempDir resources_;
  EventQueue events_;
  std::unique_ptr<rtc::Thread> main_ = rtc::Thread::Create();
  AppMonitor monitor_;
  // Destroyed before the watchdog, which its thread may still signal.
  WebsocketServer server_{"127.0.0.1", -1, resources_.path(), "", true};
  Engine engine_{this};
  std::promise<void> cleaned_up_;
  int event_during_exit_ = 0;
};

TEST_F(AppMonitorLiveExitTest, TheExitCommandStopsTheEngineAndTheApiServerThenTheMainLoop) {
  // The watchdog built as a member of the fixture is also the one found through the static
  // pointer.
  ASSERT_EQ(AppMonitor::pInstance_.load(), &monitor_);
  monitor_.Stop();
  ASSERT_TRUE(WaitForCleanup());
  EXPECT_EQ(event_during_exit_, -1);
  const std::vector<std::string> lines = log_.Lines();
  // Holds the position of each expected line; sorted positions prove the order, and the separate
  // check for 0 or more catches lines that are missing.
  std::vector<int> order;
  for (const char* text : {"Posting MSG_BEGIN_EXIT to App Monitor thread", "Beginning exit process...",
                           "Websocket server exited cleanly", kFinished, "Telling websocket threads to stop",
                           "Telling main thread to stop", "test engine: main loop quits"}) {
    order.push_back(IndexOf(lines, text));
    EXPECT_GE(order.back(), 0) << text;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << log_.Text();
  // The engine's exit work runs alongside the server's shutdown, so its place relative to the
  // server's line is not fixed. It is only required to lie between the start of the exit,
  // order[1], and its end, order[3].
  const int exit_work = IndexOf(lines, "test engine: exit work");
  EXPECT_GT(exit_work, order[1]);
  EXPECT_LT(exit_work, order[3]);
  EXPECT_FALSE(log_.Contains("websocket server exited unexpectedly"));
}

TEST_F(AppMonitorLiveExitTest, AnApiServerThreadThatDiesMakesTheEngineExit) {
  // The server is stopped without asking the watchdog, so the exit has to start from the server's
  // own report.
  server_.Stop();
  ASSERT_TRUE(WaitForCleanup());
  EXPECT_EQ(event_during_exit_, -1);
  const std::vector<std::string> lines = log_.Lines();
  std::vector<int> order;
  // Here the server has ended before the exit begins, so the engine's exit work has a fixed place
  // and can join the sorted list.
  for (const char* text : {"Websocket server exited cleanly", "websocket server exited unexpectedly",
                           "Beginning exit process...", "test engine: exit work", kFinished,
                           "Telling main thread to stop", "test engine: main loop quits"}) {
    order.push_back(IndexOf(lines, text));
    EXPECT_GE(order.back(), 0) << text;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << log_.Text();
}

}  // namespace
}  // namespace brevanto
