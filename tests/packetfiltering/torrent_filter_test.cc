// BitTorrent recognition from parsed packets: ports, local service discovery and DHT payloads,
// with the detection type and likelihood of each.

#include "packetfiltering/torrent_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Bytes;

// No terminating zero is added, so "d1:ad2:id2" becomes exactly 10 payload bytes. The rows that
// test prefix lengths depend on this.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(TorrentFilterTest, Detections) {
  // The first 11 bytes, "d1:ad2:id20", are enough for a detection, as the row holding just those
  // bytes shows. The rest makes a complete message.
  const Bytes dhtQuery = Text("d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe");
  const Bytes dhtIp = Text("d2:ip6:abcdef");
  struct Case {
    const char* what;
    Bytes packet;
    bool detected;
    AppBlockDetectionType detection;
    bool high;
  };
  using brevanto_test::IPv4;
  using brevanto_test::IPv6;
  using brevanto_test::Tcp;
  using brevanto_test::Udp;
  // The destination group is part of the discovery check: port 6771 to the default address is not
  // detected, and neither is TCP to this group.
  const brevanto_test::IPv4Options discovery{.dst = "239.192.152.143"};
  const brevanto_test::IPv6Options discovery6{.dst = "ff15::efc0:988f"};
  // Not a detection type: what the output keeps when nothing is detected.
  const auto none = static_cast<AppBlockDetectionType>(0);
  // The port rows sit on the edges: 6880 and 7000 are out, 6881 and 6999 are in. Likelihood is
  // high at 6881, 6887 and 6969 but not at 6888, 6900 or 6999. A torrent port counts as
  // destination, not as source. Ports 443, 22 and 80 switch off the payload match in their rows,
  // yet a query from 443 to 6881 is still reported, by its port.
  const std::vector<Case> cases = {
      {"TCP 6881", IPv4(6, Tcp(50000, 6881, 1, 0, 0x02)), true, TorrentTcpPort, true},
      {"TCP 6887", IPv4(6, Tcp(50000, 6887, 1, 0, 0x02)), true, TorrentTcpPort, true},
      {"TCP 6888", IPv4(6, Tcp(50000, 6888, 1, 0, 0x02)), true, TorrentTcpPort, false},
      {"TCP 6900", IPv4(6, Tcp(50000, 6900, 1, 0, 0x02)), true, TorrentTcpPort, false},
      {"TCP 6969", IPv4(6, Tcp(50000, 6969, 1, 0, 0x02)), true, TorrentTcpPort, true},
      {"TCP 6999 over IPv6", IPv6(6, Tcp(50000, 6999, 1, 0, 0x02)), true, TorrentTcpPort, false},
      {"TCP 6880", IPv4(6, Tcp(50000, 6880, 1, 0, 0x02)), false, none, false},
      {"TCP 7000", IPv4(6, Tcp(50000, 7000, 1, 0, 0x02)), false, none, false},
      {"TCP from a torrent port", IPv4(6, Tcp(6881, 443, 1, 0, 0x02)), false, none, false},
      {"TCP with a DHT payload", IPv4(6, Tcp(50000, 8000, 1, 0, 0x18, dhtQuery)), false, none, false},
      {"UDP 6881", IPv4(17, Udp(50000, 6881)), true, TorrentUdpPort, true},
      {"UDP 6900", IPv4(17, Udp(50000, 6900)), true, TorrentUdpPort, false},
      {"UDP 6969", IPv6(17, Udp(50000, 6969)), true, TorrentUdpPort, true},
      {"UDP 7000", IPv4(17, Udp(50000, 7000)), false, none, false},
      {"discovery to its IPv4 group", IPv4(17, Udp(6771, 6771, Text("BT-SEARCH * HTTP/1.1\r\n")), discovery), true,
       TorrentLocalDiscovery, true},
      {"discovery to its IPv6 group", IPv6(17, Udp(6771, 6771), discovery6), true, TorrentLocalDiscovery, true},
      {"port 6771 to another address", IPv4(17, Udp(6771, 6771)), false, none, false},
      {"port 6771 to the IPv4 group over TCP", IPv4(6, Tcp(50000, 6771, 1, 0, 0x02), discovery), false, none, false},
      {"a DHT query", IPv4(17, Udp(50000, 40000, dhtQuery)), true, TorrentUdpPayload, true},
      {"a DHT message with an address", IPv6(17, Udp(50000, 40000, dhtIp)), true, TorrentUdpPayload, true},
      {"a DHT query to port 6771 of any address", IPv4(17, Udp(50000, 6771, dhtQuery)), true, TorrentUdpPayload,
       true},
      {"the query's first 10 bytes only", IPv4(17, Udp(50000, 40000, Text("d1:ad2:id2"))), false, none, false},
      {"the query's 11 bytes", IPv4(17, Udp(50000, 40000, Text("d1:ad2:id20"))), true, TorrentUdpPayload, true},
      {"the address message's first 4 bytes", IPv4(17, Udp(50000, 40000, Text("d2:i"))), false, none, false},
      {"the address message's 5 bytes", IPv4(17, Udp(50000, 40000, Text("d2:ip"))), true, TorrentUdpPayload, true},
      {"a DHT query from local port 443", IPv4(17, Udp(443, 40000, dhtQuery)), false, none, false},
      {"a DHT query to port 80", IPv4(17, Udp(50000, 80, dhtQuery)), false, none, false},
      {"a DHT query from local port 22", IPv4(17, Udp(22, 40000, dhtQuery)), false, none, false},
      {"a DHT query from port 443 to a torrent port", IPv4(17, Udp(443, 6881, dhtQuery)), true, TorrentUdpPort, true},
      {"another payload", IPv4(17, Udp(50000, 40000, Text("d1:rd2:id20:"))), false, none, false},
      {"ICMP", IPv4(1, brevanto_test::Icmp(8, 0, 1, 1)), false, none, false},
  };
  TorrentFilter filter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = brevanto_test::PacketWith(c.packet);
    const PacketInformation info(ParsingOptions{}, packet.get(), uint64_t{0}, false);
    // Both outputs start afresh for each row, because the filter leaves them as they were when it
    // detects nothing and does not lower the likelihood. Declared outside the loop, a true from
    // TCP 6887 would carry over into TCP 6888.
    AppBlockDetectionType detection = none;
    bool high = false;
    EXPECT_EQ(filter.shouldFilter(info, detection, high), c.detected);
    EXPECT_EQ(detection, c.detection);
    EXPECT_EQ(high, c.high);
    // The payload check must agree when called by itself. The query from local port 443 expects
    // false here too, so the port exclusion has to hold inside this method, not just in
    // shouldFilter.
    EXPECT_EQ(filter.dpiUdpTorrent(info), c.detection == TorrentUdpPayload && c.detected);
  }
}

// Port 6900 is a low-likelihood hit, which leaves a true flag standing, while the detection type
// is overwritten. Callers therefore have to pass the flag in as false to learn the likelihood of
// this packet.
TEST(TorrentFilterTest, LikelihoodIsOnlyEverSet) {
  TorrentFilter filter;
  auto packet = brevanto_test::PacketWith(brevanto_test::IPv4(6, brevanto_test::Tcp(50000, 6900, 1, 0, 0x02)));
  const PacketInformation info(ParsingOptions{}, packet.get(), uint64_t{0}, false);
  AppBlockDetectionType detection = TorrentUdpPayload;
  bool high = true;
  EXPECT_TRUE(filter.shouldFilter(info, detection, high));
  EXPECT_EQ(detection, TorrentTcpPort);
  EXPECT_TRUE(high);
}

}  // namespace
}  // namespace brevanto::packetfiltering
