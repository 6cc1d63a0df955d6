/*
 * Checks how addresses pinned to a host and port are stored, filtered by interface and joined into
 * address lists, how IPv4 addresses are rewritten for NAT64 networks, and how addresses are drawn
 * from IPv4 ranges. The fetcher tests pin with setIp, choose a URL with selectURL and then ask
 * isMappedAddress, constructIPList or constructResolveIPString; the URL comes before the questions
 * because its host and port select the pins. NAT64 discovery is set through a free function and
 * not on the fetcher, so tests that depend on its answers hold a ScopedNat64Answers for their
 * whole body. No test here sends a request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rtc_base/ip_address.h"
#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"
#include "tests/urlfetcher/fetcher_test_support.h"
#include "urlfetcher/ip_bank.h"
#include "urlfetcher/nat64.h"

namespace brevanto {
namespace {

using Entry = RequestHelper::InterfaceEntry;

// A text that does not parse fails the test but still adds a default-constructed address, so the
// result has one entry per text.
std::vector<rtc::IPAddress> Addresses(const std::vector<std::string>& texts) {
  std::vector<rtc::IPAddress> addresses;
  for (const std::string& text : texts) {
    rtc::IPAddress address;
    EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
    addresses.push_back(address);
  }
  return addresses;
}

// Feeds the NAT64 discovery for the scope of a test and forgets its cache at both ends.
class ScopedNat64Answers {
 public:
  explicit ScopedNat64Answers(std::vector<std::string> answers) {
    // The lambda holds a copy of the answers but only a pointer to this object, which must
    // therefore stay in place while the lookup is installed.
    SetNat64Lookup([this, answers] {
      ++lookups_;
      return Addresses(answers);
    });
  }
  // The replacement captures nothing, so a lookup made after the scope ends no longer touches the
  // destroyed counter.
  ~ScopedNat64Answers() { SetNat64Lookup([] { return std::vector<rtc::IPAddress>(); }); }
  int lookups() const { return lookups_; }

 private:
  int lookups_ = 0;
};

// A pin text is split at commas and sorted by family, and each later call appends to the entry.
// Pinning with a false last argument also turns DNS off, but only when the call was accepted: port
// 0, an empty host or an empty text change nothing. Text holding only names is accepted, so
// "a.example,b.example" leaves both maps empty and still turns DNS off.
TEST(PinnedAddressTest, SetIpFillsTheMapOfEachFamily) {
  struct Case {
    const char* what;
    std::string host;
    int32_t port;
    std::vector<std::string> pins;  // pinned one after the other
    std::string v4;                 // entry for (host, port); "" for none
    std::string v6;
    bool attempt_dns_changed;
  };
  const std::vector<Case> cases = {
      {"port 0", "h", 0, {"192.0.2.1"}, "", "", false},
      {"empty host", "", 443, {"192.0.2.1"}, "", "", false},
      {"empty text", "h", 443, {""}, "", "", false},
      {"repeats are kept in order", "h", 443, {"192.0.2.1,192.0.2.2", "192.0.2.1"}, "192.0.2.1,192.0.2.2,192.0.2.1", "",
       true},
      {"mixed text", "h", 443, {"192.0.2.1,2001:db8::1,host.example"}, "192.0.2.1", "2001:db8::1", true},
      {"empty pieces and spaces", "h", 443, {"192.0.2.1,, 192.0.2.2,"}, "192.0.2.1", "", true},
      {"names only", "h", 443, {"a.example,b.example"}, "", "", true},
  };
  for (const Case& c : cases) {
    TestFetcher f;
    // Set explicitly so that a false value afterwards can only come from setIp.
    f.setAttemptDns(true);
    for (const std::string& pin : c.pins) f.setIp(c.host, c.port, pin, false);
    const auto v4 = f.ipv4Mappings().find({c.host, c.port});
    const auto v6 = f.ipv6Mappings().find({c.host, c.port});
    EXPECT_EQ(v4 == f.ipv4Mappings().end() ? "" : v4->second, c.v4) << c.what;
    EXPECT_EQ(v6 == f.ipv6Mappings().end() ? "" : v6->second, c.v6) << c.what;
    EXPECT_EQ(f.attempt_dns(), !c.attempt_dns_changed) << c.what;
  }
}

// The key is the exact pair of host and port. "h" and "H" are different keys, so three pins give
// three entries.
TEST(PinnedAddressTest, PortsAndHostsKeepSeparateEntries) {
  TestFetcher f;
  f.setIp("h", 443, "192.0.2.1", true);
  f.setIp("h", 8443, "192.0.2.1", true);
  f.setIp("H", 443, "192.0.2.9", true);
  EXPECT_EQ(f.ipv4Mappings().size(), 3u);
  EXPECT_EQ(f.ipv4Mappings().at({"h", 443}), "192.0.2.1");
  EXPECT_EQ(f.ipv4Mappings().at({"H", 443}), "192.0.2.9");
}

// The index picks one element of a JSON array. An index outside the array, a negative one, or a
// value that is not an array pins nothing and leaves DNS on; here the fetcher's initial setting is
// relied on to be on.
TEST(PinnedAddressTest, JsonFormPinsOneElement) {
  Json::Value two(Json::arrayValue);
  two.append("192.0.2.1");
  two.append("192.0.2.2");
  struct Case {
    Json::Value addresses;
    int32_t index;
    std::string pinned;
  };
  for (const Case& c : std::vector<Case>{{two, 1, "192.0.2.2"},
                                         {two, 0, "192.0.2.1"},
                                         {two, 2, ""},
                                         {two, -1, ""},
                                         {Json::Value("192.0.2.1"), 0, ""},
                                         {Json::Value(Json::arrayValue), 0, ""}}) {
    TestFetcher f;
    f.setIp("h", 443, c.addresses, c.index, false);
    const auto it = f.ipv4Mappings().find({"h", 443});
    EXPECT_EQ(it == f.ipv4Mappings().end() ? "" : it->second, c.pinned) << c.index;
    EXPECT_EQ(f.attempt_dns(), c.pinned.empty()) << c.index;
  }
}

TEST(PinnedAddressTest, AddressListsByInterfaceFamilyNat64AndPins) {
  // With no answers the discovery finds no prefix, so the 64:ff9b:: prefix is the one seen in the
  // expected lists.
  ScopedNat64Answers no_nat64({});
  const Entry v4{"eth0", "192.0.2.10", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  const Entry v6{"eth1", "2001:db8:1::10", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  Entry v6_nat64 = v6;
  v6_nat64.nat64 = true;
  const Entry unparsable{"eth2", "not-an-address", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  const Entry no_address{"eth3", "", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};

  // The flag and the list are separate results and can disagree. An IPv6 interface without NAT64
  // still lists IPv4 pins but does not count as mapped by them, and an interface with an
  // unparsable address lists the IPv4 pins while counting as unmapped. A null interface stands for
  // the default route.
  struct Case {
    const char* what;
    const Entry* iface;
    std::string v4_pins;
    std::string v6_pins;
    bool mapped;
    std::string list;
  };
  const std::string both4 = "192.0.2.1,192.0.2.2";
  const std::vector<Case> cases = {
      {"default route, both", nullptr, both4, "2001:db8::1", true, "2001:db8::1,192.0.2.1,192.0.2.2"},
      {"IPv4 interface, both", &v4, both4, "2001:db8::1", true, "192.0.2.1,192.0.2.2"},
      {"IPv6 interface, both", &v6, both4, "2001:db8::1", true, "2001:db8::1,192.0.2.1,192.0.2.2"},
      {"IPv6 NAT64 interface, both", &v6_nat64, both4, "2001:db8::1", true,
       "2001:db8::1,64:ff9b::192.0.2.1,64:ff9b::192.0.2.2"},
      {"IPv4 interface, IPv6 pins only", &v4, "", "2001:db8::1", false, ""},
      {"default route, IPv6 pins only", nullptr, "", "2001:db8::1", true, "2001:db8::1"},
      {"IPv6 NAT64 interface, IPv4 pins only", &v6_nat64, "192.0.2.1", "", true, "64:ff9b::192.0.2.1"},
      {"IPv6 interface, IPv4 pins only", &v6, "192.0.2.1", "", false, "192.0.2.1"},
      {"IPv6 NAT64 interface, IPv6 pins only", &v6_nat64, "", "2001:db8::1", true, "2001:db8::1"},
      {"unparsable address", &unparsable, both4, "2001:db8::1", false, both4},
      {"interface without address", &no_address, both4, "", true, both4},
      {"no pins", nullptr, "", "", false, ""},
  };
  for (const Case& c : cases) {
    TestFetcher f;
    // An https URL without a port means 443, the port used for the pins below.
    f.selectURL("https://h/x");
    if (!c.v4_pins.empty()) f.setIp("h", 443, c.v4_pins, true);
    if (!c.v6_pins.empty()) f.setIp("h", 443, c.v6_pins, true);
    EXPECT_EQ(f.isMappedAddress(c.iface), c.mapped) << c.what;
    EXPECT_EQ(f.constructIPList(c.iface, f.ipv4Mappings(), f.ipv6Mappings()), c.list) << c.what;
  }
}

// A host that is itself an address asks no resolver, but the address pinned to it still
// reaches an IPv6-only network through NAT64.
TEST(PinnedAddressTest, AnAddressHostPinnedToItselfKeepsTheNat64Form) {
  ScopedNat64Answers no_nat64({});
  const Entry v4{"eth0", "192.0.2.10", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  const Entry v6_nat64{"eth1", "2001:db8:1::10", true, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  struct Case {
    const Entry* iface;
    std::string resolve;
  };
  for (const Case& c : std::vector<Case>{{&v6_nat64, "192.0.2.1:443:64:ff9b::192.0.2.1"},
                                         {&v4, "192.0.2.1:443:192.0.2.1"},
                                         {nullptr, "192.0.2.1:443:192.0.2.1"}}) {
    TestFetcher f;
    f.setIp("192.0.2.1", 443, "192.0.2.1", true);
    f.selectURL("https://192.0.2.1/x");
    EXPECT_TRUE(f.isMappedAddress(c.iface)) << c.resolve;
    // The text has the host:port:addresses form of curl's resolve entries. Only the part after the
    // second colon changes with the interface; the host stays as the URL has it.
    EXPECT_EQ(f.constructResolveIPString(c.iface), c.resolve);
  }
}

// Choosing another URL on the same fetcher keeps the pins, and the answer changes with the port
// alone: 443 finds nothing, 8443 finds the pin.
TEST(PinnedAddressTest, PinsForAnotherHostOrPortDoNotApply) {
  TestFetcher f;
  f.setIp("h", 8443, "192.0.2.1", true);
  f.selectURL("https://h/x");
  EXPECT_FALSE(f.isMappedAddress(nullptr));
  f.selectURL("https://h:8443/x");
  EXPECT_TRUE(f.isMappedAddress(nullptr));
  EXPECT_EQ(f.constructResolveIPString(nullptr), "h:8443:192.0.2.1");
}

TEST(PinnedAddressTest, ListJoining) {
  EXPECT_EQ(URLFetcher::concatenateIPLists("", "a"), "a");
  EXPECT_EQ(URLFetcher::concatenateIPLists("a", ""), "a");
  EXPECT_EQ(URLFetcher::concatenateIPLists("a", "b"), "a,b");
  EXPECT_EQ(URLFetcher::concatenateIPLists("", ""), "");
  EXPECT_EQ(URLFetcher::nat64AddressList(""), "");
}

TEST(Nat64Test, PrefixFoundFromTheAnswersForIpv4OnlyArpa) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    int length;              // 0: none found
    std::string synthesized;  // 192.0.2.33 under the prefix found
  };
  const std::vector<Case> cases = {
      {"well-known /96", {"64:ff9b::c000:aa"}, 96, "64:ff9b::192.0.2.33"},
      {"second address, own /96", {"2001:db8:64::192.0.0.171"}, 96, "2001:db8:64::192.0.2.33"},
      {"/64", {"2001:db8:1:2:c0:0:aa00:0"}, 64, "2001:db8:1:2:c0:2:2100:0"},
      {"/56", {"2001:db8:1:c0:0:aa::"}, 56, "2001:db8:1:c0:0:221::"},
      {"/48", {"2001:db8:1:c000:0:aa00::"}, 48, "2001:db8:1:c000:2:2100::"},
      {"/40", {"2001:db8:1c0:0:aa::"}, 40, "2001:db8:1c0:2:21::"},
      {"/32", {"2001:db8:c000:aa::"}, 32, "2001:db8:c000:221::"},
      {"a plain IPv6 answer first", {"2001:db8::1", "64:ff9b::c000:aa"}, 96, "64:ff9b::192.0.2.33"},
      {"IPv4 and IPv4-mapped answers are skipped", {"192.0.0.170", "::ffff:192.0.0.170"}, 0, ""},
      {"no well-known address", {"2001:db8::1"}, 0, ""},
      {"no answer", {}, 0, ""},
      {"u octet set", {"2001:db8:1:2:ffc0:0:aa00:0"}, 0, ""},
  };
  in_addr ipv4{};
  inet_pton(AF_INET, "192.0.2.33", &ipv4);
  for (const Case& c : cases) {
    const std::optional<Nat64Prefix> prefix = Nat64PrefixFromAnswers(Addresses(c.answers));
    // An assertion and not an expectation, because the lines below read the prefix whenever one
    // was found.
    ASSERT_EQ(prefix.has_value(), c.length != 0) << c.what;
    if (!prefix) continue;
    EXPECT_EQ(prefix->length, c.length) << c.what;
    EXPECT_EQ(SynthesizeNat64Address(*prefix, ipv4), c.synthesized) << c.what;
  }
}

TEST(Nat64Test, PerformNat64UsesTheFoundPrefixAndCachesItForAMinute) {
  // The fake clock lets the cache expire without a real wait.
  rtc::ScopedFakeClock clock;
  ScopedNat64Answers answers({"2001:db8:64::c000:aa"});
  EXPECT_EQ(URLFetcher::performNat64("192.0.2.1"), "2001:db8:64::192.0.2.1");
  EXPECT_EQ(URLFetcher::nat64AddressList("192.0.2.1,192.0.2.2"), "2001:db8:64::192.0.2.1,2001:db8:64::192.0.2.2");
  // Three addresses were converted by the two calls above, all from the one cached prefix.
  EXPECT_EQ(answers.lookups(), 1);
  // One second past the minute, so the next call has to look up again; its result is not needed,
  // only the count.
  clock.AdvanceTimeMillis(61 * 1000);
  URLFetcher::performNat64("192.0.2.1");
  EXPECT_EQ(answers.lookups(), 2);
}

TEST(Nat64Test, FallsBackToTheWellKnownPrefix) {
  // An empty answer list makes the discovery fail, which leads to the fallback and its log line.
  ScopedNat64Answers nothing({});
  brevanto_test::LogCapture logs;
  EXPECT_EQ(URLFetcher::performNat64("192.0.2.33"), "64:ff9b::192.0.2.33");
  EXPECT_TRUE(logs.Contains("Falling back to using well known nat64 prefix"));
}

TEST(IPBankTest, AcceptsIpv4RangesOfLengthOneToThirtyOne) {
  brevanto_test::LogCapture logs;
  // A range needs a valid IPv4 address, a slash and a numeric length from 1 to 31. Entries that
  // fail this are dropped one by one and the rest keep their order. The single IPv6 entry accounts
  // for the one log line counted below.
  IPBank bank({"192.0.2.0/24", "198.51.100.0", "300.1.1.1/8", "10.0.0.0/33", "10.0.0.0/0", "10.0.0.1/32",
               "2001:db8::/64", "10.0.0.0/x", "10.0.0.0/", "10.0.0.0/1", "10.0.0.0/31"});
  EXPECT_EQ(bank.ranges(), (std::vector<std::string>{"192.0.2.0/24", "10.0.0.0/1", "10.0.0.0/31"}));
  EXPECT_EQ(logs.Count("ipv6 not implemented"), 1u);
}

TEST(IPBankTest, DrawsStayInTheBlockAndRepeatUntilFailed) {
  IPBank bank({"10.64.0.0/17"});
  // Splits at commas and keeps empty pieces: "" gives one empty item and "a," gives "a" and "". A
  // stray comma in the bank's output therefore shows up in the size checks.
  auto split = [](const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
      const size_t comma = text.find(',', start);
      items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return items;
  };
  const std::vector<std::string> first = split(bank.get(3));
  ASSERT_EQ(first.size(), 3u);
  for (const std::string& text : first) {
    rtc::IPAddress address;
    ASSERT_TRUE(rtc::IPFromString(text, &address)) << text;
    const uint32_t value = address.v4AddressAsHostOrderInteger();
    EXPECT_GE(value, 0x0a400000u) << text;
    EXPECT_LT(value, 0x0a407fffu) << text << " is outside the block or its last address";
  }
  // Until failed() is called, the bank repeats what it drew. Asking for more extends the same
  // list, so the first three of five are the earlier three.
  EXPECT_EQ(split(bank.get(3)), first);
  const std::vector<std::string> five = split(bank.get(5));
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(five.begin(), five.begin() + 3), first);
  EXPECT_EQ(bank.get(0), "");

  // Ten fresh draws from a 32768-address block all equal to the old ones would be a fault.
  bank.failed();
  const std::vector<std::string> fresh = split(bank.get(10));
  EXPECT_EQ(fresh.size(), 10u);
  EXPECT_NE(std::vector<std::string>(fresh.begin(), fresh.begin() + 5), five);
}

TEST(IPBankTest, TheSmallestBlockGivesItsOnlyAddressButTheLast) {
  IPBank bank({"192.0.2.4/31"});
  EXPECT_EQ(bank.get(3), "192.0.2.4,192.0.2.4,192.0.2.4");
}

TEST(IPBankTest, WithoutRangesGivesNothingAndSaysSo) {
  brevanto_test::LogCapture logs;
  // Both entries are rejected, so the bank is empty and get() returns an empty text whatever the
  // count.
  IPBank bank({"2001:db8::/64", "junk"});
  EXPECT_EQ(bank.get(2), "");
  EXPECT_TRUE(logs.Contains("no address range"));
}

}  // namespace
}  // namespace brevanto
