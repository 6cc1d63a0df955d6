// A host that lies or misbehaves: for each case, what the client link does, what it logs and
// what it never sends. Tokens, proxies and tunnels are what a host could steer with.

#include <functional>
#include <map>
#include <ostream>

#include "networksharing/keys.h"
#include "networksharing/peer_adapter_guid.h"
#include "tests/networksharing/share_link_fixture.h"

namespace networksharing {
namespace share_link_test {
namespace {

class ShareLinkHostileTest;

struct HostileCase {
  // How the link stands before the host misbehaves.
  enum Setup {
    // A link for the host's uuid, no token stored, identities exchanged.
    kUnpaired,
    // A link for the host's uuid, accepted with the stored token.
    kPaired,
    // A gateway-probe link; a token is stored for the uuid the host claims, but the host was
    // never met at this address.
    kGatewayUnknown,
  };
  const char* name;
  Setup setup;
  // The identity the host claims in its USER_DATA.
  const char* claimedUuid;
  std::function<void(ShareLinkHostileTest&)> act;
  std::function<void(ShareLinkHostileTest&)> expect;
  // A line the client logs.
  const char* logged;
  // Codes the client does not send from the end of the setup on (from the start for kUnpaired
  // and kGatewayUnknown).
  std::vector<Msg> neverSent;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class ShareLinkHostileTest : public ShareLinkFixture, public ::testing::WithParamInterface<HostileCase> {
 public:
  static std::vector<HostileCase> Cases();

 protected:
  void SetUpLink(const HostileCase& c) {
    StartHost(HostScript(c.claimedUuid));
    switch (c.setup) {
      case HostileCase::kUnpaired:
        MakeLink(ShareOf(*host_));
        link_->connect();
        ASSERT_TRUE(Pump([&] { return Sent(Msg::USER_DATA) > 0 && (!events_.displayNames.empty() || !events_.linkClosed.empty()); }));
        break;
      case HostileCase::kPaired:
        MakeLink(ShareOf(*host_));
        ASSERT_TRUE(Authenticate());
        break;
      case HostileCase::kGatewayUnknown:
        storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(c.claimedUuid), kStoredToken);
        host_->script().acceptToken = kStoredToken;
        MakeLink(ShareOf(*host_, ""), [this](const std::string& uuid, const rtc::IPAddress& address) {
          checked_.emplace_back(uuid, address.ToString());
          return false;
        });
        ASSERT_TRUE(ConnectAndIdentify());
        break;
    }
  }

  // Everything either side sent has arrived: a round trip, or the host saw the link go.
  bool Settle() {
    if (link_->isConnected() && host_->connected()) return Sync();
    return Pump([&] { return !host_->connected(); });
  }

  bool SendTunnelInfo(const std::string& id, const std::function<void(ConnectionPacketBuilder&)>& more = {}) {
    ConnectionPacketBuilder info = HostPacket(Msg::TUNNEL_INFO);
    info.addUInt16(Type::TUNNEL_PORT, 6001);
    info.addString(Type::TUNNEL_ID, id);
    if (more) more(info);
    return host_->send(info);
  }

  bool SendProxyOffer(const std::string& address) {
    ConnectionPacketBuilder offer = HostPacket(Msg::CAPABILITIES);
    offer.addString(Type::PROXY_ADDRESS, address);
    offer.addString(Type::PROXY_CREDENTIAL, "cred");
    return host_->send(offer);
  }

  std::string StoredToken(const std::string& uuid) const {
    return storage_.records.count(ShareConnection::getAuthTokenKeyFor(uuid))
               ? storage_.records.at(ShareConnection::getAuthTokenKeyFor(uuid))
               : std::string();
  }

  std::vector<std::pair<std::string, std::string>> checked_;
};

std::vector<HostileCase> ShareLinkHostileTest::Cases() {
  using T = ShareLinkHostileTest;
  const auto none = [](T&) {};
  return {
      {"UuidMismatch", HostileCase::kUnpaired, kOtherUuid, none,
       [](T& t) {
         EXPECT_EQ(t.events_.linkClosed, std::vector<bool>{false});
         EXPECT_FALSE(t.link_->isConnected());
         EXPECT_EQ(t.link_->getPeerUserData().uuid, kHostUuid) << "the claimed identity is not taken";
         EXPECT_TRUE(t.events_.displayNames.empty());
       },
       "identifies as 5d2a7f10-3c4e-4b8a-8e6f-1a2b3c4d5e6f, not as the host of this link; closing",
       {Msg::AUTH_TOKEN, Msg::SECRET_KEY, Msg::REQUEST_AUTH}},

      {"GatewayClaimsAPairedUuidAtAnUnknownAddress", HostileCase::kGatewayUnknown, kHostUuid, none,
       [](T& t) {
         EXPECT_TRUE(t.link_->isConnected());
         EXPECT_EQ(t.link_->getPeerStatus(), ShareConnection::unauthenticated);
         EXPECT_EQ(t.link_->getPeerUserData().uuid, kHostUuid);
         ASSERT_EQ(t.checked_.size(), 1u);
         EXPECT_EQ(t.checked_[0], std::make_pair(std::string(kHostUuid), std::string("127.0.0.1")));
         // Nor later, when the controller hands tokens out again.
         t.link_->resendAuthToken();
       },
       "not presenting the stored auth token: this host was not met at 127.0.0.1 before",
       {Msg::AUTH_TOKEN, Msg::REQUEST_AUTH, Msg::SECRET_KEY}},

      {"OffersBeforeAccept", HostileCase::kUnpaired, kHostUuid,
       [](T& t) {
         ASSERT_TRUE(t.SendTunnelInfo("t1"));
         ASSERT_TRUE(t.SendProxyOffer("127.0.0.1:1080"));
       },
       [](T& t) {
         EXPECT_TRUE(t.events_.opened.empty());
         EXPECT_TRUE(t.link_->getActiveShareTunnels().empty());
         EXPECT_TRUE(t.link_->isConnected());
       },
       "ignoring capabilities from a host that has not accepted this device",
       {Msg::REQUEST_TUNNEL, Msg::CAPABILITIES}},

      {"TunnelAddressOutsideTheLinksNetwork", HostileCase::kPaired, kHostUuid,
       [](T& t) { ASSERT_TRUE(t.SendTunnelInfo("t1", [](ConnectionPacketBuilder& i) { i.addString(Type::ADDRESS, "192.0.2.7"); })); },
       [](T& t) {
         EXPECT_TRUE(t.events_.opened.empty());
         EXPECT_EQ(t.link_->getTunnelStatus(), ShareConnection::tunnelError);
       },
       "tunnel t1 at 192.0.2.7 refused: not an address of the host's network", {}},

      {"TunnelProxyOutsideTheLinksNetwork", HostileCase::kPaired, kHostUuid,
       [](T& t) {
         ASSERT_TRUE(t.SendTunnelInfo("t1", [](ConnectionPacketBuilder& i) {
           i.addString(Type::TUNNEL_PROXY_ADDRESS, "socks5://198.51.100.1:1080");
         }));
       },
       [](T& t) {
         EXPECT_TRUE(t.events_.opened.empty());
         EXPECT_EQ(t.link_->getTunnelStatus(), ShareConnection::tunnelError);
       },
       "refused: its proxy socks5://198.51.100.1:1080 is not an address of the host's network", {}},

      {"ProxyOfferOutsideTheLinksNetwork", HostileCase::kPaired, kHostUuid,
       [](T& t) {
         ASSERT_TRUE(t.SendProxyOffer("10.255.0.1:1080"));
         ASSERT_TRUE(t.SendProxyOffer("proxy.example:1080"));
         ASSERT_TRUE(t.SendProxyOffer("socks5://user:hunter2@127.0.0.1:1080"));
       },
       [](T& t) {
         EXPECT_TRUE(t.events_.opened.empty());
         ASSERT_EQ(t.events_.closed.size(), 3u) << "the proxy adapter is closed each time";
         EXPECT_FALSE(t.log_.Contains("hunter2")) << "credentials in an address stay out of the log";
         EXPECT_EQ(t.events_.closed[0].peer_adapter_guid, getPeerAsHostProxyAdapterGuid(kHostUuid));
       },
       "ignoring proxy offer 10.255.0.1:1080: not an address of the host's network", {}},

      {"ThirtyThirdTunnel", HostileCase::kPaired, kHostUuid,
       [](T& t) {
         for (int i = 0; i <= 32; ++i) ASSERT_TRUE(t.SendTunnelInfo("t" + std::to_string(i)));
       },
       [](T& t) {
         EXPECT_EQ(t.events_.opened.size(), 32u);
         EXPECT_EQ(t.link_->getActiveShareTunnels().size(), 32u);
         EXPECT_EQ(t.link_->getActiveShareTunnels().back().network.guid, "t9") << "in tunnel-id order";
         // A known id may still be updated.
         ASSERT_TRUE(t.SendTunnelInfo("t5", [](ConnectionPacketBuilder& i) { i.addUInt64(Type::TUNNEL_NUMBER, 5); }));
         ASSERT_TRUE(t.Settle());
         EXPECT_EQ(t.events_.opened.size(), 33u);
         EXPECT_EQ(t.events_.opened.back().number, 5u);
       },
       "tunnel t32 ignored: the host already holds 32 tunnels on this link", {}},

      {"ClearAuthFromALinkThatPresentedNothing", HostileCase::kGatewayUnknown, kHostUuid,
       [](T& t) {
         ConnectionPacketBuilder error = t.HostPacket(Msg::SHARE_CONNECTION_ERROR);
         error.addUInt16(Type::ERROR_CODE, brevanto::CREDENTIAL_ERROR);
         error.addString(Type::ERROR_MESSAGE, ErrorKeys::unpaired);
         error.addBool(Type::ERROR_CLEAR_AUTH, true);
         error.addBool(Type::ERROR_CLOSE_CONNECTION, false);
         error.addBool(Type::ERROR_REMOVE_PEER, true);
         ASSERT_TRUE(t.host_->send(error));
       },
       [](T& t) {
         EXPECT_EQ(t.events_.ErrorCount(ErrorKeys::unpaired), 1u) << "the error is still reported";
         EXPECT_EQ(t.StoredToken(kHostUuid), kStoredToken);
         EXPECT_TRUE(t.events_.tokenChanges.empty());
         EXPECT_EQ(t.events_.removeSettings, 0);
         EXPECT_TRUE(t.link_->isConnected());
       },
       "ignoring clear-auth and remove-peer from a host this link presented nothing to",
       {Msg::AUTH_TOKEN}},

      {"MalformedFramesAndEntries", HostileCase::kPaired, kHostUuid,
       [](T& t) {
         ASSERT_TRUE(t.host_->sendFrame(std::string()));
         ASSERT_TRUE(t.host_->sendFrame(std::string("\x00\x04\x00", 3)));
         // A header whose total length is not the frame's.
         ASSERT_TRUE(t.host_->sendFrame(std::string("\x00\x04\x00\x20\x22", 5) + std::string(15, 'x')));
         ASSERT_TRUE(t.host_->sendFrame(std::string(4000, '\xff')));
         ASSERT_TRUE(t.host_->send(t.HostPacket(Msg::USER_DATA)));
         ConnectionPacketBuilder notJson = t.HostPacket(Msg::USER_DATA);
         notJson.addString(Type::USER_DATA_TEXT, "{\"u\":");
         ASSERT_TRUE(t.host_->send(notJson));
         ConnectionPacketBuilder partialError = t.HostPacket(Msg::SHARE_CONNECTION_ERROR);
         partialError.addUInt16(Type::ERROR_CODE, brevanto::CREDENTIAL_ERROR);
         partialError.addBool(Type::ERROR_CLEAR_AUTH, true);
         ASSERT_TRUE(t.host_->send(partialError));
         ConnectionPacketBuilder badStatus = t.HostPacket(Msg::TUNNEL_ERROR);
         badStatus.addUInt16(Type::ERROR_CODE, 1);
         badStatus.addBool(Type::ERROR_CLEAR_TUNNELS, true);
         badStatus.addUInt16(Type::ERROR_TUNNEL_STATUS, 200);
         ASSERT_TRUE(t.host_->send(badStatus));
         ASSERT_TRUE(t.SendTunnelInfo("a/b"));
         ASSERT_TRUE(t.SendTunnelInfo("a\\b"));
         ConnectionPacketBuilder shortPort = t.HostPacket(Msg::TUNNEL_INFO);
         shortPort.addData(Type::TUNNEL_PORT, 1, "x");
         shortPort.addString(Type::TUNNEL_ID, "t1");
         ASSERT_TRUE(t.host_->send(shortPort));
       },
       [](T& t) {
         EXPECT_TRUE(t.link_->isConnected());
         EXPECT_EQ(t.link_->getPeerStatus(), ShareConnection::authenticated);
         EXPECT_EQ(t.link_->getPeerUserData().uuid, kHostUuid);
         EXPECT_EQ(t.log_.Count(" bad packet"), 4u);
         EXPECT_TRUE(t.events_.opened.empty());
         EXPECT_TRUE(t.events_.errors.empty());
         EXPECT_EQ(t.StoredToken(kHostUuid), kStoredToken);
         EXPECT_EQ(t.log_.Count("tunnel info with an unusable tunnel id"), 2u);
       },
       "tunnel error with unknown tunnel status 200, ignored", {Msg::AUTH_TOKEN, Msg::USER_DATA}},

      {"UnaskedAuthToken", HostileCase::kUnpaired, kHostUuid,
       [](T& t) { ASSERT_TRUE(t.host_->sendAuthToken("planted-token")); },
       [](T& t) {
         EXPECT_EQ(t.StoredToken(kHostUuid), "");
         EXPECT_TRUE(t.events_.tokenChanges.empty());
         EXPECT_EQ(t.link_->getPeerStatus(), ShareConnection::unauthenticated);
       },
       "received auth token without requesting auth", {Msg::AUTH_TOKEN}},
  };
}

TEST_P(ShareLinkHostileTest, ClientHoldsItsGround) {
  const HostileCase& c = GetParam();
  SetUpLink(c);
  if (HasFatalFailure()) return;
  std::map<Msg, size_t> before;
  for (Msg message : c.neverSent) before[message] = c.setup == HostileCase::kPaired ? Sent(message) : 0;
  c.act(*this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Settle());
  c.expect(*this);
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
  for (Msg message : c.neverSent) EXPECT_EQ(Sent(message), before[message]) << string(message);
  EXPECT_FALSE(log_.Contains(kStoredToken)) << "no token in the log";
}

INSTANTIATE_TEST_SUITE_P(Hosts, ShareLinkHostileTest, ::testing::ValuesIn(ShareLinkHostileTest::Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(ShareLinkFixture, GatewayMetAtThisAddressBeforeGetsTheStoredToken) {
  StartHost();
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), kStoredToken);
  host_->script().acceptToken = kStoredToken;
  MakeLink(ShareOf(*host_, ""), [](const std::string& uuid, const rtc::IPAddress& address) {
    return uuid == kHostUuid && address.ToString() == "127.0.0.1";
  });
  EXPECT_TRUE(link_->isGatewayProbe());
  link_->connect();
  ASSERT_TRUE(Pump([&] { return link_->getPeerStatus() == ShareConnection::authenticated; }));
  EXPECT_EQ(link_->getPeerUserData().uuid, kHostUuid);
  EXPECT_EQ(Text(*host_->last(Msg::AUTH_TOKEN), Type::AUTH_TOKEN_TEXT), kStoredToken);
}

}  // namespace
}  // namespace share_link_test
}  // namespace networksharing
