#ifndef NETWORKSHARING_SHARE_CONTROLLER_H_
#define NETWORKSHARING_SHARE_CONTROLLER_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "networksharing/share_data.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"

namespace rtc {
class Thread;
}

namespace brevanto {
class ISecureStorageProvider;
class IWsApiSender;
}  // namespace brevanto

namespace networksharing {

// A tunnel that a sharing peer opened for this device.
struct ShareTunnelMessage {
  std::string peer_adapter_guid;
  rtc::SocketAddress tunnel_address;
  // The peer's network that carries the tunnel.
  brevanto::NetworkData network;
  std::string proxy_url;
};

// How this device answers pair requests and pairs by itself.
enum PeerRequestBehavior : int { PAIR_REQUEST_ASK = 0, PAIR_REQUEST_ACCEPT = 1, PAIR_REQUEST_REJECT = 2 };
enum AutoPairBehavior : int { AUTO_PAIR_USER_TEAM = 0, AUTO_PAIR_USER = 1, AUTO_PAIR_MANUAL = 2 };
PeerRequestBehavior PeerRequestBehaviorFromString(const std::string& text);
AutoPairBehavior AutoPairBehaviorFromString(const std::string& text);

// Pairs with devices on the LAN and uses the bonded connections they share. Created and
// owned by the engine on its thread "main". Until discovery and the peer protocol are built
// it keeps its settings and finds no peer.
class ShareController {
 public:
  ShareController(rtc::Thread* thread, uint16_t sharing_port);
  virtual ~ShareController();
  ShareController(const ShareController&) = delete;
  ShareController& operator=(const ShareController&) = delete;

  uint16_t sharing_port() const { return sharing_port_; }
  // Not owned; null drops it.
  void setSecureStorageProvider(brevanto::ISecureStorageProvider* provider) { secure_storage_ = provider; }
  void setBaseApi(brevanto::IWsApiSender* api) { api_ = api; }

  void discover(bool delayed);
  void setClientEnabled(bool enabled);
  void reportSharesAvailable();
  void reportDiscovering();
  void connectTo(const std::string& connect_code);
  void reconnectTo(const std::string& uuid);
  void setPeerReconnect(const std::string& uuid, bool reconnect);
  void setPeerAllowAsHost(const std::string& uuid, bool allow);
  void unpairPeer(const std::string& uuid);
  void requestPeerPair(const std::string& uuid);
  void allowPeerPair(const std::string& uuid, bool allow);
  void setPairRequestBehavior(PeerRequestBehavior behavior) { pair_request_behavior_ = behavior; }
  void setAutoPairBehavior(AutoPairBehavior behavior) { auto_pair_behavior_ = behavior; }
  void setAlwaysOnDiscovery(bool always_on) { always_on_discovery_ = always_on; }
  void setUserData(const UserData& user_data) { user_data_ = user_data; }
  // The local networks that may be offered; peers whose network went away are dropped.
  void setPeerNetworks(const brevanto::NetworkDataList& networks) { peer_networks_ = networks; }
  std::string getDefaultDisplayName() const;
  // The name peers see for this device: the user's display name, else the default one.
  std::string getDisplayName() const;
  std::string getPeerDisplayName(const std::string& peer_id) const;
  // The local tunnel address offered to peers; nil for none.
  void setTunnelSocketAddress(const rtc::SocketAddress& address) { tunnel_address_ = address; }
  std::vector<ShareTunnelMessage> getActiveSharingTunnels() const { return {}; }
  void pauseTunnel(const std::string& peer_network);
  void resumeTunnel(const std::string& peer_network);
  void GetTotalStats(Json::Value& stats) const;
  void ResetTotalStats();

  sigslot::signal<const ShareTunnelMessage&> SignalNetworkSharingClientTunnelOpened;
  sigslot::signal<const ShareTunnelMessage&> SignalNetworkSharingClientTunnelClosed;

 private:
  rtc::Thread* const thread_;
  const uint16_t sharing_port_;
  brevanto::ISecureStorageProvider* secure_storage_ = nullptr;
  brevanto::IWsApiSender* api_ = nullptr;
  bool client_enabled_ = false;
  PeerRequestBehavior pair_request_behavior_ = PAIR_REQUEST_ASK;
  AutoPairBehavior auto_pair_behavior_ = AUTO_PAIR_MANUAL;
  bool always_on_discovery_ = false;
  UserData user_data_;
  rtc::SocketAddress tunnel_address_;
  brevanto::NetworkDataList peer_networks_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_CONTROLLER_H_
