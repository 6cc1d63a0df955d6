/*
 * Checks a store that gives addresses the text tag of a subnet. A query finds the interval with
 * the nearest start at or below the address and returns its tag, or an empty text if that interval
 * ends before the address. IPv4 subnets and addresses are handled as IPv4-mapped IPv6 ones, so
 * both families share one order. The tests fill a store, query it through a common helper, and
 * finally check the comparison and the mapping that the queries rest on.
 */
#include "packetfiltering/ipsubnetstore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc_base/ip_address.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
  return address;
}

struct Query {
  const char* address;
  const char* tag;
};

void ExpectTags(const SubnetStore& store, const std::vector<Query>& queries) {
  for (const Query& q : queries) EXPECT_EQ(store.query(Ip(q.address)), q.tag) << q.address;
}

TEST(SubnetStoreTest, TagsByTheNearestStartAtOrBelow) {
  SubnetStore store;
  store.addIntervals({{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}, {"2001:db8::/32", "V6"}, {"192.0.2.0/24", "C"}});
  ExpectTags(store, {
                        {"10.1.2.3", "B"},
                        {"10.1.5.5", "B"},
                        {"10.0.5.5", "A"},
                        {"10.2.0.1", ""},  // the nearest start is 10.1.0.0; the /8 is not searched
                        {"11.0.0.1", ""},
                        {"::ffff:10.0.2.3", "A"},
                        {"192.0.2.255", "C"},
                        {"192.0.3.0", ""},
                        {"2001:db8:1::1", "V6"},
                        {"2001:db9::1", ""},
                        {"0.0.0.1", ""},  // below every start
                        {"::1", ""},
                    });
}

// A refused text does not stop the batch, so the valid subnet listed last is still added.
TEST(SubnetStoreTest, RefusedSubnetTexts) {
  SubnetStore store;
  brevanto_test::LogCapture log(rtc::LS_INFO);
  store.addIntervals({{"192.168.1.0", "no slash"},
                      {"/24", "no address"},
                      {"10.0.0.0/abc", "letters"},
                      {"", "empty"},
                      {"10.0.0.300/8", "bad address"},
                      {"192.0.2.0/24", "good"}});
  // The empty text is left out of this loop, since the bare message prefix would be found in the
  // line of any other refusal.
  for (const char* text : {"192.168.1.0", "/24", "10.0.0.0/abc", "10.0.0.300/8"})
    EXPECT_TRUE(log.Contains(std::string("Error adding interval ") + text)) << text;
  EXPECT_FALSE(log.Contains("Error adding interval 192.0.2.0/24"));
  ExpectTags(store, {{"192.168.1.0", ""}, {"192.0.2.9", "good"}});
  EXPECT_FALSE(store.addInterval("192.168.1.0", "x"));
  EXPECT_TRUE(store.addInterval("198.51.100.0/24", "D"));
  ExpectTags(store, {{"198.51.100.7", "D"}});
}

TEST(SubnetStoreTest, PrefixLengthsAndRepeats) {
  SubnetStore store;
  // An IPv4 prefix above 32 is kept as it is and read over the mapped address: /40 covers
  // every address whose first five bytes are zero, so all IPv4 addresses from 10.0.0.0 on.
  EXPECT_TRUE(store.addInterval("10.0.0.0/40", "wide"));
  ExpectTags(store, {{"10.0.0.1", "wide"}, {"203.0.113.5", "wide"}, {"9.255.255.255", ""}});

  SubnetStore repeated;
  repeated.addInterval("192.0.2.0/24", "A");
  repeated.addInterval("192.0.2.0/24", "B");
  // Both subnets have the same start, and the tag added later replaces the earlier one.
  ExpectTags(repeated, {{"192.0.2.1", "B"}});

  SubnetStore host;
  in6_addr start;
  inet_pton(AF_INET6, "2001:db8::5", &start);
  // This overload takes the start as an IPv6 address, and a length of 128 covers that single
  // address.
  host.addInterval(start, 128, "one");
  ExpectTags(host, {{"2001:db8::5", "one"}, {"2001:db8::6", ""}});
  EXPECT_EQ(SubnetStore().query(Ip("10.0.0.1")), "");
}

// Addresses compare from their first byte, so "1::" comes after every mapped IPv4 address. Equal
// addresses are not before each other, as an ordered container requires.
TEST(SubnetStoreTest, AddressOrderAndMapping) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  for (const Case& c : std::vector<Case>{{"::1", "::2", true},
                                         {"::2", "::1", false},
                                         {"::1", "::1", false},
                                         {"1::", "::ffff:255.255.255.255", false},
                                         {"::ffff:10.0.0.1", "2001:db8::", true}}) {
    in6_addr a, b;
    inet_pton(AF_INET6, c.a, &a);
    inet_pton(AF_INET6, c.b, &b);
    EXPECT_EQ(In6AddrCmp()(a, b), c.before) << c.a << " < " << c.b;
  }
  char text[INET6_ADDRSTRLEN];
  const in6_addr mapped = ipToIn6(Ip("10.1.2.3"));
  EXPECT_STREQ(inet_ntop(AF_INET6, &mapped, text, sizeof(text)), "::ffff:10.1.2.3");
  const in6_addr same = ipToIn6(Ip("2001:db8::1"));
  EXPECT_STREQ(inet_ntop(AF_INET6, &same, text, sizeof(text)), "2001:db8::1");
}

}  // namespace
}  // namespace brevanto
