#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

std::unique_ptr<Packet> MakePacket(const Bytes& payload, size_t capacity = 2048, uint32_t flags = 0) {
  auto packet = std::make_unique<Packet>(capacity);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  return packet;
}

Bytes Filled(size_t n, uint8_t value) { return Bytes(n, value); }

using Parts = std::vector<std::pair<size_t, size_t>>;

Parts AsParts(const std::vector<PacketOffset>& offsets) {
  Parts parts;
  for (const PacketOffset& o : offsets) parts.emplace_back(o.offset, o.length);
  return parts;
}

TEST(PacketAggregationTest, TwoPacketsMakeTheAggregateWireForm) {
  auto first = MakePacket(Filled(100, 0xA1));
  auto second = MakePacket(Filled(60, 0xB2));
  first->SetFlowId(12);
  first->SetFlowSequenceNumber(34);
  ASSERT_TRUE(first->AggregatePacket(*second));

  const Bytes payload = PayloadOf(*first);
  ASSERT_EQ(payload.size(), 164u);
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(payload[1], 0x64);
  EXPECT_EQ(Bytes(payload.begin() + 2, payload.begin() + 102), Filled(100, 0xA1));
  EXPECT_EQ(payload[102], 0x00);
  EXPECT_EQ(payload[103], 0x3C);
  EXPECT_EQ(Bytes(payload.begin() + 104, payload.end()), Filled(60, 0xB2));
  EXPECT_TRUE(first->GetFlag(Packet::AGGREGATED_PACKET));
  EXPECT_EQ(first->GetFlowId(), 12) << "the first packet's header stays";
  EXPECT_EQ(first->GetFlowSequenceNumber(), 34);
  EXPECT_EQ(PayloadOf(*second), Filled(60, 0xB2)) << "the other packet is not changed";

  EXPECT_EQ(AsParts(first->GetAggregatedPacketOffsets()), (Parts{{2, 100}, {104, 60}}));
}

TEST(PacketAggregationTest, APartIsAddedOnlyWhenItFits) {
  struct Case {
    size_t first, second;
    bool fits;
  };
  // A maximum payload of 1400: the first join costs two length fields.
  for (const Case& c : std::vector<Case>{{700, 697, false}, {700, 696, true}}) {
    auto first = MakePacket(Filled(c.first, 1), 1420);
    auto second = MakePacket(Filled(c.second, 2));
    EXPECT_EQ(first->AggregatePacket(*second), c.fits) << c.second;
    EXPECT_EQ(first->GetPayloadLength(), c.fits ? 1400u : c.first) << "a refused part changes nothing";
    EXPECT_EQ(first->GetFlag(Packet::AGGREGATED_PACKET), c.fits);
  }
  // A third part counts only its own length field: 2 + 700 + 2 + 600 + 2 + 94 = 1400.
  auto aggregate = MakePacket(Filled(700, 1), 1420);
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(600, 2))));
  EXPECT_FALSE(aggregate->AggregatePacket(*MakePacket(Filled(95, 3))));
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(94, 3))));
  EXPECT_EQ(aggregate->GetPayloadLength(), 1400u);
  EXPECT_EQ(AsParts(aggregate->GetAggregatedPacketOffsets()), (Parts{{2, 700}, {704, 600}, {1306, 94}}));
}

TEST(PacketAggregationTest, MessagesAndEmptyPartsAreNeverAggregated) {
  auto message = MakePacket(Filled(26, 1), 300, Packet::MESSAGING_PACKET);
  EXPECT_FALSE(message->AggregatePacket(*MakePacket(Filled(10, 2))));
  EXPECT_EQ(message->GetPayloadLength(), 26u);

  // An empty part would make the receiver drop the whole aggregate as malformed.
  auto data = MakePacket(Filled(10, 1));
  EXPECT_FALSE(data->AggregatePacket(*MakePacket({})));
  EXPECT_FALSE(MakePacket({})->AggregatePacket(*data));
  EXPECT_FALSE(data->AggregatePacket(*data));
  EXPECT_FALSE(data->GetFlag(Packet::AGGREGATED_PACKET));
}

TEST(PacketAggregationTest, TheTrailerIsNoPart) {
  auto aggregate = MakePacket(Filled(30, 1));
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(20, 2))));
  ASSERT_TRUE(aggregate->AddFlowSequenceList({{1, 1}, {2, 2}}, 0));
  ASSERT_EQ(aggregate->GetSequenceListLength(), 12);
  EXPECT_EQ(AsParts(aggregate->GetAggregatedPacketOffsets()), (Parts{{2, 30}, {34, 20}}));
}

TEST(PacketAggregationTest, MalformedAggregatesAreEmptiedAndStrayBytesIgnored) {
  struct Case {
    Bytes payload;
    Parts parts;
    const char* log;  // nullptr: well-formed
  };
  for (const Case& c : std::vector<Case>{
           {{0, 2, 7, 7, 0, 9, 1}, {}, "Got bad packet len 9, offset 4, payload_length 7"},
           {{0, 0, 7}, {}, "Got bad packet len 0, offset 0, payload_length 3"},
           {{0, 2, 7, 7, 0, 1, 8, 5}, {{2, 2}, {6, 1}}, nullptr},
           {{0, 1}, {}, "Got bad packet len 1, offset 0, payload_length 2"},
           {{0}, {}, nullptr}}) {
    LogCapture log(rtc::LS_ERROR);
    auto packet = MakePacket(c.payload, 300, Packet::AGGREGATED_PACKET);
    std::vector<PacketOffset> offsets{{99, 99}};
    packet->GetAggregatedPacketOffsets(offsets);
    EXPECT_EQ(AsParts(offsets), c.parts) << c.payload.size();
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
      EXPECT_EQ(packet->GetLength(), 0u);
      EXPECT_EQ(packet->GetPayloadLength(), 0u);
    } else {
      EXPECT_EQ(log.Lines().size(), 0u);
      EXPECT_EQ(packet->GetPayloadLength(), c.payload.size());
    }
  }
  // Neither a plain packet nor a fragment lists parts.
  EXPECT_TRUE(MakePacket({0, 1, 5})->GetAggregatedPacketOffsets().empty());
  EXPECT_TRUE(MakePacket({0, 1, 5}, 300, Packet::AGGREGATED_PACKET | Packet::FRAGMENT_PACKET)
                  ->GetAggregatedPacketOffsets()
                  .empty());
}

TEST(PacketAggregationTest, LargestUnaggregatedPayloadFollowsTheParts) {
  auto aggregate = MakePacket(Filled(100, 1));
  EXPECT_EQ(aggregate->GetMaxNonAggrPayloadLength(), 100u);
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(60, 2))));
  EXPECT_EQ(aggregate->GetMaxNonAggrPayloadLength(), 102u) << "the first part with its length field";
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(120, 3))));
  EXPECT_EQ(aggregate->GetMaxNonAggrPayloadLength(), 120u);
}

TEST(PacketAggregationTest, OriginalPayloadLengthsAddUp) {
  auto aggregate = MakePacket(Filled(50, 1));
  aggregate->SetOriginalPayloadLength(50);
  auto other = MakePacket(Filled(40, 2));
  other->SetOriginalPayloadLength(40);
  ASSERT_TRUE(aggregate->AggregatePacket(*other));
  EXPECT_EQ(aggregate->GetOriginalPayloadLength(), 90u);
}

TEST(PacketAggregationTest, TheAckMarkHoldsOnlyWhileEveryPartIsAPureAck) {
  auto tcp = [](uint8_t flags, const Bytes& data) {
    auto packet = MakePacket(IPv4(kTcp, Tcp(40000, 443, 1000, 2000, flags, data)));
    packet->CachePacketDataFields("");  // as the tunnel reader does before aggregation
    return packet;
  };
  auto aggregate = tcp(0x10, {});
  ASSERT_TRUE(aggregate->AggregatePacket(*tcp(0x10, {})));
  EXPECT_TRUE(aggregate->IsTcpAck());
  EXPECT_EQ(aggregate->GetTcpFlags(), 0x10);

  ASSERT_TRUE(aggregate->AggregatePacket(*tcp(0x18, {1, 2, 3})));
  EXPECT_FALSE(aggregate->IsTcpAck());
  EXPECT_EQ(aggregate->GetTcpFlags(), 0x18) << "PSH joins the cached flags";
  EXPECT_EQ(aggregate->GetCachedTcpSeqNum(), 1000u) << "the first packet's";
}

TEST(PacketAggregationTest, PartsUnpackWithTheAggregatesFlagsAndFlowId) {
  const Bytes first = IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x10));
  const Bytes second = IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x18, {9, 9, 9}));
  auto aggregate = MakePacket(first, 300, Packet::PRIORITY_PACKET);
  aggregate->SetFlowId(77);
  aggregate->SetFlowSequenceNumber(5);
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(second)));
  const std::vector<PacketOffset> offsets = aggregate->GetAggregatedPacketOffsets();
  ASSERT_EQ(offsets.size(), 2u);

  const Bytes expected[] = {first, second};
  for (size_t i = 0; i < 2; ++i) {
    Packet part(300);
    ASSERT_TRUE(aggregate->DeaggregatePacket(&part, offsets[i]));
    EXPECT_EQ(PayloadOf(part), expected[i]) << i;
    EXPECT_EQ(part.GetFlags(), uint32_t{Packet::PRIORITY_PACKET}) << i;
    EXPECT_EQ(part.GetFlowId(), 77) << i;
    EXPECT_EQ(part.GetFlowSequenceNumber(), 0) << "other header fields are left alone";
    EXPECT_EQ(part.GetTcpFlags(), expected[i][33]) << "the part is a plain IP packet again";
  }
}

TEST(PacketAggregationTest, UnpackingRefusesWhatCannotBeCopied) {
  auto aggregate = MakePacket(Filled(100, 1));
  ASSERT_TRUE(aggregate->AggregatePacket(*MakePacket(Filled(60, 2))));
  auto plain = MakePacket(Filled(100, 1));
  struct Case {
    const Packet* source;
    size_t capacity;  // 0: no new packet
    PacketOffset offset;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           {aggregate.get(), 0, {2, 100}, "Not able to deaggregate packet, new packet is NULL"},
           {plain.get(), 300, {2, 10}, "Not able to deaggregate non aggregated packet"},
           {aggregate.get(), 20 + 99, {2, 100},
            "New packet with max payload 99 is not large enough to contain offset with length 100"},
           {aggregate.get(), 300, {104, 61},
            "Not able to deaggregate offset 104 with length 61 from payload length 164"},
           {aggregate.get(), 300, {200, 1},
            "Not able to deaggregate offset 200 with length 1 from payload length 164"}}) {
    LogCapture log(rtc::LS_ERROR);
    std::unique_ptr<Packet> target = c.capacity ? std::make_unique<Packet>(c.capacity) : nullptr;
    if (target) target->SetPayloadLength(5);
    EXPECT_FALSE(c.source->DeaggregatePacket(target.get(), c.offset)) << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
    if (target) {
      EXPECT_EQ(target->GetPayloadLength(), 5u) << "the new packet is left unchanged";
    }
  }
}

TEST(PacketAggregationTest, OnlyTcpFlowsAggregateAndDnsIsNeverCompressed) {
  struct Case {
    Bytes ip;
    bool aggregate, compress;
  };
  for (const Case& c : std::vector<Case>{
           {IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x10)), true, true},
           {IPv4(kUdp, Udp(40000, 443, {1})), false, true},
           {IPv4(kUdp, Udp(40000, 53, {1})), false, false},
           {IPv4(kTcp, Tcp(53, 40000, 1, 2, 0x10)), true, false},
           {IPv6(kTcp, Tcp(40000, 443, 1, 2, 0x10)), true, true},
           // An extension header of an unknown type: the walk cannot reach the TCP header.
           {IPv6(253, Bytes(8, 6), kTcp, Tcp(40000, 443, 1, 2, 0x10)), false, true}}) {
    auto packet = MakePacket(c.ip);
    EXPECT_EQ(packet->AllowAggregationForFlow(), c.aggregate) << c.ip.size();
    EXPECT_EQ(packet->AllowCompressionForFlow(), c.compress) << c.ip.size();
  }
}

TEST(PacketAggregationTest, AggregatingAndUnpackingPooledPacketsAllocatesNothingOnceWarm) {
  PacketPool pool;
  pool.Init(true, PacketPool::DEFAULT);
  const Bytes ack = IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x10));
  std::vector<PacketOffset> offsets;
  offsets.reserve(64);
  auto round = [&] {
    Packet* aggregate = pool.GetPacket(1400);
    aggregate->AddRef();
    std::memcpy(aggregate->GetPacketPayload(), ack.data(), ack.size());
    aggregate->SetPayloadLength(ack.size());
    for (int i = 0; i < 20; ++i) {
      Packet* small = pool.GetPacket(ack.size());
      small->AddRef();
      std::memcpy(small->GetPacketPayload(), ack.data(), ack.size());
      small->SetPayloadLength(ack.size());
      ASSERT_TRUE(aggregate->AggregatePacket(*small));
      small->Release();
    }
    aggregate->GetAggregatedPacketOffsets(offsets);
    ASSERT_EQ(offsets.size(), 21u);
    for (const PacketOffset& offset : offsets) {
      Packet* part = pool.GetPacket(offset.length);
      part->AddRef();
      ASSERT_TRUE(aggregate->DeaggregatePacket(part, offset));
      part->Release();
    }
    aggregate->Release();
  };
  round();
  const int64_t before = ThreadAllocationCount();
  for (int i = 0; i < 50; ++i) round();
  EXPECT_EQ(ThreadAllocationCount() - before, 0);
}

}  // namespace
}  // namespace brevanto
