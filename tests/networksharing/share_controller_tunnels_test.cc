// Shared tunnels through the fake host: the engine's signals, the open-tunnel list, pausing
// and resuming by adapter guid, the tunnel target, the periodic report and the host counts.

#include <string>

#include "networksharing/connection_packet.h"
#include "networksharing/peer_adapter_guid.h"
#include "share_controller_fixture.h"

namespace networksharing {
namespace share_controller_test {
namespace {

using Msg = ConnectionMsg;

// The same text is stored as this device's token and scripted as the one the host accepts; if they
// differed, the link would not be authenticated and no tunnel would open.
constexpr char kTunnelToken[] = "tokenPairedWithTheTunnelHost";

// OpenTunnel does the whole set-up, including Start, so a test calls either it or Start. The
// gateway test needs a record in place before its first contact and therefore builds its own
// scene.
class ShareTunnelsTest : public ShareControllerFixture {
 protected:
  // A paired host granting tunnel "tunnel-1" at port 6001, reached by discovery, with its
  // tunnel open.
  Host& OpenTunnel() {
    Start(LoopbackNetworks());
    // Token, host script and tunnel target are all in place before the share is announced, because
    // the announcement is what sets off the connection.
    storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostA), kTunnelToken);
    Host& host = StartHost();
    host.script().acceptToken = kTunnelToken;
    host.script().tunnelPort = 6001;
    host.script().userId = "someone-else";
    controller_->setTunnelSocketAddress(rtc::SocketAddress("127.0.0.1", 5000));
    controller_->OnNetworkShareAvailable(ShareOf(host), DISCOVERY, brevanto::NetworkData());
    // The function returns a reference, which rules out ASSERT_TRUE here. A test that reads
    // engine_.opened therefore checks its size first.
    EXPECT_TRUE(Pump([&] { return !engine_.opened.empty(); })) << log_.Text();
    return host;
  }

  // Gives an empty id for a null packet, so a packet that did not arrive fails the comparison
  // without a crash.
  static std::string TunnelIdOf(const Host::Received* packet) {
    std::string id;
    if (packet) {
      ConnectionPacketReader(packet->bytes.data(), static_cast<uint16_t>(packet->bytes.size()))
          .readString(ConnectionPacketDataType::TUNNEL_ID, id);
    }
    return id;
  }
};

TEST_F(ShareTunnelsTest, OpenedTunnelReachesTheEngineAndTheActiveList) {
  OpenTunnel();
  ASSERT_EQ(engine_.opened.size(), 1u);
  const std::string guid = getPeerAsHostAdapterGuid(kHostA, "tunnel-1");
  EXPECT_EQ(engine_.opened[0].peer_adapter_guid, guid);
  EXPECT_EQ(engine_.opened[0].tunnel_address.port(), 6001);

  const std::vector<ShareTunnelMessage> active = controller_->getActiveSharingTunnels();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].peer_adapter_guid, guid);

  controller_->setClientEnabled(false);
  // Switching the client off closes the tunnel within the call itself, so the engine is checked
  // without pumping.
  ASSERT_FALSE(engine_.closed.empty());
  EXPECT_EQ(engine_.closed[0].peer_adapter_guid, guid);
  EXPECT_TRUE(controller_->getActiveSharingTunnels().empty());
}

TEST_F(ShareTunnelsTest, PauseAndResumeGoByGuidAndOtherGuidsAreIgnored) {
  Host& host = OpenTunnel();
  const std::string upper = [] {
    std::string text = kHostA;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // Near misses that must not match: a plain adapter, a tunnel id without its host, another host,
  // the uuid in upper case, a wildcard, and the known host with a different ending. The exact
  // counts of one below show that none of them caused a packet.
  for (const std::string& ignored : {std::string("wifi"), std::string("tunnel-1"), std::string(kHostB) + "/tunnel-1",
                                     upper + "/tunnel-1", std::string("%") + "/tunnel-1",
                                     std::string(kHostA) + "\\client"}) {
    controller_->pauseTunnel(ignored);
    controller_->resumeTunnel(ignored);
  }
  controller_->pauseTunnel(getPeerAsHostAdapterGuid(kHostA, "tunnel-1"));
  ASSERT_TRUE(Pump([&] { return host.count(Msg::PAUSE_TUNNEL) > 0; }));
  controller_->resumeTunnel(getPeerAsHostAdapterGuid(kHostA, "tunnel-1"));
  ASSERT_TRUE(Pump([&] { return host.count(Msg::RESUME_TUNNEL) > 0; }));
  EXPECT_EQ(host.count(Msg::PAUSE_TUNNEL), 1u);
  EXPECT_EQ(host.count(Msg::RESUME_TUNNEL), 1u);
  EXPECT_EQ(TunnelIdOf(host.last(Msg::PAUSE_TUNNEL)), "tunnel-1");
  EXPECT_EQ(TunnelIdOf(host.last(Msg::RESUME_TUNNEL)), "tunnel-1");
}

TEST_F(ShareTunnelsTest, SameTunnelTargetSendsNothingNewToTheHost) {
  Host& host = OpenTunnel();
  const size_t requests = host.count(Msg::REQUEST_TUNNEL);
  const size_t closes = host.count(Msg::CLOSE_TUNNEL);
  // Repeating the current target does nothing; the next line changes the port from 5000 to 5001,
  // which costs one close and one new request. A reaction to the repeat would raise those counts
  // further.
  controller_->setTunnelSocketAddress(rtc::SocketAddress("127.0.0.1", 5000));
  controller_->setTunnelSocketAddress(rtc::SocketAddress("127.0.0.1", 5001));
  ASSERT_TRUE(Pump([&] { return host.count(Msg::REQUEST_TUNNEL) > requests; }));
  EXPECT_EQ(host.count(Msg::REQUEST_TUNNEL), requests + 1);
  EXPECT_EQ(host.count(Msg::CLOSE_TUNNEL), closes + 1);
}

TEST_F(ShareTunnelsTest, GatewayProbeMeetsAKnownHostAndKeepsItsRefusalAsHost) {
  Start(LoopbackNetworks());
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostA), kTunnelToken);
  Host& host = StartHost();
  host.script().acceptToken = kTunnelToken;
  host.script().tunnelPort = 6001;
  // The host was met at this address before, and the user refused it as a host.
  Json::Value record(Json::objectValue);
  record["initialized"] = true;
  record["uuid"] = kHostA;
  record["peer_as_host"]["allow"] = false;
  // Ties the host's address and port to kHostA. This is what lets a probe of that address be
  // recognized as the known host and find the token stored under its uuid.
  record["networkCache"]["127.0.0.1"] = ShareOf(host).toJson(kCacheShareForm);
  Json::Value records(Json::arrayValue);
  records.append(record);
  WriteRecords(records);
  controller_->setTunnelSocketAddress(rtc::SocketAddress("127.0.0.1", 5000));

  NetworkShareData probe = ShareOf(host, "");
  controller_->OnNetworkShareAvailable(probe, GATEWAY_PROBE, brevanto::NetworkData());
  ASSERT_TRUE(Pump([&] { return host.count(Msg::CAPABILITIES) > 0; })) << "the token went to the known host";
  // The heartbeat works as a marker: once its answer is in, a tunnel request sent earlier on the
  // same link would have arrived too, so the count of zero below carries weight.
  ASSERT_TRUE(host.sendHeartbeat(0x7002));
  const size_t heartbeats = host.count(Msg::HEARTBEAT);
  EXPECT_TRUE(Pump([&] { return host.count(Msg::HEARTBEAT) > heartbeats; }));
  EXPECT_EQ(host.count(Msg::REQUEST_TUNNEL), 0u);
  EXPECT_TRUE(engine_.opened.empty());
}

TEST_F(ShareTunnelsTest, ActiveTunnelRepeatsTheSharesReportAndCountsItsHost) {
  OpenTunnel();
  // Lets the report caused by opening the tunnel go out first, so the count taken next is a
  // settled base.
  Advance(2000);
  const size_t reports = api_.Count(ApiEvents::sharesAvailable);
  ASSERT_GT(reports, 0u);
  // The periodic check runs every 30 s from start-up; the report follows a second later.
  Advance(30000, 1000);
  EXPECT_EQ(api_.Count(ApiEvents::sharesAvailable), reports + 1);

  Json::Value stats;
  controller_->GetTotalStats(stats);
  EXPECT_EQ(stats["pasHosts"].asUInt(), 1u);
  EXPECT_TRUE(stats["pasOtherAccounts"].asBool()) << "the host's account differs from this device's";
  // A reset counts afresh from what is active at that moment, so the open tunnel keeps its host at
  // 1.
  controller_->ResetTotalStats();
  stats = Json::Value();
  controller_->GetTotalStats(stats);
  EXPECT_EQ(stats["pasHosts"].asUInt(), 1u) << "still active at the reset";
  // The tunnel has to be closed before the reset; in the other order the host would be counted
  // again, as the step above shows.
  controller_->setClientEnabled(false);
  controller_->ResetTotalStats();
  stats = Json::Value();
  controller_->GetTotalStats(stats);
  EXPECT_EQ(stats["pasHosts"].asUInt(), 0u);
  EXPECT_FALSE(stats["pasOtherAccounts"].asBool());
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
