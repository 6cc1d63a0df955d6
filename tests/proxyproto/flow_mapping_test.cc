// The proxy device's address mapping: a segment of the application is mapped to the device's
// addresses and the kernel's answer back to the application's, with valid checksums; flows get
// addresses of their own and lose them once they ended; what belongs to no flow is left alone.

#include "proxyproto/flow_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ip_packet_builder.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE16;
using brevanto_test::GetBE32;

constexpr uint16_t kListenerV4 = 41000;
constexpr uint16_t kListenerV6 = 42000;
constexpr uint8_t kSynFlag = 0x02, kAckFlag = 0x10, kFinFlag = 0x01;

struct Endpoints {
  bool v6;
  std::string client;
  uint16_t client_port;
  std::string server;
  uint16_t server_port;
};

Bytes Segment(bool v6, const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport, uint8_t flags,
              const Bytes& payload = {}) {
  const Bytes tcp = brevanto_test::Tcp(sport, dport, 7000, flags & kAckFlag ? 9000 : 0, flags, payload);
  if (v6) {
    brevanto_test::IPv6Options o;
    o.src = src;
    o.dst = dst;
    return brevanto_test::IPv6(brevanto_test::kTcp, tcp, o);
  }
  brevanto_test::IPv4Options o;
  o.src = src;
  o.dst = dst;
  return brevanto_test::IPv4(brevanto_test::kTcp, tcp, o);
}

Bytes FromClient(const Endpoints& e, uint8_t flags, const Bytes& payload = {}) {
  return Segment(e.v6, e.client, e.client_port, e.server, e.server_port, flags, payload);
}

const uint8_t* Tcp(const Bytes& ip) { return ip.data() + ((ip[0] >> 4) == 6 ? 40 : 20); }
rtc::IPAddress Address(const Bytes& ip, bool source) {
  if ((ip[0] >> 4) == 6) {
    in6_addr a;
    std::memcpy(&a, ip.data() + (source ? 8 : 24), 16);
    return rtc::IPAddress(a);
  }
  in_addr a;
  std::memcpy(&a, ip.data() + (source ? 12 : 16), 4);
  return rtc::IPAddress(a);
}

// The addresses of an IP packet as text, and its ports.
std::string Source(const Bytes& ip) { return rtc::SocketAddress(Address(ip, true), GetBE16(Tcp(ip))).ToString(); }
std::string Destination(const Bytes& ip) {
  return rtc::SocketAddress(Address(ip, false), GetBE16(Tcp(ip) + 2)).ToString();
}
bool ChecksumsValid(const Bytes& ip) {
  const bool v6 = (ip[0] >> 4) == 6;
  return (v6 || brevanto_test::IPv4HeaderChecksumValid(ip)) &&
         brevanto_test::TransportChecksumValid(ip, v6 ? 40 : 20, brevanto_test::kTcp);
}

class FlowMappingTest : public ::testing::Test {
 protected:
  FlowMappingTest() {
    mapping_.SetListenerPort(AF_INET, kListenerV4);
    mapping_.SetListenerPort(AF_INET6, kListenerV6);
  }
  // Maps a SYN of `e` in and returns the mapped segment.
  Bytes MappedSyn(const Endpoints& e, int64_t now = 0) {
    Bytes syn = FromClient(e, kSynFlag);
    EXPECT_EQ(mapping_.MapIn(syn.data(), syn.size(), now), FlowMapping::In::kMapped);
    return syn;
  }

  FlowMapping mapping_;
};

TEST_F(FlowMappingTest, SegmentsMapToTheDeviceAndBack) {
  for (const Endpoints& e : std::vector<Endpoints>{{false, "10.202.0.2", 40001, "203.0.113.5", 443},
                                                   {true, "fd00:202::2", 40002, "2001:db8::5", 8443}}) {
    SCOPED_TRACE(e.server);
    const Bytes in = MappedSyn(e);
    const std::string alias = e.v6 ? "fd62:7276:7078::2" : "198.18.0.2";
    EXPECT_EQ(Source(in), rtc::SocketAddress(alias, e.client_port).ToString());
    const rtc::SocketAddress local(Address(in, false), GetBE16(Tcp(in) + 2));
    EXPECT_EQ(local.port(), e.v6 ? kListenerV6 : kListenerV4);
    EXPECT_TRUE(local.ipaddr().ToString().rfind(e.v6 ? "fd62:7276:7078:1::" : "198.19.", 0) == 0) << local.ToString();
    EXPECT_TRUE(ChecksumsValid(in));

    rtc::SocketAddress target, client;
    ASSERT_TRUE(mapping_.FindFlow(local, &target, &client));
    EXPECT_EQ(target.ToString(), rtc::SocketAddress(e.server, e.server_port).ToString());
    EXPECT_EQ(client.ToString(), rtc::SocketAddress(e.client, e.client_port).ToString());

    // The kernel's answer, with data so that the checksum covers more than the header.
    Bytes out = Segment(e.v6, local.ipaddr().ToString(), local.port(), alias, e.client_port, kSynFlag | kAckFlag,
                        Bytes(301, 0x5A));
    ASSERT_TRUE(mapping_.MapOut(out.data(), out.size(), 0));
    EXPECT_EQ(Source(out), rtc::SocketAddress(e.server, e.server_port).ToString());
    EXPECT_EQ(Destination(out), rtc::SocketAddress(e.client, e.client_port).ToString());
    EXPECT_EQ(GetBE32(Tcp(out) + 8), 9000u);
    EXPECT_TRUE(ChecksumsValid(out));
  }
}

TEST_F(FlowMappingTest, FlowsGetAddressesOfTheirOwn) {
  const Bytes first = MappedSyn({false, "10.202.0.2", 40001, "203.0.113.5", 443});
  const Bytes second = MappedSyn({false, "10.202.0.2", 40002, "203.0.113.5", 443});
  const Bytes other_client = MappedSyn({false, "10.202.0.9", 40001, "203.0.113.5", 443});
  EXPECT_NE(Destination(first), Destination(second));
  EXPECT_NE(Destination(first), Destination(other_client));
  EXPECT_EQ(mapping_.ActiveFlows(), 3u);
  // The flow's later segments keep its address.
  Bytes again = FromClient({false, "10.202.0.2", 40001, "203.0.113.5", 443}, kAckFlag);
  ASSERT_EQ(mapping_.MapIn(again.data(), again.size(), 0), FlowMapping::In::kMapped);
  EXPECT_EQ(Destination(again), Destination(first));
}

TEST_F(FlowMappingTest, WhatBelongsToNoFlowIsLeftAlone) {
  const Endpoints e{false, "10.202.0.2", 40001, "203.0.113.5", 443};
  const Bytes mapped = MappedSyn(e);
  const std::string local = Address(mapped, false).ToString();
  struct Case {
    const char* what;
    Bytes packet;
    bool in;  // offered to MapIn (else MapOut)
    FlowMapping::In result;
  };
  const Bytes truncated = brevanto_test::Truncated(FromClient(e, kSynFlag), 30);
  for (const Case& c : std::vector<Case>{
           {"ACK of no flow", FromClient({false, "10.202.0.2", 40009, "203.0.113.5", 443}, kAckFlag), true,
            FlowMapping::In::kNoFlow},
           {"truncated", truncated, true, FlowMapping::In::kInvalid},
           {"not from the pool", Segment(false, "198.18.0.1", kListenerV4, "198.18.0.2", 40001, kAckFlag), false, {}},
           {"unused pool address", Segment(false, "198.19.200.1", kListenerV4, "198.18.0.2", 40001, kAckFlag), false,
            {}},
           {"another client port", Segment(false, local, kListenerV4, "198.18.0.2", 40002, kAckFlag), false, {}},
           {"not the listener's port", Segment(false, local, 80, "198.18.0.2", 40001, kAckFlag), false, {}},
           {"not to the alias", Segment(false, local, kListenerV4, "198.18.0.3", 40001, kAckFlag), false, {}},
       }) {
    SCOPED_TRACE(c.what);
    Bytes packet = c.packet;
    if (c.in) {
      EXPECT_EQ(mapping_.MapIn(packet.data(), packet.size(), 0), c.result);
    } else {
      EXPECT_FALSE(mapping_.MapOut(packet.data(), packet.size(), 0));
    }
    EXPECT_EQ(packet, c.packet);
  }
  EXPECT_EQ(mapping_.ActiveFlows(), 1u);
}

TEST_F(FlowMappingTest, EndedFlowsGiveTheirAddressesBack) {
  const Endpoints ended{false, "10.202.0.2", 40001, "203.0.113.5", 443};
  const Endpoints open{false, "10.202.0.2", 40002, "203.0.113.5", 443};
  const Endpoints half_open{false, "10.202.0.2", 40003, "203.0.113.5", 443};
  const Bytes ended_syn = MappedSyn(ended, 0);
  MappedSyn(open, 0);
  MappedSyn(half_open, 0);
  Bytes ack = FromClient(open, kAckFlag);
  mapping_.MapIn(ack.data(), ack.size(), 0);
  Bytes fin = FromClient(ended, kFinFlag | kAckFlag);
  mapping_.MapIn(fin.data(), fin.size(), 0);

  EXPECT_TRUE(mapping_.HasSynUnansweredSince(0));
  EXPECT_EQ(mapping_.Sweep(59999, 60000), 0u);
  EXPECT_EQ(mapping_.Sweep(60000, 60000), 2u);  // the ended and the half-open flow
  EXPECT_EQ(mapping_.ActiveFlows(), 1u);
  EXPECT_FALSE(mapping_.FindFlow(rtc::SocketAddress(Address(ended_syn, false), kListenerV4), nullptr, nullptr));

  // A new SYN on the tuple of a flow that ended is a new flow.
  MappedSyn(open, 1);
  Bytes fin_open = FromClient(open, kFinFlag | kAckFlag);
  mapping_.MapIn(fin_open.data(), fin_open.size(), 2);
  const Bytes reopened = MappedSyn(open, 3);
  EXPECT_EQ(mapping_.ActiveFlows(), 1u);
  rtc::SocketAddress target;
  ASSERT_TRUE(mapping_.FindFlow(rtc::SocketAddress(Address(reopened, false), kListenerV4), &target, nullptr));
  EXPECT_EQ(target.port(), 443);
}

TEST_F(FlowMappingTest, FullPoolRefusesNewFlowsOnly) {
  const uint32_t usable = FlowMapping::kPoolSlots - 2;
  for (uint32_t i = 0; i < usable; ++i) {
    Bytes syn = FromClient({false, "10.202." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF),
                            static_cast<uint16_t>(1024 + i % 60000), "203.0.113.5", 443},
                           kSynFlag);
    ASSERT_EQ(mapping_.MapIn(syn.data(), syn.size(), 0), FlowMapping::In::kMapped) << i;
  }
  Bytes one_more = FromClient({false, "10.203.0.1", 5000, "203.0.113.5", 443}, kSynFlag);
  EXPECT_EQ(mapping_.MapIn(one_more.data(), one_more.size(), 0), FlowMapping::In::kPoolEmpty);
  Bytes known = FromClient({false, "10.202.0.0", 1024, "203.0.113.5", 443}, kAckFlag);
  EXPECT_EQ(mapping_.MapIn(known.data(), known.size(), 0), FlowMapping::In::kMapped);
  // IPv6 has a pool of its own.
  Bytes v6 = FromClient({true, "fd00:202::2", 5000, "2001:db8::5", 443}, kSynFlag);
  EXPECT_EQ(mapping_.MapIn(v6.data(), v6.size(), 0), FlowMapping::In::kMapped);
  // Flows that never got past their SYN give their addresses back.
  EXPECT_EQ(mapping_.Sweep(60000, 60000), usable);  // all but the one acknowledged
  EXPECT_EQ(mapping_.MapIn(one_more.data(), one_more.size(), 0), FlowMapping::In::kMapped);
}

}  // namespace
}  // namespace proxyproto
