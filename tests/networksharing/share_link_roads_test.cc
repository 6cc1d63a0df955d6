// The client peer link's pairing roads against the fake host: a stored token, a connect
// code, the user's pair request, the host's pair request, refusal, the auth time-out and a
// disconnect while waiting.

#include <algorithm>
#include <set>

#include "networksharing/keys.h"
#include "tests/networksharing/share_link_fixture.h"

namespace networksharing {
namespace share_link_test {
namespace {

class ShareLinkRoadsTest : public ShareLinkFixture {};

TEST_F(ShareLinkRoadsTest, StoredTokenIsAcceptedThenTunnelAndCapabilitiesFollowForNewHosts) {
  struct Case {
    const char* what;
    const char* hostIp;
    rtc::SocketAddress tunnel;
    uint64_t hostRelease;
    const char* wireAddress;
    bool capabilities;
  };
  const std::vector<Case> cases = {
      {"v4, current host", "127.0.0.1", rtc::SocketAddress("127.0.0.1", 5000), 0x110201, "127.0.0.1:5000", true},
      {"v6 tunnel address", "127.0.0.1", rtc::SocketAddress("::1", 5001), 0x0E0200, "[::1]:5001", true},
      {"host of release 14.1.255", "127.0.0.1", rtc::SocketAddress("127.0.0.1", 5000), 0x0E01FF, "127.0.0.1:5000",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link_.reset();
    Host::Script script = HostScript();
    script.releaseVersion = c.hostRelease;
    StartHost(script, c.hostIp);
    MakeLink(ShareOf(*host_));
    ASSERT_TRUE(Authenticate(c.tunnel));
    const Host::Received* token = host_->last(Msg::AUTH_TOKEN);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(Text(*token, Type::AUTH_TOKEN_TEXT), kStoredToken);
    const Host::Received* request = host_->last(Msg::REQUEST_TUNNEL);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(Text(*request, Type::ADDRESS), c.wireAddress);
    std::vector<Msg> expected = {Msg::USER_DATA, Msg::AUTH_TOKEN, Msg::REQUEST_TUNNEL};
    if (c.capabilities) expected.push_back(Msg::CAPABILITIES);
    EXPECT_EQ(SentOrder(), expected);
    EXPECT_EQ(link_->getPeerUserData().uuid, kHostUuid);
    ASSERT_FALSE(events_.displayNames.empty());
    EXPECT_EQ(events_.displayNames.back(), "fake share host");
  }
}

TEST_F(ShareLinkRoadsTest, ConnectCodeSendsTheKeyRepeatsTheRequestAndKeepsTheNewToken) {
  StartHost();
  NetworkShareData share = ShareOf(*host_);
  share.secretKey = "connect-code-key";
  MakeLink(share);
  ASSERT_TRUE(ConnectAndIdentify());
  const Host::Received* key = host_->last(Msg::SECRET_KEY);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Text(*key, Type::SECRET_KEY_TEXT), "connect-code-key");
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 0u);

  Advance(19999);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 0u);
  Advance(1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 1u);
  Advance(20000);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 2u);

  const std::string granted(128, 'g');
  host_->script().acceptToken = granted;
  ASSERT_TRUE(host_->sendAuthToken(granted));
  ASSERT_TRUE(Pump([&] { return link_->getPeerStatus() == ShareConnection::authenticated; }));
  EXPECT_EQ(storage_.getSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid)), granted);
  EXPECT_EQ(events_.tokenChanges, std::vector<bool>{true});
  EXPECT_EQ(Text(*host_->last(Msg::AUTH_TOKEN), Type::AUTH_TOKEN_TEXT), granted);
  // Accepted: the repetition and the time-out are over.
  Advance(60000);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 2u);
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 0u);
}

TEST_F(ShareLinkRoadsTest, UserPairRequestAsksWithoutAKeyAndNoMarkerReachesTheWire) {
  Host::Script script = HostScript();
  script.grantPairRequests = true;
  script.grantToken = std::string(128, 'p');
  StartHost(script);
  MakeLink(ShareOf(*host_));
  link_->setPairRequested(true);
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_TRUE(Pump([&] { return link_->getPeerStatus() == ShareConnection::authenticated; }));
  EXPECT_EQ(Sent(Msg::SECRET_KEY), 0u);
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 1u);
  for (const auto& packet : host_->packets()) EXPECT_EQ(packet.bytes.find("ffvc"), std::string::npos);
  EXPECT_EQ(storage_.getSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid)), script.grantToken);

  // Asking again on a connected link (the controller's update with a pair request).
  link_.reset();
  host_->script().grantPairRequests = false;
  storage_.records.clear();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 1u);
  link_->updateNetworkShareData(ShareOf(*host_), LoopbackNetwork(), true);
  link_->updateNetworkShareData(ShareOf(*host_), LoopbackNetwork(), true);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 2u) << "a request in progress is not sent twice";
  EXPECT_TRUE(log_.Contains(" already requested auth"));
}

TEST_F(ShareLinkRoadsTest, HostPairRequestIsGrantedWithANewTokenOrRefused) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_TRUE(host_->send(HostPacket(Msg::REQUEST_AUTH)));
  ASSERT_TRUE(host_->send(HostPacket(Msg::REQUEST_AUTH)));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.pairRequests, 2);

  link_->allowPairRequest(true);
  ASSERT_TRUE(Sync());
  const Host::Received* granted = host_->last(Msg::AUTH_TOKEN);
  ASSERT_NE(granted, nullptr);
  const std::string token = Text(*granted, Type::AUTH_TOKEN_TEXT);
  EXPECT_EQ(token.size(), 128u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(storage_.getSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid)), token);
  EXPECT_EQ(events_.tokenChanges, std::vector<bool>{true});
  EXPECT_FALSE(log_.Contains(token)) << "tokens never reach the log";

  // A granted peer gets the same token again, without a new one being made.
  link_->allowPairRequest(true);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Text(*host_->last(Msg::AUTH_TOKEN), Type::AUTH_TOKEN_TEXT), token);
  EXPECT_EQ(events_.tokenChanges.size(), 1u);

  link_->allowPairRequest(false);
  ASSERT_TRUE(Sync());
  const Host::Received* refusal = host_->last(Msg::SHARE_CONNECTION_ERROR);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(Text(*refusal, Type::ERROR_MESSAGE), ErrorKeys::pairRejected);
  const ConnectionPacketReader reader(refusal->bytes.data(), static_cast<uint16_t>(refusal->bytes.size()));
  bool clearAuth = false, close = true, remove = true;
  uint16_t code = 0;
  ASSERT_TRUE(reader.readBool(Type::ERROR_CLEAR_AUTH, clearAuth) && reader.readBool(Type::ERROR_CLOSE_CONNECTION, close) &&
              reader.readBool(Type::ERROR_REMOVE_PEER, remove) && reader.readUInt16(Type::ERROR_CODE, code));
  EXPECT_TRUE(clearAuth);
  EXPECT_FALSE(close);
  EXPECT_FALSE(remove);
  EXPECT_EQ(code, brevanto::CREDENTIAL_ERROR);
}

TEST_F(ShareLinkRoadsTest, RefusalClearsTheRequestAndTheToken) {
  StartHost();
  NetworkShareData share = ShareOf(*host_);
  share.secretKey = "wrong-key";
  MakeLink(share);
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_EQ(Sent(Msg::SECRET_KEY), 1u);
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), "old");
  ConnectionPacketBuilder refusal = HostPacket(Msg::SHARE_CONNECTION_ERROR);
  refusal.addUInt16(Type::ERROR_CODE, brevanto::CREDENTIAL_ERROR);
  refusal.addString(Type::ERROR_MESSAGE, ErrorKeys::pairRejected);
  refusal.addBool(Type::ERROR_CLEAR_AUTH, true);
  refusal.addBool(Type::ERROR_CLOSE_CONNECTION, false);
  refusal.addBool(Type::ERROR_REMOVE_PEER, false);
  ASSERT_TRUE(host_->send(refusal));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::pairRejected), 1u);
  EXPECT_EQ(storage_.getSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid)), "");
  EXPECT_EQ(events_.tokenChanges, std::vector<bool>{false});
  // The request ended: no repetition, no time-out.
  Advance(60000);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 0u);
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 0u);
  EXPECT_TRUE(link_->isConnected());
}

TEST_F(ShareLinkRoadsTest, UnansweredPairRequestTimesOutOnceAt55Seconds) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  link_->sendPairRequest();
  ASSERT_TRUE(Sync());
  Advance(54999);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 0u);
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 3u) << "at 0, 20000 and 40000 ms";
  Advance(1);
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 1u);
  EXPECT_EQ(events_.errors.back().first, brevanto::CREDENTIAL_ERROR);
  Advance(60000);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 1u);
  EXPECT_EQ(Sent(Msg::REQUEST_AUTH), 3u);
  EXPECT_TRUE(link_->isConnected());
}

TEST_F(ShareLinkRoadsTest, DisconnectDuringAuthReportsAuthDisconnectAndOneRequestedClose) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  link_->sendPairRequest();
  link_->disconnect();
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authDisconnect), 1u);
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{true});
  EXPECT_EQ(link_->getPeerStatus(), ShareConnection::disconnected);
  EXPECT_EQ(events_.statuses.back().first, ShareConnection::disconnected);
  link_->disconnect();
  EXPECT_EQ(events_.linkClosed.size(), 1u) << "one end, one report";
  Advance(60000);
  EXPECT_EQ(events_.ErrorCount(ErrorKeys::authTimeout), 0u);
}

TEST_F(ShareLinkRoadsTest, LocalIdentityChangesAreSentOnlyWhenTheyDiffer) {
  StartHost();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_EQ(Sent(Msg::USER_DATA), 1u);
  link_->updateLocalUserData(localUser_);
  UserData renamed = localUser_;
  renamed.displayName = "renamed";
  link_->updateLocalUserData(renamed);
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Sent(Msg::USER_DATA), 2u);
  UserData sent;
  ASSERT_TRUE(UserData::FromString(Text(*host_->last(Msg::USER_DATA), Type::USER_DATA_TEXT), sent));
  EXPECT_EQ(sent.displayName, "renamed");
  EXPECT_EQ(sent.uuid, kLocalUuid);
}

TEST_F(ShareLinkRoadsTest, HostOfAnotherDirectoryEndsTheLink) {
  Host::Script script = HostScript();
  script.directory = "other.example";
  StartHost(script);
  localUser_.directory = "home.example";
  localUser_.allowCrossDirectory = false;
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), kStoredToken);
  MakeLink(ShareOf(*host_));
  link_->connect();
  ASSERT_TRUE(Pump([&] { return !events_.linkClosed.empty(); }));
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{false});
  EXPECT_FALSE(link_->isConnected());
  EXPECT_EQ(Sent(Msg::AUTH_TOKEN), 0u);
}

TEST_F(ShareLinkRoadsTest, AutoPairRuleFollowsUserIdsTeamsAndDirectories) {
  UserData local;
  local.directory = "d";
  UserData peer = local;
  struct Case {
    const char* what;
    AutoPairBehavior behavior;
    std::string localUser, peerUser, peerDirectory;
    std::vector<std::string> localTeams, peerTeams;
    bool pair;
  };
  const std::vector<Case> cases = {
      {"manual never", AUTO_PAIR_MANUAL, "u", "u", "d", {}, {}, false},
      {"same user", AUTO_PAIR_USER, "u", "u", "d", {}, {}, true},
      {"empty user ids", AUTO_PAIR_USER, "", "", "d", {"t"}, {"t"}, false},
      {"other directory", AUTO_PAIR_USER_TEAM, "u", "u", "e", {}, {}, false},
      {"shared team", AUTO_PAIR_USER_TEAM, "a", "b", "d", {"x", "t"}, {"t"}, true},
      {"no shared team", AUTO_PAIR_USER_TEAM, "a", "b", "d", {"x"}, {"t"}, false},
  };
  for (const Case& c : cases) {
    local.userId = c.localUser;
    peer.userId = c.peerUser;
    peer.directory = c.peerDirectory;
    local.teams = c.localTeams;
    peer.teams = c.peerTeams;
    EXPECT_EQ(ShareConnection::ShouldAutoPair(c.behavior, local, peer), c.pair) << c.what;
  }
}

TEST(ShareAuthTokenTest, TokensAreLongUniformTextWithoutRepeats) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 10000; ++i) {
    const std::string token = ShareConnection::generateNewAuthToken();
    ASSERT_EQ(token.size(), 128u);
    ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    characters.insert(token.begin(), token.end());
    ASSERT_TRUE(seen.insert(token).second) << "repeat after " << i;
  }
  EXPECT_EQ(characters.size(), 62u) << "every letter and digit occurs";
}

}  // namespace
}  // namespace share_link_test
}  // namespace networksharing
