#include "base/packet_sequence_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "allocation_counter.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "support/ip_packet_builder.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

using Allocator = ObjectPoolAllocator<PacketSequenceInfo>;

// Takes every record of a fresh allocator's first chunk.
std::vector<PacketSequenceInfo*> FillFirstChunk(Allocator& allocator) {
  std::vector<PacketSequenceInfo*> records;
  for (size_t i = 0; i < MemoryChunk<PacketSequenceInfo>::kRecords; ++i) records.push_back(allocator.allocate());
  return records;
}

TEST(ObjectPoolAllocatorTest, RecordsComeInOrderAndTheSearchResumesAfterTheLastFound) {
  Allocator allocator;
  std::vector<PacketSequenceInfo*> records = FillFirstChunk(allocator);
  ASSERT_EQ(allocator.ChunkCount(), 1u);
  MemoryChunk<PacketSequenceInfo>& chunk = allocator.Chunk(0);
  for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], chunk.Record(i)) << i;
  EXPECT_EQ(chunk.FreeCount(), 0u);
  EXPECT_EQ(chunk.NextSearchIndex(), 0u) << "wrapped around";

  allocator.deallocate(records[5]);
  EXPECT_EQ(chunk.FreeCount(), 1u);
  EXPECT_EQ(allocator.allocate(), records[5]);
  EXPECT_EQ(chunk.NextSearchIndex(), 6u);

  // The search starts at the next-search index and wraps: 100 is found before 3.
  allocator.deallocate(records[3]);
  allocator.deallocate(records[100]);
  EXPECT_EQ(allocator.allocate(), records[100]);
  EXPECT_EQ(allocator.allocate(), records[3]);
  EXPECT_EQ(chunk.NextSearchIndex(), 4u);
}

TEST(ObjectPoolAllocatorTest, A129thRecordMakesASecondChunkAndFreedRecordsOfTheFirstComeFirst) {
  Allocator allocator;
  std::vector<PacketSequenceInfo*> records = FillFirstChunk(allocator);
  PacketSequenceInfo* extra = allocator.allocate();
  ASSERT_EQ(allocator.ChunkCount(), 2u);
  EXPECT_EQ(extra, allocator.Chunk(1).Record(0));
  EXPECT_EQ(allocator.Chunk(1).FreeCount(), 127u);

  allocator.deallocate(records[77]);
  EXPECT_EQ(allocator.allocate(), records[77]) << "the first chunk, in creation order, with a free record";
  EXPECT_EQ(allocator.allocate(), allocator.Chunk(1).Record(1));

  // A record that no chunk holds, or one returned twice, leaves the counts alone.
  PacketSequenceInfo stranger;
  allocator.deallocate(&stranger);
  allocator.deallocate(extra);
  allocator.deallocate(extra);
  EXPECT_EQ(allocator.Chunk(0).FreeCount(), 0u);
  EXPECT_EQ(allocator.Chunk(1).FreeCount(), 127u);
}

class PacketSequenceInfoTest : public ::testing::Test {
 protected:
  PacketSequenceInfoTest() { pool_.Init(true, PacketPool::DEFAULT); }

  Packet* TakePacket(const Bytes& payload) {
    Packet* packet = pool_.GetPacket(payload.size());
    packet->AddRef();
    std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
    packet->SetPayloadLength(payload.size());
    return packet;
  }

  PacketPool pool_;
};

TEST_F(PacketSequenceInfoTest, RecordTakesItsFieldsFromThePacket) {
  Packet* packet = TakePacket(IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x11)));  // FIN and ACK, no data
  packet->SetConnectionSequenceNumber(501);
  packet->SetTxTime(9000);
  packet->SetFlowSequenceNumber(77);
  packet->SetFlowId(12);
  packet->SetSentPort(3478);
  packet->SetVerbosePacket(true);
  packet->SetFlag(Packet::REDUNDANT_PACKET, true);

  PacketSequenceInfo* info = packet->GetPacketSequenceInfo(4, false);
  ASSERT_NE(info, nullptr);
  info->AddRef();
  EXPECT_EQ(info->connection_sequence_number, 501);
  EXPECT_EQ(info->length, 60u);
  EXPECT_EQ(info->length_without_trailer, 60u);
  EXPECT_EQ(info->tx_time, 9000);
  EXPECT_TRUE(info->verbose);
  EXPECT_EQ(info->flags, uint32_t{Packet::REDUNDANT_PACKET});
  EXPECT_EQ(info->flow_sequence_number, 77);
  EXPECT_EQ(info->flow_id, 12);
  EXPECT_EQ(info->sent_port, 3478);
  EXPECT_TRUE(info->is_tcp_ack);
  EXPECT_TRUE(info->ends_tcp_connection);
  EXPECT_EQ(info->sent_queue_mark, 0);
  EXPECT_EQ(info->conn_id, 4);
  EXPECT_EQ(info->origin_conn_id, 4) << "a first transmission";
  EXPECT_EQ(info->fragment_index, 0);
  EXPECT_EQ(info->GetPacket(), nullptr);
  EXPECT_EQ(packet->CurrentRefs(), 1);
  info->Release();
  packet->Release();
}

TEST_F(PacketSequenceInfoTest, RetransmissionsKeepTheirOriginConnection) {
  Packet* packet = TakePacket(Bytes(40, 1));
  packet->SetFlag(Packet::RETRANSMIT_PACKET, true);
  packet->SetRetransmitOriginConnId(1);
  PacketSequenceInfo* info = packet->GetPacketSequenceInfo(3, false);
  info->AddRef();
  EXPECT_EQ(info->conn_id, 3);
  EXPECT_EQ(info->origin_conn_id, 1);
  info->Release();
  packet->Release();
}

TEST_F(PacketSequenceInfoTest, LengthsKeepTheirLow16BitsAndLeaveTheTrailerOut) {
  Packet big(70100);
  big.SetPayloadLength(70000 - 20);
  ASSERT_TRUE(big.AddConnectionSequenceGroup(1, {5, 6}, 0));  // 10 bytes
  PacketSequenceInfo* info = big.GetPacketSequenceInfo(0, false);
  info->AddRef();
  EXPECT_EQ(info->length, (70010u) & 0xFFFF);
  EXPECT_EQ(info->length_without_trailer, 70000u & 0xFFFF);
  info->Release();

  Packet fragment(300);
  fragment.SetPayloadLength(30);
  fragment.GetPacketPayload()[0] = 2;
  fragment.SetFlags(Packet::FRAGMENT_PACKET | Packet::SEQUENCE_LIST_PACKET);
  info = fragment.GetPacketSequenceInfo(0, false);
  info->AddRef();
  EXPECT_EQ(info->fragment_index, 2);
  EXPECT_EQ(info->length_without_trailer, 50u) << "a fragment has no trailer of its own";
  info->Release();
}

TEST_F(PacketSequenceInfoTest, RemovedInfoCopiesTheRecord) {
  Packet* packet = TakePacket(Bytes(40, 1));
  packet->SetFlowId(1);
  packet->SetFlowSequenceNumber(2);
  packet->SetConnectionSequenceNumber(3);
  packet->SetTxTime(4);
  packet->SetSentPort(5);
  packet->SetFlags(Packet::REDUNDANT_PACKET | Packet::RETRANSMIT_PACKET);
  packet->SetRetransmitOriginConnId(7);
  PacketSequenceInfo* info = packet->GetPacketSequenceInfo(6, false);
  info->AddRef();
  info->sent_queue_mark = 9;
  const RemovedPacketInfo removed = info->GetRemovedPacketInfo();
  EXPECT_EQ(removed.flow_id, 1);
  EXPECT_EQ(removed.flow_sequence_number, 2);
  EXPECT_EQ(removed.connection_sequence_number, 3);
  EXPECT_EQ(removed.tx_time, 4);
  EXPECT_EQ(removed.length, 60u);
  EXPECT_EQ(removed.sent_port, 5);
  EXPECT_EQ(removed.conn_id, 6);
  EXPECT_EQ(removed.origin_conn_id, 7);
  EXPECT_TRUE(removed.redundant);
  EXPECT_TRUE(removed.retransmit);
  EXPECT_EQ(removed.sent_queue_mark, 9);
  info->Release();
  packet->Release();
}

TEST_F(PacketSequenceInfoTest, TheLastReleaseOfARecordReleasesItsPacketToThePool) {
  Packet* packet = TakePacket(Bytes(40, 1));
  const size_t free_before = pool_.small().PoolAvailable();
  PacketSequenceInfo* info = packet->GetPacketSequenceInfo(1, true);
  EXPECT_EQ(info->AddRef(), 1);
  EXPECT_EQ(info->GetPacket(), packet);
  EXPECT_EQ(packet->CurrentRefs(), 2);
  EXPECT_EQ(info->AddRef(), 2);
  packet->Release();  // the sender is done; the record still holds the packet
  EXPECT_EQ(info->Release(), 1);
  EXPECT_EQ(pool_.small().PoolAvailable(), free_before);
  EXPECT_EQ(info->Release(), 0);
  EXPECT_EQ(pool_.small().PoolAvailable(), free_before + 1) << "the packet is back in its pool";
  EXPECT_EQ(info->GetPacket(), nullptr) << "the returned record forgets it";
}

TEST_F(PacketSequenceInfoTest, TakingAndReturningRecordsAllocatesNothingOnceWarm) {
  Packet* packet = TakePacket(IPv4(kTcp, Tcp(40000, 443, 1, 2, 0x10)));
  std::vector<PacketSequenceInfo*> records;
  records.reserve(1000);
  auto round = [&] {
    for (int i = 0; i < 1000; ++i) {
      records.push_back(packet->GetPacketSequenceInfo(1, i % 2 == 0));
      records.back()->AddRef();
    }
    for (PacketSequenceInfo* info : records) info->Release();
    records.clear();
  };
  round();
  const int64_t before = ThreadAllocationCount();
  for (int i = 0; i < 20; ++i) round();
  EXPECT_EQ(ThreadAllocationCount() - before, 0);
  EXPECT_EQ(packet->CurrentRefs(), 1);
  packet->Release();
}

}  // namespace
}  // namespace brevanto
