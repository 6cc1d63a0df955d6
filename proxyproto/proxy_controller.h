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
#include "proxyproto/proxy_config.h"
#include "rtc_base/sigslot.h"

namespace brevanto {
class BrevantoNetworkManager;
class Packet;
class IWsApiSender;
class SessionStats;
}  // namespace brevanto

namespace proxyproto {

class ProxyManager;
class ProxyStats;

// The local flow proxy, one shared controller per process: the engine configures it and the
// tunnel device hands it the packets of proxied flows. The work is done by its ProxyManager
// on the engine's thread "main"; the adapters, default and captive adapter go on to the
// network selection (proxyproto::net). Operations after Destroy do nothing.
class ProxyController : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The shared controller, created when `create` is set; otherwise null when none exists.
  static std::shared_ptr<ProxyController> GetInstance(bool create);
  // Deletes the controller's manager and drops the process-wide controller.
  static void Destroy();

  ProxyController();
  virtual ~ProxyController();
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
  // An adapter can carry proxied flows of the family.
  virtual bool canProxyV4() const;
  virtual bool canProxyV6() const;
  // Hands one user packet to the proxy: DELIVER_TAKEN, or DELIVER_REFUSED when the proxy
  // cannot carry its flow.
  enum DeliverResult : int { DELIVER_TAKEN = 0, DELIVER_REFUSED = 2 };
  virtual int deliverPacket(brevanto::Packet* packet);
  // Pause or resume the upstream reads of a TCP flow; the tunnel side gave a TCP flow up.
  void SetFlowReadsEnabled(uint64_t flowId, bool enabled);
  void FlowClosed(uint64_t flowId);
  // The statistics of the proxied flows (ProxyStats): StartStats arms their timers (each pass
  // ends with SignalNewStatsAvailable), ResetStats drops them. Engine thread "main".
  virtual void StartStats();
  void ResetStats();
  // The session that the proxied traffic and failovers count into.
  void setSessionStats(std::weak_ptr<brevanto::SessionStats> session);
  // Adds the proxy's totals since the last call to the tunnel report.
  void GetTotalTunnelStats(Json::Value& report);
  // Appends the per-adapter proxy connections and their totals object.
  void getConnectionStats(Json::Value& connections);
  ProxyStats& stats() { return *stats_; }
  // Bytes the proxy sockets carried up and down for an adapter (guid).
  virtual void ReportOutgoingBytes(const std::string& guid, uint32_t bytes);
  virtual void ReportIncomingBytes(const std::string& guid, uint32_t bytes);
  // A proxied TCP flow started connecting upstream on an adapter (guid), and got connected.
  virtual void ReportTCPProxyConnectAttempt(const std::string& guid);
  virtual void ReportTCPProxyConnectSuccess(const std::string& guid);
  // DNS queries and pings the proxy sent and got answered, per adapter (guid).
  virtual void ReportDNSAttempt(const std::string& guid);
  virtual void ReportDNSSuccess(const std::string& guid);
  virtual void ReportPingAttempt(const std::string& guid);
  virtual void ReportPingSuccess(const std::string& guid);
  // The destination of the monitoring pings (the ICMP proxy's); empty for the default.
  void setMonitoringPingDestination(const std::string& destination);
  // The networks the proxy may send its flows through.
  void setNetworkList(const brevanto::NetworkDataList& networks);
  brevanto::NetworkDataList getNetworkList() const;
  // The manager doing the work; null after Destroy.
  ProxyManager* GetManager() const { return manager.get(); }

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
  // Failovers counted so far (the session statistics count them too).
  uint32_t GetFailoverCount() const { return failovers_.load(); }

  sigslot::signal<> SignalStateChange;
  sigslot::signal<> SignalNetworkChange;
  sigslot::signal<> SignalNewStatsAvailable;
  // A packet for the user (bytes, length, flow id, error out), on the proxy's thread; the
  // tunnel device writes those of flow id 0.
  sigslot::signal4<const uint8_t*, size_t, uint64_t, int*, sigslot::multi_threaded_local> SignalPacketToWrite;
  // A proxied flow ended (flow id).
  sigslot::signal1<uint64_t, sigslot::multi_threaded_local> SignalFlowClosed;
  // A TCP flow can take data again (flow id).
  sigslot::signal1<uint64_t, sigslot::multi_threaded_local> SignalReadyToSend;

  // Makes `controller` the process-wide one (tests put a stand-in in).
  static void SetInstanceForTesting(std::shared_ptr<ProxyController> controller);

 private:
  static std::mutex InstanceMutex;  // guards Instance
  static std::shared_ptr<ProxyController> Instance;

  void fwdSignalPacketToWrite(const uint8_t* data, size_t length, uint64_t flowId, int* status) {
    SignalPacketToWrite(data, length, flowId, status);
  }
  void onReadyToSend(uint64_t flowId) { SignalReadyToSend(flowId); }
  void onFlowClosed(uint64_t flowId) { SignalFlowClosed(flowId); }
  void fwdSignalStateChange() { SignalStateChange(); }
  void fwdSignalNewStatsAvailable() { SignalNewStatsAvailable(); }

  std::unique_ptr<ProxyManager> manager;
  // Used on "main" only.
  std::unique_ptr<ProxyStats> stats_;
  std::atomic<uint32_t> failovers_{0};
  // Guards `manager` for the readers of other threads and the members below. Ranked after the
  // network selection's lock and before the manager's state lock: never held while
  // calling into proxyproto::net.
  mutable std::mutex lock_;
  brevanto::BrevantoNetworkManager* network_manager_ = nullptr;
  brevanto::IWsApiSender* api_ = nullptr;
  brevanto::NetworkDataList networks_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_CONTROLLER_H_
