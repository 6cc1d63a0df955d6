#ifndef PROXYPROTO_PROXY_MANAGER_H_
#define PROXYPROTO_PROXY_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "proxyproto/proxy_config.h"
#include "proxyproto/proxy_device.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {
class Packet;
}

namespace proxyproto {

// What the TCP flow proxy lends the manager: it pairs the connections the proxy device's
// stack accepts with upstream connections.
class TcpFlowEntry {
 public:
  virtual ~TcpFlowEntry() = default;
  // The application's SYN of a flow, before the device; true when taken (held until the flow's
  // upstream connection is up and then given to ProxyManager::onDelayedTcpSyn, or answered
  // with a reset), false to let it into the device now.
  virtual bool cacheTcpSynUntilConnected(brevanto::Packet* syn) = 0;
  // A connection the stack accepted for the server `target`; true when claimed (`accepted` is
  // then taken). Unclaimed connections are reset.
  virtual bool linkProxySocketToPcb(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                                    const rtc::SocketAddress& client) = 0;
  virtual void SetFlowReadsEnabled(uint64_t flowId, bool enabled) = 0;
  virtual void FlowClosed(uint64_t flowId) = 0;
  virtual void cleanupIdleSockets() = 0;
  virtual void proxyCleanup() = 0;
};

// What the UDP and ICMP flow proxies lend the manager: they take their packets whole.
class PacketFlowEntry {
 public:
  virtual ~PacketFlowEntry() = default;
  // 0 when the proxy took the packet, 2 when it could not.
  virtual int checkIncomingFlowIp(brevanto::Packet* packet) = 0;
  // The adapters changed or the proxy started (the ICMP proxy's per-adapter sockets).
  virtual void configureSockets() = 0;
  virtual void cleanupIdleSockets() = 0;
  virtual void proxyCleanup() = 0;
};

// Runs the local flow proxy for the controller: derives the effective mode, applies
// configurations by stopping and starting the proxy device (the private IP stack, see
// ProxyDevice), hands each delivered tunnel packet to its protocol's proxy, turns the stack's
// output into packets for the tunnel device and sweeps idle flows every minute.
//
// Configuration, delivery, the device and every proxy run on the engine's thread "main";
// getMode, getActiveConfig and isStealthProxy may be read from any thread (state_lock_).
class ProxyManager : public sigslot::has_slots<>, public rtc::MessageHandler, private ProxyDevice::Delegate {
 public:
  enum DeliverResult : int { DELIVER_TAKEN = 0, DELIVER_REFUSED = 2 };
  static constexpr uint32_t MSG_IDLE_SWEEP = 1;
  static constexpr int kIdleSweepMs = 60000;
  // The MTUs a configuration may set; others keep the last value.
  static constexpr int kMinMtu = 576;
  static constexpr int kMaxMtu = 65535;

  ProxyManager();
  ~ProxyManager() override;
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // The proxy device's name from the next start on (tests name their own).
  void SetDeviceName(const std::string& name);
  // The flow proxies register here (the TCP flow proxy from the start); null unregisters.
  // `protocol` 17 (UDP) or 1 (ICMP, also ICMPv6). An entry stays registered until it is
  // unregistered or the manager goes (whose clean-up still calls it).
  void SetTcpEntry(TcpFlowEntry* entry) { tcp_entry_ = entry; }
  void SetPacketEntry(uint8_t protocol, PacketFlowEntry* entry);

  void setNetworkList(const brevanto::NetworkDataList& networks, std::vector<std::string>& gone);
  // Applies a configuration that differs from the active one, takes its MTU while the proxy
  // runs selected or full, and re-arms the idle sweep.
  void setConfig(const ProxyConfig& config);
  void setDefaultInterface(const std::string& guid);
  void setCaptiveInterface(const std::string& guid);
  // A tunnel packet of a proxied flow: DELIVER_TAKEN when it was taken or dropped as the
  // stack drops it (unusable headers, broadcast and multicast destinations, fragments),
  // DELIVER_REFUSED when the proxy is off, did not start, or has no proxy for the protocol.
  int deliverPacket(brevanto::Packet* packet);
  void setFullProxy(bool on);
  void setStealthProxy(bool on);
  bool isStealthProxy() const;
  ProxyMode getMode() const;
  std::string getCurrentCaptiveInterface() const;
  std::string getCurrentDefaultInterface() const;
  // Closes every proxied flow; the proxy stays usable.
  void cleanup();
  ProxyConfig getActiveConfig() const;
  bool canProxyV4() const;
  bool canProxyV6() const;
  void SetFlowReadsEnabled(uint64_t flowId, bool enabled);
  void FlowClosed(uint64_t flowId);
  // Stops the proxy when it runs, stores `config`, starts it again when the mode is not off.
  void applyConfig(const ProxyConfig& config);
  // A SYN the TCP proxy held back (IP packet bytes), now for the device.
  void onDelayedTcpSyn(const uint8_t* data, size_t length);

  // The running proxy device; null when stopped or not started.
  ProxyDevice* device() const { return device_.get(); }
  // Tunnel packets dropped before any proxy, as the stack drops them.
  uint64_t droppedPackets() const { return dropped_; }

  // An IP packet for the tunnel device (bytes, length, flow id, status out).
  sigslot::signal4<const uint8_t*, size_t, uint64_t, int*, sigslot::multi_threaded_local> SignalPacketToWrite;
  // The TCP proxy's flow signals (flow id), emitted by it through the manager.
  sigslot::signal1<uint64_t, sigslot::multi_threaded_local> SignalReadyToSend;
  sigslot::signal1<uint64_t, sigslot::multi_threaded_local> SignalFlowClosed;
  // A configuration was applied.
  sigslot::signal<> SignalStateChange;

 private:
  void OnMessage(rtc::Message* msg) override;
  void OnStackPacket(const uint8_t* data, size_t length) override;
  bool OnAccepted(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                  const rtc::SocketAddress& client) override;
  bool start();
  // The device is up; says once per configuration when it is not.
  bool started();
  int deliverTcp(brevanto::Packet* packet, int family, uint8_t flags);
  // Lets a TCP segment into the device, or answers it with a reset when the device has no
  // flow for it.
  void enterDevice(brevanto::Packet* packet, uint8_t flags);
  void fwdTcpPacketToWrite(const uint8_t* data, size_t length, uint64_t flowId, int* status) {
    SignalPacketToWrite(data, length, flowId, status);
  }
  void onTcpReadyToSend(uint64_t flowId) { SignalReadyToSend(flowId); }
  void onTcpFlowClosed(uint64_t flowId) { SignalFlowClosed(flowId); }
  int drop(const char* reason);
  void armIdleSweep(rtc::Thread* thread);

  // Guards the mode's inputs, read from other threads; never held while calling out.
  mutable std::mutex state_lock_;
  bool full_proxy_ = false;
  bool stealth_proxy_ = false;
  std::string captive_;  // a copy, so that getMode does not wait for the network selection
  ProxyConfig active_config_;

  std::string device_name_;
  std::unique_ptr<ProxyDevice> device_;
  TcpFlowEntry* tcp_entry_ = nullptr;
  PacketFlowEntry* udp_entry_ = nullptr;
  PacketFlowEntry* icmp_entry_ = nullptr;
  // The UDP and ICMP proxies, registered at construction; their packets for the tunnel leave
  // on SignalPacketToWrite.
  std::unique_ptr<PacketFlowEntry> udp_proxy_;
  std::unique_ptr<PacketFlowEntry> icmp_proxy_;
  void OnProxyPacket(const uint8_t* data, size_t length, uint64_t flowId, int* status) {
    SignalPacketToWrite(data, length, flowId, status);
  }
  bool not_started_logged_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_PROXY_MANAGER_H_
