/*
 * Checks the message channel between the host and its page, in both directions. The page announces
 * itself with getPlatformFlags, which the host answers with four messages; until then, unforced
 * messages wait in a queue. The tests count received envelopes from that base of four and follow
 * the queue through a flush, a failed evaluation and a reload. Others post to the default
 * notification center and look for the matching page message or service call.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>

#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_fixture.h"
#include "foundation/notification_center.h"

namespace brevanto_test {
namespace {

using PageChannelTest = UiHostTest;

// Reduces the envelopes to their types, in order of arrival, so that a whole sequence can be
// compared at once.
Json::Value Types(const Json::Value& envelopes) {
  Json::Value types(Json::arrayValue);
  for (const Json::Value& envelope : envelopes) types.append(envelope["type"]);
  return types;
}

// Comparing parsed values rather than texts makes spacing and the order of keys irrelevant.
Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

TEST_F(PageChannelTest, UnforcedMessagesWaitForPlatformFlagsAndArriveInOrderAheadOfItsReplies) {
  LoadPage();
  // The last argument is the force flag; with false the message is held until the page is ready.
  host_->sendMessage("onShow", std::nullopt, false);
  host_->sendMessage("handleDeepLink", JsonOf(R"({"url":"https://example.test/in-app/x"})"), false);
  EXPECT_EQ(host_->pendingMessages().size(), 2u);
  EXPECT_EQ(Received().size(), 0u) << "nothing reaches the page before it announces itself";

  services_.detached = true;
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  // Two queued messages plus the four replies make six.
  ASSERT_TRUE(WaitForReceived(6));
  const Json::Value received = Received();
  EXPECT_EQ(Types(received), JsonOf(R"(["onShow","handleDeepLink","setWindowLocation",
      "supportSystemColorPreference","hasOldHelperInstalled","systemExtensionMac15"])"));
  // No data: the envelope has the key "type" only.
  EXPECT_EQ(received[0], JsonOf(R"({"type":"onShow"})"));
  EXPECT_EQ(received[1]["data"], JsonOf(R"({"url":"https://example.test/in-app/x"})"));
  EXPECT_EQ(received[2]["data"], JsonOf(R"({"isFloating":true})"));
  EXPECT_EQ(received[3]["data"], JsonOf(R"({"isSupported":true})"));
  EXPECT_EQ(received[4]["data"], JsonOf(R"({"isInstalled":false})"));
  EXPECT_EQ(received[5]["data"], JsonOf(R"({"isMac15":false})"));
  EXPECT_TRUE(host_->isWebviewReady());
  EXPECT_TRUE(host_->pendingMessages().empty());
}

TEST_F(PageChannelTest, AForcedMessageBeforeTheDispatchFunctionExistsIsLostAndLogged) {
  LoadPage();
  // With the function gone, the page's script fails when the message is delivered. The closing
  // 'gone' only gives Eval a result to return.
  ASSERT_TRUE(Eval("delete window.__nativeDispatch; 'gone'"));
  host_->sendMessage("promptsYes", JsonOf(R"({"cbGuid":"g1"})"), true);
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& line : services_.breadcrumbs) {
      if (line.rfind("Error sending {", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(host_->pendingMessages().empty()) << "a forced message is not queued again";
  // The failure is reported exactly once, in addition to the logged line.
  EXPECT_EQ(std::count_if(services_.calls.begin(), services_.calls.end(),
                          [](const std::string& call) { return call.rfind("captureError", 0) == 0; }),
            1);
}

TEST_F(PageChannelTest, AFailedUnforcedEvaluationIsQueuedAgainAndGoesOutAtTheNextFlush) {
  LoadPage();
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  ASSERT_TRUE(WaitForReceived(4));
  // The function is kept under another name so that the same one can be put back after the
  // failure.
  ASSERT_TRUE(Eval("window.__saved = window.__nativeDispatch; delete window.__nativeDispatch; 'gone'"));
  host_->sendMessage("onHide", std::nullopt, false);
  // The evaluation fails asynchronously, so the message comes back to the queue some time after
  // sendMessage returns.
  ASSERT_TRUE(PumpUntil([&] { return host_->pendingMessages().size() == 1; }));
  ASSERT_TRUE(Eval("window.__nativeDispatch = window.__saved; 'back'"));
  // onShow flushes the queue first, then sends its own message.
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kOnShow);
  // Four replies, then the requeued onHide at index 4 and the new onShow at index 5.
  ASSERT_TRUE(WaitForReceived(6));
  EXPECT_EQ(Types(Received())[4], "onHide");
  EXPECT_EQ(Types(Received())[5], "onShow");
  EXPECT_TRUE(host_->pendingMessages().empty());
}

TEST_F(PageChannelTest, AReloadDropsTheQueueAndTheReadiness) {
  LoadPage();
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  PostFromPage(R"({"cmd":"dashboardHasState"})");
  ASSERT_TRUE(WaitForReceived(4));
  EXPECT_TRUE(host_->dashboardHasState());
  EXPECT_TRUE(WasPosted(brevanto::desktop::notification::kDashboardHasState, ""));

  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kReloadWebview);
  // Both flags fall as soon as the reload is posted, without waiting for the navigation to end.
  EXPECT_FALSE(host_->isWebviewReady());
  EXPECT_FALSE(host_->dashboardHasState());
  // Sent while the page is not ready, so it is queued; the second reload below then has something
  // to drop.
  host_->sendMessage("onShow", std::nullopt, false);
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(host_->view()); }));
  ASSERT_EQ(Eval("typeof window.__nativeDispatch"), "\"function\"");
  EXPECT_EQ(host_->pendingMessages().size(), 1u) << "the navigation end does not release an unready queue";
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kReloadWebview);
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(host_->view()); }));
  EXPECT_TRUE(host_->pendingMessages().empty());
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  // The reloaded page starts with an empty list, so its first four messages are the replies alone.
  // A surviving onShow would be at index 0.
  ASSERT_TRUE(WaitForReceived(4));
  EXPECT_EQ(Types(Received())[0], "setWindowLocation") << "messages queued before the reload never arrive";
}

TEST_F(PageChannelTest, ShellNotificationsBecomePageMessages) {
  LoadPage();
  PostFromPage(R"({"cmd":"getPlatformFlags"})");
  ASSERT_TRUE(WaitForReceived(4));
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // Objects other than a dictionary of Bools that holds "isFloating" send nothing.
  for (const char* object : {"", "{}", R"({"other":true})", R"({"isFloating":"yes"})", R"({"isFloating":true,"x":1})"})
    center.Post(brevanto::desktop::notification::kUpdateWindowLocation, object);
  center.Post(brevanto::desktop::notification::kUpdateWindowLocation, R"({"isFloating":false})");
  center.Post(brevanto::desktop::notification::kOnHide);
  // Posted before kClearLocalUiState, yet its message arrives after that one: index 7 against
  // index 6.
  center.Post(brevanto::desktop::notification::kAuthComplete);
  center.Post(brevanto::desktop::notification::kClearLocalUiState);
  services_.news = R"([{"id":"n1"}])";
  host_->sendNewsAndEvents();
  // Four replies plus one message for each of the four valid posts and one for the news make nine.
  ASSERT_TRUE(WaitForReceived(9));
  const Json::Value received = Received();
  EXPECT_EQ(received[4], JsonOf(R"({"type":"setWindowLocation","data":{"isFloating":false}})"));
  EXPECT_EQ(received[5], JsonOf(R"({"type":"onHide"})"));
  EXPECT_EQ(received[6], JsonOf(R"({"type":"clearLocalUiState"})"));
  EXPECT_EQ(received[7], JsonOf(R"({"type":"setExternalAuthInProgress","data":{"externalAuthInProgress":false}})"));
  EXPECT_EQ(received[8], JsonOf(R"({"type":"setNewsEvents","data":{"events":[{"id":"n1"}]}})"));

  // Stored news that is not JSON sends nothing.
  services_.news = "not json";
  host_->sendNewsAndEvents();
  // Serves as a marker: if the bad news had sent anything, that message would be at index 9 in
  // place of onShow.
  center.Post(brevanto::desktop::notification::kOnShow);
  ASSERT_TRUE(WaitForReceived(10));
  EXPECT_EQ(Received()[9]["type"], "onShow");
}

TEST_F(PageChannelTest, TheEngineBecomingReadyLoadsThePageAndAMissingPermissionShowsThePopover) {
  // The page is not loaded by the test here; the notification alone has to do it.
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kReadyDaemon);
  ASSERT_TRUE(PumpUntil([&] { return host_->webviewDidLoad(); }));
  // Loading asked about the permission once. The count is checked again at the end to show that a
  // second load did not happen.
  ASSERT_EQ(services_.permission_answers.size(), 1u);
  services_.permission_answers[0](false, "");
  EXPECT_TRUE(WasPosted(brevanto::desktop::notification::kShowPopover, ""));
  // Once loaded, the engine's readiness does not load again.
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kReadyDaemon);
  EXPECT_EQ(services_.permission_answers.size(), 1u);
}

TEST_F(PageChannelTest, ApplicationNotificationsReachThePermissionsFlow) {
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kApplicationDidBecomeActive);
  foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kExtensionStateUpdated,
                                                 R"({"ExtensionState":"Connected"})");
  EXPECT_TRUE(services_.Called("applicationDidBecomeActive"));
  EXPECT_TRUE(services_.Called(R"(extensionStateUpdated {"ExtensionState":"Connected"})"));
}

}  // namespace
}  // namespace brevanto_test
