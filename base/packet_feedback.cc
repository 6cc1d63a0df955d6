// The feedback block: the body of the in-band feedback message that each end of a tunnel
// connection sends the other (latency, bandwidth, loss, ids and modes).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/packet.h"

namespace brevanto {
namespace {

// Offsets inside the block (payload offsets).
constexpr size_t kBandwidth = 0;
constexpr size_t kRecvBandwidth = 4;
constexpr size_t kPortId = 8;
constexpr size_t kLatency = 16;
constexpr size_t kLoss = 18;
constexpr size_t kCost = 20;
constexpr size_t kConnId = 21;
constexpr size_t kEncryptionModes = 22;
constexpr size_t kBandwidthDetected = 23;
constexpr size_t kDirectionalMode = 24;
constexpr size_t kFeedbackFlags = 25;

// Nearest integer, halves away from zero; out-of-range and NaN values are pinned so that the
// conversion stays defined. Callers keep the low bits of the result.
int64_t RoundHalfAway(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return std::llround(v);
}

}  // namespace

const uint8_t* Packet::FeedbackBlock() const {
  if (!(GetFlags() & MESSAGING_PACKET) || max_payload_length_ < FEEDBACK_BLOCK_LENGTH) return nullptr;
  return GetPacketPayload();
}

uint8_t* Packet::MutableFeedbackBlock() {
  if (!FeedbackBlock()) return nullptr;
  SetPayloadLength(FEEDBACK_BLOCK_LENGTH);
  return GetPacketPayload();
}

uint32_t Packet::GetFeedbackBandwidth() const {
  const uint8_t* b = FeedbackBlock();
  return b ? LoadBE32(b + kBandwidth) : 0;
}

void Packet::SetFeedbackBandwidth(uint32_t raw) {
  if (uint8_t* b = MutableFeedbackBlock()) StoreBE32(b + kBandwidth, raw);
}

double Packet::GetFeedbackBandwidthDouble() const { return GetFeedbackBandwidth() / 100.0; }

void Packet::SetFeedbackBandwidthDouble(double mbps) {
  SetFeedbackBandwidth(static_cast<uint32_t>(RoundHalfAway(mbps * 100.0)));
}

double Packet::GetFeedbackRecvBandwidthDouble() const {
  const uint8_t* b = FeedbackBlock();
  return b ? static_cast<double>(LoadBE32(b + kRecvBandwidth)) : 0.0;
}

void Packet::SetFeedbackRecvBandwidthDouble(double rate) {
  uint8_t* b = MutableFeedbackBlock();
  if (!b) return;
  if (std::isnan(rate)) rate = 0;
  rate = std::clamp(rate, 0.0, 4294967295.0);
  StoreBE32(b + kRecvBandwidth, static_cast<uint32_t>(RoundHalfAway(rate)));
}

uint64_t Packet::GetFeedbackPortId() const {
  const uint8_t* b = FeedbackBlock();
  return b ? LoadBE64(b + kPortId) : 0;
}

void Packet::SetFeedbackPortId(uint64_t portId) {
  if (uint8_t* b = MutableFeedbackBlock()) StoreBE64(b + kPortId, portId);
}

uint16_t Packet::GetFeedbackLatency() const {
  const uint8_t* b = FeedbackBlock();
  return b ? LoadBE16(b + kLatency) : 0;
}

void Packet::SetFeedbackLatency(uint16_t latency) {
  if (uint8_t* b = MutableFeedbackBlock()) StoreBE16(b + kLatency, latency);
}

float Packet::GetFeedbackLoss() const {
  const uint8_t* b = FeedbackBlock();
  return b ? static_cast<float>(LoadBE16(b + kLoss) / 10000.0) : 0.0f;
}

void Packet::SetFeedbackLoss(float loss) {
  if (uint8_t* b = MutableFeedbackBlock())
    StoreBE16(b + kLoss, static_cast<uint16_t>(RoundHalfAway(static_cast<double>(loss) * 10000.0)));
}

uint8_t Packet::GetFeedbackCost() const {
  const uint8_t* b = FeedbackBlock();
  return b ? b[kCost] : 0;
}

void Packet::SetFeedbackCost(uint8_t cost) {
  if (uint8_t* b = MutableFeedbackBlock()) b[kCost] = cost;
}

uint8_t Packet::GetFeedbackConnId() const {
  const uint8_t* b = FeedbackBlock();
  return b ? b[kConnId] : 0;
}

void Packet::SetFeedbackConnId(uint8_t connId) {
  if (uint8_t* b = MutableFeedbackBlock()) b[kConnId] = connId;
}

uint8_t Packet::GetFeedbackEncryptionMode() const {
  const uint8_t* b = FeedbackBlock();
  return b ? (b[kEncryptionModes] & 0x0F) : 0;
}

void Packet::SetFeedbackEncryptionMode(uint8_t mode) {
  if (uint8_t* b = MutableFeedbackBlock())
    b[kEncryptionModes] = static_cast<uint8_t>((b[kEncryptionModes] & 0xF0) | (mode & 0x0F));
}

uint8_t Packet::GetFeedbackObservedEncryptionMode() const {
  const uint8_t* b = FeedbackBlock();
  return b ? (b[kEncryptionModes] >> 4) : 0;
}

void Packet::SetFeedbackObservedEncryptionMode(uint8_t mode) {
  if (uint8_t* b = MutableFeedbackBlock())
    b[kEncryptionModes] = static_cast<uint8_t>((b[kEncryptionModes] & 0x0F) | ((mode << 4) & 0xF0));
}

bool Packet::GetFeedbackBandwidthDetected() const {
  const uint8_t* b = FeedbackBlock();
  return b && b[kBandwidthDetected] != 0;
}

void Packet::SetFeedbackBandwidthDetected(bool detected) {
  if (uint8_t* b = MutableFeedbackBlock()) b[kBandwidthDetected] = detected ? 1 : 0;
}

uint8_t Packet::GetFeedbackDirectionalMode() const {
  const uint8_t* b = FeedbackBlock();
  return b ? b[kDirectionalMode] : 0;
}

void Packet::SetFeedbackDirectionalMode(uint8_t mode) {
  if (uint8_t* b = MutableFeedbackBlock()) b[kDirectionalMode] = mode;
}

bool Packet::GetFeedbackFlag(uint8_t flag) const {
  const uint8_t* b = FeedbackBlock();
  return b && (b[kFeedbackFlags] & flag) != 0;
}

void Packet::SetFeedbackFlag(uint8_t flag, bool on) {
  if (uint8_t* b = MutableFeedbackBlock())
    b[kFeedbackFlags] = static_cast<uint8_t>(on ? (b[kFeedbackFlags] | flag) : (b[kFeedbackFlags] & ~flag));
}

}  // namespace brevanto
