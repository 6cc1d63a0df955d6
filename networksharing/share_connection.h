#ifndef NETWORKSHARING_SHARE_CONNECTION_H_
#define NETWORKSHARING_SHARE_CONNECTION_H_

// One peer link: the framed TCP connection between this device and one sharing peer, and
// what both ends of a link do alike: connection packets, heartbeats, the exchange of
// identities, pair requests and their answers, the per-peer auth token in secure storage,
// errors and unpairing, and the statuses and signals that report all of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/enum_names.h"
#include "net/networkdata.h"
#include "networksharing/share_data.h"
#include "networksharing/share_tunnel.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace brevanto {
class ISecureStorageProvider;
}

namespace networksharing {

class ConnectionPacketBuilder;
class ConnectionPacketReader;

// When a link asks the peer to pair by itself.
enum AutoPairBehavior : int { AUTO_PAIR_USER_TEAM = 0, AUTO_PAIR_USER = 1, AUTO_PAIR_MANUAL = 2 };
// "auto_user_team", "auto_user"; anything else is manual.
AutoPairBehavior AutoPairBehaviorFromString(const std::string& text);

// The common part of a peer link. Lives on the engine thread given at construction: every
// call, socket event, timer and signal runs there; not thread-safe.
class ShareConnection : public sigslot::has_slots<sigslot::single_threaded>, public rtc::MessageHandler {
 public:
  enum PeerStatus : int { disconnected = 0, unauthenticated = 1, authenticated = 2 };
  enum TunnelStatus : int {
    inactive = 0,
    active = 1,
    disabledOnClient = 2,
    disabledOnHost = 3,
    noNetworks = 4,
    tunnelError = 5,
    notAuthenticated = 6,
    networksOverlimit = 7,
    vpnNotConnected = 8,
    paused = 9,
  };
  static constexpr int kLastTunnelStatus = paused;

  struct errorOptions {
    bool clearAuth = false;
    bool closeConnection = false;
    bool removePeer = false;
  };

  // Timer messages posted to the link itself.
  enum : uint32_t {
    MSG_AUTH_TIMEOUT = 0,
    // Repeats this device's pair request.
    MSG_SEND_FFVC_ZTHJTKJ = 1,
    MSG_DISCONNECT = 2,
    MSG_SEND_HEARTBEAT = 3,
    MSG_HEARTBEAT_TIMEOUT = 4,
  };

  static constexpr int kAuthTimeoutMs = 55000;
  static constexpr int kPairRequestRepeatMs = 20000;
  static constexpr int kDelayedDisconnectMs = 1000;
  static constexpr int kHeartbeatIdleMs = 15000;
  static constexpr int kHeartbeatBusyMs = 5000;
  static constexpr int kHeartbeatAnswerMs = 2000;
  static constexpr int kMaxMissedHeartbeats = 3;
  // Peers up to release 14.1.255 (and peers whose release is not known yet) take only the
  // message codes they knew.
  static constexpr uint64_t kLastLegacyRelease = 0x0E01FF;
  static constexpr size_t kAuthTokenLength = 128;
  static constexpr char kAuthTokenRecordPrefix[] = "netshare_authtoken_";

  ShareConnection(rtc::Thread* thread, brevanto::ISecureStorageProvider* secureStorage, uint64_t connectionId,
                  const brevanto::NetworkData& peerNetwork);
  // Drops tunnel records without signals.
  ~ShareConnection() override;

  void OnMessage(rtc::Message* msg) override;

  uint64_t getConnectionId() const { return connectionId_; }
  const UserData& getLocalUserData() const { return localUserData_; }
  const UserData& getPeerUserData() const { return peerUserData_; }
  // Sends USER_DATA when the identity changed (display and application names included).
  void updateLocalUserData(const UserData& userData);
  void sendUserData();

  bool isConnected() const;
  PeerStatus getPeerStatus() const;
  std::optional<rtc::AsyncPacketSocket::State> getConnectionPacketSocketState() const;
  const brevanto::NetworkData& getPeerNetworkData() const { return peerNetwork_; }
  void updatePeerNetworkData(const brevanto::NetworkData& network) { peerNetwork_ = network; }
  uint64_t getPeerReleaseVersion() const { return peerReleaseVersion_; }

  void enableHeartbeats(bool enabled);
  void sendPairRequest();
  // This device's answer to the peer's pair request: its token for the peer, or a refusal.
  void allowPairRequest(bool allow);
  void sendError(brevanto::LoginErrorType code, const std::string& messageKey, const errorOptions& options);
  void sendReject(brevanto::LoginErrorType code, const std::string& messageKey);
  virtual void sendUnpair();
  void sendAuthToken(const std::string& token);
  void resendAuthToken();

  // The stored token for the peer; with `create`, a new one is made and stored when none is.
  std::string getAuthTokenFor(const UserData* peer, bool create);
  // The empty token forgets the pairing.
  void setAuthTokenFor(const UserData* peer, const std::string& token);
  static std::string getAuthTokenKeyFor(const UserData* peer);
  static std::string getAuthTokenKeyFor(const std::string& uuid);
  // 128 characters drawn uniformly from A-Z, a-z and 0-9 with the kernel's random source.
  static std::string generateNewAuthToken();

  virtual void setTunnelAllowed(bool allowed);
  bool isTunnelAllowed() const { return tunnelAllowed_; }
  void setAutoPairBehavior(AutoPairBehavior behavior);
  static bool ShouldAutoPair(AutoPairBehavior behavior, const UserData& local, const UserData& peer);
  static bool isTunnelSocketAddressValid(const rtc::SocketAddress& address);

  void updatePeerStatus(PeerStatus status);
  void updateTunnelStatus(TunnelStatus status);
  void signalStatusChanged();

  void delayedDisconnect();
  virtual void accept() {}
  virtual void disconnect();
  virtual void peerNetworkRemoved() {}
  virtual bool hasActiveNonPausedTunnels() const { return false; }
  virtual bool hasActiveOrPausedTunnels() const { return false; }
  virtual TunnelStatus getTunnelStatus() const { return inactive; }

  // False when nothing went to the socket: no connected socket, a code the peer's release
  // does not take, or a socket that refused the packet.
  bool sendConnectionPacket(const ConnectionPacketBuilder& packet);

  sigslot::signal3<ShareConnection*, PeerStatus, TunnelStatus> SignalStatusChanged;
  sigslot::signal2<ShareConnection*, const std::string&> SignalDisplayNameChanged;
  sigslot::signal3<ShareConnection*, brevanto::LoginErrorType, const std::string&> SignalError;
  sigslot::signal1<ShareConnection*> SignalRemoveSettings;
  sigslot::signal1<const ShareTunnelMessage&> SignalTunnelOpened;
  sigslot::signal1<const ShareTunnelMessage&> SignalTunnelClosed;
  sigslot::signal2<ShareConnection*, bool> SignalAuthTokenChanged;
  sigslot::signal1<ShareConnection*> SignalPairRequest;

 protected:
  virtual void OnConnect(rtc::AsyncPacketSocket* socket);
  virtual void OnClose(rtc::AsyncPacketSocket* socket, int error);
  virtual void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                            const rtc::SocketAddress& remote, const int64_t& packetTime);
  virtual void sendCapabilities() = 0;
  // Whether the stored token may go to this peer; a link that cannot vouch for the peer's
  // identity says no.
  virtual bool mayPresentAuthToken() const { return true; }

  // Logs the end of the socket and, for an error, raises the socket error.
  void reportClose(int error);
  // Makes `socket` the link's socket (the previous one is deleted) and subscribes to it.
  void setSocket(std::unique_ptr<rtc::AsyncPacketSocket> socket);
  // Gives up the link's socket without deleting it.
  std::unique_ptr<rtc::AsyncPacketSocket> releaseSocket();
  rtc::AsyncPacketSocket* socket() const { return socket_.get(); }
  void connectSignals();

  void setUpHeartbeat(bool now);
  void setAuthRequestFlag(bool request);
  void resetAuthRequestFlag(bool timedOut);
  bool isAuthRequested() const { return authRequested_; }
  // Forgets what was presented on the previous connection.
  void resetPresented() { presentedCredentials_ = false; }
  // This connection carried AUTH_TOKEN, SECRET_KEY or REQUEST_AUTH from this device.
  bool hasPresentedCredentials() const { return presentedCredentials_; }
  // "share link <id> [<peer uuid>]", the start of every log line of the link.
  std::string logPrefix() const;

  rtc::Thread* const thread_;
  brevanto::ISecureStorageProvider* const secureStorage_;
  const uint64_t connectionId_;
  UserData localUserData_;
  UserData peerUserData_;
  PeerStatus peerStatus_ = disconnected;
  TunnelStatus tunnelStatus_ = inactive;
  bool tunnelAllowed_ = true;
  brevanto::NetworkData peerNetwork_;
  uint64_t peerReleaseVersion_ = 0;
  AutoPairBehavior autoPairBehavior_ = AUTO_PAIR_MANUAL;

 private:
  void sendHeartbeat();
  void onHeartbeatTimeout();
  void handleHeartbeat(const ConnectionPacketReader& packet);

  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  bool authRequested_ = false;
  bool pairRequestPending_ = false;
  bool heartbeatsEnabled_ = false;
  uint16_t heartbeatSequence_ = 0;
  uint16_t missedHeartbeats_ = 0;
  bool presentedCredentials_ = false;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_CONNECTION_H_
