#ifndef PROXYPROTO_PROXY_CONTROLLER_H_
#define PROXYPROTO_PROXY_CONTROLLER_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/networkdata.h"
#include "proxyproto/net/network_manager.h"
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
// built it keeps its configuration and switches and proxies nothing; the adapters, default and
// captive adapter go on to the network selection (proxyproto::net).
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

  // The network selection's change handlers; they run under its lock (see
  // proxyproto/net/network_manager.h) and take no lock ranked before it. The best adapter
  // changed: tells the engine, publishes the stats event and counts a failover when an adapter
  // of a known quality lost to one of another quality.
  virtual void OnBestNetworkChanged(net::RoutingMode mode, const brevanto::NetworkData& previous,
                                    const brevanto::NetworkData& best, net::ChangeReason reason,
                                    const net::InterfaceInfo& previousInfo, const net::InterfaceInfo& bestInfo);
  // An adapter's quality changed: publishes the stats event and tells the engine.
  virtual void OnNetworkQualityChanged(net::RoutingMode mode, const std::string& guid, net::Quality quality);
  // Sends "kestoran_report_stats" (every adapter's quality and the best adapter) to the local
  // API clients; nothing without an API sink.
  void reportKestoranStats();
  // Failovers counted so far; counted here until the proxy statistics keep the count.
  uint32_t GetFailoverCount() const { return failovers_.load(); }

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

  std::atomic<uint32_t> failovers_{0};
  // Guards the members below. Ranked after the network selection's lock: never held while
  // calling into proxyproto::net.
  mutable std::mutex lock_;
  brevanto::BrevantoNetworkManager* network_manager_ = nullptr;
  brevanto::IWsApiSender* api_ = nullptr;
  bool full_proxy_ = false;
  bool stealth_proxy_ = false;
  ProxyConfig config_;
  std::string captive_interface_;  // for getMode, which must not wait for the selection
  std::string monitoring_destination_;
  brevanto::NetworkDataList networks_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_CONTROLLER_H_
