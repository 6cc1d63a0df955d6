// What every call shares: argument refusals, time-outs, a missing engine, settings errors and
// synchronous calls made from a callback.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/sdklibrary/call_harness.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto_test {
namespace {

using brevantosdk::WebsocketImplTestPeer;

// The historic statistics refuse to run without a callback.
CallUnderTest HistoricWithoutCallback() {
  CallUnderTest call;
  call.async = [](brevantosdk::BrevantoSDK& c, Sink*) -> BrevantoSDK_BaseResult {
    return c.getHistoricConnectionStats(nullptr, nullptr);
  };
  call.sync = [](brevantosdk::BrevantoSDK& c) {
    const BrevantoSDK_ConnectionStatsResult r = c.getHistoricConnectionStats(nullptr, nullptr);
    return Delivery{r, ""};
  };
  return call;
}

CallUnderTest ForwardPorts(std::vector<BrevantoSDK_ProtocolPortPair> ports) {
  CallUnderTest call;
  call.async = [ports](brevantosdk::BrevantoSDK& c, Sink* sink) -> BrevantoSDK_BaseResult {
    return c.setForwardPortsWithDestination(
        static_cast<uint16_t>(ports.size()), ports.data(), nullptr,
        &Sink::Collect<BrevantoSDK_SettingsResult, BrevantoSDK_SettingsResult_toJsonString>, sink);
  };
  call.sync = [ports](brevantosdk::BrevantoSDK& c) {
    const auto r = std::make_unique<BrevantoSDK_SettingsResult>(c.setForwardPortsWithDestination(
        static_cast<uint16_t>(ports.size()), ports.data(), nullptr, nullptr, nullptr));
    return Delivery{*r, ""};
  };
  return call;
}

constexpr BrevantoSDK_ErrorType kNoLink = BrevantoSDK_ErrorType_SdkError;
constexpr BrevantoSDK_ErrorType kInvalid = BrevantoSDK_ErrorType_InvalidArgument;

CallUnderTest ConnectAuto(int method) {
  return Call<BrevantoSDK_ConnectResult, BrevantoSDK_ConnectResult_toJsonString>(
      [method](brevantosdk::BrevantoSDK& c,
               brevantosdk::ResultCallback<BrevantoSDK_ConnectResult> cb, void* x) {
        return c.connectAuto(static_cast<BrevantoSDK_AutoConnectMethod>(method), cb, x);
      });
}

CallUnderTest ConnectMethodAuto(int method) {
  return Call<BrevantoSDK_ServerSettingsResult, BrevantoSDK_ServerSettingsResult_toJsonString>(
      [method](brevantosdk::BrevantoSDK& c,
               brevantosdk::ResultCallback<BrevantoSDK_ServerSettingsResult> cb, void* x) {
        return c.setConnectMethodAuto(static_cast<BrevantoSDK_AutoConnectMethod>(method), cb, x);
      });
}

class CallErrorsTest : public ClientTest {
 protected:
  // Starts `call` asynchronously and waits until its request is on the wire.
  BrevantoSDK_BaseResult Start(const CallUnderTest& call, Sink* sink) {
    const size_t before = engine_.Requests().size();
    const BrevantoSDK_BaseResult head = call.async(*client_, sink);
    EXPECT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    return head;
  }

  // Moves the fake clock and gives the link's reader a few passes to look at it.
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    Flush();
    Flush();
  }
};

TEST_F(CallErrorsTest, ArgumentRefusalsSendNothing) {
  const std::vector<RefusalRow> rows = {
      {"connectAuto country", ConnectAuto(6), true, kNoLink},
      {"connectAuto exact", ConnectAuto(7), true, kNoLink},
      {"connectAuto exact without link", ConnectAuto(7), false, kNoLink},
      {"connectCombined without token", SDK_CALL(ConnectResult, connectCombined(nullptr, cb, x)),
       false, kInvalid},
      {"connectCity without city", SDK_CALL(ConnectResult, connectCity("de", nullptr, cb, x)), true,
       kInvalid},
      {"login without password", SDK_CALL(StateResult, login("u", nullptr, cb, x)), true, kInvalid},
      {"loginOAuth without token", SDK_CALL(StateResult, loginOAuth(nullptr, cb, x)), true,
       kInvalid},
      {"refreshOAuthToken without token", SDK_CALL(StateResult, refreshOAuthToken(nullptr, cb, x)),
       true, kInvalid},
      {"setConnectMethodAuto last", ConnectMethodAuto(3), true, kInvalid},
      {"setConnectMethodAuto auto", ConnectMethodAuto(5), true, kInvalid},
      {"setConnectMethodAuto country", ConnectMethodAuto(6), true, kInvalid},
      {"setConnectMethodAuto exact", ConnectMethodAuto(7), true, kInvalid},
      {"setConnectMethodAuto ignorelast", ConnectMethodAuto(9), true, kInvalid},
      {"setConnectMethodAuto outside", ConnectMethodAuto(42), true, kInvalid},
      // Tested before the link.
      {"setConnectMethodAuto last without link", ConnectMethodAuto(3), false, kInvalid},
      {"setConnectMethodCity without city",
       SDK_CALL(ServerSettingsResult, setConnectMethodCity("gb", nullptr, cb, x)), true, kInvalid},
      {"setConnectionTransportMode proxy",
       SDK_CALL(SettingsResult, setConnectionTransportMode(BrevantoSDK_TransportMode_Proxy, cb, x)),
       true, kInvalid},
      {"setConnectionTransportMode share",
       SDK_CALL(SettingsResult, setConnectionTransportMode(BrevantoSDK_TransportMode_Share, cb, x)),
       true, kInvalid},
      // Tested after the link.
      {"setConnectionTransportMode proxy without link",
       SDK_CALL(SettingsResult, setConnectionTransportMode(BrevantoSDK_TransportMode_Proxy, cb, x)),
       false, kNoLink},
      {"setConnectionPriorities outside",
       SDK_CALL(AdaptersResult, setConnectionPriorities(
                                    "en0", static_cast<BrevantoSDK_ConnectionPriority>(5), cb, x)),
       true, kInvalid},
      {"setConnectionPriorities negative",
       SDK_CALL(AdaptersResult, setConnectionPriorities(
                                    "en0", static_cast<BrevantoSDK_ConnectionPriority>(-1), cb, x)),
       true, kInvalid},
      {"setConnectionPriorities outside without link",
       SDK_CALL(AdaptersResult, setConnectionPriorities(
                                    "en0", static_cast<BrevantoSDK_ConnectionPriority>(7), cb, x)),
       false, kNoLink},
      {"setConnectionPriorities without adapter",
       SDK_CALL(AdaptersResult,
                setConnectionPriorities(nullptr, BrevantoSDK_ConnectionPriority_Always, cb, x)),
       false, kInvalid},
      {"removeAdapter without adapter", SDK_CALL(AdaptersResult, removeAdapter(nullptr, cb, x)),
       true, kInvalid},
      // The engine forwards single ports; such entries are refused rather than dropped.
      {"setForwardPortsWithDestination port 0",
       ForwardPorts({{BrevantoSDK_PortProtocol_Tcp, 0, 0}}), true, kInvalid},
      {"setForwardPortsWithDestination range",
       ForwardPorts(
           {{BrevantoSDK_PortProtocol_Tcp, 80, 0}, {BrevantoSDK_PortProtocol_Udp, 8000, 8080}}),
       true, kInvalid},
      {"setForwardPortsWithDestination range without link",
       ForwardPorts({{BrevantoSDK_PortProtocol_Udp, 8000, 8080}}), false, kNoLink},
      {"setForwardPortsWithDestination without ports",
       SDK_CALL(SettingsResult, setForwardPortsWithDestination(2, nullptr, nullptr, cb, x)), true,
       kInvalid},
      {"setDNSServers without servers",
       SDK_CALL(PrivacySettingsResult, setDNSServers(2, nullptr, cb, x)), true, kInvalid},
      {"setFirewallIPv4 without addresses",
       SDK_CALL(FirewallSettingsResult, setFirewallIPv4(1, nullptr, cb, x)), true, kInvalid},
      {"setLocalProxyDomains without domains",
       SDK_CALL(LocalProxySettingsResult, setLocalProxyDomains(1, nullptr, cb, x)), true, kInvalid},
      {"setCaptivePortalLoginMode on without adapter",
       SDK_CALL(CaptivePortalLoginResult, setCaptivePortalLoginMode(true, nullptr, cb, x)), true,
       kInvalid},
      {"setCaptivePortalLoginMode on without adapter or link",
       SDK_CALL(CaptivePortalLoginResult, setCaptivePortalLoginMode(true, nullptr, cb, x)), false,
       kInvalid},
      {"getHistoricConnectionStats without callback", HistoricWithoutCallback(), true,
       BrevantoSDK_ErrorType_CallbackRequired},
      {"getHistoricConnectionStats without callback or link", HistoricWithoutCallback(), false,
       BrevantoSDK_ErrorType_CallbackRequired},
      // The engine always reports ESNI off.
      {"setESNIEnabled true", SDK_CALL(DirectorySettingsResult, setESNIEnabled(true, cb, x)), true,
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"setESNIEnabled true without link",
       SDK_CALL(DirectorySettingsResult, setESNIEnabled(true, cb, x)), false,
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"getState without link", SDK_CALL(StateResult, getState(cb, x)), false, kNoLink},
      {"getAdapters without link", SDK_CALL(AdaptersResult, getAdapters(cb, x)), false, kNoLink},
      {"getHistoricConnectionStats with callback, without link",
       SDK_CALL(ConnectionStatsResult, getHistoricConnectionStats(cb, x)), false, kNoLink},
  };
  for (const RefusalRow& row : rows) RunRefusal(row);
}

TEST_F(CallErrorsTest, OnlyTheForwardedPortsThatWouldBeSentAreChecked) {
  std::vector<BrevantoSDK_ProtocolPortPair> ports(21, {BrevantoSDK_PortProtocol_Tcp, 80, 0});
  ports[20].port = 0;  // the 21st is not sent
  Sink sink;
  const BrevantoSDK_BaseResult head = Start(ForwardPorts(ports), &sink);
  EXPECT_FALSE(head.error);
  client_->unregisterCallback(head.callbackId);
}

// A silent engine ends each call at its own time-out, not before.
TEST_F(CallErrorsTest, ASilentEngineEndsCallsWithTimeoutAtTheirTimeOut) {
  struct Case {
    const char* name;
    CallUnderTest call;
    int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"getVersion", SDK_CALL(VersionResult, getVersion(cb, x)), 5000},
      {"getState", SDK_CALL(StateResult, getState(cb, x)), 5000},
      {"disconnect", SDK_CALL(StateResult, disconnect(cb, x)), 10000},
      {"checkForCaptivePortals", SDK_CALL(CaptivePortalCheckResult, checkForCaptivePortals(cb, x)),
       30000},
      {"getActivationCode", SDK_CALL(ActivationCodeResult, getActivationCode(cb, x)), 30000},
      {"login", SDK_CALL(StateResult, login("u", "p", cb, x)), 60000},
      {"connectProxy", SDK_CALL(ConnectResult, connectProxy(cb, x)), 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Start(c.call, &sink);
    Advance(c.timeout - 1);
    EXPECT_EQ(sink.size(), 0u);
    Advance(2);
    ASSERT_TRUE(sink.WaitFor(1));
    const Delivery delivery = sink.deliveries()[0];
    EXPECT_TRUE(delivery.head.error);
    EXPECT_EQ(delivery.head.errorType, BrevantoSDK_ErrorType_Timeout);
    EXPECT_STREQ(delivery.head.errorMessage, "Timeout");
  }
}

TEST_F(CallErrorsTest, ASynchronousCallToASilentEngineEndsWithTimeout) {
  const CallUnderTest call = SDK_CALL(SettingsResult, getSettings(cb, x));
  const size_t before = engine_.Requests().size();
  std::future<Delivery> result =
      std::async(std::launch::async, [&] { return call.sync(*client_); });
  ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
  clock_.AdvanceTimeMillis(5001);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Delivery delivery = result.get();
  EXPECT_TRUE(delivery.head.error);
  EXPECT_EQ(delivery.head.errorType, BrevantoSDK_ErrorType_Timeout);
  EXPECT_STREQ(delivery.head.errorMessage, "Timeout");
}

TEST_F(CallErrorsTest, WithoutAnEngineCallsEndWithUnableToConnect) {
  brevantosdk::BrevantoSDK client(Settings(UnusedLoopbackPort()));
  for (const CallUnderTest& call :
       {SDK_CALL(VersionResult, getVersion(cb, x)),
        SDK_CALL(PrivacySettingsResult, setAppAnalytics(true, cb, x))}) {
    Sink sink;
    call.async(client, &sink);
    std::future<Delivery> sync = std::async(std::launch::async, [&] { return call.sync(client); });
    // The synchronous call registers on its own thread: move the clock until it has ended.
    for (int i = 0;
         i < 100 && sync.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
         ++i) {
      clock_.AdvanceTimeMillis(5001);
    }
    ASSERT_TRUE(sink.WaitFor(1, 5000));
    ASSERT_EQ(sync.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    for (const Delivery& delivery : {sink.deliveries()[0], sync.get()}) {
      EXPECT_TRUE(delivery.head.error);
      EXPECT_EQ(delivery.head.errorType, BrevantoSDK_ErrorType_NoConnection);
      EXPECT_STREQ(delivery.head.errorMessage, "Unable to connect");
    }
  }
}

// A settings error ends only a call that watches for its own setting.
TEST_F(CallErrorsTest, SettingsErrorsOfOtherSettingsOrUnwatchedCallsAreIgnored) {
  struct Case {
    const char* name;
    CallUnderTest call;
    const char* setting;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"another setting's error", SDK_CALL(SettingsResult, setJumboPackets(true, cb, x)),
       "set_tcp_cca", "report_connection_settings"},
      {"no setting named", SDK_CALL(SettingsResult, setJumboPackets(true, cb, x)), nullptr,
       "report_connection_settings"},
      {"usage reset watches no setting", SDK_CALL(AdaptersResult, resetAdapterUsage("en0", cb, x)),
       "reset_network_usage", "report_networks"},
      {"boost watches no setting",
       SDK_CALL(AdaptersResult, addAdapterDailyDataLimitBoost("en0", 5, cb, x)),
       "add_net_daily_limit_boost", "report_networks"},
      {"watch-list switch watches no setting",
       SDK_CALL(LocalProxySettingsResult, setLocalProxyDomainWatchlistEnable("Video", true, cb, x)),
       "set_localproxy_domainwatchlist_enable", "report_localproxy_settings"},
      {"directory domain watches no setting",
       SDK_CALL(DirectorySettingsResult, setDirectoryDomain("d.example", cb, x)),
       "set_directory_domain", "report_directory_settings"},
      {"captive-portal login watches no setting",
       SDK_CALL(CaptivePortalLoginResult, setCaptivePortalLoginMode(false, nullptr, cb, x)),
       "set_cplogin_enable", "report_cplogin_network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Start(c.call, &sink);
    const std::string setting =
        c.setting != nullptr ? std::string(R"("setting":")") + c.setting + "\"," : "";
    engine_.SendText(
        Event("report_settings_error", "{" + setting + R"("type":11,"msg":"Locked"})"));
    Flush();
    EXPECT_EQ(sink.size(), 0u);
    engine_.SendText(Event(c.reply, "{}"));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_FALSE(sink.deliveries()[0].head.error);
  }
}

struct Nested {
  brevantosdk::BrevantoSDK* client;
  BrevantoSDK_ErrorType inner = BrevantoSDK_ErrorType_None;
  std::atomic<bool> done{false};

  static bool OnState(BrevantoSDK_StateResult, void* context) {
    auto* self = static_cast<Nested*>(context);
    self->inner = self->client->getVersion(nullptr, nullptr).errorType;
    self->done = true;
    return false;
  }
};

TEST_F(CallErrorsTest, ASynchronousCallInsideACallbackIsRefused) {
  Nested nested{client_.get()};
  const size_t before = engine_.Requests().size();
  client_->getState(&Nested::OnState, &nested);
  ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
  engine_.SendText(Event("report_current_state", R"({"state":2})"));
  Flush();
  ASSERT_TRUE(nested.done);
  EXPECT_EQ(nested.inner, BrevantoSDK_ErrorType_SyncFromCallback);
  EXPECT_EQ(FramesFrom(before),
            (std::vector<std::string>{Frame("request_current_state"), Frame("test_marker")}));
}

// An asynchronous one-shot call keeps its time-out through events that do not complete it.
TEST_F(CallErrorsTest, AsynchronousOneShotCallsKeepTheirTimeOutUntilTheyComplete) {
  struct Case {
    const char* name;
    CallUnderTest call;
    std::string declined;  // an event delivered to the call that does not complete it
    int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"connect after a connected-server report",
       SDK_CALL(ConnectResult, connectCountry("de", cb, x)),
       Event("report_connected_server", R"({"country":"de"})"), 60000},
      {"setter after another setting's error",
       SDK_CALL(SettingsResult, setJumboPackets(true, cb, x)),
       Event("report_settings_error", R"({"setting":"set_tcp_cca","type":11,"msg":"x"})"), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    const BrevantoSDK_BaseResult head = Start(c.call, &sink);
    engine_.SendText(c.declined);
    Flush();
    EXPECT_TRUE(WebsocketImplTestPeer::Timing(link(), head.callbackId));
    Advance(c.timeout + 1);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.deliveries()[0].head.errorType, BrevantoSDK_ErrorType_Timeout);
  }
}

TEST_F(CallErrorsTest, ASynchronousConnectThatHearsOnlyAServerReportStillEnds) {
  const CallUnderTest call = SDK_CALL(ConnectResult, connectCountry("de", cb, x));
  const size_t before = engine_.Requests().size();
  std::future<Delivery> result =
      std::async(std::launch::async, [&] { return call.sync(*client_); });
  ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
  engine_.SendText(Event("report_connected_server", R"({"country":"de"})"));
  Flush();
  clock_.AdvanceTimeMillis(60001);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get().head.errorType, BrevantoSDK_ErrorType_Timeout);
}

// Subscriptions stop timing at their first completion: a later silence is no error.
TEST_F(CallErrorsTest, SubscriptionsStopTimingAfterTheirFirstCompletion) {
  Sink sink(/*keep=*/true);
  const BrevantoSDK_BaseResult head = Start(SDK_CALL(StateResult, getState(cb, x)), &sink);
  EXPECT_TRUE(WebsocketImplTestPeer::Timing(link(), head.callbackId));
  engine_.SendText(Event("report_current_state", R"({"state":2})"));
  ASSERT_TRUE(sink.WaitFor(1));
  Flush();
  EXPECT_FALSE(WebsocketImplTestPeer::Timing(link(), head.callbackId));
  Advance(60000);
  EXPECT_EQ(sink.size(), 1u);
  client_->unregisterCallback(head.callbackId);
}

}  // namespace
}  // namespace brevanto_test
