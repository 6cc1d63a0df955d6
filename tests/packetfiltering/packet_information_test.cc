// The parsed view of user packets: headers, payload and the name sniffers, on raw packets.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/payload_builders.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

uint16_t Host(uint16_t network_order) { return ntohs(network_order); }

// The remote address that the DNS cache knows as cdn.example.net for the fallback cases.
constexpr char kKnownAddress[] = "198.51.100.9";

IPv4Options To(const std::string& destination) {
  IPv4Options o;
  o.dst = destination;
  return o;
}

IPv4Options Incoming() {
  IPv4Options o;
  o.src = "203.0.113.5";
  o.dst = "10.202.0.2";
  return o;
}

Bytes TcpTo(uint16_t port, const Bytes& payload, uint8_t flags = 0x18) {
  return Tcp(50000, port, 1, 2, flags, payload);
}

// The table below names only the fields that differ from these defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Expect {
  uint16_t family = 0;
  uint8_t protocol = 0;
  uint16_t localPort = 0;  // host order
  uint16_t remotePort = 0;
  bool fragment = false;
  bool syn = false;
  size_t payloadLength = 0;
  uint32_t sniffed = PacketInformation::SNIFFED_NONE;
  std::string hostname;
  bool resolved = false;
  bool delayed = false;
  bool http = false;
  std::string referer;
  std::string path;
};

struct Case {
  const char* what;
  Bytes ip;
  bool incoming;
  ParsingOptions options;
  Expect expect;
};

constexpr ParsingOptions kOff{};
constexpr ParsingOptions kHost{true, false, false};
constexpr ParsingOptions kReferer{false, true, false};
constexpr ParsingOptions kPathOnly{false, false, true};
constexpr ParsingOptions kAll{true, true, true};

TEST(PacketInformationParseTest, RawPacketsAndTheirFields) {
  in_addr known;
  inet_pton(AF_INET, kKnownAddress, &known);
  addDnsCache(known, "cdn.example.net");

  const Bytes hello = ClientHelloFor("example.com");
  const Bytes hello_no_sni = ClientHello(Concat({TlsExtension(10, {0, 2, 0, 29}), TlsExtension(23, {})}));
  const Bytes hello_no_extensions = ClientHello({});
  const Bytes hello_no_extensions_more = Concat({hello_no_extensions, {20, 3, 3, 0}});
  const Bytes hello_name_at_end = ClientHello(SniExtension("example.com"));
  const Bytes hello_empty_name = ClientHello(Concat({SniExtension(""), TlsExtension(23, {})}));
  const std::string long_name(300, 'n');
  const Bytes hello_long_name = ClientHelloFor(long_name);
  const Bytes hello_short_session = ClientHello(Concat({SniExtension("short.example"), TlsExtension(23, {})}), 0);
  Bytes app_data(120, 0x42);
  app_data[0] = 23;
  app_data[1] = 3;
  app_data[2] = 3;

  const Bytes quic_first = QuicHello({{"SNI", "www.example.org"}, {"VER", "Q043"}});
  const Bytes quic_second = QuicHello({{"PAD", std::string(20, '-')}, {"SNI", "video.example.net"}});
  const Bytes quic_no_sni = QuicHello({{"VER", "Q043"}});
  const Bytes quic_no_tags = QuicHello({});
  const Bytes quic_name_255 = QuicHello({{"SNI", std::string(255, 'q')}});
  const Bytes quic_name_254 = QuicHello({{"SNI", std::string(254, 'q')}});
  const Bytes quic_name_cut = QuicHello({{"SNI", "www.example.org"}}, 0);
  const Bytes quic_table_cut = Truncated(QuicHello({{"VER", "Q043"}, {"SNI", "www.example.org"}}, 0), 50);

  const Bytes get = Text("GET /index.html?q=1 HTTP/1.1\r\nHost: example.com\r\nReferer: http://ref.example/\r\n\r\n");
  const Bytes post =
      Text("POST /api HTTP/1.1\r\nUser-Agent: t\r\nReferer: https://r.example/x\r\nHost: example.org\r\n\r\n");
  const Bytes get_lower = Text("get / HTTP/1.1\r\nHost: example.com\r\n\r\n");
  const Bytes host_lower = Text("GET / HTTP/1.1\r\nhost: example.com\r\n\r\n");
  const Bytes host_no_cr = Text("GET / HTTP/1.1\r\nHost: example.com");
  const Bytes request_15 = Text("GET / HTTP/1.1\r");
  const Bytes after_blank = Text("GET / HTTP/1.1\r\n\r\nHost: example.com\r\n\r\n");
  const Bytes long_host = Text("GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\n\r\n");
  const Bytes no_space = Text("GET /no-space-at-all\r\nHost: example.com\r\n\r\n");

  const Bytes dns_query = DnsResponse("example.com", 1, {}, kDnsQuery);
  IPv4Options fragment = To("203.0.113.5");
  fragment.flags_fragment = 185;
  IPv4Options more_fragments;
  more_fragments.flags_fragment = 0x2000;
  IPv6Options known6;
  known6.dst = "2001:db8::77";

  Bytes tcp_bad_offset = IPv4(kTcp, Tcp(50000, 443, 1, 2, 0x18, {}, 5));
  tcp_bad_offset[20 + 12] = 0xF0;  // data offset 60 bytes in a 20-byte header

  // One case per row reads better than one field per line.
  // clang-format off
  const std::vector<Case> cases = {
      // Headers.
      {"IPv4 TCP SYN without payload", IPv4(kTcp, TcpTo(443, {}, 0x02)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .syn = true, .delayed = true}},
      {"incoming TCP: local is the destination, nothing is sniffed",
       IPv4(kTcp, Tcp(443, 50000, 1, 2, 0x18, hello), Incoming()), true, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size(),
        .delayed = true}},
      {"fragment offset 185", IPv4(kUdp, Udp(1000, 2000, {1, 2}), fragment), false, kOff,
       {.family = 4, .protocol = 17, .localPort = 1000, .remotePort = 2000, .fragment = true, .payloadLength = 2}},
      {"more-fragments bit alone", IPv4(kUdp, Udp(1000, 2000, {1, 2}), more_fragments), false, kOff,
       {.family = 4, .protocol = 17, .localPort = 1000, .remotePort = 2000, .payloadLength = 2}},
      {"19-byte IPv4", Truncated(IPv4(kUdp, Udp(1, 2)), 19), false, kAll, {}},
      {"39-byte IPv6", Truncated(IPv6(kUdp, Udp(1, 2)), 39), false, kAll, {}},
      {"40-byte IPv6 has no upper layer", Truncated(IPv6(kUdp, Udp(1, 2)), 40), false, kAll, {.family = 6}},
      {"IPv4 UDP cut inside its header", Truncated(IPv4(kUdp, Udp(1000, 2000)), 27), false, kAll,
       {.family = 4, .protocol = 17}},
      {"IPv4 TCP cut inside its header", Truncated(IPv4(kTcp, TcpTo(443, {})), 39), false, kAll,
       {.family = 4, .protocol = 6}},
      {"TCP data offset past the packet", tcp_bad_offset, false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .delayed = true}},
      {"ICMP has no ports", IPv4(kIcmp, Icmp(8, 0, 7, 1)), false, kAll, {.family = 4, .protocol = 1}},
      {"IPv6 UDP behind hop-by-hop and fragment headers",
       IPv6(0, Concat({Extension(0, 44), Extension(44, 17)}), 17, Udp(40000, 53, dns_query)), false, kAll,
       {.family = 6, .protocol = 17, .localPort = 40000, .remotePort = 53, .payloadLength = dns_query.size()}},
      {"IPv6 ESP hides the upper layer", IPv6(50, Bytes(24, 0x55), 0, Bytes()), false, kAll, {.family = 6}},
      {"UDP to 443 without sniffing", IPv4(kUdp, Udp(51000, 443, quic_first)), false, kOff,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_first.size(),
        .delayed = true}},

      // TLS.
      {"ClientHello naming example.com", IPv4(kTcp, TcpTo(443, hello)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size(),
        .sniffed = 2, .hostname = "example.com", .resolved = true}},
      {"ClientHello over IPv6 behind a routing header", IPv6(43, Extension(43, 6), 6, TcpTo(443, hello)), false, kHost,
       {.family = 6, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size(),
        .sniffed = 2, .hostname = "example.com", .resolved = true}},
      {"ClientHello without a session id", IPv4(kTcp, TcpTo(443, hello_short_session)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_short_session.size(),
        .sniffed = 2, .hostname = "short.example", .resolved = true}},
      {"ClientHello without server_name: the DNS cache's name", IPv4(kTcp, TcpTo(443, hello_no_sni), To(kKnownAddress)),
       false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_no_sni.size(),
        .sniffed = 2, .hostname = "cdn.example.net", .resolved = true}},
      {"ClientHello without server_name to an unknown address: its text", IPv4(kTcp, TcpTo(443, hello_no_sni)), false,
       kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_no_sni.size(),
        .sniffed = 2, .hostname = "203.0.113.5", .resolved = true}},
      {"ClientHello without server_name over IPv6", IPv6(kTcp, TcpTo(443, hello_no_sni), known6), false, kHost,
       {.family = 6, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_no_sni.size(),
        .sniffed = 2, .hostname = "2001:db8::77", .resolved = true}},
      {"ClientHello with an empty extension list, more bytes behind it",
       IPv4(kTcp, TcpTo(443, hello_no_extensions_more)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443,
        .payloadLength = hello_no_extensions_more.size(), .sniffed = 2, .hostname = "203.0.113.5", .resolved = true}},
      {"ClientHello ending with its empty extension list waits", IPv4(kTcp, TcpTo(443, hello_no_extensions)), false,
       kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_no_extensions.size(),
        .sniffed = 2, .delayed = true}},
      {"ClientHello cut before its extensions (51 bytes)", IPv4(kTcp, TcpTo(443, Truncated(hello, 51))), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = 51, .sniffed = 2,
        .delayed = true}},
      {"50 bytes of ClientHello are no hello", IPv4(kTcp, TcpTo(443, Truncated(hello, 50))), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = 50, .delayed = true}},
      {"a server name that ends the packet falls back", IPv4(kTcp, TcpTo(443, hello_name_at_end)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_name_at_end.size(),
        .sniffed = 2, .hostname = "203.0.113.5", .resolved = true}},
      {"a server name cut short falls back", IPv4(kTcp, TcpTo(443, Truncated(hello, hello.size() - 8))), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size() - 8,
        .sniffed = 2, .hostname = "203.0.113.5", .resolved = true}},
      {"an empty server name falls back", IPv4(kTcp, TcpTo(443, hello_empty_name)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_empty_name.size(),
        .sniffed = 2, .hostname = "203.0.113.5", .resolved = true}},
      {"a 300-byte server name keeps 254", IPv4(kTcp, TcpTo(443, hello_long_name)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello_long_name.size(),
        .sniffed = 2, .hostname = long_name.substr(0, 254), .resolved = true}},
      {"application data to 443 is no hello", IPv4(kTcp, TcpTo(443, app_data)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = app_data.size(),
        .delayed = true}},
      {"ClientHello with sniffing off", IPv4(kTcp, TcpTo(443, hello)), false, kOff,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size(),
        .delayed = true}},
      {"ClientHello with only the referer sniffer", IPv4(kTcp, TcpTo(443, hello)), false, kReferer,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = hello.size(),
        .delayed = true}},
      {"ClientHello to port 8443 is not looked at", IPv4(kTcp, TcpTo(8443, hello)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 8443, .payloadLength = hello.size()}},

      // QUIC.
      {"QUIC hello with SNI as its first tag", IPv4(kUdp, Udp(51000, 443, quic_first)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_first.size(),
        .sniffed = 1, .hostname = "www.example.org", .resolved = true}},
      {"QUIC hello with SNI as its second tag", IPv6(kUdp, Udp(51000, 443, quic_second)), false, kHost,
       {.family = 6, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_second.size(),
        .sniffed = 1, .hostname = "video.example.net", .resolved = true}},
      {"QUIC hello without SNI falls back", IPv4(kUdp, Udp(51000, 443, quic_no_sni), To(kKnownAddress)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_no_sni.size(),
        .sniffed = 1, .hostname = "cdn.example.net", .resolved = true}},
      {"QUIC hello without tags falls back", IPv4(kUdp, Udp(51000, 443, quic_no_tags)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_no_tags.size(),
        .sniffed = 1, .hostname = "203.0.113.5", .resolved = true}},
      {"QUIC name of 254 bytes", IPv4(kUdp, Udp(51000, 443, quic_name_254)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_name_254.size(),
        .sniffed = 1, .hostname = std::string(254, 'q'), .resolved = true}},
      {"QUIC name of 255 bytes falls back", IPv4(kUdp, Udp(51000, 443, quic_name_255)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_name_255.size(),
        .sniffed = 1, .hostname = "203.0.113.5", .resolved = true}},
      {"QUIC name that ends the packet waits", IPv4(kUdp, Udp(51000, 443, quic_name_cut)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_name_cut.size(),
        .sniffed = 1, .delayed = true}},
      {"QUIC tag table cut before SNI falls back", IPv4(kUdp, Udp(51000, 443, quic_table_cut)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = quic_table_cut.size(),
        .sniffed = 1, .hostname = "203.0.113.5", .resolved = true}},
      {"46 bytes of QUIC hello are no hello", IPv4(kUdp, Udp(51000, 443, Truncated(quic_first, 46))), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 443, .payloadLength = 46, .delayed = true}},
      {"QUIC hello to another UDP port", IPv4(kUdp, Udp(51000, 4433, quic_first)), false, kHost,
       {.family = 4, .protocol = 17, .localPort = 51000, .remotePort = 4433, .payloadLength = quic_first.size()}},

      // HTTP.
      {"GET with Host", IPv4(kTcp, TcpTo(80, get)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = get.size(), .sniffed = 3,
        .hostname = "example.com", .http = true}},
      {"GET with every sniffer", IPv4(kTcp, TcpTo(8080, get)), false, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 8080, .payloadLength = get.size(), .sniffed = 3,
        .hostname = "example.com", .http = true, .referer = "http://ref.example/", .path = "/index.html?q=1"}},
      {"POST with the referer before the host", IPv4(kTcp, TcpTo(80, post)), false, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = post.size(), .sniffed = 3,
        .hostname = "example.org", .http = true, .referer = "https://r.example/x", .path = "/api"}},
      {"referer only", IPv4(kTcp, TcpTo(80, post)), false, kReferer,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = post.size(), .sniffed = 3,
        .delayed = true, .http = true, .referer = "https://r.example/x"}},
      {"request path alone sniffs nothing", IPv4(kTcp, TcpTo(80, get)), false, kPathOnly,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = get.size(),
        .delayed = true}},
      {"lower-case method", IPv4(kTcp, TcpTo(80, get_lower)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = get_lower.size(),
        .delayed = true}},
      {"lower-case host header", IPv4(kTcp, TcpTo(80, host_lower)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = host_lower.size(),
        .sniffed = 3,
        .delayed = true, .http = true}},
      {"Host value without CR", IPv4(kTcp, TcpTo(80, host_no_cr)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = host_no_cr.size(),
        .sniffed = 3,
        .delayed = true, .http = true}},
      {"15-byte request has no header lines", IPv4(kTcp, TcpTo(80, request_15)), false, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = 15, .sniffed = 3,
        .delayed = true, .http = true, .path = "/"}},
      {"14-byte request is too short", IPv4(kTcp, TcpTo(80, Truncated(request_15, 14))), false, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = 14, .delayed = true}},
      {"headers after the blank line are not read", IPv4(kTcp, TcpTo(80, after_blank)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = after_blank.size(),
        .sniffed = 3, .delayed = true, .http = true}},
      {"a 300-byte Host keeps 254", IPv4(kTcp, TcpTo(80, long_host)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = long_host.size(),
        .sniffed = 3,
        .hostname = std::string(254, 'h'), .http = true}},
      {"request line without a space has no path", IPv4(kTcp, TcpTo(80, no_space)), false, kAll,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 80, .payloadLength = no_space.size(),
        .sniffed = 3,
        .hostname = "example.com", .http = true}},
      {"HTTP to port 443 is not looked at as HTTP", IPv4(kTcp, TcpTo(443, get)), false, kHost,
       {.family = 4, .protocol = 6, .localPort = 50000, .remotePort = 443, .payloadLength = get.size(),
        .delayed = true}},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = PacketWith(c.ip);
    const PacketInformation info(c.options, packet.get(), 99, c.incoming);
    const Expect& e = c.expect;
    EXPECT_EQ(info.flowId, 99u);
    EXPECT_EQ(info.incoming, c.incoming);
    EXPECT_EQ(info.family, e.family);
    EXPECT_EQ(info.protocol, e.protocol);
    EXPECT_EQ(Host(info.localPort), e.localPort);
    EXPECT_EQ(Host(info.remotePort), e.remotePort);
    EXPECT_EQ(info.isFragment, e.fragment);
    EXPECT_EQ(info.tcpSyn, e.syn);
    EXPECT_EQ(info.hasPayload, e.payloadLength > 0);
    EXPECT_EQ(info.payloadLength, e.payloadLength);
    if (e.payloadLength > 0) {
      EXPECT_EQ(info.payload, packet->GetPacketPayload() + c.ip.size() - e.payloadLength);
    } else {
      EXPECT_EQ(info.payload, nullptr);
    }
    EXPECT_EQ(info.packetLength, c.ip.size());
    EXPECT_EQ(info.sniffedProtocol, e.sniffed);
    EXPECT_EQ(info.hostname, e.hostname);
    EXPECT_EQ(info.hostnameResolved, e.resolved);
    EXPECT_EQ(info.hostnameDelayed(), e.delayed);
    EXPECT_EQ(info.isHttpRequest, e.http);
    EXPECT_EQ(info.referer, e.referer);
    EXPECT_EQ(info.requestPath, e.path);
    EXPECT_TRUE(info.appMatchString.empty());
  }
}

TEST(PacketInformationParseTest, TcpFlagsAndUdpPayloadHead) {
  struct FlagCase {
    uint8_t flags;
    bool syn, fin, rst;
  };
  for (const FlagCase& c : std::vector<FlagCase>{{0x02, true, false, false},
                                                 {0x11, false, true, false},
                                                 {0x14, false, false, true},
                                                 {0x10, false, false, false}}) {
    auto packet = PacketWith(IPv4(kTcp, TcpTo(443, {}, c.flags)));
    const PacketInformation info(packet.get(), 0, false);
    EXPECT_EQ(info.tcpSyn, c.syn) << int{c.flags};
    EXPECT_EQ(info.tcpFin, c.fin) << int{c.flags};
    EXPECT_EQ(info.tcpRst, c.rst) << int{c.flags};
  }

  Bytes twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i + 1);
  struct HeadCase {
    Bytes payload;
    Bytes head;
  };
  for (const HeadCase& c : std::vector<HeadCase>{
           {twenty, Bytes(twenty.begin(), twenty.begin() + 16)},
           {{7, 8, 9}, Concat({{7, 8, 9}, Bytes(13, 0)})},
           {{}, Bytes(16, 0)},
       }) {
    auto packet = PacketWith(IPv4(kUdp, Udp(5000, 6000, c.payload)));
    const PacketInformation info(packet.get(), 0, false);
    EXPECT_EQ(Bytes(info.udpPayloadHead, info.udpPayloadHead + 16), c.head) << c.payload.size();
  }
}

TEST(PacketInformationParseTest, ConstructorsTakeTheFlowKeyAndTheDirection) {
  IPv4Options reply = Incoming();
  auto outgoing = PacketWith(IPv4(kTcp, TcpTo(443, ClientHelloFor("example.com"))));
  auto incoming = PacketWith(IPv4(kTcp, Tcp(443, 50000, 1, 2, 0x18), reply));
  const uint64_t out_key = PacketWith(IPv4(kTcp, TcpTo(443, {})))->GetPacketFlowIdUInt(false);

  const PacketInformation classifier(outgoing.get(), false, true);
  EXPECT_EQ(classifier.flowId, out_key);
  EXPECT_EQ(classifier.hostname, "example.com");
  const PacketInformation headers_only(outgoing.get(), false, false);
  EXPECT_TRUE(headers_only.hostname.empty());
  const PacketInformation received(incoming.get(), true, true);
  EXPECT_EQ(received.flowId, out_key);
  EXPECT_TRUE(received.incoming);
  const PacketInformation options(ParsingOptions{true, false, false}, outgoing.get(), false);
  EXPECT_EQ(options.flowId, out_key);
  EXPECT_EQ(options.hostname, "example.com");
  const PacketInformation given(outgoing.get(), uint64_t{1234}, false, true);
  EXPECT_EQ(given.flowId, 1234u);
  EXPECT_EQ(given.hostname, "example.com");

  Packet* none = nullptr;
  const PacketInformation empty(none, false, true);
  EXPECT_EQ(empty.family, 0);
  EXPECT_EQ(empty.flowId, 0u);
}

TEST(PacketInformationParseTest, CopyOfARememberedSocket) {
  auto packet = PacketWith(IPv4(kTcp, TcpTo(443, ClientHelloFor("example.com"))));
  const PacketInformation parsed(packet.get(), false, true);
  const PacketInformation copy(static_cast<const socketInformation*>(&parsed));
  EXPECT_EQ(copy.family, 4);
  EXPECT_EQ(copy.protocol, 6);
  EXPECT_EQ(Bytes(copy.localAddress, copy.localAddress + 16), Bytes(parsed.localAddress, parsed.localAddress + 16));
  EXPECT_EQ(Bytes(copy.remoteAddress, copy.remoteAddress + 16), Bytes(parsed.remoteAddress, parsed.remoteAddress + 16));
  EXPECT_EQ(copy.localPort, parsed.localPort);
  EXPECT_EQ(copy.remotePort, parsed.remotePort);
  EXPECT_EQ(copy.hostname, "example.com");
  EXPECT_EQ(copy.flowId, 0u);
  EXPECT_EQ(copy.sniffedProtocol, 0u);
  EXPECT_FALSE(copy.hostnameResolved);
  EXPECT_FALSE(copy.hasPayload);
  EXPECT_EQ(copy.payload, nullptr);
  EXPECT_EQ(PacketInformation(static_cast<const socketInformation*>(nullptr)).family, 0);
}

// The flow id the priority filter computes from a view or a tracking key must find the key
// the flow table registered from the packet, in both families and directions. The DNS and
// ICMP rules of the packet core's key have no counterpart in the view: those keys differ.
TEST(PacketInformationFlowIdTest, SameKeyAsThePacketCore) {
  IPv6Options reply6;
  reply6.src = "2001:db8::5";
  reply6.dst = "fd00:202::2";
  struct KeyCase {
    const char* what;
    Bytes ip;
    bool received;
    bool same;
  };
  for (const KeyCase& c : std::vector<KeyCase>{
           {"IPv4 TCP sent", IPv4(kTcp, TcpTo(443, {})), false, true},
           {"IPv4 TCP received", IPv4(kTcp, Tcp(443, 50000, 1, 2, 0x10), Incoming()), true, true},
           {"IPv4 UDP sent", IPv4(kUdp, Udp(51000, 4433, {1})), false, true},
           {"IPv4 UDP received", IPv4(kUdp, Udp(4433, 51000, {1}), Incoming()), true, true},
           {"IPv6 TCP sent", IPv6(kTcp, TcpTo(443, {})), false, true},
           {"IPv6 TCP received", IPv6(kTcp, Tcp(443, 50000, 1, 2, 0x10), reply6), true, true},
           {"IPv6 UDP sent behind an extension header", IPv6(60, Extension(60, 17), 17, Udp(40000, 443, {1})), false,
            true},
           {"IPv6 UDP received", IPv6(kUdp, Udp(443, 40000, {1}), reply6), true, true},
           {"UDP to port 53: the core drops the client port", IPv4(kUdp, Udp(51000, 53, {1})), false, false},
           {"UDP from port 53: the core drops the client port", IPv4(kUdp, Udp(53, 51000, {1}), Incoming()), true,
            false},
           {"ICMP echo: the core keys by identifier", IPv4(kIcmp, Icmp(8, 0, 0x1234, 1)), false, false},
           {"ICMPv6 echo: the core keys by identifier", IPv6(kIcmpv6, Icmp(128, 0, 0x1234, 1)), false, false},
       }) {
    SCOPED_TRACE(c.what);
    auto packet = PacketWith(c.ip);
    const uint64_t core = packet->GetPacketFlowIdUInt(c.received);
    const PacketInformation info(packet.get(), c.received, false);
    EXPECT_EQ(info.flowId, core);
    EXPECT_EQ(info.getTrackingKey().toFlowId(), info.getFlowIdUInt());
    EXPECT_EQ(packet->GetSocketTrackingKey().toFlowId(), info.getFlowIdUInt());
    EXPECT_EQ(info.getFlowIdUInt() == core, c.same);
  }

  // The differing keys, as the view computes them.
  const uint64_t far = []() {
    uint32_t word;
    inet_pton(AF_INET, "203.0.113.5", &word);
    return uint64_t{word} << 32;
  }();
  EXPECT_EQ(PacketInformation(PacketWith(IPv4(kUdp, Udp(51000, 53, {1}))).get(), false, false).getFlowIdUInt(),
            far | uint64_t{51000} << 16 | 53);
  EXPECT_EQ(PacketInformation(PacketWith(IPv4(kIcmp, Icmp(8, 0, 0x1234, 1))).get(), false, false).getFlowIdUInt(), far);

  SocketTrackingKey unknown;
  unknown.remoteAddress[0] = 9;
  unknown.localPort = htons(1);
  unknown.remotePort = htons(2);
  EXPECT_EQ(unknown.toFlowId(), uint64_t{1} << 16 | 2) << "a key of no family has no address part";
}

// Random bytes in every header and payload, each packet in a buffer that is poisoned right
// after its end, so that the address sanitizer catches any read past it.
TEST(PacketInformationParseTest, RandomBytesNeverReadPastThePacket) {
  const std::vector<Bytes> seeds = {
      IPv4(kTcp, TcpTo(443, ClientHelloFor("example.com"))),
      IPv4(kTcp, TcpTo(443, ClientHello(SniExtension("a.example")))),
      IPv6(0, Extension(0, 6), 6, TcpTo(443, ClientHelloFor("example.com"))),
      IPv4(kUdp, Udp(51000, 443, QuicHello({{"PAD", "--"}, {"SNI", "www.example.org"}}))),
      IPv6(kUdp, Udp(51000, 443, QuicHello({{"SNI", "www.example.org"}}, 0))),
      IPv4(kTcp, TcpTo(80, Text("GET /a b HTTP/1.1\r\nReferer: r\r\nHost: example.com\r\n\r\n"))),
      IPv4(kTcp, TcpTo(8080, Text("OPTIONS /x HTTP/1.1\r\nHost: h"))),
      IPv4(kUdp, Udp(51000, 53, DnsResponse("example.com", 1, {}, kDnsQuery))),
  };
  std::mt19937 random(20260202);
  uint64_t sink = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    if (round % 4 == 0) {
      // Pure noise of any length, with a plausible version nibble.
      bytes.resize(random() % 120);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      if (!bytes.empty()) bytes[0] = static_cast<uint8_t>((random() % 2 ? 0x40 : 0x60) | (bytes[0] & 0x0F));
    } else {
      for (int n = random() % 6; n > 0; --n) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      bytes.resize(random() % 2 ? random() % (bytes.size() + 1) : bytes.size());
    }
    const size_t length = bytes.size();
    rtc::scoped_refptr<Packet> packet(new Packet(length + Packet::HEADER_LENGTH));
    std::memcpy(packet->GetPacketPayload(), bytes.data(), length);
    packet->SetPayloadLength(length);
#if defined(__SANITIZE_ADDRESS__)
    // The buffer holds at least 50 bytes; poison whatever lies after the IP packet.
    const size_t buffer = std::max<size_t>(length + Packet::HEADER_LENGTH, 50);
    uint8_t* after = packet->GetPacketPayload() + length;
    ASAN_POISON_MEMORY_REGION(after, buffer - Packet::HEADER_LENGTH - length);
#endif
    const PacketInformation info(kAll, packet.get(), 1, false);
    sink += info.family + info.hostname.size() + info.referer.size() + info.requestPath.size() +
            info.hostnameDelayed() + info.payloadLength + info.getFlowIdUInt();
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(after, buffer - Packet::HEADER_LENGTH - length);
#endif
  }
  EXPECT_NE(sink, 0u);
}

TEST(PacketInformationMatchTest, DomainSuffixes) {
  struct DomainCase {
    const char* filter;
    const char* host;
    bool any_case;  // isFilteredDomain
    bool exact;     // isFilteredDomainPreNormalized
  };
  for (const DomainCase& c : std::vector<DomainCase>{
           {"example.com", "example.com", true, true},
           {"Example.com", "shop.EXAMPLE.com", true, false},
           {"example.com", "shop.example.com", true, true},
           {"example.com", "a.b.example.com", true, true},
           {"example.com", "badexample.com", false, false},
           {"example.com", "example.com.evil", false, false},
           {"shop.example.com", "example.com", false, false},
           {"example.com", ".example.com", true, true},
           {"", "example.com", false, false},
           {"", "", true, true},
       }) {
    EXPECT_EQ(isFilteredDomain(c.filter, c.host), c.any_case) << c.filter << " / " << c.host;
    EXPECT_EQ(isFilteredDomainPreNormalized(c.filter, c.host), c.exact) << c.filter << " / " << c.host;
  }
}

TEST(PacketInformationMatchTest, DomainExpressions) {
  struct RegexCase {
    const char* pattern;
    const char* host;
    bool match;
  };
  for (const RegexCase& c : std::vector<RegexCase>{
           {"example", "shop.example.com", true},
           {"^example\\.com$", "shop.example.com", false},
           {"^example\\.com$", "example.com", true},
           {"Example", "example.com", false},
           {"(video|cdn)[0-9]+\\.", "cdn42.example.net", true},
       }) {
    EXPECT_EQ(isFilteredDomainRegex(std::string(c.pattern), c.host), c.match) << c.pattern << " / " << c.host;
  }
  LogCapture log(rtc::LS_WARNING);
  EXPECT_FALSE(isFilteredDomainRegex(std::string("(unclosed"), "unclosed"));
  EXPECT_TRUE(log.Contains("(unclosed"));
}

TEST(PacketInformationMatchTest, Subnets) {
  auto v4 = [](const char* text) {
    uint32_t value;
    inet_pton(AF_INET, text, &value);
    return value;
  };
  struct V4Case {
    const char* address;
    const char* network;
    const char* mask;
    bool in;
  };
  for (const V4Case& c : std::vector<V4Case>{
           {"10.1.2.3", "10.0.0.0", "255.0.0.0", true},
           {"11.1.2.3", "10.0.0.0", "255.0.0.0", false},
           {"192.0.2.130", "192.0.2.128", "255.255.255.128", true},
           {"192.0.2.127", "192.0.2.128", "255.255.255.128", false},
           {"203.0.113.5", "10.0.0.0", "0.0.0.0", true},
       }) {
    EXPECT_EQ(inSubnet(v4(c.address), v4(c.network), v4(c.mask)), c.in) << c.address << " in " << c.network;
  }

  struct V6Case {
    const char* address;
    const char* network;
    uint8_t prefix;
    bool in;
  };
  for (const V6Case& c : std::vector<V6Case>{
           {"2001:db8::1", "2001:db8::", 32, true},
           {"2001:db9::1", "2001:db8::", 32, false},
           {"2001:db8:ffff::1", "2001:db8:8000::", 33, true},
           {"2001:db8:7fff::1", "2001:db8:8000::", 33, false},
           {"2001:db8::1", "2001:db8::1", 128, true},
           {"2001:db8::2", "2001:db8::1", 128, false},
           {"fe80::1", "2001:db8::", 0, true},
           {"2001:db8::1", "2001:db8::1", 129, false},
           {"2001:db8::1", "2001:db8::1", 255, false},
       }) {
    const Bytes a = V6(c.address), n = V6(c.network);
    EXPECT_EQ(inSubnet(a.data(), n.data(), c.prefix), c.in) << c.address << " in " << c.network << "/" << int{c.prefix};
  }
}

TEST(PacketInformationMatchTest, ProtocolPortPairs) {
  struct PairCase {
    ProtocolPortPair pair;
    uint8_t protocol;
    uint16_t port;
    bool match;
  };
  for (const PairCase& c : std::vector<PairCase>{
           {{17, 9000, 9010}, 17, 9005, true},
           {{17, 9000, 9010}, 6, 9005, false},
           {{17, 9000, 9010}, 17, 9000, true},
           {{17, 9000, 9010}, 17, 9010, true},
           {{17, 9000, 9010}, 17, 8999, false},
           {{17, 9000, 9010}, 17, 9011, false},
           {{6, 443, 0}, 6, 443, true},
           {{6, 443, 0}, 6, 444, false},
           {{6, 0, 0}, 6, 1, true},
           {{6, 0, 0}, 6, 65535, true},
           {{6, 0, 0}, 17, 53, false},
       }) {
    EXPECT_EQ(c.pair.matches(c.protocol, c.port), c.match)
        << int{c.pair.protocol} << " " << c.pair.port << "-" << c.pair.portRangeEnd << " vs " << int{c.protocol} << " "
        << c.port;
  }

  // The socket form reads the remote port, in network order.
  socketInformation socket;
  socket.protocol = 6;
  socket.localPort = htons(443);
  socket.remotePort = htons(8443);
  EXPECT_TRUE((ProtocolPortPair{6, 8443, 0}).matches(&socket));
  EXPECT_FALSE((ProtocolPortPair{6, 443, 0}).matches(&socket));
  EXPECT_FALSE((ProtocolPortPair{6, 0, 0}).matches(nullptr));
}

}  // namespace
}  // namespace brevanto::packetfiltering
