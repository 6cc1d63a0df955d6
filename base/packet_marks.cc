// Marks set from the inner packet (verbose tracing, speed test), the MTU-probe test and the
// one-line text form of a packet.

#include <string>

#include "base/packet.h"
#include "rtc_base/ip_address.h"

namespace brevanto {
namespace {

// In-band message types of MTU discovery: probe, response and decision.
constexpr uint16_t kMtuProbeMessage = 33;
constexpr uint16_t kMtuResponseMessage = 34;
constexpr uint16_t kMtuDecisionMessage = 35;

const rtc::IPAddress& DiagnosticHost() {
  static const rtc::IPAddress address = [] {
    rtc::IPAddress parsed;
    rtc::IPFromString(Packet::DIAGNOSTIC_HOST_ADDRESS, &parsed);
    return parsed;
  }();
  return address;
}

// Text that does not parse gives the nil address, which matches no packet.
rtc::IPAddress ParsedServer(const std::string& text) {
  rtc::IPAddress server;
  if (!text.empty()) rtc::IPFromString(text, &server);
  return server;
}

}  // namespace

void Packet::CachePacketDataFields(const std::string& speedtestServer) {
  CachePacketDataFields(ParsedServer(speedtestServer));
}

void Packet::CachePacketDataFields(const rtc::IPAddress& speedtestServer) {
  CheckVerbosePacket();
  f_.cached_tcp_ack = IsTcpAck();
  f_.cached_tcp_flags = GetTcpFlags();
  f_.cached_tcp_seq_num = GetTcpSeqNum();
  SetCachedDscp(ExtractDscp());
  CacheSrtHeaderInfo();
  if (!speedtestServer.IsNil()) CheckSpeedtestPacket(speedtestServer);
}

void Packet::CheckVerbosePacket() {
  if (GetFlags() & NOT_PLAIN_IP_FLAGS) {
    f_.verbose = false;
    return;
  }
  // Only ICMP (not ICMPv6) marks; anything else leaves the mark as the traffic rules set it.
  if (GetIPProtocol() != ipproto::kIcmp) return;
  const rtc::IPAddress& host = DiagnosticHost();
  if (SrcIp() == host || DstIp() == host) f_.verbose = true;
}

void Packet::CheckSpeedtestPacket(const std::string& speedtestServer) {
  CheckSpeedtestPacket(ParsedServer(speedtestServer));
}

void Packet::CheckSpeedtestPacket(const rtc::IPAddress& server) {
  if (!IsIPv4Packet()) {
    f_.speedtest = false;
    return;
  }
  const bool to_server = !server.IsNil() && (SrcIp() == server || DstIp() == server);
  f_.speedtest = to_server && (SourcePort() == SPEEDTEST_PORT || DestinationPort() == SPEEDTEST_PORT);
}

bool Packet::IsMtuDetectionPacket() const {
  if (!IsInBandMessage()) return false;
  const uint16_t type = GetFlowSequenceNumber();
  return type == kMtuProbeMessage || type == kMtuResponseMessage || type == kMtuDecisionMessage;
}

std::string Packet::ToString() const {
  return "Packet: " + std::to_string(GetFlowSequenceNumber()) + "(" + std::to_string(GetFlowId()) + "), " +
         std::to_string(GetConnectionSequenceNumber()) + ", len = " + std::to_string(length_);
}

}  // namespace brevanto
