#ifndef NETWORKSHARING_SHARE_CONNECTION_CLIENT_H_
#define NETWORKSHARING_SHARE_CONNECTION_CLIENT_H_

// The peer link from this device to one sharing host: dials the host over its candidate
// addresses, runs this device's half of the pairing conversation, asks for tunnels and
// reports every tunnel (and the host's proxy) the host grants.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "networksharing/share_connection.h"

namespace networksharing {

class ConnectionPacketReader;
enum class ConnectionMsg : uint8_t;

// Runs on the engine thread given at construction, like its base; not thread-safe.
class ShareConnectionClient : public ShareConnection {
 public:
  // Whether the peer `uuid` was met at `address` before (the controller's records). A
  // gateway-probe link, made without a host uuid, presents a stored token only when it holds.
  using KnownHostCheck = std::function<bool(const std::string& uuid, const rtc::IPAddress& address)>;

  // A time-out moves to the next candidate.
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr uint32_t MSG_CONNECT_TIMEOUT = 100;
  // Tunnels one host may hold open on one link; further ones are refused.
  static constexpr size_t kMaxTunnels = 32;

  ShareConnectionClient(rtc::Thread* thread, brevanto::ISecureStorageProvider* secureStorage, uint64_t connectionId,
                        const NetworkShareData& share, const brevanto::NetworkData& localNetwork,
                        KnownHostCheck knownHostCheck = {});
  ~ShareConnectionClient() override;

  void OnMessage(rtc::Message* msg) override;

  void connect();
  // True when the descriptor differed. `pairRequest`: the user asks to pair with this host.
  bool updateNetworkShareData(const NetworkShareData& share, const brevanto::NetworkData& network,
                              bool pairRequest = false);
  const NetworkShareData& getNetworkShareData() const { return shareData_; }
  // Ask the host to pair as soon as the link is up and has no token (the user's request).
  void setPairRequested(bool requested) { pairRequested_ = requested; }
  // A link made for a descriptor without a host uuid: the host's identity comes over the link.
  bool isGatewayProbe() const { return shareData_.uuid.empty(); }

  void sendSecretKey(const std::string& key);
  void requestTunnelSocket(const rtc::SocketAddress& address);
  void sendTunnelRequest();
  void sendCloseTunnel();
  void sendPauseTunnel(const std::string& tunnelId);
  void sendResumeTunnel(const std::string& tunnelId);
  // Copies of the tunnel records in tunnel-id order; none while not connected.
  std::vector<ShareTunnelMessage> getActiveShareTunnels() const;
  bool hasActiveNonPausedTunnels() const override;
  bool hasActiveOrPausedTunnels() const override { return !tunnels_.empty(); }
  TunnelStatus getTunnelStatus() const override;
  void setTunnelAllowed(bool allowed) override;
  void sendUnpair() override;
  void setHostCapability(uint16_t capability);
  const rtc::SocketAddress& getTunnelSockAddr() const { return tunnelSocketAddress_; }
  // The local network went away: the link ends as on a socket error.
  void peerNetworkRemoved() override;
  // Ends the link at this device's request.
  void disconnect() override;
  void clearTunnels(bool updateStatus);
  void closeProxyAdapter();
  void moveToNextAddress();

  // The link ended (raised once per end); the flag tells whether this device asked for it
  // (disconnect, unpair, its network went away) rather than the host or the network ending it.
  sigslot::signal2<ShareConnectionClient*, bool> SignalConnectionClosed;

 protected:
  void OnConnect(rtc::AsyncPacketSocket* socket) override;
  void OnClose(rtc::AsyncPacketSocket* socket, int error) override;
  void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& remote,
                    const int64_t& packetTime) override;
  void sendCapabilities() override;
  bool mayPresentAuthToken() const override;

 private:
  struct Candidate {
    AddressData address;
    brevanto::NetworkData network;
  };

  // A socket error, time-out or lost network: the next candidate, or the end of the link.
  void handleClose(int error, bool requested);
  // Closes the link and tells the controller, once.
  void endLink(bool requested);
  // Deletes the old socket from a task, never from inside its own event.
  void dropSocket();
  void connectFailed();

  void onUserData(const ConnectionPacketReader& packet);
  void onAuthToken(const ConnectionPacketReader& packet);
  void onShareConnectionError(const ConnectionPacketReader& packet);
  void onAccept();
  void onCapabilities(const ConnectionPacketReader& packet);
  void onCloseTunnel(const ConnectionPacketReader& packet);
  void onTunnelInfo(const ConnectionPacketReader& packet, const rtc::SocketAddress& remote);
  void onTunnelError(const ConnectionPacketReader& packet);

  // The host's address may be `ip`: the link's remote address or one on the link's network.
  bool isOnLinkNetwork(const rtc::IPAddress& ip) const;
  // A proxy address text ("[scheme://]host[:port]") whose host is an IP on the link's network.
  bool isProxyAddressOnLinkNetwork(const std::string& text) const;
  ShareTunnelMessage makeProxyRecord() const;
  // PAUSE_TUNNEL or RESUME_TUNNEL, then the record's pause and a status report.
  void sendTunnelPause(ConnectionMsg message, const std::string& tunnelId, bool paused);

  NetworkShareData shareData_;
  rtc::SocketAddress tunnelSocketAddress_;
  std::map<std::string, ShareTunnelMessage> tunnels_;
  std::list<Candidate> candidates_;
  uint16_t hostCapability_ = 0;
  const KnownHostCheck knownHostCheck_;
  bool pairRequested_ = false;
  // The current end of the link was reported.
  bool closeSignalled_ = false;
  // The host address of the connection attempt in flight (or made).
  rtc::SocketAddress dialled_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_CONNECTION_CLIENT_H_
