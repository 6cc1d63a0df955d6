#ifndef WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_
#define WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_

#include <json/value.h>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/packet.h"
#include "base/packet_sequence_info.h"
#include "base/server_descriptor.h"
#include "net/base/dscprules.h"
#include "net/base/multi_flow_sent_queue.h"
#include "net/base/packetfragmenter.h"
#include "net/tcp_cca.h"
#include "p2p/candidate.h"
#include "p2p/ice_role.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/connection_chooser.h"
#include "webrtc/connection_filter.h"
#include "webrtc/connection_weight_manager.h"
#include "webrtc/mtu_detect_request_manager.h"
#include "webrtc/packet_reordering_buffer.h"
#include "webrtc/quick_loss_mark.h"
#include "webrtc/usage_limit_database.h"

namespace cricket {
class PortInterface;
}
namespace rtc {
class BasicPacketSocketFactory;
class PacketSocketFactory;
}  // namespace rtc

namespace brevanto {

class BrevantoConnection;
class BrevantoPort;
class ChannelPortSession;
class CricketConnectionWrapper;
class FlowManager;
class JsonEventLogger;
struct OverallStreamingStats;
class Packet;
class PacketOptimizer;
class SessionStats;
class WebSocketFactory;

// The reason byte of the in-band disconnect control message.
enum disconnect_message_type : uint8_t {
  DISCONNECT_CLIENT = 0,
  DISCONNECT_TIMEOUT = 1,
  DISCONNECT_DEBUG = 2,
};

// The channel's own message ids (0: none).
enum brevanto_transportchannel_msg : uint32_t {
  MSG_NONE = 0,
  MSG_UPDATE_CONNECTION_STATES = 1,
  MSG_CONNECTION_STATES_UPDATE = 2,
  MSG_SEQUENCE_ACK = 3,
  MSG_POST_LOST_PACKET_RETRANSMIT = 4,
  MSG_POST_LOST_PACKET_NOTIFICATION = 5,
  MSG_RETRANSMIT_CONNECTION_INFLIGHT = 6,
  MSG_TUNNEL_STATS_LOG = 7,
  MSG_CONNECTION_USAGE = 8,
  MSG_STATE_CHANGE = 9,
  MSG_RESEND_CONNECTION_ALG = 10,
  MSG_RESEND_GLOBAL_RETRANSMISSION = 11,
  MSG_RESEND_ALLOW_OPEN_WINDOW = 12,
  MSG_RESEND_PREFERRED_PROTOCOL = 13,
  MSG_RESEND_BONDING_FILTER = 14,
  MSG_RESEND_PACKET_AGGREGATION = 15,
  MSG_RESEND_HEADER_COMPRESSION = 16,
  MSG_RESEND_WEBSOCKET_TRANSPORT = 17,
  MSG_PROTOCOL_STAGE = 18,
  MSG_CHECK_UNACKED_PACKETS = 19,
  MSG_RESEND_SECONDARY_OVERFLOW = 20,
  MSG_REMOTE_CONNECTION_REMOVED = 21,
  MSG_RESEND_DNS_UPDATE = 22,
  MSG_RESEND_MAX_REDUNDANT_SENDS = 23,
  MSG_RESEND_TARGET_CONNECTIONS = 24,
  MSG_UPDATE_MTU = 25,
  MSG_RESEND_DSCP_RULES = 26,
  MSG_RESEND_FIXED_DELAY = 27,
  MSG_RECHECK_MATCHING_NETWORK = 28,
  MSG_BLOCKED_THRESHOLD_RECHECK = 29,
  MSG_PACER_WAKEUP = 30,
  MSG_TRANSPORT_SOCKET_UNRELIABLE = 32,
};

// Records of the channel's messages; the message that carries one deletes it.
struct PostConnIdMessageData : public rtc::MessageData {
  PostConnIdMessageData(uint8_t id, uint8_t remote, uint16_t socket_port, uint8_t tries, bool was_graceful)
      : local_id(id), remote_id(remote), port(socket_port), attempts(tries), graceful(was_graceful) {}
  uint8_t local_id;
  uint8_t remote_id;
  uint16_t port;
  uint8_t attempts;
  bool graceful;
};
struct PostInBandMessageUIntData : public rtc::MessageData {
  explicit PostInBandMessageUIntData(uint32_t v) : value(v) {}
  uint32_t value;
};
struct PostLostPacketMessage : public rtc::MessageData {
  PostLostPacketMessage(uint16_t flow_id, uint16_t first, uint8_t connection, bool repeat_flag, uint32_t n)
      : flow(flow_id), sequence(first), connection_id(connection), repeat(repeat_flag), count(n) {}
  uint16_t flow;
  uint16_t sequence;
  uint8_t connection_id;
  bool repeat;
  uint32_t count;
};
struct ProtocolStageData : public rtc::MessageData {
  ProtocolStageData(uint64_t id, std::string name) : port_id(id), protocol(std::move(name)) {}
  uint64_t port_id;
  std::string protocol;
};

// Per network: whether it ever had a usable connection of each transport this session.
struct ConnectionUsableCount {
  std::string text;
  bool tcp_usable = false;
  bool udp_usable = false;
  bool ws_usable = false;
};

// The bonding channel: the client end of the bonded tunnel. It opens tunnel connections
// from every usable network to the server's candidates over "udp", "tcp" and "https", keeps
// the set of connections and their lists, prunes what a better transport makes unnecessary
// and drives its periodic work through messages it posts to itself. One per engine, held in
// a shared pointer; runs on the engine thread "main", whose loop also serves the sockets,
// and takes no lock of its own (settings are read under the settings store's lock).
class BrevantoTransportChannel : public sigslot::has_slots<sigslot::single_threaded>, public rtc::MessageHandler {
 public:
  // Connection-state poll intervals of message 1, ms, by index.
  static constexpr std::array<int, 8> kPollIntervalsMs = {1000, 1000, 2000, 5000, 10000, 20000, 30000, 60000};
  // Delay between protocol stages, ms per stage.
  static constexpr int kStageDelayMs = 1000;
  // A port is re-armed at most this often, ms.
  static constexpr uint32_t kRearmIntervalMs = 2000;
  // The preferred protocol counts as settled after this long usable, ms.
  static constexpr uint32_t kPreferredSettledMs = 60000;
  static constexpr uint64_t kDefaultTunnelMtu = 1280;
  static constexpr uint64_t kDefaultTunnelEstimateBps = 10000000;
  // Settings that travel in one byte of a control message go no higher.
  static constexpr uint32_t kMaxOneByteSetting = 255;

  // A control message the channel sent (or, without a connection, tried to send).
  struct SentControlMessage {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    BrevantoConnection* connection = nullptr;
    bool force = false;
  };
  using ControlMessageHook = std::function<void(const SentControlMessage&)>;
  using NetworkManagerFactory = std::function<std::unique_ptr<BrevantoNetworkManager>()>;
  // (thread, socket factory, network manager, ICE user fragment, ICE password).
  using PortSessionFactory = std::function<std::unique_ptr<ChannelPortSession>(
      rtc::Thread*, rtc::PacketSocketFactory*, BrevantoNetworkManager*, const std::string&, const std::string&)>;

  // What the channel keeps per port beside the port itself: the preferred-protocol retry
  // record. TCP and WebSocket readiness and the TCP-inactive mark are the port's own.
  struct PortState {
    bool failing = false;
    uint32_t retry_attempts = 0;
    uint32_t preferred_retry_time = 0;
    uint32_t preferred_usable_since = 0;
  };

  BrevantoTransportChannel();
  ~BrevantoTransportChannel() override;
  BrevantoTransportChannel(const BrevantoTransportChannel&) = delete;
  BrevantoTransportChannel& operator=(const BrevantoTransportChannel&) = delete;

  // ---- Seams: set before Initialize (network manager) or Connect (port session).
  void SetNetworkManagerFactory(NetworkManagerFactory factory) { network_manager_factory_ = std::move(factory); }
  void SetPortSessionFactory(PortSessionFactory factory) { port_session_factory_ = std::move(factory); }
  // Every control message passes here; the senders of the full protocol come later.
  void SetControlMessageHook(ControlMessageHook hook) { control_message_hook_ = std::move(hook); }

  // ---- In-tunnel control messages.
  // Sends one control message of `code` carrying `length` bytes of `data` (`flow_id` in the
  // header) and, with a nonzero `resend_id`, replaces any queued resend of that id with one
  // after `delay_ms` that carries `resend_data` (deleted here otherwise).
  void SendTunnelMessage(uint16_t code, const uint8_t* data, size_t length, const char* name,
                         BrevantoConnection* connection, bool force, uint32_t resend_id = 0, int delay_ms = 0,
                         rtc::MessageData* resend_data = nullptr, uint16_t flow_id = 0);
  // True when at least one connection took `packet`.
  bool SendMessagingPacket(Packet* packet, BrevantoConnection* connection, bool force);
  // Slot of every connection's in-band message signal.
  virtual void OnControlMessage(BrevantoConnection* connection, Packet* packet);
  void OnRemoteConnectionRemoved(uint8_t remote_id, uint8_t local_id, uint16_t port, bool graceful);
  virtual void UpdateRetransmissionFlag();
  // Control messages (brevanto_transport_channel_control.cc).
  void SendControlMessage(uint8_t code, std::vector<uint8_t> payload, BrevantoConnection* connection, bool force);
  void SendPacketAggregationMessage(bool force);
  void SendPacketHeaderCompressionMessage(bool force);
  void SendMaxRedundantSendsMessage(bool force);
  void SendNumTargetConnectionsMessage(bool force);
  void SendDnsUpdateMessage(bool force);
  void SendDscpRulesMessage(bool force);
  void SendFixedDelayMessage(bool force);
  void SendSecondaryOverflowMessage(bool force);
  void SendPreferredProtocolMessage(bool force);
  void SendWebSocketTransportMessage(bool force);
  void SendGlobalRetransmissionMessage(bool force);
  void SendAllowOpenWindowMessage(bool force);
  virtual void SendBondingFilterMessage(bool force);
  void SendFlowExpiredMessage(uint16_t flow, bool force);
  // A removal (`confirmation` false: local id, remote id of the connection) or its
  // confirmation (the two id bytes as received).
  void SendConnectionRemoveMessage(uint8_t first, uint8_t second, uint16_t port, bool confirmation, bool force,
                                   bool graceful);
  void SendRemoveMessageForConnection(BrevantoConnection* connection, uint16_t port, bool graceful);
  // Adds a removal to the pending list and sends it.
  void QueueConnectionRemoval(uint8_t local_id, uint8_t remote_id, uint16_t port, bool graceful);
  bool SendConnectionUnreliableMessage(BrevantoConnection* connection, uint16_t port);
  void ResendPendingConnectionRemovals();
  void SendInitialUpdates();
  void OnResendMessage(rtc::Message* msg);
  // Received control codes (brevanto_transport_channel_inband.cc).
  void OnUnreliableReport(BrevantoConnection* arriving, Packet* packet);
  void OnPacketUnavailable(Packet* packet);
  void OnDscpRulesEcho(Packet* packet);
  void OnBackpressure(Packet* packet);
  void CancelResend(uint32_t id);
  bool GetGlobalRetransmission() const { return global_retransmission_; }
  BrevantoConnection* messaging_connection() const { return messaging_connection_; }
  // Control messages dropped because they did not arrive through an encrypted session.
  uint64_t unencrypted_control_drops() const { return unencrypted_control_drops_; }

  // ---- Construction and lifecycle.
  void Initialize(JsonEventLogger* event_logger);
  BrevantoNetworkManager* GetNetworkManager() { return network_manager_.get(); }
  virtual void Connect();
  virtual void Reset();
  virtual void ResumeConnection();
  virtual bool IsActive() const { return active_; }
  // The data limit is reached and no connection is left.
  virtual bool IsOverlimit() const { return overlimit_; }
  virtual int64_t MsSinceServerContact() const;
  // True while the channel holds at least one connection.
  virtual bool HasConnections() const { return !connections_.empty(); }
  virtual bool SessionStarted() const { return stats_started_; }
  virtual std::string GetConnectionUUID() const { return connection_uuid_; }
  virtual void UpdateConnectionUUID();
  virtual void StartTunnelStatsSession();
  virtual void InitiateTunnelStatsLog();
  virtual void SendDisconnectMessage(disconnect_message_type reason);

  // The ICE password of a session token: its first 8 characters (all of it when shorter).
  static std::string GetPasswordFromToken(const std::string& token);

  // ---- Chooser.
  void UpdateConnectionChooserType(ConnectionChooserType type);
  virtual void SetConnectionChooserType(const std::string& mode);
  void SetConnectionChooserType(ConnectionChooserType type);
  virtual ConnectionChooser* GetConnectionChooser() const { return chooser_.get(); }
  std::string GetConnectionChooserTypeStr() const;

  // ---- Network manager slots.
  void NetworkPriorityChange(const std::string& guid, NetworkPriority priority);
  void NetworkRateLimitChange(const std::string& guid, uint32_t download_bps, uint32_t upload_bps);
  void NetworkOverlimitRateLimitChange(const std::string& guid, uint32_t bps);
  void NetworkLimitChanged(const std::string& guid, usageLimitData* limit);
  void OnNetworksChanged();
  void OnNetworkRemoved(const std::string& guid);
  void OnNetworkDirectionalModesChanged(const std::string& guid, NetworkDirectionalModePair modes);

  // ---- Settings handed over by the engine.
  void SetIceRole(cricket::IceRole role) { ice_role_ = role; }
  cricket::IceRole GetIceRole() const { return ice_role_; }
  virtual void SetPacketAggregationEnabled(bool enabled);
  virtual void SetPacketHeaderCompressionEnabled(bool enabled);
  virtual void SetMaxRedundantSends(uint32_t count);
  uint32_t GetMaxRedundantSends() const { return static_cast<uint32_t>(max_redundant_sends_); }
  virtual void SetNumTargetConnections(uint32_t upload, uint32_t download);
  uint32_t GetNumTargetConnectionsUp() const { return weight_manager_.numTargetConnections; }
  uint32_t GetNumTargetConnectionsDown() const { return static_cast<uint32_t>(target_down_connections_); }
  virtual void SetDnsServers(const Json::Value& servers);
  // Per-DSCP replication and retransmission rules. With `send`, an active channel also sends
  // both tables to the server in one control message.
  void SetDscpReplicationRules(const DscpRules& rules, bool send);
  void SetDscpRetransmissionRules(const DscpRules& rules, bool send);
  const DscpRules& GetDscpReplicationRules() const { return dscp_replication_rules_; }
  const DscpRules& GetDscpRetransmissionRules() const { return dscp_retransmission_rules_; }
  virtual void SetFixedDelay(uint16_t delay_ms);
  uint16_t GetFixedDelay() const { return fixed_delay_ms_; }
  // Forgets a local flow and tells the server.
  virtual void FlowExpired(uint16_t flow);
  virtual void SetCurrentServer(const Json::Value& server);
  virtual ServerDescriptor GetCurrentServer() const { return current_server_; }
  // The largest tunnel packet SendPacket takes.
  virtual size_t GetSendPacketSizeLimit() const { return static_cast<size_t>(send_packet_size_limit_); }
  uint64_t GetTunnelEstimateBps() const { return tunnel_estimate_bps_; }
  // The tunnel's start, from when a write connection is in use until every one in use has
  // found its send rate and a second has passed, or until 4 s after the first one found its
  // own, since the channel was last reset (a connection that later returns to startup does
  // not count).
  bool sender_starting() const { return sender_starting_; }
  // The tunnel's sender holds back for a transient of its own: a write connection in use is
  // in its round-trip probe, or the flight of a connection that went away waits to be resent.
  bool sender_held() const { return sender_held_; }
  // Of those holds: the flight of a connection that went away waits to be resent.
  bool resending_lost_flight() const { return resending_lost_flight_; }
  virtual uint32_t NumberActiveConnections() const { return static_cast<uint32_t>(write_connections_.size()); }

  // ---- The packet path between the packet handler and the connections.
  // Results of SendPacket besides 0 (sent).
  static constexpr int kSendHeldBack = -2;
  static constexpr int kSendNoConnection = -3;
  // 0 sent; kSendHeldBack: the packet's flow waits, and SignalFlowsReadyToSend names it later;
  // any other value: no packet can go now (the last send error tells why).
  virtual int SendPacket(Packet* packet);
  // An errno value.
  int GetLastSendError() const { return last_send_error_; }
  void SetFlowManager(FlowManager* flow_manager) { flow_manager_ = flow_manager; }
  void SetPacketOptimizer(PacketOptimizer* optimizer) { packet_optimizer_ = optimizer; }
  FlowManager* GetFlowManager() const { return flow_manager_; }
  PacketOptimizer* GetPacketOptimizer() const { return packet_optimizer_; }
  // Asks the server to restart header compression of a flow; false when nothing was sent.
  virtual bool SendPacketHeaderCompressionResetFlowstateMessage(uint16_t flow_id);

  // ---- Send path: one packet onto one or more connections. Results: 0 sent, -1 not sent,
  // kSendHeldBack, kSendNoConnection.
  int SendPacketOnConnection(Packet* packet, BrevantoConnection* connection);
  int SendRedundantPacket(Packet* packet);
  int SendPacketOnRedundantConnections(Packet* packet, BrevantoConnection* already_sent_on,
                                       std::vector<ConnectionInterface*>& connections, bool strict);
  int SendOnPoorBondingConnections(Packet* packet, uint16_t latency_cap);
  // Asks the connection's peer for feedback when the last one is a second old or more.
  void RefreshStaleFigures(BrevantoConnection* connection, int64_t now);
  int SendPacketOnConnections(Packet* packet, const std::vector<BrevantoConnection*>& connections);
  bool ShouldSendRedundant(Packet* packet) const;
  uint16_t LatencySensitiveCapForPacket(Packet* packet) const;
  void SetSelectiveAcks(Packet* packet, size_t max_bytes);
  void TrackSentDataPacket(Packet* packet, BrevantoConnection* connection);
  void UpdateSentTunnelStats(size_t bytes, bool priority, BrevantoConnection* connection);
  void AssignPacketToConnection(Packet* packet, BrevantoConnection* connection, bool data);
  void UnassignPacketToConnection(Packet* packet, BrevantoConnection* connection, bool data);
  void FilterPoorBondingCached(std::vector<ConnectionInterface*>& connections, bool force);
  bool IsTransientlyBlocked(BrevantoConnection* connection) const;
  bool ShouldWaitForLowLatencyConn(const std::vector<ConnectionInterface*>& connections, uint16_t cap) const;
  void RefreshLowLatencyConnection(std::vector<ConnectionInterface*>& connections, uint32_t bytes, bool force);
  void CheckBlockedSpeedtestFlows();
  bool ShouldBlockTunnelOnFullFastestConnection(ConnectionInterface* connection,
                                                const std::vector<ConnectionInterface*>& connections);
  void EnablePriorityOverflowBypass(bool enable);
  double getOverflowThresholdSetting() const { return overflow_threshold_setting_; }
  double getPriorityOverflowThresholdSetting() const { return priority_overflow_threshold_setting_; }
  void UpdateSecondaryParameters();
  void ResetPollIntervalIndex();
  void ScheduleBlockedThresholdRecheck();
  // Brings every connection's pacer to the present.
  void RefreshPacers();
  // A refused send whose connections wait only for their pacers: wakes the source when the
  // first of them has credit again.
  void SchedulePacerWakeup();

  // ---- Acknowledgement and loss recovery.
  static bool ValidateRetransmitOrigin(const Packet& packet);
  void ProcessPacketValues(Packet* packet);
  void ProcessSequenceList(Packet* packet);
  void ProcessNonSequencedRxTxTime(BrevantoConnection* connection, Packet* packet);
  void ProcessRemovedPackets(const std::vector<RemovedPacketInfo>& removed, bool not_acknowledged);
  bool HavePendingAcks() const;
  bool IsConnectionFull() const;
  void ScheduleSequenceAck(bool immediately);
  int NextSequenceAckDelayMs() const;
  // When a connection whose last acknowledgement went out at `last_ack` owes the next one, ms
  // from `now` (ProcessTime32 values).
  static int AckDueInMs(uint32_t now, uint32_t last_ack);
  // `delay`, but no earlier than 2 ms after a data send that was 0 or 1 ms ago.
  static int HoldAfterDataSend(int delay, uint32_t now, uint32_t last_data_send);
  // The loss check's wait for a connection: its send loss wait time when that is set and not
  // above its send time-out, else the send time-out.
  static uint16_t LossCheckWaitMs(uint16_t send_timeout, uint16_t loss_wait);
  void SendSequenceAck();
  void CheckUnacknowledgedPackets();
  // Another copy of the record's packet is on its way on another connection, not taken as lost.
  bool CopyInFlightElsewhere(const PacketSequenceInfo& record) const;
  // Queues the loss check `delay_ms` from now: `replace` takes out any queued one first;
  // otherwise nothing is posted when one is already due no later.
  void ScheduleLossCheck(int delay_ms, bool replace);
  // Queues the loss check for when the connection's oldest first send not yet taken as lost
  // counts as lost by quick loss detection (QuickLossMark), when one was sent before the mark.
  void ScheduleQuickLossCheck(uint8_t connection_id, uint16_t now16, int64_t now_ms);
  bool RetransmitLostPacket(uint16_t flow, uint16_t sequence, int count, bool repeat, uint8_t connection_id);
  bool SendImmediateRetransmissions();
  void DropUnsendableRetransmit(Packet* packet, uint8_t connection_id);
  void SendPacketUnavailableMessage(uint16_t flow, uint16_t flow_sequence, uint16_t connection_sequence,
                                    uint8_t connection_id);
  int SendLostPacketNotification(uint16_t first, uint8_t connection_id, int count, uint16_t flow);
  void RetransmitPacketsFromConnection(uint8_t connection_id);
  int SendOrphanedPacket(Packet* packet);
  bool RetransmitOrphanedPackets();
  void RegisterPendingRetransmission(uint8_t connection_id, uint16_t sequence);
  bool HavePendingRetransmission(uint8_t connection_id, uint16_t sequence) const;
  void RemovePendingRetransmission(uint8_t connection_id, uint16_t sequence);
  void RegisterPendingFlowRetransmission(uint16_t flow, uint16_t sequence);
  bool HavePendingFlowRetransmission(uint16_t flow, uint16_t sequence) const;
  void RemovePendingFlowRetransmission(uint16_t flow, uint16_t sequence);
  // The peer's lost-packet notification: registers the positions still in flight and posts
  // their retransmission.
  void OnLostPacketNotification(uint16_t flow, uint16_t first, uint8_t connection_id, uint32_t count);

  // What the wait time-out decision reads of one write connection.
  struct WaitReading {
    bool can_retransmit_own = true;
    bool received_recently = false;
    uint16_t recv_loss_wait_ms = 0;
  };
  // The reordering buffer's new wait time-out from the write connections' readings: a value
  // to set (0 sets the exact 0), or -1 to keep the buffer's value.
  static int DecideWaitTimeout(const std::vector<WaitReading>& readings);

  // ---- Connection-state evaluation: the decisions, over plain readings.
  // What the estimate and the packet size limit read of one write connection.
  struct EstimateReading {
    int cost_index = 0;
    double estimated_mbps = 0;
    bool send_bandwidth_detected = false;
    uint32_t weighted_weight = 0;
  };
  static constexpr uint64_t kFallbackEstimateBps = 10000000;
  // bps: the rounded sum over connections with a cost index above 0, each at least
  // kFallbackEstimateBps while its bandwidth is not detected; kFallbackEstimateBps for 0.
  static uint64_t TunnelEstimateFor(const std::vector<EstimateReading>& readings);
  // The largest of the jumbo MTU and min(weight / 4, largest encapsulated packet).
  static uint64_t SendSizeLimitFor(const std::vector<EstimateReading>& readings);
  // Raises `maximum` to `value` when above it; true when that is more than a 20 % rise.
  static bool RaiseSessionMaximum(double& maximum, double value);
  struct FailoverReading {
    bool became_unusable = false;
    uint64_t usable_now = 0;
    uint64_t previous_usable = 0;
    uint64_t previous_write = 0;
    int top_priority_now = 100;
    int previous_top_priority = 100;
    uint64_t recv_bytes_per_second = 0;
    uint64_t sent_bytes_per_second = 0;
    uint32_t now_ms = 0;
    uint32_t last_failover_ms = 0;
  };
  enum class FailoverOutcome { kNone, kLoggedOnly, kSignalled, kCounted };
  static FailoverOutcome FailoverFor(const FailoverReading& reading);
  struct BondingStep {
    int32_t countdown = 0;
    bool started = false;
    bool ended = false;
    bool active = false;
  };
  static BondingStep BondingSessionStep(int32_t countdown, size_t utilized);
  enum class WatchdogAction { kClear, kCount, kFlush, kDisconnect };
  // Adds to `seconds` while a full update at the shortest intervals finds the send path
  // blocked; kClear (and `seconds` 0) otherwise.
  static WatchdogAction TunnelWatchdogStep(bool full, uint64_t poll_index, bool send_blocked, int interval_ms,
                                           uint32_t& seconds);
  // What the sleeping-level decision reads of one working connection.
  struct SleepReading {
    int priority = 0;
    bool speed_testing = false;
    bool usable = true;
    bool checking_usability = false;
    bool losing_connectivity = false;
    bool lost_connectivity = false;
    uint32_t connection_minutes = 1;
    bool wifi = false;
    float recv_loss = 0;
    float sent_loss = 0;
    bool user_traffic = false;
    bool congested_send = false;
    bool congested_recv = false;
    double send_mbps = 0;
    double recv_mbps = 0;
    int cost_index = 1;
  };
  struct SleepContext {
    bool redundant = false;
    bool bypass = false;
    bool wifi_low_signal = false;
    double overflow_threshold = 30.0;
    int sleeping = 0;
    uint32_t now = 0;
    uint32_t secondary_use_time = 0;
  };
  struct SleepDecision {
    int level = 100;
    bool secondary_in_use = false;
  };
  static SleepDecision SleepingLevelFor(const std::vector<SleepReading>& readings, const SleepContext& context);
  void UpdateSleepingConnectionLevel();
  uint64_t poll_interval_index() const { return poll_interval_index_; }
  uint32_t no_connection_seconds() const { return no_connection_seconds_; }
  uint32_t total_inflight_limit() const { return total_inflight_limit_; }
  uint64_t bypass_update_count() const { return bypass_update_count_; }

  // ---- Inspection (tests and benchmarks).
  BrevantoConnection* write_connection() const { return write_connection_; }
  BrevantoConnection* low_latency_connection() const { return low_latency_connection_; }
  const std::vector<BrevantoConnection*>& send_connections() const { return send_connections_; }
  const MultiFlowSentQueue& sent_queue() const { return sent_queue_; }
  PacketReorderingBuffer& reordering_buffer() { return reordering_buffer_; }
  bool send_blocked() const { return send_blocked_; }
  bool ack_scheduled() const { return ack_scheduled_; }
  int32_t priority_bypass_countdown() const { return priority_bypass_countdown_; }
  size_t pending_retransmission_count() const { return pending_retransmissions_.size(); }
  size_t waiting_retransmission_count() const {
    return waiting_retransmissions_.size() + waiting_flow_retransmissions_.size();
  }
  uint64_t queue_time_sum_ms() const { return queue_time_sum_ms_; }
  uint64_t priority_bytes_received() const { return priority_bytes_received_; }

  // ---- What the streaming manager asks of the channel.
  // Percent.
  virtual double GetMaximumLoss();
  virtual bool PrimaryHighLatency() const;
  // Mbps.
  virtual double GetFastestConnEstimate() const;
  virtual bool isBondingSavingConnection(double mbps) const;
  virtual uint32_t GetNumberConnectionFailovers() const;
  virtual void UpdateStreamingStats(const OverallStreamingStats& stats);
  void SetWifiLowSignal(bool low) { wifi_low_signal_ = low; }
  bool GetWifiLowSignal() const { return wifi_low_signal_; }
  bool SetSpeedTestingInterface(const std::string& network);
  virtual void SetEncryptionEnabled(const std::string& guid, bool enabled);
  void UpdateCaptivePortalStats(const std::string& guid, bool detected, bool succeeded);
  virtual void setOverflowThreshold(double threshold);
  virtual void setPriorityOverflowThreshold(double threshold);
  double GetOverflowThreshold() const { return overflow_threshold_; }
  virtual void SetAllowOpenWindow(bool allow);
  // What a re-apply of the congestion-control choice did to the tunnel's TCP sockets.
  struct TcpCcaReapplyResult {
    int attempted = 0;
    int failed = 0;
    int last_error = 0;
  };
  virtual TcpCcaReapplyResult ReapplyTcpCca(TcpCcaValue value);
  void EnrichSpeedtestResults(Json::Value& result) const;
  bool packet_aggregation_enabled() const { return packet_aggregation_enabled_; }
  bool header_compression_enabled() const { return header_compression_enabled_; }
  const Json::Value& dns_servers() const { return dns_servers_; }

  // ---- Remote candidates, ports and protocol stages.
  virtual void AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, const std::string& token,
                          bool nat64, bool network_share, const std::string& id);
  virtual void AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address, const std::string& protocol, bool nat64,
                                          bool network_share, const std::string& id);
  void RemoveRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, const std::string& token,
                             bool nat64, bool network_share, const std::string& id);
  size_t RemoteCandidateCount() const;
  // The list of `protocol` ("udp" for any other) and `family` (AF_INET or AF_INET6).
  const std::vector<cricket::Candidate>& RemoteCandidates(const std::string& protocol, int family) const;
  virtual void UpdatePreferredProtocol();
  void UpdatePreferredConnectionProtocol();
  static std::vector<std::string> ProtocolOrderFor(bool prefer_tcp, bool websocket_forced);
  std::vector<std::string> GetProtocolOrder() const;
  std::string GetPreferredProtocol() const { return GetProtocolOrder().front(); }
  int ProtocolStage(const std::string& protocol) const;
  bool prefer_tcp_connections() const { return prefer_tcp_connections_; }
  void ScheduleProtocolStage(BrevantoPort* port, const std::string& protocol);
  void AttemptProtocolStage(uint64_t port_id, const std::string& protocol);
  void RearmProtocolSequenceForPort(BrevantoPort* port);
  void RemoveUnnecessaryConnections();
  void RemoveUnnecessaryDualStackConnections();
  void RemovePortUnnecessaryConnections(BrevantoPort* port);
  static uint32_t PreferredRetryDelayFor(uint32_t attempts);
  void OnPortReady(ChannelPortSession* session, std::shared_ptr<BrevantoPort> port);
  void OnCandidatesReady(ChannelPortSession* session) { (void)session; }
  void OnPortDeallocating(BrevantoPort* port);
  void OnTcpCandidateReady(BrevantoPort* port) { ScheduleProtocolStage(port, "tcp"); }
  void OnWSCandidateReady(BrevantoPort* port) { ScheduleProtocolStage(port, "https"); }
  void OnPortDestroyed(cricket::PortInterface* port);
  const std::vector<std::shared_ptr<BrevantoPort>>& ports() const { return ports_; }
  // Null when the port is unknown.
  PortState* GetPortState(uint64_t port_id);
  ChannelPortSession* port_session() const { return allocator_session_.get(); }
  const std::map<std::string, ConnectionUsableCount>& network_usable_info() const { return network_usable_info_; }

  // ---- Connection set.
  void AddConnection(std::shared_ptr<BrevantoConnection> connection);
  const std::vector<std::shared_ptr<BrevantoConnection>>& connections() const { return connections_; }
  const std::vector<BrevantoConnection*>& usable_connections() const { return usable_connections_; }
  const std::vector<BrevantoConnection*>& write_connections() const { return write_connections_; }
  BrevantoConnection* GetConnectionById(uint8_t id) const {
    const auto& entry = connections_by_id_[id];
    return entry.get();
  }
  BrevantoConnection* GetConnectionByRemoteId(uint8_t remote_id) const {
    const auto& entry = connections_by_remote_id_[remote_id];
    return entry.get();
  }
  void PostConnectionStatesUpdate();
  void UpdateUsableConnectionsList();
  // Least form of the connection-state update: every connection runs its periodic check,
  // the usable list is rebuilt and the write lists follow it.
  void UpdateConnectionStates(bool full);
  // Follows the tunnel's start (sender_starting) and its holds (sender_held) and raises
  // SignalSenderStartingChanged and SignalSenderHeldChanged when they changed. Allocates
  // nothing: it runs per batch of acknowledgements.
  void UpdateSenderStarting();
  // Least form of the write-connection update: the write and messaging lists follow the
  // usable list.
  void UpdateWriteConnections(bool force, uint32_t packet_size, uint16_t flow);
  int GetTopUsablePriority() const;
  uint16_t GetMaxActiveRtt() const;
  void UpdateConnectionWeights();
  uint64_t RecomputeTunnelMtu();
  uint64_t GetTunnelMtu() const { return tunnel_mtu_; }
  // The tunnel MTU while a datagram connection is among the write connections, else 0. A
  // datagram carries one tunnel packet, and a larger one leaves in fragments.
  virtual uint64_t DatagramTunnelMtu() const { return carries_datagrams_ ? tunnel_mtu_ : 0; }
  void UpdateMtu();
  void ScheduleMtuUpdate();
  // RecomputeTunnelMtu, and an announcement when the MTU or the presence of datagram
  // connections changed with the write list.
  void RecomputeTunnelMtuAndAnnounceChange();
  void RecheckMatchingNetworkConnections(BrevantoConnection* connection);
  // A network mate of a connection that lost a socket or its connectivity is checked again,
  // unless it was heard within its send time-out: a server's connections from every client
  // link share its one network, and a recheck stops a mate that carries the traffic.
  static bool NetworkMateNeedsRecheck(const BrevantoConnection& mate, int64_t now_ms);
  void UpdateNetworkPriority(uint8_t local_id, NetworkPriority priority);
  void NetworkPriorityUpdate(uint8_t remote_id, NetworkPriority priority, bool confirm);
  void ConnectionAlgUpdate(bool confirm, bool resend, BrevantoConnection* connection);
  void OnActivePriorityFlow();
  void EmitFailoverCreditSignal();
  void UpdateConnectionUsage();
  void SetConnectionUnackedPackets(BrevantoConnection* connection, bool unacked, bool reported);
  // The connection for the next control message; null when the messaging list is empty.
  BrevantoConnection* PickMessagingConnection();
  void LogConnectionEvent(BrevantoConnection* connection, bool destroyed);
  const SessionStats& session_stats() const { return *session_stats_; }
  uint64_t posted_messages() const { return posted_messages_; }
  size_t pending_connection_removal_count() const { return pending_connection_removals_.size(); }
  size_t pending_retransmission_request_count() const { return retrans_requests_.size(); }
  size_t pending_flow_retransmission_count() const { return pending_flow_retransmissions_.size(); }
  std::map<std::string, uint32_t> saved_weights() const { return saved_weights_; }
  std::map<std::string, double> saved_estimates() const { return saved_estimates_; }

  // ---- Connection signal slots.
  void OnConnectionReady(BrevantoConnection* connection);
  void OnConnectionDestroyed(BrevantoConnection* connection);
  void OnRemoteConnectionId(BrevantoConnection* connection, uint8_t remote_id);
  void OnMtuResult(BrevantoConnection* connection, size_t mtu);
  void OnReadPacket(BrevantoConnection* connection, Packet* packet);
  void OnInBandMessage(BrevantoConnection* connection, Packet* packet);
  void OnUpdateLastConnSN(BrevantoConnection* connection, Packet* packet);
  void OnIncomingPacketLost(BrevantoConnection* connection, uint16_t first, uint16_t end, uint16_t count,
                            uint8_t remote_id);
  void OnIncomingPacketsAbandoned(BrevantoConnection* connection, uint16_t first, uint16_t end, uint8_t remote_id);
  void OnReceivedRetransmit(uint8_t origin_id, uint16_t sequence, bool retransmitted);
  void OnClearInflight(BrevantoConnection* connection);
  void OnConnectionPoor(BrevantoConnection* connection);
  void OnTransportSocketUnreliable(CricketConnectionWrapper* connection, uint16_t port);
  void OnTransportSocketClose(CricketConnectionWrapper* connection, uint16_t port, bool graceful);
  void OnNetworkCheckSignal();
  void OnConnectionReadyToSend(CricketConnectionWrapper* connection);
  void OnOverlimit(BrevantoConnection* connection, const std::string& guid, usageLimitData record);

  // ---- Reordering buffer slots.
  void OnDeliverPacket(Packet* packet, int* result);
  void OnUpdateWaitTime();
  void OnFlowExpired(uint16_t flow);

  // ---- Session statistics, session id and reports (brevanto_transport_channel_stats.cc).
  std::shared_ptr<SessionStats> StartStatSession(const std::string& session_type, const std::string& server);
  void RecordSessionStats();
  bool SessionStatsEnabled() const;
  std::shared_ptr<SessionStats> GetSessionStatsObject() const { return session_stats_; }
  // The device id the session id is derived from (the engine's device UUID).
  void SetDeviceUuid(const std::string& uuid) { device_uuid_ = uuid; }
  // The session id: 36 lowercase hex digits of 18 bytes (0, country, seconds since 2018 as
  // raw double bytes, device digest, 0, check bytes).
  static std::string MakeSessionId(const std::string& country, double seconds_since_2018,
                                   const std::string& device_uuid);
  // True when `id` has the session id's form and its two check bytes match bytes 0 to 15.
  static bool SessionIdChecks(const std::string& id);
  void ResetTunnelStatsTracker();
  virtual void GetTunnelConnectionsJson(Json::Value& connections);
  void GetConnectionUsableJson(Json::Value& out) const;
  // The session report since the previous one, null while no report period is open; starts
  // the next period (or closes it after Reset).
  virtual Json::Value GetTunnelReportStats();
  // The session-statistics report for `periods` (hours; 0 the session in progress, 4294967295
  // all time), from the stored sessions and this one.
  Json::Value GetSessionStats(const std::vector<uint32_t>& periods) const;
  void GetDebugStatisticsJson(Json::Value& stats) const;
  // The text statistics block, as the lines written to the log.
  std::vector<std::string> TunnelStatsLines() const;
  void ReportTunnelStats();
  uint64_t GetTunnelDownload_bps() const { return recv_bytes_per_second_ * 8; }
  uint64_t GetTunnelUpload_bps() const { return sent_bytes_per_second_ * 8; }
  uint64_t GetTunnelSentUsage() const;
  uint64_t GetTunnelRecvUsage() const;
  uint64_t GetTunnelTotalUsage() const { return GetTunnelSentUsage() + GetTunnelRecvUsage(); }
  uint32_t GetNumberCaptivePortalDetects() const;
  uint32_t GetNumberCaptivePortalSuccess() const;
  size_t NumberOfPorts() const { return ports_.size(); }
  uint32_t GetTotalInflightLimit() const { return total_inflight_limit_; }
  uint32_t GetNumberUnderutilizedIncomingConnections() const;
  uint32_t latency() const { return sent_queue_.latency(); }
  // The tunnel's jitter in ms; -1 until enough samples were taken.
  int jitter() const { return sent_queue_.jitter(); }
  virtual uint64_t GetAccountingTotalUsage() const { return accounting_total_usage_; }
  virtual void ResetAccountingTotalUsage() { accounting_total_usage_ = 0; }

  void OnMessage(rtc::Message* msg) override;

  sigslot::signal0<sigslot::single_threaded> SignalStateChange;
  sigslot::signal3<BrevantoTransportChannel*, Packet*, int*, sigslot::single_threaded> SignalReadPacket;
  sigslot::signal0<sigslot::single_threaded> SignalConnectionStatsUpdated;
  sigslot::signal0<sigslot::single_threaded> SignalUsageUpdated;
  sigslot::signal1<int, sigslot::single_threaded> SignalStreamingRatesUpdate;
  sigslot::signal1<uint16_t, sigslot::single_threaded> SignalRttUpdated;
  sigslot::signal2<uint16_t, uint16_t, sigslot::single_threaded> SignalFailoverInProgress;
  sigslot::signal0<sigslot::single_threaded> SignalStreamingStop;
  sigslot::signal4<const std::string&, const std::string&, uint32_t, const usageLimitData&,
                   sigslot::single_threaded>
      SignalOverlimit;
  sigslot::signal0<sigslot::single_threaded> SignalTunnelStateChanged;
  sigslot::signal1<unsigned long, sigslot::single_threaded> SignalMtuChanged;
  sigslot::signal1<disconnect_message_type, sigslot::single_threaded> SignalDisconnectMessage;
  sigslot::signal0<sigslot::single_threaded> SignalLogStats;
  sigslot::signal1<bool, sigslot::single_threaded> SignalConnectionAvailable;
  sigslot::signal1<const std::set<uint64_t>&, sigslot::single_threaded> SignalFlowsReadyToSend;
  sigslot::signal2<bool, uint16_t, sigslot::single_threaded> SignalPacketAggregationEnabled;
  sigslot::signal1<bool, sigslot::single_threaded> SignalPacketHeaderCompressionEnabled;
  sigslot::signal1<uint16_t, sigslot::single_threaded> SignalPacketHeaderCompressionResetFlowstate;
  sigslot::signal1<uint16_t, sigslot::single_threaded> SignalRemoteFlowExpired;
  sigslot::signal3<bool, const std::vector<uint16_t>&, const std::vector<uint16_t>&, sigslot::single_threaded>
      SignalRemoteBackpressure;
  sigslot::signal2<uint64_t, unsigned long, sigslot::single_threaded> SignalTunnelEstimateChanged;
  // sender_starting() changed; false again on reset.
  sigslot::signal1<bool, sigslot::single_threaded> SignalSenderStartingChanged;
  // sender_held() or resending_lost_flight() changed (in that order); both false again on reset.
  sigslot::signal2<bool, bool, sigslot::single_threaded> SignalSenderHeldChanged;

 protected:
  void set_last_send_error(int error) { last_send_error_ = error; }
  // Makes one connection of `port` to `candidate`; the server-role test peer takes its
  // DTLS sessions here.
  virtual std::shared_ptr<BrevantoConnection> CreatePortConnection(BrevantoPort* port,
                                                                   const cricket::Candidate& candidate,
                                                                   const rtc::IPAddress& first_ipv4,
                                                                   const rtc::IPAddress& network_ipv4);
  // Whether a port keeps only one connection per protocol, as the tunnel client does. The
  // server-role test peer answers every client address on one listener and keeps them all.
  virtual bool PrunesDuplicateConnections() const { return true; }

 private:
  struct DestroyedPortAddresses {
    rtc::IPAddress ipv4;
    rtc::IPAddress ipv6;
    uint32_t time = 0;
  };

  void Post(uint32_t id, int delay_ms = 0, rtc::MessageData* data = nullptr);
  // Builds the server candidate the engine describes.
  cricket::Candidate MakeRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                         const std::string& token, bool nat64, bool network_share,
                                         const std::string& id) const;
  std::vector<cricket::Candidate>& CandidateList(const std::string& protocol, int family);
  void ClearCandidateLists();
  BrevantoPort* FindPort(uint64_t port_id) const;
  static bool CandidateFitsNetwork(const cricket::Candidate& candidate, const BrevantoNetwork& network);
  void MaybeCreateConnections(BrevantoPort* port, bool tcp_only, bool udp_only, bool ws_only);
  void CreateConnectionForPort(BrevantoPort* port, const std::vector<cricket::Candidate>& udp,
                               const std::vector<cricket::Candidate>& tcp, const std::vector<cricket::Candidate>& ws,
                               bool tcp_only, bool udp_only, bool ws_only);
  void CreateConnectionsFromCandidates(BrevantoPort* port, const std::vector<cricket::Candidate>& candidates,
                                       const std::string& protocol, rtc::AdapterType adapter_type);
  // The port's connection to `address` over `protocol`, or null.
  static BrevantoConnection* GetConnectionForRemoteAddress(const BrevantoPort& port,
                                                           const rtc::SocketAddress& address,
                                                           const std::string& protocol);
  static bool PortHasConnection(const BrevantoPort& port, const std::string& protocol, bool usable, bool base_usable);
  static size_t PortConnectionCount(const BrevantoPort& port, const std::string& protocol);
  // Tells the server a connection goes away and destroys it.
  void RemoveConnectionForPruning(BrevantoConnection* connection, const char* text, bool async);
  std::vector<BrevantoConnection*> ConnectionsOfNetwork(const std::string& guid) const;
  void ReleaseAllConnections();
  void RemoveAllPorts();

  void OnUpdateConnectionStatesMessage();
  void OnTransportSocketUnreliableMessage(const PostConnIdMessageData& data);
  // One retransmission of `packet` (origin connection id `origin`): 0 sent, 1 wait, 2
  // impossible, 3 too large.
  int RetransmitOne(Packet* packet, uint8_t origin);
  void OnLostPacketNotificationMessage(const PostLostPacketMessage& data);
  void OnRetransmitConnectionInflightMessage(uint8_t connection_id);
  // Messages 4, 5 and 6 wait while there is nothing to send on.
  bool DeferWhileInactive(rtc::Message* msg, const char* name);

  // The state-update counter, cleared by Reset.
  uint32_t state_update_count_ = 0;
  std::map<std::string, ConnectionUsableCount> network_usable_info_;
  PacketReorderingBuffer reordering_buffer_;
  MultiFlowSentQueue sent_queue_;
  PacketFragmenter fragmenter_;
  // Connection-state evaluation.
  void EvaluateConnection(BrevantoConnection* connection, int64_t now, bool full, bool& changed,
                          bool& became_unusable, int64_t& last_received);
  void SampleTunnelRates(int64_t now);
  void UpdateBondingSessions(size_t utilized, double down_mbps, double up_mbps);
  void CheckFailover(bool became_unusable);
  uint64_t bypass_update_count_ = 0;
  // The open report period and the counters at its start.
  struct ReportBaseline {
    uint32_t failovers = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_received = 0;
    uint64_t packets_sent = 0;
    uint64_t retransmitted = 0;
    uint64_t redundant = 0;
    uint64_t total_streams = 0;
    uint64_t failover_saves = 0;
    uint64_t redundant_saves = 0;
    uint64_t speed_saves = 0;
    uint64_t unique_saves = 0;
    uint64_t stream_bytes_received = 0;
    uint64_t stream_bytes_sent = 0;
  };
  ReportBaseline CurrentCounters() const;
  void StartReportPeriod();
  uint64_t report_period_start_ms_ = 0;
  ReportBaseline report_baseline_;
  std::string device_uuid_;
  uint64_t peak_download_bps_ = 0;
  uint64_t peak_upload_bps_ = 0;
  int previous_top_priority_ = 100;
  uint32_t secondary_use_time_ = 0;
  bool record_statistics_ = false;
  int64_t rate_sample_ms_ = 0;
  uint64_t rate_sample_recv_bytes_ = 0;
  uint64_t rate_sample_sent_bytes_ = 0;
  uint64_t recv_bytes_per_second_ = 0;
  uint64_t sent_bytes_per_second_ = 0;
  uint64_t unencrypted_control_drops_ = 0;
  int64_t unencrypted_control_log_ms_ = -1;
  uint16_t backpressure_sequence_ = 0;
  bool backpressure_seen_ = false;
  JsonEventLogger* event_logger_ = nullptr;
  bool active_ = false;
  bool stats_started_ = false;
  bool has_usable_ = false;
  int64_t last_contact_ms_ = 0;
  // When the queued blocked-threshold recheck is due (rtc::TimeMillis); 0 when none is queued.
  int64_t blocked_recheck_time_ = 0;
  // When the queued pacer wake-up is due (rtc::TimeMicros); 0 when none is queued.
  int64_t pacer_wakeup_time_ = 0;
  // When the earliest queued loss check is due (rtc::TimeMillis); 0 when none is known.
  int64_t loss_check_due_ms_ = 0;
  uint64_t last_contact_continuous_ms_ = 0;
  uint64_t last_contact_utc_ms_ = 0;
  uint32_t last_data_send_ms_ = 0;
  uint64_t previous_usable_count_ = 0;
  uint64_t previous_write_count_ = 0;
  uint32_t last_failover_time_ = 0;
  int last_send_error_ = 0;
  FlowManager* flow_manager_ = nullptr;
  PacketOptimizer* packet_optimizer_ = nullptr;
  cricket::IceRole ice_role_ = cricket::ICEROLE_UNKNOWN;
  std::string session_token_;
  std::unique_ptr<ConnectionChooser> chooser_;
  LowLatencyConnectionChooser low_latency_chooser_;
  ConnectionFilterManager filter_manager_;
  ConnectionWeightManager weight_manager_;
  std::unique_ptr<BrevantoNetworkManager> network_manager_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socket_factory_;
  std::unique_ptr<WebSocketFactory> websocket_factory_;
  std::unique_ptr<ChannelPortSession> allocator_session_;
  std::vector<std::shared_ptr<BrevantoPort>> ports_;
  std::map<uint64_t, PortState> port_states_;
  std::vector<std::shared_ptr<BrevantoConnection>> connections_;
  // Indexed by the 8-bit id: a lookup is one load.
  std::array<std::shared_ptr<BrevantoConnection>, 256> connections_by_id_;
  std::array<std::shared_ptr<BrevantoConnection>, 256> connections_by_remote_id_;
  std::vector<BrevantoConnection*> usable_connections_;
  std::vector<BrevantoConnection*> write_connections_;
  std::vector<BrevantoConnection*> send_connections_;
  BrevantoConnection* write_connection_ = nullptr;
  BrevantoConnection* low_latency_connection_ = nullptr;
  BrevantoConnection* messaging_connection_ = nullptr;
  BrevantoConnection* speed_testing_conn_ = nullptr;
  uint8_t speed_testing_conn_id_ = 0;
  // UDP, TCP and WebSocket, each IPv4 then IPv6.
  std::array<std::vector<cricket::Candidate>, 6> remote_candidates_;
  MtuDetectRequestManager mtu_manager_;
  std::shared_ptr<SessionStats> session_stats_;
  // (remote id << 16) | connection sequence number → repeat count.
  std::map<uint32_t, uint32_t> retrans_requests_;
  // (flow id << 16) | flow sequence number of flow packets waiting to be resent.
  std::set<uint32_t> pending_flow_retransmissions_;
  std::list<PostConnIdMessageData> pending_connection_removals_;
  std::map<std::string, DestroyedPortAddresses> destroyed_port_addresses_;
  std::map<uint64_t, uint32_t> rearm_times_;
  Json::Value dns_servers_;
  DscpRules dscp_replication_rules_;
  DscpRules dscp_retransmission_rules_;
  std::set<uint64_t> blocked_speedtest_flows_;
  std::map<uint8_t, uint64_t> mtu_results_;
  std::map<std::string, uint32_t> saved_weights_;
  std::map<std::string, double> saved_estimates_;
  std::set<uint8_t> recheck_pending_;
  uint64_t posted_messages_ = 0;
  uint64_t tunnel_mtu_ = kDefaultTunnelMtu;
  bool carries_datagrams_ = false;
  uint32_t total_inflight_limit_ = 0xFFFFFFFFu;
  bool global_retransmission_ = true;
  bool allow_open_window_ = true;
  bool packet_aggregation_enabled_ = false;
  bool header_compression_enabled_ = false;
  ServerDescriptor current_server_;
  std::string stats_start_local_;
  std::string stats_start_utc_;
  bool prefer_tcp_connections_ = true;
  bool send_blocked_ = false;
  bool blocked_redundant_ = false;
  uint64_t poll_interval_index_ = 0;
  int32_t priority_bypass_countdown_ = 0;
  bool overlimit_ = false;
  bool stats_session_ended_ = false;
  double overflow_threshold_setting_ = 30.0;
  double priority_overflow_threshold_setting_ = 70.0;
  uint64_t target_down_connections_ = 1;
  uint16_t fixed_delay_ms_ = 75;
  double overflow_threshold_ = 30.0;
  uint64_t max_redundant_sends_ = 3;
  uint64_t send_packet_size_limit_ = 0;
  uint64_t tunnel_estimate_bps_ = kDefaultTunnelEstimateBps;
  bool sender_starting_ = false;
  bool sender_held_ = false;
  bool resending_lost_flight_ = false;
  // The tunnel sender's start is over since the last reset (UpdateSenderStarting); when the
  // first write connection in use found its send rate, and when all of them had (0: not yet).
  bool sender_rate_found_ = false;
  int64_t first_rate_found_ms_ = 0;
  int64_t all_rates_found_ms_ = 0;
  bool wifi_low_signal_ = false;
  std::string connection_uuid_;
  uint64_t accounting_total_usage_ = 0;

  // Send path and loss recovery.
  std::set<uint32_t> pending_retransmissions_;
  std::set<uint32_t> waiting_retransmissions_;
  std::set<uint32_t> waiting_flow_retransmissions_;
  std::unordered_map<uint32_t, int64_t> unreliable_reports_;
  std::map<uint8_t, std::set<uint16_t>> received_retransmits_;
  bool ack_scheduled_ = false;
  int64_t low_latency_pick_ms_ = 0;
  int64_t poor_bonding_filter_ms_ = 0;
  uint32_t retry_delay_ms_ = 10;
  uint32_t no_connection_seconds_ = 0;
  uint64_t queue_time_sum_ms_ = 0;
  uint64_t priority_bytes_received_ = 0;
  // Scratch lists reused from packet to packet.
  std::vector<ConnectionInterface*> chooser_candidates_;
  std::vector<ConnectionInterface*> latency_copy_;
  std::vector<ConnectionInterface*> protocol_filtered_;
  std::vector<ConnectionInterface*> poor_copy_connections_;
  // Per connection id: when a connection out of bonding last got a probe copy, and when it was
  // last asked for feedback because its figures had gone stale.
  std::array<int64_t, 256> probe_sent_ms_{};
  std::array<int64_t, 256> probe_feedback_ms_{};
  std::vector<ConnectionInterface*> redundant_list_;
  std::vector<ConnectionInterface*> failing_scratch_;
  std::vector<WaitReading> wait_readings_;
  std::unordered_map<uint16_t, uint16_t> flow_ack_scratch_;
  std::vector<uint16_t> group_scratch_;
  PacketFragmenter::PacketList fragment_scratch_;
  std::vector<RemovedPacketInfo> removed_scratch_;
  // Packets whose retransmission is among the records being settled (ProcessRemovedPackets).
  std::vector<uint32_t> resent_in_batch_;
  // Per connection id: the latest first send acknowledged over the connection's own path and
  // its round trips (quick loss detection).
  std::array<QuickLossMark, 256> quick_loss_marks_{};
  // The connection the acknowledgements being processed came in on; 0 outside a received packet.
  uint8_t ack_path_conn_id_ = 0;
  Packet::ConnectionSequenceGroups received_groups_;
  Packet::FlowSequenceList received_flows_;

  NetworkManagerFactory network_manager_factory_;
  PortSessionFactory port_session_factory_;
  ControlMessageHook control_message_hook_;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_TRANSPORT_CHANNEL_H_
