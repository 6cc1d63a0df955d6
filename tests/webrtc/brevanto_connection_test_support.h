#ifndef TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_SUPPORT_H_
#define TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/tcpinfo.h"
#include "net/bbr_test_peer.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "support/recording_network_stats.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {

// Reaches into a connection to set the readings a table row starts from (the figures the
// receive path and the channel would have fed) and to read the marks the public queries
// don't show. Tests only.
class BrevantoConnectionTestPeer {
 public:
  explicit BrevantoConnectionTestPeer(BrevantoConnection& c) : c_(c) {}

  static uint8_t& current_conn_id() { return BrevantoConnection::current_conn_id_; }
  static std::set<uint8_t>& used_conn_ids() { return BrevantoConnection::used_conn_ids_; }
  static void ResetConnectionIds() {
    BrevantoConnection::current_conn_id_ = 1;
    BrevantoConnection::used_conn_ids_.clear();
  }

  BBRCongestionControl& bbr() { return c_.bbr_; }
  BBRCongestionControlTestPeer bbr_peer() { return BBRCongestionControlTestPeer(c_.bbr_); }
  ConnectionSequenceTracker& tracker() { return c_.sequence_tracker_; }
  SmoothedAverager<unsigned short>& packet_latency_avg() { return c_.packet_latency_avg_; }
  SmoothedAverager<float>& mos_avg() { return c_.mos_avg_; }
  MovingAverager<unsigned short>& jitter_avg() { return c_.jitter_avg_; }
  SynchronizedRateTracker& sent_rate() { return c_.sent_rate_; }
  SynchronizedRateTracker& recv_rate() { return c_.recv_rate_; }
  SynchronizedRateTracker& user_sent_rate() { return c_.user_sent_rate_; }
  rtc::OldRateTracker& usage_counter() { return c_.usage_counter_; }

  uint8_t& remote_id() { return c_.remote_id_; }
  uint32_t& time_last_feedback_recv() { return c_.time_last_feedback_recv_; }
  int64_t& clock_mark() { return c_.clock_mark_; }
  int64_t& last_realtime_activity() { return c_.last_realtime_activity_; }
  int64_t& stable_since() { return c_.stable_since_; }
  bool& proven_data() { return c_.proven_data_; }
  bool& poor() { return c_.poor_; }
  bool& poor_from_quality() { return c_.poor_from_quality_; }
  bool& healed() { return c_.healed_; }
  int64_t& poor_since() { return c_.poor_since_; }
  uint16_t& poor_sequence_number() { return c_.poor_sequence_number_; }
  bool& possibly_stuck() { return c_.possibly_stuck_; }
  bool& unacked() { return c_.unacked_; }
  uint32_t& unacked_start() { return c_.unacked_start_; }
  uint32_t& acks_since_unacked() { return c_.acks_since_unacked_; }
  bool& unreliable_reported() { return c_.unreliable_reported_; }
  uint16_t& first_inflight_tick() { return c_.first_inflight_tick_; }
  uint32_t& packets_sent_since_feedback() { return c_.packets_sent_since_feedback_; }
  uint32_t& bytes_in_flight_at_last_receive() { return c_.bytes_in_flight_at_last_receive_; }
  uint32_t& sec_since_latency_sample() { return c_.sec_since_latency_sample_; }
  uint32_t& sec_since_removed_bytes() { return c_.sec_since_removed_bytes_; }
  uint8_t& divergence_count() { return c_.divergence_count_; }
  uint16_t& min_packet_latency() { return c_.min_packet_latency_; }
  bool& proxy_detected() { return c_.proxy_detected_; }
  uint16_t& echo_rx_tick() { return c_.echo_rx_tick_; }
  uint16_t& echo_tx_tick() { return c_.echo_tx_tick_; }
  uint64_t& recv_total_packets() { return c_.recv_total_packets_; }
  float& peer_reported_loss() { return c_.peer_reported_loss_; }
  bool& peer_utilized() { return c_.peer_utilized_; }
  double& recv_bandwidth_estimate() { return c_.recv_bandwidth_estimate_; }
  bool& was_fully_utilized() { return c_.was_fully_utilized_; }
  bool& speed_testing() { return c_.speed_testing_; }
  int32_t& checking_usability() { return c_.checking_usability_; }
  uint32_t& overlimit_rate() { return c_.overlimit_rate_; }
  uint32_t& normal_send_limit() { return c_.normal_send_limit_; }
  uint32_t& normal_recv_limit() { return c_.normal_recv_limit_; }
  uint32_t& applied_recv_limit() { return c_.applied_recv_limit_; }
  uint16_t& tx_sequence_number() { return c_.tx_sequence_number_; }
  int64_t& last_ping_time() { return c_.last_ping_time_; }
  bool ping_timed_out() const { return c_.ping_timed_out_; }
  CricketConnectionWrapper::EncryptionMode& remote_encryption_mode() { return c_.remote_encryption_mode_; }
  const std::vector<PacketRef>& buffered() const { return c_.buffered_fragments_; }
  bool auto_scale() const { return c_.auto_scale_parallel_; }
  // One second in which `received` and `sent` wire bytes were counted: the rates a periodic
  // update would report.
  void SetRates(uint64_t received, uint64_t sent) {
    static uint32_t now = 1000000;
    now += 5000;
    c_.recv_rate_.UpdateRate(now);
    c_.sent_rate_.UpdateRate(now);
    c_.recv_rate_.Update(received);
    c_.sent_rate_.Update(sent);
    now += 1000;
    c_.recv_rate_.UpdateRate(now);
    c_.sent_rate_.UpdateRate(now);
  }


 private:
  BrevantoConnection& c_;
};

}  // namespace brevanto

namespace brevanto_test {

// A kernel statistics reader whose sockets each report `rtt` and whose send counters grow
// by 1000 bytes per read, `retransmitted` of them again.
class SteadyTcpStats : public brevanto::TCPKernelStatTracker {
 public:
  uint32_t rtt = 0;
  uint64_t retransmitted = 0;
  bool fail = false;

 protected:
  int ReadKernelStats(int fd, brevanto::TcpKernelReading* reading) override {
    if (fail) return EIO;
    Reads& reads = reads_[fd];
    ++reads.count;
    reads.retransmitted += retransmitted;
    reading->srttMs = rtt;
    reading->sentBytes = reads.count * 1000;
    reading->retransmittedBytes = reads.retransmitted;
    return 0;
  }

 private:
  struct Reads {
    uint64_t count = 0;
    uint64_t retransmitted = 0;
  };
  std::map<int, Reads> reads_;
};

// Records the connection's signals.
class ConnectionSignals : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit ConnectionSignals(brevanto::BrevantoConnection& c) {
    c.SignalConnectionDestroyed.connect(this, &ConnectionSignals::OnDestroyed);
    c.SignalConnectionPoor.connect(this, &ConnectionSignals::OnPoor);
    c.SignalClearInflight.connect(this, &ConnectionSignals::OnClearInflight);
    c.SignalNetworkCheck.connect(this, &ConnectionSignals::OnNetworkCheck);
    c.SignalOverlimit.connect(this, &ConnectionSignals::OnOverlimit);
    c.SignalMtuChanged.connect(this, &ConnectionSignals::OnMtuChanged);
    c.SignalIncomingPacketLost.connect(this, &ConnectionSignals::OnLost);
  }
  void OnDestroyed(brevanto::BrevantoConnection*) { ++destroyed; }
  void OnPoor(brevanto::BrevantoConnection*) { ++poor; }
  void OnClearInflight(brevanto::BrevantoConnection*) { ++clear_inflight; }
  void OnNetworkCheck() { ++network_check; }
  void OnOverlimit(brevanto::BrevantoConnection*, const std::string& name, brevanto::BrevantoDb::usageLimitData data) {
    overlimit_names.push_back(name);
    overlimit_records.push_back(data);
  }
  void OnMtuChanged(brevanto::BrevantoConnection*, size_t mtu) { mtus.push_back(mtu); }
  void OnLost(brevanto::BrevantoConnection*, uint16_t first, uint16_t end, uint16_t count, uint8_t remote_id) {
    lost.push_back({first, end, count, remote_id});
  }

  struct Lost {
    uint16_t first, end, count;
    uint8_t remote_id;
  };
  int destroyed = 0;
  int poor = 0;
  int clear_inflight = 0;
  int network_check = 0;
  std::vector<std::string> overlimit_names;
  std::vector<brevanto::BrevantoDb::usageLimitData> overlimit_records;
  std::vector<size_t> mtus;
  std::vector<Lost> lost;
};

// A tunnel connection on fake sockets (each linked to a server end that answers checks and
// completes DTLS handshakes), owned by a real port on 127.0.0.1 of the network "net0", on the
// fake clock. The transport is the protocol the fixture is made with.
class BrevantoConnectionTest : public SocketGroupTest {
 public:
  // "connection_settings"."`key`" for helpers outside the fixture; null removes it.
  void SetConnectionSettingForTest(const char* key, const Json::Value& value) { SetConnectionSetting(key, value); }

 protected:
  explicit BrevantoConnectionTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME)
      : SocketGroupTest(protocol), factory_(thread_.socketserver()) {
    brevanto::BrevantoConnectionTestPeer::ResetConnectionIds();
    rtc::IPAddress loopback;
    rtc::IPFromString("127.0.0.1", &loopback);
    bnetwork_ = std::make_shared<brevanto::BrevantoNetwork>("net0", "net0", rtc::TruncateIP(loopback, 8), 8,
                                                            rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    bnetwork_->AddIP(rtc::InterfaceAddress(loopback));
    bport_ = brevanto::BrevantoPort::Create(&thread_, &factory_, bnetwork_, 0, 0, "user", "password");
  }
  ~BrevantoConnectionTest() override {
    if (conn_) conn_->Destroy(true);
    conn_.reset();
    brevanto::BrevantoConnection::SetUsageWriterForTesting(nullptr);
    brevanto::BrevantoConnection::SetMtuRequestManager(nullptr);
    Drain(thread_);
  }

  // The connection, with its first socket to the server; the kernel statistics of a TCP-based
  // group come from `tcp_stats_`.
  brevanto::BrevantoConnection& MakeConnection() {
    const cricket::Candidate& remote = server_port_.Candidates()[0];
    cricket::Connection* first = port_.CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false);
    conn_ = std::make_shared<brevanto::BrevantoConnection>(bport_, port_.NewWeakPtr(), first, remote,
                                                           rtc::IPAddress(), rtc::IPAddress());
    auto stats = std::make_unique<SteadyTcpStats>();
    tcp_stats_ = stats.get();
    conn_->SetTcpStatTrackerForTesting(std::move(stats));
    return *conn_;
  }

  // Checks and handshakes of every socket done, the MTU gate open: the connection is usable.
  bool MakeUsable() {
    for (GroupConnection* socket : port_.made) {
      socket->ReceivedPingResponse(5, "");
      if (!PumpFor(thread_, [&] { return conn_->ConnIsReady(socket); })) return false;
    }
    conn_->SetMtuGateOpen(true);
    return conn_->IsUsable();
  }

  brevanto::BrevantoConnection& MakeUsableConnection() {
    MakeConnection();
    EXPECT_TRUE(MakeUsable());
    return *conn_;
  }

  // A usable connection that sends plain packets: refused sends reach the group's error rules
  // unchanged, as no DTLS record layer stands between.
  brevanto::BrevantoConnection& MakePlainConnection() {
    SetConnectionSetting("encrypted", Json::Value(false));
    MakeConnection();
    EXPECT_TRUE(MakeUsable());
    Peer().remote_encryption_mode() = brevanto::CricketConnectionWrapper::UNENCRYPTED;
    SetConnectionSetting("encrypted", Json::Value());
    return *conn_;
  }

  // Destroys the connection and its sockets, for a table that needs a fresh one per row.
  void DropConnection() {
    conn_->Destroy(true);
    conn_.reset();
    port_.made.clear();
    Drain(thread_);
  }

  brevanto::BrevantoConnectionTestPeer Peer() { return brevanto::BrevantoConnectionTestPeer(*conn_); }

  // The tunnel packets the server end of `socket` decrypted, in order.
  std::vector<std::string> Delivered(cricket::Connection* socket) {
    std::vector<std::string> packets;
    for (const auto& received : PeerOf(socket).spy->packets) {
      if (received.decrypted) packets.push_back(received.bytes);
    }
    return packets;
  }

  // A 1000-byte data packet of flow `flow`.
  static PacketPtr DataPacket(uint16_t flow = 1, size_t payload = 980, uint32_t flags = 0) {
    return MakePacket(flow, payload, flags);
  }

  // The same, shared by reference count as the channel hands packets over: one the connection
  // may keep for later.
  static brevanto::PacketRef SharedDataPacket(uint16_t flow = 1, size_t payload = 980, uint32_t flags = 0) {
    return brevanto::PacketRef(MakePacket(flow, payload, flags).release());
  }

  rtc::BasicPacketSocketFactory factory_;
  brevanto::BrevantoNetworkPtr bnetwork_;
  std::shared_ptr<brevanto::BrevantoPort> bport_;
  std::shared_ptr<brevanto::BrevantoConnection> conn_;
  SteadyTcpStats* tcp_stats_ = nullptr;
};

// The same on a TCP transport (the server's candidate is "tcp").
class BrevantoTcpConnectionTest : public BrevantoConnectionTest {
 protected:
  BrevantoTcpConnectionTest() : BrevantoConnectionTest(cricket::TCP_PROTOCOL_NAME) {}
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_SUPPORT_H_
