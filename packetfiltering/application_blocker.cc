#include "packetfiltering/application_blocker.h"

#include "base/packet.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace brevanto {
namespace packetfiltering {

AppBlocker* AppBlocker::Instance = nullptr;

AppBlocker::AppBlocker() = default;
AppBlocker::~AppBlocker() = default;

void AppBlocker::SetPacketMessageHandler(std::shared_ptr<rtc::MessageHandler> handler) {
  packet_message_handler_ = std::move(handler);
}

void AppBlocker::Start(bool, int) {
  cleanupSavedPortLists(false);
  RTC_LOG(LS_INFO) << "Starting app processor";
  running_ = true;
}

void AppBlocker::Stop() {
  RTC_LOG(LS_INFO) << "Stopping AppBlocker";
  running_ = false;
  cleanupSavedPortLists(false);
}

void AppBlocker::cleanupSavedPortLists(bool) {}

void AppBlocker::setProxyLists(const Json::Value&, const Json::Value&) {}
void AppBlocker::setFirewallLists(const Json::Value&, const Json::Value&) {}
void AppBlocker::setStreamingLists(const Json::Value&, const Json::Value&) {}

Json::Value AppBlocker::getRecentApps(int) const { return Json::Value(Json::arrayValue); }

bool AppBlocker::inSubnet(Packet*, bool) { return false; }

PacketVerdict AppBlocker::ShouldBlockPacket(Packet* packet, bool incoming, proxyproto::ProxyMode mode) {
  PacketInformation info(packet, incoming, true);
  return ShouldBlockPacket(info, mode);
}

PacketVerdict AppBlocker::ShouldBlockPacket(PacketInformation&, proxyproto::ProxyMode) { return VERDICT_NONE; }

bool AppBlocker::isUserPriority(uint64_t, std::string& reason) {
  reason.clear();
  return false;
}

void AppBlocker::SetTunIPv4Subnet(const rtc::IPAddress& subnet, const rtc::IPAddress& mask) {
  std::lock_guard<std::mutex> lock(ip_lock_);
  tun_v4_subnet_ = subnet;
  tun_v4_mask_ = mask;
}

void AppBlocker::SetTunIPv6Subnet(const rtc::IPAddress& subnet, int prefixLength) {
  std::lock_guard<std::mutex> lock(ip_lock_);
  tun_v6_subnet_ = subnet;
  tun_v6_prefix_length_ = prefixLength;
}

void AppBlocker::GetTunIPv4Subnet(rtc::IPAddress* subnet, rtc::IPAddress* mask) const {
  std::lock_guard<std::mutex> lock(ip_lock_);
  *subnet = tun_v4_subnet_;
  *mask = tun_v4_mask_;
}

void AppBlocker::GetTunIPv6Subnet(rtc::IPAddress* subnet, int* prefixLength) const {
  std::lock_guard<std::mutex> lock(ip_lock_);
  *subnet = tun_v6_subnet_;
  *prefixLength = tun_v6_prefix_length_;
}

void AppBlocker::setPriorityId(uint64_t key) {
  std::lock_guard<std::mutex> lock(priority_lock_);
  priority_ids_.insert(key);
}

void AppBlocker::removePriorityId(uint64_t key) {
  std::lock_guard<std::mutex> lock(priority_lock_);
  priority_ids_.erase(key);
}

bool AppBlocker::isPriority(uint64_t key) {
  std::lock_guard<std::mutex> lock(priority_lock_);
  return priority_ids_.count(key) != 0;
}

void AppBlocker::tunnelSupportsIPv6(bool supported) {
  std::lock_guard<std::mutex> lock(ip_lock_);
  tunnel_supports_ipv6_ = supported;
}

void AppBlocker::canProxyIPv6(bool can_proxy) {
  std::lock_guard<std::mutex> lock(ip_lock_);
  can_proxy_ipv6_ = can_proxy;
}

}  // namespace packetfiltering
}  // namespace brevanto
