// Tunnel packets as they arrive from a connection: header, then a payload that the header's
// flags say is plain, aggregated, compressed, a fragment, a feedback or in-band message, with
// or without a sequence-list trailer. The input is a run of packets, each behind a two-byte
// big-endian length, so that the fragment reassembly and the decompressor see a flow of them.
// Each packet sits in a buffer that ends where its bytes end, so that the address sanitizer
// catches any read past them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/headercompressor.h"
#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "net/base/packetfragmenter.h"

namespace {

using brevanto::Packet;

constexpr size_t kMaxPackets = 16;
// Room for the headers that decompression puts back.
constexpr size_t kDecompressHeadroom = 128;

rtc::scoped_refptr<Packet> WirePacket(const uint8_t* data, size_t size, size_t headroom) {
  rtc::scoped_refptr<Packet> packet(new Packet(size + headroom));
  packet->CopyFrom(data, size);
  return packet;
}

uint64_t ReadEverything(Packet& packet) {
  uint64_t sink = packet.ValidBrevantoChecksum() + packet.GetFlowId() + packet.GetFlowSequenceNumber() +
                  packet.GetFragmentOffset() + packet.IsInBandMessage();
  sink += (packet.GetFeedbackBandwidthDouble() + packet.GetFeedbackRecvBandwidthDouble() + packet.GetFeedbackLoss() > 0) +
          packet.GetFeedbackPortId() + packet.GetFeedbackLatency() + packet.GetFeedbackCost() +
          packet.GetFeedbackConnId() + packet.GetFeedbackEncryptionMode() +
          packet.GetFeedbackObservedEncryptionMode() + packet.GetFeedbackBandwidthDetected() +
          packet.GetFeedbackDirectionalMode() + packet.GetFeedbackFlag(1);
  Packet::FlowSequenceList flows;
  Packet::ConnectionSequenceGroups groups;
  packet.GetFlowSequenceList(flows);
  packet.GetConnectionSequenceGroups(groups);
  sink += flows.size() + groups.size() + packet.GetSequenceListLength() + packet.GetPreEncryptLength();
  uint8_t full_set = 0;
  uint16_t counter = 0;
  std::vector<uint16_t> first, second;
  sink += packet.GetBackpressurePayload(full_set, counter, first, second) + first.size() + second.size();
  brevanto::PacketSequenceInfo* info = packet.GetPacketSequenceInfo(1, false);
  info->AddRef();
  sink += info->length_without_trailer;
  info->Release();
  packet.CachePacketDataFields("10.202.0.2");
  sink += packet.IsMtuDetectionPacket() + packet.AllowAggregationForFlow() + packet.AllowCompressionForFlow();
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevanto::PacketFragmenter fragmenter;
  brevanto::HeaderCompressor compressor;
  std::vector<brevanto::PacketOffset> offsets;
  volatile uint64_t sink = 0;
  for (size_t n = 0; n < kMaxPackets && size >= 2; ++n) {
    size_t length = (size_t{data[0]} << 8) | data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    const uint8_t* bytes = data;
    data += length;
    size -= length;

    rtc::scoped_refptr<Packet> packet = WirePacket(bytes, length, 0);
    if (packet->GetLength() < Packet::HEADER_LENGTH) continue;
    sink = sink + ReadEverything(*packet);

    // The receive path: check and strip the trailer, unpack aggregates, reassemble
    // fragments, restore compressed headers.
    rtc::scoped_refptr<Packet> received = WirePacket(bytes, length, kDecompressHeadroom);
    if (received->ValidateSequenceList()) received->RemoveSequenceList();
    const uint32_t flags = received->GetFlags();
    if (flags & Packet::FRAGMENT_PACKET) {
      if (fragmenter.FragmentReceived(received.get())) {
        rtc::scoped_refptr<Packet> whole(new Packet(Packet::MAX_PACKET_LENGTH));
        fragmenter.GetAssembledPacket(received->GetFlowId(), received->GetFlowSequenceNumber(), whole.get());
        sink = sink + whole->GetLength();
      }
      continue;
    }
    if (flags & Packet::AGGREGATED_PACKET) {
      received->GetAggregatedPacketOffsets(offsets);
      for (const brevanto::PacketOffset& offset : offsets) {
        rtc::scoped_refptr<Packet> part(new Packet(offset.length + Packet::HEADER_LENGTH + kDecompressHeadroom));
        if (received->DeaggregatePacket(part.get(), offset)) {
          sink = sink + compressor.DecompressPacketWithoutAgingFlows(part.get()) + part->GetPayloadLength();
        }
      }
      continue;
    }
    sink = sink + compressor.EstimatedDecompressedOverhead(received.get()) +
           compressor.DecompressPacketWithoutAgingFlows(received.get());
  }
  return 0;
}
