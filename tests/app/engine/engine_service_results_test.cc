// The engine's slots for what the service client, the location object and the event logger
// find out: captive portals, the user's location, statistics uploads, forced notices,
// request activity and finished event logs.

#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/connect/location.h"
#include "app/engine/post.h"
#include "app/hostbridge/notices.h"
#include "base/message_ids.h"
#include "foundation/notification_center.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/scope_exit.h"
#include "tests/app/engine/service_results_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using brevanto_test::ScopeExit;

// The local proxy in the mode a test sets; the network it signs in to is the proxy's
// network selection's own.
class CaptiveModeProxy : public proxyproto::ProxyController {
 public:
  proxyproto::ProxyMode getMode() const override { return mode; }
  proxyproto::ProxyMode mode = proxyproto::PROXY_OFF;
};

Json::Value KnownCaptiveStates(const std::map<std::string, bool>& states) {
  Json::Value known(Json::objectValue);
  for (const auto& [name, captive] : states) known[name] = captive;
  return known;
}

class ServiceResultsTest : public brevanto_test::ServiceResultsFixture {};

TEST_F(ServiceResultsTest, CaptiveResultsKeepErroredNetworksAndEndTheSignInOnceItsNetworkIsFree) {
  auto proxy = std::make_shared<CaptiveModeProxy>();
  proxyproto::ProxyController::SetInstanceForTesting(proxy);
  size_t cleared = 0;
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  const uint64_t observer =
      center.AddObserver(kClearCaptivePortalNotification, [&cleared](const std::string&, const std::string&) { ++cleared; });
  ScopeExit restore{[&] {
    center.RemoveObserver(observer);
    proxyproto::net::SetCaptiveNetwork("");
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
  }};

  // The rounds run in order: each starts from the states the earlier ones left.
  struct Case {
    const char* what;
    const char* results;
    proxyproto::ProxyMode mode;
    const char* signing_in_to;
    const char* reported;
    const char* known;
    bool sign_in_ends;
  };
  const Case cases[] = {
      {"A captive, B free", R"({"captive":["A"],"not_captive":["B"]})", proxyproto::PROXY_OFF, "", R"(["A"])",
       R"({"A":true,"B":false})", false},
      {"A errored keeps its state, B unnamed is forgotten", R"({"errored":["A"]})", proxyproto::PROXY_OFF, "",
       R"(["A"])", R"({"A":true})", false},
      {"in name order", R"({"captive":["C","A"],"errored":["B"]})", proxyproto::PROXY_OFF, "", R"(["A","C"])",
       R"({"A":true,"C":true})", false},
      {"nothing captive", R"({"captive":[],"not_captive":["A"]})", proxyproto::PROXY_OFF, "", "[]",
       R"({"A":false})", true},
      {"a plain list", R"(["D","B"])", proxyproto::PROXY_OFF, "", R"(["D","B"])", "{}", false},
      {"neither object nor list", R"("oops")", proxyproto::PROXY_OFF, "", "[]", "{}", true},
      {"signing in to A while A is captive", R"({"captive":["B","A"]})", proxyproto::PROXY_CAPTIVE, "A",
       R"(["A","B"])", R"({"A":true,"B":true})", false},
      {"signing in to A once A is free", R"({"captive":["B"],"not_captive":["A"]})", proxyproto::PROXY_CAPTIVE,
       "A", R"(["B"])", R"({"A":false,"B":true})", true},
      {"sign-in mode without a network", R"({"captive":["B"]})", proxyproto::PROXY_CAPTIVE, "", R"(["B"])",
       R"({"B":true})", false},
      {"another mode", R"({"captive":["B"]})", proxyproto::PROXY_SELECTED, "A", R"(["B"])", R"({"B":true})", false},
  };
  for (const Case& c : cases) {
    proxy->mode = c.mode;
    proxyproto::net::SetCaptiveNetwork(c.signing_in_to);
    const uint32_t detects = channel().GetNumberCaptivePortalDetects();
    const size_t cleared_before = cleared;
    Events();
    results().OnCaptivityResults(ParseJson(c.results));

    EXPECT_EQ(Pending(MSG_SET_CPLOGIN_DISABLE), c.sign_in_ends) << c.what;
    EXPECT_EQ(cleared - cleared_before, c.sign_in_ends ? 1u : 0u) << c.what;
    const std::vector<Json::Value> sent = Sent("report_captive_networks");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["networks"], ParseJson(c.reported)) << c.what;
    EXPECT_EQ(KnownCaptiveStates(results().captiveNetworks()), ParseJson(c.known)) << c.what;
    // One captive-portal detection per captive network.
    EXPECT_EQ(channel().GetNumberCaptivePortalDetects() - detects, ParseJson(c.reported).size()) << c.what;
    ClearFromMain(MSG_SET_CPLOGIN_DISABLE);
  }
}

TEST_F(ServiceResultsTest, TheDirectoryLocationCountsOnlyUntilSignedInAndStartsANewConnectionUuid) {
  struct Case {
    UserState state;
    bool taken;
  };
  const Case cases[] = {{LOGGED_OUT, true},   {LOGGING_IN, true}, {LOGGED_IN, true},
                        {AUTO_CONNECTING, false}, {CONNECTED, false}, {OVERLIMIT, false}};
  double expected_latitude = 0;
  for (const Case& c : cases) {
    account().SetState(c.state);
    channel().ClearCalls();
    service().ClearCalls();
    const double latitude = 10.0 + static_cast<int>(c.state);
    Json::Value location(Json::objectValue);
    location["latitude"] = latitude;
    location["longitude"] = 20.0;
    results().OnDirectoryLocation(location);

    EXPECT_EQ(channel().CallsTo("UpdateConnectionUUID").size(), c.taken ? 1u : 0u) << ToStr(c.state);
    const auto uuids = service().CallsTo("SetRequestUUID");
    ASSERT_EQ(uuids.size(), c.taken ? 1u : 0u) << ToStr(c.state);
    if (c.taken) {
      EXPECT_EQ(uuids[0].args[0].asString(), channel().GetConnectionUUID());
      expected_latitude = latitude;
    }
    const Json::Value used = Location::Instance->getUsedLocation();
    EXPECT_EQ(used["latitude"].asDouble(), expected_latitude) << ToStr(c.state);
    EXPECT_EQ(used["locationSource"].asString(), "directory");
  }
  account().SetState(LOGGED_OUT);
}

TEST_F(ServiceResultsTest, ALookupGoesToTheServiceWithTheTunnelConnectionsAndItsAnswerReachesLocationAndSelection) {
  const Json::Value connections = ParseJson(R"([{"guid":"eth0","privateIp":"10.0.0.5"}])");
  channel().ScriptTunnelConnections(connections);
  Location::Instance->SignalGeoipRequest();
  Run(0);
  const auto lookups = service().CallsTo("RequestGeoipLocation");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].args[0], connections);

  service().RaiseOnMain([](ServerRequest& s) {
    s.SignalGeoipComplete(ParseJson(R"({"latitude":48.1,"longitude":11.6,"countryCode":"AT"})"));
  });
  Run(0);
  const Json::Value used = Location::Instance->getUsedLocation();
  EXPECT_EQ(used["latitude"].asDouble(), 48.1);
  EXPECT_EQ(used["locationSource"].asString(), "geoip");
  EXPECT_EQ(Stored(keys::GEOIP_LOCATION_CACHE)["countryCode"].asString(), "AT");
  const std::vector<std::string> selection = selector().CallNames();
  EXPECT_EQ(std::count(selection.begin(), selection.end(), "locationUpdated"), 1);
}

TEST_F(ServiceResultsTest, ALocalOnlySignInAnswersTheLookupWithNothingAndAsksTheServiceNothing) {
  account().localOnlyLogin() = true;
  Location::Instance->SignalGeoipRequest();
  Run(0);
  EXPECT_TRUE(service().CallsTo("RequestGeoipLocation").empty());
  const std::vector<std::string> selection = selector().CallNames();
  EXPECT_EQ(std::count(selection.begin(), selection.end(), "locationUpdated"), 1);
  EXPECT_TRUE(Location::Instance->geoipLocationInvalid());
}

TEST_F(ServiceResultsTest, RequestActivityKeepsTheSharedConnectionsUntilAMinuteWithoutRequests) {
  auto active = [this] {
    service().RaiseOnMain([](ServerRequest& s) { s.SignalServerRequestActive(); });
    Run(0);
  };
  active();
  Run(30000);
  active();
  Run(59990);
  EXPECT_TRUE(service().CallsTo("ClearConnectionHandles").empty());
  Run(20);
  const auto drops = service().CallsTo("ClearConnectionHandles");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_FALSE(drops[0].args[0].asBool()) << "dropped after the request threads' own grace";
}

TEST_F(ServiceResultsTest, AConfirmedUploadRemovesWhatItCarriedAndKeepsWhatCameAfter) {
  account().SetUnreportedNetworkStats(ParseJson(R"([{"n":1}])"));
  account().QueueStatResults(ParseJson(R"([{"n":2}])"), ParseJson(R"({"round":1})"), 600, false);
  ASSERT_EQ(account().UnreportedTunnelStats().size(), 1u);
  const StatisticsMarks sent = account().UnreportedStatsEnd();
  // The next period's round is queued while the upload is on its way.
  account().QueueStatResults(ParseJson(R"([{"n":3}])"), ParseJson(R"({"round":2})"), 600, false);
  service().RaiseOnMain([sent](ServerRequest& s) { s.SignalUlpNetStatSuccess(sent); });
  Run(0);
  ASSERT_EQ(account().UnreportedNetworkStats().size(), 1u);
  EXPECT_EQ(account().UnreportedNetworkStats()[0]["n"].asInt(), 3);
  ASSERT_EQ(account().UnreportedTunnelStats().size(), 1u);
  EXPECT_EQ(account().UnreportedTunnelStats()[0]["round"].asInt(), 2);
  // A second confirmation of the same upload (a deferred report's own success) removes nothing.
  service().RaiseOnMain([sent](ServerRequest& s) { s.SignalUlpNetStatSuccess(sent); });
  Run(0);
  EXPECT_EQ(account().UnreportedTunnelStats().size(), 1u);
  const StatisticsMarks all = account().UnreportedStatsEnd();
  service().RaiseOnMain([all](ServerRequest& s) { s.SignalUlpNetStatSuccess(all); });
  Run(0);
  EXPECT_EQ(account().UnreportedNetworkStats(), Json::Value(Json::arrayValue));
  EXPECT_EQ(account().UnreportedTunnelStats(), Json::Value(Json::arrayValue));
}

TEST_F(ServiceResultsTest, ANoticeTheServiceForcesIsShownAtOnce) {
  Events();
  service().RaiseOnMain([](ServerRequest& s) { s.SignalForcedNag("usage100"); });
  Run(0);
  EXPECT_EQ(account().pendingNag(), "usage100");
  const std::vector<Json::Value> nags = Sent("report_nag");
  ASSERT_EQ(nags.size(), 1u);
  EXPECT_EQ(nags[0]["type"].asString(), "usage100");
}

TEST_F(ServiceResultsTest, FinishedEventLogsPruneTheSummariesToTheRetentionSetting) {
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[keys::EVENT_LOG_SETTINGS][keys::EVENT_LOG_RETENTION_DAYS] = 2;
  }
  // Dated far ahead (MMDDYY), so that a summary the engine began today is older.
  for (const char* name : {"summary_010399.txt", "summary_010199.txt", "summary_123198.txt", "summary_010299.txt"}) {
    std::ofstream(DataFile(name)) << "{}\n";
  }
  std::ofstream(DataFile("summary.json")) << "{}\n";
  results().OnCompleteEventLogs();
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.dir().path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("summary", 0) == 0) left.insert(name);
  }
  EXPECT_EQ(left, (std::set<std::string>{"summary_010299.txt", "summary_010399.txt", "summary.json"}));
}

}  // namespace
}  // namespace brevanto
