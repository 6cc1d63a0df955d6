// The facade's fan-out, driven through the command handler's event registry: for each event
// text the cached record, the combined delegate's and the slots' calls in order, and the
// notifications with their objects.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hostbridge/notices.h"
#include "clientsdk/facade/facade_fixture.h"
#include "platform/inbox.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Also notes what the facade holds as the last disconnect reason when the first disconnect
// delegate is called.
class DisconnectPeek : public FacadeRecorder {
 public:
  DisconnectPeek(std::vector<std::string>* journal, std::weak_ptr<Brevanto>* facade)
      : FacadeRecorder("slot", journal), journal_(journal), facade_(facade) {}
  void disconnectEventDidUpdate(DisconnectReason reason) override {
    FacadeRecorder::disconnectEventDidUpdate(reason);
    const std::shared_ptr<Brevanto> facade = facade_->lock();
    journal_->push_back(std::string("cached ") +
                        (facade && facade->lastDisconnectReason()
                             ? std::string(brevanto::disconnectReasonText(*facade->lastDisconnectReason()))
                             : "nil"));
  }

 private:
  std::vector<std::string>* const journal_;
  std::weak_ptr<Brevanto>* const facade_;
};

struct Row {
  std::string label;
  std::vector<std::string> texts;
  std::vector<std::string> journal;
  std::function<void(const Brevanto&)> check;
  // Log lines and how often each must appear.
  std::vector<std::pair<std::string, size_t>> logs;
};

class FacadeFanOutTest : public FacadeFixture {
 protected:
  void SetUp() override {
    FacadeFixture::SetUp();
    socket_ = MakeSocket(probe_.Silent());
    MakeHandler();
    handler_->registerCallBacks("test_barrier", [this](const std::string&, const Json::Value&) { barriers_.Add(1); });
  }

  // A new facade with recorders in every place.
  void Fresh() {
    if (facade_) OnLoop([this] { return facade_.reset(), 0; });
    MakeFacade();
    weak_facade_ = facade_;
    OnLoop([this] {
      slots_ = std::make_shared<DisconnectPeek>(&journal_, &weak_facade_);
      sdk_ = std::make_shared<FacadeRecorder>("sdk", &journal_);
      sbi_ = std::make_shared<FacadeRecorder>("sbi", &journal_);
      SetEverySlot(*facade_, slots_);
      facade_->delegate = sdk_;
      facade_->sbiDelegate = sbi_;
      journal_.clear();
      return 0;
    });
    ClearLogs();
  }

  // Hands the texts to the handler and returns once the main loop has run what they caused.
  void Deliver(const std::vector<std::string>& texts) {
    const size_t seen = barriers_.Size();
    for (const std::string& text : texts) handler_->messageReceived(text);
    handler_->messageReceived(R"(["test_barrier",{}])");
    ASSERT_TRUE(barriers_.WaitFor(seen + 1));
    Flush();
  }

  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      Fresh();
      Deliver(row.texts);
      EXPECT_EQ(OnLoop([this] { return journal_; }), row.journal);
      if (row.check) OnLoop([&] { return row.check(*facade_), 0; });
      for (const auto& [line, count] : row.logs) EXPECT_EQ(LogCount(line), count) << line;
    }
  }

  Inbox<int> barriers_;
  std::weak_ptr<Brevanto> weak_facade_;
  std::shared_ptr<FacadeRecorder> slots_;
  std::shared_ptr<FacadeRecorder> sdk_;
  std::shared_ptr<FacadeRecorder> sbi_;
};

TEST_F(FacadeFanOutTest, StateAndCachedRecords) {
  const std::string state2 = R"(["report_current_state",{"state":2}])";
  RunRows({
      {"a repeated state logs once but is handed on twice",
       {state2, state2},
       {R"(post rawStateDidUpdate {"state":2})", "sdk.stateDidUpdate 2", "slot.stateDidUpdate 2",
        R"(post stateDidUpdate {"state":2})", R"(post rawStateDidUpdate {"state":2})", "sdk.stateDidUpdate 2",
        "slot.stateDidUpdate 2", R"(post stateDidUpdate {"state":2})"},
       [](const Brevanto& f) { EXPECT_EQ(f.state(), State::loggedIn); },
       {{"State did update, 2", 1}}},
      {"an undecodable state reaches only the raw notification",
       {R"(["report_current_state",{"state":42}])"},
       {R"(post rawStateDidUpdate {"state":42})"},
       [](const Brevanto& f) { EXPECT_FALSE(f.state()); }},
      {"accounting: cache, combined delegate, slot",
       {R"(["report_accounting_data",{"email":"a@b"}])"},
       {"sdk.accountingDataDidUpdate a@b", "slot.accountingDataDidUpdate a@b"},
       [](const Brevanto& f) { EXPECT_EQ(f.accountingData()->email, "a@b"); }},
      {"adapters",
       {R"(["report_networks",[{"guid":"a1"},{"guid":"a2"}]])"},
       {"sdk.adapterDataDidUpdate a1;a2;", "slot.adapterDataDidUpdate a1;a2;"},
       [](const Brevanto& f) { EXPECT_EQ(f.adapterData()->size(), 2u); }},
      {"connection statistics",
       {R"(["report_connection_stats",{"connections":[{"guid":"c1"}],"time":1}])"},
       {"sdk.connectionStatsDidUpdate 1", "slot.connectionStatsDidUpdate 1"},
       [](const Brevanto& f) { EXPECT_EQ(f.connectionStats()->size(), 1u); }},
      {"connection settings",
       {R"(["report_connection_settings",{"algorithm":"SP"}])"},
       {"sdk.settingsDidUpdate startUp", "slot.settingsDidUpdate startUp"},
       [](const Brevanto& f) { EXPECT_TRUE(f.settings()); }},
      {"version: cache and log, no delegate",
       {R"(["report_version_data",{"maj":1,"min":2,"bug":3,"build":4}])"},
       {},
       [](const Brevanto& f) { EXPECT_EQ(f.version(), (Version{1, 2, 3, 4})); },
       {{"Setting version maj 1 min 2 bug 3 build 4", 1}}},
      {"session statistics: object members only, periods by name",
       {R"(["report_session_stats",{"24":{},"abc":{},"720":5}])"},
       {"slot.sessionStatsPeriodDidUpdate " + std::to_string(static_cast<int>(PERIODS::PERIOD_DAY)) + ";" +
        std::to_string(static_cast<int>(PERIODS::PERIOD_CURRENT)) + ";"}},
      {"connected server: cache and its slot only",
       {R"(["report_connected_server",{"city":"ber"}])"},
       {"slot.serverInformationDidUpdate ber"},
       [](const Brevanto& f) { EXPECT_EQ(f.serverInformation()->city, "ber"); }},
      {"over limit: the first adapter of that id, once, through the combined delegate",
       {R"(["report_networks",[{"guid":"a1","limits":{"usage":5}},{"guid":"a1","limits":{"usage":9}}]])",
        R"(["report_network_overlimit",{"guid":"a1"}])", R"(["report_network_overlimit",{"guid":"zz"}])"},
       {"sdk.adapterDataDidUpdate a1;a1;", "slot.adapterDataDidUpdate a1;a1;", "sdk.networkOverLimitUpdated a1 5"}},
      {"over limit before any adapters: nothing",
       {R"(["report_network_overlimit",{"guid":"a1"}])"},
       {}},
      {"privacy: kill switch on, on demand off",
       {R"(["report_privacy_settings",{"killswitch":true,"ondemand":false}])"},
       {"slot.privacySettingsDidUpdate killswitch"},
       [](const Brevanto& f) { EXPECT_TRUE(f.privacySettings()->killswitch); },
       {{"Privacy updated - on demand true", 1}}},
      {"privacy: kill switch off, on demand on",
       {R"(["report_privacy_settings",{"killswitch":false,"ondemand":true}])"},
       {"slot.privacySettingsDidUpdate -"},
       nullptr,
       {{"Privacy updated - on demand false", 1}}},
      {"a disconnect reaches the reason's delegate, with the reason cached, then the event's",
       {R"(["report_disconnect_reason",{"disconnectReason":"USERINITIATED","sessionLength":4}])"},
       {"slot.disconnectEventDidUpdate USERINITIATED", "cached USERINITIATED", "slot.eventDidUpdate USERINITIATED"},
       [](const Brevanto& f) { EXPECT_EQ(f.lastDisconnectReason(), DisconnectReason::USERINITIATED); }},
      {"historical statistics reach no delegate",
       {R"(["report_historic_connection_stats",[{"time":1}]])"},
       {}},
  });
}

TEST_F(FacadeFanOutTest, PendingAttemptSetsAndClearsTheConnectFlag) {
  Fresh();
  struct Step {
    const char* text;
    bool pending;
  };
  for (const Step& step : std::vector<Step>{{R"(["report_current_state",{"state":4,"pendingAttempt":true}])", true},
                                            {R"(["report_current_state",{"state":4}])", true},
                                            {R"(["report_current_state",{"state":4,"pendingAttempt":"no"}])", true},
                                            {R"(["report_current_state",{"state":2,"pendingAttempt":false}])", false}}) {
    Deliver({step.text});
    EXPECT_EQ(OnLoop([this] { return facade_->hasConnectPending(); }), step.pending) << step.text;
  }
}

TEST_F(FacadeFanOutTest, PlainRelays) {
  RunRows({
      {"torrent use through the combined delegate",
       {R"(["report_torrent_use",{"forceDisconnect":true}])"},
       {"sdk.torrentInUse true"}},
      {"setting error", {R"(["report_settings_error",{"setting":"encrypted","type":11,"msg":"locked"}])"},
       {"slot.settingError encrypted|11|locked"}},
      {"streaming statistics", {R"(["report_streaming_stats",{"streams":[{},{}]}])"}, {"slot.streamingStatsDidUpdate 2"}},
      {"firewall: combined delegate, then slot",
       {R"(["report_firewall_settings",{}])"},
       {"sdk.firewallSettingsDidUpdate", "slot.firewallSettingsDidUpdate"}},
      {"watch-list hit", {R"(["report_localproxy_domainwatchlist_hit",{"title":"t"}])"},
       {"slot.domainWatchListDelegate t"}},
      {"vendor user data", {R"(["report_vendor_user_data",{"vendorUserData":"u"}])"}, {"slot.vendorUserDataDidUpdate u"}},
      {"vendor settings",
       {R"(["report_vendor_local_settings",{"b":1}])", R"(["report_vendor_remote_settings",{"a":1}])"},
       {R"(slot.localSettingsDidUpdate {"b":1})", R"(slot.remoteSettingsDidUpdate {"a":1})"}},
      {"local proxy settings", {R"(["report_localproxy_settings",{"domains":["p.example"]}])"},
       {"slot.localProxySettingsDelegateDidUpdate"}},
      {"directory settings", {R"(["report_directory_settings",{"domain":"d.example"}])"},
       {"slot.directoryDomainDidUpdate d.example"}},
      {"log settings", {R"(["report_log_settings",{"daemon":{}}])"}, {"slot.logSettingsDidUpdate"}},
      {"streaming settings", {R"(["report_streaming_settings",{"domains":["a.example"]}])"},
       {"slot.streamingSettingsDidUpdate"}},
      {"speed-test results", {R"(["report_speedtest_results",[{"city":"ber"},{}]])"}, {"slot.resultsDidUpdate 2"}},
      {"server settings",
       {R"(["report_server_settings",{"connect_to_best_method":"country","connect_country":"de|ber"}])"},
       {"slot.serverSettingsDidUpdate"}},
      {"traffic rules", {R"(["report_traffic_rules",[{"id":"r1"},{"id":"r2"}]])"}, {"slot.trafficRulesDidUpdate 2"}},
      {"ISP actions", {R"(["report_isp_actions",{"guid":"g2","actions":[{"id":"reboot"}]}])"},
       {"slot.ispActionsDidUpdate g2 1"}},
      {"captive networks", {R"(["report_captive_networks",{"networks":["a","b"]}])"}, {"slot.cpNetworksDidUpdate a;b;"}},
      {"login error", {R"(["report_login_error",{"type":3,"msg":"bad"}])"}, {"slot.loginErrorDidUpdate bad"}},
      {"log result", {R"(["report_log_result",{"type":2,"msg":"server down"}])"}, {"slot.resultReported server down"}},
      {"safe browsing, each to its requirement",
       {R"(["report_safe_browsing_settings",{"s":1}])", R"(["report_safe_browsing_stats",{"s":2}])",
        R"(["report_safe_browsing_lookup_error",{"s":3}])", R"(["report_safe_browsing_connect_error",{"s":4}])",
        R"(["report_safe_browsing_block",{"s":5}])", R"(["request_safe_browsing_refresh_token",{"s":6}])",
        R"(["report_msg_from_safebrowsing",{"s":7}])"},
       {R"(sbi.safeBrowsingSettingsDidUpdate {"s":1})", R"(sbi.safeBrowsingSettingsStatsDidUpdate {"s":2})",
        R"(sbi.safeBrowsingLookupErrorReported {"s":3})", R"(sbi.safeBrowsingConnectErrorReported {"s":4})",
        R"(sbi.safeBrowsingBlockReported {"s":5})", "sbi.requestedSafeBrowsingTokenRefresh",
        R"(sbi.safeBrowsingMessageReported {"s":7})"}},
  });
}

// The external tests' start and cancel are called directly: through the registry they would
// leave the process's one external-test runner made for the rest of the program.
TEST_F(FacadeFanOutTest, ExternalTestStartAndCancel) {
  Fresh();
  OnLoop([this] {
    facade_->performanceTestDidStart();
    facade_->performanceTestDidCancel();
    return 0;
  });
  EXPECT_EQ(OnLoop([this] { return journal_; }),
            (std::vector<std::string>{"slot.performanceTestDidStart", "slot.performanceTestDidCancel"}));
}

TEST_F(FacadeFanOutTest, NetworkSharing) {
  RunRows({
      {"pair request and new peer; a missing display name is empty",
       {R"(["report_networkshare_auth_request",{"uuid":"u2"}])",
        R"(["report_networksharing_new_peer_available",{"uuid":"u1","display_name":"Ann"}])"},
       {"slot.networkSharePairRequest u2|", "slot.networkShareNewPeerAvailable u1|Ann"}},
      {"shares, settings and discovery",
       {R"(["report_networksharing_sharesavailable",[{},{}]])", R"(["report_networksharing_settings",{}])",
        R"(["report_networksharing_discovery",{}])"},
       {"slot.networkShareAvailable 2", "slot.networkShareSettingsUpdated", "slot.networkShareDiscoveryUpdated"}},
      {"peer status: host, authenticated, an unknown tunnel status is inactive; a missing role is client",
       {R"(["report_networksharing_peer_status_change",{"peer_role":"host","peerStatus":2,"tunnelStatus":12,"uuid":"u3"}])",
        R"(["report_networksharing_peer_status_change",{"peerStatus":1,"tunnelStatus":7,"type":5,"msg":"m"}])",
        R"(["report_networksharing_peer_status_change",{"peer_role":"host","peerStatus":"2","type":"x"}])"},
       {"slot.networkSharePeerStatusChange host|u3|2|0|0|", "slot.networkSharePeerStatusChange client||1|7|5|m",
        "slot.networkSharePeerStatusChange host||0|0|0|"}},
  });
}

TEST_F(FacadeFanOutTest, ReadinessSetsTheFlagAndPostsOnce) {
  Fresh();
  EXPECT_FALSE(facade_->daemonMessagingIsReady());
  center_.Post(brevanto::kDaemonReadyNotification);
  ASSERT_TRUE(WaitUntil([&] { return facade_->daemonMessagingIsReady(); }));
  Flush();
  EXPECT_EQ(OnLoop([this] { return journal_; }), std::vector<std::string>{"post readyDaemon"});
}

TEST_F(FacadeFanOutTest, SlotsWhoseObjectsAreGoneAreSkipped) {
  Fresh();
  OnLoop([this] {
    facade_->delegate.reset();
    slots_.reset();
    return 0;
  });
  Deliver({R"(["report_current_state",{"state":2}])", R"(["report_accounting_data",{"email":"a@b"}])",
           R"(["report_networksharing_settings",{}])"});
  EXPECT_EQ(OnLoop([this] { return journal_; }),
            (std::vector<std::string>{R"(post rawStateDidUpdate {"state":2})", R"(post stateDidUpdate {"state":2})"}));
  EXPECT_EQ(OnLoop([this] { return facade_->accountingData()->email; }), "a@b");
}

TEST_F(FacadeFanOutTest, UpdateCompletesOnceFromTheFirstSettingsOrStatistics) {
  Fresh();
  std::vector<std::string> calls;  // main loop only
  OnLoop([&] {
    facade_->update([&](std::optional<bool> updated) { calls.push_back("first " + std::to_string(updated.value_or(false))); });
    facade_->update([&](std::optional<bool> updated) { calls.push_back("second " + std::to_string(*updated)); });
    return 0;
  });
  Deliver({R"(["report_connection_stats",{"connections":[],"time":1}])",
           R"(["report_connection_settings",{"algorithm":"SP"}])"});
  EXPECT_EQ(OnLoop([&] { return calls; }), std::vector<std::string>{"second 1"});
  OnLoop([&] {
    facade_->update([&](std::optional<bool> updated) { calls.push_back("third " + std::to_string(*updated)); });
    return 0;
  });
  Deliver({R"(["report_connection_settings",{"algorithm":"SP"}])", R"(["report_connection_settings",{}])"});
  EXPECT_EQ(OnLoop([&] { return calls; }), (std::vector<std::string>{"second 1", "third 1"}));
}

}  // namespace
}  // namespace brevanto_test
