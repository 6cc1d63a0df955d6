/*
 * Starts an engine on test folders and checks what its start leaves behind: the order of its log
 * lines, its signal connections, a repaired setting and the saves it has queued. The factory
 * passes real components to the engine and keeps pointers to them, through which the tests reach
 * their signals. Deferred saves are observed as messages waiting on the database thread; looking
 * at them also removes them, so every look begins a new count. Messages for the main thread wait
 * until a test processes them, which lets it check the state before and after.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/brevantosettings.h"
#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "base/message_ids.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor_harness.h"
#include "app/packetpath/packet_handler.h"
#include "app/service/server_request.h"
#include "app/service/service_test_support.h"
#include "settings/settings.h"
#include "app/usage/brevanto_db.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "speedtest/speedtest.h"
#include "rtc_base/time_utils.h"
#include "support/scope_exit.h"
#include "support/wait_until.h"
#include "tests/support/log_capture.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/network_stats.h"

namespace brevanto {
namespace {

using brevanto_test::IndexOf;
using brevanto_test::LogCapture;

// Keeps hold of the components it hands the engine, so that the test can look at their
// signals after Initialize.
class KeepingFactory : public brevanto_test::QuietEngineFactory {
 public:
  // Calls the base of the quiet factory directly, so whatever the quiet one would put in its place
  // is passed over. The handler is shared, and the factory's copy keeps it alive alongside the
  // engine's.
  std::shared_ptr<PacketHandler> CreatePacketHandler() override {
    packet_handler = EngineComponentFactory::CreatePacketHandler();
    return packet_handler;
  }
  std::unique_ptr<ServerRequest> CreateServerRequest() override {
    auto created = EngineComponentFactory::CreateServerRequest();
    // The plain pointer has to be taken before the return gives ownership away. It is good only as
    // long as the engine keeps the component.
    server_request = created.get();
    return created;
  }
  std::shared_ptr<Speedtest> CreateSpeedtest() override {
    speedtest = EngineComponentFactory::CreateSpeedtest();
    return speedtest;
  }
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread* thread,
                                                                         uint16_t port) override {
    // Ownership goes to the engine as with the service client, so the pointer kept here must not
    // be used once the engine is gone.
    auto created = EngineComponentFactory::CreateShareController(thread, port);
    share_controller = created.get();
    return created;
  }

  std::shared_ptr<PacketHandler> packet_handler;
  // Null until the engine has asked the factory for the component, so tests read it only after
  // Start.
  ServerRequest* server_request = nullptr;
  std::shared_ptr<Speedtest> speedtest;
  networksharing::ShareController* share_controller = nullptr;
};

// The ids of the engine's deferred saves pending on "db", taken off its queue.
std::vector<uint32_t> TakePendingSaves(Brevanto* engine) {
  std::vector<uint32_t> pending;
  // The result follows the order of this list, not the order in which the saves were queued, so
  // the tests can compare it with a fixed vector.
  for (uint32_t id : {MSG_SAVE_SETTINGS, MSG_SAVE_PERSISTENT_SETTINGS, MSG_SAVE_PERSISTENT_SETTINGS_SOON}) {
    rtc::MessageList removed;
    // Passing a list moves the matching messages into it, delayed ones included. Only those
    // addressed to this engine with this id are taken; other work on the thread stays queued.
    BrevantoDb::_instance.load()->thread()->Clear(engine, id, &removed);
    // An id is listed once however many messages it had, so the result tells which kinds of save
    // were pending and not how many.
    if (!removed.empty()) pending.push_back(id);
  }
  return pending;
}

// A record that asks the settings store to save when the engine releases it, which happens
// inside the handling of its message.
class SaveOnRelease : public rtc::MessageData {
 public:
  // Runs when the message's data is deleted. The argument asks for a deferred save, which is what
  // leaves a trace on the database thread's queue.
  ~SaveOnRelease() override { settings::Instance()->save(false); }
};

// Members are destroyed in reverse order, so the engine goes first, while the log capture, the
// factory, the main thread and the folders it uses still exist. Keep engine_ last.
class EngineInitTest : public ::testing::Test {
 protected:
  void Start(bool app_reopen) {
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 0, 0, &factory_);
    // Set between construction and Initialize, so that code looking the engine up during its start
    // finds this one.
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(app_reopen);
  }

  brevanto_test::EngineTestFolders folders_;
  // Before the factory: the components it keeps are bound to the main thread.
  rtc::AutoThread main_;
  KeepingFactory factory_;
  LogCapture log_{rtc::LS_INFO};
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(EngineInitTest, InitialisesInOrderAndWiresEverySignal) {
  Start(false);
  EXPECT_TRUE(engine_->IsInitialized());

  const std::vector<std::string> lines = log_.Lines();
  const int main_thread = IndexOf(lines, "Main thread is 0x");
  const int version = IndexOf(lines, "Initializing Brevanto v17.2.1.4121");
  const int event_log = IndexOf(lines, "Opening event log file");
  const int stealth = IndexOf(lines, "STEALTH: IP Leak Protection at startup = false");
  // Only the first index is compared with zero. Each later line must come after the one before it,
  // so a missing line, with its negative index, fails as well.
  EXPECT_GE(main_thread, 0);
  EXPECT_GT(version, main_thread);
  EXPECT_GT(event_log, version);
  EXPECT_GT(stealth, event_log);
  EXPECT_FALSE(log_.Contains("app reopen"));
  EXPECT_FALSE(log_.Contains("Initializing AppMonitor")) << "the watchdog starts once the loop runs";
  // Handles what the start posted to the main thread and returns without waiting for more. The
  // watchdog's line is looked for on both sides of this call to show that it comes from the queue.
  main_.ProcessMessages(0);
  EXPECT_TRUE(log_.Contains("Initializing AppMonitor"));

  EXPECT_STREQ(getUserAgent(), "Brevanto/17.2.1.4121 (iOS)");
  BrevantoTransportChannel* channel = engine_->GetTransportChannel().get();
  EXPECT_EQ(channel->GetIceRole(), cricket::ICEROLE_CONTROLLED);
  ASSERT_NE(Location::Instance, nullptr);

  BrevantoNetworkManager* network = channel->GetNetworkManager();
  ServerRequest* service = factory_.server_request;
  auto proxy = proxyproto::ProxyController::GetInstance(false);
  ASSERT_NE(proxy, nullptr);
  // The signals compare their receivers as pointers to this base, so the engine is converted once
  // here and the same address is used for the whole table.
  auto* engine = static_cast<sigslot::has_slots_interface*>(engine_.get());
  // The connections are read while the table is being built, after the start and its queued
  // messages. Each name is there only to tell which signal failed.
  const std::vector<std::pair<const char*, bool>> wired = {
      {"sharing tunnel opened", factory_.share_controller->SignalNetworkSharingClientTunnelOpened.is_connected(engine)},
      {"sharing tunnel closed", factory_.share_controller->SignalNetworkSharingClientTunnelClosed.is_connected(engine)},
      {"application blocker watch-list hit",
       packetfiltering::AppBlocker::Instance->SignalLPDomainWatchlistHit.is_connected(engine)},
      {"channel state", channel->SignalStateChange.is_connected(engine)},
      {"channel stats", channel->SignalConnectionStatsUpdated.is_connected(engine)},
      {"channel disconnect message", channel->SignalDisconnectMessage.is_connected(engine)},
      {"tunnel state", channel->SignalTunnelStateChanged.is_connected(engine)},
      {"over limit", channel->SignalOverlimit.is_connected(engine)},
      {"mtu", channel->SignalMtuChanged.is_connected(engine)},
      {"adapter over limit", network->SignalNetworkOverlimitChanged.is_connected(engine)},
      {"adapters changed", network->SignalNetworksChanged.is_connected(engine)},
      {"adapter stats", network->SignalNetworkStatsChanged.is_connected(engine)},
      {"network stat results", network->GetNetworkStatsManager()->SignalStatResults.is_connected(engine)},
      {"usage", channel->SignalUsageUpdated.is_connected(engine)},
      {"log stats", channel->SignalLogStats.is_connected(engine)},
      {"share peer sleeping", network->SignalShareNetworkSleeping.is_connected(engine)},
      {"dns stuck", factory_.packet_handler->SignalDnsStuck.is_connected(engine)},
      {"directory", service->SignalDirectoryList.is_connected(engine)},
      {"user object", service->SignalUserObjectData.is_connected(engine)},
      {"product object", service->SignalBrevantoObjectData.is_connected(engine)},
      {"login error", service->SignalLoginError.is_connected(engine)},
      {"login success", service->SignalLoginSuccess.is_connected(engine)},
      {"allocating", service->SignalServerAllocating.is_connected(engine)},
      {"allocated", service->SignalServerAllocated.is_connected(engine)},
      {"allocation error", service->SignalServerAllocationError.is_connected(engine)},
      {"account delete", service->SignalAccountDeleteResult.is_connected(engine)},
      {"directory url", service->SignalSuccessfulDirectoryURL.is_connected(engine)},
      {"team settings", service->SignalTeamSettings.is_connected(engine)},
      {"vendor settings", service->SignalVendorRemoteSettings.is_connected(engine)},
      {"suppressed messages", service->SignalUserSuppressedMessageResult.is_connected(engine)},
      {"account check", service->SignalAccountCheckResult.is_connected(engine)},
      {"account create", service->SignalAccountCreateResult.is_connected(engine)},
      {"activation code", service->SignalActivationCodeResult.is_connected(engine)},
      {"directory location", service->SignalDirectoryLocation.is_connected(engine)},
      {"net stat reported", service->SignalUlpNetStatSuccess.is_connected(engine)},
      {"geoip", service->SignalGeoipComplete.is_connected(engine)},
      {"dynamic connection data", service->SignalDynamicConnectionDataComplete.is_connected(engine)},
      {"captivity", service->SignalCaptivityResults.is_connected(engine)},
      {"forced nag", service->SignalForcedNag.is_connected(engine)},
      {"request active", service->SignalServerRequestActive.is_connected(engine)},
      {"bypass list", service->SignalRemoteBypassList.is_connected(engine)},
      {"feature flags", service->SignalFeatureFlagsResult.is_connected(engine)},
      {"log report", service->SignalLogReportResult.is_connected(engine)},
      {"speed test result", factory_.speedtest->SignalTestResult.is_connected(engine)},
      {"speed test error", factory_.speedtest->SignalTestError.is_connected(engine)},
      {"user location", Location::Instance->SignalUserLocation.is_connected(engine)},
      {"geoip wanted", Location::Instance->SignalGeoipRequest.is_connected(engine)},
      {"settings saved", settings::Instance()->SignalSavedSettings.is_connected(engine)},
      {"proxy state", proxy->SignalStateChange.is_connected(engine)},
      {"proxy network", proxy->SignalNetworkChange.is_connected(engine)},
      {"proxy stats", proxy->SignalNewStatsAvailable.is_connected(engine)},
  };
  // An expectation, not an assertion, so that one run names every signal left unconnected.
  for (const auto& [signal, connected] : wired) EXPECT_TRUE(connected) << signal;
}

TEST_F(EngineInitTest, AnAppReopenSkipsTheStartupConnect) {
  Start(true);
  EXPECT_TRUE(log_.Contains("app reopen, not a startup: skipping startup connect"));
}

TEST_F(EngineInitTest, AnUploadListThatIsNoArrayBecomesAnEmptyOneAndIsSaved) {
  settings* store = settings::Instance();
  {
    // No engine exists yet, so this write cannot queue a save on it; the ones found at the end
    // come from the start. The braces give the lock back before the engine is started.
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::EVENT_LOG_SETTINGS][brevantosettings::EVENT_LOG_SUCCESSFUL_UPLOADS] = "junk";
  }
  Start(false);
  const Json::Value uploads =
      store->groupMember(brevantosettings::EVENT_LOG_SETTINGS, brevantosettings::EVENT_LOG_SUCCESSFUL_UPLOADS);
  // A null value counts as empty too, so the array check is needed to tell a repaired list from a
  // missing one.
  EXPECT_TRUE(uploads.isArray() && uploads.empty()) << uploads.toStyledString();
  EXPECT_EQ(TakePendingSaves(engine_.get()), (std::vector<uint32_t>{MSG_SAVE_SETTINGS, MSG_SAVE_PERSISTENT_SETTINGS}));
}

TEST_F(EngineInitTest, SavesAreDeferredByWhoMadeTheChange) {
  Start(false);
  settings* store = settings::Instance();
  // Drops what the start itself queued, so that the next look shows only the saves asked for
  // below.
  TakePendingSaves(engine_.get());

  EXPECT_TRUE(store->save(false));
  EXPECT_TRUE(store->save(false)) << "a second change restarts the timers";
  EXPECT_EQ(TakePendingSaves(engine_.get()), (std::vector<uint32_t>{MSG_SAVE_SETTINGS, MSG_SAVE_PERSISTENT_SETTINGS}))
      << "an internal change: the persistent copy follows in 10 minutes";

  // What the start queued (new adapters get their default priorities, an internal change)
  // is handled first.
  main_.ProcessMessages(0);
  // Handling the start's messages can queue saves again, hence the second clearing.
  TakePendingSaves(engine_.get());
  // Posting through the API's route is what marks the change as the user's. The data asks for its
  // save as it is released, still within the handling, so the sooner persistent save is expected
  // in place of the later one.
  PostToMainFromApi(MSG_RESERVED_563, std::make_unique<SaveOnRelease>());
  main_.ProcessMessages(0);
  EXPECT_EQ(TakePendingSaves(engine_.get()),
            (std::vector<uint32_t>{MSG_SAVE_SETTINGS, MSG_SAVE_PERSISTENT_SETTINGS_SOON}))
      << "a change through the local API: the persistent copy follows soon";

  // Puts deferred saves on the queue first; without them the empty result below would prove
  // nothing.
  EXPECT_TRUE(store->save(false));
  store->save(true);
  EXPECT_TRUE(TakePendingSaves(engine_.get()).empty()) << "a save now cancels the deferred ones";
}

// Changes that keep coming, each before the last one's save is due, still reach the file:
// the first of them waits at most the save's delay, however many follow, so a start's
// settings are on disk within 3 s.
TEST_F(EngineInitTest, ASteadyStreamOfChangesIsStillSaved) {
  // From here the library's time moves only when the test advances it, so the saves' delays are
  // counted in steps and not in real waiting. It is set up before the engine so that the start
  // uses it too.
  rtc::ScopedFakeClock clock;
  // The file is enciphered with the device key.
  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  // The key folder outlives the test, so the guard resets it even when an assertion ends the test
  // early.
  brevanto_test::ScopeExit forget_key{[] { setCryptoKeyFolder(""); }};
  Start(false);
  main_.ProcessMessages(0);
  // Removes the start's own saves, so that the first change in the loop is the one whose delay
  // begins.
  TakePendingSaves(engine_.get());
  settings* store = settings::Instance();
  const std::string file = folders_.dir().File("settings.txt");
  // The step is far shorter than the delay, so a timer that each change restarted in full would
  // never run out within the loop.
  constexpr int64_t kStepMs = 20;
  constexpr int64_t kSaveDelayMs = 3000;
  const int64_t first = rtc::TimeMillis();
  int changes = 0;
  // Both ends count: 3000 / 20 gives 150 steps, so there are 151 changes, at 0, 20 and so on up to
  // 3000 ms, and the clock ends at 3020 ms, just past the first change's deadline.
  while (rtc::TimeMillis() - first <= kSaveDelayMs) {
    {
      // Held for the write alone and released before the save is asked for.
      rtc::CritScope lock(&store->_lock);
      (*store)[Json::StaticString("steady_change")] = ++changes;
    }
    store->save(false);
    clock.AdvanceTimeMillis(kStepMs);
  }
  // The database thread writes the file in real time, so this polls every 50 ms for up to 10 s.
  // The fake clock stands still meanwhile, so a save not yet due at the end of the loop would not
  // become due here. Any whole number will do, since the save may have caught any of the changes.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return store->read(file)["steady_change"].isInt(); },
                                       std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << changes << " changes, " << kStepMs << " ms apart";
}

}  // namespace
}  // namespace brevanto
