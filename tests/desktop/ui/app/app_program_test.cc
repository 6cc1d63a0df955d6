// The program: one shell per session (a later launch hands its URLs over or asks for a
// reopen, then exits) and a quit by signal with the tunnel down.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "desktop/ui/app/app_process.h"
#include "desktop/ui/display_session.h"

namespace brevanto_test {
namespace {

constexpr auto kRunTimeout = std::chrono::seconds(60);

// Ends the display session with the program's tests.
class AppDisplayEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { DisplaySession::Stop(); }
};
const auto* const kAppDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new AppDisplayEnvironment);

class AppProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DisplaySession::Get()) GTEST_SKIP() << "no display session: " << DisplaySession::reason();
  }
  // Waits until the runs have logged `line` `count` times.
  bool WaitForLog(const std::string& line, size_t count = 1) {
    return WaitFor([&] { return Count(home_.Logs(), line) >= count; }, kRunTimeout);
  }
  static size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

  AppHome home_;
};

TEST_F(AppProgramTest, ALaterLaunchHandsItsUrlToTheRunningShellAndExits) {
  AppProcess first(home_, {});
  // Launched: the engine start asked for the permission, which this home does not have.
  ASSERT_TRUE(WaitForLog("Starting Brevanto services ...")) << home_.Logs();

  {
    AppProcess second(home_, {"brevanto://app/V2.0/activationCheck?code=1234"});
    EXPECT_EQ(second.WaitExit(kRunTimeout), 0);
  }
  ASSERT_TRUE(WaitForLog("Handling url scheme from event 1")) << home_.Logs();
  // The engine is not ready, so the link waits in the running shell.
  ASSERT_TRUE(WaitForLog("Daemon not ready; holding 1 url scheme message(s)")) << home_.Logs();
  // An engine link that other programs may not send is dropped without its query.
  {
    AppProcess third(home_, {"brevanto://login?user=a&password=hunter2"});
    EXPECT_EQ(third.WaitExit(kRunTimeout), 0);
  }
  ASSERT_TRUE(WaitForLog("Dropping url scheme from outside the application: brevanto://login")) << home_.Logs();
  EXPECT_EQ(Count(home_.Logs(), "hunter2"), 0u);

  // A plain launch is a reopen of the running shell: it exits, the shell stays.
  {
    AppProcess again(home_, {});
    EXPECT_EQ(again.WaitExit(kRunTimeout), 0);
  }
  EXPECT_TRUE(first.Running());
  // Only the first run launched a shell.
  EXPECT_EQ(Count(home_.Logs(), "Inside redirectLogToDocuments!"), 1u) << home_.Logs();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(kRunTimeout), 0) << home_.Logs();
}

// A web page opens a link that names the engine's sign-in with credentials, disguised as a
// deep link: nothing reaches the engine, and no log line holds the credentials. A deep link
// with a query still reaches the page, logged without its query.
TEST_F(AppProgramTest, ALinkFromOutsideSignsNothingInAndLeavesNoCredentialInTheLogs) {
  AppProcess first(home_, {});
  ASSERT_TRUE(WaitForLog("Starting Brevanto services ...")) << home_.Logs();
  {
    AppProcess link(home_, {"brevanto://in-app/V2.0/login?username=mallory&password=hunter3"});
    EXPECT_EQ(link.WaitExit(kRunTimeout), 0);
  }
  ASSERT_TRUE(WaitForLog("Dropping url scheme from outside the application: brevanto://in-app")) << home_.Logs();
  {
    AppProcess deep(home_, {"brevanto://in-app/plans?promo=hunter4"});
    EXPECT_EQ(deep.WaitExit(kRunTimeout), 0);
  }
  ASSERT_TRUE(WaitForLog(R"({"data":{"url":"brevanto://in-app/plans"},"type":"handleDeepLink"})")) << home_.Logs();
  const std::string logs = home_.Logs();
  for (const char* secret : {"mallory", "hunter3", "hunter4"}) EXPECT_EQ(Count(logs, secret), 0u) << secret;
  // Neither link was queued for the engine.
  EXPECT_EQ(Count(logs, "url scheme message"), 0u) << logs;
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(kRunTimeout), 0) << home_.Logs();
}

TEST_F(AppProgramTest, SigtermWithTheTunnelDownEndsTheShellAfterTheGrace) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    AppHome home;
    AppProcess app(home, {});
    ASSERT_TRUE(WaitFor([&] { return Count(home.Logs(), "Starting Brevanto services ...") > 0; }, kRunTimeout))
        << home.Logs();
    app.Signal(signal);
    EXPECT_EQ(app.WaitExit(kRunTimeout), 0) << home.Logs();
    const std::string logs = home.Logs();
    const bool down = Count(logs, "Quit requested with extension state Disconnected; holding until the tunnel is down") +
                          Count(logs, "Quit requested with extension state Invalid; holding until the tunnel is down") ==
                      1;
    EXPECT_TRUE(down) << logs;
    EXPECT_EQ(Count(logs, "Quit hold complete; terminating"), 1u) << logs;
  }
}

}  // namespace
}  // namespace brevanto_test
