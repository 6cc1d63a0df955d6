// The satellite dish through the tunnel host: the fake service says that a link's provider is
// the dish service, the user turns the advanced ISP statistics on, and the host's adapter
// manager polls the fake dish over that link and reports the dish's statistics with the link
// in "report_networks"; the motorized dish offers its actions, a reboot reaches it, and once
// the user shows interest in maps its obstruction map comes with the link once per capture.
// The fake dish listens at the dish's management address in the test's server namespace,
// which the client reaches over the emulated link.
// Needs CAP_NET_ADMIN.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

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
  alignment_stats {
    has_actuators: HAS_ACTUATORS_YES
    boresight_azimuth_deg: 12.5
    boresight_elevation_deg: 64.25
  }
  downlink_throughput_bps: 1250000
  uplink_throughput_bps: 250000
  latency_ms: 31.5
}
)";
constexpr const char* kDishConfig = "api_version: 35\ndish_get_config {}\n";
// A 2x3 map in the earth's frame; the cell above 1 arrives as 1, the negative one as -1.
constexpr const char* kDishMap = R"(api_version: 35
dish_get_obstruction_map {
  num_rows: 2
  num_cols: 3
  snr: [0.5, 1.5, -0.25, 0.0, 1.0, 0.75]
  max_theta_deg: 80
  reference_frame: FRAME_EARTH
}
)";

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
    return network;
  }
  return Json::Value();
}

// The next event named `name` within `timeout_ms`, its payload in `payload`; false when none came.
bool NextEvent(TestWsClient& control, const std::string& name, Json::Value* payload, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    std::string message;
    if (!control.ReadMessage(&message, 1000)) continue;
    Json::Value event;
    if (!Json::Reader().parse(message, event) || !event.isArray() || event[0].asString() != name) continue;
    *payload = event[1];
    return true;
  }
  return false;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The list of networks of a "report_networks" payload: the list itself or the list under "data".
Json::Value NetworksOf(const Json::Value& payload) {
  return payload.isObject() && payload.isMember("data") ? payload["data"] : payload;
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

TEST_F(DishEndToEndTest, TheDishLinkReportsStatisticsOffersActionsAndSendsEachMapOnce) {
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
  const std::string map_path = setup_.folder() + "/dish-map.txt";
  ASSERT_TRUE(WritePrivateFile(status_path, kDishStatus));
  ASSERT_TRUE(WritePrivateFile(config_path, kDishConfig));
  ASSERT_TRUE(WritePrivateFile(map_path, kDishMap));
  const pid_t dish = harness_.StartProcess(
      network.server,
      {BuildProgramPath("brevanto_test_fake_dish"), "--listen", dish_address, "--status", status_path, "--config",
       config_path, "--map", map_path, "--seconds", "900"},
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
  Json::Value entry;
  bool seen_link = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!entry["isp_stats"].isObject() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(control.SendText(R"(["set_isp_stats_fast_poll", {"enable": true}])"));
    const auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!entry["isp_stats"].isObject() && std::chrono::steady_clock::now() < round_end) {
      Json::Value payload;
      if (!NextEvent(control, "report_networks", &payload, 1000)) continue;
      last_networks_ = NetworksOf(payload);
      entry = DishStatsOf(last_networks_, link.client_ip, &seen_link);
    }
  }
  EXPECT_TRUE(seen_link) << "no report named the link's address " << link.client_ip;
  const Json::Value stats = entry["isp_stats"];
  ASSERT_TRUE(stats.isObject()) << "the link's report never carried \"isp_stats\"";
  EXPECT_EQ(stats["device_id"].asString(), "ut-e2e-dish-0001") << stats.toStyledString();
  EXPECT_EQ(stats["software_version"].asString(), "e2e-dish-build-7") << stats.toStyledString();
  EXPECT_EQ(stats["hardware_version"].asString(), "rev-e2e") << stats.toStyledString();
  EXPECT_EQ(stats["api_version"].asString(), "35") << stats.toStyledString();
  EXPECT_NEAR(stats["latency_ms"].asDouble(), 31.5, 0.01) << stats.toStyledString();
  EXPECT_NEAR(stats["downlink_throughput_bps"].asDouble(), 1250000, 1) << stats.toStyledString();
  EXPECT_EQ(stats["has_actuators"].asString(), "HAS_ACTUATORS_YES") << stats.toStyledString();
  EXPECT_FALSE(entry.isMember("obstruction_map")) << "no interest in maps yet";

  // The motorized dish offers reboot, stow and unstow.
  const std::string guid = entry["guid"].asString();
  ASSERT_FALSE(guid.empty()) << entry.toStyledString();
  Json::Value ask(Json::arrayValue);
  ask.append("get_isp_actions");
  ask[1]["guid"] = guid;
  ASSERT_TRUE(control.SendText(Compact(ask)));
  Json::Value actions;
  ASSERT_TRUE(NextEvent(control, "report_isp_actions", &actions, 20000));
  EXPECT_EQ(actions["guid"].asString(), guid);
  std::vector<std::string> ids;
  for (const Json::Value& action : actions["actions"]) ids.push_back(action["id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"reboot", "stow", "unstow"})) << actions.toStyledString();

  // A reboot reaches the dish as its request: id 1 and an empty reboot message.
  Json::Value perform(Json::arrayValue);
  perform.append("perform_isp_action");
  perform[1]["guid"] = guid;
  perform[1]["action_id"] = "reboot";
  ASSERT_TRUE(control.SendText(Compact(perform)));
  EXPECT_TRUE(WaitForFileText(setup_.folder() + "/dish.out", "request reboot 0801ca3e00", std::chrono::milliseconds(60000)))
      << FileTail(setup_.folder() + "/dish.out", 10);

  // Interest in maps: the map comes with the link's entry once for each capture.
  ASSERT_TRUE(control.SendText(R"(["set_obstruction_map_interest"])"));
  std::vector<int64_t> captures;
  int reports_after_map = 0;
  const auto maps_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (reports_after_map < 3 && std::chrono::steady_clock::now() < maps_deadline) {
    ASSERT_TRUE(control.SendText(R"(["request_networks"])"));
    Json::Value payload;
    if (!NextEvent(control, "report_networks", &payload, 3000)) continue;
    last_networks_ = NetworksOf(payload);
    const Json::Value report_entry = DishStatsOf(last_networks_, link.client_ip, &seen_link);
    if (!captures.empty()) ++reports_after_map;
    if (!report_entry.isMember("obstruction_map")) continue;
    const Json::Value& map = report_entry["obstruction_map"];
    captures.push_back(map["captured_at_ms"].asInt64());
    if (captures.size() > 1) continue;
    EXPECT_EQ(map["num_rows"].asUInt(), 2u) << map.toStyledString();
    EXPECT_EQ(map["num_cols"].asUInt(), 3u) << map.toStyledString();
    std::vector<double> cells;
    for (const Json::Value& cell : map["snr"]) cells.push_back(cell.asDouble());
    EXPECT_EQ(cells, (std::vector<double>{0.5, 1.0, -1.0, 0.0, 1.0, 0.75})) << map.toStyledString();
    EXPECT_EQ(map["reference_frame"].asString(), "earth");
    EXPECT_NEAR(map["captured_az_deg"].asDouble(), 12.5, 0.001);
    EXPECT_NEAR(map["captured_el_deg"].asDouble(), 64.25, 0.001);
  }
  ASSERT_FALSE(captures.empty()) << "no report carried \"obstruction_map\"";
  EXPECT_GE(reports_after_map, 3) << "too few reports after the map to see it was not repeated";
  for (size_t i = 1; i < captures.size(); ++i) EXPECT_NE(captures[i], captures[i - 1]) << "a capture sent twice";
}

}  // namespace
}  // namespace brevanto_test
