// The engine's side of the transport channel's and the adapter manager's signals, the tunnel
// MTU rule, the connection flags and the power state.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "base/message_ids.h"
#include "base/packet.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"
#include "tun/tun_manager.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
namespace keys = brevantosettings;

class ChannelEventsTest : public brevanto_test::SignInFixture {
 protected:
  ChannelEventsTest() { peer().shouldAutoConnect() = false; }
  void Enter(UserState state) {
    engine().UpdateCurrentState(state);
    for (uint32_t id : {MSG_AUTO_CONNECT, MSG_REQUEST_USER_LOCATION, MSG_NOTIFY_KILLSWITCH}) {
      Brevanto::ClearFromMain(nullptr, id);
    }
    Run(1);
    Events();
  }
};

TEST_F(ChannelEventsTest, TheTunnelMtuIsTheGivenOneTheDefaultOrTheJumboOne) {
  struct Case {
    unsigned long mtu;
    const char* jumbo;      // "connection_settings" member, null when absent
    uint64_t datagram_mtu;  // the channel's datagram connections' MTU, 0 when none writes
    int expected;
  };
  const int jumbo = static_cast<int>(Packet::JUMBO_MTU);
  const std::vector<Case> cases = {
      {0, nullptr, 0, 1280},  {1400, nullptr, 0, 1400}, {0, "false", 0, 1280},    {1400, "false", 0, 1400},
      {0, "true", 0, jumbo},  {1400, "true", 0, jumbo}, {1400, "\"true\"", 0, 1400},
      // Jumbo packets on datagrams would leave in fragments: the device takes the datagrams'
      // MTU, also before it was announced (the attach applies 0), and never less than 1280.
      {1300, "true", 1300, 1300}, {0, "true", 1300, 1300}, {1263, "true", 1263, jumbo},
      {1300, "false", 1300, 1300}, {0, nullptr, 1300, 1280},
  };
  for (const Case& c : cases) {
    Store(keys::CONNECTION_SETTINGS, c.jumbo ? std::string("{\"jumbo_packets\": ") + c.jumbo + "}" : "{}");
    channel().script_datagram_mtu = c.datagram_mtu;
    engine().GetTunManager()->AdjustMtu(1);
    engine().applyMtu(c.mtu);
    EXPECT_EQ(engine().GetTunManager()->GetCurrentMtu(), c.expected)
        << c.mtu << " jumbo " << (c.jumbo ? c.jumbo : "-") << " datagrams " << c.datagram_mtu;
  }
  // The path MTU signal takes the same rule.
  channel().script_datagram_mtu.reset();
  Store(keys::CONNECTION_SETTINGS, "{}");
  channel().SignalMtuChanged(1350);
  EXPECT_EQ(engine().GetTunManager()->GetCurrentMtu(), 1350);
  Store(keys::CONNECTION_SETTINGS, "{\"jumbo_packets\": true}");
  channel().script_datagram_mtu = 1350;
  channel().SignalMtuChanged(1350);
  EXPECT_EQ(engine().GetTunManager()->GetCurrentMtu(), 1350);
}

TEST_F(ChannelEventsTest, ChannelStateChangesConnectWaitOrKeepTheOverlimitTunnel) {
  // No connection and no limit: wait for the connection, watched by the start timeout.
  Enter(AUTO_CONNECTING);
  channel().script_connections = false;
  channel().script_overlimit = false;
  sign_in().OnTransportChannelStateChange();
  EXPECT_EQ(engine().GetUserState(), CONNECTING);
  EXPECT_TRUE(Pending(MSG_SESSION_START_TIMEOUT));
  Run(19990);
  EXPECT_EQ(engine().GetUserState(), CONNECTING);
  Brevanto::ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);

  // While disconnecting the state stays.
  Enter(DISCONNECTING);
  sign_in().OnTransportChannelStateChange();
  EXPECT_EQ(engine().GetUserState(), DISCONNECTING);
  Brevanto::ClearFromMain(nullptr, MSG_SESSION_START_TIMEOUT);

  // Over the limit with no connection: keep the channel.
  Enter(CONNECTED);
  channel().script_overlimit = true;
  sign_in().OnTransportChannelStateChange();
  EXPECT_EQ(engine().GetUserState(), OVERLIMIT);
  EXPECT_FALSE(Pending(MSG_SESSION_START_TIMEOUT));
}

TEST_F(ChannelEventsTest, TheFirstConnectionAttachesTheTunnelDeviceAndConnects) {
  Enter(CONNECTING);
  peer().connectReportsEnabled() = true;
  channel().script_connections = true;
  channel().script_session_started = false;
  Store(keys::CONNECTION_SETTINGS, "{}");
  ASSERT_EQ(engine().GetTunManager()->GetState(), TunManager::CLOSED);
  PostToMain(MSG_SESSION_START_TIMEOUT, nullptr, 20000);
  sign_in().OnTransportChannelStateChange();
  EXPECT_EQ(sign_in().tunAttachError(), 0);
  EXPECT_EQ(engine().GetTunManager()->GetState(), TunManager::ATTACHED);
  EXPECT_EQ(engine().GetTunManager()->GetCurrentMtu(), 1280);
  EXPECT_EQ(engine().GetUserState(), CONNECTED);
  EXPECT_FALSE(Pending(MSG_SESSION_START_TIMEOUT));
  const auto events = Events();
  ASSERT_EQ(Named(events, "report_system_error").size(), 1u);
  // The first connection of the attempt ends its connections step.
  const auto reports = service().CallsTo("SendUlpClientConnectsRequest");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].args[0]["direct_object"]["vpn_server_cfg"]["connections"]["state"].asString(), "COMPLETE")
      << reports[0].args[0].toStyledString();
}

TEST_F(ChannelEventsTest, OnlyAnOverlimitTunnelReconnectsWhenANetworkReturnsUnderItsLimit) {
  for (UserState state : {CONNECTED, OVERLIMIT}) {
    Enter(state);
    sign_in().OnOverlimitChanged("eth0", true);
    EXPECT_FALSE(Pending(MSG_RECONNECT)) << ToStr(state);
    sign_in().OnOverlimitChanged("eth0", false);
    EXPECT_EQ(Pending(MSG_RECONNECT), state == OVERLIMIT) << ToStr(state);
    Brevanto::ClearFromMain(nullptr, MSG_RECONNECT);
  }
}

TEST_F(ChannelEventsTest, AnOverlimitNoticeIsReportedAndQueued) {
  BrevantoDb::usageLimitData usage;
  usage.usage = 900;
  usage.max = 1000;
  channel().SignalOverlimit("eth0-guid", "eth0", 3, usage);
  const std::vector<Json::Value> reported = Named(Events(), "report_network_overlimit");
  ASSERT_EQ(reported.size(), 1u);
  ASSERT_EQ(sign_in().overlimitMessages().size(), 1u);
  const Json::Value& queued = sign_in().overlimitMessages()[0];
  EXPECT_EQ(queued["guid"].asString(), "eth0-guid");
  EXPECT_EQ(queued["rate"].asUInt(), 3u);
  EXPECT_EQ(queued["usage"]["max"].asUInt64(), 1000u);
  // Leaving the tunnel forgets the pending notices.
  Enter(CONNECTED);
  Enter(LOGGED_IN);
  EXPECT_TRUE(sign_in().overlimitMessages().empty());
}

TEST_F(ChannelEventsTest, ATunnelStateChangeRepublishesTheNetworksOnce) {
  // The network changes of the engine's start ask for a captive check of their own.
  Brevanto::ClearFromMain(nullptr, MSG_CHECK_CAPTIVE_NETWORKS);
  for (int i = 0; i < 3; ++i) {
    channel().SignalTunnelStateChanged();
    Run(100);
  }
  EXPECT_TRUE(Pending(MSG_UPDATE_NETWORKS)) << "each change restarts the 250 ms wait";
  Run(250);
  EXPECT_FALSE(Pending(MSG_UPDATE_NETWORKS));
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_NETWORKS)) << "no captive network is held";
}

TEST_F(ChannelEventsTest, StatisticsRefreshTheAccountAtMostEvery31Seconds) {
  struct Case {
    int64_t last_ago;
    bool subscribed;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {30, true, false}, {31, true, true}, {3600, false, true}, {3600, true, true}, {0, true, false},
  };
  for (const Case& c : cases) {
    // The engine reads the wall clock's seconds: a case that straddled a second's end is run
    // again, so that its age is exactly what the case says.
    int64_t now = 0;
    std::vector<brevanto_test::ApiEvent> events;
    for (int attempt = 0; attempt < 5; ++attempt) {
      now = static_cast<int64_t>(std::time(nullptr));
      sign_in().lastAccountingUpdate() = now - c.last_ago;
      sign_in().statsSubscribed() = c.subscribed;
      Events();
      sign_in().OnTunnelConnectionStatsUpdated();
      events = Events();
      if (static_cast<int64_t>(std::time(nullptr)) == now) break;
    }
    // A refresh always updates the referrer data; the account data goes to subscribers only.
    EXPECT_EQ(Named(events, "report_referrer_data").size(), c.refresh ? 1u : 0u) << c.last_ago;
    EXPECT_EQ(Named(events, "report_accounting_data").size(), c.refresh && c.subscribed ? 1u : 0u) << c.last_ago;
    EXPECT_EQ(sign_in().lastAccountingUpdate() != now - c.last_ago, c.refresh) << c.last_ago;
  }
  sign_in().statsSubscribed() = false;
}

TEST_F(ChannelEventsTest, ConnectionFlagsAreStoredAndPublishedTheStartupOneUnlessLocked) {
  PostToMainFromApi(MSG_SET_STARTUP_CONNECT, std::make_unique<BoolMessageData>(true));
  PostToMainFromApi(MSG_SET_DISCONNECT_ON_EXIT, std::make_unique<BoolMessageData>(true));
  Run(2000);
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["startup_connect"], true);
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["disconnect_on_exit"], true);
  std::vector<Json::Value> published = Named(Events(), "report_connection_settings");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back()["startup_connect"], true);
  EXPECT_EQ(published.back()["disconnect_on_exit"], true);

  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"startupConnect": {"value": true, "locked": true},
                                            "disconnectOnExit": {"value": true, "locked": true}})");
  PostToMainFromApi(MSG_SET_STARTUP_CONNECT, std::make_unique<BoolMessageData>(false));
  PostToMainFromApi(MSG_SET_DISCONNECT_ON_EXIT, std::make_unique<BoolMessageData>(false));
  PostToMainFromApi(MSG_SET_DISCONNECT_ON_EXIT);
  Run(2000);
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["startup_connect"], true) << "refused by the lock";
  EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)["disconnect_on_exit"], false) << "applied whatever the lock says";
  const auto events = Events();
  ASSERT_EQ(Named(events, "report_settings_error").size(), 1u);
  EXPECT_EQ(Named(events, "report_settings_error")[0]["setting"].asString(), "set_startup_connect");
  published = Named(events, "report_connection_settings");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back()["disconnect_on_exit"], false) << "a message without its flag changes nothing";
}

TEST_F(ChannelEventsTest, APowerStateChangeIsLoggedOnceAndARepeatIgnored) {
  struct Step {
    bool has_record;
    bool plugged;
    const char* logged;  // null: ignored
  };
  const std::vector<Step> steps = {
      {true, false, nullptr},         {true, true, "plugged-in"}, {true, true, nullptr},
      {false, false, "on battery"},   {true, false, nullptr},
  };
  for (const Step& s : steps) {
    brevanto_test::LogCapture log(rtc::LS_INFO);
    sign_in().Handle(MSG_SIGNAL_POWER_STATE, s.has_record ? std::make_unique<BoolMessageData>(s.plugged) : nullptr);
    EXPECT_EQ(log.Count("Got power state change to"), s.logged ? 1u : 0u) << s.plugged;
    if (s.logged) {
      EXPECT_TRUE(log.Contains(std::string("Got power state change to ") + s.logged));
    }
    EXPECT_EQ(sign_in().powerPluggedIn(), s.has_record && s.plugged);
  }
}

}  // namespace
}  // namespace brevanto
