// The tunnel connection's MTU: the path measurement, its result, the steps down after
// oversize sends, and the in-band MTU messages both ways.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"

namespace brevanto {
namespace {

constexpr uint16_t kMtuProbe = 33;
constexpr uint16_t kMtuResponse = 34;
constexpr uint16_t kMtuDecision = 35;
constexpr uint16_t kMtuUpdate = 36;
// The payload sizes both ends accept in MTU messages; MtuDecrease never goes below the floor,
// or the peer would reject the update and the ends would disagree.
constexpr size_t kMinMtu = 548;
constexpr size_t kMaxMtu = 1500;
constexpr size_t kMtuStep = 20;
// A measurement at or below this is no result.
constexpr size_t kMinMeasuredMtu = 1280;
// What a datagram adds to the unencrypted tunnel packet's payload on the path: the outer IP
// and UDP headers and the tunnel header (encryption's share comes off in UpdateActiveMtu).
constexpr size_t kUdpHeaderBytes = 8;
constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
// Header room an MTU message (sent plain) needs on top of its payload within the network's MTU.
constexpr uint64_t kMtuMessageOverhead = kIpv4HeaderBytes + kUdpHeaderBytes + Packet::HEADER_LENGTH;
constexpr size_t kMtuPacketBytes = 1500;
constexpr int kMtuMessageRetryMs = 500;
// The server's measurement listener.
constexpr int kMtuTargetPort = 80;

bool InAcceptedRange(size_t length) { return length >= kMinMtu && length <= kMaxMtu; }

}  // namespace

void BrevantoConnection::DetectMtu(size_t) {
  if (mtu_detect_started_ || !isUdp()) return;
  mtu_detect_started_ = true;
  const cricket::Candidate& remote = remote_candidate();
  RTC_LOG(LS_INFO) << "Starting MTU detection on connection: " << ToString() << " with IP of "
                   << remote.address().ipaddr().ToString();
  if (!mtu_request_manager_) {
    RTC_LOG(LS_ERROR) << "MTU Request Manager is NULL, not able to start MTU request";
    return;
  }
  rtc::IPAddress target = remote.address().ipaddr();
  rtc::IPAddress local = network_->GetBestIP();
  // A priority-0 IPv6 server candidate is measured over the channel's IPv4 probe addresses.
  if (target.family() == AF_INET6 && remote.priority() == 0 && !rtc::IPIsAny(probe_target_)) {
    target = probe_target_;
    local = probe_local_;
  }
  mtu_request_manager_->StartMtuRequest(this, target, kMtuTargetPort, local, remote.address().family(),
                                        network_->binding_name());
}

void BrevantoConnection::OnMtuResult(size_t mtu) {
  if (mtu <= kMinMeasuredMtu) {
    RTC_LOG(LS_ERROR) << "Failed to detect MTU for " << ToString();
    return;
  }
  // The whole path MTU, less what the datagram itself adds, so that an inner packet of the
  // path's usual size still travels whole. MTU messages carry no more than kMaxMtu.
  const size_t outer_ip = remote_candidate().address().family() == AF_INET6 ? kIpv6HeaderBytes : kIpv4HeaderBytes;
  AdoptMtu(std::min(kMaxMtu, mtu - outer_ip - kUdpHeaderBytes - Packet::HEADER_LENGTH));
  SendMtuDiscoveryPacket(LatencyClock(), kMtuDecision, unencrypted_mtu_, false);
}

void BrevantoConnection::DecreaseMtu() {
  if (unencrypted_mtu_ <= kMinMtu) {
    RTC_LOG(LS_INFO) << "MTU already at minimum size of " << unencrypted_mtu_ << ", not decreasing further";
    return;
  }
  const size_t old_mtu = unencrypted_mtu_;
  unencrypted_mtu_ = std::max(kMinMtu, old_mtu - std::min(old_mtu, kMtuStep));
  RTC_LOG(LS_INFO) << "Decreasing unencrypted MTU size of " << ToString() << " from " << old_mtu << " to "
                   << unencrypted_mtu_;
  UpdateActiveMtu();
  SendMtuDiscoveryPacket(LatencyClock(), kMtuUpdate, unencrypted_mtu_, false);
}

void BrevantoConnection::SendMtuDiscoveryPacket(uint16_t tick, uint16_t type, size_t size, bool) {
  if (!CricketConnectionWrapper::port_) {
    RTC_LOG(LS_ERROR) << "cricket port is NULL, not sending MTU packet";
    return;
  }
  if (type < kMtuProbe || type > kMtuUpdate) {
    RTC_LOG(LS_ERROR) << "Invalid sequence id - will not send mtu discovery packet";
    return;
  }
  const uint64_t limit = network_->mtu > kMtuMessageOverhead ? network_->mtu - kMtuMessageOverhead : 0;
  if (size > limit) {
    RTC_LOG(LS_INFO) << "Mtu size of " << size << " is greater than network MTU of " << limit
                     << ", skipping this message";
    return;
  }
  RTC_LOG(LS_INFO) << "Sending MTU message " << type << " for " << ToString() << " with mtuIdx of " << size;
  PacketRef packet(PacketManager.GetPacket(kMtuPacketBytes));
  if (!packet) return;
  packet->SetPayloadLength(size);
  const std::string filler = rtc::CreateRandomString(size);
  std::memcpy(packet->GetPacketPayload(), filler.data(), size);
  uint32_t flags = Packet::MESSAGING_PACKET;
  if (IsInflightFullyUtilized()) flags |= Packet::INFLIGHT_FULL_PACKET;
  packet->SetFlags(flags);
  packet->SetFlowSequenceNumber(type);
  packet->SetTxTime(tick);
  packet->SetDontFragment(true);
  const size_t length = packet->GetLength();
  RTC_LOG(LS_INFO) << "Sending MTU message of size " << length << ", mtuSize = " << size;

  if (Send(packet.get(), true) > 0) {
    ++sent_total_packets_;
    sent_rate_.Update(length);
    return;
  }
  const int error = GetError();
  RTC_LOG(LS_ERROR) << "Failed to write mtu discovery packet, error = " << std::strerror(error) << " (" << error
                    << ")";
  // A message the path cannot carry would fail the same way again.
  if (error == EMSGSIZE) return;
  thread()->PostDelayed(RTC_FROM_HERE, kMtuMessageRetryMs, this, MSG_SEND_MTU_MESSAGE,
                        new PostInBandMessageMtuData(type, size));
}

void BrevantoConnection::AdoptMtu(size_t length) {
  unencrypted_mtu_ = length;
  UpdateActiveMtu();
  mtu_decided_ = true;
  SetMtuGateOpen(true);
  SignalReadyOnce();
}

void BrevantoConnection::ProcessMtuMessage(uint16_t type, size_t length) {
  const size_t current = unencrypted_mtu_;
  switch (type) {
    case kMtuProbe:
      RTC_LOG(LS_INFO) << "Received a MTU_PROBE of size " << length;
      thread()->Post(RTC_FROM_HERE, this, MSG_SEND_MTU_MESSAGE, new PostInBandMessageMtuData(kMtuResponse, length));
      break;
    case kMtuResponse:
      if (!InAcceptedRange(length)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_RESPONSE with out-of-range size " << length;
        return;
      }
      RTC_LOG(LS_INFO) << "Received a MTU_RESPONSE of size " << length;
      if (length > current || !mtu_decided_) AdoptMtu(length);
      if (length >= unencrypted_mtu_) {
        thread()->Post(RTC_FROM_HERE, this, MSG_SEND_MTU_MESSAGE,
                       new PostInBandMessageMtuData(kMtuDecision, unencrypted_mtu_));
      }
      break;
    case kMtuDecision:
      if (!InAcceptedRange(length)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_DECISION with out-of-range size " << length;
        return;
      }
      RTC_LOG(LS_INFO) << "Received a MTU_DECISION of size " << length << " our current estimate is " << current;
      if (current == 0) RTC_LOG(LS_INFO) << "No MTU result for " << ToString();
      if (length < current) {
        RTC_LOG(LS_INFO) << "Sending a new MTU response for " << current;
        thread()->Post(RTC_FROM_HERE, this, MSG_SEND_MTU_MESSAGE, new PostInBandMessageMtuData(kMtuResponse, current));
      } else if (length > current && !mtu_decided_) {
        // An end that could not measure (the far end's port 80 is rarely reachable) takes the
        // far end's measurement of the same path rather than keep its guess: packets the one
        // end's device takes whole would otherwise leave the other end in two datagrams.
        AdoptMtu(length);
      }
      break;
    case kMtuUpdate:
      if (!InAcceptedRange(length)) {
        RTC_LOG(LS_WARNING) << "Rejecting MTU_UPDATE with out-of-range size " << length;
        return;
      }
      RTC_LOG(LS_INFO) << "Received a MTU_UPDATE of size " << length << ", current estimate is " << current;
      unencrypted_mtu_ = length;
      UpdateActiveMtu();
      break;
    default:
      break;
  }
}

}  // namespace brevanto
