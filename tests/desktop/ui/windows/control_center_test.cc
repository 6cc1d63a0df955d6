// The control-center view: the connect notifications that follow the engine state and the
// page's log requests to the tunnel extension.
#include <glib.h>
#include <json/reader.h>

#include <fstream>

#include "PacketTunnel/zip_archive.h"
#include "desktop/ui/windows/windows_fixture.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::ControlCenterController;

using ControlCenterTest = WindowsTest;

// Checks the control-center views through what leaves them: notices, messages handed to the facade
// and log bundles, all gathered by the fixture. State updates and log replies are pushed in by
// hand, through the state delegate and the default notification center, so no tunnel host runs.
// This helper turns the facade's messages into JSON values, so that tests compare fields and not
// spacing or key order. Each test calls Build before it touches windows_, and sets zip_ first when
// the archive matters.
Json::Value ControlCenterJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

TEST_F(ControlCenterTest, ConnectNotificationsFollowStateChangesOnly) {
  const std::string connected = std::string(ControlCenterController::kConnectedTitle) + " | " +
                                ControlCenterController::kConnectedBody;
  const std::string disconnected = std::string(ControlCenterController::kDisconnectedTitle) + " | " +
                                   ControlCenterController::kDisconnectedBody;
  struct Case {
    std::vector<int64_t> states;
    std::vector<std::string> notices;
  };
  // Of the states tried, 6 gives the connected notice and 5 the disconnected one, while 0, 2, 3
  // and 4 give none. A repeat is silent, so {6, 6} yields one notice, but {6, 5, 6} yields three
  // because each step is a change.
  const Case cases[] = {{{6, 6}, {connected}},
                        {{6, 5, 6}, {connected, disconnected, connected}},
                        {{5, 2}, {disconnected}},
                        {{0, 3, 4}, {}}};
  for (const Case& c : cases) {
    // The controller remembers its last state, so each case gets new windows; otherwise the 6 that
    // ends the second case would carry over into the third.
    Build();
    ControlCenterController& controller = windows_->contentController();
    // All states go in before the loop turns, so the notices must queue up in order and not merge
    // into the latest one.
    for (int64_t state : c.states) controller.stateDidUpdate(state);
    // They are delivered on a later turn.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(connect_notices_, c.notices) << ::testing::PrintToString(c.states);
    // States without a notice are stored too: the last case ends at 4.
    EXPECT_EQ(controller.currentBrevantoState(), c.states.back());
    connect_notices_.clear();
    windows_.reset();
  }
}

TEST_F(ControlCenterTest, TheFacadeReportsStateToTheViewShownLast) {
  Build();
  // The popover's view is the facade's state delegate from the start.
  ASSERT_FALSE(facade_.state_delegate.expired());
  // The facade holds the view weakly; the temporary from lock() keeps it alive for the length of
  // the call.
  facade_.state_delegate.lock()->stateDidUpdate(brevanto::client::State::connected);
  EXPECT_EQ(windows_->contentController().currentBrevantoState(), 6);
  // The floating window's view takes over once it is made.
  windows_->detachWindow(true);
  // The delegate is locked afresh because detaching has replaced it; a pointer kept from before
  // would still reach the popover's view.
  facade_.state_delegate.lock()->stateDidUpdate(brevanto::client::State::disconnecting);
  EXPECT_EQ(windows_->detachedController().currentBrevantoState(), 5);
  // Only the newest view is told, so the popover's stays at 6 while the floating one has 5.
  EXPECT_EQ(windows_->contentController().currentBrevantoState(), 6);
  // It lasts no longer than the windows.
  windows_.reset();
  EXPECT_TRUE(facade_.state_delegate.expired());
}

TEST_F(ControlCenterTest, ALogReportWithAnAddressSendsTheDataFolderZipped) {
  TempDir data;
  // The temporary stream closes at the end of the statement, so the log is on disk before it is
  // zipped.
  std::ofstream(data.File("Container.log")) << "the application's log lines\n";
  // The archive is built in dir_, outside the folder being zipped, and removed once its bytes are
  // read. The lambda refers to the local `data`, so it must not be called after this test body
  // ends.
  zip_ = [&]() -> std::optional<std::string> {
    const std::string archive = dir_->File("ContainerLogs.zip");
    std::string error;
    if (!brevanto::WriteZipArchive(archive, {{data.File("Container.log"), "Container.log"}}, &error)) return std::nullopt;
    std::string bytes = ReadFileText(archive);
    std::remove(archive.c_str());
    return bytes;
  };
  Build();
  ReadyPage();
  windows_->showPopover();
  // The page asks, through the web view, which hands it to the view shown.
  PostFromPage(R"({"cmd":"generateLogs","data":{"email":"user@example.test","message":"It drops"}})");
  // The request travels from the page's script to the host asynchronously, so the message has to
  // be pumped for.
  ASSERT_TRUE(PumpUntil([&] { return !facade_.messages.empty(); }));
  ASSERT_EQ(facade_.messages.size(), 1u);
  const Json::Value request = ControlCenterJson(facade_.messages[0]);
  EXPECT_EQ(request["commandMessage"].asString(), "containerGeneratedLogs");
  EXPECT_EQ(request["email"].asString(), "user@example.test");
  EXPECT_EQ(request["message"].asString(), "It drops");
  gsize length = 0;
  guchar* bytes = g_base64_decode(request["base64String"].asCString(), &length);
  const std::string archive = dir_->File("received.zip");
  // The decoded archive may contain zero bytes, so it is written by length and in binary mode.
  // Unpacking it and comparing the log proves the whole route, from zip through base64 and JSON
  // and back.
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  g_free(bytes);
  std::string error;
  ASSERT_TRUE(brevanto::UnpackZipArchive(archive, dir_->File("unpacked"), {}, &error)) << error;
  EXPECT_EQ(ReadFileText(dir_->File("unpacked/Container.log")), "the application's log lines\n");
  std::remove(archive.c_str());
  std::filesystem::remove_all(dir_->File("unpacked"));
  // No reply is awaited for a report.
  EXPECT_EQ(windows_->logReplies().pending(), 0u);

  // Without an archive nothing goes out.
  zip_ = [] { return std::optional<std::string>(); };
  // This call goes straight to the controller, not through the page, and the count is read at
  // once: still 1, so nothing was sent.
  windows_->contentController().sendLogsToExtension("user@example.test", "again");
  EXPECT_EQ(facade_.messages.size(), 1u);
}

TEST_F(ControlCenterTest, EachLocalLogRequestTakesOneReplyOnce) {
  Build();
  windows_->showPopover();
  ControlCenterController& controller = windows_->contentController();
  // An empty address makes it a local request, which waits for a reply, unlike the addressed
  // report.
  for (int i = 0; i < 3; ++i) controller.sendLogsToExtension("", "");
  ASSERT_EQ(facade_.messages.size(), 3u);
  for (const std::string& message : facade_.messages) {
    EXPECT_EQ(ControlCenterJson(message), ControlCenterJson(R"({"commandMessage":"getSystemExtensionLogs"})"));
  }
  EXPECT_EQ(windows_->logReplies().pending(), 3u);
  EXPECT_TRUE(windows_->logReplies().observing());

  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // Replies carry no request id, so each one simply uses up a waiting request. Three are waiting
  // and four replies come: pending goes 3, 2, 1, 0, and "fourth" finds none left and makes no
  // bundle.
  for (const char* logs : {"first", "second", "third", "fourth"}) {
    center.Post("extensionLogsReceived",
                std::string(R"({"commandMessage":"systemExtensionLogs","logs":")") + logs + "\"}");
  }
  ASSERT_EQ(extension_logs_.size(), 3u);
  EXPECT_EQ(extension_logs_[0].second, "first");
  EXPECT_EQ(extension_logs_[1].second, "second");
  EXPECT_EQ(extension_logs_[2].second, "third");
  for (const auto& [window, logs] : extension_logs_) EXPECT_EQ(window, windows_->popoverWindow()) << logs;
  EXPECT_EQ(windows_->logReplies().pending(), 0u);
  // Observation ends with the last waiting request, so the request below has to start it again for
  // its reply to be noticed.
  EXPECT_FALSE(windows_->logReplies().observing());

  // A reply without logs ends its request without a bundle.
  controller.sendLogsToExtension("", "");
  center.Post("extensionLogsReceived", R"({"commandMessage":"systemExtensionLogs"})");
  // The count stays at the three bundles from before, while pending drops back to 0, so a reply
  // lacking logs cannot leave its request waiting to take a later reply.
  EXPECT_EQ(extension_logs_.size(), 3u);
  EXPECT_EQ(windows_->logReplies().pending(), 0u);
}

}  // namespace
}  // namespace brevanto_test
