#include "base/packet.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/md4.h"
#include "base/packet_pool.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// Reuse clears only this much of the buffer: the header and the start of the payload, where
// the feedback block and the other small message bodies live. Every buffer is at least this
// long, so that the unchecked header accessors (and the fragment index after the header) stay
// inside it even for a packet made with a smaller capacity.
constexpr size_t kResetClearLength = 50;

}  // namespace

void Packet::UpdateJumboPacketSize() {
  JUMBO_PACKET_LENGTH = 15000;
  PLATFORM_MAX_MTU = 4264;
  JUMBO_MTU = 4064;
  MAX_PACKET_LENGTH = 15000;
  MAX_PAYLOAD_LENGTH = 14980;
  MAX_ENCAPSULATED_PACKET = 14800;
  RTC_LOG(LS_INFO) << "UpdateJumboPacketSize: length = " << JUMBO_PACKET_LENGTH << ", mtu = " << JUMBO_MTU
                   << ", max encaps = " << MAX_ENCAPSULATED_PACKET;
}

Packet::Packet(size_t capacity)
    : max_length_(capacity),
      max_payload_length_(capacity > HEADER_LENGTH ? capacity - HEADER_LENGTH : 0),
      data_(new (std::nothrow) uint8_t[std::max(capacity, kResetClearLength)]()) {
  Reset();
}

Packet* Packet::Create(size_t capacity) {
  Packet* packet = new (std::nothrow) Packet(capacity);
  if (packet && !packet->HasBuffer()) {
    delete packet;
    return nullptr;
  }
  return packet;
}

Packet::~Packet() { delete[] data_; }

int32_t Packet::Release() {
  const int32_t refs = ref_count_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (refs == 0) PacketPool::ReturnPacket(this);
  return refs;
}

void Packet::Reset() {
  // Nobody else holds the packet while it is reset (its pool or its creator does), so a plain
  // store does; an exchange would cost a full fence on every pool hand-out and return.
  ref_count_.store(0, std::memory_order_relaxed);
  length_ = HEADER_LENGTH;
  payload_length_ = 0;
  f_ = Fields();
  if (socket_tracking_key_.family != 0 || !socket_tracking_key_.hostname.empty()) {
    packetfiltering::SocketTrackingKey empty;
    std::swap(socket_tracking_key_, empty);  // the old host name's storage goes with `empty`
  }
  hostname_.clear();
  retransmit_conn_ids_.clear();
  if (data_) std::memset(data_, 0, kResetClearLength);  // a constant length compiles to a few stores
}

void Packet::SetLength(size_t length) {
  length_ = length;
  payload_length_ = length >= HEADER_LENGTH ? length - HEADER_LENGTH : 0;
  if (length > max_length_ || payload_length_ > max_payload_length_) {
    RTC_LOG(LS_ERROR) << "Tried to set packet length to " << length << ", max_length = " << max_length_
                      << ", max payload = " << max_payload_length_;
    PrintPacket();
    length_ = 0;
    payload_length_ = 0;
  }
}

size_t Packet::GetMaxEncapsulatedPayloadLength() const {
  if (max_payload_length_ >= 2049) return max_payload_length_ - 200;
  if (max_payload_length_ >= 50) return max_payload_length_ - 50;
  return 0;
}

void Packet::SetPacketPayload(const std::string& text) {
  if (text.size() > max_payload_length_) {
    RTC_LOG(LS_ERROR) << "Tried to set strData of length " << text.size()
                      << ", which exceeds the maximum payload length of " << max_payload_length_;
    RTC_LOG(LS_ERROR) << text;
    return;
  }
  std::memcpy(GetPacketPayload(), text.data(), text.size());
  SetPayloadLength(text.size());
}

void Packet::SetPacketPayloadRandom(size_t n) { SetPacketPayload(rtc::CreateRandomString(n)); }

std::string Packet::GetPacketPayloadStr() const {
  return std::string(reinterpret_cast<const char*>(GetPacketPayload()), payload_length_);
}

bool Packet::CopyFrom(const uint8_t* data, size_t length) {
  if (length > max_length_) {
    SetLength(length);  // logs and empties the packet
    return false;
  }
  std::memcpy(data_, data, length);
  SetLength(length);
  return true;
}

void Packet::RecordRetransmit(uint8_t connId) {
  ++f_.retransmit_count;
  if (!WasRetransmittedOnConn(connId)) retransmit_conn_ids_.push_back(connId);
}

bool Packet::WasRetransmittedOnConn(uint8_t connId) const {
  return std::find(retransmit_conn_ids_.begin(), retransmit_conn_ids_.end(), connId) != retransmit_conn_ids_.end();
}

void Packet::SetRetransmitOriginConnId(uint8_t connId) {
  if (!(GetFlags() & RETRANSMIT_PACKET))
    RTC_LOG(LS_ERROR) << "SetRetransmitOriginConnId called without RETRANSMIT_PACKET flag set";
  data_[tunnel_header::kFlagsOffset] = connId;
}

void Packet::ComputeBrevantoChecksum() {
  uint8_t digest[Md4::kDigestLength];
  Md4::Digest(data_, tunnel_header::kChecksummedLength, digest);
  data_[tunnel_header::kChecksumOffset] = digest[0];
  data_[tunnel_header::kChecksumOffset + 1] = digest[1];
}

bool Packet::ValidBrevantoChecksum() const {
  uint8_t digest[Md4::kDigestLength];
  Md4::Digest(data_, tunnel_header::kChecksummedLength, digest);
  return data_[tunnel_header::kChecksumOffset] == digest[0] && data_[tunnel_header::kChecksumOffset + 1] == digest[1];
}

void Packet::PrintPacketHeader() const {
  RTC_LOG(LS_INFO) << "----- Packet Header 0x" << std::hex << reinterpret_cast<uintptr_t>(this) << std::dec
                   << ", refcount = " << CurrentRefs() << " -----";
  RTC_LOG(LS_INFO) << "Timestamp: " << GetTxTime();
  RTC_LOG(LS_INFO) << "Flow: " << GetFlowId();
  RTC_LOG(LS_INFO) << "Seq Num: " << GetFlowSequenceNumber();
  RTC_LOG(LS_INFO) << "Conn Seq Num: " << GetConnectionSequenceNumber();
  RTC_LOG(LS_INFO) << "Last RX Seq Num: " << GetLastRxSequenceNumber();
  RTC_LOG(LS_INFO) << "Last Rx Tx Time: " << GetLastRxTxTime();
  RTC_LOG(LS_INFO) << "Flags: " << std::hex << GetFlags();
  RTC_LOG(LS_INFO) << "Checksum: " << GetChecksum() << ", Valid: " << ValidBrevantoChecksum();
  RTC_LOG(LS_INFO) << "----- End Packet Header -----";
}

void Packet::PrintPacket() const {
  PrintPacketHeader();
  RTC_LOG(LS_ERROR) << "-------Packet Data--------";
  RTC_LOG(LS_ERROR) << "Length = " << length_;
  RTC_LOG(LS_ERROR) << "---------------------";
  RTC_LOG(LS_ERROR) << "----End-Of-Packet----";
}

}  // namespace brevanto
