#include "tun/tun_manager.h"

#include "app/stat_keys.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

const StatKeys statKeys;

}  // namespace

TunManager::TunManager() = default;
TunManager::~TunManager() = default;

void TunManager::Initialize(rtc::Thread* main_thread) { main_thread_ = main_thread; }

void TunManager::LocateTun() {}

int TunManager::AttachToTun() {
  state_ = ATTACHED;
  return 0;
}

void TunManager::Close(bool will_reconnect) {
  RTC_LOG(LS_INFO) << "Trying to close tun... willReconnect=" << will_reconnect << " state=" << state_;
  if (state_ == CLOSED) {
    RTC_LOG(LS_INFO) << "Tun already closed";
    return;
  }
  state_ = CLOSED;
}

void TunManager::SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask) {
  ipv4_address_ = address;
  ipv4_gateway_ = gateway;
  ipv4_mask_ = mask;
}

void TunManager::SetIPv6Address(const std::string& address_with_prefix) { ipv6_address_ = address_with_prefix; }

void TunManager::UpdateTunSettings(bool, bool) {}

void TunManager::ApplyDNSSettings() {}

void TunManager::ApplyTunIP() {}

void TunManager::AdjustMtu(int mtu) {
  RTC_LOG(LS_INFO) << "iOS got MTU estimate of " << mtu;
  if (state_ == ATTACHED) mtu_ = mtu;
}

void TunManager::SetSystemDnsServers(const std::vector<std::string>& servers) { system_dns_servers_ = servers; }

std::string TunManager::GetFirstDnsServerOfFamily(int family, bool) const {
  for (const std::string& server : system_dns_servers_) {
    rtc::IPAddress ip;
    if (rtc::IPFromString(server, &ip) && ip.family() == family) return server;
  }
  return std::string();
}

std::string TunManager::GetDnsServerV4() const { return std::string(); }

std::string TunManager::GetDnsServerV6() const { return std::string(); }

void TunManager::UpdateQueueLimit() {}

void TunManager::OnPacketsAvailable() {}

void TunManager::LogStats() {}

void TunManager::GetStatsJson(Json::Value& stats) const {
  Json::Value tun(Json::objectValue);
  tun[statKeys.packets_in] = Json::UInt64{0};
  tun[statKeys.packets_out] = Json::UInt64{0};
  tun[statKeys.bytes_in] = Json::UInt64{0};
  tun[statKeys.bytes_out] = Json::UInt64{0};
  tun[statKeys.buffer_waits] = Json::UInt64{0};
  tun[statKeys.packet_waits] = Json::UInt64{0};
  tun[statKeys.read_queue] = Json::UInt64{0};
  tun[statKeys.dropped_incoming] = Json::UInt64{0};
  stats[statKeys.tun] = tun;
}

}  // namespace brevanto
