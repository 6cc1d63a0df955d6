// The network-sharing records: settings, peers, the discovery record and the host data it
// announces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/client_payload.h"
#include "clientsdk/records/network_sharing.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;
namespace NS = NetworkSharing;

TEST(ClientNetworkSharingTest, Settings) {
  const NS::Settings empty = NS::Settings::fromJson(ClientPayload("{}"));
  EXPECT_EQ(empty, NS::Settings{});
  EXPECT_FALSE(empty.clientEnabled || empty.hostEnabled || empty.p2pEnabled || empty.sameUserAutoPair);
  EXPECT_EQ(empty.hostTunnelRateLimit, 0u);
  EXPECT_EQ(empty.hostConnectCode, NS::ConnectCode{});
  EXPECT_EQ(empty.displayName, "");
  EXPECT_EQ(empty.pairRequestBehavior, NS::PairRequestBehavior::ask);
  EXPECT_EQ(empty.autoPairBehavior, AutoPairBehavior::manual);

  const NS::Settings full = NS::Settings::fromJson(ClientPayload(R"({
      "client_enabled": true, "host_enabled": true, "host_tunnel_rate_limit": 18446744073709551615,
      "host_connect_code": "K2-99", "display_name": "Study Mac", "p2p_enabled": true,
      "ffvc_zthjtkj_behavior": "reject", "auto_pair_behavior": "auto_user_team"})"));
  EXPECT_EQ(full, (NS::Settings{true,
                                true,
                                18446744073709551615u,
                                {"K2-99"},
                                "Study Mac",
                                true,
                                NS::PairRequestBehavior::reject,
                                true,
                                AutoPairBehavior::auto_user_team}));

  struct Case {
    const char* payload;
    NS::PairRequestBehavior pairRequest;
    AutoPairBehavior autoPair;
  };
  const std::vector<Case> cases = {
      {R"({"ffvc_zthjtkj_behavior": "accept"})", NS::PairRequestBehavior::accept, AutoPairBehavior::manual},
      {R"({"ffvc_zthjtkj_behavior": "Accept"})", NS::PairRequestBehavior::ask, AutoPairBehavior::manual},
      {R"({"ffvc_zthjtkj_behavior": 1})", NS::PairRequestBehavior::ask, AutoPairBehavior::manual},
      {R"({"auto_pair_behavior": "AUTO_USER"})", NS::PairRequestBehavior::ask, AutoPairBehavior::auto_user},
      {R"({"auto_pair_behavior": "auto_user_team"})", NS::PairRequestBehavior::ask, AutoPairBehavior::auto_user_team},
      {R"({"auto_pair_behavior": "Manual"})", NS::PairRequestBehavior::ask, AutoPairBehavior::manual},
      {R"({"auto_pair_behavior": "team"})", NS::PairRequestBehavior::ask, AutoPairBehavior::manual},
      {R"({"auto_pair_behavior": 1})", NS::PairRequestBehavior::ask, AutoPairBehavior::manual},
  };
  for (const Case& c : cases) {
    const NS::Settings settings = NS::Settings::fromJson(ClientPayload(c.payload));
    EXPECT_EQ(settings.pairRequestBehavior, c.pairRequest) << c.payload;
    EXPECT_EQ(settings.autoPairBehavior, c.autoPair) << c.payload;
    EXPECT_EQ(settings.sameUserAutoPair, c.autoPair != AutoPairBehavior::manual) << c.payload;
  }
  EXPECT_EQ(NS::Settings::fromJson(ClientPayload(R"({"host_tunnel_rate_limit": -5})")).hostTunnelRateLimit, 0u);
  EXPECT_EQ(NS::Settings::fromJson(ClientPayload(R"({"host_tunnel_rate_limit": 1.5})")).hostTunnelRateLimit, 0u);
}

TEST(ClientNetworkSharingTest, PeersAndTheirConnections) {
  struct Case {
    const char* connection;
    NS::PeerStatus peer;
    NS::TunnelStatus tunnel;
  };
  const std::vector<Case> cases = {
      {R"({"peerStatus": 3, "tunnelStatus": 10})", NS::PeerStatus::disconnected, NS::TunnelStatus::inactive},
      {R"({"tunnelStatus": 9})", NS::PeerStatus::disconnected, NS::TunnelStatus::paused},
      {R"({"peerStatus": 2, "tunnelStatus": 7})", NS::PeerStatus::authenticated, NS::TunnelStatus::networksOverlimit},
      {R"({"peerStatus": 1, "tunnelStatus": -1})", NS::PeerStatus::unauthenticated, NS::TunnelStatus::inactive},
      {R"({"peerStatus": "2", "tunnelStatus": 1.5})", NS::PeerStatus::disconnected, NS::TunnelStatus::inactive},
  };
  for (const Case& c : cases) {
    const NS::Connection connection = NS::Connection::fromJson(ClientPayload(c.connection));
    EXPECT_EQ(connection.peerStatus, c.peer) << c.connection;
    EXPECT_EQ(connection.tunnelStatus, c.tunnel) << c.connection;
  }

  const NS::Peer peer = NS::Peer::fromJson(ClientPayload(R"({
      "uuid": "3f1c", "auto_reconnect": true, "have_auth_token": true, "supports_host": true,
      "display_name": "Kitchen Mac", "app_name": "Brevanto",
      "peer_as_client": {"peerStatus": 2, "tunnelStatus": 1, "allow": true,
                         "usage": {"today": 1, "week": 2, "month": 3, "total": 4}}})"));
  EXPECT_EQ(peer.puuid, NS::PeerUuid{"3f1c"});
  EXPECT_TRUE(peer.autoReconnect && peer.haveAuthToken && peer.supportsHost);
  EXPECT_EQ(peer.displayName, "Kitchen Mac");
  EXPECT_EQ(peer.appName, "Brevanto");
  EXPECT_EQ(peer.peerAsClient,
            (NS::Connection{NS::PeerStatus::authenticated, NS::TunnelStatus::active, true, {1, 2, 3, 4}}));
  // Without "peer_as_host": every default.
  EXPECT_EQ(peer.peerAsHost, NS::Connection{});
  EXPECT_EQ(peer.peerAsHost.peerStatus, NS::PeerStatus::disconnected);
  EXPECT_EQ(peer.peerAsHost.tunnelStatus, NS::TunnelStatus::inactive);
  EXPECT_FALSE(peer.peerAsHost.allowed);
  EXPECT_EQ(peer.peerAsHost.usage, NS::Usage{});
  EXPECT_EQ(NS::Peer::fromJson(ClientPayload(R"({"peer_as_host": [{"allow": true}]})")), NS::Peer{});
  EXPECT_EQ(NS::Connection::fromJson(ClientPayload(R"({"usage": 5})")), NS::Connection{});
}

TEST(ClientNetworkSharingTest, DiscoveryRecord) {
  const NS::PeerDiscoveryInformation empty = NS::PeerDiscoveryInformation::fromJson(ClientPayload("{}"));
  EXPECT_EQ(empty, NS::PeerDiscoveryInformation{});
  EXPECT_EQ(empty.serviceType, "_brevantosharing._tcp");
  EXPECT_EQ(NS::PeerDiscoveryInformation::fromJson(ClientPayload(R"({"service_type": 5})")).serviceType,
            "_brevantosharing._tcp");

  // "user_data" carries JSON text; only the text of an object gives host data.
  struct Case {
    const char* payload;
    NS::PeerHostUserData hostData;
  };
  const std::vector<Case> cases = {
      {R"({"user_data": "{\"d\": \"example.test\", \"t\": [\"team-1\", \"team-2\"], \"u\": \"user-7\"}"})",
       {"example.test", {"team-1", "team-2"}, "user-7"}},
      {R"({"user_data": "{\"d\": 5, \"t\": [\"a\", 1], \"u\": \"user-7\"}"})", {"", {}, "user-7"}},
      {R"({"user_data": "[\"example.test\"]"})", {}},
      {R"({"user_data": "\"example.test\""})", {}},
      {R"({"user_data": "not json"})", {}},
      {R"({"user_data": "{\"d\": \"x\"} trailing"})", {}},
      {R"({"user_data": ""})", {}},
      {R"({"user_data": {"d": "example.test", "t": [], "u": "user-7"}})", {}},
      {R"({"user_data": null})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NS::PeerDiscoveryInformation::fromJson(ClientPayload(c.payload)).hostData, c.hostData) << c.payload;
  }

  const char* full = R"({"service_type": "_share._tcp", "p2p_enabled": true, "discovering": true,
      "host_port": 70000, "user_data": "{\"d\": \"example.test\", \"t\": [], \"u\": \"user-7\"}",
      "enable_requests": true, "service_name": "Study Mac"})";
  const NS::PeerDiscoveryInformation first = NS::PeerDiscoveryInformation::fromJson(ClientPayload(full));
  EXPECT_EQ(first, (NS::PeerDiscoveryInformation{
                       "_share._tcp", true, true, 70000, {"example.test", {}, "user-7"}, true, "Study Mac"}));
  EXPECT_EQ(first, NS::PeerDiscoveryInformation::fromJson(ClientPayload(full)));
  // Any one field differing makes the records differ.
  const auto differs = [&](auto field, auto value) {
    NS::PeerDiscoveryInformation other = first;
    other.*field = value;
    return !(other == first);
  };
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::serviceName, std::string("Other Mac")));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::serviceType, std::string("_x._tcp")));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::p2pEnabled, false));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::discovering, false));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::hostPort, 1));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::hostData, NS::PeerHostUserData{"example.test", {"t"}, "user-7"}));
  EXPECT_TRUE(differs(&NS::PeerDiscoveryInformation::enableRequests, false));

  EXPECT_EQ(NS::PeerDiscoveryInformation::fromJson(ClientPayload(R"({"host_port": 3000000000})")).hostPort, 0);
  EXPECT_EQ(NS::PeerDiscoveryInformation::fromJson(ClientPayload(R"({"host_port": -2147483648})")).hostPort,
            -2147483648);
}

TEST(ClientNetworkSharingTest, HostDataAsJson) {
  const NS::PeerHostUserData data{"example.test", {"team-1", "Zürich"}, "user \"7\""};
  const std::string expected = R"({"d":"example.test","t":["team-1","Zürich"],"u":"user \"7\""})";
  EXPECT_EQ(data.toData(), expected);
  NS::PeerHostUserData::WriteError error;
  EXPECT_EQ(data.toString(&error), expected);
  // What is written reads back as the same record.
  const std::optional<Json::Value> reread = DaemonJSON::parse(data.toData());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(NS::PeerHostUserData::fromJson(*reread), data);

  EXPECT_EQ(NS::PeerHostUserData{}.toData(), R"({"d":"","t":[],"u":""})");

  // Bytes that are not UTF-8 are written as they are, but are no text.
  const NS::PeerHostUserData broken{"\xff", {}, "u"};
  EXPECT_EQ(broken.toData(), "{\"d\":\"\xff\",\"t\":[],\"u\":\"u\"}");
  EXPECT_EQ(broken.toString(&error), std::nullopt);
  EXPECT_EQ(error, (NS::PeerHostUserData::WriteError{"PeerHostUserData", 1, "Unable to convert data to string"}));
  EXPECT_EQ((NS::PeerHostUserData{"", {"ok", "\xc3"}, ""}).toString(), std::nullopt);
}

TEST(ClientNetworkSharingTest, EnumerationTexts) {
  EXPECT_EQ(fromRawValue<AutoPairBehavior>("Manual"), std::nullopt);
  EXPECT_EQ(autoPairBehaviorFromString("Manual"), AutoPairBehavior::manual);
  EXPECT_EQ(autoPairBehaviorFromString("AUTO_USER_TEAM"), AutoPairBehavior::auto_user_team);
  EXPECT_EQ(autoPairBehaviorFromString("auto user"), std::nullopt);
  EXPECT_EQ(autoPairBehaviorFromString(""), std::nullopt);
  EXPECT_EQ(fromRawValue<NS::PeerRole>("Host"), std::nullopt);
  EXPECT_EQ(fromRawValue<NS::PairRequestBehavior>("ASK"), std::nullopt);
  EXPECT_EQ(fromRawValue<NS::TunnelStatus>(10), std::nullopt);
  EXPECT_EQ(fromRawValue<NS::PeerStatus>(3), std::nullopt);
}

}  // namespace
}  // namespace brevanto::client
