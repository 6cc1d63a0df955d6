#include "app/packetpath/packet_optimizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "net/base/packet_deque.h"
#include "rtc_base/thread.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::PacketWith;
using brevanto_test::PayloadOf;

constexpr uint32_t kCompressed = Packet::COMPRESSED_PACKET;
constexpr uint32_t kAggregated = Packet::AGGREGATED_PACKET;

// A TCP packet of the flow 10.202.0.2:4000 -> 203.0.113.5:443 whose IP packet is 40 bytes
// plus `extra` payload bytes; `seq` tells packets apart.
Bytes TcpIp(uint32_t seq, size_t extra = 0, uint8_t tos = 0) {
  brevanto_test::IPv4Options options;
  options.tos = tos;
  return brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(4000, 443, seq, 1, 0x10, Bytes(extra, 0x61)),
                             options);
}

rtc::scoped_refptr<Packet> TcpPacket(uint32_t seq, size_t extra = 0, uint32_t flags = 0, uint8_t tos = 0) {
  return PacketWith(TcpIp(seq, extra, tos), flags);
}

PacketOptimizationFeatures Aggregate() {
  PacketOptimizationFeatures features;
  features.aggregation = true;
  return features;
}

std::vector<Bytes> Payloads(const PacketOptimizer::PacketBatch& batch) {
  std::vector<Bytes> out;
  for (const auto& packet : batch) out.push_back(PayloadOf(*packet));
  return out;
}

// An aggregated tunnel packet with `payload` as its records.
rtc::scoped_refptr<Packet> AggregateWith(const Bytes& payload, uint32_t flags = kAggregated) {
  rtc::scoped_refptr<Packet> packet = PacketWith(payload, flags);
  packet->SetFlowId(9);
  return packet;
}

Bytes Record(const Bytes& part) {
  Bytes record = {static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())};
  record.insert(record.end(), part.begin(), part.end());
  return record;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class PacketOptimizerTest : public ::testing::Test {
 protected:
  rtc::AutoThread thread_;
  PacketOptimizer optimizer_;
  std::vector<uint16_t> reset_requests_;
};

// The aggregate of three 40-byte packets is the wire format's own example.
TEST_F(PacketOptimizerTest, ThreeSmallPacketsMakeTheGoldenAggregateAndSplitBack) {
  optimizer_.setGlobalAggregationEnabled(true, 200);
  const std::vector<Bytes> ips = {TcpIp(1), TcpIp(2), TcpIp(3)};
  PacketDeque batch;
  for (const Bytes& ip : ips) batch.push_back(PacketWith(ip));
  batch.front()->SetFlowId(7);
  batch.front()->SetFlowSequenceNumber(33);
  ASSERT_EQ(batch.front()->GetLength(), 60u);
  optimizer_.optimizePackets(batch, Aggregate());

  ASSERT_EQ(batch.size(), 1u);
  Packet* aggregate = batch.front();
  const Bytes golden = Concat({{0x00, 0x28}, ips[0], {0x00, 0x28}, ips[1], {0x00, 0x28}, ips[2]});
  ASSERT_EQ(golden.size(), 126u);
  EXPECT_EQ(PayloadOf(*aggregate), golden);
  EXPECT_TRUE(aggregate->GetFlag(kAggregated));
  EXPECT_EQ(aggregate->GetFlowId(), 7) << "the header is the first packet's";
  EXPECT_EQ(aggregate->GetFlowSequenceNumber(), 33);

  PacketOptimizer::PacketBatch arriving = {rtc::scoped_refptr<Packet>(aggregate)};
  optimizer_.deoptimizePackets(arriving, [this](uint16_t id) { reset_requests_.push_back(id); });
  EXPECT_EQ(Payloads(arriving), ips);
  for (const auto& packet : arriving) {
    EXPECT_FALSE(packet->GetFlag(kAggregated));
    EXPECT_EQ(packet->GetFlowId(), 7);
  }
  EXPECT_TRUE(reset_requests_.empty());
}

TEST_F(PacketOptimizerTest, OnlyTheLeadingRunJoinsUntilAStopCondition) {
  struct Case {
    const char* name;
    uint16_t max_size;
    std::vector<rtc::scoped_refptr<Packet>> batch;
    // Packets left in the batch, and the length of the front one's payload.
    size_t left;
    size_t front_payload;
    PacketOptimizationFeatures features = Aggregate();
  };
  PacketOptimizationFeatures no_aggregation;
  const std::vector<Case> cases = {
      {"a batch of one", 200, {TcpPacket(1)}, 1, 40},
      {"size limit 0", 0, {TcpPacket(1), TcpPacket(2)}, 2, 40},
      {"the head alone reaches the limit", 60, {TcpPacket(1), TcpPacket(2)}, 2, 40},
      {"the next payload reaches the room left", 100, {TcpPacket(1), TcpPacket(2)}, 2, 40},
      {"one byte more room: it joins", 101, {TcpPacket(1), TcpPacket(2)}, 1, 84},
      {"the limit may be passed by 3 bytes", 105, {TcpPacket(1), TcpPacket(2, 4)}, 1, 88},
      {"compressed next to uncompressed", 200, {TcpPacket(1), TcpPacket(2, 0, kCompressed)}, 2, 40},
      {"a marker byte next to none",
       200,
       {TcpPacket(1, 0, kCompressed), TcpPacket(2, 0, kCompressed | Packet::COMPRESSION_MARKER_PACKET)},
       2,
       40},
      {"another DSCP value", 200, {TcpPacket(1), TcpPacket(2, 0, 0, 0xb8)}, 2, 40},
      {"another inner-retransmit mark", 200, {TcpPacket(1), TcpPacket(2, 0, Packet::INNER_RETRANSMIT_PACKET)}, 2, 40},
      {"another deliver-now mark", 200, {TcpPacket(1), TcpPacket(2, 0, Packet::DELIVER_NOW_PACKET)}, 2, 40},
      {"an in-band control packet at the head", 200, {TcpPacket(1, 0, Packet::MESSAGING_PACKET), TcpPacket(2)}, 2,
       40},
      {"a DSCP change mid-batch ends the run",
       200,
       {TcpPacket(1), TcpPacket(2), TcpPacket(3, 0, 0, 0xb8), TcpPacket(4)},
       3,
       84},
      {"the flow may not be aggregated", 200, {TcpPacket(1), TcpPacket(2)}, 2, 40, no_aggregation},
  };
  for (const Case& c : cases) {
    PacketOptimizer optimizer;
    optimizer.setGlobalAggregationEnabled(true, c.max_size);
    PacketDeque batch;
    for (const auto& packet : c.batch) batch.push_back(packet);
    optimizer.optimizePackets(batch, c.features);
    ASSERT_EQ(batch.size(), c.left) << c.name;
    EXPECT_EQ(batch.front()->GetPayloadLength(), c.front_payload) << c.name;
    for (size_t i = 1; i < batch.size(); ++i)
      EXPECT_EQ(batch[i], c.batch[c.batch.size() - batch.size() + i].get()) << c.name << ": untouched after the run";
  }
}

TEST_F(PacketOptimizerTest, AggregationSwitchedOffJoinsNothing) {
  optimizer_.setGlobalAggregationEnabled(false, 200);
  PacketDeque batch;
  batch.push_back(TcpPacket(1));
  batch.push_back(TcpPacket(2));
  optimizer_.optimizePackets(batch, Aggregate());
  EXPECT_EQ(batch.size(), 2u);
}

TEST_F(PacketOptimizerTest, SplittingGoodAndBadAggregates) {
  const Bytes a = TcpIp(1);
  const Bytes b = TcpIp(2, 3);
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t flags;
    std::vector<Bytes> parts;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"two records", Concat({Record(a), Record(b)}), kAggregated, {a, b}, ""},
      {"one byte after the records is ignored", Concat({Record(a), Record(b), {0x00}}), kAggregated, {a, b}, ""},
      {"two zero bytes after the records make it bad", Concat({Record(a), Record(b), {0x00, 0x00}}), kAggregated, {},
       "Got bad packet len 0"},
      {"a second record of length 0", Concat({Record(a), {0x00, 0x00}, Record(b)}), kAggregated, {},
       "Got bad packet len 0, offset 42"},
      {"a record past the end", Concat({Record(a), {0x00, 0x30}, b}), kAggregated, {}, "Got bad packet len 48"},
      {"a fragment has no records", Concat({Record(a), Record(b)}), kAggregated | Packet::FRAGMENT_PACKET, {},
       "Got an aggregated packet with no offsets"},
      {"a plain packet passes", a, 0, {a}, ""},
  };
  for (const Case& c : cases) {
    PacketOptimizer optimizer;
    brevanto_test::LogCapture log;
    rtc::scoped_refptr<Packet> arriving = AggregateWith(c.payload, c.flags);
    const size_t arriving_length = arriving->GetLength();
    PacketOptimizer::PacketBatch batch = {arriving};
    arriving = nullptr;
    optimizer.deoptimizePackets(batch, [](uint16_t) {});
    EXPECT_EQ(Payloads(batch), c.parts) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
    EXPECT_EQ(optimizer.outgoing_optimized_bytes(), arriving_length) << c.name;
    uint64_t restored = 0;
    for (const Bytes& part : c.parts) restored += part.size() + Packet::HEADER_LENGTH;
    EXPECT_EQ(optimizer.outgoing_unoptimized_bytes(), restored) << c.name;
  }
}

TEST_F(PacketOptimizerTest, CompressedPacketsWithoutCompressionAreEmptied) {
  brevanto_test::LogCapture log;
  PacketOptimizer::PacketBatch batch = {PacketWith(TcpIp(1), kCompressed), PacketWith(TcpIp(2))};
  optimizer_.deoptimizePackets(batch, [](uint16_t) {});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]->GetPayloadLength(), 0u);
  EXPECT_EQ(batch[1]->GetPayloadLength(), 40u);
  EXPECT_EQ(log.Count("Discarding compressed packet when compression disabled"), 1u);
}

// A sender's compressed batch is restored by a receiver with compression on; switching
// compression off forgets everything.
TEST_F(PacketOptimizerTest, CompressionSwitchedOnRoundTripsAndOffForgets) {
  PacketOptimizer sender;
  PacketOptimizer receiver;
  sender.setGlobalAggregationEnabled(true, 0);
  receiver.setGlobalCompressionEnabled(true);
  PacketOptimizationFeatures compress;
  compress.compression = 1;

  struct Case {
    const char* name;
    bool sender_on;
    int compression;
  };
  for (const Case& c : std::vector<Case>{{"compression off at the sender", false, 1},
                                         {"the flow may not be compressed", true, 0},
                                         {"compressed", true, 1},
                                         {"compressed after the flow went idle", true, 2}}) {
    sender.setGlobalCompressionEnabled(c.sender_on);
    EXPECT_EQ(sender.has_compressor(), c.sender_on) << c.name;
    PacketOptimizationFeatures features;
    features.compression = c.compression;
    bool any_compressed = false;
    // Several packets of the flow, each restored as it was.
    for (uint32_t seq = 1; seq <= 4; ++seq) {
      const Bytes ip = TcpIp(seq * 100, 10);
      PacketDeque batch;
      batch.push_back(PacketWith(ip));
      batch.front()->SetFlowId(12);
      sender.optimizePackets(batch, features);
      ASSERT_EQ(batch.size(), 1u);
      any_compressed |= batch.front()->GetFlag(kCompressed);
      PacketOptimizer::PacketBatch arriving = {rtc::scoped_refptr<Packet>(batch.front())};
      receiver.deoptimizePackets(arriving, [](uint16_t) {});
      ASSERT_EQ(arriving.size(), 1u) << c.name;
      EXPECT_EQ(PayloadOf(*arriving.front()), ip) << c.name << " seq " << seq;
    }
    EXPECT_EQ(any_compressed, c.sender_on && c.compression != 0) << c.name;
  }
  sender.setGlobalCompressionEnabled(false);
  EXPECT_FALSE(sender.has_compressor());
}

// Only the front packet of a read batch has its flow number when the batch is optimised; the
// packets of its flow behind it must be compressed too (and may then join it), or all but one
// packet per batch would carry whole headers.
TEST_F(PacketOptimizerTest, TheFrontsFlowRunIsCompressedWithItAndMayJoinIt) {
  constexpr uint16_t kFlowId = 12;
  const std::vector<Bytes> run = {TcpIp(100, 300), TcpIp(400, 300), TcpIp(700, 300), TcpIp(1000, 300)};
  const Bytes other_flow = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(4001, 443, 5, 1, 0x10));
  PacketOptimizationFeatures features = Aggregate();
  features.compression = 1;
  for (const bool aggregate : {true, false}) {
    SCOPED_TRACE(aggregate ? "aggregation on" : "aggregation off");
    PacketOptimizer sender;
    PacketOptimizer receiver;
    sender.setGlobalCompressionEnabled(true);
    sender.setGlobalAggregationEnabled(aggregate, 14800);
    receiver.setGlobalCompressionEnabled(true);
    PacketDeque batch;
    for (const Bytes& ip : run) batch.push_back(PacketWith(ip));
    batch.push_back(PacketWith(other_flow));
    batch.front()->SetFlowId(kFlowId);

    sender.optimizePackets(batch, features);

    const size_t sent = aggregate ? 1 : run.size();
    ASSERT_EQ(batch.size(), sent + 1);
    for (size_t i = 0; i < sent; ++i) {
      EXPECT_TRUE(batch[i]->GetFlag(kCompressed)) << i;
      EXPECT_EQ(batch[i]->GetFlowId(), i == 0 ? kFlowId : 0) << i << ": numbered on its own turn";
    }
    EXPECT_EQ(batch[sent]->GetFlags(), 0u) << "another flow's packet is left as it was";
    EXPECT_EQ(batch[sent]->GetFlowId(), 0);
    EXPECT_EQ(PayloadOf(*batch[sent]), other_flow);

    std::vector<Bytes> restored;
    for (size_t i = 0; i < sent; ++i) {
      batch[i]->SetFlowId(kFlowId);
      PacketOptimizer::PacketBatch arriving = {rtc::scoped_refptr<Packet>(batch[i])};
      receiver.deoptimizePackets(arriving, [](uint16_t) {});
      for (const Bytes& ip : Payloads(arriving)) restored.push_back(ip);
    }
    EXPECT_EQ(restored, run);
  }
}

TEST_F(PacketOptimizerTest, ByteCountersAndTheirPercentages) {
  optimizer_.setGlobalAggregationEnabled(true, 200);
  brevanto_test::LogCapture log;
  optimizer_.LogStats();
  EXPECT_TRUE(log.Contains("Optimization settings, aggregation: 1, max size: 200, compression: 0"));
  EXPECT_TRUE(log.Contains("Incoming optimization: unoptimized bytes = 0, optimized bytes = 0, 0.00%"));

  PacketDeque batch;
  for (uint32_t seq : {1, 2, 3}) batch.push_back(TcpPacket(seq));
  optimizer_.optimizePackets(batch, Aggregate());
  EXPECT_EQ(optimizer_.incoming_unoptimized_bytes(), 180u);
  EXPECT_EQ(optimizer_.incoming_optimized_bytes(), 146u);
  PacketOptimizer::PacketBatch arriving = {rtc::scoped_refptr<Packet>(batch.front())};
  optimizer_.deoptimizePackets(arriving, [](uint16_t) {});
  EXPECT_EQ(optimizer_.outgoing_optimized_bytes(), 146u);
  EXPECT_EQ(optimizer_.outgoing_unoptimized_bytes(), 180u);
  optimizer_.LogStats();
  EXPECT_TRUE(log.Contains("Incoming optimization: unoptimized bytes = 180, optimized bytes = 146, -18.89%"));
  EXPECT_TRUE(log.Contains("Outgoing optimization: unoptimized bytes = 180, optimized bytes = 146, -18.89%"));
  optimizer_.ResetStats();
  EXPECT_EQ(optimizer_.incoming_unoptimized_bytes() + optimizer_.incoming_optimized_bytes() +
                optimizer_.outgoing_unoptimized_bytes() + optimizer_.outgoing_optimized_bytes(),
            0u);
}

TEST_F(PacketOptimizerTest, EstimatedRestoredLength) {
  const Bytes a = TcpIp(1);
  rtc::scoped_refptr<Packet> plain = PacketWith(a, kCompressed);
  EXPECT_EQ(optimizer_.getEstimatedDeoptimizedPacketLength(plain.get()), 40u) << "no compressor";
  optimizer_.setGlobalCompressionEnabled(true);
  rtc::scoped_refptr<Packet> bad = AggregateWith(Concat({Record(a), {0x00, 0x00}}), kAggregated | kCompressed);
  optimizer_.getEstimatedDeoptimizedPacketLength(bad.get());
  EXPECT_EQ(bad->GetPayloadLength(), 0u) << "a bad aggregate is emptied";
}

}  // namespace
}  // namespace brevanto
