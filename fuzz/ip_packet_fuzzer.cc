// Inner IP packets as any local program or far host may send them: the packet helpers, the
// classifier's view with its TLS, QUIC and HTTP sniffers, the DSCP rule reader and the
// rewriters that answer or mangle a packet. The first input byte picks the options, the rest
// is the packet, held in a buffer that ends where it ends.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/inner_ip.h"
#include "base/packet.h"
#include "net/base/dscprules.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/packetmangling.h"
#include "rtc_base/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brevanto::Packet;
  namespace pf = brevanto::packetfiltering;
  if (size < 1) return 0;
  const uint8_t options = data[0];
  ++data;
  --size;
  volatile uint64_t sink = 0;

  // The raw-buffer readers, on a heap copy of exactly the packet's size.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const uint8_t* raw = size ? exact.get() : nullptr;
  sink = sink + Packet::SourcePort(raw, size) + Packet::DestinationPort(raw, size) + Packet::GetIPLength(raw, size) +
         Packet::TcpFlags(raw, size) + Packet::TcpSeqNum(raw, size) + Packet::DnsId(raw, size) +
         Packet::IsTcpSynAck(raw, size) + Packet::SrtRetransmitBit(raw, size) + Packet::SrtControlType(raw, size) +
         Packet::SrtFastDeliverControl(raw, size) + Packet::SrtAckRtt(raw, size) + Packet::GetSrcStr(raw, size).size() +
         Packet::GetDestStr(raw, size).size() + Packet::SourceAddress(raw, size).port() +
         brevanto::getIPv6Protocol(raw, size) + brevanto::getIPv6ExtensionLength(raw, size);
  size_t rest = size;
  if (brevanto::skipIpAndProtocolHeaders(raw, rest)) sink = sink + rest;
  brevanto::DscpRules rules;
  sink = sink + brevanto::convertDataToDscpRules(raw, size, rules) + brevanto::getDscpRuleEndOffset(raw, size) +
         rules.size();
  if (size) sink = sink + pf::RecalculateAllChecksums(exact.get(), size);

  // The packet members and the classifier's view, on a packet whose buffer ends where the
  // payload ends.
  const uint32_t kinds[] = {0, Packet::AGGREGATED_PACKET, Packet::COMPRESSED_PACKET, Packet::MESSAGING_PACKET};
  rtc::scoped_refptr<Packet> packet(new Packet(size + Packet::HEADER_LENGTH));
  if (size) std::memcpy(packet->GetPacketPayload(), data, size);
  packet->SetPayloadLength(size);
  packet->SetFlags((options & 0x08) ? kinds[options & 0x03] : 0);
  const bool incoming = options & 0x04;
  sink = sink + packet->GetIPProtocol() + packet->IsDns() + packet->GetTcpFlags() + packet->IsTcpAck() +
         packet->GetDscp() + packet->GetSrtControlType() + packet->GetSrtAckRtt() + packet->IPLengthMatchesPayload() +
         packet->GetDestStr().size() + packet->GetPacketFlowIdUInt(incoming);
  packet->CacheSrtHeaderInfo();
  packet->CacheDscpFromPacketData();
  pf::ParsingOptions parsing{(options & 0x10) != 0, (options & 0x20) != 0, (options & 0x20) != 0};
  pf::PacketInformation info(parsing, packet.get(), incoming);
  sink = sink + info.family + info.hostname.size() + info.referer.size() + info.requestPath.size() +
         info.getTrackingKey().protocol + info.hostnameDelayed();

  rtc::scoped_refptr<Packet> reply;
  if (pf::GenerateICMPUnreachableForPacket(packet.get(), reply)) sink = sink + reply->GetPayloadLength();
  switch (options >> 6) {
    case 0:
      sink = sink + pf::PacketToTcpRst(packet.get());
      break;
    case 1:
      sink = sink + pf::PacketToDnsDecline(packet.get(), options & 0x01);
      break;
    case 2:
      packet->SetDscp(options & 0x3F);
      break;
    default:
      break;
  }
  return 0;
}
