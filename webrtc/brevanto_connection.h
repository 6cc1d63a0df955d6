#ifndef WEBRTC_BREVANTO_CONNECTION_H_
#define WEBRTC_BREVANTO_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/synchronizedratetracker.h"
#include "net/bbr_congestion_control.h"
#include "p2p/candidate.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/old_rate_tracker.h"
#include "rtc_base/time_utils.h"
#include "webrtc/averager.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/connection_sequence_tracker.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/mtu_detect_request_manager.h"
#include "webrtc/network_stats.h"
#include "webrtc/usage_limit_database.h"

namespace Json {
class Value;
}

namespace brevanto {

class BrevantoConnection;
class BrevantoNetworkManager;
class BrevantoPort;
struct RemovedPacketInfo;

using PacketRef = rtc::scoped_refptr<Packet>;

// One tunnel connection: the link from one local network to one server candidate over one
// transport ("udp", "tcp" or "https"), carried by the socket group it derives from. It hands
// its packets to the group with the tunnel header values filled in, accounts what it sends
// against the network's data limits, judges its own health (latency, loss, capacity,
// connectivity) for the bonding channel and posts itself numbered messages as timers.
//
// Made by the ports, owned by them and by the channel through shared pointers, read through
// ConnectionInterface. Lives on the network thread of its port and takes no lock of its own;
// the network's usage record is read and written under the usage-record lock.
class BrevantoConnection : public CricketConnectionWrapper, public MtuResponseHandler {
 public:
  // Numbered messages the connection posts to itself on its port's thread.
  enum : uint32_t {
    MSG_SEND_MTU_MESSAGE = 1,
    MSG_OVERLIMIT_100 = 3,
    MSG_OVERLIMIT_75 = 4,
    MSG_SEND_LOCKED_BW = 5,
    MSG_RESTART_DTLS = 6,
    MSG_SEND_BUFFERED_FRAGMENTS = 8,
    MSG_DEALLOCATE_PORT = 9,
    MSG_DESTROY = 10,
    MSG_MTU_SETTLE_TIMEOUT = 11,
    MSG_KEEP_ALIVE = 13,
  };

  // SendPacket and SendPacketFragments: the connection cannot take the packet now.
  static constexpr int kTooBusy = -2;
  // Bytes a DTLS record adds to a packet, counted for the wire and for flight.
  static constexpr uint32_t kDtlsOverhead = 37;
  static constexpr size_t kInitialUdpMtu = 1300;
  static constexpr uint32_t kOpenWindow = 4294967295u;
  static constexpr uint16_t kNoJitter = 65535;
  // From its first ping on, a connection pings each of its sockets that has sent nothing for
  // this long, so the far end keeps hearing from it while the tunnel is idle.
  static constexpr int kKeepAliveMs = 10000;

  BrevantoConnection(std::shared_ptr<BrevantoPort> port, rtc::WeakPtr<cricket::Port> cricket_port,
                     cricket::Connection* first_conn, const cricket::Candidate& remote_candidate,
                     const rtc::IPAddress& probe_target, const rtc::IPAddress& probe_local);
  BrevantoConnection(const BrevantoConnection&) = delete;
  BrevantoConnection& operator=(const BrevantoConnection&) = delete;

  // ---- ConnectionInterface.
  uint8_t Id() const override { return id_; }
  uint8_t RemoteId() const override { return remote_id_; }
  uint64_t PortId() const override { return port_id_; }
  uint64_t RemotePortId() const override { return remote_port_id_; }
  bool IsLosingConnectivity(bool log, bool check_latency, bool consider_unacked, bool check_loss) override;
  bool IsPoorConnection() const override { return poor_; }
  bool IsStalling() const override;
  void SetBondingFiltered(bool filtered) override;
  bool IsBondingFiltered() const override { return bonding_filtered_; }
  bool IsRecentlyFiltered() const override { return recently_filtered_; }
  void SetBondingFilteredCount(int count) override { bonding_filtered_count_ = count; }
  int GetBondingFilteredCount() override { return bonding_filtered_count_; }
  void StartBondingFilteredTimeCount() override;
  void EndBondingFilteredTimeCount() override;
  int64_t GetBondingFilteredTotalTime() override { return bonding_filtered_total_ms_; }
  void SetLatencyFiltered(bool filtered) override;
  bool IsLatencyFiltered() const override { return latency_filtered_; }
  bool AbleToSend(bool unweighted, bool ignore_in_flight) const override;
  bool AbleToSendBytes(unsigned int bytes, bool unweighted) override;
  uint32_t BytesInFlight() const override { return bbr_.BytesInFlight(); }
  uint32_t PacingBytesInFlight() const override { return bbr_.PacingBytesInFlight(); }
  uint32_t PacingRate() const override { return bbr_.PacingRate(); }
  bool SendBandwidthDetected() const override { return bbr_.ReachedFullBandwidth(); }
  bool HasProvenDataSinceStable() const override { return stable_since_ != 0 && proven_data_; }
  uint32_t GetConnectionWeight() const override;
  uint32_t WeightedConnectionWeight() const override;
  double GetEstimatedMbps() const override { return bbr_.GetEstimatedMbps(); }
  double GetWeightedEstimatedMbps() const override;
  double GetTheoreticalMbps() const override;
  uint32_t sec_since_removed_bytes() const override { return sec_since_removed_bytes_; }
  bool IsInflightFullyUtilized() override;
  bool IsIncomingFullyUtilized() const override { return peer_utilized_; }
  bool IsIncomingCongested() const override { return peer_utilized_; }
  bool WasFullyUtilized() override;
  bool IsLatencyOrLossElevated() const override { return bbr_.IsLatencyOrLossElevated(); }
  void StartCongestionPeriod() override;
  void EndCongestionPeriod() override;
  bool InCongestionPeriod() const override { return congestion_period_start_ != 0; }
  uint64_t BytesDuringCongestionPeriod() override;
  uint32_t CongestionPeriodLength() override;
  bool ReachedCongestionThreshold() override;
  double SentUtilizationMbps() const override;
  double RecvUtilizationMbps() const override;
  uint16_t total_latency() const override;
  uint16_t packet_latency() const override;
  uint16_t bbr_min_rtt() const override { return bbr_.GetMinRtt(); }
  bool IsLatencyValid() const override;
  uint32_t sec_since_latency_sample() const override { return sec_since_latency_sample_; }
  uint16_t jitter() const override;
  uint16_t send_timeout() const override;
  bool HasSustainedLatencyDivergence() const override;
  float sent_loss() const override;
  float recv_loss() override;
  float MOS() const override;
  int GetWorkingPriority() const override;
  int GetLocalCostUsageIndex() const override { return cost_index_; }
  double GetLocalCostUsageFactor() const override { return CONN_USAGE_STEPS[cost_index_]; }
  void SetLocalCostUsageIndex(int index) override;
  void SetLocalCostToFullUsage() override { SetLocalCostUsageIndex(4); }
  NetworkDirectionalModePair GetDirectionalModes() const override { return directional_modes_; }
  bool IsDirectionalSendAllowed() const override;
  void SetDirectionalModes(NetworkDirectionalModePair modes) override;
  bool isUdp() const override { return is_udp_; }
  bool isTcp() const override { return is_tcp_; }
  bool isWebSocket() const override { return is_websocket_; }
  void SetOpenWindow(bool open) override { open_window_ = open; }
  bool GetOpenWindow() const override { return open_window_; }
  bool IsStreamPathLossy() const override { return bbr_.StreamPathLossy(); }

  // ---- Socket group operations and the connection's own, in slot order.
  ~BrevantoConnection() override;
  // Frees the id and the buffered packets, stops the MTU request and drops every pending
  // message; with `destroy_base` also destroys the socket group.
  void Destroy(bool destroy_base) override;
  void OnDataReceived(cricket::Connection* conn, const char* data, size_t length, bool decrypted) override;
  void OnDestroyed() override;
  void DestroyAsync() override;
  void OnEncryptionModeChange() override;
  void OnStateChange(cricket::Connection* conn) override;
  void OnDtlsOpen(cricket::Connection* conn) override;
  // A packet refused at a socket's batch flush: handled as the failed send of that packet
  // would have been (SendPacketDataAndLog and SendPacket); it stays counted as sent.
  void OnDeferredSendFailure(const SentPacketTag& packet, int error) override;
  void OnMtuResult(size_t mtu) override;
  void OnMessage(rtc::Message* msg) override;

  // ---- Identity and lifecycle.
  // The next free connection id (1..255, round-robin); 0 when every id is in use.
  static uint8_t GetNextConnectionId();
  void PortDeallocateAsync();
  const std::shared_ptr<BrevantoPort>& port() const { return brevanto_port_; }
  const BrevantoNetworkPtr& network() const { return network_; }
  bool destroyed() const { return destroyed_; }
  const rtc::IPAddress& probe_target_address() const { return probe_target_; }
  const rtc::IPAddress& probe_local_address() const { return probe_local_; }
  // The channel's transmit sequence number: the next one, or back by one.
  uint16_t GetNextTxSequenceNumber() { return ++tx_sequence_number_; }
  void RevertTxSequenceNumber() { --tx_sequence_number_; }

  // ---- Pings.
  // Pings every socket of the group; with `mark` the connection counts as pinged.
  void Ping(int64_t now, bool mark);
  bool getHasPinged() const { return has_pinged_; }
  uint32_t NumPendingPings() const { return pending_pings_; }
  uint32_t GetAllowablePendingPings();
  bool IsCheckingUsability() const { return checking_usability_ > 0; }
  void OnConnectionRequestTimeout(cricket::Connection* conn);
  void OnConnectionRequestResponse(cricket::Connection* conn);
  // The sequence tracker's reports, passed on with the remote id (UDP only).
  void OnLostPacket(uint16_t first, uint16_t end, uint16_t count);
  void OnAbandonedPackets(uint16_t from, uint16_t to);

  // ---- Parallel sockets.
  void UpdateMaxParallelConnections(bool auto_scale);
  void AutoScaleParallelConnections();

  // ---- Network statistics, priority, cost and directions.
  void SetNetworkStats(NetworkStats* stats);
  void UpdateNetworkStatKey();
  uint32_t network_stat_id() const { return network_id_; }
  const NetworkStats::NetworkKey& network_stat_key() const { return network_key_; }
  void OnNetworksChanged(BrevantoNetworkManager* manager);
  void SetPriority(NetworkPriority priority, bool silent);
  NetworkPriority priority() const { return priority_; }

  // ---- Usage accounting against the network's data limits.
  // The lock that guards every usage record's fields: the data-limit map's, handed over by
  // whoever owns the records; a lock of the connections' own until then. Lock order: the
  // usage-record lock before the settings lock.
  static void SetUsageRecordLock(rtc::RecursiveCriticalSection* lock);
  static rtc::RecursiveCriticalSection& UsageRecordLock();
  // Whoever changes a usage record's usage, limits, boost or ignore mark calls this once the
  // change is made (with the lock still held or just after): connections check their data
  // limits against a headroom they re-read only when the records have changed.
  static void UsageRecordsChanged();
  static uint64_t UsageRecordsVersionForTesting();
  // Where usage is stored (the usage database unless a test puts another writer in place).
  using UsageWriter = void (*)(const std::string& guid, uint64_t bytes);
  static void SetUsageWriterForTesting(UsageWriter writer);
  // The usage database's writer, which the database hands down when it is made; until then
  // usage is not stored.
  static void SetDatabaseUsageWriter(UsageWriter writer);
  usageLimitData* getUsageData() const { return usage_data_; }
  void setUsageData(usageLimitData* data);
  void processUsageData(bool recheck);
  void checkOverlimitState(bool notify);
  bool isOverlimit(double fraction, bool monthly, bool daily) const;
  // Bytes counted towards the data limits since the usage record was last updated.
  uint64_t uncounted_usage_bytes() const { return usage_counter_.total_units(); }

  // ---- Send path.
  // The packet's length when sent or buffered, -1 on failure, kTooBusy when the connection
  // cannot take it now.
  int SendPacket(Packet* packet, bool buffer_on_failure);
  int SendPacketFragments(const std::vector<PacketRef>& fragments);
  int SendPacketDataAndLog(Packet* packet);
  void SetPacketValues(Packet* packet);
  void SetSelectiveAckList(Packet* packet);
  size_t GetMaxPacketSize() const;
  void SendFeedbackPacket(bool request_feedback);
  void SetFeedbackValues(Packet* packet);
  int GetNumFragmentsToSend(uint16_t fragment_length) const;
  size_t GetFirstBufferedFragmentLength() const;
  int SendNextBufferedFragments(int count);
  size_t NumBufferedFragments() const { return buffered_fragments_.size(); }
  void DiscardOversizedBufferedPacket();
  void SetPoorConnection(bool poor);

  uint64_t sent_total_packets() const { return sent_total_packets_; }
  uint64_t sent_total_bytes() const { return sent_rate_.total_units(); }
  uint64_t sent_bytes_second() const { return sent_rate_.current_units_second(); }
  uint64_t user_sent_total_bytes() const { return user_sent_rate_.total_units(); }
  uint64_t user_sent_bytes_second() const { return user_sent_rate_.current_units_second(); }
  double UserSentUtilizationMbps() const;
  uint64_t user_packets_sent() const { return user_packets_sent_; }
  uint64_t user_bytes_since_reset() const { return user_bytes_since_reset_; }
  void reset_recent_user_bytes() { user_bytes_since_reset_ = 0; }
  uint64_t retransmits_sent() const { return retransmits_sent_; }
  uint32_t packets_sent_since_feedback() const { return packets_sent_since_feedback_; }
  uint32_t BytesSinceAckRequest() const { return bytes_since_ack_request_; }
  void ResetBytesSinceAckRequest() { bytes_since_ack_request_ = 0; }
  uint64_t recv_total_packets() const { return recv_total_packets_; }
  uint64_t recv_total_bytes() const { return recv_rate_.total_units(); }
  uint64_t recv_bytes_second() const { return recv_rate_.current_units_second(); }
  uint64_t user_recv_total_bytes() const { return user_recv_rate_.total_units(); }
  uint64_t user_recv_bytes_second() const { return user_recv_rate_.current_units_second(); }
  double UserRecvUtilizationMbps() const;
  uint64_t user_packets_recv() const { return user_packets_recv_; }
  uint64_t retransmits_recv() const { return retransmits_recv_; }

  // ---- MTU.
  // The path-MTU manager of the channel on the calling thread: a channel's connections live on
  // its thread, and the manager reports there.
  static void SetMtuRequestManager(MtuDetectRequestManager* manager) { mtu_request_manager_ = manager; }
  static MtuDetectRequestManager* GetMtuRequestManager() { return mtu_request_manager_; }
  size_t mtu() const { return mtu_; }
  size_t unencrypted_mtu() const { return unencrypted_mtu_; }
  bool mtu_decided() const { return mtu_decided_; }
  bool mtu_detect_started() const { return mtu_detect_started_; }
  // Recomputes the MTU after encryption and announces it.
  void UpdateActiveMtu();
  void DecreaseMtu();
  // Sets the MTU before encryption as a measurement would (tests and benchmarks).
  void SetUnencryptedMtuForTesting(size_t mtu);

  // ---- Latency, loss and flight.
  bool useSocketLatency() const;
  void checkForProxyLatency();
  uint16_t GetMinConnectivityTimeout() const;
  // How long the peer may stay silent while this connection has packets outstanding before the
  // connection counts as no longer delivering (its link gone dark): two round trips, four on a
  // lossy stream path; 0 while its latency is not measured.
  uint16_t StoppedDeliveringMs() const;
  // Two round trips with their jitter: a queue filling up, an acknowledgement held back or an
  // outer TCP socket's fast retransmission stays within it; never below the least round trip
  // and a margin.
  static uint16_t StoppedDeliveringAfterMs(uint16_t latency, uint16_t jitter, uint16_t min_rtt);
  uint16_t RecvStallThresholdMs() const { return static_cast<uint16_t>(3 * send_timeout()); }
  float bbr_window_gain() const { return bbr_.WindowGain(); }
  double bbr_window_multiple() const { return bbr_.EffectiveWindowMultiple(); }
  // The controller has cut its window to measure the path's least round trip afresh.
  bool InRoundTripProbe() const { return bbr_.InProbeRtt(); }
  uint16_t remote_rtt() const { return remote_rtt_; }
  double send_bandwidth() const { return bbr_.GetEstimatedMbps(); }
  double recv_bandwidth() const { return recv_bandwidth_estimate_; }
  void update_recv_loss_window();
  float recv_loss_window_perc();
  float sent_retrans_ratio() const;
  uint64_t packets_lost();
  uint64_t packets_ooo();
  uint64_t duplicate_packets();
  uint64_t oversize_packets() const { return oversize_packets_; }
  uint64_t sent_packets_lost() const { return sent_packets_lost_; }
  void add_sent_packet_lost(int count) { sent_packets_lost_ += count; }
  uint32_t time_last_feedback_recv() const { return time_last_feedback_recv_; }

  // Counts a packet into flight; true when it is the congestion control's round marker.
  bool AddBytesInFlight(Packet* packet);
  void RemoveBytesInFlight(const RemovedPacketInfo* info, uint16_t now, bool acked);
  // The channel took `record` (still in the sent queue) as lost: its bytes leave flight now and
  // the record is marked, so that its removal later does not take them out again.
  void TakeAsLost(PacketSequenceInfo* record, uint16_t now);
  // The connection may send in its direction and a socket of it can take a packet now; window
  // and pacer aside.
  bool SocketsAbleToSend() const;
  void RefreshPacer(int64_t now_us) { bbr_.UpdatePacer(now_us); }
  int PacerDelayMs() const { return bbr_.PacerDelayMs(); }
  // Microseconds until the pacer lets the next packet go (0: now); never short of it.
  int64_t PacerDelayMicros() const;
  uint32_t InflightCap() const { return bbr_.InflightCap(); }
  int64_t PacerCredit() const { return bbr_.PacerCredit(); }
  // Packets the channel took as lost on this connection.
  uint64_t packets_taken_as_lost() const { return packets_taken_as_lost_; }
  void ClearBytesInFlight() { bbr_.ClearInflight(); }
  void SetFirstInflightSentTime(uint16_t tick) { first_inflight_tick_ = tick; }
  uint16_t first_inflight_tick() const { return first_inflight_tick_; }
  uint32_t ConnectionWeightSaveValue() const { return bbr_.GetCongestionWindow(); }
  void InitializeConnectionWeight(uint32_t window, double bandwidth);
  void ResetWasFullyUtilized() { was_fully_utilized_ = false; }
  bool IsSpeedTesting() const { return speed_testing_; }

  // ---- Connectivity health.
  bool LostConnectivity();
  uint32_t RecheckLosingConnectivityDelay();
  int64_t TimeUntilBlockedFailover();
  void UpdateLatencyDivergence();
  static uint8_t RequiredDivergenceSeconds(uint16_t min_rtt);
  void SetUnacknowledgedPackets(bool unacked);
  void MaybeTurnUnackedOff();
  void SetUnreliableReported() { unreliable_reported_ = true; }
  bool IsUnreliableReported() const { return unreliable_reported_; }
  bool AcceptUnreliableReport(uint16_t seq);

  // ---- Receive path.
  // The checks of one plain datagram (`was_encrypted`: it came out of a DTLS session).
  void OnPacketReceived(const char* data, size_t length, bool was_encrypted);
  void ProcessReceivedPacket(Packet* packet);
  void UpdatePacketStats(Packet* packet);
  void CalculatePacketLatency(Packet* packet);
  void UpdateJitter(uint16_t sample, uint16_t previous);
  // A packet of this connection that arrived on another one, or one the peer gave up.
  void TrackReceivedPacket(uint16_t connection_sn, bool retransmitted);
  void IgnorePacket(uint16_t connection_sn);
  bool HavePendingAcks() const;
  void UpdateLastSentAck();
  int64_t GetLastAckSentTime() const { return last_ack_sent_time_; }
  bool DidReceiveRecently() const { return receive_recently_ > 0; }
  uint16_t CalculateLatencyCongestionThreshold(Packet* packet) const;
  uint32_t bytes_in_flight_at_last_receive() const { return bytes_in_flight_at_last_receive_; }

  // ---- In-band messages and feedback.
  // The data of message MSG_SEND_MTU_MESSAGE: the in-band type to send and its size.
  struct PostInBandMessageMtuData : public rtc::MessageData {
    PostInBandMessageMtuData(uint16_t type, size_t size) : type(type), size(size) {}
    uint16_t type;
    size_t size;
  };
  void ProcessInBandMessagingPacket(Packet* packet);
  void ProcessFeedbackValues(Packet* packet);
  void MaybeSendUnackedProbe();
  void SendLockedBwMessage();
  void SignalReadyOnce();
  void UpdateEncryptionParameters();
  bool WasConnected() const { return was_connected_; }
  uint32_t peer_observed_encryption_mode() const { return peer_observed_encryption_mode_; }
  // Sends one in-band MTU message (types 33 to 36) of `size` payload bytes outside DTLS.
  void SendMtuDiscoveryPacket(uint16_t tick, uint16_t type, size_t size, bool reply);
  // Starts the path MTU measurement of a UDP connection, once.
  void DetectMtu(size_t start);
  // An in-band MTU message of `type` with `length` payload bytes from the peer.
  void ProcessMtuMessage(uint16_t type, size_t length);
  // Takes `length` as the unencrypted MTU, decided, and opens the gate.
  void AdoptMtu(size_t length);

  // ---- Periodic update, usability and rate limits.
  void UpdateRates();
  void ClearUsability();
  void ReCheckUsability();
  bool WasPoorConnection() const { return was_poor_; }
  void SetNormalRateLimit(uint32_t recv_bps, uint32_t send_bps);
  void SetOverlimitRateLimit(uint32_t bps);
  void SetLockedBps(uint32_t recv_bps, uint32_t send_bps);
  uint32_t GetRateLimitRecvBps() const { return applied_recv_limit_; }
  uint32_t GetRateLimitSendBps() const { return bbr_.GetLockedBw() * 8; }
  uint16_t GetTransferLatency() const { return bbr_.GetTransferLatencyAdjustment(); }
  void SetSpeedTesting(bool testing);
  // True when the network passed a daily or monthly data limit.
  bool IsOverDataLimit() const;

  // ---- Reports.
  void ReportNetworkUsageStats();
  void UpdateBondingStats(uint64_t a, uint64_t b, uint32_t c, uint32_t d);
  void UpdateCaptivePortalInfo(bool detected, bool succeeded);
  void UpdateLastReportedValues();
  void GetJsonValue(Json::Value& value);
  void GetDebugStatsJson(Json::Value& value);
  std::string usageString();
  std::string transportHealthString() const;
  void LogLastRxPacket() const;
  bool IsSlowConnection() const;
  uint32_t ConnectionMinutes() const;
  uint32_t ConnectionSeconds() const;
  uint32_t StableMinutes() const;
  bool ExceededMinLifetime() const;

  // ---- Signals (single-threaded; the channel connects them when it adds the connection).
  sigslot::signal2<BrevantoConnection*, Packet*, sigslot::single_threaded> SignalReadPacket;
  sigslot::signal2<BrevantoConnection*, Packet*, sigslot::single_threaded> SignalInBandMessage;
  sigslot::signal5<BrevantoConnection*, uint16_t, uint16_t, uint16_t, uint8_t, sigslot::single_threaded>
      SignalIncomingPacketLost;
  sigslot::signal4<BrevantoConnection*, uint16_t, uint16_t, uint8_t, sigslot::single_threaded>
      SignalIncomingPacketsAbandoned;
  sigslot::signal2<BrevantoConnection*, size_t, sigslot::single_threaded> SignalMtuChanged;
  sigslot::signal2<BrevantoConnection*, uint8_t, sigslot::single_threaded> SignalRemoteConnectionId;
  // (connection, network name, the network's usage record as it was)
  sigslot::signal3<BrevantoConnection*, const std::string&, usageLimitData, sigslot::single_threaded>
      SignalOverlimit;
  sigslot::signal1<BrevantoConnection*, sigslot::single_threaded> SignalConnectionReady;
  sigslot::signal1<BrevantoConnection*, sigslot::single_threaded> SignalConnectionDestroyed;
  sigslot::signal2<BrevantoConnection*, Packet*, sigslot::single_threaded> SignalUpdateLastConnSN;
  // (origin connection id, connection sequence number, retransmitted)
  sigslot::signal3<uint8_t, uint16_t, bool, sigslot::single_threaded> SignalReceivedRetransmit;
  sigslot::signal1<BrevantoConnection*, sigslot::single_threaded> SignalClearInflight;
  sigslot::signal1<BrevantoConnection*, sigslot::single_threaded> SignalConnectionPoor;
  sigslot::signal0<sigslot::single_threaded> SignalNetworkCheck;

 private:
  friend class BrevantoConnectionTestPeer;

  // The connection's view of "now" for one event.
  void Mark() { clock_mark_ = rtc::TimeMillis(); }
  rtc::Thread* thread() const;
  void Post(uint32_t id, int delay_ms = 0);
  bool encrypts_with_dtls() const { return GetEncryptionMode() == ENCRYPTED; }
  // IP, transport and DTLS bytes the wire adds to a tunnel packet.
  uint32_t WireOverhead() const;
  // Retry delay for `bytes` at the pacing rate: at least 1 ms.
  int PacedDelayMs(size_t bytes) const;
  // "declare" of the losing-connectivity tests: marks the connection poor with `message`.
  bool DeclareLosingConnectivity(bool log, const std::string& message);
  bool HasTemporaryOrNoError() const;
  // A data packet refused for good (an error that is not temporary): logged, and on UDP a
  // refusal for its size within the MTU lowers the MTU.
  void OnDataPacketRefused(uint16_t flow_sequence, uint16_t flow_id, uint16_t connection_sequence, size_t length,
                           int error);
  // A network-disconnect error asks for a network check.
  void CheckNetworkAfterSendError(int error);
  // Every socket keeps failing and nothing came in lately: the connection becomes poor.
  void MarkPoorWhenAllSocketsFail();

  // Usage accounting; the *Locked ones run with the usage-record lock held.
  uint64_t CountedMonthlyUsageLocked() const;
  uint64_t CountedDailyUsageLocked() const;
  // The counted bytes past which the record's limits are exceeded (-1: already over them).
  int64_t UsageHeadroomLocked() const;
  void OnOverlimitMessage(bool full);
  void ApplyLockedRates(uint32_t applied_recv_limit, uint32_t locked_bw);

  void OnSendBufferedFragmentsMessage();
  void OnDeallocatePortMessage();
  // Pings the group for lost connectivity: the connection is no longer stable.
  void PingForConnectivity();
  void OnKeepAliveMessage();
  // Whether a periodic update sends feedback, and its bookkeeping.
  bool PeriodicFeedbackDue();

  // Counters as reported to the network statistics last time.
  struct ReportedCounters {
    uint64_t packets_recv = 0;
    uint64_t packets_sent = 0;
    uint64_t user_packets_recv = 0;
    uint64_t user_packets_sent = 0;
    uint64_t lost = 0;
    uint64_t ooo = 0;
    uint64_t duplicate = 0;
    uint64_t oversize = 0;
    uint64_t sent_lost = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_recv = 0;
    uint64_t user_bytes_sent = 0;
    uint64_t user_bytes_recv = 0;
    uint64_t retransmits_sent = 0;
    uint64_t retransmits_recv = 0;
  };

  // ---- Identity.
  std::shared_ptr<BrevantoPort> brevanto_port_;
  BrevantoNetworkPtr network_;
  uint8_t id_ = 0;
  bool id_released_ = false;
  uint8_t remote_id_ = 0;
  uint64_t port_id_ = 0;
  uint64_t remote_port_id_ = 0;
  bool is_udp_ = false;
  bool is_tcp_ = false;
  bool is_websocket_ = false;
  rtc::IPAddress probe_target_;
  rtc::IPAddress probe_local_;
  int64_t connect_time_ = 0;
  bool destroyed_ = false;
  uint16_t tx_sequence_number_ = 0;

  // ---- MTU.
  bool mtu_limiting_ = true;
  size_t unencrypted_mtu_ = 0;
  size_t mtu_ = 0;
  bool mtu_detect_started_ = false;
  bool mtu_decided_ = false;

  // ---- Marks the health code and the channel's filters keep.
  int64_t stable_since_ = 0;
  bool proven_data_ = false;
  bool poor_ = false;
  bool poor_from_quality_ = false;
  int64_t poor_since_ = 0;
  uint16_t poor_sequence_number_ = 0;
  bool healed_ = false;
  bool possibly_stuck_ = false;
  bool bonding_filtered_ = true;
  bool recently_filtered_ = false;
  int bonding_filtered_count_ = 0;
  int64_t bonding_filtered_start_ = 0;
  int64_t bonding_filtered_total_ms_ = 0;
  bool latency_filtered_ = false;
  uint32_t latency_filter_entries_ = 0;
  bool open_window_ = false;
  int32_t overflow_filter_up_ = -1;
  int32_t overflow_filter_down_ = -1;
  uint32_t congestion_period_start_ = 0;
  uint64_t congestion_period_start_bytes_ = 0;
  bool speed_testing_ = false;
  int32_t checking_usability_ = 0;

  // ---- Priority, cost, directions, sockets.
  NetworkPriority priority_ = PRIORITY_ALWAYS;
  int cost_index_ = 4;
  NetworkDirectionalModePair directional_modes_;
  bool auto_scale_parallel_ = true;

  // ---- Pings.
  uint32_t pending_pings_ = 0;
  int64_t last_ping_time_ = 0;
  bool has_pinged_ = false;
  bool keep_alive_running_ = false;
  bool ping_timed_out_ = false;

  // ---- Usage and limits; the record belongs to the network manager.
  usageLimitData* usage_data_ = nullptr;
  rtc::OldRateTracker usage_counter_;
  // The record's headroom as of the records' change count `usage_view_version_` (0: not read
  // yet). Written under the usage-record lock, read without it on the send path.
  mutable std::atomic<uint64_t> usage_view_version_{0};
  mutable std::atomic<int64_t> usage_headroom_{0};
  uint32_t normal_recv_limit_ = 0;
  uint32_t normal_send_limit_ = 0;
  uint32_t overlimit_rate_ = 0;
  uint32_t applied_recv_limit_ = 0;
  NetworkStats* network_stats_ = nullptr;
  uint32_t network_id_ = 0;
  NetworkStats::NetworkKey network_key_;

  // ---- Figures.
  SmoothedAverager<unsigned short> packet_latency_avg_;
  SmoothedAverager<float> mos_avg_;
  MovingAverager<unsigned short> jitter_avg_;
  SynchronizedRateTracker recv_rate_;
  SynchronizedRateTracker sent_rate_;
  SynchronizedRateTracker user_recv_rate_;
  SynchronizedRateTracker user_sent_rate_;
  BBRCongestionControl bbr_;
  ConnectionSequenceTracker sequence_tracker_;
  std::vector<PacketRef> buffered_fragments_;
  // Reused by SetSelectiveAckList so that a packet's list costs no allocation.
  std::vector<uint16_t> ack_numbers_;
  std::vector<uint16_t> queued_numbers_;
  // The highest number past a gap that a selective acknowledgement listed: the next list
  // starts after it (see SetSelectiveAckList).
  uint16_t selective_ack_mark_ = 0;

  // ---- Send side.
  int64_t clock_mark_ = 0;
  int64_t last_realtime_activity_ = 0;
  bool was_fully_utilized_ = false;
  uint64_t sent_total_packets_ = 0;
  uint64_t user_packets_sent_ = 0;
  uint64_t retransmits_sent_ = 0;
  uint64_t packets_taken_as_lost_ = 0;
  uint64_t user_bytes_since_reset_ = 0;
  uint32_t packets_sent_since_feedback_ = 0;
  uint32_t data_packets_since_feedback_sent_ = 0;
  int64_t last_feedback_sent_time_ = 0;
  int64_t last_ack_sent_time_ = 0;
  uint16_t last_acked_sequence_number_ = 0;
  bool ack_pending_ = false;

  // ---- Receive side, as far as sending and health read it.
  uint16_t echo_rx_tick_ = 0;
  uint16_t echo_tx_tick_ = 0;
  uint16_t min_packet_latency_ = 0;
  uint32_t sec_since_latency_sample_ = 0;
  uint64_t recv_total_packets_ = 0;
  uint64_t user_packets_recv_ = 0;
  uint64_t retransmits_recv_ = 0;
  bool peer_utilized_ = false;
  uint32_t bytes_in_flight_at_last_receive_ = 0;
  uint32_t time_last_feedback_recv_ = 0;
  uint16_t remote_rtt_ = 0;
  double recv_bandwidth_estimate_ = 0;
  float peer_reported_loss_ = 0;
  uint32_t peer_observed_encryption_mode_ = ENCRYPTED;
  int64_t last_latency_calc_time_ = 0;
  uint16_t prev_latency_sample_ = 0;
  bool latency_gap_ = false;
  uint16_t smallest_ignored_sample_ = 0;
  int32_t receive_recently_ = 0;
  bool was_connected_ = false;

  // ---- Periodic update and reports.
  bool was_poor_ = false;
  uint32_t idle_feedback_count_ = 3;
  ReportedCounters reported_;

  // ---- Flight and connectivity health.
  bool unacked_ = false;
  bool unreliable_reported_ = false;
  uint32_t unacked_start_ = 0;
  uint32_t acks_since_unacked_ = 0;
  uint16_t unreliable_report_seq_ = 0;
  int64_t unreliable_report_time_ = 0;
  bool unreliable_report_valid_ = false;
  uint16_t first_inflight_tick_ = 0;
  uint32_t bytes_since_ack_request_ = 0;
  uint32_t bytes_added_ = 0;
  uint32_t bytes_removed_ = 0;
  uint32_t sec_since_removed_bytes_ = 0;
  bool proxy_detected_ = false;
  uint8_t divergence_count_ = 0;
  struct RecvLossSample {
    uint64_t lost;
    uint64_t received;
  };
  std::deque<RecvLossSample> loss_window_;
  float cached_recv_loss_ = 0;
  uint64_t packets_lost_ = 0;
  uint64_t packets_ooo_ = 0;
  uint64_t duplicate_packets_ = 0;
  uint64_t oversize_packets_ = 0;
  uint64_t sent_packets_lost_ = 0;

  // Process-wide, guarded by a lock in the .cc: channels on different threads make
  // connections at the same time.
  static uint8_t current_conn_id_;
  static std::set<uint8_t> used_conn_ids_;
  static thread_local MtuDetectRequestManager* mtu_request_manager_;
};

// Copy connection pointers between vectors, appending in order after clearing the
// destination when `clear` is set. Every ConnectionInterface is a BrevantoConnection; the
// vector of shared pointers gives its raw pointers without sharing ownership.
void CopyConnIToSConnV(std::vector<BrevantoConnection*>& dst, const std::vector<ConnectionInterface*>& src,
                       bool clear);
void CopySConnToConnIV(std::vector<ConnectionInterface*>& dst, const std::vector<BrevantoConnection*>& src,
                       bool clear);
void CopySConnToConnIV(std::vector<ConnectionInterface*>& dst,
                       const std::vector<std::shared_ptr<BrevantoConnection>>& src, bool clear);

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_CONNECTION_H_
