#ifndef WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_
#define WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/brevanto_db.h"
#include "base/server_descriptor.h"
#include "net/base/dscprules.h"
#include "net/tcp_cca.h"
#include "p2p/ice_role.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

class ConnectionChooser;
class JsonEventLogger;
struct OverallStreamingStats;

// The reason byte of the in-band disconnect control message.
enum disconnect_message_type : uint8_t {
  DISCONNECT_CLIENT = 0,
  DISCONNECT_TIMEOUT = 1,
  DISCONNECT_DEBUG = 2,
};

// The bonding channel: owns the tunnel connections over every usable network, spreads
// packets over them and puts them back in order. Until the bonding subsystem is built it
// keeps the session's bookkeeping (remote candidates, token, settings handed over) and opens
// no connection. Runs on the engine thread "main".
class BrevantoTransportChannel : public sigslot::has_slots<> {
 public:
  BrevantoTransportChannel();
  virtual ~BrevantoTransportChannel();
  BrevantoTransportChannel(const BrevantoTransportChannel&) = delete;
  BrevantoTransportChannel& operator=(const BrevantoTransportChannel&) = delete;

  // Creates the network manager, hands it the event logger, wires its signals to the slots
  // below and starts it. Called once, on "main", before anything else.
  void Initialize(JsonEventLogger* event_logger);
  // Null before Initialize.
  BrevantoNetworkManager* GetNetworkManager() { return network_manager_.get(); }

  // Slots of the network manager's signals; each acts on the connections of the network
  // with that guid.
  void NetworkPriorityChange(const std::string& guid, NetworkPriority priority);
  void NetworkRateLimitChange(const std::string& guid, uint32_t download_bps, uint32_t upload_bps);
  void NetworkOverlimitRateLimitChange(const std::string& guid, uint32_t bps);
  void NetworkLimitChanged(const std::string& guid, BrevantoDb::usageLimitData* limit);
  void OnNetworksChanged();
  void OnNetworkRemoved(const std::string& guid);
  void OnNetworkDirectionalModesChanged(const std::string& guid, NetworkDirectionalModePair modes);

  // Session.
  virtual void Connect();
  void Reset();
  bool IsActive() const { return active_; }
  bool HasConnections() const { return has_connections_; }
  bool SessionStarted() const { return session_started_; }
  virtual std::string GetConnectionUUID() const { return connection_uuid_; }
  virtual void UpdateConnectionUUID();
  virtual void SetCurrentServer(const Json::Value& server);
  virtual ServerDescriptor GetCurrentServer() const;
  virtual void StartTunnelStatsSession();
  virtual void InitiateTunnelStatsLog();
  int64_t MsSinceServerContact() const;
  void ResumeConnection();
  bool IsOverlimit() const { return false; }
  void SendDisconnectMessage(disconnect_message_type reason);

  // Remote candidates. `protocol` is "udp", "tcp" or "https"; `peer_guid` is empty for the
  // service's servers.
  virtual void AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, const std::string& token,
                                  bool nat64, bool share_network, const std::string& peer_guid);
  virtual void AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address, const std::string& protocol, bool nat64,
                                                  bool share_network, const std::string& peer_guid);
  void RemoveRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, const std::string& text,
                             bool flag, bool share_network, const std::string& peer_guid);
  size_t RemoteCandidateCount() const { return remote_candidates_.size(); }

  // Settings handed over by the engine.
  virtual void SetDnsServers(const Json::Value& servers);
  void SetIceRole(cricket::IceRole role) { ice_role_ = role; }
  cricket::IceRole GetIceRole() const { return ice_role_; }
  void SetEncryptionEnabled(const std::string& guid, bool enabled);
  void setOverflowThreshold(double threshold);
  void setPriorityOverflowThreshold(double threshold);
  void UpdatePreferredProtocol();
  // What a re-apply of the congestion-control choice did to the tunnel's TCP sockets.
  struct TcpCcaReapplyResult {
    int attempted = 0;
    int failed = 0;
    int last_error = 0;
  };
  TcpCcaReapplyResult ReapplyTcpCca(TcpCcaValue value);
  void SetAllowOpenWindow(bool allow);
  void SetPacketAggregationEnabled(bool enabled);
  void SetPacketHeaderCompressionEnabled(bool enabled);
  bool PacketHeaderCompressionEnabled() const { return header_compression_; }
  // Per-DSCP replication and retransmission rules. With `send`, a connected channel also
  // sends both tables to the server in one control message.
  void SetDscpReplicationRules(const DscpRules& rules, bool send);
  void SetDscpRetransmissionRules(const DscpRules& rules, bool send);
  const DscpRules& GetDscpReplicationRules() const { return dscp_replication_rules_; }
  const DscpRules& GetDscpRetransmissionRules() const { return dscp_retransmission_rules_; }
  void SetMaxRedundantSends(uint32_t count);
  void SetNumTargetConnections(uint32_t upload, uint32_t download);
  void SetFixedDelay(uint16_t delay_ms);
  void SetConnectionChooserType(const std::string& mode);
  std::string GetConnectionChooserTypeStr() const { return chooser_type_; }
  void SetSpeedTestingInterface(const std::string& network);
  void SetWifiLowSignal(bool low);
  void EnrichSpeedtestResults(Json::Value& result) const;
  void UpdateCaptivePortalStats(const std::string& network, bool detected, bool succeeded);

  // Statistics.
  void GetTunnelConnectionsJson(Json::Value& connections) const;
  Json::Value GetTunnelReportStats() const;
  Json::Value GetSessionStats(const std::vector<std::string>& periods) const;
  bool SessionStatsEnabled() const { return false; }
  void GetDebugStatisticsJson(Json::Value& stats) const;
  uint64_t GetTunnelDownload_bps() const { return 0; }
  uint64_t GetTunnelUpload_bps() const { return 0; }
  uint64_t GetTunnelSentUsage() const { return 0; }
  uint64_t GetTunnelRecvUsage() const { return 0; }
  uint32_t latency() const { return 0; }
  uint32_t jitter() const { return 0; }
  uint64_t GetAccountingTotalUsage() const { return accounting_total_usage_; }
  void ResetAccountingTotalUsage() { accounting_total_usage_ = 0; }

  sigslot::signal<> SignalStateChange;
  sigslot::signal<> SignalConnectionStatsUpdated;
  sigslot::signal<disconnect_message_type> SignalDisconnectMessage;
  sigslot::signal<> SignalTunnelStateChanged;
  sigslot::signal<const std::string&, const std::string&, uint32_t, const BrevantoDb::usageLimitData&> SignalOverlimit;
  sigslot::signal<unsigned long> SignalMtuChanged;
  sigslot::signal<> SignalUsageUpdated;
  sigslot::signal<> SignalLogStats;

  // ---- What the streaming manager asks of the channel. Until the connection set is built
  // these answer as a channel without connections or chooser; tests script them.
  virtual ConnectionChooser* GetConnectionChooser() const { return nullptr; }
  // Percent.
  virtual double GetMaximumLoss() { return 0; }
  virtual bool PrimaryHighLatency() const { return false; }
  // Mbps.
  virtual double GetFastestConnEstimate() const { return 0; }
  virtual bool isBondingSavingConnection(double /*mbps*/) const { return false; }
  virtual uint32_t GetNumberConnectionFailovers() const { return 0; }
  virtual uint32_t NumberActiveConnections() const { return 0; }
  virtual void UpdateStreamingStats(const OverallStreamingStats& stats);
  // Raised on each full connection-state update while the chooser is Redundant or
  // Streaming, with the poll-interval index (0 the shortest); the stop signal otherwise.
  sigslot::signal1<int, sigslot::single_threaded> SignalStreamingRatesUpdate;
  sigslot::signal0<sigslot::single_threaded> SignalStreamingStop;

 protected:
  // The adapter manager Initialize starts; tests hand in a recording one.
  virtual std::unique_ptr<BrevantoNetworkManager> CreateNetworkManager();

 private:
  struct RemoteCandidate {
    // A candidate is known by its address, protocol and peer.
    bool Is(const rtc::SocketAddress& other_address, const std::string& other_protocol,
            const std::string& other_peer_guid) const {
      return address == other_address && protocol == other_protocol && peer_guid == other_peer_guid;
    }

    rtc::SocketAddress address;
    std::string protocol;
    bool nat64 = false;
    bool share_network = false;
    std::string peer_guid;
  };

  std::unique_ptr<BrevantoNetworkManager> network_manager_;
  JsonEventLogger* event_logger_ = nullptr;
  bool active_ = false;
  bool has_connections_ = false;
  bool session_started_ = false;
  std::string connection_uuid_;
  Json::Value current_server_;
  std::vector<RemoteCandidate> remote_candidates_;
  std::string current_token_;
  Json::Value dns_servers_{Json::arrayValue};
  double overflow_threshold_ = 0;
  double priority_overflow_threshold_ = 0;
  bool allow_open_window_ = true;
  bool packet_aggregation_ = false;
  bool header_compression_ = false;
  DscpRules dscp_replication_rules_;
  DscpRules dscp_retransmission_rules_;
  uint32_t max_redundant_sends_ = 0;
  uint32_t target_connections_up_ = 1;
  uint32_t target_connections_down_ = 1;
  uint16_t fixed_delay_ms_ = 0;
  std::string chooser_type_;
  cricket::IceRole ice_role_ = cricket::ICEROLE_UNKNOWN;
  std::string speed_testing_interface_;
  bool wifi_low_signal_ = false;
  uint64_t accounting_total_usage_ = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_
