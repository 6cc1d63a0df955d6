#ifndef TUN_TUN_MANAGER_H_
#define TUN_TUN_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtc {
class Thread;
}

namespace brevanto {

// Owns the tunnel device: its addresses, DNS servers and MTU, and whether it is attached.
// The platform device, its reader and writer come with the tunnel-device subsystem; until
// then attaching and closing only move the state. Runs on the engine thread "main".
class TunManager {
 public:
  enum State : int32_t { CLOSED = 0, ATTACHED = 2 };

  TunManager();
  virtual ~TunManager();
  TunManager(const TunManager&) = delete;
  TunManager& operator=(const TunManager&) = delete;

  void Initialize(rtc::Thread* main_thread);
  void LocateTun();
  // 0 on success; this platform reports no failure.
  int AttachToTun();
  void Close(bool will_reconnect);
  State GetState() const { return state_; }

  void SetIPv4Address(const std::string& address, const std::string& gateway, const std::string& mask);
  // The address with its prefix, "addr/len".
  void SetIPv6Address(const std::string& address_with_prefix);
  void UpdateTunSettings(bool force, bool reapply);
  void ApplyDNSSettings();
  // Does nothing on this platform.
  void ApplyTunIP();
  void AdjustMtu(int mtu);
  int GetCurrentMtu() const { return mtu_; }

  void SetSystemDnsServers(const std::vector<std::string>& servers);
  // The first configured DNS server of `family` (AF_INET or AF_INET6); empty for none.
  std::string GetFirstDnsServerOfFamily(int family, bool tunnel_servers) const;
  std::string GetDnsServerV4() const;
  std::string GetDnsServerV6() const;

  void UpdateQueueLimit();
  void OnPacketsAvailable();
  void LogStats();
  void GetStatsJson(Json::Value& stats) const;

 private:
  rtc::Thread* main_thread_ = nullptr;
  State state_ = CLOSED;
  std::string ipv4_address_;
  std::string ipv4_gateway_;
  std::string ipv4_mask_;
  std::string ipv6_address_;
  int mtu_ = 0;
  std::vector<std::string> system_dns_servers_;
};

}  // namespace brevanto

#endif  // TUN_TUN_MANAGER_H_
