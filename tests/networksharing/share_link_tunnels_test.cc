// The tunnels and the proxy adapter that a host grants over an authenticated client link:
// TUNNEL_INFO in its forms, CLOSE_TUNNEL, TUNNEL_ERROR, pause and resume, the tunnel status,
// and the proxy offer of CAPABILITIES.

#include <functional>

#include "networksharing/peer_adapter_guid.h"
#include "tests/networksharing/share_link_fixture.h"

namespace networksharing {
namespace share_link_test {
namespace {

class ShareLinkTunnelsTest : public ShareLinkFixture {
 protected:
  void SetUp() override {
    StartHost();
    MakeLink(ShareOf(*host_));
    ASSERT_TRUE(Authenticate());
  }

  // TUNNEL_INFO for `id` at `port`; `more` adds entries.
  bool SendTunnelInfo(const std::string& id, uint16_t port, const std::function<void(ConnectionPacketBuilder&)>& more = {}) {
    ConnectionPacketBuilder info = HostPacket(Msg::TUNNEL_INFO);
    info.addUInt16(Type::TUNNEL_PORT, port);
    info.addString(Type::TUNNEL_ID, id);
    if (more) more(info);
    return host_->send(info) && Sync();
  }

  bool SendCloseTunnel(const std::string& id) {
    ConnectionPacketBuilder close = HostPacket(Msg::CLOSE_TUNNEL);
    close.addString(Type::TUNNEL_ID, id);
    return host_->send(close) && Sync();
  }
};

TEST_F(ShareLinkTunnelsTest, TunnelInfoWithoutAddressUsesTheLinksRemoteAddress) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001, [](ConnectionPacketBuilder& info) {
    info.addString(Type::TUNNEL_NAME, "Host Wi-Fi");
    info.addString(Type::TUNNEL_ISP, "Example ISP");
    info.addString(Type::TUNNEL_COUNTRY_CODE, "NL");
    info.addString(Type::TUNNEL_SSID, "home");
    info.addString(Type::TUNNEL_PUBLIC_IP, "203.0.113.9");
  }));
  ASSERT_EQ(events_.opened.size(), 1u);
  const ShareTunnelMessage& record = events_.opened[0];
  EXPECT_EQ(record.peer_adapter_guid, getPeerAsHostAdapterGuid(kHostUuid, "t1"));
  EXPECT_EQ(record.tunnel_address, rtc::SocketAddress("127.0.0.1", 6001));
  EXPECT_EQ(record.number, 1250000u);
  EXPECT_FALSE(record.paused);
  EXPECT_EQ(record.network.guid, "t1");
  EXPECT_EQ(record.network.name, "Host Wi-Fi");
  EXPECT_EQ(record.network.isp, "Example ISP");
  EXPECT_EQ(record.network.countryCode, "NL");
  EXPECT_EQ(record.network.ssid, "home");
  EXPECT_EQ(record.network.publicIp.ToString(), "203.0.113.9");
  EXPECT_EQ(record.network.ip.ToString(), "127.0.0.1") << "the link socket's local address";
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::active);
  ASSERT_EQ(link_->getActiveShareTunnels().size(), 1u);
  EXPECT_EQ(link_->getActiveShareTunnels()[0], record);
  EXPECT_TRUE(link_->hasActiveNonPausedTunnels());
}

TEST_F(ShareLinkTunnelsTest, BadAddressSetsTunnelErrorAndKeepsTheTunnels) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  ASSERT_TRUE(SendTunnelInfo("t2", 6002, [](ConnectionPacketBuilder& info) { info.addString(Type::ADDRESS, "host.example"); }));
  ASSERT_TRUE(SendTunnelInfo("t3", 6003, [](ConnectionPacketBuilder& info) { info.addUInt16(Type::ADDRESS, 7); }));
  ConnectionPacketBuilder noPort = HostPacket(Msg::TUNNEL_INFO);
  noPort.addString(Type::TUNNEL_ID, "t4");
  ASSERT_TRUE(host_->send(noPort) && Sync());
  EXPECT_EQ(events_.opened.size(), 1u);
  EXPECT_TRUE(events_.closed.empty());
  EXPECT_EQ(link_->getActiveShareTunnels().size(), 1u);
  // The stored status says what went wrong; a live tunnel still reads as active.
  EXPECT_EQ(events_.statuses.back().second, ShareConnection::active);
  EXPECT_TRUE(std::any_of(events_.statuses.begin(), events_.statuses.end(),
                          [](const auto& s) { return s.first == ShareConnection::authenticated; }));
  EXPECT_EQ(log_.Count("tunnel info with an address that is not an IP address"), 2u);
  EXPECT_EQ(log_.Count("tunnel info without port or id"), 1u);
}

TEST_F(ShareLinkTunnelsTest, AddressGivenByTheHostIsUsedWhenOnItsNetwork) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001, [](ConnectionPacketBuilder& info) {
    info.addString(Type::ADDRESS, "127.0.0.9");
    info.addUInt64(Type::TUNNEL_NUMBER, 42);
  }));
  ASSERT_EQ(events_.opened.size(), 1u);
  EXPECT_EQ(events_.opened[0].tunnel_address, rtc::SocketAddress("127.0.0.9", 6001));
  EXPECT_EQ(events_.opened[0].number, 42u);
}

TEST_F(ShareLinkTunnelsTest, IdenticalInfoOnlyUnpausesAndChangedInfoReplacesTheTunnel) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  link_->sendPauseTunnel("t1");
  ASSERT_TRUE(Sync());
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::paused);
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  EXPECT_EQ(events_.order, "o") << "identical: no signal";
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::active) << "but no longer paused";

  ASSERT_TRUE(SendTunnelInfo("t1", 6009));
  EXPECT_EQ(events_.order, "oco");
  EXPECT_EQ(events_.closed.back().tunnel_address.port(), 6001);
  EXPECT_EQ(events_.opened.back().tunnel_address.port(), 6009);
  EXPECT_EQ(link_->getActiveShareTunnels().size(), 1u);
}

TEST_F(ShareLinkTunnelsTest, InfoBeforeAcceptAndWithoutSharedAddressesOpensNothing) {
  // A fresh link, identified but not accepted.
  link_.reset();
  storage_.records.clear();
  MakeLink(ShareOf(*host_));
  ASSERT_TRUE(ConnectAndIdentify());
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  EXPECT_TRUE(events_.opened.empty());
  EXPECT_EQ(events_.statuses.back().second, ShareConnection::inactive) << "reported status of a link not accepted";
  EXPECT_TRUE(log_.Contains("tunnel info t1 before the host accepted this device"));

  // Accepted (the controller hands over a token that came meanwhile), but the host's
  // descriptor now lists no address.
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), kStoredToken);
  link_->resendAuthToken();
  ASSERT_TRUE(Pump([&] { return link_->getPeerStatus() == ShareConnection::authenticated; }));
  NetworkShareData bare = ShareOf(*host_);
  bare.addresses.clear();
  bare.port += 1;  // a descriptor that only lacks addresses counts as the same one
  brevanto::NetworkData shared = LoopbackNetwork();
  shared.shareNetwork = 1;
  link_->updateNetworkShareData(bare, shared);
  ASSERT_TRUE(link_->isConnected());
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  EXPECT_TRUE(events_.opened.empty());
  EXPECT_TRUE(link_->getActiveShareTunnels().empty());
  EXPECT_EQ(events_.statuses.back().second, ShareConnection::noNetworks);
}

TEST_F(ShareLinkTunnelsTest, CloseTunnelRemovesOnlyAKnownTunnel) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  ASSERT_TRUE(SendTunnelInfo("t2", 6002));
  ASSERT_TRUE(SendCloseTunnel("unknown"));
  EXPECT_TRUE(events_.closed.empty());
  ASSERT_TRUE(SendCloseTunnel("t1"));
  ASSERT_EQ(events_.closed.size(), 1u);
  EXPECT_EQ(events_.closed[0].network.guid, "t1");
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::active);
  const size_t statusesBefore = events_.statuses.size();
  ASSERT_TRUE(SendCloseTunnel("t2"));
  EXPECT_EQ(events_.closed.size(), 2u);
  ASSERT_GT(events_.statuses.size(), statusesBefore);
  EXPECT_EQ(events_.statuses[statusesBefore].second, ShareConnection::inactive)
      << "the status goes inactive before the tunnel's close";
  EXPECT_FALSE(link_->hasActiveOrPausedTunnels());
}

TEST_F(ShareLinkTunnelsTest, TunnelErrorSetsTheHostsStatusAndMayClearTunnels) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  ConnectionPacketBuilder keep = HostPacket(Msg::TUNNEL_ERROR);
  keep.addUInt16(Type::ERROR_CODE, brevanto::NETWORK_ERROR);
  keep.addBool(Type::ERROR_CLEAR_TUNNELS, false);
  keep.addUInt16(Type::ERROR_TUNNEL_STATUS, ShareConnection::vpnNotConnected);
  ASSERT_TRUE(host_->send(keep) && Sync());
  EXPECT_EQ(link_->getActiveShareTunnels().size(), 1u);

  ConnectionPacketBuilder clear = HostPacket(Msg::TUNNEL_ERROR);
  clear.addUInt16(Type::ERROR_CODE, brevanto::NETWORK_ERROR);
  clear.addBool(Type::ERROR_CLEAR_TUNNELS, true);
  clear.addUInt16(Type::ERROR_TUNNEL_STATUS, ShareConnection::disabledOnHost);
  ASSERT_TRUE(host_->send(clear) && Sync());
  EXPECT_TRUE(link_->getActiveShareTunnels().empty());
  EXPECT_EQ(events_.closed.size(), 1u);
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::disabledOnHost);
}

TEST_F(ShareLinkTunnelsTest, PauseAndResumeGoToTheHostAndChangeTheStatus) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  const size_t statusesBefore = events_.statuses.size();
  link_->sendPauseTunnel("t1");
  EXPECT_EQ(events_.statuses.size(), statusesBefore + 1);
  EXPECT_EQ(events_.statuses.back().second, ShareConnection::paused);
  EXPECT_FALSE(link_->hasActiveNonPausedTunnels());
  EXPECT_TRUE(link_->hasActiveOrPausedTunnels());
  link_->sendPauseTunnel("unknown");
  EXPECT_EQ(events_.statuses.size(), statusesBefore + 2) << "the status is reported even for an unknown id";
  link_->sendResumeTunnel("t1");
  EXPECT_EQ(events_.statuses.back().second, ShareConnection::active);
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Sent(Msg::PAUSE_TUNNEL), 2u);
  ASSERT_EQ(Sent(Msg::RESUME_TUNNEL), 1u);
  EXPECT_EQ(Text(*host_->last(Msg::PAUSE_TUNNEL), Type::TUNNEL_ID), "unknown");
  EXPECT_EQ(Text(*host_->last(Msg::RESUME_TUNNEL), Type::TUNNEL_ID), "t1");
}

TEST_F(ShareLinkTunnelsTest, TunnelsDisallowedOrANewTunnelAddressCloseAllTunnels) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  link_->requestTunnelSocket(rtc::SocketAddress("127.0.0.1", 5002));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.closed.size(), 1u);
  EXPECT_EQ(Sent(Msg::CLOSE_TUNNEL), 1u);
  EXPECT_EQ(Text(*host_->last(Msg::REQUEST_TUNNEL), Type::ADDRESS), "127.0.0.1:5002");

  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  link_->setTunnelAllowed(false);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(events_.closed.size(), 2u);
  EXPECT_EQ(Sent(Msg::CLOSE_TUNNEL), 2u);
  EXPECT_EQ(Sent(Msg::REQUEST_TUNNEL), 2u) << "no request while disallowed";
  EXPECT_EQ(link_->getTunnelStatus(), ShareConnection::disabledOnClient);
}

TEST_F(ShareLinkTunnelsTest, ProxyOfferOpensTheProxyAdapterWithItsCredential) {
  struct Case {
    const char* what;
    const char* credential;  // null: none offered
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"offered credential", "proxy-secret", std::string(kLocalUuid) + ":proxy-secret"},
      {"stored token by default", nullptr, std::string(kLocalUuid) + ":" + kStoredToken},
  };
  for (const Case& c : cases) {
    ConnectionPacketBuilder offer = HostPacket(Msg::CAPABILITIES);
    offer.addString(Type::PROXY_ADDRESS, "127.0.0.1:1080");
    if (c.credential) offer.addString(Type::PROXY_CREDENTIAL, c.credential);
    ASSERT_TRUE(host_->send(offer) && Sync()) << c.what;
    ASSERT_FALSE(events_.opened.empty()) << c.what;
    const ShareTunnelMessage& proxy = events_.opened.back();
    EXPECT_EQ(proxy.peer_adapter_guid, getPeerAsHostProxyAdapterGuid(kHostUuid)) << c.what;
    EXPECT_EQ(proxy.network.guid, proxy.peer_adapter_guid) << c.what;
    EXPECT_TRUE(proxy.tunnel_address.IsNil()) << c.what;
    EXPECT_EQ(proxy.network.proxyUrl, "127.0.0.1:1080") << c.what;
    EXPECT_EQ(proxy.network.proxyCredentials, c.expected) << c.what;
  }
  EXPECT_TRUE(link_->getActiveShareTunnels().empty()) << "the proxy adapter is not a tunnel record";
  EXPECT_FALSE(log_.Contains("proxy-secret"));

  ASSERT_TRUE(host_->send(HostPacket(Msg::CAPABILITIES)) && Sync());
  ASSERT_EQ(events_.closed.size(), 1u) << "no address: the proxy adapter goes";
  EXPECT_EQ(events_.closed[0].peer_adapter_guid, getPeerAsHostProxyAdapterGuid(kHostUuid));
}

TEST_F(ShareLinkTunnelsTest, HostCapabilityIsSentWhenSet) {
  const size_t before = Sent(Msg::CAPABILITIES);
  link_->setHostCapability(3);
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Sent(Msg::CAPABILITIES), before + 1);
  uint16_t capability = 0;
  const Host::Received* sent = host_->last(Msg::CAPABILITIES);
  EXPECT_TRUE(ConnectionPacketReader(sent->bytes.data(), static_cast<uint16_t>(sent->bytes.size()))
                  .readUInt16(Type::HOST_CAPABILITY, capability));
  EXPECT_EQ(capability, 3);
}

TEST_F(ShareLinkTunnelsTest, UnpairTellsTheHostAndDropsTunnelsAndProxy) {
  ASSERT_TRUE(SendTunnelInfo("t1", 6001));
  link_->sendUnpair();
  ASSERT_TRUE(Sync());
  const Host::Received* unpair = host_->last(Msg::SHARE_CONNECTION_ERROR);
  ASSERT_NE(unpair, nullptr);
  EXPECT_EQ(Text(*unpair, Type::ERROR_MESSAGE), "{{PAIRANDSHARE.ERROR.UNPAIRED}}");
  const ConnectionPacketReader reader(unpair->bytes.data(), static_cast<uint16_t>(unpair->bytes.size()));
  bool clearAuth = false, close = false, remove = false;
  EXPECT_TRUE(reader.readBool(Type::ERROR_CLEAR_AUTH, clearAuth) && clearAuth);
  EXPECT_TRUE(reader.readBool(Type::ERROR_CLOSE_CONNECTION, close) && close);
  EXPECT_TRUE(reader.readBool(Type::ERROR_REMOVE_PEER, remove) && remove);
  EXPECT_EQ(events_.order, "occ") << "the tunnel, then the proxy adapter";
  link_->delayedDisconnect();
  Advance(999);
  EXPECT_TRUE(link_->isConnected());
  Advance(1);
  EXPECT_FALSE(link_->isConnected());
  EXPECT_EQ(events_.linkClosed, std::vector<bool>{true});
}

}  // namespace
}  // namespace share_link_test
}  // namespace networksharing
