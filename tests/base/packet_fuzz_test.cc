// Malformed and truncated inner packets: every parser and rewriter stays inside the packet.
// Each input is copied into a buffer of exactly its size, so that the address sanitizer
// catches any read or write past its end.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/packet.h"
#include "net/base/dscprules.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

// Well-formed starting packets, chosen to lead the mutations into different branches: IPv4
// options, DNS, a first fragment, ICMP, a long IPv6 extension chain and ESP. Random bytes alone
// would seldom get past the version and length checks.
std::vector<Bytes> Seeds() {
  IPv4Options options;
  options.header_words = 7;
  IPv4Options fragment;
  fragment.flags_fragment = 0x2000;
  Bytes chain;
  for (uint8_t type : {0, 43, 51, 44, 60}) {
    // Links the headers as 0, 43, 51, 44, 60 and finally 6 for TCP. Each header names its
    // successor, so this order has to match the loop's list.
    const uint8_t next = type == 60 ? 6 : (type == 0 ? 43 : type == 43 ? 51 : type == 51 ? 44 : 60);
    // A fragment header has a fixed size of 8 bytes, so its length byte stays 0.
    Bytes e = Extension(type, next, type == 44 ? 0 : 1);
    chain.insert(chain.end(), e.begin(), e.end());
  }
  return {
      IPv4(kTcp, Tcp(50000, 443, 1, 2, 0x18, Bytes(40, 0x33), 8), options),
      IPv4(kUdp, Udp(51000, 53, {0xAB, 0xCD, 1, 0, 0, 1, 0, 0})),
      IPv4(kUdp, Udp(9000, 9001, {0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x61, 0xA8})),
      IPv4(kIcmp, Icmp(8, 0, 0x1234, 1)),
      IPv4(kUdp, Udp(1, 2, Bytes(30, 1)), fragment),
      IPv6(0, chain, 6, Tcp(50000, 443, 1, 2, 0x10, Bytes(10, 7))),
      IPv6(44, Extension(44, 17), 17, Udp(40000, 53, {0x12, 0x34, 1, 0})),
      IPv6(kIcmpv6, Icmp(128, 0, 5, 5)),
      IPv6(50, Bytes(24, 0x55), 0, Bytes()),
  };
}

TEST(PacketFuzzTest, MutatedAndTruncatedPacketsNeverReadPastTheirEnd) {
  const std::vector<Bytes> seeds = Seeds();
  // Three of the six entries are 0, so about half of the rounds use a plain IP packet and the rest
  // take the branches for flagged payloads.
  const uint32_t flag_choices[] = {0, 0, 0, Packet::AGGREGATED_PACKET, Packet::COMPRESSED_PACKET,
                                   Packet::MESSAGING_PACKET};
  rtc::IPAddress v4, v6;
  rtc::IPFromString("192.0.2.1", &v4);
  rtc::IPFromString("2001:db8::1", &v6);
  // The fixed seed makes a failing round come back on the next run. Adding or removing a random()
  // call shifts all the inputs after it.
  std::mt19937 random(20260101);
  // Collects the results so that the calls have a visible use and are not optimized away.
  uint64_t sink = 0;

  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    // Changes zero to four bytes. This comes before the cut, while the seed is still non-empty, so
    // the modulo by its size is never a modulo by zero.
    for (int n = random() % 5; n > 0; --n) {
      // Mostly header bytes, where the parsers look.
      const size_t at = random() % 2 ? random() % std::min<size_t>(bytes.size(), 80) : random() % bytes.size();
      bytes[at] = static_cast<uint8_t>(random());
    }
    // About two thirds of the rounds cut the packet to a length from 0 up to its full size; the
    // others keep it whole.
    bytes.resize(random() % 3 ? random() % (bytes.size() + 1) : bytes.size());
    const size_t length = bytes.size();

    // Raw-buffer forms on a heap buffer of exactly `length` bytes.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
    std::memcpy(exact.get(), bytes.data(), length);
    // An empty input is passed as a null pointer, so a parser must look at the length before it
    // reads.
    const uint8_t* data = length ? exact.get() : nullptr;
    sink += Packet::SourcePort(data, length) + Packet::DestinationPort(data, length) + Packet::GetIPLength(data, length) +
            Packet::TcpFlags(data, length) + Packet::TcpSeqNum(data, length) + Packet::DnsId(data, length) +
            Packet::SrtRetransmitBit(data, length) + Packet::SrtControlType(data, length) +
            Packet::SrtAckRtt(data, length) + Packet::GetSrcStr(data, length).size() +
            Packet::DestinationAddress(data, length).port() + getIPv6Protocol(data, length) +
            getIPv6ExtensionLength(data, length);
    // The call changes its length argument, so it gets a copy and `length` stays valid for the
    // calls below.
    size_t rest = length;
    if (skipIpAndProtocolHeaders(data, rest)) sink += rest;
    DscpRules rules;
    sink += convertDataToDscpRules(data, length, rules) + getDscpRuleEndOffset(data, length) + rules.size();
    // Runs last on this buffer because it writes to it. The packet below is filled from `bytes`
    // and still has the mutated checksums.
    sink += packetfiltering::RecalculateAllChecksums(exact.get(), length);

    // Members on a packet whose buffer ends where its payload ends.
    const uint32_t flags = flag_choices[random() % 6];
    // The capacity includes the header, so the payload ends exactly where the allocation does.
    rtc::scoped_refptr<Packet> packet(new Packet(length + Packet::HEADER_LENGTH));
    std::memcpy(packet->GetPacketPayload(), bytes.data(), length);
    packet->SetPayloadLength(length);
    packet->SetFlags(flags);
    sink += packet->GetIPProtocol() + packet->IsDns() + packet->GetTcpFlags() + packet->IsTcpAck() +
            packet->GetDscp() + packet->GetSrtControlType() + packet->GetSrtAckRtt() + packet->IPLengthMatchesPayload() +
            packet->GetDestStr().size() + packet->GetPacketFlowIdUInt(random() % 2);
    packet->CacheSrtHeaderInfo();
    packet->CacheDscpFromPacketData();
    // Setting the priority bit by itself also classifies the packet, which parses the payload once
    // more.
    packet->SetFlag(Packet::PRIORITY_PACKET, true);
    packet->PrintIPHeader();
    packetfiltering::PacketInformation info(packet.get(), 1, random() % 2);
    sink += info.family + info.getTrackingKey().protocol;

    rtc::scoped_refptr<Packet> reply;
    if (packetfiltering::GenerateICMPUnreachableForPacket(packet.get(), reply)) sink += reply->GetPayloadLength();
    // One rewriter per round, so that each starts from the mutated input and not from another's
    // output. The address family is random too, which covers a mismatch with the packet.
    switch (random() % 5) {
      case 0:
        packet->SetSourceAddress(rtc::SocketAddress(random() % 2 ? v4 : v6, 4000));
        break;
      case 1:
        packet->SetDestinationIp(random() % 2 ? v4 : v6);
        break;
      case 2:
        packet->SetDscp(static_cast<uint8_t>(random() % 64));
        break;
      case 3:
        sink += packetfiltering::PacketToTcpRst(packet.get());
        break;
      default:
        sink += packetfiltering::PacketToDnsDecline(packet.get(), random() % 2);
        break;
    }
  }
  EXPECT_NE(sink, 0u);
}

}  // namespace
}  // namespace brevanto
