// The packet classifier's decision chain: fragments, the DNS stage, the tunnel's own subnet,
// cached verdicts and their age, the main-thread stage, the application stage, the block
// decision and priority; and the lifecycle of its thread.

#include "base/inner_ip.h"
#include "packetfiltering/application_blocker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packetfiltering/classifier_test_support.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::AppRecord;
using brevanto_test::BlockList;
using brevanto_test::Bytes;
using brevanto_test::DnsQueryFor;
using brevanto_test::DomainRule;
using brevanto_test::IpRule;
using brevanto_test::J;
using brevanto_test::kAck;
using brevanto_test::kFin;
using brevanto_test::kGatewayV4;
using brevanto_test::kSyn;
using brevanto_test::kTypeA;
using brevanto_test::kTypeAAAA;
using brevanto_test::LogCapture;
using brevanto_test::Tcp6To;
using brevanto_test::TcpTo;
using brevanto_test::TestClassifier;
using brevanto_test::Udp6To;
using brevanto_test::UdpFrom;
using brevanto_test::UdpTo;
using brevanto_test::WaitUntil;
using proxyproto::PROXY_ALL;
using proxyproto::PROXY_CAPTIVE;
using proxyproto::PROXY_OFF;
using proxyproto::PROXY_SELECTED;

using ipproto::kTcp;
using ipproto::kUdp;
const char kDenylist[] = R"({"mode":"denylist"})";
const char kProxyAllowlist[] = R"({"matchMode":"allowlist"})";
const char kBlockedRemote[] = "203.0.113.7";
const char kRemote6[] = "2001:db8::7";

void ConfigureSubnets(AppBlocker& blocker) {
  rtc::IPAddress subnet, mask, subnet6;
  rtc::IPFromString("10.202.0.0", &subnet);
  rtc::IPFromString("255.255.255.0", &mask);
  rtc::IPFromString("fd00:202::", &subnet6);
  blocker.SetTunIPv4Subnet(subnet, mask);
  blocker.SetTunIPv6Subnet(subnet6, 64);
}

class ClassifierTest : public ::testing::Test {
 protected:
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
};

TEST_F(ClassifierTest, DnsStageOnTheMainThread) {
  struct Case {
    const char* what;
    Bytes packet;
    proxyproto::ProxyMode mode;
    bool tunnelIPv6, proxyIPv6, disableDoH;
    const char* firewalledName;  // or null
    const char* proxiedName;     // or null
    PacketVerdict want;
  };
  const Bytes a = UdpTo("192.0.2.53", 53, DnsQueryFor("www.example.org", kTypeA));
  const Bytes aaaa = UdpTo("192.0.2.53", 53, DnsQueryFor("www.example.org", kTypeAAAA));
  const Bytes aaaa6 = Udp6To("2001:db8::53", 53, DnsQueryFor("www.example.org", kTypeAAAA));
  const Bytes a6 = Udp6To("2001:db8::53", 53, DnsQueryFor("www.example.org", kTypeA));
  const Bytes canary = UdpTo("192.0.2.53", 53, DnsQueryFor(AppBlocker::kDohCanaryDomain, kTypeA));
  const std::vector<Case> cases = {
      {"a query goes through the tunnel as priority", a, PROXY_OFF, false, false, true, nullptr, nullptr,
       VERDICT_PRIORITY},
      {"AAAA while nothing carries IPv6", aaaa, PROXY_OFF, false, false, true, nullptr, nullptr,
       VERDICT_DNS_EMPTY_ANSWER},
      {"AAAA over IPv6 while nothing carries IPv6", aaaa6, PROXY_OFF, false, false, true, nullptr, nullptr,
       VERDICT_END_CONNECTION},
      {"A over IPv6 while the tunnel has no IPv6", a6, PROXY_OFF, false, false, true, nullptr, nullptr,
       VERDICT_END_CONNECTION},
      {"AAAA when the tunnel carries IPv6", aaaa, PROXY_OFF, true, false, true, nullptr, nullptr, VERDICT_PRIORITY},
      {"the canary while DoH is to be disabled", canary, PROXY_OFF, true, true, true, nullptr, nullptr,
       VERDICT_DNS_NAME_ERROR},
      {"the canary like any name otherwise", canary, PROXY_OFF, true, true, false, nullptr, nullptr,
       VERDICT_PRIORITY},
      {"a firewalled name", a, PROXY_ALL, true, true, true, "example.org", nullptr, VERDICT_DNS_NAME_ERROR},
      {"everything to the proxy", a, PROXY_ALL, false, false, true, nullptr, nullptr, VERDICT_LOCAL_PROXY},
      {"AAAA to a proxy without IPv6", aaaa, PROXY_ALL, true, false, true, nullptr, nullptr,
       VERDICT_DNS_EMPTY_ANSWER},
      {"IPv6 query to a proxy without IPv6", a6, PROXY_ALL, true, false, true, nullptr, nullptr,
       VERDICT_END_CONNECTION},
      {"AAAA to a proxy with IPv6", aaaa, PROXY_ALL, false, true, true, nullptr, nullptr, VERDICT_LOCAL_PROXY},
      {"a selected name to the proxy", a, PROXY_SELECTED, false, false, true, nullptr, "example.org",
       VERDICT_LOCAL_PROXY},
      {"another name through the tunnel", a, PROXY_SELECTED, false, false, true, nullptr, "example.net",
       VERDICT_PRIORITY},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.setMainThread(&main_);
    blocker.setIPv6Status(c.tunnelIPv6, c.proxyIPv6);
    blocker.setRequestToDisableDoH(c.disableDoH);
    if (c.firewalledName) blocker.setFirewallLists(J(kDenylist), DomainRule(c.firewalledName, "firewall"));
    if (c.proxiedName) blocker.setProxyLists(J(kProxyAllowlist), DomainRule(c.proxiedName, "bypass"));
    EXPECT_EQ(classifier.Out(c.packet, c.mode), c.want) << c.what;
    EXPECT_EQ(blocker.cachedVerdictCount(), 0u) << c.what;
  }
}

TEST_F(ClassifierTest, DnsAnswersFeedTheCacheAndOtherThreadsSkipTheDnsStage) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.setMainThread(&main_);
  const Bytes answer = UdpFrom("192.0.2.53", 53,
                               brevanto_test::DnsResponse("video.example.org", kTypeA,
                                                          {{"video.example.org", kTypeA, brevanto_test::V4(kBlockedRemote)}}));
  EXPECT_EQ(classifier.In(answer), VERDICT_PRIORITY);
  in_addr remote;
  inet_pton(AF_INET, kBlockedRemote, &remote);
  EXPECT_EQ(classifier.cache.lookupLatestDnsCache(remote), "video.example.org");

  // Off the main thread, and without a payload, a packet to port 53 goes down the chain.
  const Bytes canary = UdpTo("192.0.2.53", 53, DnsQueryFor(AppBlocker::kDohCanaryDomain, kTypeA));
  blocker.setMainThread(nullptr);
  EXPECT_EQ(classifier.Out(canary), VERDICT_TUNNEL);
  blocker.setMainThread(&main_);
  EXPECT_EQ(classifier.Out(UdpTo("192.0.2.53", 53)), VERDICT_TUNNEL);
}

TEST_F(ClassifierTest, FragmentsAndTheTunnelSubnet) {
  struct Case {
    const char* what;
    Bytes packet;
    PacketVerdict want;
  };
  brevanto_test::IPv4Options fragment{brevanto_test::kLocalV4, kBlockedRemote};
  fragment.flags_fragment = 0x0010;
  const std::vector<Case> cases = {
      {"a non-first fragment", brevanto_test::IPv4(kUdp, Bytes(40, 0xAB), fragment), VERDICT_NONE},
      {"UDP to the gateway's iperf port", UdpTo(kGatewayV4, 5201, Bytes(8, 1)), VERDICT_PRIORITY},
      {"UDP to the gateway's DNS port without payload", UdpTo(kGatewayV4, 53), VERDICT_PRIORITY},
      {"TCP to the gateway", TcpTo(kGatewayV4, 80, kSyn), VERDICT_TUNNEL},
      {"UDP to an IPv6 tunnel address", Udp6To("fd00:202::1", 5201, Bytes(8, 1)), VERDICT_PRIORITY},
      {"the gateway with DSCP set takes the whole chain", TcpTo(kGatewayV4, 80, kSyn, 50000, {}, 46 << 2),
       VERDICT_END_CONNECTION},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.setMainThread(&main_);
    ConfigureSubnets(blocker);
    // The firewall would end every flow to the gateway that reached it.
    blocker.setFirewallLists(J(kDenylist), IpRule("10.202.0.0/24", "firewall"));
    EXPECT_EQ(classifier.Out(c.packet), c.want) << c.what;
  }
}

TEST_F(ClassifierTest, MainThreadStage) {
  struct Case {
    const char* what;
    Bytes packet;
    proxyproto::ProxyMode mode;
    bool firewall, tunnelIPv6, proxyIPv6;
    PacketVerdict want;
    size_t entries;  // cached verdicts afterwards
  };
  const std::vector<Case> cases = {
      {"a firewalled flow is ended and remembered", TcpTo(kBlockedRemote, 443, kSyn), PROXY_OFF, true, false, false,
       VERDICT_END_CONNECTION, 1},
      {"a firewalled FIN leaves no entry and goes on", TcpTo(kBlockedRemote, 443, kFin | kAck), PROXY_OFF, true, false, false,
       VERDICT_TUNNEL, 0},
      {"everything to the proxy", TcpTo(kBlockedRemote, 443, kSyn), PROXY_ALL, false, false, false, VERDICT_LOCAL_PROXY, 1},
      {"IPv6 to a proxy without IPv6", Tcp6To(kRemote6, 443, kSyn), PROXY_ALL, false, true, false,
       VERDICT_END_CONNECTION, 1},
      {"IPv6 to a proxy with IPv6", Tcp6To(kRemote6, 443, kSyn), PROXY_ALL, false, false, true, VERDICT_LOCAL_PROXY,
       1},
      {"captive sign-in takes web traffic", TcpTo(kBlockedRemote, 80, kSyn), PROXY_CAPTIVE, false, false, false,
       VERDICT_LOCAL_PROXY, 1},
      {"IPv6 while the tunnel has none", Tcp6To(kRemote6, 443, kSyn), PROXY_OFF, false, false, false,
       VERDICT_END_CONNECTION, 0},
      {"a new socket passes while it waits", TcpTo(kBlockedRemote, 443, kSyn), PROXY_OFF, false, false, false,
       VERDICT_TUNNEL, 0},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.setMainThread(&main_);
    blocker.setIPv6Status(c.tunnelIPv6, c.proxyIPv6);
    if (c.firewall) blocker.setFirewallLists(J(kDenylist), IpRule(kBlockedRemote, "firewall"));
    EXPECT_EQ(classifier.Out(c.packet, c.mode), c.want) << c.what;
    EXPECT_EQ(blocker.cachedVerdictCount(), c.entries) << c.what;
    EXPECT_EQ(classifier.lookups(), 0) << c.what << ": no application lookup on the main thread";
  }
}

TEST_F(ClassifierTest, ACaptiveSignInLeavesAnAddressWithATunnelledSocketAlone) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.setMainThread(nullptr);
  classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, 50001));  // classified off "main": a tunnelled entry
  blocker.setMainThread(&main_);
  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, 50002), PROXY_CAPTIVE), VERDICT_TUNNEL);
  EXPECT_EQ(classifier.Out(TcpTo("203.0.113.8", 443, kSyn, 50003), PROXY_CAPTIVE), VERDICT_LOCAL_PROXY);
}

TEST_F(ClassifierTest, NewSocketsAreClassifiedOnTheClassifierThread) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.setMainThread(&main_);
  blocker.SetBlockList(BlockList({"block,Blocked Tool,/usr/bin/blocked-tool"}));
  classifier.SetApp(50000, AppRecord("/usr/bin/blocked-tool"));
  blocker.Start(true, PROXY_OFF);

  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kSyn)), VERDICT_TUNNEL);
  ASSERT_TRUE(WaitUntil([&] { return blocker.cachedVerdictCount() == 1; }));
  EXPECT_EQ(classifier.lookups(), 1);
  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kAck)), VERDICT_BLOCK_APPLICATION);
  // A SYN on the main thread is never answered from the cache: it passes and is queued.
  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kSyn)), VERDICT_TUNNEL);

  // Classified on the calling thread when asked to.
  blocker.setSyncAppClassification(true);
  classifier.SetApp(50001, AppRecord("/usr/bin/blocked-tool"));
  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, 50001)), VERDICT_BLOCK_APPLICATION);
  blocker.Stop();
  EXPECT_EQ(classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, 50002)), VERDICT_TUNNEL) << "stopped: nothing decides";
}

TEST_F(ClassifierTest, CachedVerdictsAgeAfterSixtySeconds) {
  // A fresh classification asks for the application; a cached verdict does not.
  struct Case {
    int64_t seconds;
    int lookups;
  };
  for (const Case& c : std::vector<Case>{{59, 1}, {60, 1}, {61, 2}}) {
    TestClassifier classifier;
    const Bytes packet = UdpTo(kBlockedRemote, 3478, Bytes(20, 1));
    ASSERT_EQ(classifier.Out(packet), VERDICT_TUNNEL);
    clock_.AdvanceTimeMillis(c.seconds * 1000);
    EXPECT_EQ(classifier.Out(packet), VERDICT_TUNNEL);
    EXPECT_EQ(classifier.lookups(), c.lookups) << c.seconds << " s";
    EXPECT_EQ(classifier.blocker->cachedVerdictCount(), 1u);
  }
}

TEST_F(ClassifierTest, ApplicationStageDecisions) {
  struct Case {
    const char* what;
    const char* list;      // block-list line, or null
    std::string app;       // executable, or "" for an unknown application
    Bytes packet;
    bool blocking;
    PacketVerdict want;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"a block-list entry", "block,Tool,/usr/bin/tool", "/usr/bin/tool", TcpTo(kBlockedRemote, 443, kSyn), true,
       VERDICT_BLOCK_APPLICATION, true},
      {"a block-list entry while blocking is off", "block,Tool,/usr/bin/tool", "/usr/bin/tool",
       TcpTo(kBlockedRemote, 443, kSyn), false, VERDICT_TUNNEL, false},
      {"a silent block", "silentblock,Tool,/usr/bin/tool", "/usr/bin/tool", TcpTo(kBlockedRemote, 443, kSyn), true,
       VERDICT_BLOCK_APPLICATION, false},
      {"an allow entry alone changes nothing", "allow,Tool,/usr/bin/tool", "/usr/bin/tool",
       TcpTo(kBlockedRemote, 443, kSyn), true, VERDICT_TUNNEL, false},
      {"BitTorrent by its port", nullptr, "/usr/bin/torrent", UdpTo(kBlockedRemote, 6881, Bytes(20, 1)), true,
       VERDICT_BLOCK_APPLICATION, true},
      {"BitTorrent of an allowed application", "allow,Torrent,/usr/bin/torrent", "/usr/bin/torrent",
       UdpTo(kBlockedRemote, 6881, Bytes(20, 1)), true, VERDICT_TUNNEL, false},
      {"a real-time port", nullptr, "/usr/bin/game", UdpTo(kBlockedRemote, 9000, Bytes(20, 1)), true, VERDICT_PRIORITY,
       false},
      {"an unknown application", "block,Tool,/usr/bin/tool", "", TcpTo(kBlockedRemote, 443, kSyn), true, VERDICT_TUNNEL,
       false},
      {"IPv6 while the tunnel has none", nullptr, "/usr/bin/tool", Tcp6To(kRemote6, 443, kSyn), true,
       VERDICT_END_CONNECTION, false},
      {"a FIN of an unknown socket", nullptr, "/usr/bin/tool", TcpTo(kBlockedRemote, 443, kFin | kAck), true, VERDICT_NONE,
       false},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    if (c.list) blocker.SetBlockList(BlockList({c.list}));
    blocker.Start(c.blocking, PROXY_OFF);
    if (!c.app.empty()) {
      classifier.SetApp(50000, AppRecord(c.app));
      classifier.SetApp(40000, AppRecord(c.app));
    }
    LogCapture log;
    EXPECT_EQ(classifier.Out(c.packet), c.want) << c.what;
    EXPECT_EQ(log.Contains("Blocked Socket | "), c.reported) << c.what;
  }
}

TEST_F(ClassifierTest, UserPriorityReasons) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.setStreamingLists(J("{}"), IpRule(kBlockedRemote, "priority", "Video calls"));
  const Bytes packet = UdpTo(kBlockedRemote, 3478, Bytes(20, 1));
  auto parsed = brevanto_test::PacketWith(packet);
  const uint64_t flow = parsed->GetPacketFlowIdUInt(false);
  EXPECT_EQ(blocker.ShouldBlockPacket(parsed.get(), false, PROXY_OFF), VERDICT_PRIORITY);
  std::string reason;
  EXPECT_TRUE(blocker.isUserPriority(flow, reason));
  EXPECT_EQ(reason, "Video calls");
  // The next packet is answered from the prioritised entry.
  EXPECT_EQ(classifier.Out(packet), VERDICT_PRIORITY);

  // Reasons outlive Stop until their flows expire, but not a change of the streaming list.
  blocker.Stop();
  EXPECT_TRUE(blocker.isUserPriority(flow));
  blocker.setStreamingLists(J("{}"), IpRule(kBlockedRemote, "priority", "Video calls"));
  EXPECT_FALSE(blocker.isUserPriority(flow));
}

TEST_F(ClassifierTest, StartTwicePostsOnceAndStopEmptiesTheQueue) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  LogCapture log;
  blocker.Start(false, PROXY_OFF);
  blocker.Start(false, PROXY_OFF);
  EXPECT_EQ(log.Count("Starting app processor"), 1u);
  EXPECT_TRUE(blocker.IsRunning());

  blocker.setMainThread(&main_);
  classifier.Out(TcpTo(kBlockedRemote, 443, kSyn));
  ASSERT_TRUE(WaitUntil([&] { return blocker.cachedVerdictCount() == 1; }));

  blocker.Stop();
  EXPECT_FALSE(blocker.IsRunning());
  EXPECT_EQ(blocker.cachedVerdictCount(), 0u);
  EXPECT_TRUE(log.Contains("Stopping AppBlocker"));
  // Stopped: new sockets pass without queueing, and nothing is classified later.
  classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, 50001));
  clock_.AdvanceTimeMillis(2000);
  EXPECT_EQ(blocker.cachedVerdictCount(), 0u);
  EXPECT_EQ(classifier.lookups(), 1);
}

TEST_F(ClassifierTest, TeardownWhileSocketsAreQueued) {
  LogCapture log;
  {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.setMainThread(&main_);
    blocker.Start(false, PROXY_OFF);
    for (uint16_t port = 50000; port < 50200; ++port) classifier.Out(TcpTo(kBlockedRemote, 443, kSyn, port));
  }
  EXPECT_TRUE(log.Contains("Deleting AppBlocker"));
}

}  // namespace
}  // namespace brevanto::packetfiltering
