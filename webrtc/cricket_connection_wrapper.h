#ifndef WEBRTC_CRICKET_CONNECTION_WRAPPER_H_
#define WEBRTC_CRICKET_CONNECTION_WRAPPER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/tcp_cca.h"
#include "p2p/candidate.h"
#include "p2p/connection.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/weak_ptr.h"
#include "webrtc/connection_interface.h"

namespace cricket {
class Port;
}

namespace brevanto {

class DtlsSessionWrapper;
class Packet;
class TCPKernelStatTracker;

// The lower half of one tunnel connection: a group of one or more parallel sockets that all
// run from one local port (one adapter, one transport protocol) to one server candidate,
// each socket under its own DTLS session. Every tunnel packet of the connection leaves over
// one socket of the group, chosen by flow id among the sockets ready to send; sockets that
// fail, block, stall or age are moved out of sending, replaced, drained and destroyed here.
//
// The upper half (the tunnel connection) derives from it and completes ConnectionInterface;
// the transport channel listens to the three signals below.
//
// Lives on the network thread of its port; takes no lock of its own (the settings it reads
// are read under the settings lock).
class CricketConnectionWrapper : public ConnectionInterface,
                                 public rtc::MessageHandler,
                                 public sigslot::has_slots<sigslot::single_threaded> {
 public:
  enum EncryptionMode : int32_t {
    UNENCRYPTED = 0,
    ENCRYPTED = 1,
  };

  struct ClosingConn {
    rtc::WeakPtr<cricket::Connection> conn;
    int64_t queued_ms = 0;
    bool graceful = false;
  };
  struct SendErrorCounts {
    uint64_t consecutive_errors = 0;
    int64_t first_error_ms = 0;    // 0: none
    int64_t blocked_since_ms = 0;  // 0: none
    int64_t last_attempt_ms = 0;
    bool blocked = false;
    // A batched datagram of the socket was refused at a flush and none has gone out since:
    // sends that are only queued do not count as successes until one does.
    bool refusal_pending = false;
  };
  // The tunnel packet of a socket send, as far as a refusal found at a later flush needs it.
  // It travels with the datagram as its packet id and comes back with the refusal.
  struct SentPacketTag {
    // Longer packets are recorded as this long: longer than any MTU.
    static constexpr uint16_t kMaxLength = 0x3FFF;
    uint16_t flow_sequence = 0;
    uint16_t flow_id = 0;
    uint16_t connection_sequence = 0;
    uint16_t length = 0;
    bool messaging = false;
    static int64_t Encode(const Packet& packet);
    // A packet id that no group send made (negative) gives an empty tag.
    static SentPacketTag Decode(int64_t packet_id);
  };
  struct StalledSocketState {
    int64_t stalled_since_ms = 0;
    bool retired = false;
    uint64_t spilled_packets = 0;
  };
  struct TrackedFd {
    int fd = -1;  // negative: none
    bool monitored = false;
  };
  struct UnreliableReportState {
    uint16_t report_tx_time = 0;
    int64_t accepted_ms = 0;
  };
  // What a congestion-control choice did to the group's sockets.
  struct TcpCcaApplyCounts {
    uint64_t applied = 0;
    uint64_t failed = 0;
    int last_error = 0;
  };

  using ConnList = std::vector<rtc::WeakPtr<cricket::Connection>>;

  // Receiving timeout given to every socket of a group.
  static constexpr int kReceivingTimeoutMs = 45000;
  // How long a gracefully closed socket keeps draining before it is destroyed.
  static constexpr int64_t kGracefulDrainMs = 5000;
  // Spilling off stalled sockets holds for this long after a stall refresh.
  static constexpr int64_t kStallSpillWindowMs = 3000;
  // A peer's unreliable-socket report is judged against the last accepted one while that one
  // is younger than this.
  static constexpr int64_t kUnreliableReportMemoryMs = 29999;
  // Rotation age when the settings have no "transport_rotation_minutes".
  static constexpr uint32_t kDefaultRotationMinutes = 10;

  // Groups constructed while this is set make their DTLS sessions in the server role (the
  // tunnel is always the client). For test peers that run a group against another group.
  static void SetDtlsServerRoleForTesting(bool server);

  // `port` made `first_conn` (may be null: an empty group); `network_name` selects the
  // per-network encryption setting; `create_dtls` gives every socket a DTLS session.
  CricketConnectionWrapper(rtc::WeakPtr<cricket::Port> port, cricket::Connection* first_conn,
                           const std::string& network_name, rtc::AdapterType adapter_type, bool create_dtls);
  CricketConnectionWrapper(const CricketConnectionWrapper&) = delete;
  CricketConnectionWrapper& operator=(const CricketConnectionWrapper&) = delete;

  // ---- ConnectionInterface operations the group answers itself.
  std::string ToString() const override;
  bool IsUsable() const override;
  int64_t last_received(unsigned short local_port) const override;
  int64_t last_sent() const override;

  // ---- The group's own virtual operations, in slot order.
  ~CricketConnectionWrapper() override;
  // Sends one tunnel packet over one socket. Bytes written (> 0), or 0 or -1 with GetError().
  // `unencrypted` sends outside the DTLS session even when encryption is on (MTU probes).
  virtual int Send(Packet* packet, bool unencrypted);
  // With `destroy_sockets`, destroys every socket and session and calls OnDestroyed.
  virtual void Destroy(bool destroy_sockets);
  // Every packet a socket's session hands up: decrypted records, or plain packets.
  virtual void OnDataReceived(cricket::Connection* conn, const char* data, size_t length, bool decrypted) = 0;
  virtual void OnStateChange(cricket::Connection* conn);
  virtual void OnReadyToSend(cricket::Connection* conn);
  virtual void OnDestroyed() = 0;
  virtual void DestroyAsync() = 0;
  virtual void OnEncryptionModeChange() = 0;
  // The socket's session completed its handshake; the upper half runs OnStateChange for it.
  virtual void OnDtlsOpen(cricket::Connection* conn) = 0;
  // A packet whose Send succeeded was refused when the socket's batch was flushed; the group
  // has already counted the error against the socket. The upper half reacts as to a failed
  // send of that packet.
  virtual void OnDeferredSendFailure(const SentPacketTag& packet, int error) {
    (void)packet;
    (void)error;
  }

  // ---- Queries.
  bool IsUsableWithCrypto() const;
  bool IsBaseUsable() const;
  static bool ConnIsUsable(const cricket::Connection* conn);
  bool IsSocketUsable(uint16_t port) const;
  bool connected() const;
  size_t number_internal_connections() const { return all_conns_.size(); }
  size_t number_internal_write_connections() const { return write_conns_.size(); }
  size_t number_internal_pending_connections() const { return pending_conns_.size(); }
  size_t number_internal_used_connections() const;
  const cricket::Candidate& local_candidate() const;
  const cricket::Candidate& remote_candidate() const;
  std::string ToSensitiveString() const;
  static uint16_t GetConnectionPort(const cricket::Connection* conn);
  int GetError() const { return error_; }
  void SetError(int error) { error_ = error; }
  bool mtu_gate_open() const { return mtu_gate_open_; }
  void SetMtuGateOpen(bool open) { mtu_gate_open_ = open; }

  // ---- Small operations on the sockets.
  void Ping(int64_t now);
  void PingPendingConns(int64_t now);
  // Pings every connected socket that has sent nothing for `quiet_ms`: the far end closes a
  // socket it has not heard from within its receiving time-out.
  void PingQuietSockets(int64_t now, int64_t quiet_ms);
  void ReceivedPing();
  void ReceivedPingResponse(int rtt_ms, const std::string& request_id);
  void set_write_state(cricket::Connection::WriteState state);
  void set_receiving(bool receiving);
  // Advances the round-robin position; 1 when it wrapped to the start.
  int IncrementWriteConnIdx();

  // ---- Error classes of a send's errno.
  static bool IsTemporaryError(int error);
  static bool IsUnrecoverableError(int error);
  static bool IsNetworkDisconnectError(int error);

  // ---- Loss waits and blocking thresholds, in ms.
  // A jitter without a sample (65535) counts as 0 in these formulas.
  uint16_t ComputeLossWaitTime(uint16_t factor) const;
  uint16_t SendLossWaitTime() const { return ComputeLossWaitTime(3); }
  uint16_t RecvLossWaitTime() const { return ComputeLossWaitTime(4); }
  int64_t BlockedThresholdMs() const;
  int64_t SendOnlyBlockThresholdMs() const;

  TcpCcaApplyCounts TcpCcaApplyToAllOwnedSockets(TcpCcaValue value);
  // Under tcp_cca "auto": reads each write socket's kernel statistics, at most every
  // kTcpCcaSampleMs of the latency clock `now`, and every kTcpCcaStepMs moves a socket whose
  // path shows loss of its own to another algorithm, and back (TcpCcaAutoSelector). The reads
  // between the steps catch a queue that fills and drains within a step. Called as
  // acknowledgements arrive (the clock's check stays inline for that path): a socket that
  // carries nothing has nothing to judge. True when a socket moved.
  bool UpdateTcpCcaAuto(uint16_t now) {
    return static_cast<uint16_t>(now - tcp_cca_sampled_) >= kTcpCcaSampleMs && ReadTcpCcaAuto(now);
  }
  // "auto"'s current choice for `conn`'s socket.
  TcpCcaValue TcpCcaAutoChoiceFor(const cricket::Connection* conn) const;
  // Under "auto": a write socket is on the lossy-path choice, its path not yet judged or shown to
  // lose packets of its own (TcpCcaAutoSelector).
  bool AnyWritePathLossy() const;
  // Under "auto": at the last read, a write socket's own round trip showed a queue in its path
  // (TcpCcaAutoSelector::Queued).
  bool StreamPathQueued() const { return tcp_path_queued_; }
  // Under "auto": at the last read, the sum of the kernel's estimates (bytes a second) of the
  // write sockets on the lossy-path choice that sent since the read before; 0 when none did.
  double StreamPathRate() const { return tcp_path_rate_; }
  // Under "auto": what the write sockets' path was judged to need, lossy if any of them showed
  // loss; none while every one is still presumed.
  std::optional<TcpCcaValue> GroupJudgedChoice() const;

  // ---- Readiness, periodic checks, stalls and rotation.
  void MoveConnToWriteList(cricket::Connection* conn);
  void MoveConnFromWriteList(cricket::Connection* conn);
  void SetConnectionUnreliable(cricket::Connection* conn);
  void UpdateState(int64_t now);
  // Run after the upper half refreshed tcp_stats().
  void RefreshStalledSockets();
  void CheckSocketRotation(int64_t now);
  uint64_t GetSocketRotationMaxAgeMs() const;
  static bool IsRotatableTcp(const cricket::Connection* conn) { return conn != nullptr; }
  void SetMaxNumParallelConnections(uint64_t n);
  void SetCurrentNumParallelConnections(uint64_t n);
  void AdjustConnections();
  uint64_t max_parallel_conns() const { return max_parallel_conns_; }
  uint64_t target_parallel_conns() const { return target_parallel_conns_; }
  // The far end of a client's group (a tunnel server, or a test peer playing one) takes the
  // parallel sockets the client opens: it never opens, trims or rotates sockets of its own.
  void SetSocketsOpenedByPeer(bool by_peer) { sockets_opened_by_peer_ = by_peer; }

  // ---- Further sockets for the same server.
  // `network_info` = network id × 65536 + network cost of a candidate.
  bool BelongsInGroup(uint32_t network_info, cricket::ProtocolType protocol) const;
  void CreateGroupedConnection(const cricket::Candidate& candidate);
  void AddGroupedConnection(cricket::Connection* conn);
  // Puts `conn` in place of the first socket, moving that socket's DTLS session onto it.
  void SwapNewConnection(cricket::Connection* conn);

  // ---- Kernel TCP statistics of the group's sockets (TCP-based groups only).
  void TrackConnectionFd(cricket::Connection* conn, bool monitored);
  void UntrackConnectionFd(cricket::Connection* conn);
  TCPKernelStatTracker& tcp_stats() { return *tcp_stats_; }
  // The write-list index a new flow starts on: `preferred` (flow id modulo the list) unless
  // the kernel window of that socket reaches less than half of another's (`reach`, per write
  // socket, the larger of its congestion window and slow-start threshold in segments, 0 when
  // unknown). Then the first socket from `preferred` on that reaches furthest: a socket whose
  // slow start a loss or a delay rise ended low grows by a segment a round trip from there,
  // while another, idle or fresh, doubles its window each round trip up to its threshold.
  static size_t NewFlowSocketIndex(size_t preferred, const std::vector<uint32_t>& reach);
  // Replaces the tracker (one whose kernel reads a test scripts); tracked fds move over.
  void SetTcpStatTrackerForTesting(std::unique_ptr<TCPKernelStatTracker> tracker);

  // ---- Encryption.
  void InitializeEncryptionMode(const std::string& network_name);
  void SetEncryptionMode(EncryptionMode mode);
  EncryptionMode GetEncryptionMode() const { return encryption_mode_; }
  // Whether a packet that is not forced out plain goes through the socket's session.
  bool ShouldEncryptPacket(const Packet& packet) const;
  void CreateDtlsSessionForConnection(cricket::Connection* conn);
  void StartDtlsForConnection(cricket::Connection* conn);
  void RestartEncryptionForConnection(cricket::Connection* conn);
  void RestartAllEncryptionSessions();
  void CleanupDtlsForConnection(cricket::Connection* conn);
  void CleanupAllDtlsSessions();
  void ReprocessEncryptedData(cricket::Connection* conn, const char* data, size_t length);
  bool ConnIsReady(const cricket::Connection* conn) const;
  bool EncryptionConnected() const;
  std::string GetEncryptionCipher() const;
  uint64_t encrypted_bytes_sent() const;
  uint64_t encrypted_bytes_recv() const;
  uint64_t encrypted_write_failures() const;
  void OnEncryptionSessionError(cricket::Connection* conn);
  // The socket's session; null when it has none.
  DtlsSessionWrapper* GetDtlsSession(const cricket::Connection* conn) const;
  uint64_t dtls_session_count() const { return dtls_session_count_; }

  // ---- Peer reports, closing, destruction.
  bool AcceptUnreliableSocketReport(uint16_t port, uint16_t tx_time);
  void SetConnectionSocketUnreliable(uint16_t port);
  void SetConnectionClosing(cricket::Connection* conn, bool notify, bool graceful);
  void CloseConnectionSocket(uint16_t port, bool graceful);
  void CleanupClosingConnections(int64_t now);
  void DestroyInternalConnection(cricket::Connection* conn);
  void InternalOnDestroyed(cricket::Connection* conn);

  // ---- Sending health.
  bool CanRetransmitOwnPackets();
  bool CanRetransmitPacket(const Packet& packet, uint16_t port);
  bool AllConnectionsFailingToSend();
  bool AllConnectionsBlocked();
  bool HasSocketAbleToSend();
  bool AnyConnectionBlocked();
  int64_t EarliestBlockedTime() const;

  // (group, port): a socket was taken out of sending because it cannot send. The port is
  // the socket's local port when the group owns more than one socket, else 0.
  sigslot::signal2<CricketConnectionWrapper*, uint16_t, sigslot::single_threaded> SignalTransportSocketUnreliable;
  // (group, port, graceful): a socket was queued for closing; same port rule.
  sigslot::signal3<CricketConnectionWrapper*, uint16_t, bool, sigslot::single_threaded> SignalTransportSocketClose;
  // A socket can send again.
  sigslot::signal1<CricketConnectionWrapper*, sigslot::single_threaded> SignalConnectionReadyToSend;

 protected:
  // One answer of a sending-health question, valid for one time sample and generation.
  struct CachedPredicate {
    int64_t sample_ms = 0;
    uint32_t generation = 0;
    bool value = false;
  };

  void RegisterConnection(cricket::Connection* conn, bool create_dtls);
  bool IsTcpBasedProtocol() const;
  // Sockets to or from a sharing peer always encrypt.
  bool IsNetworkShareAdapter() const {
    return adapter_type_ == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT ||
           adapter_type_ == rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;
  }
  // The first socket of write_conns_, else of all_conns_; null when there is none.
  cricket::Connection* PrimaryConnection() const;
  bool ShouldSpillFromStalledSocket(const cricket::Connection* conn, int64_t now) const;
  // Index in the write list (not empty) of the socket a packet of `flow` starts on at `now`.
  size_t StartIndexForFlow(uint16_t flow, int64_t now);
  void SetConnectionNotWritable(cricket::Connection* conn);
  // What a socket's batch flush found for one of the group's datagrams (see
  // rtc::DatagramSendResult): a refusal counts as a failed send of that socket, a datagram
  // that went out after one as a success.
  void OnSocketSendResult(cricket::Connection* conn, int64_t packet_id, int error);
  // Send's error rules for one failed attempt on `conn`: a temporary error marks the socket
  // blocked (NoteBlockedSend) and is counted (CountSendError) unless the connection was
  // fully utilised; sockets to take out of sending or to close are added to the lists.
  // CountSendError answers whether the temporary-error limit was passed.
  void NoteBlockedSend(cricket::Connection* conn, SendErrorCounts& counts, int error, int64_t now,
                       ConnList& to_unwritable);
  bool CountSendError(cricket::Connection* conn, SendErrorCounts& counts, int error, int64_t now,
                      ConnList& to_unwritable, ConnList& to_close);
  void ApplySendFailures(const ConnList& to_unwritable, const ConnList& to_close);
  // Port for the unreliable and close signals.
  uint16_t SignalPort(const cricket::Connection* conn) const;
  void ReleaseSession(std::unique_ptr<DtlsSessionWrapper> session);
  void ApplyTcpCcaFromSettings(const cricket::Connection* conn);
  bool IsAged(const cricket::Connection* conn, int64_t now, uint64_t max_age_ms) const;
  size_t CountAgedWriteConns(int64_t now, uint64_t max_age_ms) const;
  // Asks the port for one more socket to the group's server and adds it.
  void SpawnGroupedConnections(size_t count);

  // List helpers. RemoveConnFromList drops every entry of `conn` and the dead entries it
  // meets; true when `conn` was there.
  static bool RemoveConnFromList(cricket::Connection* conn, ConnList& list);
  static bool ExistsInList(const cricket::Connection* conn, const ConnList& list);
  bool ExistsInCloseList(const cricket::Connection* conn) const;
  void RemoveConnFromCloseList(cricket::Connection* conn);
  static ConnList Snapshot(const ConnList& list) { return list; }

  rtc::WeakPtr<cricket::Port> port_;
  const rtc::AdapterType adapter_type_;
  cricket::ProtocolType protocol_ = cricket::PROTO_UDP;

  ConnList all_conns_;
  ConnList write_conns_;
  ConnList pending_conns_;
  std::vector<ClosingConn> closing_conns_;

  std::unordered_map<const cricket::Connection*, SendErrorCounts> send_error_counts_;
  std::unordered_map<const cricket::Connection*, StalledSocketState> stalled_sockets_;
  int64_t stall_refresh_time_ = 0;
  std::unordered_map<const cricket::Connection*, TrackedFd> tracked_fds_;
  std::unique_ptr<TCPKernelStatTracker> tcp_stats_;
  // Whether the last choice applied to the group was "auto", and its per-socket state.
  bool tcp_cca_automatic_ = true;
  std::unordered_map<const cricket::Connection*, TcpCcaAutoSelector> tcp_cca_auto_;
  static constexpr uint16_t kTcpCcaSampleMs = 50;
  static constexpr uint16_t kTcpCcaStepMs = 250;
  bool tcp_path_queued_ = false;   // a write socket's round trip showed a queue at that read
  double tcp_path_rate_ = 0;       // StreamPathRate
  uint16_t tcp_cca_sampled_ = 0;  // latency clock of UpdateTcpCcaAuto's last read
  uint16_t tcp_cca_judged_ = 0;   // and of its last step
  // UpdateTcpCcaAuto once its read is due.
  bool ReadTcpCcaAuto(uint16_t now);
  // Gives the group's other sockets the choice `moved` just took.
  void FollowTcpCcaMove(const cricket::Connection* moved);
  std::unordered_map<uint16_t, UnreliableReportState> unreliable_reports_;

  std::unordered_map<const cricket::Connection*, std::unique_ptr<DtlsSessionWrapper>> dtls_sessions_;
  uint64_t dtls_session_count_ = 0;
  const bool dtls_enabled_;
  const bool dtls_server_role_;
  EncryptionMode encryption_mode_ = ENCRYPTED;
  EncryptionMode remote_encryption_mode_ = ENCRYPTED;
  EncryptionMode configured_encryption_mode_ = ENCRYPTED;

  uint64_t write_conn_idx_ = 0;
  // The socket a flow last started on, in a small table keyed by the flow id's low bits. A
  // running flow keeps its socket while that socket stays writable, so a group that grows
  // does not move it onto a cold socket that has to start its window again. A flow whose
  // slot another flow took starts by flow id modulo the write list; one whose slot is free,
  // or was last used kFlowSocketIdleMs ago, picks its socket by the kernel windows
  // (NewFlowSocketIndex).
  struct FlowSocket {
    uint16_t flow = 0;
    const cricket::Connection* socket = nullptr;
    int64_t used_ms = 0;
  };
  static constexpr size_t kFlowSocketSlots = 1024;
  static constexpr int64_t kFlowSocketIdleMs = 10000;
  std::array<FlowSocket, kFlowSocketSlots> flow_sockets_{};
  std::vector<uint32_t> flow_socket_reach_;  // scratch space of StartIndexForFlow
  uint64_t max_parallel_conns_ = 1;
  uint64_t target_parallel_conns_ = 1;
  bool mtu_gate_open_ = true;
  bool sockets_opened_by_peer_ = false;
  int error_ = 0;
  rtc::PacketOptions packet_options_;
  cricket::Candidate placeholder_candidate_;
  uint32_t state_generation_ = 1;

  CachedPredicate all_failing_cache_;
  CachedPredicate all_blocked_cache_;
  CachedPredicate able_to_send_cache_;
};

}  // namespace brevanto

#endif  // WEBRTC_CRICKET_CONNECTION_WRAPPER_H_
