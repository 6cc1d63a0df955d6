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

// The UDP payload of an inner packet, up to the end of the buffer; it reads the SRT header.
struct SrtHeader {
  const uint8_t* data = nullptr;
  size_t length = 0;

  // -1 unless a control packet.
  int ControlType() const {
    if (length < 2 || !(data[0] & kControlBit)) return -1;
    return ((data[0] & 0x7F) << 8) | data[1];
  }
  bool RetransmitBit() const { return length >= 5 && !(data[0] & kControlBit) && (data[4] & kRetransmittedBit); }
  // The round-trip time of an ACK when present and not negative, else -1.
  int AckRtt() const {
    if (length < kAckRttOffset + 4 || ControlType() != kAckControlType) return -1;
    const int32_t rtt = static_cast<int32_t>(LoadBE32(data + kAckRttOffset));
    return rtt >= 0 ? rtt : -1;
  }
};

// The SRT header of an inner packet; empty when the packet is no UDP. The version tests log a
// truncated header, as every raw-buffer accessor does.
SrtHeader FindSrtHeader(const uint8_t* data, size_t length) {
  if (!Packet::IsIPv6Packet(data, length) && !Packet::IsIPv4Packet(data, length)) return {};
  const auto [protocol, udp] = findTcpOrUdp(data, length);
  if (protocol != ipproto::kUdp) return {};
  const uint8_t* payload = udp + kUdpHeaderLength;
  return {payload, length - static_cast<size_t>(payload - data)};
}

bool IsFastDeliverControl(int type) { return type == kLossReportControlType || type == kDropRequestControlType; }

}  // namespace

bool Packet::SrtRetransmitBit(const uint8_t* data, size_t length) {
  return FindSrtHeader(data, length).RetransmitBit();
}

int Packet::SrtControlType(const uint8_t* data, size_t length) { return FindSrtHeader(data, length).ControlType(); }

bool Packet::SrtFastDeliverControl(const uint8_t* data, size_t length) {
  return IsFastDeliverControl(SrtControlType(data, length));
}

int Packet::SrtAckRtt(const uint8_t* data, size_t length) { return FindSrtHeader(data, length).AckRtt(); }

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

// One walk to the SRT header serves all three facts.
void Packet::CacheSrtHeaderInfo() {
  const SrtHeader srt = FindSrtHeader(GetPacketPayload(), payload_length_);
  f_.cached_srt_retransmit = srt.RetransmitBit();
  f_.cached_srt_control_type = static_cast<int16_t>(srt.ControlType());
  f_.cached_srt_ack_rtt = srt.AckRtt();
}

}  // namespace brevanto
