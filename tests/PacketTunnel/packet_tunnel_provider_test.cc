/*
 * Drives the provider through start, stop, sleep and wake with its whole environment faked, so
 * that no host runs and no process ends. Most fakes write a line to one shared journal, and
 * comparing it checks the order of the steps as well as their presence. Two kinds of callback are
 * held back instead of run: the completion of a daemon start, in heldStart, and delayed blocks, in
 * scheduled. A test releases them itself, which lets it look at the state in between and do
 * without real delays.
 */
#include "PacketTunnel/packet_tunnel_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PacketTunnel/crash_reporter.h"
#include "support/log_capture.h"

namespace {

using brevanto::DaemonExitOutcome;
using brevanto::PacketTunnelProvider;
using brevanto::ProviderError;

// Records every call into one journal.
class JournalSentry : public brevanto::CrashReporter {
 public:
  // Keeps only the pointer, so the journal must outlive this object.
  explicit JournalSentry(std::vector<std::string>* journal) : journal_(journal) {}
  void startMonitoring(const std::string& distribution) override { journal_->push_back("monitor " + distribution); }
  void recordBreadcrumb(const std::string& message) override { journal_->push_back("breadcrumb " + message); }
  void captureMessage(const std::string& message, bool warning, const Tags& tags) override {
    // The warning flag and the tags become part of the line, so a wrong severity or a missing tag
    // breaks the comparison.
    std::string text = std::string("capture ") + (warning ? "warning " : "") + message;
    for (const auto& [key, value] : tags) text += " " + key + "=" + value;
    journal_->push_back(text);
  }
  // std::to_string prints a double with six decimals, hence "flush 2.000000" in the expected
  // lists.
  void flush(double seconds) override { journal_->push_back("flush " + std::to_string(seconds)); }

 private:
  std::vector<std::string>* journal_;
};

// A provider whose engine host, log and timer are fakes; scheduled blocks run when the test
// says so.
struct ProviderRig {
  // Declared ahead of sentry and provider and so destroyed after them, as both can reach it.
  std::vector<std::string> journal;
  JournalSentry sentry{&journal};
  bool daemonRan = false;
  // Handed to the stop's callback as it is; a test sets it before calling stopTunnel.
  DaemonExitOutcome outcome;
  std::vector<std::pair<int64_t, std::function<void()>>> scheduled;
  std::function<void(const std::optional<std::string>&)> heldStart;
  std::unique_ptr<PacketTunnelProvider> provider;

  // The lambdas capture this, so a rig has to stay where it was built and must not be copied or
  // moved.
  ProviderRig() {
    PacketTunnelProvider::Environment env;
    env.sentry = &sentry;
    env.daemonHasRunInThisProcess = [this] { return daemonRan; };
    env.runDaemon = [this](const Json::Value* options, std::function<void(const std::optional<std::string>&)> done) {
      // The options may be null, as in startTunnel(nullptr, ...), and are then logged as "plain".
      journal.push_back("runDaemon " + std::string(options && (*options)["uistarted"].asBool() ? "ui" : "plain"));
      // Set before the start has completed: a process counts as used as soon as its daemon has
      // been launched.
      daemonRan = true;
      heldStart = std::move(done);
    };
    env.tunnelWillStop = [this](int reason, std::function<void(const DaemonExitOutcome&)> done) {
      journal.push_back("tunnelWillStop " + std::to_string(reason));
      // Answers within the call, so a whole stop has run by the time stopTunnel returns.
      done(outcome);
    };
    env.redirectLog = [this] { journal.push_back("redirectLog"); };
    env.willSleep = [this] { journal.push_back("willSleep"); };
    env.willWake = [this] { journal.push_back("willWake"); };
    env.scheduleAfter = [this](int64_t ms, std::function<void()> block) {
      journal.push_back("schedule " + std::to_string(ms));
      scheduled.emplace_back(ms, std::move(block));
    };
    env.exitProcess = [this] { journal.push_back("exit"); };
    env.notifyStopping = [this] { journal.push_back("STOPPING"); };
    provider = std::make_unique<PacketTunnelProvider>(env);
  }
  void RunScheduled() {
    // The list is moved out first because a block may schedule another, which would grow the
    // vector during the loop. Blocks added that way wait for the next call.
    auto blocks = std::move(scheduled);
    scheduled.clear();
    for (auto& block : blocks) block.second();
  }
};

TEST(PacketTunnelProviderTest, FirstStartRunsTheStepsInOrderAndWaitsForTheEngineHost) {
  ProviderRig rig;
  brevanto_test::LogCapture log;
  std::vector<std::optional<ProviderError>> results;
  Json::Value options;
  options["uistarted"] = true;
  rig.provider->startTunnel(&options, [&](const std::optional<ProviderError>& error) { results.push_back(error); });
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"monitor PacketTunnelLinux", "redirectLog", "runDaemon ui"}));
  // The caller hears nothing until the daemon start reports back, which heldStart does below.
  EXPECT_TRUE(results.empty());
  EXPECT_LT(log.Text().find("Inside redirectLogToDocuments!"), log.Text().find("Inside startTunnel!! "));
  rig.heldStart(std::nullopt);
  ASSERT_EQ(results.size(), 1u);
  // The stored element is itself an optional: empty means the start succeeded.
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(rig.provider->startGeneration(), 1);
}

TEST(PacketTunnelProviderTest, StartErrorsOfTheEngineHostKeepTheirCode) {
  ProviderRig rig;
  std::optional<ProviderError> result;
  rig.provider->startTunnel(nullptr, [&](const std::optional<ProviderError>& error) { result = error; });
  // The text is taken apart: what precedes " (code 999)" becomes the domain, and the number in
  // brackets the code.
  rig.heldStart(std::string("Brevanto stop requested (code 999)"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->domain, "Brevanto stop requested");
  EXPECT_EQ(result->code, 999);
}

TEST(PacketTunnelProviderTest, SecondStartIsRefusedAndEndsTheProcessAfter150Ms) {
  ProviderRig rig;
  // Makes the process look used, so even the first start on this provider is refused.
  rig.daemonRan = true;
  brevanto_test::LogCapture log;
  std::optional<ProviderError> result;
  rig.provider->startTunnel(nullptr, [&](const std::optional<ProviderError>& error) { result = error; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->domain, "NEVPNErrorDomain");
  EXPECT_EQ(result->code, 3);
  EXPECT_EQ(result->description, "Extension process already used; restarting");
  // The last entry is the armed exit; the delay gives the refusal time to reach the caller before
  // the process ends.
  EXPECT_EQ(rig.journal.back(), "schedule 150");
  EXPECT_TRUE(log.Contains("Provider process already hosted a daemon; refusing start so NE spawns a fresh process"));
  // A later start does not cancel it.
  rig.provider->startTunnel(nullptr, nullptr);
  rig.journal.clear();
  rig.RunScheduled();
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"exit", "exit"}));
  EXPECT_TRUE(log.Contains("Force exit firing (provider process already spent its daemon)"));
}

TEST(PacketTunnelProviderTest, StopReportsByOutcomeThenArmsTheExit) {
  struct Case {
    DaemonExitOutcome outcome;
    std::vector<std::string> expected;
  };
  // The order matters in both lists: STOPPING is announced before the daemon is asked to stop, and
  // the exit is armed only after the completion. A clean stop leaves just a breadcrumb. An
  // unconfirmed one also captures a warning, with 11500 ms reported as the range ">10s", and
  // flushes it before the completion, after which the process may be gone.
  const std::vector<Case> cases = {
      {{true, "confirmed", 812},
       {"STOPPING", "tunnelWillStop 1", "breadcrumb NE Mac exitDaemon: daemon stopped cleanly (reason=userInitiated, 812ms)",
        "completion", "schedule 300"}},
      {{false, "sent_no_confirmation", 11500},
       {"STOPPING", "tunnelWillStop 1",
        "breadcrumb NE Mac exitDaemon: sent_no_confirmation \u2014 letting NE tear down (reason=userInitiated, 11500ms)",
        "capture warning NE Mac exitDaemon: sent_no_confirmation category=ne_shutdown exit_duration=>10s "
        "exit_outcome=sent_no_confirmation reason=userInitiated",
        "flush 2.000000", "completion", "schedule 300"}},
  };
  for (const Case& c : cases) {
    ProviderRig rig;
    rig.outcome = c.outcome;
    rig.provider->stopTunnel(1, [&] { rig.journal.push_back("completion"); });
    EXPECT_EQ(rig.journal, c.expected) << c.outcome.outcome;
  }
}

// The exit armed by a stop is meant for a process left idle, so a start in between must disarm it.
// This differs from the exit after a refused start, which later starts do not cancel.
TEST(PacketTunnelProviderTest, ExitAfterStopIsSkippedWhenAStartCameMeanwhile) {
  for (const bool start_between : {false, true}) {
    ProviderRig rig;
    rig.daemonRan = true;
    rig.outcome = {true, "confirmed", 5};
    brevanto_test::LogCapture log;
    rig.provider->stopTunnel(15, nullptr);
    // This start is refused, as daemonRan is set, yet it still counts as a restart for the exit
    // already armed.
    if (start_between) rig.provider->startTunnel(nullptr, nullptr);
    ASSERT_EQ(rig.scheduled.at(0).first, 300);
    rig.journal.clear();
    // Only the stop's block, the first in the list, is run. The refused start has added its own
    // exit behind it, which would put "exit" in the journal if it ran too.
    auto stop_exit = std::move(rig.scheduled.at(0).second);
    stop_exit();
    if (start_between) {
      EXPECT_TRUE(rig.journal.empty());
      EXPECT_TRUE(log.Contains("Force exit skipped (NE did not reap the extension in time) \u2014 tunnel restarted "
                               "since the exit was armed"));
    } else {
      EXPECT_EQ(rig.journal, std::vector<std::string>{"exit"});
      EXPECT_TRUE(log.Contains("Force exit firing (NE did not reap the extension in time)"));
    }
  }
}

TEST(PacketTunnelProviderTest, SleepAndWakeReachTheEngineHost) {
  ProviderRig rig;
  bool slept = false;
  rig.provider->sleep([&] { slept = true; });
  rig.provider->wake();
  EXPECT_TRUE(slept);
  // Each breadcrumb comes before the call to the host, so the trail shows the event even if that
  // call goes wrong.
  EXPECT_EQ(rig.journal,
            (std::vector<std::string>{"breadcrumb Sleeping", "willSleep", "breadcrumb Waking", "willWake"}));
}

TEST(PacketTunnelProviderTest, StopReasonTexts) {
  // Numbers without a name, here 17 and -1, come back as their decimal text, so an unfamiliar
  // reason can still be read in reports.
  const std::map<int, std::string> cases = {
      {0, "none"}, {1, "userInitiated"}, {11, "superceded"}, {15, "sleep"}, {16, "appUpdate"}, {17, "17"}, {-1, "-1"}};
  for (const auto& [reason, text] : cases) EXPECT_EQ(PacketTunnelProvider::stopReasonText(reason), text);
}

}  // namespace
