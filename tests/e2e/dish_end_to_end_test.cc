// The satellite dish through the tunnel host: the fake service says that a link's provider is
// the dish service, the user turns the advanced ISP statistics on, and the host's adapter
// manager polls the fake dish over that link and reports the dish's statistics with the link
// in "report_networks". The fake dish listens at the dish's management address in the test's
// server namespace, which the client reaches over the emulated link.
// Needs CAP_NET_ADMIN.

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "e2e/e2e_setup.h"
#include "net/starlink/starlink_stats.h"
#include "support/build_program.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

// The dish's answers in protobuf text form: a status with the facts the test looks for, and
// an empty configuration.
constexpr const char* kDishStatus = R"(api_version: 35
dish_get_status {
  device_info {
    id: "ut-e2e-dish-0001"
    hardware_version: "rev-e2e"
    software_version: "e2e-dish-build-7"
    country_code: "DE"
  }
  device_state { uptime_s: 4242 }
  downlink_throughput_bps: 1250000
  uplink_throughput_bps: 250000
  latency_ms: 31.5
}
)";
constexpr const char* kDishConfig = "api_version: 35\ndish_get_config {}\n";

// The provider the fake's location lookup names for every address it is asked from; the
// engine recognises the dish service in it.
constexpr const char* kDishProvider = "Starlink Internet";
constexpr const char* kPublicIp = "203.0.113.77";

// The newest "isp_stats" of the network that holds `ip` in a "report_networks" payload; null
// when that network is not there or carries none.
Json::Value DishStatsOf(const Json::Value& networks, const std::string& ip, bool* seen_network) {
  if (!networks.isArray()) return Json::Value();
  for (const Json::Value& network : networks) {
    if (!network.isObject()) continue;
    bool holds = network["ip"].asString() == ip;
    for (const Json::Value& address : network["ipList"]) holds = holds || address.asString() == ip;
    if (!holds) continue;
    *seen_network = true;
    return network["isp_stats"];
  }
  return Json::Value();
}

class DishEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << setup_.FailureReport();
      std::cerr << "----- fake dish\n" << FileTail(setup_.folder() + "/dish.out", 20);
      std::cerr << "----- last report_networks\n" << last_networks_.toStyledString();
    }
  }

  NetnsHarness harness_;
  EndToEndSetup setup_{harness_};
  Json::Value last_networks_;
};

TEST_F(DishEndToEndTest, ReportNetworksCarriesTheDishStatisticsOfTheLinkWhoseProviderIsTheDishService) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  ASSERT_TRUE(setup_.Build(std::vector<EmulatedLinkSettings>(1, {20, 5, 0, 0}))) << setup_.error();
  const BondedNetwork& network = setup_.network();
  const BondedNetwork::Link& link = network.links.front();

  // The fake dish, at the dish's address on the server's loopback: reached over the link.
  const std::string dish_address = std::string(brevanto::kDishAddress) + ":" + std::to_string(brevanto::kDishPort);
  ASSERT_TRUE(harness_.Ip(network.server, std::string("addr add ") + brevanto::kDishAddress + "/32 dev lo"))
      << harness_.error();
  const std::string status_path = setup_.folder() + "/dish-status.txt";
  const std::string config_path = setup_.folder() + "/dish-config.txt";
  ASSERT_TRUE(WritePrivateFile(status_path, kDishStatus));
  ASSERT_TRUE(WritePrivateFile(config_path, kDishConfig));
  const pid_t dish = harness_.StartProcess(
      network.server,
      {BuildProgramPath("brevanto_test_fake_dish"), "--listen", dish_address, "--status", status_path, "--config",
       config_path, "--seconds", "900"},
      setup_.folder() + "/dish.out");
  ASSERT_GT(dish, 0);
  ASSERT_TRUE(WaitForFileText(setup_.folder() + "/dish.out", "fake dish listening", std::chrono::milliseconds(30000)))
      << FileTail(setup_.folder() + "/dish.out", 10);

  // The location lookup names the dish service as the provider of the address it is asked from.
  Json::Value location(Json::objectValue);
  location["ip"] = kPublicIp;
  Json::Value& candidate = location["results"]["e2e"];
  candidate["latitude"] = 52.52;
  candidate["longitude"] = 13.405;
  candidate["countryCode"] = "DE";
  candidate["isp"]["isp"] = kDishProvider;
  candidate["connectionType"]["connection_type"] = "Satellite";
  Json::Value route(Json::objectValue);
  route["method"] = "GET";
  route["path"] = "/api/v1/location";
  route["default"]["status"] = 200;
  route["default"]["json"] = location;
  Json::Value script(Json::objectValue);
  script["routes"].append(route);
  ASSERT_TRUE(setup_.ScriptFake(script));

  ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
  TestWsClient control;
  {
    ScopedNetns inside(network.client);
    ASSERT_TRUE(inside.entered());
    ASSERT_TRUE(WaitUntil([&] { return control.ConnectDefault(EndToEndSetup::kApiPort); }, std::chrono::seconds(20)));
  }
  ASSERT_TRUE(control.SendText(R"(["set_advanced_isp_stats", {"enable": true}])"));

  // The provider becomes known once the lookup answers; from then on each fast-poll request
  // polls the dish at once. Every report of the networks is read until the link's carries the
  // dish's statistics.
  Json::Value stats;
  bool seen_link = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (stats.isNull() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(control.SendText(R"(["set_isp_stats_fast_poll", {"enable": true}])"));
    const auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (stats.isNull() && std::chrono::steady_clock::now() < round_end) {
      std::string message;
      if (!control.ReadMessage(&message, 1000)) continue;
      Json::Value event;
      if (!Json::Reader().parse(message, event) || !event.isArray() || event[0].asString() != "report_networks")
        continue;
      // The payload is the list itself or the list under "data".
      const Json::Value& payload = event[1];
      last_networks_ = payload.isObject() && payload.isMember("data") ? payload["data"] : payload;
      stats = DishStatsOf(last_networks_, link.client_ip, &seen_link);
    }
  }
  EXPECT_TRUE(seen_link) << "no report named the link's address " << link.client_ip;
  ASSERT_TRUE(stats.isObject()) << "the link's report never carried \"isp_stats\"";
  EXPECT_EQ(stats["device_id"].asString(), "ut-e2e-dish-0001") << stats.toStyledString();
  EXPECT_EQ(stats["software_version"].asString(), "e2e-dish-build-7") << stats.toStyledString();
  EXPECT_EQ(stats["hardware_version"].asString(), "rev-e2e") << stats.toStyledString();
  EXPECT_EQ(stats["api_version"].asString(), "35") << stats.toStyledString();
  EXPECT_NEAR(stats["latency_ms"].asDouble(), 31.5, 0.01) << stats.toStyledString();
  EXPECT_NEAR(stats["downlink_throughput_bps"].asDouble(), 1250000, 1) << stats.toStyledString();
}

}  // namespace
}  // namespace brevanto_test
