// Speed and streaming tests end to end: the command-line client asks the tunnel host for a
// test, the stand-in application (brevanto_test_app) runs it through the tunnel against
// iperf3 at the tunnel gateway, and the result comes back through the host to the client.
// Needs CAP_NET_ADMIN and iperf3.

#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_setup.h"
#include "support/build_program.h"
#include "support/netns_harness.h"

namespace brevanto_test {
namespace {

Json::Value ParseCliText(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

class SpeedtestEndToEndTest : public ::testing::Test {
 protected:
  std::string WaitState(const std::string& wanted, int timeout_seconds) {
    std::string seen;
    for (int i = 0; i < timeout_seconds; ++i) {
      const Json::Value state = ParseCliText(setup_.Cli({"state"}, 20));
      seen = state.isObject() ? state["state"].asString() : std::string();
      if (seen == wanted) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return seen;
  }

  // The newest entry of a test's answer (a list of results).
  Json::Value RunTest(const std::string& action, int timeout_seconds, std::string* output) {
    int status = -1;
    *output = setup_.Cli({action}, timeout_seconds, &status);
    const Json::Value list = ParseCliText(*output);
    return list.isArray() && !list.empty() ? list[0] : Json::Value();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << setup_.FailureReport();
  }

  NetnsHarness harness_;
  EndToEndSetup setup_{harness_};
};

TEST_F(SpeedtestEndToEndTest, TheApplicationRunsTheEnginesTestsThroughTheTunnel) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  if (access("/usr/bin/iperf3", X_OK) != 0) GTEST_SKIP() << "needs iperf3 (scripts/install-deps.sh); skipped";
  ASSERT_TRUE(setup_.Build(std::vector<EmulatedLinkSettings>(1, {20, 10, 0, 0}))) << setup_.error();
  ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
  EXPECT_EQ(WaitState("LOGGED_OUT", 30), "LOGGED_OUT");
  std::string answer;
  ASSERT_TRUE(setup_.SignIn(&answer)) << answer;
  ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN") << answer;
  setup_.Cli({"connect"}, 90);
  ASSERT_EQ(WaitState("CONNECTED", 90), "CONNECTED");

  const BondedNetwork& network = setup_.network();
  ASSERT_GE(harness_.StartProcess(network.server,
                                  {"/usr/bin/iperf3", "-s", "-B", EndToEndSetup::kResolverIp, "-p", "5201"},
                                  setup_.folder() + "/iperf3-server.log"),
            0);
  ASSERT_GE(harness_.StartProcess(network.client,
                                  {BuildProgramPath("brevanto_test_app"), "--port",
                                   std::to_string(EndToEndSetup::kApiPort), "--max-seconds", "900"},
                                  setup_.folder() + "/app.log"),
            0);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::string output;
  const Json::Value speed = RunTest("speedtest", 120, &output);
  ASSERT_TRUE(speed.isObject()) << output;
  EXPECT_EQ(speed["isError"], false) << output;
  EXPECT_GT(speed["downloadSpeed"].asDouble(), 0) << output;
  EXPECT_GT(speed["uploadSpeed"].asDouble(), 0) << output;
  // The engine adds what it knows of the tunnel to the application's figures.
  EXPECT_GT(speed["numConnections"].asInt(), 0) << output;

  const Json::Value streaming = RunTest("streamtest", 240, &output);
  ASSERT_TRUE(streaming.isObject()) << output;
  EXPECT_EQ(streaming["isError"], false) << output;
  EXPECT_TRUE(streaming["resolution"].isString()) << output;
  EXPECT_TRUE(streaming["fps"].isNumeric()) << output;
  EXPECT_GT(streaming["uploadSpeed"].asDouble(), 0) << output;
}

}  // namespace
}  // namespace brevanto_test
