#ifndef PACKETFILTERING_APPLICATION_BLOCKER_H_
#define PACKETFILTERING_APPLICATION_BLOCKER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "proxyproto/proxy_controller.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"

namespace rtc {
class MessageHandler;
class Thread;
}  // namespace rtc

namespace brevanto {

class Packet;

namespace packetfiltering {

class PacketInformation;

// What the tunnel device does with a packet, as the classifier decides it.
enum PacketVerdict : int {
  // Through the tunnel like any other packet.
  VERDICT_NONE = 0,
  // End the connection: its application is blocked.
  VERDICT_BLOCK_APPLICATION = 1,
  // Hand the packet to the local flow proxy.
  VERDICT_LOCAL_PROXY = 2,
  // End the connection: firewall, a flow that cannot change its route, or IPv6 that nothing
  // can carry.
  VERDICT_END_CONNECTION = 3,
  // Answer the DNS query locally: the name does not exist.
  VERDICT_DNS_NAME_ERROR = 4,
  // Answer the DNS query locally with an empty answer.
  VERDICT_DNS_EMPTY_ANSWER = 5,
  // Through the tunnel as a priority flow.
  VERDICT_PRIORITY = 6,
  // Through the tunnel, socket known.
  VERDICT_TUNNEL = 7,
};

// Classifies the tunnel's packets by application and enforces the local-proxy, firewall and
// streaming lists. One per process, created by the engine. Until the filter chain is built
// it keeps its lists and switches and classifies nothing. Called on "main".
class AppBlocker {
 public:
  // The blocker; null before the engine creates it and after the engine is gone.
  static AppBlocker* Instance;

  AppBlocker();
  virtual ~AppBlocker();
  AppBlocker(const AppBlocker&) = delete;
  AppBlocker& operator=(const AppBlocker&) = delete;

  void setMainThread(rtc::Thread* main_thread) { main_thread_ = main_thread; }
  void SetPacketMessageHandler(std::shared_ptr<rtc::MessageHandler> handler);
  void Start(bool block_torrents, int local_proxy_mode);
  void Stop();
  bool IsRunning() const { return running_; }
  void cleanupSavedPortLists(bool also_applications);

  // The lists of one feature, from its settings object and the traffic rules.
  void setProxyLists(const Json::Value& settings, const Json::Value& rules);
  void setFirewallLists(const Json::Value& settings, const Json::Value& rules);
  void setStreamingLists(const Json::Value& settings, const Json::Value& rules);
  void setAppLookupEnabled(bool enabled) { app_lookup_enabled_ = enabled; }
  // The recently seen applications, at most the smaller of `count` and 25.
  Json::Value getRecentApps(int count) const;

  // The verdict on a packet the tunnel device read (`incoming` false) or is about to write
  // (true); `mode` is the local proxy's mode, 0 without a proxy controller. Parses the packet
  // with host-name sniffing and asks the overload below. Called on the packet handler's thread.
  PacketVerdict ShouldBlockPacket(Packet* packet, bool incoming, proxyproto::ProxyMode mode);
  // The decision chain; until it is built every packet goes through the tunnel.
  virtual PacketVerdict ShouldBlockPacket(PacketInformation& info, proxyproto::ProxyMode mode);
  // Whether a user's rule made flow `flowId` a priority flow, with the rule's reason.
  virtual bool isUserPriority(uint64_t flowId, std::string& reason);
  // The tunnel's own subnets, network address and mask or prefix; the tunnel device sets them
  // with its addresses.
  void SetTunIPv4Subnet(const rtc::IPAddress& subnet, const rtc::IPAddress& mask);
  void SetTunIPv6Subnet(const rtc::IPAddress& subnet, int prefixLength);
  void GetTunIPv4Subnet(rtc::IPAddress* subnet, rtc::IPAddress* mask) const;
  void GetTunIPv6Subnet(rtc::IPAddress* subnet, int* prefixLength) const;

  // The packet's remote address (destination when outgoing, source when incoming) lies in
  // the tunnel's own subnet. No tunnel subnet is known yet, so nothing does.
  virtual bool inSubnet(Packet* packet, bool incoming);
  // The flow keys whose packets the classifier marks as priority. Any thread.
  virtual void setPriorityId(uint64_t key);
  virtual void removePriorityId(uint64_t key);
  virtual bool isPriority(uint64_t key);

  void tunnelSupportsIPv6(bool supported);
  void canProxyIPv6(bool can_proxy);
  void setRequestToDisableDoH(bool disable) { disable_doh_ = disable; }
  void SetMaxMTU(uint16_t mtu) { max_mtu_ = mtu; }

  // Raised with the watch-list title of a local-proxy domain that was hit.
  sigslot::signal<std::string> SignalLPDomainWatchlistHit;

 private:
  rtc::Thread* main_thread_ = nullptr;
  std::shared_ptr<rtc::MessageHandler> packet_message_handler_;
  bool running_ = false;
  bool app_lookup_enabled_ = false;
  bool disable_doh_ = false;
  uint16_t max_mtu_ = 0;
  mutable std::mutex ip_lock_;  // guards the two IPv6 flags and the tunnel subnets
  bool tunnel_supports_ipv6_ = false;
  bool can_proxy_ipv6_ = false;
  rtc::IPAddress tun_v4_subnet_;
  rtc::IPAddress tun_v4_mask_;
  rtc::IPAddress tun_v6_subnet_;
  int tun_v6_prefix_length_ = 128;
  std::mutex priority_lock_;  // guards priority_ids_
  std::unordered_set<uint64_t> priority_ids_;
};

}  // namespace packetfiltering
}  // namespace brevanto

#endif  // PACKETFILTERING_APPLICATION_BLOCKER_H_
