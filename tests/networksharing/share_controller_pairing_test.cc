// Pairing against the fake host on loopback: a connect code stores the host's token and the
// peer record, a restarted controller reconnects the cached host with that token, and
// unpairing tells the host, closes the link a second later and forgets the peer.

#include <string>

#include "app/usage/brevanto_db.h"
#include "networksharing/connection_packet.h"
#include "share_controller_fixture.h"

namespace networksharing {
namespace share_controller_test {
namespace {

using Msg = ConnectionMsg;

// The text is compared and searched for exactly: the host's script takes it as the key to answer,
// the packet check expects it back, and the stored settings document must not contain it.
constexpr char kCodeSecret[] = "connect-code-secret-4711";
constexpr char kGrantedToken[] = "GrantedByTheFakeHost0123456789abcdefGrantedByTheFakeHost";

// PairByCode and the tests work on controller_, so Start has to run before a code is used. The
// usual order is Start, StartGrantingHost, PairByCode, after which the host holds a live, paired
// link.
class SharePairingTest : public ShareControllerFixture {
 protected:
  // A host that answers the code's secret key with kGrantedToken.
  Host& StartGrantingHost() {
    // The script is filled in before any code or share of this host reaches the controller, so the
    // first exchange on the link already sees the key and the token.
    Host& host = StartHost();
    host.script().secretKey = kCodeSecret;
    host.script().grantToken = kGrantedToken;
    return host;
  }

  // Works on a copy because the share arrives const and carries no key of its own choosing; the
  // copy gets kCodeSecret, which is also what the host's script expects.
  static std::string ConnectCode(const NetworkShareData& share) {
    NetworkShareData::dataOptions options;
    options.uuid = options.directory = options.displayName = true;
    // The key has to be among the options, since a code made from a share without a key is refused
    // with badConnectCode, as the reports tests check.
    options.secretKey = options.addresses = options.port = true;
    NetworkShareData withKey = share;
    withKey.secretKey = kCodeSecret;
    return withKey.toString(options);
  }

  // Connects by code and waits until the host accepted the granted token.
  void PairByCode(Host& host) {
    controller_->connectTo(ConnectCode(ShareOf(host)));
    // CAPABILITIES serves as the sign that the token was accepted. ASSERT_TRUE needs a function
    // returning void, and on failure it leaves this helper while the calling test runs on.
    ASSERT_TRUE(Pump([&] { return host.count(Msg::CAPABILITIES) > 0; })) << log_.Text();
  }

  // A null packet, meaning that none of that kind arrived, gives an empty text, so the caller's
  // comparison fails with a readable difference instead of a crash. The size is narrowed to 16
  // bits, so a packet must stay below 65536 bytes.
  static std::string PacketText(const Host::Received* packet, ConnectionPacketDataType type) {
    std::string text;
    if (packet) {
      ConnectionPacketReader(packet->bytes.data(), static_cast<uint16_t>(packet->bytes.size())).readString(type, text);
    }
    return text;
  }
};

TEST_F(SharePairingTest, ConnectCodeStoresTheTokenAndTheRecordAndReportsThePair) {
  Start(LoopbackNetworks());
  Host& host = StartGrantingHost();
  PairByCode(host);

  // The storage key is spelled out here instead of built with getAuthTokenKeyFor, so a changed
  // prefix, under which tokens stored earlier would no longer be found, fails this line.
  EXPECT_EQ(storage_.records["netshare_authtoken_" + std::string(kHostA)], kGrantedToken);
  EXPECT_EQ(PacketText(host.last(Msg::SECRET_KEY), ConnectionPacketDataType::SECRET_KEY_TEXT), kCodeSecret);
  const Json::Value change = api_.Last(ApiEvents::peerPairChange);
  EXPECT_EQ(change["uuid"].asString(), kHostA);
  EXPECT_TRUE(change["have_auth_token"].asBool());

  const Json::Value records = StoredRecords();
  ASSERT_EQ(records.size(), 1u) << records;
  const Json::Value& record = records[0];
  EXPECT_EQ(record["uuid"].asString(), kHostA);
  EXPECT_TRUE(record["initialized"].asBool());
  EXPECT_TRUE(record["supports_host"].asBool());
  EXPECT_TRUE(record["auto_reconnect"].asBool());
  EXPECT_FALSE(record["unpaired"].asBool());
  EXPECT_TRUE(record["peer_as_host"]["allow"].asBool());
  EXPECT_TRUE(record["peer_as_client"]["allow"].asBool());
  EXPECT_EQ(record["display_name"].asString(), "fake share host");
  const Json::Value& cached = record["networkCache"]["127.0.0.1"];
  EXPECT_EQ(cached["u"].asString(), kHostA);
  EXPECT_EQ(cached["p"].asInt(), host.address().port());
  EXPECT_EQ(cached["a"][0].asString(), "127.0.0.2");
  EXPECT_FALSE(cached.isMember("s")) << "the secret key is never cached";

  // The search covers the whole stored document and not just the peer's record, so a copy of the
  // token or key under any other setting is caught as well.
  const std::string stored = StoredDocumentText();
  EXPECT_EQ(stored.find(kGrantedToken), std::string::npos);
  EXPECT_EQ(stored.find(kCodeSecret), std::string::npos);
}

TEST_F(SharePairingTest, RestartedControllerReconnectsTheCachedHostWithItsToken) {
  Start(LoopbackNetworks());
  Host& host = StartGrantingHost();
  PairByCode(host);
  // The host outlives the controller and its counters keep growing, so the restart is judged by
  // the increase over these two values.
  const size_t tokensBefore = host.count(Msg::AUTH_TOKEN);
  const size_t connectionsBefore = host.connections();

  // The first controller is gone before the next one starts. What carries over is the stored token
  // and the cached address, and clearing the log makes the later "trying to reconnect" line the
  // new controller's own.
  controller_.reset();
  log_.Clear();
  Start(LoopbackNetworks());
  // The discovery run a second after start-up, then the proactive connects two seconds later.
  Advance(3000);
  ASSERT_TRUE(Pump([&] { return host.count(Msg::AUTH_TOKEN) > tokensBefore; })) << log_.Text();
  EXPECT_GT(host.connections(), connectionsBefore);
  EXPECT_EQ(PacketText(host.last(Msg::AUTH_TOKEN), ConnectionPacketDataType::AUTH_TOKEN_TEXT), kGrantedToken);
  EXPECT_TRUE(log_.Contains(std::string("trying to reconnect to host ") + kHostA));
  EXPECT_EQ(host.count(Msg::SECRET_KEY), 1u) << "the key was presented once, by the code";
}

TEST_F(SharePairingTest, UnpairTellsTheHostClosesLaterAndForgetsOnlyThatPeer) {
  brevanto::BrevantoDb::Init(rtc::Pathname(dir_.File("sql.db")), rtc::Pathname());
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  // Usage is booked under the host's uuid, a slash and the tunnel id. A second host with the same
  // tunnel id shows later that removal goes by host and not by tunnel.
  db->updateUsageFor(std::string(kHostA) + "/tunnel-1", 1000);
  db->updateUsageFor(std::string(kHostB) + "/tunnel-1", 2000);
  // An empty blocking call returns once the work queued earlier on the database thread has run, so
  // both amounts are booked before unpairing starts.
  db->thread()->BlockingCall([] {});

  Start(LoopbackNetworks());
  Host& host = StartGrantingHost();
  PairByCode(host);
  // Pairing itself raised a peerPairChange event; without this the check for a missing token below
  // could read that older one.
  api_.Clear();

  controller_->unpairPeer(kHostA);
  ASSERT_TRUE(Pump([&] { return host.count(Msg::SHARE_CONNECTION_ERROR) > 0; }));
  EXPECT_EQ(PacketText(host.last(Msg::SHARE_CONNECTION_ERROR), ConnectionPacketDataType::ERROR_MESSAGE),
            ErrorKeys::unpaired);
  // The token is gone at once, while the link stays open for another second so that the host can
  // still receive the error packet.
  EXPECT_EQ(Token(kHostA), "");
  EXPECT_FALSE(api_.Last(ApiEvents::peerPairChange)["have_auth_token"].asBool());

  // Unpairing sets the close for 1000 ms later: 999 ms here leave the link open, and the single
  // millisecond after the heartbeat check completes the second.
  Advance(999, 999);
  // The link still answers a heartbeat 1 ms before it closes.
  const size_t heartbeats = host.count(Msg::HEARTBEAT);
  ASSERT_TRUE(host.sendHeartbeat(0x7001));
  EXPECT_TRUE(Pump([&] { return host.count(Msg::HEARTBEAT) > heartbeats; })) << "still open before 1000 ms";
  Advance(1);
  EXPECT_TRUE(Pump([&] { return !host.connected(); }));

  const Json::Value records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole record shows that name, cache and permissions are gone too. Only a marker
  // remains, which remembers that this peer was unpaired.
  EXPECT_EQ(records[0], ParseJson(std::string(R"({"initialized":false,"uuid":")") + kHostA + R"(","unpaired":true})"));

  db->thread()->BlockingCall([] {});
  EXPECT_EQ(db->getPeerUsageData(kHostA)["peer_as_host"]["total"].asUInt64(), 0u);
  EXPECT_EQ(db->getPeerUsageData(kHostB)["peer_as_host"]["total"].asUInt64(), 2000u);
  // The controller goes before the database does, so nothing of it can reach for the database
  // after Deinit.
  controller_.reset();
  brevanto::BrevantoDb::Deinit();
}

TEST_F(SharePairingTest, MarkerRecordReinitialisedKeepsUnpaired) {
  Start(LoopbackNetworks());
  controller_->setPeerReconnect(kHostA, true);
  controller_->unpairPeer(kHostA);
  // unpairPeer has reduced the record to a bare marker, as the test above checks, so this call
  // fills it in again. The true auto_reconnect below therefore comes from the refilled defaults,
  // not from the first call, while "unpaired" survives.
  controller_->setPeerAllowAsHost(kHostA, false);
  const Json::Value records = StoredRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["initialized"].asBool());
  EXPECT_TRUE(records[0]["unpaired"].asBool());
  EXPECT_FALSE(records[0]["peer_as_host"]["allow"].asBool());
  EXPECT_TRUE(records[0]["auto_reconnect"].asBool());
}

TEST_F(SharePairingTest, DirectoryChangeUnpairsEveryHostAndWipesRecordsAndTokens) {
  Start(LoopbackNetworks());
  Host& host = StartGrantingHost();
  PairByCode(host);
  // The second host has just a token and a record and was not connected, so the wipe is shown not
  // to depend on a live link.
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostB), "tokenOfB");
  controller_->setPeerReconnect(kHostB, true);
  ASSERT_EQ(StoredRecords().size(), 2u);

  UserData moved;
  // The uuid stays the same, which leaves the directory as the one thing that can trigger the
  // wipe.
  moved.uuid = kSelfUuid;
  moved.directory = "other-dir";
  controller_->setUserData(moved);

  EXPECT_TRUE(Pump([&] { return host.count(Msg::SHARE_CONNECTION_ERROR) > 0; }));
  EXPECT_EQ(StoredRecords(), Json::Value(Json::arrayValue));
  EXPECT_EQ(Token(kHostA), "");
  EXPECT_EQ(Token(kHostB), "");
  EXPECT_EQ(api_.Last(ApiEvents::sharesAvailable), Json::Value(Json::arrayValue));
  EXPECT_TRUE(Pump([&] { return !host.connected(); }));
}

TEST_F(SharePairingTest, HostPairRequestFollowsThePairRequestBehaviour) {
  struct Case {
    PeerRequestBehavior behaviour;
    bool granted;
    bool askedUser;
  };
  for (const Case& c : {Case{PAIR_REQUEST_ACCEPT, true, false}, Case{PAIR_REQUEST_REJECT, false, false},
                        Case{PAIR_REQUEST_ASK, false, true}}) {
    SCOPED_TRACE(c.behaviour);
    // Each round uses the same host uuid. A token left over from the accepting round would make
    // the peer count as paired in the next, so hosts, events and tokens are all emptied first.
    hosts_.clear();
    api_.Clear();
    storage_.records.clear();
    Start(LoopbackNetworks());
    controller_->setPairRequestBehavior(c.behaviour);
    Host& host = StartHost();
    controller_->OnNetworkShareAvailable(ShareOf(host), DISCOVERY, brevanto::NetworkData());
    ASSERT_TRUE(Pump([&] { return host.connected() && host.count(Msg::USER_DATA) > 0; }));
    ASSERT_TRUE(host.send(host.packet(Msg::REQUEST_AUTH)));
    // The wait ends on any of the three possible outcomes, so a wrong one shows up in the checks
    // below instead of as a timeout.
    ASSERT_TRUE(Pump([&] {
      return host.count(Msg::AUTH_TOKEN) + host.count(Msg::SHARE_CONNECTION_ERROR) > 0 ||
             api_.Count(ApiEvents::authRequest) > 0;
    }));
    EXPECT_EQ(host.count(Msg::AUTH_TOKEN) > 0, c.granted);
    // An error is expected for the rejecting case alone: accepting sends a token, and asking
    // leaves the host without an answer until the user decides.
    EXPECT_EQ(host.count(Msg::SHARE_CONNECTION_ERROR) > 0, !c.granted && !c.askedUser);
    EXPECT_EQ(api_.Count(ApiEvents::authRequest), c.askedUser ? 1u : 0u);
    if (c.askedUser) {
      EXPECT_EQ(api_.Last(ApiEvents::authRequest)["uuid"].asString(), kHostA);
      controller_->allowPeerPair(kHostA, true);
      EXPECT_TRUE(Pump([&] { return host.count(Msg::AUTH_TOKEN) > 0; }));
      EXPECT_FALSE(Token(kHostA).empty());
    }
  }
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
