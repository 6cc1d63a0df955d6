// The MSS clamp of TCP SYNs: both families, the limit, option layouts, the raise towards port
// 8080, malformed option lists, and the verdicts that leave a SYN alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/inner_ip.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/classifier_test_support.h"
#include "rtc_base/thread.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE16;
using brevanto_test::kAck;
using brevanto_test::kSyn;

using ipproto::kTcp;

Bytes Mss(uint16_t value) { return {2, 4, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

Bytes Join(std::initializer_list<Bytes> parts) { return brevanto_test::Concat(parts); }

// A TCP header with `options` (padded to whole words unless `dataOffsetWords` says otherwise).
Bytes TcpWithOptions(uint16_t dstPort, uint8_t flags, const Bytes& options, int dataOffsetWords = -1) {
  const size_t padded = (options.size() + 3) / 4 * 4;
  Bytes tcp = brevanto_test::Tcp(50000, dstPort, 1, 0, flags, {}, static_cast<uint8_t>(5 + padded / 4));
  std::copy(options.begin(), options.end(), tcp.begin() + 20);
  if (dataOffsetWords >= 0) tcp[12] = static_cast<uint8_t>(dataOffsetWords << 4);
  return tcp;
}

struct Built {
  Bytes ip;
  size_t tcpOffset;
};

Built OverIPv4(const Bytes& tcp) { return {brevanto_test::IPv4(kTcp, tcp, {"10.202.0.2", "203.0.113.7"}), 20}; }
Built OverIPv6(const Bytes& tcp, const Bytes& extensions = {}) {
  const uint8_t first = extensions.empty() ? kTcp : 0;
  return {brevanto_test::IPv6(first, extensions, kTcp, tcp, {"fd00:202::2", "2001:db8::7"}), 40 + extensions.size()};
}

// The value of the MSS option at `optionOffset` of the TCP header.
uint16_t MssAt(const Built& built, size_t optionOffset) {
  return GetBE16(built.ip.data() + built.tcpOffset + optionOffset + 2);
}

TEST(MssClampTest, Table) {
  struct Case {
    const char* what;
    Built packet;
    size_t mssOffset;  // of the MSS option in the TCP header
    uint16_t maxMtu;
    uint16_t want;
  };
  const Bytes nops = {1, 1};
  const Bytes windowScale = {3, 3, 7};
  const std::vector<Case> cases = {
      {"IPv4 1460 to the limit", OverIPv4(TcpWithOptions(443, kSyn, Mss(1460))), 20, 1328, 1288},
      {"IPv6 1460 to the limit", OverIPv6(TcpWithOptions(443, kSyn, Mss(1460))), 20, 1328, 1268},
      {"IPv6 behind an extension header", OverIPv6(TcpWithOptions(443, kSyn, Mss(1460)), brevanto_test::Extension(0, kTcp)),
       20, 1328, 1268},
      {"a SYN-ACK too", OverIPv4(TcpWithOptions(443, kSyn | kAck, Mss(1460))), 20, 1328, 1288},
      {"below the limit stays", OverIPv4(TcpWithOptions(443, kSyn, Mss(1000))), 20, 1328, 1000},
      {"at the limit stays", OverIPv4(TcpWithOptions(443, kSyn, Mss(1288))), 20, 1328, 1288},
      {"below the limit towards 8080 is raised", OverIPv4(TcpWithOptions(8080, kSyn, Mss(1000))), 20, 1328, 1288},
      {"a small MTU", OverIPv4(TcpWithOptions(443, kSyn, Mss(1460))), 20, 576, 536},
      {"after NOPs and a window scale", OverIPv4(TcpWithOptions(443, kSyn, Join({nops, windowScale, Mss(1460)}))), 25, 1328,
       1288},
      {"behind the end of the list", OverIPv4(TcpWithOptions(443, kSyn, Join({{0}, {1, 1, 1}, Mss(1460)}))), 24, 1328,
       1460},
      {"behind an option of length 0", OverIPv4(TcpWithOptions(443, kSyn, Join({{8, 0, 1, 1}, Mss(1460)}))), 24, 1328,
       1460},
      {"behind an option running past the header", OverIPv4(TcpWithOptions(443, kSyn, Join({{8, 40, 1, 1}, Mss(1460)}))),
       24, 1328, 1460},
      {"outside the data offset", OverIPv4(TcpWithOptions(443, kSyn, Mss(1460), 5)), 20, 1328, 1460},
      {"no SYN", OverIPv4(TcpWithOptions(443, kAck, Mss(1460))), 20, 1328, 1460},
      {"no limit set", OverIPv4(TcpWithOptions(443, kSyn, Mss(1460))), 20, 0, 1460},
  };
  for (const Case& c : cases) {
    Built packet = c.packet;
    const Bytes before = packet.ip;
    const bool changed = ClampTcpMss(packet.ip.data(), packet.ip.size(), c.maxMtu);
    EXPECT_EQ(MssAt(packet, c.mssOffset), c.want) << c.what;
    EXPECT_EQ(changed, packet.ip != before) << c.what;
    EXPECT_TRUE(brevanto_test::TransportChecksumValid(packet.ip, packet.tcpOffset, kTcp)) << c.what;
  }
}

TEST(MssClampTest, NeverReadsPastThePacket) {
  // The header claims 12 option bytes, the packet ends within the MSS option.
  const Bytes full = brevanto_test::IPv4(kTcp, TcpWithOptions(443, kSyn, Join({{1, 1, 1, 1, 1, 1, 1, 1}, Mss(1460)})),
                                         {"10.202.0.2", "203.0.113.7"});
  for (size_t cut = 20; cut <= full.size(); ++cut) {
    Bytes exact(full.begin(), full.begin() + static_cast<long>(cut));
    const bool changed = ClampTcpMss(exact.data(), exact.size(), 1328);
    EXPECT_EQ(changed, cut == full.size()) << cut << " bytes";
  }
}

// Through the classifier: a SYN that goes through the tunnel is clamped, one that does not is
// left alone.
TEST(MssClampTest, VerdictsThatClamp) {
  struct Case {
    const char* what;
    uint16_t port;
    proxyproto::ProxyMode mode;
    bool firewall;
    PacketVerdict verdict;
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {"through the tunnel", 443, proxyproto::PROXY_OFF, false, VERDICT_TUNNEL, 1288},
      {"as a priority flow", 5900, proxyproto::PROXY_OFF, false, VERDICT_PRIORITY, 1288},
      {"to the local proxy", 443, proxyproto::PROXY_ALL, false, VERDICT_LOCAL_PROXY, 1460},
      {"ended by the firewall", 443, proxyproto::PROXY_OFF, true, VERDICT_END_CONNECTION, 1460},
  };
  rtc::AutoThread main;
  for (const Case& c : cases) {
    brevanto_test::TestClassifier classifier;
    if (c.firewall) classifier.blocker->setFirewallLists(brevanto_test::J(R"({"mode":"denylist"})"),
                                                         brevanto_test::IpRule("203.0.113.7", "firewall"));
    // The proxy and the firewall decide a new socket on the main thread.
    classifier.blocker->setMainThread(c.mode == proxyproto::PROXY_ALL || c.firewall ? &main : nullptr);
    const Built built = OverIPv4(TcpWithOptions(c.port, kSyn, Mss(1460)));
    auto packet = brevanto_test::PacketWith(built.ip);
    EXPECT_EQ(classifier.blocker->ShouldBlockPacket(packet.get(), false, c.mode), c.verdict) << c.what;
    const Bytes after = brevanto_test::PayloadOf(*packet);
    EXPECT_EQ(GetBE16(after.data() + 20 + 20 + 2), c.want) << c.what;
    EXPECT_TRUE(brevanto_test::TransportChecksumValid(after, 20, kTcp)) << c.what;
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
