// The statistics and listener loops: what they register, what they print and when they end.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "sdklibrary/websockets.h"
#include "tests/sdkcli/cli_test_support.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kNetworks[] = R"([{"guid":"en0","name":"Wired"},{"guid":"wl0","name":"Air"}])";
constexpr char kConnections[] =
    R"({"time":5,"connections":[{"guid":"en0","protocol":"udp"},{"guid":"wl0","protocol":"tcp"}]})";

Answers LiveAnswers() {
  return {
      {"request_current_state", {Event("report_current_state", R"({"state":6})")}},
      {"request_networks", {Event("report_networks", kNetworks)}},
      {"request_connection_stats", {Event("report_connection_stats", kConnections)}},
      {"request_session_stats", {Event("report_session_stats", R"({"0":{}})")}},
      {"request_streaming_stats", {Event("report_streaming_stats")}},
  };
}

std::unique_ptr<ChildProcess> Start(uint16_t port, const std::string& words) {
  return std::make_unique<ChildProcess>(CliPath(), CliArgs(port, words));
}

// Listeners send no request, so the test cannot see when they are registered: the event is
// sent again until the program has printed `marker` (at most 10 s).
bool SendUntilPrinted(FakeEngine& engine, ChildProcess& cli, const std::string& event,
                      const std::string& marker) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    engine.SendText(event);
    if (cli.WaitForOutput(
            [&](const std::string& out, const std::string&) {
              return out.find(marker) != std::string::npos;
            },
            milliseconds(200))) {
      return true;
    }
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// "stats <n>" prints every document as it comes, ends between n and n+1 s after the first one,
// and switches the updates off before it goes.
TEST(CliLoopsTest, LiveStatisticsEndAfterTheirDuration) {
  FakeEngine engine;
  for (const auto& [request, events] : LiveAnswers()) engine.Answer(request, events);
  auto cli = Start(engine.port(), "-s stats 1");
  ASSERT_TRUE(engine.WaitForRequestNamed("request_streaming_stats", 10000));
  engine.SendText(Event("report_current_state", R"({"state":5})"));
  const int status = cli->Wait(seconds(20));
  EXPECT_EQ(status, 0) << cli->err();
  EXPECT_EQ(cli->err(), "");
  const int64_t after_first = cli->exit_ms() - cli->first_output_ms();
  EXPECT_GE(after_first, 1000);
  EXPECT_LT(after_first, 2000 + 1500) << "one pass of a second, and the program's exit";

  EXPECT_EQ(FramesAfterName(engine, 7),
            (std::vector<std::string>{
                Frame("stat_subscribe", R"({"enable":true})"), Frame("request_current_state"),
                Frame("request_networks"), Frame("request_connection_stats"),
                Frame("request_session_stats"), Frame("request_streaming_stats"),
                Frame("stat_subscribe", R"({"enable":false})")}));
  // Each document has its title and a blank line after it; the later state update too.
  const std::string& out = cli->out();
  EXPECT_EQ(out.rfind("[\"state\",{\"state\":\"CONNECTED\"}]\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("[\"state\",{\"state\":\"DISCONNECTING\"}]\n\n"), std::string::npos) << out;
  for (const char* title : {"adapters", "connection_stats", "session_stats", "streaming_stats"}) {
    EXPECT_EQ(Count(out, "[\"" + std::string(title) + "\","), 1u) << title;
  }
  EXPECT_EQ(Count(out, "]\n\n"), 6u) << out;
}

// Words that are neither the duration, a period nor "networksharing" name the adapters shown;
// "networksharing" adds the sharing listeners.
TEST(CliLoopsTest, LiveStatisticsFilterAdaptersAndHearSharingEvents) {
  FakeEngine engine;
  for (const auto& [request, events] : LiveAnswers()) engine.Answer(request, events);
  auto cli = Start(engine.port(), "-s stats 1 day wl0 networksharing 48");
  ASSERT_TRUE(engine.WaitForRequestNamed("request_streaming_stats", 10000));
  EXPECT_TRUE(SendUntilPrinted(engine, *cli,
                               Event("report_networkshare_auth_request", R"({"uuid":"peer-1"})"),
                               "peer-1"));
  EXPECT_EQ(cli->Wait(seconds(20)), 0);
  EXPECT_EQ(FramesAfterName(engine, 7).front(),
            Frame("stat_subscribe", R"({"enable":true,"periods":[24,48]})"));
  const std::string& out = cli->out();
  EXPECT_NE(out.find(R"(["adapters",[{)"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("adapterID":"en0")"), std::string::npos) << out;
  EXPECT_EQ(Count(out, R"("adapterID":"wl0")"), 2u) << "the adapter and its connection";
  EXPECT_NE(out.find(R"(["networksharing_pairrequest",)"), std::string::npos) << out;
  EXPECT_NE(out.find("peer-1"), std::string::npos) << out;
}

// Every snapshot of the history is printed, those older than the maximum age left out, each
// filtered by adapter.
TEST(CliLoopsTest, HistoricStatisticsPrintEverySnapshotWithinTheirAge) {
  constexpr char kPacked[] = "1000000000000001000000000200001000000c05300000000000000200";
  const int64_t now =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto snapshot = [&](int64_t time) {
    return R"({"time":)" + std::to_string(time) + R"(,"connections":{"en0":{"udp":")" + kPacked +
           R"("},"wl0":{"tcp":")" + kPacked + R"("}}})";
  };
  const std::string history =
      "[" + snapshot(now - 120000) + "," + snapshot(now - 2000) + "," + snapshot(now + 1000) + "]";
  struct Row {
    std::string words;
    size_t documents;
    size_t wl0;  // connections of wl0 shown
  };
  for (const Row& row : std::vector<Row>{{"stats historic", 3, 3},
                                         {"stats historic 60", 2, 2},
                                         {"stats historic 60 en0", 2, 0},
                                         {"stats historic abc wl0", 3, 3}}) {
    SCOPED_TRACE(row.words);
    const EngineRun run = RunAgainstEngine("-s " + row.words,
                                           {{"request_historic_connection_stats",
                                             {Event("report_historic_connection_stats", history)}}},
                                           1);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].rfind(R"(["request_historic_connection_stats",{"dataSince":)", 0), 0u);
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(Count(run.outcome.out, R"(["connection_stats",{"connections":[)"), row.documents)
        << run.outcome.out;
    EXPECT_EQ(Count(run.outcome.out, "]\n\n"), row.documents);
    EXPECT_EQ(Count(run.outcome.out, R"("adapterID":"wl0")"), row.wl0);
  }
}

// Session statistics switch the updates on around one request and print one document without a
// title of their own.
TEST(CliLoopsTest, SessionStatisticsAreOneRequestBetweenTheSwitches) {
  const EngineRun run = RunAgainstEngine(
      "-s stats session day total",
      {{"request_session_stats", {Event("report_session_stats", R"({"24":{}})")}}}, 3);
  EXPECT_EQ(run.frames,
            (std::vector<std::string>{
                Frame("stat_subscribe", R"({"enable":true,"periods":[24,4294967295]})"),
                Frame("request_session_stats"), Frame("stat_subscribe", R"({"enable":false})")}));
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out.rfind(R"({"day":{)", 0), 0u) << run.outcome.out;
  EXPECT_EQ(run.outcome.out.find("\n"), run.outcome.out.size() - 1);
}

// A listener counts its duration from the first event, or from its start while none came.
TEST(CliLoopsTest, SafeBrowsingListenersEndAfterTheirDuration) {
  {
    FakeEngine engine;
    auto cli = Start(engine.port(), "-s safebrowsing errors 2");
    EXPECT_EQ(cli->Wait(seconds(20)), 0);
    EXPECT_GE(cli->exit_ms(), 2000);
    EXPECT_LT(cli->exit_ms(), 3000 + 3000) << "a pass of a second, start and exit";
    EXPECT_EQ(cli->out(), "");
    EXPECT_EQ(FramesAfterName(engine, 0), std::vector<std::string>{});
  }
  {
    FakeEngine engine;
    auto cli = Start(engine.port(), "-s safebrowsing redirects 1");
    ASSERT_TRUE(engine.WaitForRequests(1, 10000));
    EXPECT_TRUE(SendUntilPrinted(
        engine, *cli,
        Event("report_safe_browsing_block", R"({"redirected":true,"host":"bad.example"})"),
        "bad.example"));
    EXPECT_EQ(cli->Wait(seconds(20)), 0);
    EXPECT_EQ(cli->out().rfind("[\"safebrowsing_block\",", 0), 0u) << cli->out();
    EXPECT_NE(cli->out().find("bad.example"), std::string::npos);
    EXPECT_EQ(cli->out().substr(cli->out().size() - 4), "}]\n\n");
  }
  {
    // Without a duration the listener keeps going.
    FakeEngine engine;
    auto cli = Start(engine.port(), "-s safebrowsing errors");
    ASSERT_TRUE(engine.WaitForRequests(1, 10000));
    EXPECT_TRUE(SendUntilPrinted(
        engine, *cli, Event("report_safe_browsing_lookup_error", R"({"host":"x.example"})"),
        "x.example"));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(cli->Running());
  }
}

// Without an engine the connection is refused, so the five subscriptions each print their
// error document at once. The loop that only heard errors fails: with a duration it ends after
// it, without one once every subscription has failed. The historic request prints its one error
// and fails too.
TEST(CliLoopsTest, WithoutAnEngine) {
  const uint16_t port = UnusedLoopbackPort();
  // The loops give every document its title, error documents included.
  std::string titled =
      ErrorLine(3845, "Unable to connect", "Not able to establish connection to daemon");
  titled = "[\"error\"," + titled.substr(0, titled.size() - 1) + "]\n\n";
  std::string five;
  for (int i = 0; i < 5; ++i) five += titled;
  auto live = std::async(std::launch::async, [&] { return RunCli(CliArgs(port, "-s stats 1")); });
  auto endless = std::async(std::launch::async, [&] { return RunCli(CliArgs(port, "-s stats")); });
  auto historic =
      std::async(std::launch::async, [&] { return RunCli(CliArgs(port, "-s stats historic")); });
  auto session =
      std::async(std::launch::async, [&] { return RunCli(CliArgs(port, "-s stats session")); });

  const CliOutcome stats = live.get();
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(stats.out, "");
  EXPECT_EQ(stats.err, five);
  EXPECT_GE(stats.exit_ms, 1000);
  EXPECT_LT(stats.exit_ms, brevantosdk::kDefaultRequestTimeoutMs) << "a refused connection is reported at once";

  const CliOutcome forever = endless.get();
  EXPECT_EQ(forever.status, 1);
  EXPECT_EQ(forever.out, "");
  EXPECT_EQ(forever.err, five);

  const CliOutcome history = historic.get();
  EXPECT_EQ(history.status, 1);
  EXPECT_EQ(history.err, titled);

  const CliOutcome sessions = session.get();
  EXPECT_EQ(sessions.status, 1);
  EXPECT_EQ(sessions.err,
            ErrorLine(3845, "Unable to connect", "Not able to establish connection to daemon"));
  EXPECT_LT(sessions.exit_ms, brevantosdk::kDefaultRequestTimeoutMs);
}

// An engine that takes the connection but never answers is not a dead one: the loop without a
// duration goes on after every subscription timed out, and one with a duration fails.
TEST(CliLoopsTest, WithASilentEngine) {
  FakeEngine engine;
  auto endless = Start(engine.port(), "-s stats");
  const CliOutcome timed = RunCli(CliArgs(engine.port(), "-s stats 1"));
  EXPECT_EQ(timed.status, 1);
  EXPECT_EQ(timed.out, "");
  EXPECT_EQ(Count(timed.err, "\"errorCode\":3841"), 5u) << timed.err;
  ASSERT_TRUE(endless->WaitForOutput(
      [](const std::string&, const std::string& err) { return Count(err, "\"errorCode\":3841") == 5; },
      std::chrono::milliseconds(brevantosdk::kDefaultRequestTimeoutMs + 10000)));
  // Its documents still come when the engine speaks.
  EXPECT_TRUE(SendUntilPrinted(engine, *endless, Event("report_current_state", R"({"state":6})"), "CONNECTED"));
  EXPECT_TRUE(endless->Running());
}

}  // namespace
}  // namespace brevanto_test
