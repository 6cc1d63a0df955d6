/*
 * Runs two header compressors against each other in memory and compares what arrives with what was
 * sent. Most tests build an IP packet, let one side compress it, copy payload, flags and flow id
 * into a fresh packet and let the other side decompress that. Both sides keep state per flow, so
 * the order of sends matters: a side starts with full-length learning packets and removes headers
 * once the peer's packets confirm them. Other tests feed hand-made, truncated or random wire bytes
 * straight to the decompressor, or check expiry, timing and allocations.
 */
#include "base/headercompressor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "base/packet.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

constexpr uint16_t kFlow = 7;
constexpr uint32_t kCompressed = Packet::COMPRESSED_PACKET;
// Byte 0 of the payload is then a marker: 0x80 stands for IPv4, 0x40 for feedback (the sender
// holds the peer's headers), 0x20 for compressed data instead of a learning packet. For IPv6 the
// top bit is clear and the low nibble carries the upper half of the traffic class, so 0x6A is IPv6
// compressed data with feedback and traffic class 0xA0.
constexpr uint32_t kWithMarker = Packet::COMPRESSED_PACKET | Packet::COMPRESSION_MARKER_PACKET;
constexpr char kClientV4[] = "10.202.0.2";
constexpr char kServerV4[] = "203.0.113.5";
constexpr char kClientV6[] = "fd00:202::2";
constexpr char kServerV6[] = "2001:db8::5";

// Bytes step by 7 modulo 256: Fill(4, 250) gives 250, 1, 8, 15. No value repeats within 256 bytes,
// so a rebuild that shifts or drops data fails the comparison.
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

IPv4Options V4Options(bool fromClient, uint16_t id, uint8_t tos = 0) {
  IPv4Options o;
  o.src = fromClient ? kClientV4 : kServerV4;
  o.dst = fromClient ? kServerV4 : kClientV4;
  o.id = id;
  o.tos = tos;
  return o;
}

// A UDP packet of the client's flow 50000 -> 4500 (or its answer) with `data` payload bytes.
Bytes UdpV4(bool fromClient, uint16_t id, size_t data = 100, uint8_t tos = 0) {
  const Bytes payload = Fill(data, static_cast<uint8_t>(id));
  return IPv4(kUdp, fromClient ? Udp(50000, 4500, payload) : Udp(4500, 50000, payload),
              V4Options(fromClient, id, tos));
}

Bytes TcpV6(bool fromClient, uint32_t seq, uint8_t flags = 0x18, size_t data = 200, uint8_t trafficClass = 0xA0) {
  IPv6Options o;
  o.src = fromClient ? kClientV6 : kServerV6;
  o.dst = fromClient ? kServerV6 : kClientV6;
  o.traffic_class = trafficClass;
  const Bytes payload = Fill(data, static_cast<uint8_t>(seq));
  return IPv6(kTcp, fromClient ? Tcp(50000, 443, seq, 1, flags, payload) : Tcp(443, 50000, 1, seq, flags, payload), o);
}

// A tunnel packet of `flowId` carrying `payload` (which may be empty).
rtc::scoped_refptr<Packet> Tunnel(const Bytes& payload, uint32_t flags, uint16_t flowId) {
  // Of the extra 100 bytes, 20 go to the packet's own header. The other 80 leave room for the
  // headers that decompression puts back, at most 48 here (IPv6 with UDP).
  rtc::scoped_refptr<Packet> packet(new Packet(payload.size() + 100));
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  packet->SetFlowId(flowId);
  return packet;
}

// What one packet looked like on the wire and after the receiver's decompression.
struct Delivery {
  uint32_t wire_flags = 0;
  Bytes wire;
  int result = -1;
  uint32_t flags = 0;
  Bytes delivered;
};

class HeaderCompressorTest : public ::testing::Test {
 protected:
  // Compresses `ip` as a packet of `flowId` on `from` and decompresses the wire form on `to`.
  static Delivery Send(HeaderCompressor& from, HeaderCompressor& to, const Bytes& ip, uint16_t flowId = kFlow) {
    rtc::scoped_refptr<Packet> sent = Tunnel(ip, 0, flowId);
    from.CompressPacket(sent.get());
    Delivery d;
    d.wire_flags = sent->GetFlags();
    d.wire = PayloadOf(*sent);
    // Decompressing `sent` itself could hide a missing byte, because the removed headers might
    // still lie in its buffer.
    rtc::scoped_refptr<Packet> received = Tunnel(d.wire, d.wire_flags, flowId);
    d.result = to.DecompressPacketWithoutAgingFlows(received.get());
    d.flags = received->GetFlags();
    d.delivered = PayloadOf(*received);
    return d;
  }

  // Both directions of the client's IPv4 UDP flow learned: the client compresses (with a marker).
  void EstablishUdpFlow() {
    // The server must have seen the client's packet before its answer can carry the feedback bit
    // that lets the client compress. Receivers count identifications on from 0x1234 and 0x0100. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(Send(client_, server_, UdpV4(true, 0x1234)).result, HeaderCompressor::NOTHING_TO_REBUILD);
    ASSERT_EQ(Send(server_, client_, UdpV4(false, 0x0100)).result, HeaderCompressor::NOTHING_TO_REBUILD);
  }

  HeaderCompressor client_;
  HeaderCompressor server_;
};

// Follows one flow through its marker bytes: 0x80 (client learning), 0xC0 (server learning, with
// feedback), 0xE0 (client compressed), then no marker in either direction. The client's
// identifications must rise by one, 0x1234, 0x1235, 0x1236, because the compressed form leaves
// them out and the receiver counts them up itself.
TEST_F(HeaderCompressorTest, IPv4UdpFlowLearnsThenCompressesWithThenWithoutMarker) {
  const Bytes first = UdpV4(true, 0x1234);
  Delivery d = Send(client_, server_, first);
  EXPECT_EQ(d.wire_flags, kWithMarker) << "a new flow starts with a learning packet";
  ASSERT_EQ(d.wire.size(), first.size()) << "of full length";
  EXPECT_EQ(d.wire[0], 0x80) << "IPv4, no feedback, learning";
  EXPECT_EQ(d.result, HeaderCompressor::NOTHING_TO_REBUILD);
  EXPECT_EQ(d.flags, 0u);
  EXPECT_EQ(d.delivered, first);

  const Bytes reply = UdpV4(false, 0x0100);
  d = Send(server_, client_, reply);
  EXPECT_EQ(d.wire_flags, kWithMarker);
  EXPECT_EQ(d.wire[0], 0xC0) << "the server holds the client's headers: feedback bit";
  EXPECT_EQ(d.delivered, reply);

  const Bytes second = UdpV4(true, 0x1235);
  d = Send(client_, server_, second);
  EXPECT_EQ(d.wire_flags, kWithMarker);
  // 20 + 8 + 100 = 128 bytes; without the 28 bytes of IPv4 and UDP headers, but with the marker,
  // 101 remain.
  ASSERT_EQ(d.wire.size(), second.size() - 28 + 1);
  EXPECT_EQ(d.wire[0], 0xE0) << "IPv4, feedback, compressed data";
  EXPECT_EQ(Bytes(d.wire.begin() + 1, d.wire.end()), Bytes(second.begin() + 28, second.end()));
  EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
  EXPECT_EQ(d.flags, 0u);
  EXPECT_EQ(d.delivered, second);
  EXPECT_TRUE(IPv4HeaderChecksumValid(d.delivered));
  EXPECT_TRUE(TransportChecksumValid(d.delivered, 20, kUdp));

  // The server has seen the client's compressed data and has the feedback bit: no marker.
  const Bytes reply2 = UdpV4(false, 0x0101);
  d = Send(server_, client_, reply2);
  EXPECT_EQ(d.wire_flags, kCompressed);
  EXPECT_EQ(d.wire, Bytes(reply2.begin() + 28, reply2.end()));
  EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
  EXPECT_EQ(d.delivered, reply2);

  // The server's compressed data has reached the client, so the client drops its marker too. The
  // larger payload also shows that the length fields are computed anew, not taken from the learned
  // 128-byte packet.
  const Bytes third = UdpV4(true, 0x1236, 1400);
  d = Send(client_, server_, third);
  EXPECT_EQ(d.wire_flags, kCompressed);
  EXPECT_EQ(d.wire.size(), third.size() - 28);
  EXPECT_EQ(d.delivered, third);
  EXPECT_TRUE(TransportChecksumValid(d.delivered, 20, kUdp));
}

TEST_F(HeaderCompressorTest, IPv6TcpFlowKeepsItsMarkerAndItsChecksum) {
  const Bytes first = TcpV6(true, 1000);
  Delivery d = Send(client_, server_, first);
  EXPECT_EQ(d.wire_flags, kWithMarker);
  EXPECT_EQ(d.wire[0], 0x0A) << "IPv6, learning, the traffic class's high nibble";
  EXPECT_EQ(d.delivered, first);

  const Bytes reply = TcpV6(false, 5000);
  d = Send(server_, client_, reply);
  EXPECT_EQ(d.wire[0], 0x4A);
  EXPECT_EQ(d.delivered, reply);

  for (uint32_t seq : {1200u, 1400u, 1600u}) {
    const Bytes packet = TcpV6(true, seq);
    d = Send(client_, server_, packet);
    EXPECT_EQ(d.wire_flags, kWithMarker) << "IPv6 flows always carry the marker";
    // For TCP only 44 bytes go: the 40-byte IPv6 header and the two ports. The rest of the TCP
    // header, such as sequence number and flags, differs between packets and travels with the
    // data.
    ASSERT_EQ(d.wire.size(), packet.size() - 44 + 1);
    EXPECT_EQ(d.wire[0], 0x6A);
    EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
    EXPECT_EQ(d.delivered, packet);
    EXPECT_TRUE(TransportChecksumValid(d.delivered, 40, kTcp));

    const Bytes answer = TcpV6(false, seq + 5000, 0x10, 0);
    d = Send(server_, client_, answer);
    EXPECT_EQ(d.wire_flags, kWithMarker);
    EXPECT_EQ(d.wire.size(), answer.size() - 44 + 1);
    EXPECT_EQ(d.delivered, answer);
  }
}

TEST_F(HeaderCompressorTest, IPv6UdpFlowRebuildsLengthAndChecksum) {
  IPv6Options out;
  out.traffic_class = 0;
  IPv6Options in = out;
  std::swap(in.src, in.dst);
  Send(client_, server_, IPv6(kUdp, Udp(40000, 3478, Fill(60, 1)), out));
  Send(server_, client_, IPv6(kUdp, Udp(3478, 40000, Fill(60, 2)), in));
  // Learned with 60 data bytes and tested with 333, so stale lengths cannot pass: the UDP length
  // must become 8 + 333 = 341 instead of 68, and the checksum must match the new data. On the wire
  // 381 bytes shrink to 381 - 48 + 1 = 334.
  const Bytes packet = IPv6(kUdp, Udp(40000, 3478, Fill(333, 3)), out);
  const Delivery d = Send(client_, server_, packet);
  EXPECT_EQ(d.wire.size(), packet.size() - 48 + 1);
  EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
  EXPECT_EQ(d.delivered, packet);
  EXPECT_TRUE(TransportChecksumValid(d.delivered, 40, kUdp));
}

TEST_F(HeaderCompressorTest, PacketsThatAreNeverTouched) {
  struct Case {
    const char* name;
    Bytes ip;
    uint16_t flow_id;
    uint32_t flags;
  };
  IPv4Options options = V4Options(true, 1);
  options.header_words = 6;
  IPv4Options later_fragment = V4Options(true, 1);
  // The low 13 bits are an offset in units of 8 bytes, so 0x0010 places this fragment at byte 128.
  // The first fragment below has offset 0 and is recognizable only by the more-fragments bit,
  // 0x2000.
  later_fragment.flags_fragment = 0x0010;
  IPv4Options first_fragment = V4Options(true, 1);
  first_fragment.flags_fragment = 0x2000;
  for (const Case& c : std::vector<Case>{
           {"1501-byte payload", UdpV4(true, 1, 1501 - 28), kFlow, 0},
           {"flow key 0 (ICMP unreachable)", IPv4(kIcmp, Icmp(3, 1, 0, 0), V4Options(true, 1)), kFlow, 0},
           {"flow id 0", UdpV4(true, 1), 0, 0},
           {"already compressed", UdpV4(true, 1), kFlow, kCompressed},
           {"IPv4 options", IPv4(kUdp, Udp(50000, 4500, Fill(20, 1)), options), kFlow, 0},
           {"later fragment", IPv4(kUdp, Udp(50000, 4500, Fill(20, 1)), later_fragment), kFlow, 0},
           {"first fragment", IPv4(kUdp, Udp(50000, 4500, Fill(20, 1)), first_fragment), kFlow, 0},
           {"shorter than its headers", Truncated(UdpV4(true, 1), 26), kFlow, 0},
       }) {
    // A fresh compressor turns the first ordinary packet of a flow into a learning packet, which
    // changes its flags and byte 0. Unchanged flags and bytes therefore prove that the packet was
    // passed over.
    HeaderCompressor compressor;
    rtc::scoped_refptr<Packet> packet = PacketWith(c.ip, c.flags);
    packet->SetFlowId(c.flow_id);
    compressor.CompressPacket(packet.get());
    EXPECT_EQ(packet->GetFlags(), c.flags) << c.name;
    EXPECT_EQ(PayloadOf(*packet), c.ip) << c.name;
  }
}

TEST_F(HeaderCompressorTest, OptionsAndFragmentsStayWholeOnAnEstablishedFlow) {
  EstablishUdpFlow();
  IPv4Options options = V4Options(true, 0x1235);
  options.header_words = 6;
  IPv4Options fragment = V4Options(true, 0x1235);
  fragment.flags_fragment = 0x2000;
  // Cutting the usual 28 bytes would be wrong for the first packet: its IP header has 6 * 4 = 24
  // bytes, so the cut would fall in the middle of the UDP header.
  for (const Bytes& ip : {IPv4(kUdp, Udp(50000, 4500, Fill(100, 1)), options),
                          IPv4(kUdp, Udp(50000, 4500, Fill(100, 1)), fragment)}) {
    const Delivery d = Send(client_, server_, ip);
    EXPECT_EQ(d.wire_flags, 0u);
    EXPECT_EQ(d.delivered, ip);
  }
  EXPECT_EQ(Send(client_, server_, UdpV4(true, 0x1235)).wire_flags, kWithMarker) << "the flow itself compresses";
}

TEST_F(HeaderCompressorTest, TosChangeTurnsTheFlowBackToLearningPackets) {
  EstablishUdpFlow();
  ASSERT_EQ(Send(client_, server_, UdpV4(true, 0x1235)).result, HeaderCompressor::HEADERS_REBUILT);
  // The IPv4 marker does not carry the TOS value, so a server rebuilding from learned headers
  // would deliver 0 instead of 0x28. The client has to send its headers in full again, and it
  // keeps doing so for all three rounds.
  for (uint16_t id = 0x1236; id < 0x1239; ++id) {
    const Bytes marked = UdpV4(true, id, 100, 0x28);
    const Delivery d = Send(client_, server_, marked);
    EXPECT_EQ(d.wire_flags, kWithMarker);
    EXPECT_EQ(d.wire[0], 0x80) << "learning, and the reset cleared the feedback bit";
    EXPECT_EQ(d.delivered, marked);
    Send(server_, client_, UdpV4(false, id));  // the peer's packets change nothing
  }
}

TEST_F(HeaderCompressorTest, TcpEndIsSentAsALearningPacket) {
  auto tcp = [](bool fromClient, uint8_t flags, uint32_t seq) {
    return IPv4(kTcp, fromClient ? Tcp(50000, 443, seq, 1, flags, Fill(50, 1)) : Tcp(443, 50000, 1, seq, flags),
                V4Options(fromClient, static_cast<uint16_t>(seq)));
  };
  Send(client_, server_, tcp(true, 0x18, 1));
  Send(server_, client_, tcp(false, 0x10, 2));
  EXPECT_EQ(Send(client_, server_, tcp(true, 0x18, 2)).result, HeaderCompressor::HEADERS_REBUILT);
  const Bytes fin = tcp(true, 0x11, 3);
  const Delivery d = Send(client_, server_, fin);
  EXPECT_EQ(d.wire_flags, kWithMarker);
  EXPECT_EQ(d.wire.size(), fin.size());
  EXPECT_EQ(d.delivered, fin);
}

TEST_F(HeaderCompressorTest, RebuiltIdentificationsRiseByOneFromTheLearnedValue) {
  // Starts just below the 16-bit limit so that the count wraps: 0xFFFE, 0xFFFF, 0x0000.
  Send(client_, server_, UdpV4(true, 0xFFFE));
  Send(server_, client_, UdpV4(false, 1));
  // Whatever identification the sender used, the receiver counts on from the learned one.
  for (const auto& [sent, rebuilt] : std::vector<std::pair<uint16_t, uint16_t>>{{0x1111, 0xFFFF}, {0x2222, 0x0000}}) {
    const Delivery d = Send(client_, server_, UdpV4(true, sent));
    Bytes expected = UdpV4(true, sent);
    // Keeps the transport part as sent and puts a header with the rebuilt identification before
    // it. UdpV4(true, rebuilt) would not do, since the identification also seeds the data. The UDP
    // checksum does not cover the identification and stays valid.
    expected = IPv4(kUdp, Bytes(expected.begin() + 20, expected.end()), V4Options(true, rebuilt));
    EXPECT_EQ(d.delivered, expected);
    EXPECT_TRUE(IPv4HeaderChecksumValid(d.delivered));
  }
}

TEST_F(HeaderCompressorTest, OtherConnectionsUnderOneFlowKeyTravelWhole) {
  // DNS queries share one flow key whatever their source port.
  auto query = [](uint16_t port, uint16_t id) {
    return IPv4(kUdp, Udp(port, 53, Fill(40, static_cast<uint8_t>(id))), V4Options(true, id));
  };
  Send(client_, server_, query(51000, 1));
  Send(server_, client_, IPv4(kUdp, Udp(53, 51000, Fill(80, 9)), V4Options(false, 1)));
  Delivery d = Send(client_, server_, query(52000, 2));
  EXPECT_EQ(d.wire_flags, 0u) << "the server would rebuild it with port 51000";
  EXPECT_EQ(d.delivered, query(52000, 2));
  // The query sent whole in between has not moved the server's count: it learned 1, so it rebuilds
  // 2, just as sent.
  d = Send(client_, server_, query(51000, 2));
  EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
  EXPECT_EQ(d.delivered, query(51000, 2));

  // Two IPv6 hosts in one /32 with the same ports share a key too.
  HeaderCompressor client, server;
  IPv6Options a;
  a.traffic_class = 0;
  IPv6Options b = a;
  // Ports and the first 32 bits of the address match, so the key cannot tell the two hosts apart.
  // The compressor must compare more than the key before it removes headers, or the data would
  // arrive with the wrong destination.
  b.dst = "2001:db8:1::53";
  IPv6Options back = a;
  std::swap(back.src, back.dst);
  Send(client, server, IPv6(kUdp, Udp(40000, 443, Fill(30, 1)), a));
  Send(server, client, IPv6(kUdp, Udp(443, 40000, Fill(30, 2)), back));
  const Bytes other = IPv6(kUdp, Udp(40000, 443, Fill(30, 3)), b);
  d = Send(client, server, other);
  EXPECT_EQ(d.wire_flags, 0u);
  EXPECT_EQ(d.delivered, other);
  EXPECT_EQ(Send(client, server, IPv6(kUdp, Udp(40000, 443, Fill(30, 4)), a)).result,
            HeaderCompressor::HEADERS_REBUILT);
}

TEST_F(HeaderCompressorTest, LearningPacketRestoresItsOwnFamilyOverAStaleEntry) {
  EstablishUdpFlow();  // the server holds an IPv4 entry for flow 7
  // Without state this side starts with a learning packet, marker 0x0A. Its clear top bit says
  // IPv6 and the server must go by that: restoring byte 0 from its stored IPv4 entry would give
  // the packet a wrong version.
  HeaderCompressor reused;
  const Bytes v6 = TcpV6(true, 1);
  const Delivery d = Send(reused, server_, v6);
  EXPECT_EQ(d.result, HeaderCompressor::NOTHING_TO_REBUILD);
  EXPECT_EQ(d.delivered, v6);
}

TEST_F(HeaderCompressorTest, FlowIdleReturnsToLearningUntilThePeerConfirmsAgain) {
  EstablishUdpFlow();
  rtc::scoped_refptr<Packet> packet = PacketWith(UdpV4(true, 0x1235));
  packet->SetFlowId(kFlow);
  const uint64_t key = packet->GetPacketFlowIdUInt(false);
  // Takes the flow key, not the flow id. It undoes only the confirmation: the client still holds
  // the server's headers, hence marker 0xC0 below and not 0x80 as after a TOS change.
  client_.FlowIdle(key);
  Delivery d = Send(client_, server_, UdpV4(true, 0x1235));
  EXPECT_EQ(d.wire_flags, kWithMarker);
  EXPECT_EQ(d.wire[0], 0xC0) << "learning, still with the feedback bit";
  Send(server_, client_, UdpV4(false, 2));  // confirms, as compressed data
  // Arrives as 0x1235 because the server still counts from the first learned 0x1234; the learning
  // packet after the idle call repeated known headers and did not move the count.
  d = Send(client_, server_, UdpV4(true, 0x1235));
  EXPECT_EQ(d.wire_flags, kCompressed);
  EXPECT_EQ(d.result, HeaderCompressor::HEADERS_REBUILT);
  EXPECT_EQ(d.delivered, UdpV4(true, 0x1235));
}

TEST_F(HeaderCompressorTest, FlowExpiredForgetsByKeyOrEveryKeyOfTheFlowId) {
  auto out = [](uint16_t port) { return IPv4(kUdp, Udp(port, 4500, Fill(60, 1)), V4Options(true, 1)); };
  auto in = [](uint16_t port) { return IPv4(kUdp, Udp(4500, port, Fill(60, 2)), V4Options(false, 1)); };
  // The marker of the client's next packet on a connection.
  HeaderCompressor sink;
  // `sink` never answers, so a probe confirms nothing to the client. Byte 0 is a marker only while
  // the client still sends one, which holds here because the servers have answered with learning
  // packets; after compressed data from the peer it would be a payload byte.
  auto marker = [&](uint16_t port, uint16_t flow) { return Send(client_, sink, out(port), flow).wire.at(0); };

  // Connections 50000 (flow 7) and 50002 (flow 8) compress; connection 50001 shares flow 7
  // and the client holds its peer's headers, learned on flow 9.
  HeaderCompressor server7, server8, server9;
  Send(client_, server7, out(50000), 7);
  Send(server7, client_, in(50000), 7);
  Send(client_, server8, out(50002), 8);
  Send(server8, client_, in(50002), 8);
  Send(client_, server9, out(50001), 7);
  Send(server9, client_, in(50001), 9);
  ASSERT_EQ(marker(50000, 7), 0xE0);
  ASSERT_EQ(marker(50001, 7), 0xC0);
  ASSERT_EQ(marker(50002, 8), 0xE0);

  rtc::scoped_refptr<Packet> first = PacketWith(out(50000));
  // With a key only that connection is dropped, the peer's headers included: its marker falls from
  // 0xE0 to 0x80, not to 0xC0.
  client_.FlowExpired(7, first->GetPacketFlowIdUInt(false));
  EXPECT_EQ(marker(50000, 7), 0x80) << "forgotten: learned afresh";
  EXPECT_EQ(marker(50001, 7), 0xC0) << "the flow id's other key stays";

  client_.FlowExpired(7, 0);
  EXPECT_EQ(marker(50001, 7), 0x80) << "key 0: every key of the flow id";
  EXPECT_EQ(marker(50002, 8), 0xE0) << "other flow ids stay";

  // The flow id's received state goes too: the peer's compressed packets fail from then on.
  Send(client_, server8, out(50002), 8);
  ASSERT_EQ(Send(server8, client_, in(50002), 8).result, HeaderCompressor::HEADERS_REBUILT);
  client_.FlowExpired(8, 0);
  EXPECT_EQ(Send(server8, client_, in(50002), 8).result, HeaderCompressor::DECOMPRESS_FAILED);
}

TEST_F(HeaderCompressorTest, EstimatedOverheadByFamilyAndProtocol) {
  IPv4Options v4out = V4Options(true, 1);
  IPv6Options v6out;
  struct Case {
    Bytes ip;
    size_t overhead;
  };
  // The overhead is what compression removes: 20 or 40 bytes of IP header, plus 8 for UDP, 4 for
  // the TCP ports and nothing more for an ICMP echo.
  const std::vector<Case> cases = {
      {IPv4(kUdp, Udp(1000, 2000, Fill(40, 1)), v4out), 28},
      {IPv4(kTcp, Tcp(1000, 2000, 1, 1, 0x10, Fill(40, 1)), v4out), 24},
      {IPv4(kIcmp, Icmp(8, 0, 77, 1), v4out), 20},
      {IPv6(kUdp, Udp(1000, 2000, Fill(40, 1)), v6out), 48},
      {IPv6(kTcp, Tcp(1000, 2000, 1, 1, 0x10, Fill(40, 1)), v6out), 44},
      {IPv6(kIcmpv6, Icmp(128, 0, 77, 1), v6out), 40},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint16_t flow = static_cast<uint16_t>(100 + i);
    HeaderCompressor sender;
    ASSERT_EQ(Send(sender, server_, cases[i].ip, flow).result, HeaderCompressor::NOTHING_TO_REBUILD);
    // Ten arbitrary bytes are enough, since the estimate comes from the flags, the flow id and the
    // stored headers, not from the payload.
    rtc::scoped_refptr<Packet> compressed = PacketWith(Bytes(10, 1), kCompressed);
    compressed->SetFlowId(flow);
    EXPECT_EQ(server_.EstimatedDecompressedOverhead(compressed.get()), cases[i].overhead) << i;
    compressed->SetFlags(0);
    EXPECT_EQ(server_.EstimatedDecompressedOverhead(compressed.get()), 0u) << "not compressed";
  }
  rtc::scoped_refptr<Packet> unknown = PacketWith(Bytes(10, 1), kCompressed);
  unknown->SetFlowId(999);
  EXPECT_EQ(server_.EstimatedDecompressedOverhead(unknown.get()), 0u);

  server_.Reset();
  // Flow 100 gave 28 before the reset, so 0 now comes from the cleared state and not from an
  // unknown id.
  unknown->SetFlowId(100);
  EXPECT_EQ(server_.EstimatedDecompressedOverhead(unknown.get()), 0u) << "Reset forgets every flow";
}

TEST_F(HeaderCompressorTest, BatchReportsFailedFlowsOnceThenAfterAPauseOfTheThreshold) {
  rtc::ScopedFakeClock clock;
  std::vector<uint16_t> reported;
  auto failing = [](uint16_t flow) {
    rtc::scoped_refptr<Packet> packet = PacketWith(Fill(50, 3), kCompressed);
    packet->SetFlowId(flow);
    return packet;
  };
  auto batch = [&](std::initializer_list<uint16_t> flows) {
    HeaderCompressor::PacketBatch packets;
    for (uint16_t flow : flows) packets.push_back(failing(flow));
    server_.DecompressPackets(packets, [&](uint16_t flow) { reported.push_back(flow); });
    return packets;
  };

  LogCapture log(rtc::LS_ERROR);
  rtc::scoped_refptr<Packet> plain = PacketWith(UdpV4(false, 1));
  // 9 comes before 3 and fails twice, so the expected list shows both the sorting and the merging
  // of duplicates.
  HeaderCompressor::PacketBatch packets{failing(9), failing(9), failing(3), plain};
  server_.DecompressPackets(packets, [&](uint16_t flow) { reported.push_back(flow); });
  EXPECT_EQ(reported, (std::vector<uint16_t>{3, 9})) << "once per flow, in ascending order";
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i]->GetPayloadLength(), 0u) << "dropped";
  EXPECT_EQ(PayloadOf(*plain), UdpV4(false, 1)) << "a plain packet passes";
  EXPECT_TRUE(log.Contains("packet with flow number 9 has no message and is not saved"));

  reported.clear();
  clock.AdvanceTimeMillis(1000);
  batch({9});
  // The pause counts from the latest failure, not from the last report: this failure comes 3999 ms
  // after the report but only 2999 ms after the failure before it, and stays silent.
  clock.AdvanceTimeMillis(2999);
  batch({9});
  EXPECT_TRUE(reported.empty()) << "failures keep coming: no new request";
  clock.AdvanceTimeMillis(3000);
  batch({9});
  EXPECT_EQ(reported, (std::vector<uint16_t>{9})) << "3000 ms without failures of the flow";
}

TEST_F(HeaderCompressorTest, PruneTaskForgetsQuietFlowsAndDiesWithTheCompressor) {
  rtc::ScopedFakeClock clock;
  // The prune task is posted to the current thread, which therefore needs a message queue. Under
  // the fake clock, ProcessMessages(0) runs what is due at that moment without waiting.
  rtc::AutoThread thread;
  LogCapture log(rtc::LS_INFO);
  std::vector<uint16_t> reported;
  auto fail = [&](HeaderCompressor& compressor, uint16_t flow) {
    HeaderCompressor::PacketBatch packets{PacketWith(Fill(20, 1), kCompressed)};
    packets.front()->SetFlowId(flow);
    compressor.DecompressPackets(packets, [&](uint16_t id) { reported.push_back(id); });
  };
  {
    HeaderCompressor compressor;
    fail(compressor, 9);
    // The entry made at 0 ms is exactly 3000 ms old when the first task runs, so it stays and a
    // second task follows. At 6000 ms it is over the limit and goes; nothing more is posted until
    // the failure at 6001 ms.
    clock.AdvanceTimeMillis(3000);
    thread.ProcessMessages(0);
    EXPECT_EQ(log.Count("1 aging flows left"), 1) << "3000 ms old is not older than the threshold";
    clock.AdvanceTimeMillis(3000);
    thread.ProcessMessages(0);
    EXPECT_EQ(log.Count("aging flows left"), 1) << "pruned, no further task";
    clock.AdvanceTimeMillis(1);
    fail(compressor, 9);
    EXPECT_EQ(reported, (std::vector<uint16_t>{9, 9}));
  }
  // The compressor is gone with its third task pending: it must not run.
  clock.AdvanceTimeMillis(3000);
  // At 9001 ms the task of the last failure would be due; if it still ran, it would use a
  // destroyed object.
  thread.ProcessMessages(0);
  EXPECT_EQ(log.Count("aging flows left"), 1);
}

TEST_F(HeaderCompressorTest, MalformedAndUnknownPacketsAreRefusedWithTheirLogLine) {
  auto learning = [](Bytes ip) {
    ip[0] = 0x80;
    return ip;
  };
  Bytes v6_short = Fill(30, 1);
  // Marks an IPv6 learning packet; its 30 bytes are fewer than the 40 of an IPv6 header.
  v6_short[0] = 0x00;
  Bytes icmpv6 = IPv6(kIcmpv6, Icmp(1, 0, 0, 0));  // not an echo: no flow key
  icmpv6[0] = 0x00;
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t flags;
    uint16_t flow_id;
    int result;
    const char* log;
    bool dropped;
  };
  // 0xA0 and 0x20 announce IPv4 and IPv6 compressed data, which a compressor without stored
  // headers cannot rebuild. A TCP learning packet needs 20 + 20 = 40 bytes, although compression
  // removes only the ports from its TCP header. Failures empty the packet, while the last two
  // cases, NOTHING_STORED, keep their payload.
  for (const Case& c : std::vector<Case>{
           {"marker without payload", {}, kWithMarker, kFlow, HeaderCompressor::DECOMPRESS_FAILED,
            "Compressed packet payload too small for embedded feedback in DecompressPacketWithoutAgingFlows (0 bytes)",
            true},
           {"compressed, unknown flow", Fill(30, 1), kCompressed, kFlow, HeaderCompressor::DECOMPRESS_FAILED,
            "packet with flow number 7 has no message and is not saved", true},
           {"IPv4 learning under 20 bytes", learning(Fill(11, 1)), kWithMarker, kFlow,
            HeaderCompressor::DECOMPRESS_FAILED, "Compressed packet payload too small for IPv4 header, flow 7, length 11",
            true},
           {"IPv4 UDP learning under 28 bytes", learning(Truncated(UdpV4(false, 1), 25)), kWithMarker, kFlow,
            HeaderCompressor::DECOMPRESS_FAILED,
            "Compressed packet payload too small for IPv4 UDP header, flow 7, length 25", true},
           {"IPv4 TCP learning under 40 bytes",
            learning(Truncated(IPv4(kTcp, Tcp(443, 50000, 1, 1, 0x10), V4Options(false, 1)), 30)), kWithMarker, kFlow,
            HeaderCompressor::DECOMPRESS_FAILED,
            "Compressed packet payload too small for IPv4 TCP header, flow 7, length 30", true},
           {"IPv4 compressed data, unknown flow", Bytes{0xA0, 1, 2, 3}, kWithMarker, kFlow,
            HeaderCompressor::DECOMPRESS_FAILED, "could not save header values for compressed packet with flow number 7",
            true},
           {"IPv6 learning under 40 bytes", v6_short, kWithMarker, kFlow, HeaderCompressor::DECOMPRESS_FAILED,
            "could not save initial header values for packet", true},
           {"IPv6 compressed data, unknown flow", Bytes{0x20, 1, 2, 3}, kWithMarker, kFlow,
            HeaderCompressor::DECOMPRESS_FAILED, "could not save initial header values for packet", true},
           {"IPv6 learning without flow key", icmpv6, kWithMarker, kFlow, HeaderCompressor::NOTHING_STORED,
            "decompressor will not save initial values for packet with flow id 0", false},
           {"flow id 0", learning(UdpV4(false, 1)), kWithMarker, 0, HeaderCompressor::NOTHING_STORED,
            "Not decompressing packet with flow number 0", false},
       }) {
    HeaderCompressor compressor;
    LogCapture log(rtc::LS_ERROR);
    rtc::scoped_refptr<Packet> packet = Tunnel(c.payload, c.flags, c.flow_id);
    EXPECT_EQ(compressor.DecompressPacketWithoutAgingFlows(packet.get()), c.result) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
    EXPECT_EQ(packet->GetPayloadLength() == 0, c.dropped) << c.name;
  }
}

TEST_F(HeaderCompressorTest, TcpEndOfAnUnknownFlowIsRestoredButNotLearned) {
  const Bytes rst = IPv4(kTcp, Tcp(443, 50000, 1, 1, 0x04), V4Options(false, 1));
  Bytes wire = rst;
  // Stands in for a learning packet from the server; the decompressor has to put version and
  // header length back into this byte to match `rst`.
  wire[0] = 0x80;
  rtc::scoped_refptr<Packet> packet = PacketWith(wire, kWithMarker);
  packet->SetFlowId(kFlow);
  EXPECT_EQ(client_.DecompressPacketWithoutAgingFlows(packet.get()), HeaderCompressor::TCP_END_NOT_STORED);
  EXPECT_EQ(packet->GetFlags(), 0u);
  EXPECT_EQ(PayloadOf(*packet), rst);
  // The estimate is 0 for packets that are not compressed, so the flag is set again. A learned
  // IPv4 TCP flow would give 24.
  packet->SetFlags(kCompressed);
  EXPECT_EQ(client_.EstimatedDecompressedOverhead(packet.get()), 0u) << "nothing stored";
}

TEST_F(HeaderCompressorTest, EmptyMarkedPacketOfAKnownFlowIsDropped) {
  EstablishUdpFlow();
  Send(client_, server_, TcpV6(true, 1), 8);
  // Without byte 0 no marker can tell the family, so the refusal and its log text follow the
  // stored entry: IPv4 for flow 7, IPv6 for flow 8.
  for (const auto& [flow, text] : std::vector<std::pair<uint16_t, std::string>>{
           {kFlow, "Compressed packet payload too small for embedded feedback (0 bytes, need 1)"},
           {8, "Compressed IPv6 packet payload too small for feedback (0 bytes)"}}) {
    LogCapture log(rtc::LS_ERROR);
    rtc::scoped_refptr<Packet> packet = Tunnel({}, kWithMarker, flow);
    EXPECT_EQ(server_.DecompressPacketWithoutAgingFlows(packet.get()), HeaderCompressor::DECOMPRESS_FAILED);
    EXPECT_TRUE(log.Contains(text)) << text;
  }
}

TEST_F(HeaderCompressorTest, RebuildThatWouldOverflowItsBufferIsDropped) {
  EstablishUdpFlow();
  // 270 bytes of data grow by 28 bytes: more than a 300-byte packet's 280-byte payload.
  rtc::scoped_refptr<Packet> packet(new Packet(300));
  const Bytes data = Fill(270, 5);
  std::memcpy(packet->GetPacketPayload(), data.data(), data.size());
  packet->SetPayloadLength(data.size());
  packet->SetFlags(kCompressed);
  packet->SetFlowId(kFlow);
  LogCapture log(rtc::LS_ERROR);
  // `client_` holds the server's headers for flow 7, so only the size, 298 against 280 bytes,
  // stops the rebuild.
  EXPECT_EQ(client_.DecompressPacketWithoutAgingFlows(packet.get()), HeaderCompressor::DECOMPRESS_FAILED);
  EXPECT_EQ(packet->GetPayloadLength(), 0u);
  EXPECT_TRUE(log.Contains("Decompressed packet of 298 bytes does not fit, flow 7"));
}

// Bytes from the network: random wire forms against learned flows of every kind, each in a
// buffer barely larger than it, so that the sanitizers catch any access outside.
TEST_F(HeaderCompressorTest, RandomWireBytesNeverCrash) {
  const std::vector<Bytes> seeds = {UdpV4(true, 1), UdpV4(false, 1), TcpV6(true, 1), TcpV6(false, 1),
                                    IPv4(kIcmp, Icmp(8, 0, 1, 1), V4Options(true, 1)),
                                    IPv6(kUdp, Udp(1, 2, Fill(10, 1)))};
  // Flows 1 to 6 get one seed each, the same bytes in both directions. The rounds below draw ids
  // from 0 to 7, so they also hit id 0, which is never compressed, and id 7, which is not set up
  // here.
  for (size_t i = 0; i < seeds.size(); ++i) {
    Send(client_, server_, seeds[i], static_cast<uint16_t>(1 + i));
    Send(server_, client_, seeds[i], static_cast<uint16_t>(1 + i));
  }
  // The fixed seed draws the same sequence in each run, so a failing round can be repeated.
  std::mt19937 random(20260101);
  const uint32_t flag_choices[] = {0, kCompressed, kWithMarker, Packet::COMPRESSION_MARKER_PACKET};
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    for (int n = random() % 6; n > 0; --n) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // Cuts to any length from 0 to the full size. This has to follow the byte changes, whose
    // modulo needs a non-empty vector.
    bytes.resize(random() % (bytes.size() + 1));
    if (random() % 4 == 0) bytes.insert(bytes.begin(), static_cast<uint8_t>(random()));
    // With 0 to 63 spare bytes, a rebuild that adds 20 to 48 bytes fits in some rounds and not in
    // others.
    rtc::scoped_refptr<Packet> packet(new Packet(Packet::HEADER_LENGTH + bytes.size() + random() % 64));
    if (!bytes.empty()) std::memcpy(packet->GetPacketPayload(), bytes.data(), bytes.size());
    packet->SetPayloadLength(bytes.size());
    packet->SetFlags(flag_choices[random() % 4]);
    packet->SetFlowId(static_cast<uint16_t>(random() % 8));
    HeaderCompressor& side = random() % 2 ? client_ : server_;
    if (random() % 3 == 0) {
      side.CompressPacket(packet.get());
    } else {
      const int result = side.DecompressPacketWithoutAgingFlows(packet.get());
      ASSERT_GE(result, 0);
      ASSERT_LE(result, 4);
      ASSERT_LE(packet->GetLength(), packet->GetMaxLength());
    }
    // In rounds 0, 5000, 10000 and 15000 the client forgets one random flow id and the server
    // everything, so one side may know a flow that the other has dropped.
    if (round % 5000 == 0) {
      client_.FlowExpired(static_cast<uint16_t>(random() % 8), 0);
      server_.Reset();
    }
  }
}

TEST_F(HeaderCompressorTest, SteadyStateAllocatesNothing) {
  EstablishUdpFlow();
  // One compressed packet each way brings the client to the stage without a marker, where the
  // measured cycles stay.
  Send(client_, server_, UdpV4(true, 0x1235));
  Send(server_, client_, UdpV4(false, 0x0101));

  // One packet and one batch reused, as the optimizer's queues are.
  rtc::scoped_refptr<Packet> packet(new Packet(2048));
  HeaderCompressor::PacketBatch batch{packet};
  const Bytes ip = UdpV4(true, 0x1236);
  int failures = 0;
  auto cycle = [&] {
    // Compression and decompression both change the packet in place, so data, length, flags and
    // flow id are set anew each time. `batch` refers to the same packet and needs no refill.
    std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
    packet->SetPayloadLength(ip.size());
    packet->SetFlags(0);
    packet->SetFlowId(kFlow);
    client_.CompressPacket(packet.get());
    server_.DecompressPackets(batch, [&](uint16_t) { ++failures; });
  };
  // A first cycle outside the measurement absorbs one-time allocations.
  cycle();
  ASSERT_EQ(packet->GetFlags(), 0u);
  const int64_t before = ThreadAllocationCount();
  for (int i = 0; i < 1000; ++i) cycle();
  EXPECT_EQ(ThreadAllocationCount() - before, 0);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace brevanto
