// Malformed trailers, aggregates and backpressure bodies as they may arrive from the network:
// every reader and writer stays inside the packet. Each payload sits in a packet whose
// capacity ends where the payload ends, so that the address sanitizer catches any access past
// it.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "net/base/synthetic_packets.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

rtc::scoped_refptr<Packet> ExactPacket(const Bytes& payload, uint32_t flags) {
  rtc::scoped_refptr<Packet> packet(new Packet(payload.size() + Packet::HEADER_LENGTH));
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  return packet;
}

// Well-formed payloads of every kind, which the rounds then mutate and cut.
std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  const Bytes tcp = IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x18, Bytes(30, 5)));
  {
    rtc::scoped_refptr<Packet> p = ExactPacket(tcp, 0);
    rtc::scoped_refptr<Packet> big(new Packet(600));
    big->CopyFrom(*p);
    big->ApplySequenceLists({{1, 2}, {3, 4}}, {{1, {5, 6, 7}}, {9, {8}}}, 0);
    seeds.push_back(PayloadOf(*big));
    big->RemoveSequenceList();
    big->AggregatePacket(*p);
    big->AggregatePacket(*ExactPacket(IPv4(kUdp, Udp(1, 2, {3})), 0));
    seeds.push_back(PayloadOf(*big));
    big->AddConnectionSequenceGroup(4, {1, 2}, 0);
    seeds.push_back(PayloadOf(*big));
    big->SetBackpressurePayload(1, 7, {1, 2, 3}, {4, 5});
    seeds.push_back(PayloadOf(*big));
  }
  seeds.push_back(tcp);
  seeds.push_back({0, 0, 0, 4});
  seeds.push_back({});
  return seeds;
}

TEST(PacketTrailerFuzzTest, MutatedTrailersAndAggregatesNeverReachPastThePacket) {
  const std::vector<Bytes> seeds = Seeds();
  const uint32_t flag_choices[] = {Packet::SEQUENCE_LIST_PACKET,
                                   Packet::SEQUENCE_LIST_PACKET | Packet::AGGREGATED_PACKET,
                                   Packet::AGGREGATED_PACKET,
                                   Packet::SEQUENCE_LIST_PACKET | Packet::FRAGMENT_PACKET,
                                   Packet::AGGREGATED_PACKET | Packet::FRAGMENT_PACKET,
                                   Packet::MESSAGING_PACKET,
                                   Packet::SEQUENCE_LIST_PACKET | Packet::RETRANSMIT_PACKET,
                                   0};
  std::mt19937 random(20260214);
  uint64_t sink = 0;
  std::vector<PacketOffset> offsets;

  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    if (!bytes.empty()) {
      for (int n = random() % 5; n > 0; --n) {
        // The trailer's fields sit at the end, the parts' lengths at the start.
        const size_t at = random() % 2 ? bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 24)
                                       : random() % bytes.size();
        bytes[at] = static_cast<uint8_t>(random() % 3 ? random() : random() % 8);
      }
    }
    if (random() % 3 == 0) bytes.resize(random() % (bytes.size() + 1));
    const uint32_t flags = flag_choices[random() % 8];

    // Readers on the received packet.
    rtc::scoped_refptr<Packet> packet = ExactPacket(bytes, flags);
    Packet::FlowSequenceList flows;
    Packet::ConnectionSequenceGroups groups;
    packet->GetFlowSequenceList(flows);
    packet->GetConnectionSequenceGroups(groups);
    sink += flows.size() + groups.size() + packet->GetSequenceListLength() + packet->GetPreEncryptLength() +
            packet->GetMaxAvailableSequenceListBytes(random() % 64) +
            packet->GetMaxAvailableConnectionGroupSnCount(random() % 64) + packet->IsMtuDetectionPacket();
    uint8_t full_set;
    uint16_t counter;
    std::vector<uint16_t> first, second;
    sink += packet->GetBackpressurePayload(full_set, counter, first, second) + first.size() + second.size();
    PacketSequenceInfo* info = packet->GetPacketSequenceInfo(static_cast<uint8_t>(random()), random() % 2);
    info->AddRef();
    sink += info->length_without_trailer + info->GetRemovedPacketInfo().length;
    info->Release();
    rtc::scoped_refptr<Packet> copy = CopyPacket(*packet);
    sink += copy->GetLength();
    packet->CachePacketDataFields(random() % 2 ? "10.202.0.2" : "");
    sink += packet->IsSpeedtestPacket() + packet->IsVerbosePacket() + packet->AllowAggregationForFlow() +
            packet->AllowCompressionForFlow();

    // The receive path: check, strip, unpack.
    rtc::scoped_refptr<Packet> received = ExactPacket(bytes, flags);
    if (received->ValidateSequenceList()) received->RemoveSequenceList();
    received->GetAggregatedPacketOffsets(offsets);
    for (const PacketOffset& offset : offsets) {
      rtc::scoped_refptr<Packet> part(new Packet(offset.length + Packet::HEADER_LENGTH));
      sink += received->DeaggregatePacket(part.get(), offset) + part->GetPayloadLength();
    }
    sink += received->DeaggregatePacket(received.get(), {random() % 64, random() % 64});

    // Writers on a packet with a little room to spare, with and without a limit.
    rtc::scoped_refptr<Packet> sent(new Packet(bytes.size() + Packet::HEADER_LENGTH + random() % 40));
    sent->CopyFrom(*packet);
    const size_t limit = random() % 2 ? 0 : random() % (bytes.size() + 40);
    switch (random() % 5) {
      case 0:
        sink += sent->ApplySequenceLists({{1, 1}, {static_cast<uint16_t>(random()), 2}}, {{3, {4, 5}}}, limit);
        break;
      case 1:
        sink += sent->AddFlowSequenceList({{static_cast<uint16_t>(random() % 4), 9}}, limit);
        break;
      case 2:
        sink += sent->AddConnectionSequenceGroup(static_cast<uint8_t>(random() % 8), {1, 2, 3}, limit);
        break;
      case 3:
        sink += sent->AddConnectionSequenceGroups({{1, {7}}, {static_cast<uint8_t>(random()), {8, 9}}}, limit);
        break;
      default:
        sink += sent->AggregatePacket(*packet);
        break;
    }
    sink += sent->ValidateSequenceList();
    sent->RemoveSequenceList();
    sink += sent->SetBackpressurePayload(0, 1, first, second);
  }
  EXPECT_NE(sink, 0u);
}

}  // namespace
}  // namespace brevanto
