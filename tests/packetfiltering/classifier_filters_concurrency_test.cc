// Settings replaced on one thread while another thread asks for decisions: every answer is one
// that either settings give, and the sanitizers see no race on the rules, the watch list or
// its indexes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_test_support.h"
#include "packetfiltering/firewall_filter.h"
#include "packetfiltering/local_proxy_filter.h"
#include "packetfiltering/priority_filter.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "proxyproto/net/network_manager.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::J;
using brevanto_test::MakeInfo;

constexpr int kSettingsChanges = 300;
constexpr int kMaxDecisions = 200000;

// Runs `change(i)` kSettingsChanges times on a second thread while `decide()` runs here until
// the changes are done (at most kMaxDecisions times). Returns the number of decisions.
template <class Change, class Decide>
int RunAgainstChanges(Change change, Decide decide) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kSettingsChanges; ++i) change(i);
    done = true;
  });
  int decisions = 0;
  while (!done && decisions < kMaxDecisions) {
    decide();
    ++decisions;
  }
  writer.join();
  return decisions;
}

TEST(ClassifierFiltersConcurrencyTest, FirewallSettingsDuringDecisions) {
  SniffedDnsCache cache;
  brevanto_test::AddDnsPairs(cache, {{"203.0.113.5", "other.org"}, {"203.0.113.5", "cdn.example.com"}});
  FirewallFilter filter(cache);
  const Json::Value rulesA =
      J(R"([{"conditions":[{"type":"domains","value":["example.com"]}],"actions":[{"type":"firewall"}]}])");
  const Json::Value rulesB =
      J(R"([{"conditions":[{"type":"domains","value":["other.org"]}],"actions":[{"type":"firewall"}]}])");
  const Json::Value deny = J(R"({"mode":"denylist"})"), allow = J(R"({"mode":"allowlist"})");
  filter.setSettings(deny, rulesA);

  bool sawUnexpected = false;
  RunAgainstChanges([&](int i) { filter.setSettings(i % 3 ? deny : allow, i % 2 ? rulesA : rulesB); },
                    [&] {
                      PacketInformation info = MakeInfo({6, "203.0.113.5", 443});
                      filter.shouldFilter(info);
                      sawUnexpected |= info.hostname != "" && info.hostname != "other.org" &&
                                       info.hostname != "cdn.example.com";
                      filter.shouldFilterDNS("video.example.com");
                    });
  EXPECT_FALSE(sawUnexpected);
}

TEST(ClassifierFiltersConcurrencyTest, LocalProxySettingsDuringDecisions) {
  proxyproto::net::ClearCustomMappingRules();
  SniffedDnsCache cache;
  brevanto_test::AddDnsPairs(cache, {{"203.0.113.5", "cdn.example.com"}});
  LocalProxyFilter filter(cache);
  // Two watch lists of different sizes, so that every change moves the entries the indexes
  // point to.
  const Json::Value small = J(R"({"watchlist_enabled":true,"domain_watchlist":[
      {"title":"A","enabled":true,"proxiedDomains":["example.com"],"watchedDomains":["w.example.net"]}]})");
  const Json::Value large = J(R"({"watchlist_enabled":true,"domain_watchlist":[
      {"title":"X","enabled":false,"watchedDomains":["example.net"],"proxiedApplications":["app"]},
      {"title":"Y","enabled":true,"proxiedDomains":["x.org","y.org","z.org"],"excludedDomains":["a.x.org"]},
      {"title":"Z","enabled":true,"proxiedDomains":["cdn.example.com","example.com"],"preferredIsps":["IspZ"]}]})");
  const Json::Value noRules = J("[]");
  filter.setSettings(small, noRules);

  bool sawUnexpected = false;
  RunAgainstChanges([&](int i) { filter.setSettings(i % 2 ? small : large, noRules); },
                    [&] {
                      PacketInformation info = MakeInfo({6, "203.0.113.5", 443});
                      // Both lists proxy the cached name.
                      sawUnexpected |= !filter.shouldFilter(info, proxyproto::PROXY_SELECTED);
                      sawUnexpected |= info.hostname != "cdn.example.com";
                      filter.shouldFilterDNS("video.example.com");
                      PacketInformation watched = MakeInfo({6, "203.0.113.6", 443, "w.example.net"});
                      filter.checkSignalLPDomainWatchlistHit(watched, [&](const std::string& title) {
                        sawUnexpected |= title != "X";
                      });
                      filter.checkSignalLPApplicationWatchlistHit("my.app", [&](const std::string& title) {
                        sawUnexpected |= title != "X";
                      });
                    });
  EXPECT_FALSE(sawUnexpected);
  proxyproto::net::ClearCustomMappingRules();
}

TEST(ClassifierFiltersConcurrencyTest, PrioritySettingsAndMarksDuringDecisions) {
  SniffedDnsCache cache;
  PriorityFilter filter(cache);
  const Json::Value rulesA =
      J(R"([{"conditions":[{"type":"domains","value":["example.com"]}],"actions":[{"type":"priority"}]}])");
  const Json::Value rulesB =
      J(R"([{"conditions":[{"type":"ports","value":[{"proto":"tcp","port":443}]}],"actions":[{"type":"priority"}]}])");
  const PacketInformation flow = MakeInfo({6, "203.0.113.5", 443, "video.example.com"});
  const uint64_t key = flow.getFlowIdUInt();
  filter.setUserSettings(J("{}"), rulesA);

  bool sawUnexpected = false;
  RunAgainstChanges(
      [&](int i) {
        filter.setUserSettings(J("{}"), i % 2 ? rulesA : rulesB);
        filter.setDscpRules({{static_cast<uint8_t>(i % 64), 1}});
        if (i % 2) {
          filter.setPriority(key);
        } else {
          filter.removePriority(key);
        }
      },
      [&] {
        // Both rule sets make the flow priority.
        bool userRule = false;
        std::string description;
        sawUnexpected |= !filter.shouldPrioritize(flow, false, userRule, &description);
        filter.isPriority(key);
      });
  EXPECT_FALSE(sawUnexpected);
}

}  // namespace
}  // namespace brevanto::packetfiltering
