/*
 * Sends commands from a loaded page to the host and compares the recorded service calls, posted
 * notifications, page messages and breadcrumbs. Most commands are rows of one table; those with
 * callbacks, alerts or a delayed fallback have tests of their own. The page's messages are handled
 * asynchronously, so PostAndSettle follows each body with a logInfo marker and waits until it is
 * logged. The services record callbacks instead of running them, which lets a test choose the
 * order of the answers.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>

#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_fixture.h"

namespace brevanto_test {
namespace {

class PageCommandsTest : public UiHostTest {
 protected:
  void SetUp() override {
    UiHostTest::SetUp();
    if (IsSkipped()) return;
    LoadPage();
    // The page announces itself and its four replies are awaited here, so they cannot be counted
    // as the result of a test's first command.
    PostFromPage(R"({"cmd":"getPlatformFlags"})");
    ASSERT_TRUE(WaitForReceived(4));
    // Set after the page has loaded, and before a test posts a command that may need either of
    // them.
    host_->setGenLogsDelegate(&services_);
    host_->setPromptsDelegate(&services_);
  }

  // Posts `body` and then a marker; once the marker has been handled, every earlier message
  // has been too (the channel keeps order).
  bool PostAndSettle(const std::string& body, bool as_text = true) {
    // With as_text false the body reaches the host as a JavaScript value instead of a string
    // holding JSON.
    PostFromPage(body, as_text);
    // The number makes each marker new. Breadcrumbs are kept through the whole test, so a repeated
    // marker would be found at once and nothing would be waited for.
    const std::string marker = "marker " + std::to_string(++markers_);
    // logInfo decodes percent escapes in its entry; the marker contains none and is logged
    // unchanged.
    PostFromPage(R"({"cmd":"logInfo","data":{"entry":")" + marker + R"("}})");
    return PumpUntil([&] { return HasBreadcrumb(marker); });
  }
  // Looks for an exact line among all breadcrumbs since the test began, not just those of the
  // latest command.
  bool HasBreadcrumb(const std::string& line) const {
    return std::find(services_.breadcrumbs.begin(), services_.breadcrumbs.end(), line) != services_.breadcrumbs.end();
  }

  int markers_ = 0;
};

// One command and its full effect. Lists left out are empty, and for calls, posts and page
// messages empty means that nothing may happen: a row with only a body says the command is ignored
// or has no visible effect.
struct CommandCase {
  std::string body;
  // What the recording services saw, in order.
  std::vector<std::string> calls{};
  // Notifications posted (name, object).
  std::vector<std::pair<std::string, std::string>> posts{};
  // Types of the envelopes that the page received.
  std::vector<std::string> page{};
  // Breadcrumbs that must be among the log+trail lines.
  std::vector<std::string> logged{};
};

TEST_F(PageCommandsTest, EachCommandDoesWhatItsRowSays) {
  // getPermissionList also sends the stored news to the page, so there must be some to send.
  services_.news = R"([{"id":"n1"}])";
  // Rows with damaged data show what is still accepted. In generateLogs a number as "message"
  // empties the e-mail too, while a speed or stream test without a text "guid" still starts, with
  // no guid. A sign-in whose password is not a text does nothing.
  const std::vector<CommandCase> cases = {
      {R"({"cmd":"generateLogs","data":{"email":"a@example.test","message":"slow"}})",
       {"sendLogsToExtension email=a@example.test message=slow"}},
      {R"({"cmd":"generateLogs"})", {"sendLogsToExtension email= message="}},
      {R"({"cmd":"generateLogs","data":{"email":"a@example.test","message":1}})", {"sendLogsToExtension email= message="}},
      {R"({"cmd":"dashboardHasState"})", {}, {{"dashboardHasState", ""}}},
      {R"({"cmd":"getPlatformFlags"})", {}, {}, {"setWindowLocation", "supportSystemColorPreference",
                                                 "hasOldHelperInstalled", "systemExtensionMac15"}},
      {R"({"cmd":"getHelperRemovalCommand"})"},
      {R"({"cmd":"windowOpenExternal","data":{"url":"https://example.test/signin","args":{"useAuth":true,"signIn":"google"}}})",
       {"startBrowserSignIn https://example.test/signin google"}, {{"keepPopoverOpen", R"({"keepPopoverOpen":true})"}}},
      {R"({"cmd":"windowOpenExternal","data":{"url":"not a url","args":{"useAuth":true}}})"},
      {R"({"cmd":"windowOpenExternal"})"},
      {R"({"cmd":"showUi"})", {}, {{"showPopover", ""}}},
      {R"({"cmd":"showNotification","data":{"id":"a"}})", {R"(notification showNotification {"id":"a"})"}},
      {R"({"cmd":"hideNotification","data":{"id":"a"}})", {R"(notification hideNotification {"id":"a"})"}},
      {R"({"cmd":"clearNotifications"})", {"notification clearNotifications null"}},
      {R"({"cmd":"showDisconnectNotification","data":{"minutes":5}})",
       {R"(notification showDisconnectNotification {"minutes":5})"}},
      {R"({"cmd":"getPendingNotifications"})", {"notification getPendingNotifications null"}},
      {R"({"cmd":"cancelDisconnectNotifications"})", {"notification cancelDisconnectNotifications null"}},
      {R"({"cmd":"getPermissionList"})", {"collectPermissionList"}, {{"webviewIsReady", ""}}, {"setNewsEvents"}},
      {R"({"cmd":"runPermission","data":{"permissionId":"vpn"}})",
       {"setUseSystemExtension true", "reportVpnPermissionResult"}, {}, {}, {}},
      {R"({"cmd":"runPermission","data":{"permissionId":"systemExtension"}})",
       {"setUseSystemExtension true", "reportVpnPermissionResult"}},
      {R"({"cmd":"runPermission","data":{"permissionId":"push"}})", {"requestPushPermission"}},
      {R"({"cmd":"runPermission","data":{"permissionId":"camera"}})"},
      {R"({"cmd":"terminate"})", {"terminate"}},
      {R"({"cmd":"clearSettings"})", {"stopLogSizeCheckTimer", "clearSettings"}},
      {R"({"cmd":"startSpeedTest","data":{"guid":"g1"}})", {"startSpeedTest guid=g1"}},
      {R"({"cmd":"startSpeedTest"})", {"startSpeedTest no guid"}},
      {R"({"cmd":"startStreamTest","data":{"guid":"g2"}})", {"startStreamTest guid=g2"}},
      {R"({"cmd":"startStreamTest","data":{"guid":7}})", {"startStreamTest no guid"}},
      {R"({"cmd":"signIn","data":{"username":"a@b.test","password":"secret"}})", {"signIn a@b.test"}},
      {R"({"cmd":"signIn","data":{"username":"a@b.test","password":7}})"},
      {R"({"cmd":"signIn"})"},
      {R"({"cmd":"openSystemSettings"})"},
      {R"({"cmd":"restartService"})", {"checkSystemExtensionState", "runAfter 2000"}, {}, {}, {"Restarting service.."}},
      {R"({"cmd":"isLoggingIn","data":{"isLoggingIn":true}})", {}, {{"keepPopoverOpen", R"({"keepPopoverOpen":true})"}}},
      {R"({"cmd":"isLoggingIn","data":{"other":false}})", {}, {{"keepPopoverOpen", R"({"keepPopoverOpen":null})"}}},
      {R"({"cmd":"isLoggingIn","data":{"isLoggingIn":true,"who":"me"}})"},
      {R"({"cmd":"isLoggingIn"})"},
      {R"({"cmd":"logInfo","data":{"entry":"page%20says%20hi"}})", {}, {}, {}, {"page says hi"}},
      {R"({"cmd":"logInfo","data":{"entry":"broken%zz"}})", {}, {}, {}, {"nil"}},
      {R"({"cmd":"logError","data":{"entry":"failed%20call","exception":"TypeError: x"}})", {}, {}, {},
       {"failed%20call", "TypeError: x"}},
      {R"({"cmd":"setWindowLocation","data":{"isFloating":true}})", {}, {{"setWindowLocation", R"({"isFloating":true})"}}},
      {R"({"cmd":"setWindowLocation","data":{"isFloating":"yes"}})"},
      {R"({"cmd":"doUIHostCrash"})", {"captureError AppError.intentionalCrash"}},
      // Ignored: another letter case, a missing or non-text "cmd", an empty object, JSON
      // that is not an object, and a text that is not JSON (logged).
      {R"({"cmd":"Terminate"})"},
      {R"({"cmd":"TERMINATE"})"},
      {R"({"data":{"guid":"g"}})"},
      {R"({"cmd":5})"},
      {R"({})"},
      {R"(["terminate"])"},
      {R"(not json)", {}, {}, {}, {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.body);
    // Calls and posts start afresh for each row. Breadcrumbs do not, which the check after the
    // loop depends on.
    services_.calls.clear();
    posted_.clear();
    // Received() grows over all rows, so the count before the command marks where this row's
    // messages begin.
    const Json::Value before = Received();
    ASSERT_TRUE(PostAndSettle(c.body));
    // Work that a command hands to a later turn of the loop.
    PumpUntil([&] { return services_.calls.size() >= c.calls.size(); }, std::chrono::seconds(5));
    Json::Value after;
    // For a row that expects no message the condition holds at the first look. A timeout is not
    // checked here; the comparison below fails and shows the difference.
    PumpUntil([&] {
      after = Received();
      return after.size() >= before.size() + c.page.size();
    }, std::chrono::seconds(5));
    // Compared as whole lists, so an extra call, a missing one or another order fails alike.
    EXPECT_EQ(services_.calls, c.calls);
    EXPECT_EQ(posted_, c.posts);
    std::vector<std::string> page;
    for (Json::ArrayIndex i = before.size(); i < after.size(); ++i) page.push_back(after[i]["type"].asString());
    EXPECT_EQ(page, c.page);
    for (const std::string& line : c.logged) EXPECT_TRUE(HasBreadcrumb(line)) << line;
  }
  // This line comes from the last row, whose text is not JSON. The wording after the prefix is
  // left open.
  EXPECT_TRUE(std::any_of(services_.breadcrumbs.begin(), services_.breadcrumbs.end(), [](const std::string& line) {
                return line.rfind("Unable to serialize script message ", 0) == 0;
              }));
}

TEST_F(PageCommandsTest, ABodyThatIsNotATextIsIgnored) {
  // The first body is the terminate command that works as text in the table, so being an object is
  // the only reason for it to be ignored here.
  for (const char* body : {R"({"cmd":"terminate"})", "42", "null", "true"}) {
    SCOPED_TRACE(body);
    services_.calls.clear();
    // The marker is still sent as text, which also shows that a refused body does not stop the
    // channel.
    ASSERT_TRUE(PostAndSettle(body, false));
    EXPECT_TRUE(services_.calls.empty());
  }
}

TEST_F(PageCommandsTest, RunPermissionHandsTheFacadesAnswerToThePermissionsFlow) {
  // The new question must be at index 0, where the answer is given below.
  services_.permission_answers.clear();  // the page load's own question
  ASSERT_TRUE(PostAndSettle(R"({"cmd":"runPermission","data":{"permissionId":"vpn"}})"));
  ASSERT_EQ(services_.permission_answers.size(), 1u);
  services_.permission_answers[0](true, "");
  EXPECT_TRUE(services_.Called("handleVpnPermissionResult true "));
}

TEST_F(PageCommandsTest, ClearSettingsRemovesTheLogsWhenClearedAndShowsTheFailure) {
  ASSERT_TRUE(PostAndSettle(R"({"cmd":"clearSettings"})"));
  // The command has only started the clearing; the log files are touched once this callback runs.
  ASSERT_TRUE(services_.clear_cleared);
  // Drops the calls made by the command itself, so the next comparison holds only what the
  // callback does.
  services_.calls.clear();
  services_.clear_cleared();
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"removeSecurityContainerLogs", "removeSecurityContainerLogs",
                                                         "redirectLogToDocuments Container"}));
  services_.calls.clear();
  services_.clear_failed("Error clearing settings", "There was an error clearing your settings.");
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // The alert is not handed to the test, so it is searched for among all toplevel windows.
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data)) dialog = GTK_WIDGET(item->data);
  }
  // Frees the list only; the windows in it are not owned by the caller.
  g_list_free(windows);
  ASSERT_NE(dialog, nullptr) << "the failure is shown as an alert";
  gchar* text = nullptr;
  // g_object_get returns a copy of a string property, which has to be freed.
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Error clearing settings");
  g_free(text);
  // Hang tracking is paused while the alert waits for the user, as a long wait there is no hang.
  EXPECT_EQ(services_.calls, std::vector<std::string>{"pauseAppHangTracking"});
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The list was not cleared in between, so the pause is still there and the answer adds exactly
  // one resume.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"pauseAppHangTracking", "resumeAppHangTracking"}));
}

// One order of events for restartService: what the extension's state query answers, and whether a
// restart or the disabled notice has to follow.
struct RestartCase {
  const char* name;
  // The facade's answer before the fallback fires (none when empty).
  std::optional<bool> answer;
  // Whether "restart" is called exactly once; otherwise it must not be called at all.
  bool restarted;
  // Whether the page is told that the extension is disabled.
  bool disabled;
};

TEST_F(PageCommandsTest, RestartServiceTakesTheFirstOfTheExtensionsAnswerAndItsFallback) {
  for (const RestartCase& c : std::vector<RestartCase>{{"enabled", true, true, false},
                                                      {"disabled", false, false, true},
                                                      {"no answer", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.name);
    // Calls, answers and delayed jobs are emptied for each case, so index 0 below belongs to this
    // command.
    services_.calls.clear();
    services_.extension_state_answers.clear();
    services_.delayed_jobs.clear();
    const Json::Value before = Received();
    ASSERT_TRUE(PostAndSettle(R"({"cmd":"restartService"})"));
    ASSERT_EQ(services_.extension_state_answers.size(), 1u);
    ASSERT_EQ(services_.delayed_jobs.size(), 1u);
    // The fallback is recorded with its delay and run by hand, so the test does not wait the 2000
    // itself.
    EXPECT_EQ(services_.delayed_jobs[0].first, 2000);
    // With false as the answer, the disabled notice is the decision, and neither of the next two
    // steps may turn it into a restart.
    if (c.answer) services_.extension_state_answers[0](*c.answer);
    services_.delayed_jobs[0].second();  // the fallback comes later and must not decide again
    // The opposite answer comes last. For "disabled" this is true, which would raise the restart
    // count from 0 to 1 if a late answer still counted.
    if (c.answer) services_.extension_state_answers[0](!*c.answer);
    // "enabled" restarts through its answer and "no answer" through the fallback, once each. A
    // count of 2 would mean that both had decided.
    EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "restart"), c.restarted ? 1 : 0);
    if (c.disabled) {
      // Only the count from before the command is known, so the notice is expected as the very
      // next message, at index before.size().
      ASSERT_TRUE(WaitForReceived(before.size() + 1));
      EXPECT_EQ(Received()[before.size()]["type"], "systemExtensionDisabled");
      EXPECT_EQ(Received()[before.size()]["data"]["disabled"], true);
      EXPECT_TRUE(host_->systemExtensionWasDisabled());
      EXPECT_TRUE(HasBreadcrumb("restartService: system extension disabled; surfacing enable-extension pane "
                                "instead of re-adding VPN profile"));
    }
  }
}

}  // namespace
}  // namespace brevanto_test
