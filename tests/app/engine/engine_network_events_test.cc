#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/engine/system_resource.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::AccountEngineFixture;
using brevanto_test::ParseJson;
using brevanto_test::TempDir;

class NetworkEventsTest : public AccountEngineFixture {
 protected:
  NetworkEventsTest() {
    peer().shouldAutoConnect() = false;
    AccountDataTestPeer::StatsThreshold().store(0);
  }
  ~NetworkEventsTest() override { AccountDataTestPeer::StatsThreshold().store(0); }

  // Lists built for the "report_networks" event (the one that asks for the dish's maps); the
  // local proxy's own reads of the list do not count.
  size_t NetworkListsBuilt() {
    size_t count = 0;
    for (const auto& call : networks().Calls()) {
      count += call.name == "GetNetworksJson" && call.args[1].asBool() ? 1 : 0;
    }
    return count;
  }
  size_t Uploads() { return service().CallsTo("NotifyNetStats").size(); }
  static Json::Value Results(int count, int first) {
    Json::Value results(Json::arrayValue);
    for (int i = 0; i < count; ++i) results.append(ParseJson("{\"n\":" + std::to_string(first + i) + "}"));
    return results;
  }
};

TEST_F(NetworkEventsTest, ABurstOfChangesGivesOneListOneSharingUpdateAndOneCaptiveCheck) {
  networks().ClearCalls();
  service().ClearCalls();
  for (int i = 0; i < 10; ++i) {
    networks().RaiseOnMain([](BrevantoNetworkManager& m) { m.SignalNetworksChanged(); });
    Run(20);
  }
  Run(250);
  EXPECT_EQ(NetworkListsBuilt(), 1u);
  // The sharing update is the one list taken with the ignored networks and without maps.
  size_t sharing_updates = 0;
  for (const auto& call : networks().Calls()) {
    sharing_updates += call.name == "GetNetworksJson" && call.args == ParseJson("[true, false]") ? 1 : 0;
  }
  EXPECT_EQ(sharing_updates, 1u);

  // The captive check comes 5000 ms after the last change.
  auto all_networks_checks = [this] {
    size_t count = 0;
    for (const auto& call : service().CallsTo("CheckForCaptivePortal")) count += call.args[1] == "" ? 1 : 0;
    return count;
  };
  Run(5000 - 250 - 20 - 10);
  EXPECT_EQ(all_networks_checks(), 0u);
  // A change the host's enumeration reports on its own would only move the check later.
  Run(10000);
  EXPECT_EQ(all_networks_checks(), 1u);
}

TEST_F(NetworkEventsTest, StatisticsAndUsageChangesRepublishTheListOnce) {
  networks().ClearCalls();
  for (int i = 0; i < 5; ++i) networks().RaiseOnMain([](BrevantoNetworkManager& m) { m.SignalNetworkStatsChanged(); });
  Run(300);
  EXPECT_EQ(NetworkListsBuilt(), 1u);

  // Usage updates count only while statistics are subscribed.
  networks().ClearCalls();
  channel().RaiseOnMain([](BrevantoTransportChannel& c) { c.SignalUsageUpdated(); });
  Run(300);
  EXPECT_EQ(NetworkListsBuilt(), 0u);
  account().statsSubscribed() = true;
  channel().RaiseOnMain([](BrevantoTransportChannel& c) { c.SignalUsageUpdated(); });
  Run(300);
  EXPECT_EQ(NetworkListsBuilt(), 1u);
}

TEST_F(NetworkEventsTest, TheNetworkStatisticsQueueMakesRoomForTheNewResults) {
  struct Case {
    int queued;
    int fresh;
    size_t size;
    int first;  // "n" of the first entry after the append
  };
  const Case cases[] = {{25, 10, 30, 5}, {0, 5, 5, 1000}, {25, 30, 30, 1000}, {25, 35, 35, 1000}, {40, 1, 30, 11}};
  for (const Case& c : cases) {
    account().SetUnreportedNetworkStats(Results(c.queued, 0));
    account().QueueStatResults(Results(c.fresh, 1000), Json::Value(Json::objectValue), 600, false);
    const Json::Value queue = account().UnreportedNetworkStats();
    ASSERT_EQ(queue.size(), c.size) << c.queued << "+" << c.fresh;
    EXPECT_EQ(queue[0]["n"], c.first) << c.queued << "+" << c.fresh;
    EXPECT_EQ(queue[queue.size() - 1]["n"], 1000 + c.fresh - 1);
  }
  for (int i = 0; i < 40; ++i) account().QueueStatResults(Results(0, 0), ParseJson("{\"round\":1}"), 600, false);
  EXPECT_EQ(account().UnreportedTunnelStats().size(), 30u);
  // Without a tunnel report nothing is queued.
  const Json::Value before = account().UnreportedNetworkStats();
  account().QueueStatResults(Results(3, 0), Json::Value(), 600, false);
  EXPECT_EQ(account().UnreportedNetworkStats(), before);
}

TEST_F(NetworkEventsTest, TheUploadWaitsForItsThresholdOnlyWhileConnected) {
  account().SetState(CONNECTED);
  // A short upload interval uploads every result.
  account().SetUnreportedNetworkStats(Json::Value(Json::arrayValue));
  account().QueueStatResults(Results(1, 0), Json::Value(Json::objectValue), 299, false);
  EXPECT_EQ(Uploads(), 1u);

  // A long one waits for 16 queued entries.
  service().ClearCalls();
  account().SetUnreportedNetworkStats(Json::Value(Json::arrayValue));
  for (int i = 0; i < 15; ++i) {
    account().QueueStatResults(Results(1, i), Json::Value(), 300, false);
    account().SetUnreportedNetworkStats(Results(i + 1, 0));
  }
  EXPECT_EQ(Uploads(), 0u);
  account().QueueStatResults(Results(1, 15), Json::Value(Json::objectValue), 300, false);
  EXPECT_EQ(Uploads(), 1u);
  EXPECT_EQ(service().CallsTo("SendDisconnectEventReports").size(), 1u);

  // Forced, or not connected, uploads at once; so does a set threshold of 1.
  service().ClearCalls();
  account().SetUnreportedNetworkStats(Json::Value(Json::arrayValue));
  account().QueueStatResults(Results(0, 0), Json::Value(), 300, true);
  AccountDataTestPeer::StatsThreshold().store(1);
  account().QueueStatResults(Results(1, 0), Json::Value(Json::objectValue), 300, false);
  AccountDataTestPeer::StatsThreshold().store(0);
  account().SetState(LOGGED_IN);
  account().QueueStatResults(Results(0, 0), Json::Value(), 300, false);
  EXPECT_EQ(Uploads(), 3u);
  account().SetState(LOGGED_OUT);
}

TEST_F(NetworkEventsTest, QueuedResultsCarryTheContextDataAndTheFeedback) {
  account().ulpContextData() = ParseJson(R"({
    "global": {"site": "lab"},
    "per_interface": {"wifi": [{"adapter": "*", "v": 1}, {"adapter": "wlan1", "v": 2}, {"adapter": "wlan9", "v": 3}]}
  })");
  account().userFeedback() = "slow";
  account().SetUnreportedNetworkStats(Json::Value(Json::arrayValue));
  account().QueueStatResults(ParseJson(R"([{"type":"wifi","ifname":"wlan1"},{"type":"wifi","ifname":"wlan5"},
                                            {"type":"cell","ifname":"wwan0"}])"),
                             Json::Value(Json::objectValue), 600, false);
  const Json::Value queue = account().UnreportedNetworkStats();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0]["contextData"], ParseJson(R"({"site":"lab","wifi":{"adapter":"wlan1","v":2}})"));
  EXPECT_EQ(queue[1]["contextData"], ParseJson(R"({"site":"lab","wifi":{"adapter":"*","v":1}})"));
  EXPECT_EQ(queue[2]["contextData"], ParseJson(R"({"site":"lab"})"));
  EXPECT_EQ(queue[0]["userFeedback"], "slow");
  const Json::Value tunnel = account().UnreportedTunnelStats();
  EXPECT_EQ(tunnel[tunnel.size() - 1]["userFeedback"], "slow");
  EXPECT_EQ(tunnel[tunnel.size() - 1]["contextData"]["global"]["site"], "lab");
  // The feedback goes out once.
  EXPECT_EQ(account().userFeedback(), "");
}

TEST_F(NetworkEventsTest, StreamingQualityFlagsComeFromBusyConnectedConnections) {
  struct Case {
    const char* connections;
    bool latency;
    bool loss;
  };
  const Case cases[] = {
      {R"([{"cnnct":true,"bInF":0,"ltMs":1000,"lsR":0.5,"lsS":0.5}])", false, false},
      {R"([{"cnnct":false,"bInF":10,"ltMs":1000,"lsR":0.5}])", false, false},
      {R"([{"cnnct":true,"bInF":10,"ltMs":300,"lsR":0.015,"lsS":0.015}])", false, false},
      {R"([{"cnnct":true,"bInF":10,"ltMs":301,"lsR":0.02,"lsS":0.02}])", true, true},
      {R"([{"cnnct":true,"bInF":1,"ltMs":20},{"cnnct":true,"bInF":1,"lsR":0.031}])", false, true},
      {R"([{"cnnct":"yes","bInF":"10","ltMs":999}, 7])", false, false},
      {"null", false, false},
  };
  for (const Case& c : cases) {
    Json::Value stats(Json::objectValue);
    EXPECT_EQ(AccountDataTestPeer::MarkStreamingConnectionIssues(ParseJson(c.connections), stats), c.latency || c.loss)
        << c.connections;
    EXPECT_EQ(stats["badLatency"], c.latency) << c.connections;
    EXPECT_EQ(stats["badLoss"], c.loss) << c.connections;
  }
}

TEST_F(NetworkEventsTest, AStreamingRefreshWithoutStreamsSpeaksOnlyWhenForced) {
  account().UpdateStreamingStats(false);
  EXPECT_TRUE(Sent("report_streaming_stats").empty());
  account().UpdateStreamingStats(true);
  const auto reports = Sent("report_streaming_stats");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].isMember("badLatency"));
  EXPECT_FALSE(reports[0].isMember("badCpu"));
}

TEST_F(NetworkEventsTest, TheFirstNetworkSignsInOrReentersLocalOnlyUse) {
  account().loginOnStartup() = true;
  account().remoteConfigStarted() = false;
  networks().ScriptAvailability(1, 0, 0);
  account().OnNetworksChanged();
  EXPECT_TRUE(Pending(MSG_LOGIN));
  EXPECT_FALSE(Pending(MSG_ENTER_LOCAL_ONLY));
  // The remote configuration starts once.
  account().OnNetworksChanged();
  EXPECT_EQ(service().CallsTo("RequestFeatureFlags").size(), 1u);
  brevanto::ClearFromMain(MSG_LOGIN);

  account().remoteConfigStarted() = false;
  engine().setSecureStorage(keys::Secure::USERNAME, AccountDataTestPeer::LocalOnlyUserName());
  account().OnNetworksChanged();
  EXPECT_TRUE(Pending(MSG_ENTER_LOCAL_ONLY));
  EXPECT_FALSE(Pending(MSG_LOGIN));
  brevanto::ClearFromMain(MSG_ENTER_LOCAL_ONLY);
}

TEST_F(NetworkEventsTest, ASignInDeferredForWantOfANetworkIsRetriedOnceAtTheNextChange) {
  account().remoteConfigStarted() = true;
  brevanto::ClearFromMain(MSG_LOGIN);
  account().loginWaitingForNetwork() = true;
  account().OnNetworksChanged();
  EXPECT_TRUE(Pending(MSG_LOGIN));
  EXPECT_FALSE(account().loginWaitingForNetwork());
  brevanto::ClearFromMain(MSG_LOGIN);
  account().OnNetworksChanged();
  EXPECT_FALSE(Pending(MSG_LOGIN));
}

TEST_F(NetworkEventsTest, TheCaptiveCheckOfASingleNetwork) {
  networks().ScriptRequestNetworks({"a", "b"}, 2);
  brevanto::ClearFromMain(MSG_CHECK_CAPTIVE_NETWORKS);
  account().PostCaptiveCheckIfSingleNetwork();
  EXPECT_FALSE(Pending(MSG_CHECK_CAPTIVE_NETWORKS));
  networks().ScriptRequestNetworks({"a"}, 1);
  account().PostCaptiveCheckIfSingleNetwork();
  EXPECT_TRUE(Pending(MSG_CHECK_CAPTIVE_NETWORKS));
}

class SystemResourceTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.File(name)) << text; }
  static std::string Meminfo(long total, long available) {
    return "MemTotal:       " + std::to_string(total) + " kB\nMemFree:          1000 kB\nMemAvailable:   " +
           std::to_string(available) + " kB\n";
  }
  TempDir dir_;
};

TEST_F(SystemResourceTest, MemoryShareAndIdleProcessorsFromProcTexts) {
  EXPECT_DOUBLE_EQ(*MemoryFreeShareFromMeminfo(Meminfo(1000, 250)), 0.25);
  EXPECT_FALSE(MemoryFreeShareFromMeminfo("MemTotal: 1000 kB\n"));
  EXPECT_FALSE(MemoryFreeShareFromMeminfo(Meminfo(0, 0)));
  EXPECT_FALSE(MemoryFreeShareFromMeminfo("MemTotal: x kB\nMemAvailable: 5 kB\n"));
  EXPECT_DOUBLE_EQ(*IdleCpuFromLoadavg("1.50 0.80 0.60 2/300 1234\n", 4), 2.5);
  EXPECT_FALSE(IdleCpuFromLoadavg("", 4));
  EXPECT_FALSE(IdleCpuFromLoadavg("nan 1 1", 4));
}

TEST_F(SystemResourceTest, TheSampleFlagsMemoryAtOnceAndTheProcessorOnTheSecondBadSample) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(processors, 0);
  const std::string busy = std::to_string(processors) + ".00 1 1 1/1 1\n";
  const std::string idle = "0.00 0 0 1/1 1\n";
  SystemResourceSampler sampler(dir_.File("meminfo"), dir_.File("loadavg"));
  struct Step {
    const char* meminfo_note;
    long available;
    const std::string* load;
    bool bad_memory;
    bool bad_cpu;
  };
  const Step steps[] = {
      {"4 of 1000 free", 4, &busy, true, false},  // the first bad processor sample never counts
      {"plenty free", 500, &busy, false, true},
      {"plenty free", 500, &idle, false, false},  // a good sample resets the pair
      {"plenty free", 500, &busy, false, false},
      {"plenty free", 500, &busy, false, true},
  };
  for (const Step& step : steps) {
    Write("meminfo", Meminfo(1000, step.available));
    Write("loadavg", *step.load);
    Json::Value out(Json::objectValue);
    sampler.Sample(out);
    EXPECT_EQ(out["badMemory"], step.bad_memory) << step.meminfo_note;
    EXPECT_EQ(out["badCpu"], step.bad_cpu) << step.meminfo_note;
  }

  // Unreadable texts leave their keys out and the processor history as it was.
  SystemResourceSampler missing(dir_.File("none1"), dir_.File("none2"));
  Json::Value out(Json::objectValue);
  missing.Sample(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(missing.debounceBadCpu(true));
  EXPECT_TRUE(missing.debounceBadCpu(true));
}

}  // namespace
}  // namespace brevanto
