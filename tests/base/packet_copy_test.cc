#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

std::unique_ptr<Packet> MakeSourcePacket(const Bytes& payload, size_t capacity = 300, uint32_t flags = 0) {
  auto packet = std::make_unique<Packet>(capacity);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  return packet;
}

Bytes BytesOf(const Packet& packet) {
  return Bytes(packet.GetPacketData(), packet.GetPacketData() + packet.GetLength());
}

// A TCP segment with DSCP 46 (EF) and PSH|ACK.
Bytes ExpeditedTcp() {
  IPv4Options options;
  options.tos = 46 << 2;
  return IPv4(kTcp, Tcp(40000, 443, 0x01020304, 2, 0x18, {1, 2, 3}), options);
}

TEST(PacketCopyTest, CopyCarriesTheBytesAndEveryProperty) {
  auto source = MakeSourcePacket(ExpeditedTcp());
  source->SetFlowId(5);
  source->SetRxTime(1);
  source->SetRxLatency(2);
  source->SetQueuedTime(3);
  source->SetQueuedStallAccum(4);
  source->SetQueuedBlockedAccum(5);
  source->SetSentPort(6);
  source->AddAck();
  source->AddAck();
  source->SetDontFragment(true);
  source->SetVerbosePacket(true);
  source->SetWasEncrypted(true);
  source->SetCachedTcpAck(true);
  source->SetSentFragmented(true);
  source->SetExpiredFlow(true);
  source->SetOriginalPayloadLength(43);
  source->SetHostname("video.example");
  source->SetConnId(8);
  source->CacheSrtHeaderInfo();
  source->GetPacketFlowIdUInt(false);
  source->SetFlag(Packet::PRIORITY_PACKET, true);  // sets the real-time mark
  source->SetRetransmitCounted(true);
  source->RecordRetransmit(2);
  Packet* const held = source.release();  // from here on its references own it
  held->AddRef();

  Packet copy(300);
  copy.RecordRetransmit(9);
  ASSERT_TRUE(copy.CopyFrom(*held));

  EXPECT_EQ(BytesOf(copy), BytesOf(*held));
  EXPECT_EQ(copy.GetPayloadLength(), held->GetPayloadLength());
  EXPECT_EQ(copy.GetRxTime(), 1);
  EXPECT_EQ(copy.GetRxLatency(), 2);
  EXPECT_EQ(copy.GetQueuedTime(), 3u);
  EXPECT_EQ(copy.GetQueuedStallAccum(), 4u);
  EXPECT_EQ(copy.GetQueuedBlockedAccum(), 5u);
  EXPECT_EQ(copy.GetSentPort(), 6);
  EXPECT_EQ(copy.GetNumAcks(), 2u);
  EXPECT_TRUE(copy.GetDontFragment());
  EXPECT_TRUE(copy.IsVerbosePacket());
  EXPECT_TRUE(copy.GetWasEncrypted());
  EXPECT_TRUE(copy.GetCachedTcpAck());
  EXPECT_TRUE(copy.WasSentFragmented());
  EXPECT_TRUE(copy.IsExpiredFlow());
  EXPECT_TRUE(copy.IsPriorityRealTime());
  EXPECT_EQ(copy.GetOriginalPayloadLength(), 43u);
  EXPECT_EQ(copy.GetHostname(), "video.example");
  EXPECT_EQ(copy.GetConnId(), 8);
  EXPECT_EQ(copy.GetCurrentPacketFlowIdUInt(), held->GetCurrentPacketFlowIdUInt());
  EXPECT_EQ(copy.GetSocketTrackingKey().localPort, held->GetSocketTrackingKey().localPort);
  EXPECT_NE(copy.GetCurrentPacketFlowIdUInt(), 0u);
  EXPECT_EQ(copy.GetSrtControlType(), -1);
  // Inner-packet facts the source never cached are read from its payload.
  EXPECT_EQ(copy.GetCachedTcpFlags(), 0x18);
  EXPECT_EQ(copy.GetCachedTcpSeqNum(), 0x01020304u);
  EXPECT_EQ(copy.GetDscp(), 46);
  EXPECT_EQ(copy.GetMaxNonAggrPayloadLength(), held->GetPayloadLength());
  // Not copied: the retransmission history and the reference count.
  EXPECT_FALSE(copy.GetRetransmitCounted());
  EXPECT_EQ(copy.GetRetransmitCount(), 1);
  EXPECT_TRUE(copy.WasRetransmittedOnConn(9));
  EXPECT_FALSE(copy.WasRetransmittedOnConn(2));
  EXPECT_EQ(copy.CurrentRefs(), 0);
  held->Release();
}

TEST(PacketCopyTest, MessagesGetNoDscpFromTheirBody) {
  // The body happens to look like an IPv4 header with DSCP 46.
  auto source = MakeSourcePacket(ExpeditedTcp(), 300, Packet::MESSAGING_PACKET);
  Packet copy(300);
  copy.CopyPacketProperties(*source);
  EXPECT_EQ(copy.GetDscp(), 0);
  EXPECT_EQ(copy.GetCachedTcpFlags(), 0);

  source->SetCachedDscp(10);
  copy.CopyPacketProperties(*source);
  EXPECT_EQ(copy.GetDscp(), 10) << "a cached value is taken as it is";
}

TEST(PacketCopyTest, CopiesOfModifiedPayloadsKeepTheCachedFacts) {
  for (uint32_t flag : {uint32_t{Packet::COMPRESSED_PACKET}, uint32_t{Packet::AGGREGATED_PACKET}}) {
    auto source = MakeSourcePacket(ExpeditedTcp(), 300, flag);
    source->SetCachedTcpFlags(0x02);
    source->SetCachedTcpSeqNum(77);
    source->SetMaxNonAggrPayloadLength(30);
    Packet copy(300);
    copy.CopyPacketProperties(*source);
    EXPECT_EQ(copy.GetCachedTcpFlags(), 0x02) << flag;
    EXPECT_EQ(copy.GetCachedTcpSeqNum(), 77u) << flag;
    EXPECT_EQ(copy.GetMaxNonAggrPayloadLength(), 30u) << flag;
    EXPECT_EQ(copy.GetDscp(), 0) << "a modified payload is not read: " << flag;
  }
}

TEST(PacketCopyTest, RetransmissionsCopyTheirOriginConnectionAsConnectionId) {
  auto source = MakeSourcePacket(Bytes(40, 1), 300, Packet::RETRANSMIT_PACKET);
  source->SetRetransmitOriginConnId(5);
  source->SetConnId(2);
  Packet copy(300);
  copy.CopyPacketProperties(*source);
  EXPECT_EQ(copy.GetFlags(), 0u) << "the copy's own header is not a retransmission";
  EXPECT_EQ(copy.GetConnId(), 5);
}

TEST(PacketCopyTest, ASourceLongerThanTheCapacityIsRefusedBeforeAnythingIsCopied) {
  auto source = MakeSourcePacket(Bytes(200, 0xEE), 300);
  source->SetFlowId(0x4242);
  source->SetVerbosePacket(true);
  Packet small(100);
  small.SetFlowId(7);
  LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(small.CopyFrom(*source));
  EXPECT_TRUE(log.Contains("Tried to set packet length to 220, max_length = 100, max payload = 80"));
  EXPECT_EQ(small.GetFlowId(), 7) << "no byte is copied";
  EXPECT_EQ(small.GetPacketPayload()[79], 0);
  EXPECT_FALSE(small.IsVerbosePacket()) << "no property is copied";
  EXPECT_EQ(small.GetLength(), 0u) << "the refused packet is empty";
}

TEST(PacketCopyTest, PoolCopiesChooseTheirClassFromThePayload) {
  PacketPool pool;
  pool.Init(true, PacketPool::DEFAULT);
  auto source = MakeSourcePacket(Bytes(150, 3), 2048);
  source->SetFlowId(9);
  source->SetExpiredFlow(true);

  Packet* copy = pool.GetPacket(*source);
  ASSERT_NE(copy, nullptr);
  copy->AddRef();
  EXPECT_EQ(copy->GetMaxLength(), PacketPool::SMALL_PACKET_LENGTH);
  EXPECT_EQ(BytesOf(*copy), BytesOf(*source));
  EXPECT_TRUE(copy->IsExpiredFlow());
  copy->Release();

  Packet* larger = pool.GetPacket(*source, 1000);
  ASSERT_NE(larger, nullptr);
  larger->AddRef();
  EXPECT_EQ(larger->GetMaxLength(), PacketPool::MEDIUM_PACKET_LENGTH);
  EXPECT_EQ(BytesOf(*larger), BytesOf(*source));
  larger->Release();

  // A payload length too small for the source gives no packet, and the pool keeps its own.
  auto big = MakeSourcePacket(Bytes(400, 4), 2048);
  const size_t free_before = pool.small().PoolAvailable();
  LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(pool.GetPacket(*big, 10), nullptr);
  EXPECT_TRUE(log.Contains("Tried to set packet length to 420"));
  EXPECT_EQ(pool.small().PoolAvailable(), free_before);
}

}  // namespace
}  // namespace brevanto
