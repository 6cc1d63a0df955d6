// The engine's log settings, erasing and collecting its logs, and the developer's crash.

#include <gtest/gtest.h>

#include <json/value.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/message_data.h"
#include "app/service/log_report_file.h"
#include "base/message_ids.h"
#include "foundation/main_loop.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/wait_until.h"
#include "tests/app/engine/service_results_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ApiEvent;
using brevanto_test::ParseJson;

// Each test puts files or stored settings in place, sends one message as the local API would, then
// compares the stored settings, the published events or the names left in the folder.
class DiagnosticsMessagesTest : public brevanto_test::ServiceResultsFixture {
 protected:
  void MakeFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) std::ofstream(DataFile(name)) << name << "\n";
  }
  // The names in the test's data and log folder that begin with one of `prefixes`.
  std::set<std::string> FilesStartingWith(const std::vector<std::string>& prefixes) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.dir().path())) {
      const std::string name = entry.path().filename().string();
      for (const std::string& prefix : prefixes) {
        // Searching backwards from position 0 can only match at the start of the name. The set
        // keeps a name once even if two prefixes fit it, so its size counts files.
        if (name.rfind(prefix, 0) == 0) found.insert(name);
      }
    }
    return found;
  }
  Json::Value DaemonLogSettings() { return Stored(keys::LOG_SETTINGS)[keys::DAEMON_LOGS]; }
  // The "report_log_settings" events, which go out once their burst is over.
  std::vector<Json::Value> PublishedLogSettings() {
    Run(500);
    return Sent("report_log_settings");
  }
};

// The rows share one store and one folder, so each starts from what the row before left and their
// order matters.
TEST_F(DiagnosticsMessagesTest, LogSettingsTakeOnlyValidMembersAndFewerFilesPruneTheLogsAtOnce) {
  Store(keys::LOG_SETTINGS,
        R"({"daemon":{"file_size":1000000,"files_per_daemon":5,"total_files":20,"log_level":"info"}})");
  // Five files carry three different timestamps; the last two share the newest one, so a limit of
  // two files can keep exactly that pair.
  MakeFiles({"brevanto_20240101_000000.log_0", "brevanto_20240101_000000.log_1", "brevanto_20240102_000000.log_0",
             "brevanto_20240103_000000.log_1", "brevanto_20240103_000000.log_0"});
  struct Case {
    const char* given;
    const char* stored;
    size_t engine_logs_left;
  };
  // In the first two rows the stored settings stay as they were: a files_per_daemon of 1, a
  // total_files of 1, a file_size of 0 and a number given as a string are all dropped. The third
  // row changes three members and leaves total_files at 20, so the five logs stay. The fourth
  // lowers it to 2, which leaves two. The last sends null, which changes nothing.
  const Case cases[] = {
      {R"({"files_per_daemon":1,"log_level":"debug"})",
       R"({"file_size":1000000,"files_per_daemon":5,"total_files":20,"log_level":"info"})", 5},
      {R"({"file_size":0,"total_files":1,"files_per_daemon":"3"})",
       R"({"file_size":1000000,"files_per_daemon":5,"total_files":20,"log_level":"info"})", 5},
      {R"({"file_size":2048,"files_per_daemon":2,"log_level":"warn"})",
       R"({"file_size":2048,"files_per_daemon":2,"total_files":20,"log_level":"warn"})", 5},
      {R"({"total_files":2})", R"({"file_size":2048,"files_per_daemon":2,"total_files":2,"log_level":"warn"})", 2},
      {"null", R"({"file_size":2048,"files_per_daemon":2,"total_files":2,"log_level":"warn"})", 2},
  };
  for (const Case& c : cases) {
    // Takes the events published so far, so that the single event counted below belongs to this
    // row's message.
    Events();
    FromApi(MSG_DAEMON_LOG_SETTINGS, std::make_unique<JsonResultMsgData>(ParseJson(c.given)));
    EXPECT_EQ(DaemonLogSettings(), ParseJson(c.stored)) << c.given;
    const std::vector<Json::Value> published = PublishedLogSettings();
    // A message whose members are all refused still publishes the settings once. The assertion
    // stops the test before the index below could run past an empty list.
    ASSERT_EQ(published.size(), 1u) << c.given;
    EXPECT_EQ(published[0]["daemon"], ParseJson(c.stored)) << c.given;
    EXPECT_EQ(FilesStartingWith({"brevanto_"}).size(), c.engine_logs_left) << c.given;
  }
  EXPECT_EQ(FilesStartingWith({"brevanto_"}),
            (std::set<std::string>{"brevanto_20240103_000000.log_1", "brevanto_20240103_000000.log_0"}))
      << "the newest run's files stay";

  FromApi(MSG_REQUEST_LOG_SETTINGS);
  const std::vector<Json::Value> asked = PublishedLogSettings();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["daemon"], DaemonLogSettings());
}

TEST_F(DiagnosticsMessagesTest, LogSettingsLockedByTheTeamAreRefused) {
  Store(keys::LOG_SETTINGS, R"({"daemon":{"file_size":1000000,"files_per_daemon":5,"total_files":20,"log_level":"info"}})");
  // The team's value equals the stored one, so the refusal below comes from the lock and not from
  // a clash of values.
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"daemonLogSettings":{"value":{"log_level":"info"},"locked":true}})");
  Events();
  FromApi(MSG_DAEMON_LOG_SETTINGS, std::make_unique<JsonResultMsgData>(ParseJson(R"({"log_level":"verbose"})")));
  const std::vector<Json::Value> errors = Sent("report_settings_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["setting"].asString(), "set_daemon_log_settings");
  EXPECT_EQ(errors[0]["type"].asInt(), static_cast<int>(LOCK_TEAM));
  EXPECT_EQ(DaemonLogSettings()["log_level"].asString(), "info");
}

TEST_F(DiagnosticsMessagesTest, ErasingKeepsOnlyTheEngineLogBeingWritten) {
  MakeFiles({"brevanto_20240101_000000.log_0", "brevanto_20240102_000000.log_1", "brevanto_20240102_000000.log_0",
             "summary_010124.txt", "summary_010224.txt", "histogram_20240102.tsv", "ulpdebug_010224.txt",
             "lastUsedSettings.txt"});
  FromApi(MSG_ERASE_ALL_LOG_FILES);
  // The prefixes cover every file made above, so a leftover of any kind would show. Of the two
  // logs with the newest timestamp only log_0 survives, and the last file stays because it is no
  // log.
  EXPECT_EQ(FilesStartingWith({"brevanto_", "summary_", "histogram", "ulpdebug_", "lastUsedSettings"}),
            (std::set<std::string>{"brevanto_20240102_000000.log_0", "lastUsedSettings.txt"}));
}

// The collection ends on the host's main loop, which runs on a thread of its own here as
// the host runs it on its main thread.
TEST_F(DiagnosticsMessagesTest, GeneratingLogsTellsTheClientsOnceTheyAreCollected) {
  static std::once_flag host_loop_started;
  // The flag is static, so repeating the test in one process does not start a second loop. The
  // thread is detached because nothing here stops the loop or joins it.
  std::call_once(host_loop_started, [] { std::thread([] { foundation::MainLoop::shared().run(); }).detach(); });
  MakeFiles({"brevanto_20240102_000000.log_0"});
  Events();
  FromApi(MSG_GENERATE_LOGS);
  size_t reported = 0;
  EXPECT_TRUE(brevanto_test::WaitUntil([&] {
    // Each poll takes new events off the list, so the count has to be added up across polls.
    reported += CountNamed(Events(), "report_generated_logs");
    return reported > 0;
  }));
  EXPECT_EQ(reported, 1u);
  EXPECT_TRUE(std::filesystem::exists(generatedLogsFolder() + "/brevanto_20240102_000000.log_0"));
}

TEST_F(DiagnosticsMessagesTest, TheDevelopersCrashAbortsTheProcess) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters because the engine and the host loop have threads of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is handled in the child process alone. The empty pattern accepts whatever it
  // prints, so the signal is what decides.
  EXPECT_EXIT(FromApi(MSG_DEV_CRASH, std::make_unique<StringMessageData>("use-after-free")),
              ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace brevanto
