// Network-sharing calls against the fake engine.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "sdklibrary/readers.h"
#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

using brevantosdk::WebsocketImplTestPeer;

constexpr char kSettings[] =
    R"({"client_enabled":true,"host_enabled":false,"host_tunnel_rate_limit":5000000000,)"
    R"("host_connect_code":"code","display_name":"Laptop","ffvc_zthjtkj_behavior":"reject",)"
    R"("auto_pair_behavior":"auto_user_team","always_on_discovery":true})";
constexpr char kSettingsJson[] =
    R"({"alwaysOnDiscovery":true,"autoPairBehavior":"auto_user_team","clientEnabled":true,)"
    R"("displayName":"Laptop","hostConnectCode":"code","hostEnabled":false,)"
    R"("hostTunnelRateLimit":5000000000,"pairRequestBehavior":"reject","sameUserAutoPair":true})";

constexpr char kPeers[] =
    R"([{"uuid":"p1","auto_reconnect":true,"have_auth_token":true,"supports_host":true,)"
    R"("display_name":"Desk","app_name":"App","peer_as_host":{"allow":true,"peerStatus":2,)"
    R"("tunnelStatus":9,"usage":{"total":5000000000}},"peer_as_client":{"peerStatus":3,)"
    R"("tunnelStatus":10}}])";
constexpr char kZeroRoleJson[] =
    R"({"allowed":false,"peerStatus":"disconnected","tunnelStatus":"inactive",)"
    R"("usage":{"month":0,"today":0,"total":0,"week":0}})";
const std::string kPeersJson =
    std::string(R"([{"appName":"App","autoReconnect":true,"displayName":"Desk",)"
                R"("haveAuthToken":true,"peerAsClient":)") +
    kZeroRoleJson +
    R"(,"peerAsHost":{"allowed":true,"peerStatus":"authenticated","tunnelStatus":"paused",)"
    R"("usage":{"month":0,"today":0,"total":5000000000,"week":0}},"supportsHost":true,)"
    R"("uuid":"p1"}])";

// {"u":"host-1"} in Base64.
constexpr char kConnectCode[] = "eyJ1IjoiaG9zdC0xIn0=";

std::string Status(const std::string& fields) {
  return Event("report_networksharing_peer_status_change", "{" + fields + "}");
}

CallRow SettingsRow(const char* name, CallUnderTest call, const char* request,
                    const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_networksharing_settings report_settings_error",
          request,
          {Event("report_networksharing_settings", kSettings)},
          kSettingsJson};
}

CallRow PeerRow(const char* name, CallUnderTest call, const char* request,
                const std::string& payload) {
  return {name,
          std::move(call),
          {Frame(request, payload)},
          "5000 report_networksharing_sharesavailable",
          "",
          {Event("report_networksharing_sharesavailable", kPeers)},
          kPeersJson};
}

class NetworkSharingCallsTest : public ClientTest {};

TEST_F(NetworkSharingCallsTest, SettingsDiscoveryAndConnectionCalls) {
  const std::vector<CallRow> rows = {
      {"getNetworkSharingSettings",
       SDK_CALL(NetworkSharingSettingsResult, getNetworkSharingSettings(cb, x)),
       {Frame("request_networksharing_settings")},
       "5000 report_networksharing_settings",
       "",
       {Event("report_networksharing_settings", kSettings)},
       kSettingsJson},
      SettingsRow(
          "setNetworkSharingClientEnabled",
          SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingClientEnabled(true, cb, x)),
          "set_networksharing_client_enabled", R"({"client_enabled":true})"),
      SettingsRow(
          "setNetworkSharingDisplayName",
          SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingDisplayName("Laptop", cb, x)),
          "set_networksharing_display_name", R"({"display_name":"Laptop"})"),
      SettingsRow("setNetworkSharingPairRequestBehavior",
                  SDK_CALL(NetworkSharingSettingsResult,
                           setNetworkSharingPairRequestBehavior(
                               BrevantoSDK_NetworkSharingPairRequestBehavior_Reject, cb, x)),
                  "set_networksharing_ffvc_zthjtkj_behavior",
                  R"({"ffvc_zthjtkj_behavior":"reject"})"),
      SettingsRow(
          "setNetworkSharingPairRequestBehavior outside",
          SDK_CALL(NetworkSharingSettingsResult,
                   setNetworkSharingPairRequestBehavior(
                       static_cast<BrevantoSDK_NetworkSharingPairRequestBehavior>(7), cb, x)),
          "set_networksharing_ffvc_zthjtkj_behavior", R"({"ffvc_zthjtkj_behavior":"ask"})"),
      SettingsRow("setNetworkSharingAutoPairBehavior",
                  SDK_CALL(NetworkSharingSettingsResult,
                           setNetworkSharingAutoPairBehavior(
                               BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam, cb, x)),
                  "set_networksharing_auto_pair_behavior",
                  R"({"auto_pair_behavior":"auto_user_team"})"),
      SettingsRow("setNetworkSharingAutoPairBehavior outside",
                  SDK_CALL(NetworkSharingSettingsResult,
                           setNetworkSharingAutoPairBehavior(
                               static_cast<BrevantoSDK_NetworkSharingAutoPairBehavior>(7), cb, x)),
                  "set_networksharing_auto_pair_behavior", R"({"auto_pair_behavior":"manual"})"),
      SettingsRow(
          "setNetworkSharingAlwaysOnDiscovery",
          SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingAlwaysOnDiscovery(true, cb, x)),
          "set_networksharing_always_on_discovery", R"({"always_on_discovery":true})"),
      {"startNetworkSharingDiscovery",
       SDK_CALL(NetworkSharingDiscoveryResult, startNetworkSharingDiscovery(cb, x)),
       {Frame("start_networksharing_discovery")},
       "5000 report_networksharing_discovery",
       "",
       {Event("report_networksharing_discovery", R"({"discovering":true})")},
       R"({"discoveryActive":true})"},
      {"getNetworkSharingDiscovery",
       SDK_CALL(NetworkSharingDiscoveryResult, getNetworkSharingDiscovery(cb, x)),
       {Frame("get_networksharing_discovery")},
       "5000 report_networksharing_discovery",
       "",
       {Event("report_networksharing_discovery", "{}")},
       R"({"discoveryActive":false})"},
      // An intermediate status and another peer's report do not answer the call.
      {"connectToNetworkShareViaConnectCode",
       SDK_CALL(NetworkSharingConnectionResult,
                connectToNetworkShareViaConnectCode(kConnectCode, cb, x)),
       {Frame("connect_to_networkshare_connectcode",
              std::string(R"({"connect_code":")") + kConnectCode + "\"}")},
       R"(5000 report_networksharing_peer_status_change{"uuid":"host-1"} )"
       R"(report_networksharing_peer_status_change{"uuid":""})",
       "",
       {Status(R"("uuid":"host-1","peerStatus":1,"type":0)"),
        Status(R"("uuid":"other","peerStatus":2)"),
        Status(R"("uuid":"host-1","peerStatus":2,"tunnelStatus":1,"peer_role":"host")")},
       R"({"peerStatus":"authenticated","role":"host","uuid":"host-1"})"},
      {"reconnectToNetworkShare",
       SDK_CALL(NetworkSharingConnectionResult, reconnectToNetworkShare("host-1", cb, x)),
       {Frame("reconnect_to_networkshare", R"({"uuid":"host-1"})")},
       R"(60000 report_networksharing_peer_status_change{"uuid":"host-1"})",
       "",
       {Status(R"("uuid":"host-1","peerStatus":2,"peer_role":"client")")},
       R"({"peerStatus":"authenticated","role":"client","uuid":"host-1"})"},
      // The listener delivers failing reports too, without failing itself.
      {"listenForNetworkSharePeerStatusChange",
       SDK_CALL(NetworkSharingConnectionResult, listenForNetworkSharePeerStatusChange(cb, x)),
       {},
       "5000 +report_networksharing_peer_status_change",
       "",
       {Status(R"("uuid":"p","peerStatus":5,"type":3,"msg":"m","peer_role":"server")")},
       R"({"errorCode":3,"errorMessage":"m","errorType":"Invalid credentials",)"
       R"("peerStatus":"disconnected","role":"client","uuid":"p"})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(NetworkSharingCallsTest, PeerAndPairingCalls) {
  const std::vector<CallRow> rows = {
      {"getNetworkSharesAvailable",
       SDK_CALL(NetworkSharingAvailableSharesResult, getNetworkSharesAvailable(cb, x)),
       {Frame("request_networksharing_sharesavailable")},
       "5000 report_networksharing_sharesavailable",
       "",
       {Event("report_networksharing_sharesavailable", kPeers)},
       kPeersJson},
      PeerRow("setNetworkSharingPeerAutoReconnect",
              SDK_CALL(NetworkSharingAvailableSharesResult,
                       setNetworkSharingPeerAutoReconnect("p1", true, cb, x)),
              "set_networksharing_peer_auto_reconnect", R"({"allow":true,"uuid":"p1"})"),
      PeerRow("setNetworkSharingPeerAllowAsHost",
              SDK_CALL(NetworkSharingAvailableSharesResult,
                       setNetworkSharingPeerAllowAsHost("p1", false, cb, x)),
              "set_networksharing_peer_allow_as_host", R"({"allow":false,"uuid":"p1"})"),
      PeerRow("setNetworkSharingPeerAllowAsClient",
              SDK_CALL(NetworkSharingAvailableSharesResult,
                       setNetworkSharingPeerAllowAsClient("p1", true, cb, x)),
              "set_networksharing_peer_allow_as_client", R"({"allow":true,"uuid":"p1"})"),
      // Any pair-change report answers an unpairing.
      {"unpairNetworkSharingPeer",
       SDK_CALL(NetworkSharingPairResult, unpairNetworkSharingPeer("p1", cb, x)),
       {Frame("unpair_networksharing_peer", R"({"uuid":"p1"})")},
       "5000 report_networksharing_peer_pair_change",
       "",
       {Event("report_networksharing_peer_pair_change",
              R"({"uuid":"p2","display_name":"B","have_auth_token":true})")},
       R"({"displayName":"B","haveAuthToken":true,"uuid":"p2"})"},
      {"requestNetworkSharingPair",
       SDK_CALL(NetworkSharingPairResult, requestNetworkSharingPair("p1", cb, x)),
       {Frame("request_networksharing_pair", R"({"uuid":"p1"})")},
       R"(70000 report_networksharing_peer_pair_change{"uuid":"p1"} )"
       R"(report_networksharing_peer_status_change{"uuid":"p1"})",
       "",
       {Status(R"("uuid":"p1","type":0,"peerStatus":1)"),
        Event("report_networksharing_peer_pair_change",
              R"({"uuid":"p1","display_name":"Desk","have_auth_token":true})")},
       R"({"displayName":"Desk","haveAuthToken":true,"uuid":"p1"})"},
      {"allowNetworkSharingPair",
       SDK_CALL(NetworkSharingPairResult, allowNetworkSharingPair("p1", true, cb, x)),
       {Frame("allow_networksharing_pair", R"({"allow":true,"uuid":"p1"})")},
       R"(5000 report_networksharing_peer_pair_change{"uuid":"p1"} )"
       R"(report_networksharing_peer_status_change{"uuid":"p1"})",
       "",
       {Event("report_networksharing_peer_pair_change", R"({"uuid":"p1","display_name":"Desk"})")},
       R"({"displayName":"Desk","haveAuthToken":false,"uuid":"p1"})"},
      {"listenForNetworkSharePairRequest",
       SDK_CALL(NetworkSharingPairResult, listenForNetworkSharePairRequest(cb, x)),
       {},
       "5000 +report_networkshare_auth_request",
       "",
       {Event("report_networkshare_auth_request", R"({"uuid":"p3","display_name":"Phone"})")},
       R"({"displayName":"Phone","haveAuthToken":false,"uuid":"p3"})"},
      {"listenForNetworkShareNewPeerAvailable",
       SDK_CALL(NetworkSharingPairResult, listenForNetworkShareNewPeerAvailable(cb, x)),
       {},
       "5000 +report_networksharing_new_peer_available",
       "",
       {Event("report_networksharing_new_peer_available",
              R"({"uuid":")" + std::string(40, 'u') + R"(","display_name":"New"})")},
       R"({"displayName":"New","haveAuthToken":false,"uuid":")" + std::string(36, 'u') + "\"}"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(NetworkSharingCallsTest, FailingStatusReportsEndPairingAndConnecting) {
  struct Case {
    const char* name;
    CallUnderTest call;
    std::string report;
    BrevantoSDK_ErrorType type;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"pair request", SDK_CALL(NetworkSharingPairResult, requestNetworkSharingPair("p1", cb, x)),
       Status(
           R"("uuid":"p1","type":5,"msg":"Refused","display_name":"Desk","have_auth_token":true)"),
       BrevantoSDK_ErrorType_Account,
       R"({"displayName":"Desk","haveAuthToken":false,"uuid":"p1"})"},
      {"connect code, reported for no uuid",
       SDK_CALL(NetworkSharingConnectionResult,
                connectToNetworkShareViaConnectCode(kConnectCode, cb, x)),
       Status(R"("uuid":"","type":3,"msg":"Bad code","peerStatus":1)"),
       BrevantoSDK_ErrorType_InvalidCredentials,
       R"({"errorCode":3,"errorMessage":"Bad code","errorType":"Invalid credentials",)"
       R"("peerStatus":"unauthenticated","role":"client","uuid":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = engine_.Requests().size();
    Sink sink;
    c.call.async(*client_, &sink);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(c.report);
    ASSERT_TRUE(sink.WaitFor(1));
    const Delivery delivery = sink.deliveries()[0];
    EXPECT_TRUE(delivery.head.error);
    EXPECT_EQ(delivery.head.errorType, c.type);
    EXPECT_EQ(delivery.json, c.json);
  }
}

// After an intermediate status report the call still ends at its time-out.
TEST_F(NetworkSharingCallsTest, IntermediateStatusReportsKeepTheTimeOutRunning) {
  struct Case {
    const char* name;
    CallUnderTest call;
    std::string intermediate;
    int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"pair request", SDK_CALL(NetworkSharingPairResult, requestNetworkSharingPair("p1", cb, x)),
       Status(R"("uuid":"p1","type":0,"peerStatus":1)"), 70000},
      {"connect code",
       SDK_CALL(NetworkSharingConnectionResult,
                connectToNetworkShareViaConnectCode(kConnectCode, cb, x)),
       Status(R"("uuid":"host-1","type":0,"peerStatus":1)"), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asynchronous.
    size_t before = engine_.Requests().size();
    Sink sink;
    const BrevantoSDK_BaseResult head = c.call.async(*client_, &sink);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(c.intermediate);
    Flush();
    EXPECT_TRUE(WebsocketImplTestPeer::Timing(link(), head.callbackId));
    clock_.AdvanceTimeMillis(c.timeout + 1);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.deliveries()[0].head.errorType, BrevantoSDK_ErrorType_Timeout);

    // Synchronous.
    before = engine_.Requests().size();
    std::future<Delivery> result =
        std::async(std::launch::async, [&] { return c.call.sync(*client_); });
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(c.intermediate);
    Flush();
    clock_.AdvanceTimeMillis(c.timeout + 1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get().head.errorType, BrevantoSDK_ErrorType_Timeout);
  }
}

TEST_F(NetworkSharingCallsTest, Refusals) {
  const std::vector<RefusalRow> rows = {
      {"host enabled",
       SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingHostEnabled(true, cb, x)), true,
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"host enabled without link",
       SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingHostEnabled(true, cb, x)), false,
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"host rate limit",
       SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingHostTunnelRateLimit(1, cb, x)), true,
       BrevantoSDK_ErrorType_PlatformNotSupported},
      {"display name null",
       SDK_CALL(NetworkSharingSettingsResult, setNetworkSharingDisplayName(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"reconnect null",
       SDK_CALL(NetworkSharingConnectionResult, reconnectToNetworkShare(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"peer setter null",
       SDK_CALL(NetworkSharingAvailableSharesResult,
                setNetworkSharingPeerAllowAsHost(nullptr, true, cb, x)),
       true, BrevantoSDK_ErrorType_InvalidArgument},
      {"unpair null", SDK_CALL(NetworkSharingPairResult, unpairNetworkSharingPeer(nullptr, cb, x)),
       true, BrevantoSDK_ErrorType_InvalidArgument},
      {"pair request null",
       SDK_CALL(NetworkSharingPairResult, requestNetworkSharingPair(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"allow pair null",
       SDK_CALL(NetworkSharingPairResult, allowNetworkSharingPair(nullptr, true, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"token null", SDK_CALL(SafeBrowsingResult, refreshSafeBrowsingToken(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"configuration null", SDK_CALL(SafeBrowsingResult, initSafeBrowsing(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
      {"new configuration null",
       SDK_CALL(SafeBrowsingResult, setSafeBrowsingConfig(nullptr, cb, x)), true,
       BrevantoSDK_ErrorType_InvalidArgument},
  };
  for (const RefusalRow& row : rows) RunRefusal(row);

  // Codes that are not Base64 of a JSON object holding "u".
  for (const char* code : {static_cast<const char*>(nullptr), "", "!!!!", "WzEsMl0=" /* [1,2] */,
                           "eyJ4IjoxfQ==" /* {"x":1} */, "eyJ1Ijoi" /* cut short */}) {
    const std::string text = code != nullptr ? code : "";
    const bool has_code = code != nullptr;
    CallUnderTest call = Call<BrevantoSDK_NetworkSharingConnectionResult,
                              BrevantoSDK_NetworkSharingConnectionResult_toJsonString>(
        [=](brevantosdk::BrevantoSDK& c,
            brevantosdk::ResultCallback<BrevantoSDK_NetworkSharingConnectionResult> cb, void* x) {
          return c.connectToNetworkShareViaConnectCode(has_code ? text.c_str() : nullptr, cb, x);
        });
    RunRefusal({has_code ? code : "null code", call, true, BrevantoSDK_ErrorType_InvalidArgument});
  }

  // Listeners need a callback, with or without a link.
  for (bool with_link : {true, false}) {
    brevantosdk::BrevantoSDK unlinked(Settings(engine_.port()));
    if (!with_link) brevantosdk::BrevantoSDKTestPeer::dropLink(unlinked);
    brevantosdk::BrevantoSDK& client = with_link ? *client_ : unlinked;
    for (const BrevantoSDK_BaseResult& head :
         {static_cast<BrevantoSDK_BaseResult>(
              client.listenForNetworkSharePeerStatusChange(nullptr, nullptr)),
          static_cast<BrevantoSDK_BaseResult>(
              client.listenForNetworkSharePairRequest(nullptr, nullptr)),
          static_cast<BrevantoSDK_BaseResult>(
              client.listenForNetworkShareNewPeerAvailable(nullptr, nullptr)),
          static_cast<BrevantoSDK_BaseResult>(client.listenForSafeBrowsingError(nullptr, nullptr)),
          static_cast<BrevantoSDK_BaseResult>(
              client.listenForSafeBrowsingBlock(nullptr, nullptr))}) {
      EXPECT_EQ(head.errorType, BrevantoSDK_ErrorType_CallbackRequired);
    }
  }
  Flush();
}

// A shares report never writes past the 32 peers that the record holds, and a subscription
// clears a role that a later report leaves out.
TEST_F(NetworkSharingCallsTest, SharesReaderLimitsAndClearsRoles) {
  std::string many = "[";
  for (int i = 0; i < 40; ++i)
    many += (i ? "," : "") + std::string(R"({"uuid":"p)") + std::to_string(i) + "\"}";
  auto record = std::make_unique<BrevantoSDK_NetworkSharingAvailableSharesResult>();
  brevantosdk::setNetworkSharingAvailableShares(*record, ParseJson(many + "]"));
  EXPECT_EQ(record->peerCount, 32);
  EXPECT_STREQ(record->peers[31].uuid, "p31");

  Sink sink(/*keep=*/true);
  const BrevantoSDK_BaseResult head =
      SDK_CALL(NetworkSharingAvailableSharesResult, getNetworkSharesAvailable(cb, x))
          .async(*client_, &sink);
  ASSERT_TRUE(engine_.WaitForRequestNamed("request_networksharing_sharesavailable", 3000));
  engine_.SendText(Event("report_networksharing_sharesavailable", kPeers));
  engine_.SendText(Event("report_networksharing_sharesavailable",
                         R"([{"uuid":"p1","peer_as_client":{"usage":{"week":7}}}])"));
  ASSERT_TRUE(sink.WaitFor(2));
  client_->unregisterCallback(head.callbackId);
  const Json::Value later = ParseJson(sink.deliveries()[1].json)[0];
  EXPECT_EQ(later["peerAsHost"], ParseJson(kZeroRoleJson));
  EXPECT_EQ(later["peerAsClient"]["usage"]["week"], 7);
}

// A failing report without "uuid" leaves the empty text, not the uuid of an earlier report.
TEST_F(NetworkSharingCallsTest, AStatusReportWithoutUuidGivesTheEmptyText) {
  BrevantoSDK_NetworkSharingConnectionResult connection{};
  brevantosdk::setStatusChangeResult(connection, ParseJson(R"({"uuid":"p1","peerStatus":2})"));
  brevantosdk::setStatusChangeResult(connection, ParseJson(R"({"type":4,"msg":"gone"})"));
  EXPECT_STREQ(connection.uuid, "");
  EXPECT_EQ(connection.errorType, BrevantoSDK_ErrorType_Directory);
  BrevantoSDK_NetworkSharingPairResult pair{};
  brevantosdk::setPairResult(pair, ParseJson(R"({"uuid":"p1","have_auth_token":true})"));
  brevantosdk::setPairErrorResult(pair, ParseJson(R"({"type":4})"));
  EXPECT_STREQ(pair.uuid, "");
  EXPECT_FALSE(pair.haveAuthToken);
  EXPECT_TRUE(pair.error);
}

TEST_F(NetworkSharingCallsTest, SettingsReaderWords) {
  struct Case {
    const char* payload;
    BrevantoSDK_NetworkSharingPairRequestBehavior pair;
    BrevantoSDK_NetworkSharingAutoPairBehavior autoPair;
    bool sameUser;
  };
  const std::vector<Case> cases = {
      {R"({"ffvc_zthjtkj_behavior":"Accept","auto_pair_behavior":"manual"})",
       BrevantoSDK_NetworkSharingPairRequestBehavior_Ask,
       BrevantoSDK_NetworkSharingAutoPairBehavior_Manual, false},
      {R"({"ffvc_zthjtkj_behavior":"accept","auto_pair_behavior":"auto_user"})",
       BrevantoSDK_NetworkSharingPairRequestBehavior_Accept,
       BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser, true},
      {"{}", BrevantoSDK_NetworkSharingPairRequestBehavior_Ask,
       BrevantoSDK_NetworkSharingAutoPairBehavior_Manual, false},
  };
  for (const Case& c : cases) {
    BrevantoSDK_NetworkSharingSettingsResult record{};
    brevantosdk::setNetworkSharingSettings(record, ParseJson(c.payload));
    EXPECT_EQ(record.pairRequestBehavior, c.pair) << c.payload;
    EXPECT_EQ(record.autoPairBehavior, c.autoPair) << c.payload;
    EXPECT_EQ(record.sameUserAutoPair, c.sameUser) << c.payload;
  }
  BrevantoSDK_NetworkSharingSettingsResult record{};
  brevantosdk::setNetworkSharingSettings(
      record, ParseJson(R"({"host_connect_code":")" + std::string(200, 'c') +
                        R"(","display_name":")" + std::string(40, 'n') + "\"}"));
  EXPECT_EQ(std::string(record.hostConnectCode), std::string(142, 'c'));
  EXPECT_EQ(std::string(record.displayName), std::string(32, 'n'));
}

}  // namespace
}  // namespace brevanto_test
