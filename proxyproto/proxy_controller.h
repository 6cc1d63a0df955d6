#ifndef PROXYPROTO_PROXY_CONTROLLER_H_
#define PROXYPROTO_PROXY_CONTROLLER_H_

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "net/networkdata.h"
#include "rtc_base/sigslot.h"

namespace brevanto {
class BrevantoNetworkManager;
class Packet;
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
  virtual ~ProxyController() = default;
  ProxyController(const ProxyController&) = delete;
  ProxyController& operator=(const ProxyController&) = delete;

  void Initialize(brevanto::BrevantoNetworkManager* network_manager);
  void setBaseApi(brevanto::IWsApiSender* api);
  virtual ProxyMode getMode() const;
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
  virtual bool canProxyV4() const { return false; }
  virtual bool canProxyV6() const { return false; }
  // Hands one user packet to the proxy's IP stack: DELIVER_TAKEN, or DELIVER_REFUSED when
  // the stack has no room or rejects it. Until the proxy's stack is built every packet is
  // refused.
  enum DeliverResult : int { DELIVER_TAKEN = 0, DELIVER_REFUSED = 2 };
  virtual int deliverPacket(brevanto::Packet* packet);
  // Starts the statistics of the proxied flows; they arrive with SignalNewStatsAvailable.
  virtual void StartStats() {}
  void ResetStats() {}
  void setMonitoringPingDestination(const std::string& destination);
  // The networks the proxy may send its flows through.
  void setNetworkList(const brevanto::NetworkDataList& networks);
  brevanto::NetworkDataList getNetworkList() const;

  sigslot::signal<> SignalStateChange;
  sigslot::signal<> SignalNetworkChange;
  sigslot::signal<> SignalNewStatsAvailable;
  // A packet for the user (bytes, length, flow id, error out), on the proxy's thread; the
  // tunnel device writes those of flow id 0.
  sigslot::signal4<const uint8_t*, size_t, uint64_t, int*, sigslot::multi_threaded_local> SignalPacketToWrite;
  // A proxied flow ended (flow id).
  sigslot::signal1<uint64_t, sigslot::multi_threaded_local> SignalFlowClosed;

  // Makes `controller` the process-wide one (tests put a stand-in in).
  static void SetInstanceForTesting(std::shared_ptr<ProxyController> controller);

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
  brevanto::NetworkDataList networks_;
};

namespace net {

// The current routing mode: 0 single, 1 failover, 2 round robin.
enum RoutingMode : int { ROUTING_SINGLE = 0, ROUTING_FAILOVER = 1, ROUTING_ROUND_ROBIN = 2 };
RoutingMode GetRoutingMode();
void SetRoutingMode(RoutingMode mode);
// "failover" and "round_robin" name their modes; any other text is single.
RoutingMode RoutingModeFromString(const std::string& text);
// "single", "failover" or "round_robin".
std::string RoutingModeToString(RoutingMode mode);

}  // namespace net
}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_CONTROLLER_H_
