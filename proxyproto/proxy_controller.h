#ifndef PROXYPROTO_PROXY_CONTROLLER_H_
#define PROXYPROTO_PROXY_CONTROLLER_H_

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/sigslot.h"

namespace brevanto {
class BrevantoNetworkManager;
class IWsApiSender;
}  // namespace brevanto

namespace proxyproto {

// How the local flow proxy is used: off, for selected flows, for a captive-portal sign-in,
// or for all traffic.
enum ProxyMode : int { PROXY_OFF = 0, PROXY_SELECTED = 1, PROXY_CAPTIVE = 2, PROXY_ALL = 3 };

// The local flow proxy's configuration as the engine sets it.
struct ProxyConfig {
  bool enabled = false;
  std::string ipv4;
  std::string ipv4_gateway;
  std::string ipv4_dns;
  std::string ipv6;
  std::string ipv6_gateway;
  std::string ipv6_dns;
  int mtu = 0;
};

// The local flow proxy, one shared controller per process. Until the proxy's IP stack is
// built it keeps its configuration and switches and proxies nothing.
class ProxyController : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The shared controller, created when `create` is set; otherwise null when none exists.
  static std::shared_ptr<ProxyController> GetInstance(bool create);
  // Drops the process-wide controller.
  static void Destroy();

  ProxyController() = default;
  ProxyController(const ProxyController&) = delete;
  ProxyController& operator=(const ProxyController&) = delete;

  void Initialize(brevanto::BrevantoNetworkManager* network_manager);
  void setBaseApi(brevanto::IWsApiSender* api);
  ProxyMode getMode() const;
  void setFullProxy(bool on);
  void setStealthProxy(bool on);
  bool isStealthProxy() const;
  void cleanup();
  void setConfig(const ProxyConfig& config);
  ProxyConfig getActiveConfig() const;
  void setDefaultInterface(const std::string& interface_name);
  std::string getCurrentDefaultInterface() const;
  // The guid of the network with a captive portal to sign in to; empty clears it.
  void setCaptiveInterface(const std::string& guid);
  std::string getCurrentCaptiveInterface() const;
  bool canProxyV4() const { return false; }
  bool canProxyV6() const { return false; }
  void StartStats() {}
  void ResetStats() {}
  void setMonitoringPingDestination(const std::string& destination);

  sigslot::signal<> SignalStateChange;
  sigslot::signal<> SignalNetworkChange;
  sigslot::signal<> SignalNewStatsAvailable;

 private:
  static std::mutex InstanceMutex;  // guards Instance
  static std::shared_ptr<ProxyController> Instance;

  mutable std::mutex lock_;  // guards the members below
  brevanto::BrevantoNetworkManager* network_manager_ = nullptr;
  brevanto::IWsApiSender* api_ = nullptr;
  bool full_proxy_ = false;
  bool stealth_proxy_ = false;
  ProxyConfig config_;
  std::string default_interface_;
  std::string captive_interface_;
  std::string monitoring_destination_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_CONTROLLER_H_
