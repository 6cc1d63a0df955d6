// The controller's part in network changes: the "kestoran_report_stats" event, the engine's
// network-change signal and the failover count; and the selection's lock under concurrent use.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ws_api_sender.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "tests/proxyproto/network_selection_test_support.h"

namespace proxyproto {
namespace {

using proxyproto_test::Adapter;
using proxyproto_test::Destination;
using proxyproto_test::Ip;

// Frames events as the local API does ([name, payload], compact) and keeps what is sent.
class RecordingSender : public brevanto::IWsApiSender {
 public:
  void send(const std::string& text) override { sent.push_back(text); }
  std::string buildApiString(const std::string& name) override { return buildApiString(name, Json::Value()); }
  std::string buildApiString(const std::string& name, const std::string& payload) override {
    return buildApiString(name, Json::Value(payload));
  }
  std::string buildApiString(const std::string& name, const Json::Value& payload) override {
    Json::Value event(Json::arrayValue);
    event.append(name);
    event.append(payload);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, event);
  }
  std::vector<std::string> sent;
};

class ProxyControllerStatsTest : public proxyproto_test::NetworkSelectionTest {
 protected:
  void SetUp() override {
    NetworkSelectionTest::SetUp();
    controller_->setBaseApi(&sender_);
    controller_->SignalNetworkChange.connect(&signals_, &SignalCounter::OnChange);
  }
  void TearDown() override {
    controller_->setBaseApi(nullptr);
    NetworkSelectionTest::TearDown();
  }

  struct SignalCounter : sigslot::has_slots<> {
    void OnChange() { ++count; }
    int count = 0;
  };

  RecordingSender sender_;
  SignalCounter signals_;
};

TEST_F(ProxyControllerStatsTest, StatsEventInEachRoutingMode) {
  struct Case {
    net::RoutingMode mode;
    std::vector<brevanto::NetworkData> adapters;
    std::string expected;
  };
  const std::vector<brevanto::NetworkData> two = {Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")};
  for (const Case& c : std::vector<Case>{
           {net::ROUTING_FAILOVER, two,
            R"(["kestoran_report_stats",{"best_guid":"A","networks":[{"guid":"A","quality":"Stable"},)"
            R"({"guid":"B","quality":"Failing"}]}])"},
           {net::ROUTING_SINGLE, two,
            R"(["kestoran_report_stats",{"best_guid":"A","networks":[{"guid":"A","quality":"Stable"},)"
            R"({"guid":"B","quality":"Failing"}]}])"},
           {net::ROUTING_ROUND_ROBIN, two,
            R"(["kestoran_report_stats",{"best_guid":null,"networks":[{"guid":"A","quality":"Stable"},)"
            R"({"guid":"B","quality":"Failing"}]}])"},
           {net::ROUTING_FAILOVER, {}, R"(["kestoran_report_stats",{"best_guid":"","networks":[]}])"},
           {net::ROUTING_ROUND_ROBIN, {}, R"(["kestoran_report_stats",{"best_guid":null,"networks":[]}])"},
       }) {
    net::ResetForTesting();
    net::SetRoutingMode(c.mode);
    SetList(c.adapters);
    if (!c.adapters.empty()) {
      net::SetNetworkQuality("A", net::Quality::Stable);
      net::SetNetworkQuality("B", net::Quality::Failing);
    }
    sender_.sent.clear();
    controller_->reportKestoranStats();
    ASSERT_EQ(sender_.sent.size(), 1u) << net::RoutingModeToString(c.mode);
    EXPECT_EQ(sender_.sent[0], c.expected);
  }
  controller_->setBaseApi(nullptr);
  sender_.sent.clear();
  controller_->reportKestoranStats();
  net::SetNetworkQuality("A", net::Quality::Failed);
  EXPECT_TRUE(sender_.sent.empty()) << "nothing without a sender";
}

TEST_F(ProxyControllerStatsTest, ChangesPublishAndSignal) {
  net::SetRoutingMode(net::ROUTING_FAILOVER);
  SetList({Adapter("A", "10.1.0.5"), Adapter("B", "10.2.0.5")});
  EXPECT_EQ(sender_.sent.size(), 1u) << "the first best adapter";
  EXPECT_EQ(signals_.count, 1);
  // A quality change publishes and signals; a change of the best adapter does both again.
  net::SetNetworkQuality("A", net::Quality::Stable);
  EXPECT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(signals_.count, 2);
  net::SetNetworkQuality("A", net::Quality::Failed);
  EXPECT_EQ(sender_.sent.size(), 4u);
  EXPECT_EQ(signals_.count, 4);
  EXPECT_NE(sender_.sent.back().find(R"("best_guid":"B")"), std::string::npos) << sender_.sent.back();
}

TEST_F(ProxyControllerStatsTest, FailoversCounted) {
  using net::ChangeReason;
  using net::Quality;
  struct Case {
    const char* what;
    ChangeReason reason;
    std::string previous;
    Quality previousQuality, bestQuality;
    bool counted;
  };
  for (const Case& c : std::vector<Case>{
           {"network change", ChangeReason::NetworkChanged, "A", Quality::Stable, Quality::Failing, false},
           {"quality change", ChangeReason::QualityChanged, "A", Quality::Stable, Quality::Failing, true},
           {"no previous adapter", ChangeReason::QualityChanged, "", Quality::Stable, Quality::Failing, false},
           {"previous still Initial", ChangeReason::QualityChanged, "A", Quality::Initial, Quality::Stable, false},
           {"same quality", ChangeReason::QualityChanged, "A", Quality::Stable, Quality::Stable, false},
           {"from Failed", ChangeReason::QualityChanged, "A", Quality::Failed, Quality::Stable, true},
       }) {
    ProxyController controller;
    brevanto::NetworkData previous, best;
    previous.guid = c.previous;
    best.guid = "B";
    controller.OnBestNetworkChanged(net::ROUTING_FAILOVER, previous, best, c.reason, {0, c.previousQuality},
                                    {0, c.bestQuality});
    EXPECT_EQ(controller.GetFailoverCount(), c.counted ? 1u : 0u) << c.what;
  }
}

TEST_F(ProxyControllerStatsTest, ListChangesRaceChoicesAndLocalTests) {
  const brevanto::NetworkDataList first = {Adapter("A", "10.1.0.5"), Adapter("B", "192.168.1.5")};
  const brevanto::NetworkDataList second = {Adapter("B", "192.168.1.5"), Adapter("C", "10.3.0.5", 16)};
  net::SetRoutingMode(net::ROUTING_FAILOVER);
  brevanto::NetworkData rule;
  rule.isp = "isp-C";
  net::AddCustomMappingRule(Ip("203.0.113.5"), rule);
  SetList({first.begin(), first.end()});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      std::vector<std::string> gone;
      net::SetNetworkList(i % 2 ? first : second, gone);
      net::SetNetworkQuality("B", i % 3 ? net::Quality::Stable : net::Quality::Failing);
    }
    done = true;
  });
  std::thread filter([&] {
    for (int i = 0; i < 200000 && (i < 1000 || !done); ++i) {
      // Answers come from one list or the other, never from a list in between.
      const bool local = net::IsForLocalNetwork(Ip("192.168.1.77"));
      if (!local) ADD_FAILURE() << "B is in both lists";
    }
  });
  for (int i = 0; i < 200000 && (i < 1000 || !done); ++i) {
    const std::string guid = net::GetBestNetwork(Destination("198.51.100.1")).guid;
    if (guid != "A" && guid != "B" && guid != "C") ADD_FAILURE() << "chose \"" << guid << "\"";
  }
  writer.join();
  filter.join();
}

}  // namespace
}  // namespace proxyproto
