// The guids of peer adapters: how each form is made and what each predicate reads back.

#include "networksharing/peer_adapter_guid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace networksharing {
namespace {

constexpr char kGuidTestUuid[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

TEST(PeerAdapterGuidTest, FormsJoinUuidAndPartWithTheirSeparator) {
  const std::string uuid = kGuidTestUuid;
  EXPECT_EQ(getPeerAsHostAdapterGuid(uuid, "t1"), uuid + "/t1");
  EXPECT_EQ(getPeerAsHostAdapterGuid(uuid, ""), uuid + "/") << "the prefix of all of a peer's host adapters";
  EXPECT_EQ(getPeerAsClientAdapterGuid(uuid, "c1"), uuid + "\\c1");
  // Here the uuid comes second, behind a fixed word, and the separator is the same backslash as in
  // the client form.
  EXPECT_EQ(getCombinedHostAdapterGuid(uuid), "combined\\" + uuid);
  // This is the host form with the fixed part "proxy", so such a guid passes the host predicate as
  // well.
  EXPECT_EQ(getPeerAsHostProxyAdapterGuid(uuid), uuid + "/proxy");
}

TEST(PeerAdapterGuidTest, PredicatesSplitAtTheFirstSeparator) {
  struct Case {
    std::string guid;
    bool host;
    std::string host_first, host_second;
    bool client;
    std::string client_first, client_second;
    bool combined;
    bool proxy_only;
    std::string peer_uuid;  // extractPeerUuid
  };
  const std::string u = kGuidTestUuid;
  // Everything after the first separator belongs to the second part, so "/a/b" gives "a/b". A
  // combined guid is also a client guid by form, with "combined" as its first part; code that
  // treats the two differently has to test for combined first. Both fixed words must match
  // exactly: "proxyX", "Proxy" and "combinedX" do not count.
  const std::vector<Case> cases = {
      {"en0", false, "", "", false, "", "", false, false, ""},
      {"", false, "", "", false, "", "", false, false, ""},
      {u + "/t1", true, u, "t1", false, "", "", false, false, u},
      {u + "/", true, u, "", false, "", "", false, false, u},
      {u + "/a/b", true, u, "a/b", false, "", "", false, false, u},
      {"/t1", true, "", "t1", false, "", "", false, false, ""},
      {u + "/proxy", true, u, "proxy", false, "", "", false, true, u},
      {u + "/proxyX", true, u, "proxyX", false, "", "", false, false, u},
      {u + "/Proxy", true, u, "Proxy", false, "", "", false, false, u},
      {u + "\\c1", false, "", "", true, u, "c1", false, false, u},
      {"\\c1", false, "", "", true, "", "c1", false, false, ""},
      {"combined\\" + u, false, "", "", true, "combined", u, true, false, ""},
      {"combined\\", false, "", "", true, "combined", "", true, false, ""},
      {"combinedX\\" + u, false, "", "", true, "combinedX", u, false, false, "combinedX"},
      {"combined/" + u, true, "combined", u, false, "", "", false, false, ""},
      // A backslash before the "/": both predicates hold, the uuid ends at the backslash.
      {"ab\\cd/ef", true, "ab\\cd", "ef", true, "ab", "cd/ef", false, false, "ab"},
      {"ab/cd\\ef", true, "ab", "cd\\ef", true, "ab/cd", "ef", false, false, "ab"},
      {"ab\\proxy/proxy", true, "ab\\proxy", "proxy", true, "ab", "proxy/proxy", false, true, "ab"},
  };
  for (const Case& c : cases) {
    // The preset text tells a value that was not written from one written as empty, as for the
    // second part of a guid that ends in "/".
    std::string first = "untouched", second = "untouched";
    EXPECT_EQ(isPeerAsHostAdapterGuid(c.guid, &first, &second), c.host) << c.guid;
    EXPECT_EQ(first, c.host ? c.host_first : "untouched") << c.guid;
    EXPECT_EQ(second, c.host ? c.host_second : "untouched") << c.guid;

    first = second = "untouched";
    EXPECT_EQ(isPeerAsClientAdapterGuid(c.guid, &first, &second), c.client) << c.guid;
    EXPECT_EQ(first, c.client ? c.client_first : "untouched") << c.guid;
    EXPECT_EQ(second, c.client ? c.client_second : "untouched") << c.guid;

    std::string combined_uuid = "untouched";
    EXPECT_EQ(isCombinedHostAdapterGuid(c.guid, &combined_uuid), c.combined) << c.guid;
    // The uuid of a combined guid is the part that the client predicate returns second.
    EXPECT_EQ(combined_uuid, c.combined ? c.client_second : "untouched") << c.guid;

    std::string proxy_uuid = "untouched";
    EXPECT_EQ(isPeerAsHostUnboundProxyOnlyAdapterGuid(c.guid, &proxy_uuid), c.proxy_only) << c.guid;
    EXPECT_EQ(proxy_uuid, c.proxy_only ? c.host_first : "untouched") << c.guid;

    // The uuid ends at whichever separator comes first, so "ab/cd\ef" and "ab\cd/ef" both give
    // "ab". Plain adapter names and guids whose first part is "combined" give an empty string.
    EXPECT_EQ(extractPeerUuid(c.guid), c.peer_uuid) << c.guid;
    // The out values are optional.
    EXPECT_EQ(isPeerAsHostAdapterGuid(c.guid), c.host) << c.guid;
    EXPECT_EQ(isPeerAsHostUnboundProxyOnlyAdapterGuid(c.guid), c.proxy_only) << c.guid;
  }
}

TEST(PeerAdapterGuidTest, MadeGuidsReadBackToTheirPeer) {
  const std::string uuid = kGuidTestUuid;
  std::string read;
  EXPECT_TRUE(isPeerAsHostUnboundProxyOnlyAdapterGuid(getPeerAsHostProxyAdapterGuid(uuid), &read));
  EXPECT_EQ(read, uuid);
  EXPECT_EQ(extractPeerUuid(getPeerAsHostProxyAdapterGuid(uuid)), uuid);
  EXPECT_TRUE(isCombinedHostAdapterGuid(getCombinedHostAdapterGuid(uuid), &read));
  EXPECT_EQ(read, uuid);
  // The combined guid does contain the uuid, but extractPeerUuid returns nothing for it. It has to
  // be read through isCombinedHostAdapterGuid, as above.
  EXPECT_EQ(extractPeerUuid(getCombinedHostAdapterGuid(uuid)), "");
  EXPECT_EQ(extractPeerUuid(getPeerAsClientAdapterGuid(uuid, "c")), uuid);
}

}  // namespace
}  // namespace networksharing
