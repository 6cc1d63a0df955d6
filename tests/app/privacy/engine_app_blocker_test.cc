// The engine's side of the packet classifier: recent applications on request (580), block
// reports with and without the delayed disconnect, and watch-list hits.

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/hostbridge/notices.h"
#include "app/packetpath/appmonitor.h"
#include "base/message_ids.h"
#include "foundation/notification_center.h"
#include "packetfiltering/application_blocker.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

// Runs a real engine on a fake clock with one API queue, so a test can post a message, move time
// forward and read back the events. The engine runs on the test's own thread: nothing posted to
// "main" is handled until a test calls main_.ProcessMessages.
class EngineAppBlockerTest : public ::testing::Test {
 protected:
  EngineAppBlockerTest() {
    // The fake clock's jumps must not look like a stuck main thread to the self-check.
    monitor_.SetAbortsEnabled(false);
    // The protocol and its queue come up before the engine is initialized, so events sent during
    // start-up already have a queue to land in.
    WebsocketEventProtocol::initialize();
    queue_ = WebsocketEventProtocol::setupQueue();
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    // The engine is built directly here, so the static pointer has to be set by hand before
    // Initialize runs.
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
    main_.ProcessMessages(0);
    // Start-up events are popped and dropped, so the first count in a test covers what that test
    // caused.
    Events();
  }
  ~EngineAppBlockerTest() override {
    // The engine deletes the monitor it finds; this one is the test's own.
    AppMonitor::pInstance_.store(nullptr);
    // The engine goes while the event protocol is still up. The reverse order would leave it
    // running without its queue during teardown.
    engine_.reset();
    WebsocketEventProtocol::cleanup();
  }

  // The events sent so far with the name `name`, oldest first.
  std::vector<std::string> Events(const std::string& name = "") {
    // Every call empties the queue, and events with another name are lost. A test that needs two
    // names from one step cannot ask for them in two calls.
    std::vector<std::string> events;
    for (std::string event; !(event = WebsocketEventProtocol::popEvent(queue_)).empty();) {
      // The closing quote is part of the match, so a name that merely begins with the wanted one
      // is not taken. An empty name collects nothing and just drains the queue.
      if (!name.empty() && event.rfind("[\"" + name + "\"", 0) == 0) events.push_back(event);
    }
    return events;
  }

  brevanto_test::EngineTestFolders folders_;
  brevanto_test::QuietEngineFactory factory_;
  // Declared ahead of the message thread and the engine, so both see fake time from their first
  // moment until they are gone.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
  // Events are sent only while a monitor exists.
  AppMonitor monitor_;
  uint8_t queue_ = 0;
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(EngineAppBlockerTest, RecentApplicationsOnRequest) {
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  ASSERT_NE(blocker, nullptr);
  // Twelve records are more than the ten reported by default, so a reply of ten shows the limit at
  // work and not simply the whole list.
  for (int i = 0; i < 12; ++i) {
    Json::Value record(Json::objectValue);
    record["name"] = "/usr/bin/app" + std::to_string(i);
    blocker->recordRecentApp(record);
  }
  struct Case {
    const char* what;
    const char* request;  // null: no record
    size_t apps;
  };
  // Just a positive number is taken as the count. The text "3", zero, -2 and a bare array all fall
  // back to ten, the same as no record.
  for (const Case& c : std::vector<Case>{{"no record", nullptr, 10},
                                         {"a count", R"({"count":3})", 3},
                                         {"a count given as text", R"({"count":"3"})", 10},
                                         {"a count of zero", R"({"count":0})", 10},
                                         {"a negative count", R"({"count":-2})", 10},
                                         {"a request that is no object", "[3]", 10}}) {
    // Stays null for the first case, so the handler is also run with a message that carries no
    // data.
    std::unique_ptr<rtc::MessageData> data;
    if (c.request) {
      Json::Value request;
      Json::Reader().parse(c.request, request);
      data = std::make_unique<JsonResultMsgData>(request);
    }
    PostToMain(MSG_REQUEST_RECENT_APPS, std::move(data));
    main_.ProcessMessages(0);
    const std::vector<std::string> events = Events("report_recent_apps");
    // An assertion, because events[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(events.size(), 1u) << c.what;
    Json::Value event;
    Json::Reader().parse(events[0], event);
    // An event is an array of name and payload, which is why the applications are looked up in
    // element 1.
    EXPECT_EQ(event[1]["apps"].size(), c.apps) << c.what;
  }
}

TEST_F(EngineAppBlockerTest, BlockReportsNoticesAndTheDelayedDisconnect) {
  std::vector<std::string> notices;
  // The observer writes into the local vector by reference, so it must be removed before the test
  // returns. The checks in between are all EXPECT, which do not return early and skip the removal.
  const uint64_t token = foundation::NotificationCenter::Default().AddObserver(
      kRemoteNotification, [&](const std::string&, const std::string& object) { notices.push_back(object); });
  Json::Value details(Json::objectValue);
  details["name"] = "/usr/bin/torrent";
  // The flags are wasDynamic and then forceDisconnect, as the payload compared below shows.
  engine_->NotifyAppBlock(details, true, false);
  main_.ProcessMessages(0);  // the report is handled on "main"
  EXPECT_EQ(Events("report_torrent_use"),
            std::vector<std::string>{
                "[\"report_torrent_use\",{\"appDetails\":{\"name\":\"/usr/bin/torrent\"},\"forceDisconnect\":false,"
                "\"wasDynamic\":true}]\n"});
  // 121 seconds is past the two-minute delay, so a disconnect wrongly queued by the first report
  // would have shown up by now.
  clock_.AdvanceTimeMillis(121000);
  main_.ProcessMessages(0);
  EXPECT_FALSE(log_.Contains("Got a delayed torrent disconnect message")) << "no disconnect without forceDisconnect";

  engine_->NotifyAppBlock(details, false, true);
  main_.ProcessMessages(0);
  EXPECT_EQ(Events("report_torrent_use").size(), 1u);
  // 119000 ms and then 1000 ms bring the clock to exactly 120000 ms after the report: no
  // disconnect one second early, and one on the mark.
  clock_.AdvanceTimeMillis(119000);
  main_.ProcessMessages(0);
  EXPECT_FALSE(log_.Contains("Got a delayed torrent disconnect message"));
  clock_.AdvanceTimeMillis(1000);
  main_.ProcessMessages(0);
  EXPECT_TRUE(log_.Contains("Got a delayed torrent disconnect message")) << "two minutes later";

  foundation::NotificationCenter::Default().RemoveObserver(token);
  const std::string notice =
      R"({"message":"BitTorrent and other Peer2Peer protocols are not allowed on this server. Learn more...",)"
      R"("type":""})";
  // Both reports give the same notice, although the first asked for no disconnect: the notice does
  // not depend on forceDisconnect.
  EXPECT_EQ(notices, (std::vector<std::string>{notice, notice})) << "one user notice per block report";
}

TEST_F(EngineAppBlockerTest, WatchlistHitsReachTheApi) {
  // No message loop is run before the check, so the event has to be in the queue by the time this
  // call returns.
  packetfiltering::AppBlocker::Instance->debounceSignalLPDomainWatchlistHit("Video");
  EXPECT_EQ(Events("report_localproxy_domainwatchlist_hit"),
            std::vector<std::string>{"[\"report_localproxy_domainwatchlist_hit\",{\"title\":\"Video\"}]\n"});
}

}  // namespace
}  // namespace brevanto
