// The local-proxy filter: which flows and names go to the local proxy, the watch list and its
// signals, the addresses and ISP rules it hands on, and settings of the wrong JSON types.

#include "base/inner_ip.h"
#include "packetfiltering/local_proxy_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/networkdata.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_test_support.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "proxyproto/net/network_manager.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::DnsPairs;
using brevanto_test::InfoSpec;
using brevanto_test::J;
using brevanto_test::MakeInfo;
using proxyproto::PROXY_ALL;
using proxyproto::PROXY_CAPTIVE;
using proxyproto::PROXY_OFF;
using proxyproto::PROXY_SELECTED;
using Strings = std::vector<std::string>;

using ipproto::kIcmp;
using ipproto::kTcp;
using ipproto::kUdp;
using ipproto::kIcmpv6;
// Stands for the protocols outside TCP, UDP, ICMP and ICMPv6. The full proxy mode takes such a
// flow, while neither a denylist nor a listed name sends it to the proxy.
constexpr uint8_t kGre = 47;

// A: example.com with ads.example.com excluded; B: ads and video under it; C disabled; D enabled.
const char kWatchlist[] = R"([
  {"title":"A","enabled":true,"proxiedDomains":["Example.COM"],"excludedDomains":["ADS.example.com"],
   "preferredIsps":["IspA"]},
  {"title":"B","enabled":true,"proxiedDomains":["ads.example.com","video.example.com"],
   "preferredIsps":["IspB1","IspB2"]},
  {"title":"C","enabled":false,"proxiedDomains":["stream.example.net"],"watchedDomains":["Stream.Example.net"],
   "proxiedApplications":["com.C.Player",""]},
  {"title":"D","enabled":true,"proxiedDomains":["d.example.org"],"watchedDomains":["watch-d.example.org"],
   "proxiedApplications":["com.d.app"]},
  "not an entry",
  {"title":"E","enabled":false,"watchedDomains":["e.example.net"],"proxiedApplications":["Player"]}
])";

// The two flags have to be written as bare JSON words, because a quoted "true" is read as false.
// The match mode goes between quotes without escaping, so it must not contain quotes or
// backslashes.
std::string Settings(const std::string& matchMode, bool watch, bool privateIps) {
  return R"({"matchMode":")" + matchMode + R"(","watchlist_enabled":)" + (watch ? "true" : "false") +
         R"(,"proxy_private_ip":)" + (privateIps ? "true" : "false") + R"(,"domain_watchlist":)" + kWatchlist + "}";
}
const std::string kAllowWatch = Settings("allowlist", true, true);
const std::string kAllowNoWatch = Settings("allowlist", false, true);
const std::string kAllowNoPrivate = Settings("allowlist", false, false);
// Has the watch list switched on although a denylist does not use it to pick flows. This lets the
// tests show that the list is not asked for the decision while its watch signals still work.
const std::string kDenyWatch = Settings("denylist", true, true);

const char kNoProxyRules[] = "[]";
// What a hit means depends on the match mode: an allowlist sends the flow to the proxy because of
// it, a denylist keeps the flow away from the proxy.
const char kBypassExampleOrg[] =
    R"([{"conditions":[{"type":"domains","value":["example.org"]}],"actions":[{"type":"bypass"}]}])";
// Hits by protocol and port only, so it applies to a flow without a name and cannot apply to a
// bare name.
const char kBypassPort[] =
    R"([{"conditions":[{"type":"ports","value":[{"proto":"tcp","port":8443}]}],"actions":[{"type":"bypass"}]}])";
// Same condition as the bypass rule for this domain but with another action. It shows that this
// filter picks its rules by action and not only by condition.
const char kFirewallExampleOrg[] =
    R"([{"conditions":[{"type":"domains","value":["example.org"]}],"actions":[{"type":"firewall"}]}])";

// Each test starts without mapping rules in the proxy's process-wide table, with two adapters
// of the ISP names the rules use ("LAN" and "IspA") on addresses no test flow goes to, and ends
// with the proxy's state as at program start.
class LocalProxyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before the network list is set, since it would otherwise take the two
    // adapters away again.
    proxyproto::net::ResetForTesting();
    // The call requires this list as an argument, but the tests do not read it.
    std::vector<std::string> gone;
    proxyproto::net::SetNetworkList({Adapter("lan", "198.18.0.1", "LAN"), Adapter("ispa", "198.18.0.2", "IspA")},
                                    gone);
  }
  void TearDown() override { proxyproto::net::ResetForTesting(); }

  static NetworkData Adapter(const std::string& guid, const std::string& ip, const std::string& isp) {
    NetworkData adapter;
    adapter.guid = guid;
    rtc::IPFromString(ip, &adapter.ip);
    // A length of 32 narrows the adapter's network to its own address, so no address the tests use
    // becomes local through an adapter.
    adapter.prefixLength = 32;
    adapter.isp = isp;
    return adapter;
  }

  // Makes one address count as lying on a local network, since an address covered by a mapping
  // rule does so for the proxy. The function returns void because ASSERT_TRUE leaves it with a
  // plain return.
  static void AddLocalRule(const std::string& text) {
    rtc::IPAddress ip;
    ASSERT_TRUE(rtc::IPFromString(text, &ip)) << text;
    NetworkData rule;
    rule.isp = "LAN";
    proxyproto::net::AddCustomMappingRule(ip, rule);
  }
};

// PROXY_ALL takes a flow and PROXY_OFF leaves it, even where the match mode alone would say the
// opposite. In the other modes a denylist proxies TCP, UDP, ICMP and ICMPv6 unless a bypass rule
// hits. An allowlist proxies flows to local private addresses, flows that hit a bypass rule, and
// flows whose name the watch list answers. As in the firewall filter, cached names are tried only
// when the view has no domain of its own.
TEST_F(LocalProxyFilterTest, FlowDecisions) {
  struct Case {
    const char* what;
    std::string settings;
    std::string rules;
    proxyproto::ProxyMode mode;
    InfoSpec info;
    DnsPairs cache;
    Strings local;  // addresses that lie on a local network
    bool proxied;
    // A name found through the cache is written into the view as it was cached, and a name the
    // view already had keeps its capitals.
    std::string domainAfter{};  // the view's domain after the decision
    Strings cacheAfter{};       // the cache's domains of the remote address after it
    // One rule for each preferred ISP of the entry that answered, in the order of the entry. Entry
    // D has no preferred ISPs and hands on none, and neither does a hit on a bypass rule.
    Strings mappingRules{};     // "address -> ISP" handed to the proxy
  };
  // For the watch list, "video.example.com" is answered by entry A through its shorter
  // "example.com", although B lists the full name, so the ISP is IspA. For "ads.example.com" entry
  // A excludes the name, B answers instead, and IspB1 and IspB2 follow.
  const std::vector<Case> cases = {
      // Proxy modes.
      {"full proxy takes other protocols", kAllowNoWatch, kNoProxyRules, PROXY_ALL, {kGre, "203.0.113.5"}, {}, {}, true},
      {"full proxy takes private UDP", kAllowNoWatch, kNoProxyRules, PROXY_ALL, {kUdp, "192.168.1.5", 53}, {}, {}, true},
      {"no proxy takes nothing", Settings("denylist", false, true), kNoProxyRules, PROXY_OFF, {kTcp, "203.0.113.5", 443},
       {}, {}, false},
      {"a captive sign-in decides like the lists", kAllowWatch, kNoProxyRules, PROXY_CAPTIVE,
       {kTcp, "203.0.113.5", 443, "video.example.com"}, {}, {}, true, "video.example.com", {"example.com"},
       {"203.0.113.5 -> IspA"}},
      // Protocols a denylist without rules proxies.
      {"denylist: TCP", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED, {kTcp, "203.0.113.5", 443}, {},
       {}, true},
      {"denylist: UDP", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED, {kUdp, "203.0.113.5", 443}, {},
       {}, true},
      {"denylist: ICMP", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED, {kIcmp, "203.0.113.5"}, {}, {},
       true},
      {"denylist: ICMPv6", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED, {kIcmpv6, "2001:db8::5"}, {},
       {}, true},
      {"denylist: no other protocol", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED,
       {kGre, "203.0.113.5"}, {}, {}, false},
      {"allowlist: another protocol with a listed name", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kGre, "203.0.113.5", 0, "video.example.com"}, {}, {}, false, "video.example.com"},
      // Private addresses on local networks.
      {"allowlist: a public flow", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "203.0.113.5", 443}, {}, {}, false},
      {"a private address on a local network", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kUdp, "192.168.1.5", 53}, {},
       {"192.168.1.5"}, true},
      {"a private address on no local network", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kUdp, "192.168.1.5", 53},
       {}, {"192.168.1.6"}, false},
      {"private addresses not proxied", kAllowNoPrivate, kNoProxyRules, PROXY_SELECTED, {kUdp, "192.168.1.5", 53}, {},
       {"192.168.1.5"}, false},
      {"a shared address space address", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "100.64.1.1", 80}, {},
       {"100.64.1.1"}, true},
      {"a public address with a rule", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "8.8.8.8", 80}, {},
       {"8.8.8.8"}, false},
      {"an fd00::/8 address", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "fd00::5", 80}, {}, {"fd00::5"}, true},
      {"an fc00::/8 address", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "fc00::5", 80}, {}, {"fc00::5"}, false},
      {"a local flow in denylist mode", Settings("denylist", false, true), kNoProxyRules, PROXY_SELECTED,
       {kUdp, "10.1.1.1", 53}, {}, {"10.1.1.1"}, true},
      // The watch list.
      {"the shortest listed suffix answers", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "video.example.com"}, {}, {}, true, "video.example.com", {"example.com"},
       {"203.0.113.5 -> IspA"}},
      {"a listed domain in capitals", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "WWW.EXAMPLE.com"}, {}, {}, true, "WWW.EXAMPLE.com", {"example.com"},
       {"203.0.113.5 -> IspA"}},
      {"an exclusion hands the name to a later entry", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "ads.example.com"}, {}, {}, true, "ads.example.com", {"ads.example.com"},
       {"203.0.113.5 -> IspB1", "203.0.113.5 -> IspB2"}},
      {"a disabled entry proxies nothing", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "stream.example.net"}, {}, {}, false, "stream.example.net"},
      {"a disabled watch list proxies nothing", kAllowNoWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "video.example.com"}, {}, {}, false, "video.example.com"},
      {"a denylist never asks the watch list", kDenyWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "video.example.com"}, {}, {}, true, "video.example.com"},
      {"a flow named by the DNS cache", kAllowWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.5", "other.org"}, {"203.0.113.5", "cdn.example.com"}}, {}, true, "cdn.example.com",
       {"other.org", "cdn.example.com", "example.com"}, {"203.0.113.5 -> IspA"}},
      {"an IPv6 flow named by the DNS cache", kAllowWatch, kNoProxyRules, PROXY_SELECTED, {kUdp, "2001:db8::5", 443},
       {{"2001:db8::5", "d.example.org"}}, {}, true, "d.example.org", {"d.example.org", "d.example.org"}},
      {"no cached name is listed", kAllowWatch, kNoProxyRules, PROXY_SELECTED, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.5", "other.org"}}, {}, false, "", {"other.org"}},
      {"a view with its own name ignores the cache", kAllowWatch, kNoProxyRules, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "other.org"}, {{"203.0.113.5", "cdn.example.com"}}, {}, false, "other.org",
       {"cdn.example.com"}},
      // Rules with the action "bypass".
      {"allowlist: a rule hit", kAllowNoWatch, kBypassExampleOrg, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "www.example.org"}, {}, {}, true, "www.example.org", {"www.example.org"}},
      {"allowlist: a rule hit through the cache", kAllowNoWatch, kBypassExampleOrg, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443}, {{"203.0.113.5", "other.org"}, {"203.0.113.5", "www.example.org"}}, {}, true,
       "www.example.org", {"other.org", "www.example.org", "www.example.org"}},
      {"allowlist: a rule without a name", kAllowNoWatch, kBypassPort, PROXY_SELECTED, {kTcp, "203.0.113.5", 8443},
       {}, {}, true},
      {"denylist: a rule hit", kDenyWatch, kBypassExampleOrg, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "www.example.org"}, {}, {}, false, "www.example.org", {"www.example.org"}},
      {"denylist: a rule hit through the cache", kDenyWatch, kBypassExampleOrg, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443}, {{"203.0.113.5", "www.example.org"}}, {}, false, "www.example.org",
       {"www.example.org", "www.example.org"}},
      {"a firewall rule is not the filter's", kAllowNoWatch, kFirewallExampleOrg, PROXY_SELECTED,
       {kTcp, "203.0.113.5", 443, "www.example.org"}, {}, {}, false, "www.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule table belongs to the process and outlives the filter of each case. A rule left from
    // an earlier case would make the address local, and adding the same rule again would write no
    // log line, so the expected mapping rules would not be seen.
    proxyproto::net::ClearCustomMappingRules();
    // These rules are added before the log is captured, so that they do not show up among the
    // rules the filter hands on.
    for (const std::string& address : c.local) AddLocalRule(address);
    // The decision may record names, so a shared cache would carry them into the next case with
    // the same address.
    SniffedDnsCache cache;
    brevanto_test::AddDnsPairs(cache, c.cache);
    LocalProxyFilter filter(cache);
    filter.setSettings(J(c.settings), J(c.rules));
    PacketInformation info = MakeInfo(c.info);

    // Starts after the rules, the cache and the settings are in place, so what it holds comes from
    // the one decision below.
    brevanto_test::LogCapture log;
    EXPECT_EQ(filter.shouldFilter(info, c.mode), c.proxied);
    EXPECT_EQ(info.hostname, c.domainAfter);
    // Reads the names under the flow's remote address, which is the address the filter records
    // them for.
    EXPECT_EQ(brevanto_test::DomainsOf(cache, c.info.remote), c.cacheAfter);
    EXPECT_EQ(brevanto_test::MappingRules(log), c.mappingRules);
    const bool local = c.mode != PROXY_ALL && c.mode != PROXY_OFF && c.proxied && !c.local.empty();
    EXPECT_EQ(log.Contains("identified new local flow for proxy"), local);
  }
}

// Fixes the state of a filter that has not been given settings, which the flows must already be
// able to rely on.
TEST_F(LocalProxyFilterTest, BeforeAnySettings) {
  // Without this rule the private address would lie on no local network, and the first check below
  // would fail.
  AddLocalRule("192.168.1.5");
  SniffedDnsCache cache;
  LocalProxyFilter filter(cache);
  // Allowlist, private addresses proxied, no list.
  PacketInformation local = MakeInfo({kUdp, "192.168.1.5", 53});
  PacketInformation remote = MakeInfo({kTcp, "203.0.113.5", 443, "example.com"});
  EXPECT_TRUE(filter.shouldFilter(local, PROXY_SELECTED));
  // The remote flow has a name and a public address, but there is neither a rule nor a watch list
  // that could choose it in an allowlist.
  EXPECT_FALSE(filter.shouldFilter(remote, PROXY_SELECTED));
  EXPECT_FALSE(filter.shouldFilterDNS("example.com"));

  // Settings without "proxy_private_ip" turn it off.
  filter.setSettings(J("{}"), J(kNoProxyRules));
  // The same flow was proxied above, so only the flag has changed the answer. A missing flag is
  // read as false, whereas a missing match mode leaves the old mode in place.
  EXPECT_FALSE(filter.shouldFilter(local, PROXY_SELECTED));
}

// A bare name has no address or port, so neither the local network check nor a port rule can
// choose it. The empty name is not proxied even by a denylist, which takes every other name that
// no rule hits. "x.ads.example.com" is excluded by entry A but still proxied, because B lists
// "ads.example.com".
TEST_F(LocalProxyFilterTest, NameDecisions) {
  struct Case {
    const char* what;
    std::string settings;
    std::string rules;
    std::string name;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"the empty name in a denylist", kDenyWatch, kNoProxyRules, "", false},
      {"denylist without rules", kDenyWatch, kNoProxyRules, "anything.org", true},
      {"denylist: a rule hit", kDenyWatch, kBypassExampleOrg, "www.example.org", false},
      {"allowlist: a rule hit", kAllowNoWatch, kBypassExampleOrg, "www.example.org", true},
      {"allowlist: a port rule never hits a name", kAllowNoWatch, kBypassPort, "www.example.org", false},
      {"allowlist without the watch list", kAllowNoWatch, kNoProxyRules, "video.example.com", false},
      {"allowlist: a listed name", kAllowWatch, kNoProxyRules, "video.example.com", true},
      {"allowlist: in capitals", kAllowWatch, kNoProxyRules, "VIDEO.example.COM", true},
      {"allowlist: an excluded name another entry lists", kAllowWatch, kNoProxyRules, "x.ads.example.com", true},
      {"allowlist: a disabled entry's name", kAllowWatch, kNoProxyRules, "stream.example.net", false},
      {"allowlist: an unlisted name", kAllowWatch, kNoProxyRules, "example.net", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniffedDnsCache cache;
    // Every case starts with a new filter, because a match mode set earlier would survive settings
    // that name no valid one.
    LocalProxyFilter filter(cache);
    filter.setSettings(J(c.settings), J(c.rules));
    EXPECT_EQ(filter.shouldFilterDNS(c.name), c.proxied);
  }
}

// A flow is held to belong to a captive sign-in only in the PROXY_CAPTIVE mode and only for ports
// 53, 80 and 443 among those tried. TCP and UDP are both accepted, as port 53 shows. The other
// modes answer false even for these ports, PROXY_ALL included.
TEST_F(LocalProxyFilterTest, CaptivePortalFlows) {
  struct Case {
    proxyproto::ProxyMode mode;
    uint8_t protocol;
    uint16_t port;
    bool captive;
  };
  SniffedDnsCache cache;
  // One filter without settings serves all rows. The answer is expected to follow from the flow
  // and the mode alone, so no row needs a state of its own.
  LocalProxyFilter filter(cache);
  for (const Case& c : std::vector<Case>{{PROXY_CAPTIVE, kUdp, 53, true},
                                         {PROXY_CAPTIVE, kTcp, 53, true},
                                         {PROXY_CAPTIVE, kTcp, 80, true},
                                         {PROXY_CAPTIVE, kUdp, 443, true},
                                         {PROXY_CAPTIVE, kTcp, 8080, false},
                                         {PROXY_CAPTIVE, kTcp, 0, false},
                                         {PROXY_SELECTED, kTcp, 80, false},
                                         {PROXY_ALL, kTcp, 443, false},
                                         {PROXY_OFF, kUdp, 53, false}}) {
    PacketInformation info = MakeInfo({c.protocol, "203.0.113.5", c.port});
    // The cast makes the protocol print as a number, since a uint8_t would be written to the
    // stream as a character.
    EXPECT_EQ(filter.shouldFilterForCaptive(info, c.mode), c.captive)
        << "mode " << c.mode << " protocol " << int(c.protocol) << " port " << c.port;
  }
}

// The signal reports the title of a disabled entry whose watched domains cover the flow's own
// domain. For example, "live.stream.example.NET" is under "Stream.Example.net" of entry C, with
// case ignored. Enabled entries do not signal. The watch list must be switched on, but the match
// mode has no influence.
TEST_F(LocalProxyFilterTest, DomainWatchSignal) {
  struct Case {
    const char* what;
    std::string settings;
    InfoSpec info;
    // The titles in the order in which they are reported. An empty list means that the callback
    // must not run at all.
    Strings titles{};
  };
  const std::vector<Case> cases = {
      {"a disabled entry's watched domain", kAllowWatch, {kTcp, "203.0.113.5", 443, "live.stream.example.NET"}, {"C"}},
      {"an IPv6 flow never signals", kAllowWatch, {kTcp, "2001:db8::5", 443, "stream.example.net"}, {}},
      {"an enabled entry's watched domain", kAllowWatch, {kTcp, "203.0.113.5", 443, "watch-d.example.org"}, {}},
      {"another disabled entry", kAllowWatch, {kTcp, "203.0.113.5", 443, "x.e.example.net"}, {"E"}},
      {"a view without a domain", kAllowWatch, {kTcp, "203.0.113.5", 443}, {}},
      {"the watch list disabled", kAllowNoWatch, {kTcp, "203.0.113.5", 443, "stream.example.net"}, {}},
      {"a denylist still signals", kDenyWatch, {kTcp, "203.0.113.5", 443, "stream.example.net"}, {"C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniffedDnsCache cache;
    LocalProxyFilter filter(cache);
    filter.setSettings(J(c.settings), J(kNoProxyRules));
    Strings titles{};
    // The callback writes to a local variable by reference and the result is compared right after
    // the call, so the signal has to run it before returning and must not keep it for later.
    filter.checkSignalLPDomainWatchlistHit(MakeInfo(c.info), [&titles](const std::string& t) { titles.push_back(t); });
    EXPECT_EQ(titles, c.titles);
  }
}

// An application is recognised by the end of its identifier, and no separator is needed before
// that end: "MusicPlayer" matches the ending "Player" of entry E. "com.C.Player" ends in the texts
// of both C and E, so both titles are reported. Unlike domains, these endings are not converted to
// lower case.
TEST_F(LocalProxyFilterTest, ApplicationWatchSignal) {
  struct Case {
    std::string settings;
    std::string application{};
    Strings titles{};
  };
  for (const Case& c : std::vector<Case>{
           {kAllowWatch, "org.example.com.C.Player", {"C", "E"}},  // every disabled entry, in order
           {kAllowWatch, "com.C.Player", {"C", "E"}},
           {kAllowWatch, "com.c.player", {}},  // endings are case-sensitive
           {kAllowWatch, "MusicPlayer", {"E"}},
           {kAllowWatch, "com.d.app", {}},  // an enabled entry's application
           {kAllowWatch, "anything", {}},   // an empty ending names no application
           {kAllowWatch, "", {}},
           {kAllowNoWatch, "com.C.Player", {}},
       }) {
    SniffedDnsCache cache;
    // A new filter for each row, so that the row with the watch list switched off starts without
    // entries from the rows before it.
    LocalProxyFilter filter(cache);
    filter.setSettings(J(c.settings), J(kNoProxyRules));
    Strings titles{};
    filter.checkSignalLPApplicationWatchlistHit(c.application,
                                                [&titles](const std::string& t) { titles.push_back(t); });
    EXPECT_EQ(titles, c.titles) << "'" << c.application << "'";
  }
}

// Setting the lists also hands on their stored addresses. In an enabled entry each "ipCache" text
// that is an address becomes a DNS cache pair and, for each preferred ISP, a mapping rule. Entry S
// has two usable addresses and two ISPs, which makes four rules. Entry N has no ISP and gives a
// pair without a rule. The disabled entry and the one whose "ipCache" is an array give nothing.
TEST_F(LocalProxyFilterTest, AddressCachesOfEnabledEntries) {
  const std::string list = R"([
    {"title":"S","enabled":true,"preferredIsps":["IspA","IspB"],
     "ipCache":{"svc.example.com":"198.51.100.7","v6.example.com":"2001:db8::7","bad.example.com":"not-an-ip",
                "arr.example.com":["198.51.100.8"],"obj.example.com":{"ip":"198.51.100.9"},
                "num.example.com":7}},
    {"title":"N","enabled":true,"ipCache":{"n.example.com":"198.51.100.10"}},
    {"title":"Off","enabled":false,"preferredIsps":["IspC"],"ipCache":{"off.example.com":"198.51.100.11"}},
    {"title":"Arr","enabled":true,"preferredIsps":["IspD"],"ipCache":["198.51.100.12"]}
  ])";
  struct Case {
    std::string address;
    Strings domains;
    bool local;  // a mapping rule covers the address
  };
  SniffedDnsCache cache;
  LocalProxyFilter filter(cache);
  // Capturing must begin before the settings are passed, because setSettings itself adds the
  // rules, without waiting for a flow.
  brevanto_test::LogCapture log;
  filter.setSettings(J(R"({"watchlist_enabled":true,"domain_watchlist":)" + list + "}"), J(kNoProxyRules));
  for (const Case& c : std::vector<Case>{{"198.51.100.7", {"svc.example.com"}, true},
                                         {"2001:db8::7", {"v6.example.com"}, true},
                                         {"198.51.100.8", {}, false},
                                         {"198.51.100.9", {}, false},
                                         {"198.51.100.10", {"n.example.com"}, false},
                                         {"198.51.100.11", {}, false},
                                         {"198.51.100.12", {}, false}}) {
    EXPECT_EQ(brevanto_test::DomainsOf(cache, c.address), c.domains) << c.address;
    rtc::IPAddress ip;
    ASSERT_TRUE(rtc::IPFromString(c.address, &ip));
    EXPECT_EQ(proxyproto::net::IsForLocalNetwork(ip), c.local) << c.address;
  }
  // The rules are grouped by address, and within an address they follow the order of
  // "preferredIsps".
  const Strings rules = {"198.51.100.7 -> IspA", "198.51.100.7 -> IspB", "2001:db8::7 -> IspA",
                         "2001:db8::7 -> IspB"};
  EXPECT_EQ(brevanto_test::MappingRules(log), rules);

  // The same settings again add no second rule; with the watch list disabled the pairs and
  // rules already handed on stay, and nothing new is added.
  log.Clear();
  filter.setSettings(J(R"({"watchlist_enabled":true,"domain_watchlist":)" + list + "}"), J(kNoProxyRules));
  // The log was cleared just before, and all four rules are already in the proxy's table, so a
  // repeated call must write no line.
  EXPECT_EQ(brevanto_test::MappingRules(log), Strings{});
  // A second cache is needed, since the first one already holds the pair and could not show that
  // the disabled watch list adds none.
  SniffedDnsCache other;
  LocalProxyFilter disabled(other);
  disabled.setSettings(J(R"({"watchlist_enabled":false,"domain_watchlist":)" + list + "}"), J(kNoProxyRules));
  EXPECT_EQ(brevanto_test::DomainsOf(other, "198.51.100.7"), Strings{});
  EXPECT_EQ(brevanto_test::MappingRules(log), Strings{});
  rtc::IPAddress ip;
  ASSERT_TRUE(rtc::IPFromString("198.51.100.7", &ip));
  // The rule came from the first filter and lives in the proxy's table, not in a filter. Switching
  // the watch list off in another filter therefore does not take it away.
  EXPECT_TRUE(proxyproto::net::IsForLocalNetwork(ip));
}

// Only the exact texts "denylist" and "allowlist" change the match mode. Other spellings, the
// empty text, other JSON types and a missing key leave the mode as it was, where the firewall
// filter would turn off.
TEST_F(LocalProxyFilterTest, MatchModeChangesOnlyWithAnExactText) {
  struct Case {
    std::string matchMode;  // JSON value, or empty for a missing key
    // Counts only for the two exact texts. In the other rows it is not used, because the mode to
    // expect there is the one the filter started with.
    bool denylistAfter;
  };
  for (const Case& c : std::vector<Case>{{R"("denylist")", true},
                                         {R"("Denylist")", false},
                                         {R"("allowlist")", false},
                                         {R"("")", false},
                                         {"", false},
                                         {"1", false},
                                         {"true", false},
                                         {"null", false},
                                         {R"(["denylist"])", false},
                                         {R"({"mode":"denylist"})", false}}) {
    // Both starting modes are needed to tell a kept mode from one that was set. "Denylist" has to
    // end as a denylist when it started as one and as an allowlist when it started as that, which
    // a single start could not show.
    for (bool startDenylist : {false, true}) {
      SniffedDnsCache cache;
      LocalProxyFilter filter(cache);
      filter.setSettings(J(startDenylist ? R"({"matchMode":"denylist"})" : R"({"matchMode":"allowlist"})"),
                         J(kNoProxyRules));
      // The value goes in unquoted, so a row supplies complete JSON, with its own quotes if it is
      // a text. An empty row leaves the key out.
      const std::string settings = c.matchMode.empty() ? "{}" : R"({"matchMode":)" + c.matchMode + "}";
      EXPECT_NO_THROW(filter.setSettings(J(settings), J(kNoProxyRules)));
      // A denylist without rules proxies every name, an allowlist without a list none.
      const bool keeps = c.matchMode != R"("denylist")" && c.matchMode != R"("allowlist")";
      // For example, null from a denylist expects a denylist although the row says false, while
      // "allowlist" from a denylist expects the switch.
      const bool denylist = keeps ? startDenylist : c.denylistAfter;
      EXPECT_EQ(filter.shouldFilterDNS("example.org"), denylist) << settings << " from " << startDenylist;
    }
  }
}

// Values of the wrong JSON type never throw. Where a bool is read only a bool or a number that
// is not zero is true; where a text is read an array or object is skipped, and numbers and
// bools become their text.
TEST_F(LocalProxyFilterTest, WrongJsonTypes) {
  // A row asks about a name, an application or both, and an empty text means that the question is
  // left out. This lets one table cover the lists that choose names and those that raise signals.
  struct Case {
    const char* what;
    std::string settings;
    std::string name;  // asked with shouldFilterDNS
    bool proxied;
    std::string application{};  // asked with the application watch signal
    // A list with one empty text differs from an empty list: the signal was raised, but the
    // entry's title was of a type that is read as empty.
    Strings titles{};
  };
  // The good entry for the rows that vary "watchlist_enabled". It would answer "example.com" by
  // itself, so a false result there comes from the switch.
  const std::string entry = R"({"enabled":true,"proxiedDomains":["example.com"]})";
  // Both arguments are inserted as raw JSON so that a row can pass any type. The allowlist mode is
  // fixed because there, without rules, a name is proxied only when the watch list answers it.
  auto Watch = [](const std::string& enabled, const std::string& entries) {
    return R"({"matchMode":"allowlist","watchlist_enabled":)" + enabled + R"(,"domain_watchlist":)" + entries + "}";
  };
  // A wrong element costs only itself: of a nested array, an object, null and "Example.org" the
  // last is still listed. An exclusion list with only a nested array excludes nothing, so
  // "example.com" stays proxied. Among the application endings "pp" remains and matches "app". The
  // rows at the end pass settings that are no object, which leave a new filter an allowlist
  // without a watch list.
  const std::vector<Case> cases = {
      {"watchlist_enabled true", Watch("true", "[" + entry + "]"), "example.com", true},
      {"watchlist_enabled as a text", Watch(R"("true")", "[" + entry + "]"), "example.com", false},
      {"watchlist_enabled as an array", Watch("[true]", "[" + entry + "]"), "example.com", false},
      {"watchlist_enabled as an object", Watch(R"({"a":true})", "[" + entry + "]"), "example.com", false},
      {"watchlist_enabled as null", Watch("null", "[" + entry + "]"), "example.com", false},
      {"watchlist_enabled as 1", Watch("1", "[" + entry + "]"), "example.com", true},
      {"watchlist_enabled as 0", Watch("0", "[" + entry + "]"), "example.com", false},
      {"watchlist_enabled as 0.5", Watch("0.5", "[" + entry + "]"), "example.com", true},
      {"enabled as a text", Watch("true", R"([{"enabled":"true","proxiedDomains":["example.com"]}])"), "example.com",
       false},
      {"enabled as an array", Watch("true", R"([{"enabled":[1],"proxiedDomains":["example.com"]}])"), "example.com",
       false},
      {"enabled as an object", Watch("true", R"([{"enabled":{},"proxiedDomains":["example.com"]}])"), "example.com",
       false},
      {"enabled as -1", Watch("true", R"([{"enabled":-1,"proxiedDomains":["example.com"]}])"), "example.com", true},
      {"domain_watchlist as an object", Watch("true", "{\"a\":" + entry + "}"), "example.com", false},
      {"domain_watchlist as a text", Watch("true", R"("example.com")"), "example.com", false},
      {"entries that are no objects", Watch("true", R"([["example.com"],"example.com",5,null])"), "example.com",
       false},
      {"a domain list as a text", Watch("true", R"([{"enabled":true,"proxiedDomains":"example.com"}])"),
       "example.com", false},
      {"a domain list as an object", Watch("true", R"([{"enabled":true,"proxiedDomains":{"a":"example.com"}}])"),
       "example.com", false},
      {"list elements of other types are skipped",
       Watch("true", R"([{"enabled":true,"proxiedDomains":[["example.com"],{"a":1},null,"Example.org"]}])"),
       "example.org", true},
      {"a number in a domain list is its text", Watch("true", R"([{"enabled":true,"proxiedDomains":[42]}])"), "42",
       true},
      {"a bool in a domain list is its text", Watch("true", R"([{"enabled":true,"proxiedDomains":[true]}])"), "true",
       true},
      {"an excluded list of other types",
       Watch("true", R"([{"enabled":true,"proxiedDomains":["example.com"],"excludedDomains":[["example.com"]]}])"),
       "example.com", true},
      {"a title as an array is empty",
       Watch("true", R"([{"enabled":false,"title":["T"],"proxiedApplications":["app"]}])"), "", false, "app", {""}},
      {"a title as an object is empty",
       Watch("true", R"([{"enabled":false,"title":{"t":"T"},"proxiedApplications":["app"]}])"), "", false, "app",
       {""}},
      {"a title as a number", Watch("true", R"([{"enabled":false,"title":7,"proxiedApplications":["app"]}])"), "",
       false, "app", {"7"}},
      {"a title as a bool", Watch("true", R"([{"enabled":false,"title":false,"proxiedApplications":["app"]}])"), "",
       false, "app", {"false"}},
      {"application endings of other types",
       Watch("true", R"([{"enabled":false,"title":"T","proxiedApplications":[["app"],{"a":"app"},"pp"]}])"), "",
       false, "app", {"T"}},
      {"preferredIsps and ipCache of other types",
       Watch("true",
             R"([{"enabled":true,"proxiedDomains":["example.com"],"preferredIsps":"IspA","ipCache":"1.2.3.4"}])"),
       "example.com", true},
      {"settings that are an array", R"(["denylist"])", "example.com", false},
      {"settings that are a text", R"("denylist")", "example.com", false},
      {"settings that are null", "null", "example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniffedDnsCache cache;
    LocalProxyFilter filter(cache);
    // Not throwing is only the first half of the check. The questions below then show that the
    // readable parts of the same settings took effect.
    EXPECT_NO_THROW(filter.setSettings(J(c.settings), J(kNoProxyRules)));
    if (!c.name.empty()) {
      EXPECT_EQ(filter.shouldFilterDNS(c.name), c.proxied);
    }
    if (!c.application.empty()) {
      // Collects every title, so that an additional signal from a skipped element would fail the
      // comparison as well.
      Strings titles{};
      filter.checkSignalLPApplicationWatchlistHit(c.application,
                                                  [&titles](const std::string& t) { titles.push_back(t); });
      EXPECT_EQ(titles, c.titles);
    }
  }

  // "proxy_private_ip": only a bool or a number that is not zero keeps private flows proxied.
  struct PrivateCase {
    // Raw JSON, so a text brings its own quotes.
    std::string value;
    bool proxied;
  };
  for (const PrivateCase& c : std::vector<PrivateCase>{
           {"true", true}, {"2", true}, {"0", false}, {R"("true")", false}, {"[true]", false}, {"{}", false}}) {
    // Brings the process-wide table back to the same state for every value, with the one rule
    // added next.
    proxyproto::net::ClearCustomMappingRules();
    // The address has to be local in every round. Otherwise the flow would be left alone whatever
    // the flag says, and the rows that expect true would fail.
    AddLocalRule("192.168.1.5");
    SniffedDnsCache cache;
    LocalProxyFilter filter(cache);
    EXPECT_NO_THROW(filter.setSettings(J(R"({"proxy_private_ip":)" + c.value + "}"), J(kNoProxyRules)));
    PacketInformation info = MakeInfo({kUdp, "192.168.1.5", 53});
    // A new filter proxies private addresses before it has settings, so a false answer here shows
    // that the value was read as false and replaced that default.
    EXPECT_EQ(filter.shouldFilter(info, PROXY_SELECTED), c.proxied) << c.value;
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
