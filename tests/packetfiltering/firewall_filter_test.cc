// The firewall filter: modes, rule hits on flows and names, and flows named through the DNS
// cache.

#include "base/inner_ip.h"
#include "packetfiltering/firewall_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_test_support.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::DnsPairs;
using brevanto_test::InfoSpec;
using brevanto_test::J;
using brevanto_test::MakeInfo;

using ipproto::kTcp;
using ipproto::kUdp;

// Under a denylist a flow or name that hits a firewall rule is blocked and everything else passes.
const char kDeny[] = R"({"mode":"denylist"})";
// Under an allowlist a hit lets the flow or name pass and whatever hits nothing is blocked. The
// empty name is the exception.
const char kAllow[] = R"({"mode":"allowlist"})";
const char kNoRules[] = "[]";
const char kExampleCom[] =
    R"([{"conditions":[{"type":"domains","value":["example.com"]}],"actions":[{"type":"firewall"}]}])";
// A condition on protocol and port. It needs no domain, so it can hit a flow that has no name, but
// it cannot hit a bare name.
const char kSsh[] =
    R"([{"conditions":[{"type":"ports","value":[{"proto":"tcp","port":22}]}],"actions":[{"type":"firewall"}]}])";
// The same condition with another action: not the firewall's rule.
const char kExampleComBypass[] =
    R"([{"conditions":[{"type":"domains","value":["example.com"]}],"actions":[{"type":"bypass"}]}])";
const char kDscpZero[] = R"([{"conditions":[{"type":"dscp","value":[0]}],"actions":[{"type":"firewall"}]}])";

// The mode has to be exactly "denylist" or "allowlist", since any other text or JSON type in these
// cases turns the filter off. A flow that carries a domain is decided by it alone. A flow without
// one is tried with the names cached for its address, in order: with "other.org", "a.example.com"
// and "b.example.com" cached and a rule for "example.com", the second name hits and the third is
// not used.
TEST(FirewallFilterTest, FlowDecisions) {
  struct Case {
    const char* what;
    std::string settings;
    std::string rules;
    InfoSpec info;
    DnsPairs cache;
    bool blocked;
    // A cached name that hits is written into the view. When no cached name hits, the view's
    // domain stays empty.
    std::string domainAfter;  // the view's domain after the decision
    // The line gives protocol number and port, so "6/22" is TCP to port 22 and "17/443" is UDP to
    // port 443. It ends in "firewall" for a denylist hit and in "allow" for an allowlist hit. A
    // flow that an allowlist blocks has hit no rule and writes no line.
    std::string log;          // a line the decision writes, or empty for none
  };
  const std::vector<Case> cases = {
      {"off blocks nothing", R"({"mode":"off"})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode in capitals is off", R"({"mode":"Denylist"})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode with a space is off", R"({"mode":"denylist "})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a missing mode is off", "{}", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode that is no text is off", R"({"mode":["denylist"]})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "",
       ""},
      {"settings that are no object are off", R"(["denylist"])", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode that is an object is off", R"({"mode":{"mode":"denylist"}})", kSsh, {kTcp, "203.0.113.5", 22}, {},
       false, "", ""},
      {"a mode that is a number is off", R"({"mode":1})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode that is a bool is off", R"({"mode":true})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"a mode that is null is off", R"({"mode":null})", kSsh, {kTcp, "203.0.113.5", 22}, {}, false, "", ""},
      {"rules that are no array are none", kAllow, R"({"rules":[]})", {kTcp, "203.0.113.5", 22}, {}, true, "", ""},
      {"allowlist without rules blocks every flow", kAllow, kNoRules, {kUdp, "203.0.113.5", 53}, {}, true, "", ""},
      {"denylist: a port rule", kDeny, kSsh, {kTcp, "203.0.113.5", 22}, {}, true, "",
       "matched new 6/22 flow to firewall"},
      {"denylist: another port", kDeny, kSsh, {kTcp, "203.0.113.5", 23}, {}, false, "", ""},
      {"denylist: a subdomain of a listed domain", kDeny, kExampleCom, {kTcp, "203.0.113.5", 443, "video.example.com"},
       {}, true, "video.example.com", "matched new 6/443 flow to firewall"},
      {"denylist: another domain", kDeny, kExampleCom, {kTcp, "203.0.113.5", 443, "example.org"}, {}, false,
       "example.org", ""},
      {"denylist: a rule with another action", kDeny, kExampleComBypass,
       {kTcp, "203.0.113.5", 443, "video.example.com"}, {}, false, "video.example.com", ""},
      {"denylist: a flow named by the DNS cache", kDeny, kExampleCom, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.5", "cdn.example.com"}}, true, "cdn.example.com", "matched new 6/443 flow to firewall"},
      {"denylist: the first cached name that hits", kDeny, kExampleCom, {kUdp, "203.0.113.5", 443},
       {{"203.0.113.5", "other.org"}, {"203.0.113.5", "a.example.com"}, {"203.0.113.5", "b.example.com"}}, true,
       "a.example.com", "matched new 17/443 flow to firewall"},
      {"denylist: IPv6 flow named by the DNS cache", kDeny, kExampleCom, {kTcp, "2001:db8::5", 443},
       {{"2001:db8::5", "v6.example.com"}}, true, "v6.example.com", "matched new 6/443 flow to firewall"},
      {"denylist: no cached name hits", kDeny, kExampleCom, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.5", "other.org"}}, false, "", ""},
      {"denylist: cached names of another address", kDeny, kExampleCom, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.6", "cdn.example.com"}}, false, "", ""},
      {"a view with its own domain is decided without the cache", kDeny, kExampleCom,
       {kTcp, "203.0.113.5", 443, "other.org"}, {{"203.0.113.5", "cdn.example.com"}}, false, "other.org", ""},
      {"allowlist: a listed domain is allowed", kAllow, kExampleCom, {kTcp, "203.0.113.5", 443, "example.com"}, {},
       false, "example.com", "matched new 6/443 flow to allow"},
      {"allowlist: a cached listed domain is allowed", kAllow, kExampleCom, {kTcp, "203.0.113.5", 443},
       {{"203.0.113.5", "cdn.example.com"}}, false, "cdn.example.com", "matched new 6/443 flow to allow"},
      {"allowlist: anything else is blocked", kAllow, kExampleCom, {kTcp, "203.0.113.5", 443, "example.org"}, {}, true,
       "example.org", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own cache because a decision can add names to it, which would otherwise
    // be found by later cases for the same address.
    SniffedDnsCache cache;
    brevanto_test::AddDnsPairs(cache, c.cache);
    FirewallFilter filter(cache);
    // Some cases pass settings or rules of the wrong JSON type, and these have to be taken as off
    // or as no rules without an exception.
    EXPECT_NO_THROW(filter.setSettings(J(c.settings), J(c.rules)));
    PacketInformation info = MakeInfo(c.info);
    // Capturing starts only after the settings are in, so the lines counted below come from the
    // decision alone.
    brevanto_test::LogCapture log;
    EXPECT_EQ(filter.shouldFilter(info), c.blocked);
    EXPECT_EQ(info.hostname, c.domainAfter);
    // Counts the part that both outcomes share, so a second match line, or a line in a case that
    // expects none, fails the test whatever its ending.
    EXPECT_EQ(log.Count("matched new "), c.log.empty() ? 0u : 1u);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
}

// A hit through the cache also writes back to it. The name that hit is added for the address
// beside the DNS answers, which is why "cdn.example.com" is expected twice, while "other.org",
// tried first without a hit, is not added again.
TEST(FirewallFilterTest, ADomainFoundInTheCacheIsRecordedForTheAddress) {
  SniffedDnsCache cache;
  brevanto_test::AddDnsPairs(cache, {{"203.0.113.5", "other.org"}, {"203.0.113.5", "cdn.example.com"}});
  FirewallFilter filter(cache);
  filter.setSettings(J(kDeny), J(kExampleCom));
  PacketInformation info = MakeInfo({kTcp, "203.0.113.5", 443});
  ASSERT_TRUE(filter.shouldFilter(info));
  // The DNS answers in their order, then the name the filter recorded.
  EXPECT_EQ(brevanto_test::DomainsOf(cache, "203.0.113.5"),
            (std::vector<std::string>{"other.org", "cdn.example.com", "cdn.example.com"}));

  // A miss records nothing.
  SniffedDnsCache quiet;
  // The miss is tested on a second cache, because the first one already holds a recorded name.
  brevanto_test::AddDnsPairs(quiet, {{"203.0.113.5", "other.org"}});
  FirewallFilter missing(quiet);
  missing.setSettings(J(kDeny), J(kExampleCom));
  PacketInformation other = MakeInfo({kTcp, "203.0.113.5", 443});
  EXPECT_FALSE(missing.shouldFilter(other));
  EXPECT_EQ(brevanto_test::DomainsOf(quiet, "203.0.113.5"), (std::vector<std::string>{"other.org"}));
}

// A name is decided without address, port or protocol, so only conditions that can be met without
// them play a part. Case does not matter, and a listed domain covers its subdomains but not a name
// that merely ends in the same letters, such as "badexample.com". The empty name passes even under
// an allowlist without rules, which blocks every other name.
TEST(FirewallFilterTest, NameDecisions) {
  struct Case {
    const char* what;
    std::string settings;
    std::string rules;
    std::string name;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"off", R"({"mode":"off"})", kExampleCom, "example.com", false},
      {"allowlist without rules blocks every name", kAllow, kNoRules, "anything.org", true},
      {"allowlist never blocks the empty name", kAllow, kNoRules, "", false},
      {"denylist: a subdomain", kDeny, kExampleCom, "video.example.com", true},
      {"denylist: in capitals", kDeny, kExampleCom, "VIDEO.Example.COM", true},
      {"denylist: a look-alike", kDeny, kExampleCom, "badexample.com", false},
      {"denylist: another domain", kDeny, kExampleCom, "example.org", false},
      {"denylist: a port rule never hits a name", kDeny, kSsh, "example.com", false},
      {"allowlist: a listed domain", kAllow, kExampleCom, "example.com", false},
      {"allowlist: another domain", kAllow, kExampleCom, "example.org", true},
      // A name is checked with DSCP 0, so a rule that lists DSCP 0 hits every name.
      {"denylist: a DSCP 0 rule hits every name", kDeny, kDscpZero, "example.org", true},
      {"allowlist: a DSCP 0 rule allows every name", kAllow, kDscpZero, "example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SniffedDnsCache cache;
    // The cache stays empty here, so each decision rests on the name that is passed in.
    FirewallFilter filter(cache);
    filter.setSettings(J(c.settings), J(c.rules));
    EXPECT_EQ(filter.shouldFilterDNS(c.name), c.blocked);
  }
}

// Each call to setSettings replaces mode and rules together and merges nothing with what was
// there. The steps build on one another, so their order matters.
TEST(FirewallFilterTest, NewSettingsReplaceModeAndRules) {
  SniffedDnsCache cache;
  FirewallFilter filter(cache);
  // Before any settings the filter is off.
  PacketInformation ssh = MakeInfo({kTcp, "203.0.113.5", 22});
  EXPECT_FALSE(filter.shouldFilter(ssh));
  EXPECT_FALSE(filter.shouldFilterDNS("example.com"));

  filter.setSettings(J(kDeny), J(kSsh));
  EXPECT_TRUE(filter.shouldFilter(ssh));
  filter.setSettings(J(kDeny), J(kExampleCom));
  // The same flow was blocked two lines earlier. It passes now because the port rule went away
  // with the old rules, although the mode is still a denylist.
  EXPECT_FALSE(filter.shouldFilter(ssh));
  EXPECT_TRUE(filter.shouldFilterDNS("example.com"));
  // An unknown mode switches this filter off instead of keeping the denylist that was set before.
  // The local-proxy filter differs here, as it keeps its match mode when the text is unknown.
  filter.setSettings(J(R"({"mode":"nonsense"})"), J(kExampleCom));
  EXPECT_FALSE(filter.shouldFilterDNS("example.com"));
}

}  // namespace
}  // namespace brevanto::packetfiltering
