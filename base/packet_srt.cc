// SRT (the live-video transport over UDP) header facts that the flow table reads.

#include "base/packet.h"

namespace brevanto {
namespace {

constexpr uint8_t kControlBit = 0x80;
constexpr uint8_t kRetransmittedBit = 0x04;
constexpr int kAckControlType = 2;
constexpr int kLossReportControlType = 3;
constexpr int kDropRequestControlType = 7;
constexpr size_t kAckRttOffset = 20;

struct UdpPayload {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// The UDP payload of an inner packet (IPv4 with its UDP header present, or IPv6 through the
// extension-header walk), up to the end of the buffer.
UdpPayload FindUdpPayload(const uint8_t* data, size_t length) {
  const uint8_t* udp = nullptr;
  if (Packet::IsIPv6Packet(data, length)) {
    const auto [protocol, header] = searchIPv6Protocol(data, length);
    if (protocol == ipproto::kUdp) udp = header;
  } else if (Packet::IsIPv4Packet(data, length)) {
    const size_t header_length = size_t{data[0] & 0x0Fu} * 4;
    if (data[9] == ipproto::kUdp && length >= header_length + kUdpHeaderLength) udp = data + header_length;
  }
  if (!udp) return {};
  const uint8_t* payload = udp + kUdpHeaderLength;
  return {payload, length - static_cast<size_t>(payload - data)};
}

bool IsFastDeliverControl(int type) { return type == kLossReportControlType || type == kDropRequestControlType; }

}  // namespace

bool Packet::SrtRetransmitBit(const uint8_t* data, size_t length) {
  const UdpPayload srt = FindUdpPayload(data, length);
  return srt.length >= 5 && !(srt.data[0] & kControlBit) && (srt.data[4] & kRetransmittedBit);
}

int Packet::SrtControlType(const uint8_t* data, size_t length) {
  const UdpPayload srt = FindUdpPayload(data, length);
  if (srt.length < 2 || !(srt.data[0] & kControlBit)) return -1;
  return ((srt.data[0] & 0x7F) << 8) | srt.data[1];
}

bool Packet::SrtFastDeliverControl(const uint8_t* data, size_t length) {
  return IsFastDeliverControl(SrtControlType(data, length));
}

int Packet::SrtAckRtt(const uint8_t* data, size_t length) {
  const UdpPayload srt = FindUdpPayload(data, length);
  if (srt.length < kAckRttOffset + 4 || !(srt.data[0] & kControlBit)) return -1;
  if ((((srt.data[0] & 0x7F) << 8) | srt.data[1]) != kAckControlType) return -1;
  const int32_t rtt = static_cast<int32_t>(LoadBE32(srt.data + kAckRttOffset));
  return rtt >= 0 ? rtt : -1;
}

bool Packet::GetSrtRetransmitBit() const {
  if (IsPacketDataModified()) return f_.cached_srt_retransmit;
  return !IsInBandMessage() && SrtRetransmitBit(GetPacketPayload(), payload_length_);
}

int Packet::GetSrtControlType() const {
  if (IsPacketDataModified()) return f_.cached_srt_control_type;
  return IsInBandMessage() ? -1 : SrtControlType(GetPacketPayload(), payload_length_);
}

bool Packet::GetSrtFastDeliverControl() const { return IsFastDeliverControl(GetSrtControlType()); }

int Packet::GetSrtAckRtt() const {
  if (IsPacketDataModified()) return f_.cached_srt_ack_rtt;
  return IsInBandMessage() ? -1 : SrtAckRtt(GetPacketPayload(), payload_length_);
}

void Packet::CacheSrtHeaderInfo() {
  f_.cached_srt_retransmit = false;
  f_.cached_srt_control_type = -1;
  f_.cached_srt_ack_rtt = -1;
  const UdpPayload srt = FindUdpPayload(GetPacketPayload(), payload_length_);
  if (srt.length < 2) return;
  if (srt.data[0] & kControlBit) {
    const int type = ((srt.data[0] & 0x7F) << 8) | srt.data[1];
    f_.cached_srt_control_type = static_cast<int16_t>(type);
    if (type == kAckControlType && srt.length >= kAckRttOffset + 4) {
      const int32_t rtt = static_cast<int32_t>(LoadBE32(srt.data + kAckRttOffset));
      if (rtt >= 0) f_.cached_srt_ack_rtt = rtt;
    }
  } else if (srt.length >= 5) {
    f_.cached_srt_retransmit = (srt.data[4] & kRetransmittedBit) != 0;
  }
}

}  // namespace brevanto
