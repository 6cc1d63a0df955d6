#ifndef TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_SUPPORT_H_
#define TESTS_WEBRTC_BREVANTO_CONNECTION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/tcpinfo.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "support/recording_network_stats.h"
#include "webrtc/brevanto_connection_test_peer.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/socket_group_test_support.h"
#include "app/usage/brevanto_db.h"


namespace brevanto_test {

// A kernel statistics reader whose sockets each report `rtt` and whose send counters grow
// by 1000 bytes per read, `retransmitted` of them again.
class SteadyTcpStats : public brevanto::TCPKernelStatTracker {
 public:
  uint32_t rtt = 0;
  uint64_t retransmitted = 0;
  bool fail = false;
  // Non-zero timeouts make every socket count as stalled.
  uint32_t timeouts = 0;
  uint8_t ca_state = 0;
  uint32_t rto = 0;

 protected:
  int ReadKernelStats(int fd, brevanto::TcpKernelReading* reading) override {
    if (fail) return EIO;
    Reads& reads = reads_[fd];
    ++reads.count;
    reads.retransmitted += retransmitted;
    reading->srttMs = rtt;
    reading->sentBytes = reads.count * 1000;
    reading->retransmittedBytes = reads.retransmitted;
    reading->timeouts = timeouts;
    reading->caState = ca_state;
    reading->rtoMs = rto;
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
