// The adapter report's decoder and its records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/adapters.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

std::optional<std::vector<AdapterData>> ParseAdapters(const std::string& payload) {
  return WebsocketMessageHandler::sharedInstance().parseAdapterData(ClientPayload(payload));
}

// The one adapter of {"data": [adapter]}.
AdapterData ParseOneAdapter(const std::string& adapter) {
  const std::optional<std::vector<AdapterData>> adapters = ParseAdapters(R"({"data": [)" + adapter + "]}");
  if (!adapters || adapters->size() != 1) {
    ADD_FAILURE() << adapter;
    return AdapterData{};
  }
  return adapters->front();
}

TEST(ClientAdapterRecordsTest, ListLevel) {
  struct Case {
    const char* payload;
    std::optional<size_t> count;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {R"({"data": {}})", std::nullopt},
      {R"({"data": null})", std::nullopt},
      {R"({"data": [{"guid": "a"}, 5]})", std::nullopt},
      {R"({"data": [[]]})", std::nullopt},
      {"[]", std::nullopt},
      {R"({"data": []})", 0},
      {R"({"data": [{}, {}, {}]})", 3},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<AdapterData>> adapters = ParseAdapters(c.payload);
    EXPECT_EQ(adapters ? std::optional<size_t>(adapters->size()) : std::nullopt, c.count) << c.payload;
  }

  const std::optional<std::vector<AdapterData>> two = ParseAdapters(R"({"data": [{"guid": "a"}, {"guid": "b"}]})");
  ASSERT_TRUE(two.has_value());
  AdapterData a;
  a.adapterID = "a";
  AdapterData b;
  b.adapterID = "b";
  EXPECT_EQ(*two, (std::vector<AdapterData>{a, b}));
  EXPECT_EQ((*two)[0].dataUsage.overlimitRatelimit, -1);
  EXPECT_EQ((*two)[0].state, ConnectionState::disconnected);
  EXPECT_EQ((*two)[0].type, NetworkType::unknown);
  EXPECT_EQ((*two)[0].priority, ConnectionPriority::always);
  EXPECT_FALSE((*two)[0].ispStats.has_value());
}

TEST(ClientAdapterRecordsTest, EveryMember) {
  const AdapterData adapter = ParseOneAdapter(R"({
      "guid": "net-1", "connectionState": 1, "offline": true, "type": "Wi-Fi", "priority": 2, "ssid": "Café",
      "bssid": "aa:bb:cc:dd:ee:ff", "rateLimit": {"uploadBps": 1000000, "downloadBps": 5000000},
      "limits": {"max": 50000000000, "resetDay": 15, "maxDaily": 2000000000, "boostDaily": 100, "overlimitRate": 0,
                 "usageDaily": 7, "usage": 8},
      "workingPriority": 200, "isp": "Example Telecom", "ispType": "cellular", "isp_stats": {"a": 1}})");
  AdapterData expected;
  expected.adapterID = "net-1";
  expected.state = ConnectionState::connecting;
  expected.offline = true;
  expected.type = NetworkType::wifi;
  expected.priority = ConnectionPriority::backup;
  expected.connectedNetworkName = "Café";
  expected.connectedNetworkBSSID = "aa:bb:cc:dd:ee:ff";
  expected.rateLimit = 1000000;
  expected.rateLimitUploadBps = 1000000;
  expected.rateLimitDownloadBps = 5000000;
  expected.dataUsage = AdapterUsageData{50000000000, 15, 2000000000, 100, 0, 7, 8};
  expected.workingPriority = ConnectionPriority::automatic;
  expected.isp = "Example Telecom";
  expected.ispType = "cellular";
  expected.ispStats = ClientPayload(R"({"a": 1})");
  EXPECT_EQ(adapter, expected);
}

TEST(ClientAdapterRecordsTest, MemberEdges) {
  struct Case {
    const char* adapter;
    ConnectionPriority priority;
    ConnectionState state;
    NetworkType type;
  };
  constexpr auto always = ConnectionPriority::always;
  constexpr auto off = ConnectionState::disconnected;
  constexpr auto unknown = NetworkType::unknown;
  const std::vector<Case> cases = {
      {R"({"priority": 100})", ConnectionPriority::never, off, unknown},
      {R"({"priority": 200})", ConnectionPriority::automatic, off, unknown},
      {R"({"priority": 1})", ConnectionPriority::secondary, off, unknown},
      {R"({"priority": 0})", always, off, unknown},
      {R"({"priority": 3})", always, off, unknown},
      {R"({"priority": "100"})", always, off, unknown},
      {R"({"priority": 100.5})", always, off, unknown},
      {R"({"connectionState": 2})", always, ConnectionState::connected, unknown},
      {R"({"connectionState": 5})", always, off, unknown},
      {R"({"connectionState": "2"})", always, off, unknown},
      {R"({"type": "Ethernet"})", always, off, NetworkType::ethernet},
      {R"({"type": "NetworkShare Host"})", always, off, NetworkType::networkShareHost},
      {R"({"type": "ethernet"})", always, off, unknown},
      {R"({"type": "Satellite"})", always, off, unknown},
      {R"({"type": 1})", always, off, unknown},
  };
  for (const Case& c : cases) {
    const AdapterData adapter = ParseOneAdapter(c.adapter);
    EXPECT_EQ(adapter.priority, c.priority) << c.adapter;
    EXPECT_EQ(adapter.workingPriority, ConnectionPriority::always) << c.adapter;
    EXPECT_EQ(adapter.state, c.state) << c.adapter;
    EXPECT_EQ(adapter.type, c.type) << c.adapter;
  }
  EXPECT_EQ(ParseOneAdapter(R"({"workingPriority": 100})").workingPriority, ConnectionPriority::never);

  // Nested objects of another kind read as empty ones.
  EXPECT_EQ(ParseOneAdapter(R"({"limits": {"overlimitRate": 0}})").dataUsage.overlimitRatelimit, 0);
  EXPECT_EQ(ParseOneAdapter(R"({"limits": [{"overlimitRate": 0}]})").dataUsage, AdapterUsageData{});
  EXPECT_EQ(ParseOneAdapter(R"({"rateLimit": 5})").rateLimit, 0);
  const AdapterData upload = ParseOneAdapter(R"({"rateLimit": {"uploadBps": 42}})");
  EXPECT_EQ(upload.rateLimit, 42);
  EXPECT_EQ(upload.rateLimitUploadBps, 42);
  EXPECT_EQ(upload.rateLimitDownloadBps, 0);
  EXPECT_EQ(ParseOneAdapter(R"({"uploadBps": 42})").rateLimit, 0);

  EXPECT_EQ(ParseOneAdapter(R"({"isp_stats": {}})").ispStats, Json::Value(Json::objectValue));
  EXPECT_FALSE(ParseOneAdapter(R"({"isp_stats": [1]})").ispStats.has_value());
  EXPECT_FALSE(ParseOneAdapter(R"({"isp_stats": null})").ispStats.has_value());
}

TEST(ClientAdapterRecordsTest, ConnectionStateRawValues) {
  EXPECT_EQ(fromRawValue<ConnectionState>(2), ConnectionState::connected);
  EXPECT_EQ(fromRawValue<ConnectionState>(0), ConnectionState::disconnected);
  EXPECT_EQ(fromRawValue<ConnectionState>(3), std::nullopt);
  EXPECT_EQ(fromRawValue<ConnectionState>(-1), std::nullopt);
}

}  // namespace
}  // namespace brevanto::client
