#ifndef NETWORKSHARING_SHARE_CONTROLLER_H_
#define NETWORKSHARING_SHARE_CONTROLLER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "base/secure_storage_provider.h"
#include "net/networkdata.h"
#include "networksharing/share_connection.h"
#include "networksharing/share_data.h"
#include "networksharing/share_tunnel.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace brevanto {
class IWsApiSender;
}

namespace networksharing {

class CachingSecureStorage;
class MdnsDiscoverer;
class ShareConnectionClient;

// How this device answers a host's pair request.
enum PeerRequestBehavior : int { PAIR_REQUEST_ASK = 0, PAIR_REQUEST_ACCEPT = 1, PAIR_REQUEST_REJECT = 2 };
// "accept", "reject"; anything else is ask.
PeerRequestBehavior PeerRequestBehaviorFromString(const std::string& text);

// Where an offered share came from. Only offers the user asked for (CONNECT_CODE: a connect
// code, a reconnect, a pair request) raise error events when they are refused; the last two
// are the controller's own automatic attempts.
enum NetworkShareSource : int { CONNECT_CODE = 0, DISCOVERY = 1, CACHED_RECONNECT = 2, GATEWAY_PROBE = 3 };

// A fresh identifier for a new peer link, uniform over all 64-bit values.
uint64_t randomId();

// Uses other devices on the LAN that share their connection as extra networks of the
// bonding: keeps this device's sharing identity, one record per known peer in the settings
// ("network_sharing_peers"), the pairing tokens in secure storage, the discovery window and
// the links to hosts; decides which offered shares become links and reports all of it as
// local-API events. This device only uses hosts; it never serves one.
//
// Created by the engine on its thread "main"; every call, link, timer and slot runs there.
// Only the shares report is built on the usage database's thread, from copies and the
// mutex-guarded token cache.
class ShareController : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // One link as the shares report sees it, copied on the controller's thread.
  struct ConnectionSnapshot {
    std::string uuid;
    std::string displayName;
    // Every link of this device goes to a host.
    bool isHost = true;
    int peerStatus = 0;
    int tunnelStatus = 0;
  };

  // Automatic connects to a host whose link ended on its own wait until nextAttemptMs.
  struct PeerBackoff {
    int64_t nextAttemptMs = 0;
    int failures = 0;
  };

  // Messages the controller posts to itself.
  enum : uint32_t { MSG_TUNNEL_CHECK = 0, MSG_REPORT_SHARES = 1, MSG_PROACTIVE_CONNECT = 3, MSG_DISCOVER = 6 };

  static constexpr int kTunnelCheckMs = 30000;
  static constexpr int kReportDebounceMs = 1000;
  static constexpr int kProactiveConnectDelayMs = 2000;
  static constexpr int kDiscoverDelayMs = 1000;
  static constexpr uint32_t kForcedDiscoveryMs = 10000;
  static constexpr uint32_t kDiscoveryMs = 30000;
  // The sharing port a host is probed on at the gateway of a local network.
  static constexpr int kGatewayProbePort = 9440;
  // Bounds against a noisy or hostile network: past them, automatic offers for peers not
  // known yet are dropped. What the user asks for is never refused for them.
  static constexpr size_t kMaxPeerRecords = 256;
  static constexpr size_t kMaxLinks = 32;

  // `sharing_port` is this device's own sharing port; nothing is served here, so it is unused.
  ShareController(rtc::Thread* thread, uint16_t sharing_port);
  ~ShareController() override;
  ShareController(const ShareController&) = delete;
  ShareController& operator=(const ShareController&) = delete;

  void OnMessage(rtc::Message* msg) override;

  // The calls the engine makes are virtual so that engine tests can record them.

  // Not owned; each outlives the controller. A null provider leaves every peer unpaired;
  // a null sender sends no events.
  void setSecureStorageProvider(brevanto::ISecureStorageProvider* provider);
  void setBaseApi(brevanto::IWsApiSender* api) { apiSender_ = api; }

  // This device's identity. A new directory (or cross-directory use switched off) unpairs
  // and forgets every peer.
  virtual void setUserData(const UserData& userData);
  // With a user request the discovery run starts a second later and is followed by
  // proactive connects; without, a window opens (or the open one is extended) now.
  virtual void discover(bool userRequest);
  virtual void setAlwaysOnDiscovery(bool alwaysOn);
  virtual void reportDiscovering();

  virtual void setPairRequestBehavior(PeerRequestBehavior behavior) { pairRequestBehavior_ = behavior; }
  virtual void setAutoPairBehavior(AutoPairBehavior behavior);
  virtual void requestPeerPair(const std::string& uuid);
  virtual void allowPeerPair(const std::string& uuid, bool allow);
  // Forgets the pairing, the peer's usage and its record (an unpaired marker stays).
  virtual void unpairPeer(const std::string& uuid);
  bool peerHasAuthToken(const std::string& uuid);
  std::string getPeerDisplayName(const std::string& uuid) const;
  // The name peers see for this device: the user's display name, else the default one.
  std::string getDisplayName() const;
  virtual std::string getDefaultDisplayName() const;

  // Admission of an offered share; `network` is where it was seen (the local networks
  // decide which one is used).
  virtual void OnNetworkShareAvailable(const NetworkShareData& share, NetworkShareSource source,
                                       const brevanto::NetworkData& network);

  virtual void setClientEnabled(bool enabled);
  // The local networks that may carry peer links; links on a network that went away end.
  virtual void setPeerNetworks(const brevanto::NetworkDataList& networks);
  // A connect code: a share descriptor as JSON or Base64 text.
  virtual void connectTo(const std::string& connectCode);
  virtual void reconnectTo(const std::string& uuid);
  virtual void setPeerReconnect(const std::string& uuid, bool reconnect);
  virtual void setPeerAllowAsHost(const std::string& uuid, bool allow);
  // Where hosts send the tunnels they grant: the engine's server, or a placeholder.
  void setTunnelSocketAddress(const rtc::SocketAddress& address);
  // The open tunnels of every link, links in creation order.
  std::vector<ShareTunnelMessage> getActiveSharingTunnels() const;
  // `peerAdapterGuid` is "<peer uuid>/<tunnel id>"; any other guid is ignored.
  void pauseTunnel(const std::string& peerAdapterGuid);
  void resumeTunnel(const std::string& peerAdapterGuid);

  // Sends "report_networksharing_sharesavailable" now, then the pending new-peer events.
  virtual void reportSharesAvailable();
  // The shares array built on the calling thread.
  Json::Value getAvailableShares();
  // The shares array: every peer that is paired or has a link past PeerStatus 0, with its
  // live statuses and, when the usage database exists, its usage. Any thread.
  static Json::Value buildAvailableShares(const std::vector<ConnectionSnapshot>& snapshots,
                                          brevanto::ISecureStorageProvider* tokens);
  void reportNewShares();
  void GetTotalStats(Json::Value& stats) const;
  void ResetTotalStats();

  sigslot::signal<const ShareTunnelMessage&> SignalNetworkSharingClientTunnelOpened;
  sigslot::signal<const ShareTunnelMessage&> SignalNetworkSharingClientTunnelClosed;

 protected:
  // Whether a host address may be dialled at all. Link-local, loopback and unspecified
  // addresses (in IPv4-mapped form too) may not; tests on loopback relax this.
  virtual bool isUsableShareAddress(const rtc::IPAddress& address) const;

 private:
  // The token store the links are given: the current cache, or none. It stays put when the
  // engine's provider is replaced, so links never hold a stale pointer.
  class LinkTokenStore : public brevanto::ISecureStorageProvider {
   public:
    explicit LinkTokenStore(const ShareController* owner) : owner_(owner) {}
    std::string getSecureStorage(const std::string& name) override;
    void setSecureStorage(const std::string& name, const std::string& value) override;
    Json::Value getSecureStorageObject(const std::string& name) override;
    void setSecureStorageObject(const std::string& name, const Json::Value& value) override;

   private:
    const ShareController* const owner_;
  };

  // Edits one record of a peer (made when missing, re-initialised when it is an unpaired
  // marker); returns whether the record changed. Runs under the settings lock.
  using PeerEdit = std::function<bool(Json::Value& record)>;

  // Identity and discovery.
  void resetAllPeers();
  void runDiscover(bool forced);
  void OnDiscovering(const Json::Value& state);
  void OnLocalNetworkBlocked();
  void OnNetworkShareAvailableFromDiscover(const NetworkShareData& share);
  void proactiveConnect();

  // Admission and links.
  void admit(NetworkShareData share, NetworkShareSource source, bool pairRequest);
  // Logs, and raises an error event for offers the user asked for.
  void refuse(const NetworkShareData& share, NetworkShareSource source, const std::string& why,
              brevanto::LoginErrorType type, const char* errorKey);
  void connectShare(const NetworkShareData& share, NetworkShareSource source, bool unpaired,
                    const brevanto::NetworkData& network, bool pairRequest);
  // A known host by uuid: through its link's descriptor, else a cached one.
  void connectTo(const std::string& uuid, const std::string& secretKey, bool pairRequest);
  void reconnectOrPair(const std::string& uuid);
  bool updateOrInsertPeerSetting(const std::string& uuid, const PeerEdit& edit, bool reportNow);
  void removeAllSettingsForPeer(const std::string& uuid);
  // Whether the record of `uuid` cached a descriptor of that host holding `address`.
  bool wasPeerMetAt(const std::string& uuid, const rtc::IPAddress& address) const;
  size_t peerRecordCount() const;
  std::shared_ptr<ShareConnectionClient> findByHostUuid(const std::string& uuid) const;
  std::vector<std::shared_ptr<ShareConnectionClient>> linksOfPeer(const std::string& uuid) const;
  // A peer uuid the local API named, in the spelling of the peer this device knows by it (a
  // link or a record, whatever the case of its letters), else as written; empty when it is no
  // uuid. Peers are kept as they spell themselves.
  std::string knownPeerUuid(const std::string& given) const;
  void removeClient(uint64_t connectionId);

  // Back-off, by host uuid.
  void recordPeerConnectionFailure(const std::string& uuid);
  bool isPeerInBackoff(const std::string& uuid) const;
  void resetPeerBackoff(const std::string& uuid) { backoff_.erase(uuid); }

  // Slots of every link.
  void OnNetworkSharingClientTunnelOpened(const ShareTunnelMessage& tunnel);
  void OnNetworkSharingClientTunnelClosed(const ShareTunnelMessage& tunnel);
  void OnClientConnectionClosed(ShareConnectionClient* link, bool requested);
  void OnPeerHostStatusChanged(ShareConnection* link, ShareConnection::PeerStatus peerStatus,
                               ShareConnection::TunnelStatus tunnelStatus);
  void OnPeerDisplayNameChanged(ShareConnection* link, const std::string& name);
  void OnPeerHostConnectionError(ShareConnection* link, brevanto::LoginErrorType type, const std::string& key);
  void OnLinkAuthTokenChanged(ShareConnection* link, bool haveToken);
  void OnPeerPairRequest(ShareConnection* link);
  void OnPeerRemoveSettings(ShareConnection* link);
  void OnPeerAuthTokenChanged(const std::string& uuid, const std::string& displayName, bool haveToken);

  // Events and statistics.
  void scheduleReport();
  void schedule(uint32_t id, int delayMs, const char* label);
  void sendEvent(const char* name, const Json::Value& payload) const;
  void sendPeerStatusEvent(const std::string& uuid, int peerStatus, int tunnelStatus, int type,
                           const std::string& message) const;
  std::vector<ConnectionSnapshot> snapshotConnections() const;
  void countActiveTunnel(const ShareConnection& link);

  rtc::Thread* const thread_;
  bool clientEnabled_ = false;
  UserData localUserData_;
  rtc::SocketAddress tunnelSocketAddress_;
  brevanto::NetworkDataList peerNetworks_;
  std::unique_ptr<MdnsDiscoverer> discoverer_;
  std::vector<std::shared_ptr<ShareConnectionClient>> clients_;
  // Shared with shares-report tasks on the usage database's thread.
  std::shared_ptr<CachingSecureStorage> secureStorage_;
  LinkTokenStore linkTokens_{this};
  brevanto::IWsApiSender* apiSender_ = nullptr;
  PeerRequestBehavior pairRequestBehavior_ = PAIR_REQUEST_ASK;
  AutoPairBehavior autoPairBehavior_ = AUTO_PAIR_MANUAL;
  bool advertisingHost_ = false;
  bool advertisingClient_ = false;
  bool usedOtherAccounts_ = false;
  std::set<std::string> hostsUsed_;
  std::set<std::string> clientsServed_;
  std::map<std::string, PeerBackoff> backoff_;
  // The observer that carries the engine's "look this host up again" notices to the local
  // API's clients, where the browser of the client layer runs.
  uint64_t resolveAgainObserver_ = 0;
  const std::shared_ptr<webrtc::PendingTaskSafetyFlag> safetyFlag_ = webrtc::PendingTaskSafetyFlag::Create();
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_CONTROLLER_H_
