// The UDP and ICMP flow proxies without sockets: malformed tunnel packets, DNS question
// matching, the way back to the tunnel (headers, checksums, fragments) and the echo figures
// of an ICMP socket on the fake clock.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/timefunc.h"
#include "proxyproto/icmp_proxy.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/udp_proxy.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace proxyproto {
namespace datagram_unit_test {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE16;
using brevanto_test::LogCapture;

struct DatagramSink : sigslot::has_slots<> {
  void OnPacket(const uint8_t* data, size_t length, uint64_t flow, int*) {
    packets.emplace_back(data, data + length);
    flows.push_back(flow);
  }
  std::vector<Bytes> packets;
  std::vector<uint64_t> flows;
};

// Writes `payload` behind the header room of a buffer, as a read does.
struct ReadBuffer {
  explicit ReadBuffer(const Bytes& payload) : bytes(kTunnelHeaderRoom + payload.size()) {
    std::memcpy(bytes.data() + kTunnelHeaderRoom, payload.data(), payload.size());
  }
  uint8_t* payload() { return bytes.data() + kTunnelHeaderRoom; }
  Bytes bytes;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(DatagramProxyMalformedTest, EachIsDroppedWithItsLine) {
  const Bytes udp = brevanto_test::Udp(40000, 9, Bytes(4, 1));
  Bytes bad_ihl = brevanto_test::IPv4(brevanto_test::kUdp, udp);
  bad_ihl[0] = 0x44;
  Bytes long_udp_length = brevanto_test::IPv4(brevanto_test::kUdp, udp);
  long_udp_length[20 + 5] = 200;
  brevanto_test::IPv4Options options_ihl15;
  options_ihl15.header_words = 15;
  const Bytes icmp_echo = brevanto_test::Icmp(8, 0, 1, 1);
  Bytes icmp_bad_ihl = brevanto_test::IPv4(brevanto_test::kIcmp, icmp_echo);
  icmp_bad_ihl[0] = 0x43;

  struct Case {
    const char* name;
    bool icmp;
    Bytes ip;
    int result;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"UDP short IPv4 header", false, Bytes{0x45, 0, 0}, ProxyManager::DELIVER_TAKEN, "short IPv4 header"},
      {"UDP bad IHL", false, bad_ihl, ProxyManager::DELIVER_TAKEN, "bad IHL"},
      {"UDP IHL beyond the packet", false, brevanto_test::Truncated(brevanto_test::IPv4(17, udp, options_ihl15), 40),
       ProxyManager::DELIVER_TAKEN, "bad"},
      {"UDP without UDP header", false, brevanto_test::IPv4(brevanto_test::kUdp, Bytes(4, 0)),
       ProxyManager::DELIVER_TAKEN, "no UDP header"},
      {"UDP length beyond the packet", false, long_udp_length, ProxyManager::DELIVER_TAKEN, "bad UDP length"},
      {"UDP short IPv6 header", false, Bytes{0x60, 0, 0, 0}, ProxyManager::DELIVER_TAKEN, "short IPv6 header"},
      {"UDP in IPv6 without UDP header", false, brevanto_test::IPv6(59, {}, 0, Bytes(8, 0)),
       ProxyManager::DELIVER_TAKEN, "no UDP header"},
      {"ICMP short header", true, Bytes{0x45, 0, 0}, IcmpProxy::ERR_VAL, "Dropping malformed ICMPv4 flow check: ihl=5"},
      {"ICMP bad IHL", true, icmp_bad_ihl, IcmpProxy::ERR_VAL,
       "Dropping malformed ICMPv4 flow check: ihl=3 hdr_len=12 packet_len=28"},
      {"ICMP without ICMP header", true, brevanto_test::IPv4(brevanto_test::kIcmp, Bytes(4, 0)), IcmpProxy::ERR_VAL,
       "Dropping malformed ICMPv4 flow check: ihl=5 hdr_len=20 packet_len=24"},
      {"ICMP destination unreachable", true, brevanto_test::IPv4(brevanto_test::kIcmp, brevanto_test::Icmp(3, 1, 0, 0)),
       IcmpProxy::ERR_VAL, nullptr},
      {"ICMP timestamp", true, brevanto_test::IPv4(brevanto_test::kIcmp, brevanto_test::Icmp(13, 0, 0, 0)),
       IcmpProxy::ERR_VAL, nullptr},
      {"ICMPv6 neighbour solicitation", true,
       brevanto_test::IPv6(brevanto_test::kIcmpv6, brevanto_test::Icmp(135, 0, 0, 0)), IcmpProxy::ERR_VAL, nullptr},
      {"ICMP echo without socket", true, brevanto_test::IPv4(brevanto_test::kIcmp, icmp_echo), IcmpProxy::ERR_CONN,
       "No socket found for ICMP flow key _ to 203.0.113.5"},
  };
  net::ResetForTesting();
  for (const Case& c : cases) {
    LogCapture log(rtc::LS_VERBOSE);
    Bytes ip = c.ip;
    const bool v4 = !ip.empty() && (ip[0] >> 4) == 4;
    uint8_t* data = ip.data();
    const int result = c.icmp ? IcmpProxy::checkIncomingFlowIp(data, ip.size(), v4 ? data : nullptr,
                                                                v4 ? nullptr : data, "", false)
                              : UdpProxy::checkIncomingFlowIp(data, ip.size(), v4 ? data : nullptr, v4 ? nullptr : data);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << c.name << ": " << log.Text();
    } else {
      EXPECT_EQ(log.Count("Dropping"), 0u) << c.name << ": " << log.Text();
    }
    EXPECT_TRUE(UdpProxy::flows().empty() || UdpProxy::flows().begin()->second.empty()) << c.name;
  }
}

TEST(DnsQuestionTest, MatchesIdAndQuestionWithoutRegardToCase) {
  auto message = [](uint16_t id, const std::string& labels, uint16_t type, uint16_t questions = 1) {
    Bytes b(12, 0);
    brevanto_test::PutBE16(b, 0, id);
    brevanto_test::PutBE16(b, 4, questions);
    b.insert(b.end(), labels.begin(), labels.end());
    b.push_back(0);
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return b;
  };
  const std::string name = std::string("\x07" "example" "\x03" "com", 12);
  const std::string upper = std::string("\x07" "ExAmPle" "\x03" "COM", 12);
  const std::string other = std::string("\x07" "example" "\x03" "net", 12);
  const Bytes query = message(7, name, 1);
  struct Case {
    const char* name;
    Bytes reply;
    bool same;
  };
  const std::vector<Case> cases = {
      {"same question", message(7, name, 1), true},
      {"other case", message(7, upper, 1), true},
      {"other name", message(7, other, 1), false},
      {"other type", message(7, name, 28), false},
      {"no question", message(7, name, 1, 0), false},
      {"cut in the name", brevanto_test::Truncated(message(7, name, 1), 16), false},
      {"compressed name", message(7, std::string("\xC0\x0C", 2), 1), false},
  };
  const DnsQuestion asked = DnsQuestion::Read(query.data(), query.size());
  ASSERT_GT(asked.length, 0);
  for (const Case& c : cases)
    EXPECT_EQ(DnsQuestion::Read(c.reply.data(), c.reply.size()) == asked, c.same) << c.name;
  // Two messages without a readable question match each other.
  const Bytes bare(12, 0);
  EXPECT_TRUE(DnsQuestion::Read(bare.data(), bare.size()) == DnsQuestion::Read(bare.data(), bare.size()));
}

class TunnelDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override { signal_.connect(&sink_, &DatagramSink::OnPacket); }
  PacketToWriteSignal signal_;
  DatagramSink sink_;
};

rtc::IPAddress AddressOf(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

// Puts the fragments of one datagram back together: its IP packet as a whole.
Bytes Reassemble(const std::vector<Bytes>& fragments) {
  const bool v6 = (fragments[0][0] >> 4) == 6;
  Bytes whole;
  Bytes header;
  for (const Bytes& f : fragments) {
    const size_t front = v6 ? 48 : 20;
    const size_t offset = v6 ? (GetBE16(&f[42]) & 0xFFF8) : (GetBE16(&f[6]) & 0x1FFF) * 8;
    if (offset == 0) header.assign(f.begin(), f.begin() + (v6 ? 40 : 20));
    if (whole.size() < offset + f.size() - front) whole.resize(offset + f.size() - front);
    std::memcpy(whole.data() + offset, f.data() + front, f.size() - front);
  }
  if (v6) {
    header[6] = fragments[0][40];
    brevanto_test::PutBE16(header, 4, static_cast<uint16_t>(whole.size()));
  } else {
    brevanto_test::PutBE16(header, 2, static_cast<uint16_t>(20 + whole.size()));
    brevanto_test::PutBE16(header, 6, 0);
  }
  header.insert(header.end(), whole.begin(), whole.end());
  return header;
}

TEST_F(TunnelDatagramTest, LargerThanTheMtuLeavesAsFragmentsThatMakeTheWholeDatagram) {
  struct Case {
    const char* from;
    const char* to;
    size_t payload;
    size_t mtu;
    size_t fragments;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", "10.202.0.2", 1000, 1500, 1},  {"198.51.100.7", "10.202.0.2", 1472, 1500, 1},
      {"198.51.100.7", "10.202.0.2", 1473, 1500, 2},  {"198.51.100.7", "10.202.0.2", 4000, 1280, 4},
      {"2001:db8::7", "fd00:202::2", 1452, 1500, 1}, {"2001:db8::7", "fd00:202::2", 4000, 1280, 4},
  };
  for (const Case& c : cases) {
    sink_.packets.clear();
    const Bytes data = Pattern(c.payload);
    const Bytes udp = brevanto_test::Udp(53, 40000, data);
    ReadBuffer buffer(udp);
    uint8_t* ip = WriteIpHeader(buffer.payload(), udp.size(), 17, AddressOf(c.from), AddressOf(c.to));
    const size_t total = static_cast<size_t>(buffer.payload() - ip) + udp.size();
    ASSERT_TRUE(EmitToTunnel(ip, total, c.mtu, signal_)) << c.to;
    ASSERT_EQ(sink_.packets.size(), c.fragments) << c.payload;
    for (const Bytes& f : sink_.packets) {
      EXPECT_LE(f.size(), c.mtu);
      if ((f[0] >> 4) == 4) {
        EXPECT_TRUE(brevanto_test::IPv4HeaderChecksumValid(f));
      }
    }
    const Bytes whole = c.fragments == 1 ? sink_.packets[0] : Reassemble(sink_.packets);
    const size_t header = (whole[0] >> 4) == 6 ? 40 : 20;
    ASSERT_EQ(whole.size(), header + udp.size()) << c.payload;
    EXPECT_TRUE(std::equal(udp.begin(), udp.end(), whole.begin() + header)) << c.payload;
    EXPECT_EQ(whole[(whole[0] >> 4) == 6 ? 7 : 8], 64);
  }
}

// The echo figures of one socket: timeouts, failures, recovery and high usage.
class IcmpEchoFiguresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brevanto::NetworkData network;
    network.guid = "wan";
    socket_.SetUsedInterface(network);
  }
  // A request sent now and its reply `rtt` ms later.
  void Echo(uint16_t seq, int rtt) {
    socket_.noteEchoSent(kDest, 0x1234, seq);
    clock_.AdvanceTimeMillis(rtt);
    ASSERT_TRUE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, seq));
  }
  static constexpr const char* kDest = "198.51.100.9";
  rtc::ScopedFakeClock clock_;
  IcmpProxySocket socket_{AF_INET};
};

TEST_F(IcmpEchoFiguresTest, FailureTimeoutFollowsBaselineAndJitter) {
  EXPECT_EQ(socket_.getComputedFailureTimeoutMs(), 500u);  // no reply yet
  struct Case {
    int baseline, jitter;
    uint32_t timeout;
  };
  for (const Case& c : std::vector<Case>{{40, 10, 500}, {300, 200, 1000}, {2000, 1000, 5000}}) {
    IcmpProxySocket socket(AF_INET);
    socket.noteEchoSent(kDest, 1, 1);
    clock_.AdvanceTimeMillis(c.baseline);
    ASSERT_TRUE(socket.noteEchoReply(kDest, 1 ^ IcmpProxySocket::kIdentifierXor, 1));
    socket.noteEchoSent(kDest, 1, 2);
    clock_.AdvanceTimeMillis(c.baseline + c.jitter);
    ASSERT_TRUE(socket.noteEchoReply(kDest, 1 ^ IcmpProxySocket::kIdentifierXor, 2));
    ASSERT_EQ(socket.baseline(), c.baseline);
    ASSERT_EQ(socket.jitter(), c.jitter);
    EXPECT_EQ(socket.getComputedFailureTimeoutMs(), c.timeout) << c.baseline << "/" << c.jitter;
  }
}

TEST_F(IcmpEchoFiguresTest, RepliesMatchOnlyTheFlippedIdentifierAndTheSequence) {
  socket_.noteEchoSent(kDest, 0x1234, 5);
  EXPECT_FALSE(socket_.noteEchoReply(kDest, 0x1234, 5));  // not flipped
  EXPECT_FALSE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 6));
  EXPECT_FALSE(socket_.noteEchoReply("198.51.100.10", 0x1234 ^ IcmpProxySocket::kIdentifierXor, 5));
  EXPECT_TRUE(socket_.isEchoPending(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 5));
  EXPECT_TRUE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 5));
  EXPECT_FALSE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 5));  // once only
}

TEST_F(IcmpEchoFiguresTest, FailureScanCountsLateRequestsAndARecoveryOffsetsThem) {
  LogCapture log(rtc::LS_INFO);
  Echo(1, 20);
  socket_.noteEchoSent(kDest, 0x1234, 2);
  clock_.AdvanceTimeMillis(600);
  socket_.noteEchoSent(kDest, 0x1234, 3);  // the scan counts request 2
  EXPECT_TRUE(log.Contains("Failing ping to 198.51.100.9 after 600ms (timeout=500ms), on interface wan, "
                           "failures = 2/3, consecutive = 1"))
      << log.Text();
  // Outcomes 0, 3: one failure among the first two counts as failing.
  EXPECT_TRUE(socket_.pingsFailingForDestination(kDest));
  EXPECT_EQ(socket_.numPingFailuresForDestination(kDest), 2);
  // The late reply offsets its failure (3, then 0 and 0) and no recovery is logged: no other
  // request had failed.
  ASSERT_TRUE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 2));
  EXPECT_EQ(socket_.numPingFailuresForDestination(kDest), 1);
  EXPECT_FALSE(log.Contains("Ping recovered to "));
  EXPECT_FALSE(socket_.pingsFailingForDestination(kDest));

  // The late reply raised the jitter, so the timeout is 1500 ms now. Two failures in a row,
  // then a reply to a request that had not failed: recovered after two.
  EXPECT_EQ(socket_.getComputedFailureTimeoutMs(), 1500u);
  clock_.AdvanceTimeMillis(1600);
  socket_.noteEchoSent(kDest, 0x1234, 4);  // counts 3
  clock_.AdvanceTimeMillis(1600);
  socket_.noteEchoSent(kDest, 0x1234, 5);  // counts 4
  EXPECT_TRUE(socket_.pingsFailingForDestination(kDest));
  clock_.AdvanceTimeMillis(10);
  ASSERT_TRUE(socket_.noteEchoReply(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 5));
  EXPECT_TRUE(log.Contains("Ping recovered to 198.51.100.9 on interface wan after 2 consecutive failures"))
      << log.Text();
  // Requests 30 s old leave the list at the next scan.
  clock_.AdvanceTimeMillis(30000);
  socket_.updateFailuresForDestination(kDest);
  EXPECT_FALSE(socket_.isEchoPending(kDest, 0x1234 ^ IcmpProxySocket::kIdentifierXor, 4));
}

TEST_F(IcmpEchoFiguresTest, HighUsageFreezesTheFiltersAndTheFailureLines) {
  Echo(1, 40);
  Echo(2, 40);
  ASSERT_EQ(socket_.baseline(), 40);
  LogCapture log(rtc::LS_INFO);
  socket_.setHighUsageActive(true);
  Echo(3, 10);
  EXPECT_EQ(socket_.baseline(), 40);
  EXPECT_EQ(socket_.jitter(), 0);
  EXPECT_EQ(socket_.getAvgRttForDestination(kDest), 30);  // (40 + 40 + 10) / 3
  socket_.noteEchoSent(kDest, 0x1234, 4);
  clock_.AdvanceTimeMillis(600);
  socket_.updateFailuresForDestination(kDest);
  EXPECT_EQ(log.Count("Failing ping"), 0u);
  EXPECT_EQ(socket_.numPingFailuresForDestination(kDest), 1);
  socket_.setHighUsageActive(false);
  socket_.resetLatencyToBaselineForDestination(kDest);
  EXPECT_EQ(socket_.getAvgRttForDestination(kDest), 40);
}

TEST(IcmpMonitoringTest, ProbeNeedsAnIpv4SocketOfTheAdapter) {
  net::ResetForTesting();
  LogCapture log(rtc::LS_INFO);
  IcmpProxy::setMonitoringPingDestination("198.51.100.9");
  EXPECT_EQ(IcmpProxy::getMonitoringPingAddress().ToString(), "198.51.100.9");
  EXPECT_FALSE(IcmpProxy::sendMonitoringPingOn("nowhere"));
  EXPECT_TRUE(log.Contains("Failed to find requested interface nowhere for ICMP flow to 198.51.100.9")) << log.Text();
  EXPECT_EQ(IcmpProxy::getComputedFailureTimeoutMs("nowhere"), 500u);
  EXPECT_EQ(IcmpProxy::getMonitoringLatency("nowhere"), 0);
  IcmpProxy::setMonitoringPingDestination("");
  EXPECT_EQ(IcmpProxy::getMonitoringPingAddress().ToString(), "1.1.1.1");
}

}  // namespace
}  // namespace datagram_unit_test
}  // namespace proxyproto
