// The program against engines that are missing, silent or real: time-outs, the requests that
// await no answer, the output layouts, and the tunnel host itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "sdkcli/arguments.h"
#include "sdkcli/jsonprinter.h"
#include "sdklibrary/csdkinterface.h"
#include "support/build_program.h"
#include "support/temp_dir.h"
#include "tests/sdkcli/cli_test_support.h"
#include "tests/sdkcli/output_capture.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Golden(const std::string& name) {
  std::ifstream file(std::string(SDKCLI_GOLDEN_DIR) + "/" + name + ".txt", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

const std::string kUnreachable =
    ErrorLine(3845, "Unable to connect", "Not able to establish connection to daemon");
const std::string kSilent = ErrorLine(3841, "Timeout", "Timeout waiting for result");

// The four layouts of a document and of an error document.
TEST(CliEngineTest, DocumentsInEveryLayout) {
  struct Layout {
    std::string flags;
    std::string suffix;
  };
  const std::vector<Layout> layouts = {{"", "default"}, {"-s", "s"}, {"-t", "t"}, {"-s -t", "st"}};
  const Answers answers = {
      {"request_current_state", {Event("report_current_state", R"({"state":6})")}},
      {"request_connected_server",
       {Event("report_connected_server",
              R"({"country":"de","city":"dusseldorf","num":2,"dc":"DC1","premium":"yes",)"
              R"("dnsIP":["10.202.0.1"],"publicIP":["192.0.2.10","192.0.2.11"]})")}}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.suffix);
    for (const std::string& document : {std::string("state"), std::string("current_server")}) {
      const std::string words = document == "state" ? "state" : "show currentserver";
      const EngineRun run = RunAgainstEngine(layout.flags + " " + words, answers, 1);
      EXPECT_EQ(run.outcome.status, 0);
      EXPECT_EQ(run.outcome.err, "");
      EXPECT_EQ(run.outcome.out, Golden(document + "_" + layout.suffix));
    }
  }
  // An error is one document on standard error, titled "error" with -t.
  const uint16_t port = UnusedLoopbackPort();
  std::vector<std::future<CliOutcome>> runs;
  for (const Layout& layout : layouts) {
    runs.push_back(std::async(std::launch::async, [port, flags = layout.flags] {
      return RunCli(CliArgs(port, flags + " state"));
    }));
  }
  std::vector<CliOutcome> outcomes;
  for (std::future<CliOutcome>& run : runs) outcomes.push_back(run.get());
  const std::string pretty = Golden("error_default");
  const std::string titled_pretty =
      "[\n\t\"error\",\n\t{\n\t\t\"errorCode\" : 3845,\n\t\t\"errorMessage\" : \"Unable to "
      "connect\",\n\t\t\"errorType\" : \"Not able to establish connection to daemon\"\n\t}\n]\n";
  const std::vector<std::string> errors = {
      pretty, Golden("error_s"), titled_pretty,
      "[\"error\"," + Golden("error_s").substr(0, Golden("error_s").size() - 1) + "]\n"};
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(layouts[i].suffix);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_EQ(outcomes[i].out, "");
    EXPECT_EQ(outcomes[i].err, errors[i]);
    EXPECT_LT(outcomes[i].exit_ms, 5000) << "a refused connection is reported at once";
  }
}

// Without an engine a request ends at once, with one that never answers at its time-out, with
// the error document. The requests that await no answer first ask for the state: they fail when
// the engine is unreachable and are sent when it is merely silent.
TEST(CliEngineTest, MissingAndSilentEngines) {
  struct Row {
    std::string words;
    bool engine;  // a silent engine listens
    int status;
    std::string err;
    std::vector<std::string> frames;
  };
  const std::vector<Row> rows = {
      {"-s state", false, 1, kUnreachable, {}},
      {"-s state", true, 1, kSilent, {Frame("request_current_state")}},
      {"-s show settings", true, 1, kSilent, {Frame("request_connection_settings")}},
      {"-s daemon exit", false, 1, kUnreachable, {}},
      {"-s log erase", false, 1, kUnreachable, {}},
      {"-s daemon exit", true, 0, "", {Frame("request_current_state"), Frame("exit")}},
      {"-s log erase x",
       true,
       0,
       "",
       {Frame("request_current_state"), Frame("erase_all_log_files")}},
  };
  std::vector<std::unique_ptr<FakeEngine>> engines;
  std::vector<std::future<CliOutcome>> runs;
  for (const Row& row : rows) {
    engines.push_back(row.engine ? std::make_unique<FakeEngine>() : nullptr);
    const uint16_t port = row.engine ? engines.back()->port() : UnusedLoopbackPort();
    runs.push_back(std::async(std::launch::async,
                              [port, words = row.words] { return RunCli(CliArgs(port, words)); }));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.words + (row.engine ? " (silent engine)" : " (no engine)"));
    const CliOutcome outcome = runs[i].get();
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, row.err);
    // A silent engine costs the call's time-out; a refused connection is reported at once.
    if (row.engine) {
      EXPECT_GE(outcome.exit_ms, 5000);
      EXPECT_LT(outcome.exit_ms, 5000 + 7000);
    } else {
      EXPECT_LT(outcome.exit_ms, 5000);
    }
    if (row.engine) {
      EXPECT_EQ(FramesAfterName(*engines[i], row.frames.size()), row.frames);
    }
  }
}

// With an engine that answers, the requests that await no answer print nothing.
TEST(CliEngineTest, ExitAndLogErasePrintNothing) {
  for (const std::string& words : {std::string("daemon exit"), std::string("log erase")}) {
    SCOPED_TRACE(words);
    const EngineRun run = RunAgainstEngine(
        words, {{"request_current_state", {Event("report_current_state", R"({"state":0})")}}}, 2);
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, "");
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_EQ(run.frames.back(),
              words == "log erase" ? Frame("erase_all_log_files") : Frame("exit"));
  }
}

// A connect that hears the connected server and then nothing still ends at its time-out. The
// action runs in this process, on a clock the test moves.
TEST(CliEngineTest, AConnectThatHearsOnlyTheServerEndsAtItsTimeOut) {
  rtc::ScopedFakeClock clock;
  FakeEngine engine;
  BrevantoSDK_CreateSettings settings;
  BrevantoSDK_InitializeCreateSettings(&settings);
  settings.port = engine.port();
  sdk = BrevantoSDK_CreateWithSettings(settings);
  singleLineMode = true;
  withTitle = false;
  {
    OutputCapture capture;
    std::string program = "brevanto_cli";
    std::string action = "connect";
    char* argv[] = {program.data(), action.data(), nullptr};
    auto status = std::async(std::launch::async, [&] { return processArgs(2, argv); });
    ASSERT_TRUE(engine.WaitForRequestNamed("server_auto_connect", 5000));

    // A state event after the server report: once a listener has heard it, the report has
    // been handled too.
    std::atomic<bool> heard{false};
    const BrevantoSDK_StateResult listener = BrevantoSDK_GetState(
        sdk,
        [](BrevantoSDK_StateResult, void* context) {
          static_cast<std::atomic<bool>*>(context)->store(true);
          return true;
        },
        &heard);
    engine.SendText(Event("report_connected_server", R"({"country":"de"})"));
    engine.SendText(Event("report_current_state", R"({"state":4})"));
    for (int i = 0; i < 500 && !heard.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(heard.load());
    EXPECT_EQ(status.wait_for(milliseconds(200)), std::future_status::timeout);

    clock.AdvanceTimeMillis(60001);
    ASSERT_EQ(status.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), 1);
    BrevantoSDK_UnregisterCallback(sdk, listener.callbackId);
    EXPECT_EQ(capture.Stdout(), "");
    EXPECT_EQ(capture.Stderr(), kSilent);
  }
  BrevantoSDK_Destroy(sdk);
  sdk = nullptr;
  singleLineMode = false;
}

// The tunnel host as a child on a free port with folders of its own, driven by the program.
// Rows name the engine work they need; a row whose work has not landed yet is run and shown,
// but not held against the program.
TEST(CliEngineTest, AgainstTheTunnelHost) {
  const std::string kStateMachine = "#54 user state machine and current-state report";
  const std::string kAccount = "#56 account data, network events and adapter messages";
  const std::string kSettings = "#57 privacy settings and connection-setting messages";
  const std::string kDirectory = "#58 directory messages";
  // The engine work that is in the tree; a row that needs other work is pending. Add the work
  // here when it lands (kStateMachine, ...), and its rows are held to their answers.
  const std::vector<std::string> landed = {};
  struct Row {
    std::string words;
    std::string needs;  // empty: what the host does today
    int status;
    std::string out;  // the beginning of standard output
  };
  const std::vector<Row> rows = {
      {"-s state", kStateMachine, 0, "{\"state\":\"LOGGED_OUT\"}\n"},
      {"-s -t show user", kAccount, 0, "[\"user\","},
      {"-s -t show adapters", kAccount, 0, "[\"adapters\","},
      {"-s -t show settings", kSettings, 0, "[\"settings\","},
      {"-s -t show privacy", kSettings, 0, "[\"privacy_settings\","},
      {"-s -t show directory", kDirectory, 0, "[\"directory_settings\","},
  };
  TempDir data;
  TempDir logs;
  TempDir resources;
  const uint16_t port = UnusedLoopbackPort();
  ChildProcess host(BuildProgramPath(BREVANTO_TUNNEL_HOST_NAME),
                    {"--api-port", std::to_string(port), "--data-dir", data.path(), "--log-dir",
                     logs.path(), "--resource-dir", resources.path(), "--tun-name",
                     "brevanto" + std::to_string(port), "--provider-socket", data.path() + "/provider.sock"});
  ASSERT_TRUE(host.WaitForOutput(
      [](const std::string& out, const std::string&) {
        return out.find("daemonReady\n") != std::string::npos;
      },
      seconds(30)))
      << host.err();

  const std::vector<CliOutcome> outcomes =
      RunEach(rows, [port](const Row& row) { return RunCli(CliArgs(port, row.words)); });
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const CliOutcome& outcome = outcomes[i];
    SCOPED_TRACE(row.words);
    const bool pending = !row.needs.empty() &&
                         std::find(landed.begin(), landed.end(), row.needs) == landed.end();
    if (pending) {
      std::printf("pending (needs %s): \"%s\" gave status %d, %s%s", row.needs.c_str(),
                  row.words.c_str(), outcome.status, outcome.out.c_str(), outcome.err.c_str());
      continue;
    }
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_EQ(outcome.out.rfind(row.out, 0), 0u) << outcome.out;
  }

  // The last row: the host ends with status 0 soon after the program asked it to.
  const CliOutcome exit = RunCli(CliArgs(port, "daemon exit"));
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(exit.out, "");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Wait(seconds(20)), 0) << host.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(3));
}

}  // namespace
}  // namespace brevanto_test
