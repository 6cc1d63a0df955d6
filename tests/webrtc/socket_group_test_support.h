#ifndef TESTS_WEBRTC_SOCKET_GROUP_TEST_SUPPORT_H_
#define TESTS_WEBRTC_SOCKET_GROUP_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "base/tcpinfo.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_connection_wrapper.h"
#include "support/fake_p2p.h"
#include "support/p2p_loopback.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/dtls_test_support.h"

namespace brevanto_test {

// A fake socket with a local port of its own, as parallel TCP sockets have.
class GroupConnection : public FakeConnection {
 public:
  GroupConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote, uint16_t local_port)
      : FakeConnection(std::move(port), remote) {
    rtc::SocketAddress address = local_candidate().address();
    address.SetPort(local_port);
    set_local_candidate_address(address);
  }
  using FakeConnection::set_local_candidate_address;
};

// A fake port whose sockets each get the next local port and fd; the test hears of every
// socket it makes and can make it refuse.
class GroupPort : public FakePort {
 public:
  GroupPort(rtc::Thread* thread, const rtc::Network* network, const std::string& protocol)
      : FakePort(thread, network, protocol) {}
  ~GroupPort() override { DestroyAllConnections(); }

  cricket::Connection* CreateConnection(const cricket::Candidate& remote, CandidateOrigin, bool grouped) override {
    if (refuse || !SupportsProtocol(remote.protocol()) || !IsCompatibleAddress(remote.address())) return nullptr;
    auto* conn = new GroupConnection(NewWeakPtr(), remote, next_local_port++);
    conn->set_fd(next_fd++);
    AddOrReplaceConnection(conn, grouped);
    made.push_back(conn);
    grouped_flags.push_back(grouped);
    if (on_created) on_created(conn);
    return conn;
  }

  bool refuse = false;
  uint16_t next_local_port = 50000;
  int next_fd = 100;
  std::vector<GroupConnection*> made;
  std::vector<bool> grouped_flags;
  std::function<void(GroupConnection*)> on_created;
};

// A tracker whose kernel readings the test scripts per fd.
class ScriptedTcpStats : public brevanto::TCPKernelStatTracker {
 public:
  std::map<int, brevanto::TcpKernelReading> readings;

 protected:
  int ReadKernelStats(int fd, brevanto::TcpKernelReading* reading) override {
    auto it = readings.find(fd);
    *reading = it != readings.end() ? it->second : brevanto::TcpKernelReading();
    // Unless scripted, grow the sent bytes so that every read counts as a sample.
    if (reading->sentBytes == 0) reading->sentBytes = ++reads_[fd] * 1000;
    return 0;
  }

 private:
  std::map<int, uint64_t> reads_;
};

// Records the group's three signals.
class GroupSignals : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  struct Event {
    std::string kind;  // "unreliable" or "close"
    uint16_t port;
    bool graceful;
  };

  explicit GroupSignals(brevanto::CricketConnectionWrapper& group) {
    group.SignalTransportSocketUnreliable.connect(this, &GroupSignals::OnUnreliable);
    group.SignalTransportSocketClose.connect(this, &GroupSignals::OnClose);
    group.SignalConnectionReadyToSend.connect(this, &GroupSignals::OnReadyToSend);
  }
  void OnUnreliable(brevanto::CricketConnectionWrapper*, uint16_t port) {
    events.push_back({"unreliable", port, false});
  }
  void OnClose(brevanto::CricketConnectionWrapper*, uint16_t port, bool graceful) {
    events.push_back({"close", port, graceful});
  }
  void OnReadyToSend(brevanto::CricketConnectionWrapper*) { ++ready_to_send; }

  std::vector<Event> events;
  int ready_to_send = 0;
};

// The server end of one fake socket: a linked fake connection with a server-role session.
struct PeerEnd {
  FakeConnection* conn = nullptr;
  std::unique_ptr<brevanto::DtlsSessionWrapper> session;
  std::unique_ptr<SessionSpy> spy;
};

using PacketPtr = std::unique_ptr<brevanto::Packet>;

// A tunnel packet of flow `flow` with `payload` bytes and the header flags `flags`.
inline PacketPtr MakePacket(uint16_t flow, size_t payload = 100, uint32_t flags = 0) {
  PacketPtr packet(brevanto::Packet::Create(2048));
  packet->SetLength(brevanto::Packet::HEADER_LENGTH + payload);
  std::memset(packet->GetPacketPayload(), 'p', payload);
  packet->SetFlowId(flow);
  packet->SetFlags(flags);
  return packet;
}

// A socket group on fake sockets, each linked to a peer end that answers checks and
// completes DTLS handshakes, on the fake clock. Groups are UDP or TCP by the port's protocol.
class SocketGroupTest : public ::testing::Test {
 protected:
  explicit SocketGroupTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME)
      : port_(&thread_, &network_, protocol), server_port_(&thread_, &network_, protocol) {
    brevanto::CachedTimeMillis::Reset();
    server_port_.set_local_port(40001);
    port_.PrepareAddress();
    server_port_.PrepareAddress();
    port_.on_created = [this](GroupConnection* conn) {
      if (auto_peer_) LinkPeer(conn);
    };
  }
  ~SocketGroupTest() override {
    if (group_) group_->Destroy(true);
    group_.reset();
    Drain(thread_);
  }

  // The group, with a first socket to the server.
  FakeConnectionWrapper& MakeGroup(rtc::AdapterType type = rtc::ADAPTER_TYPE_ETHERNET,
                                   const std::string& network_name = "net0") {
    cricket::Connection* first =
        port_.CreateConnection(server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false);
    group_ = std::make_unique<FakeConnectionWrapper>(port_.NewWeakPtr(), first, network_name, type, true);
    group_->udp = port_.GetProtocol() == cricket::PROTO_UDP;
    return *group_;
  }

  // One more socket the test makes itself, linked to a peer like the others.
  GroupConnection* NewSocket() {
    return static_cast<GroupConnection*>(
        port_.CreateConnection(server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, true));
  }

  // Makes the socket checked (writable, receiving) and lets its handshake complete.
  bool MakeReady(cricket::Connection* conn) {
    conn->ReceivedPingResponse(5, "");
    return PumpFor(thread_, [&] { return group_->ConnIsReady(conn); });
  }

  // A group of `n` ready sockets in the write list, the first made at construction.
  std::vector<GroupConnection*> ReadyGroup(size_t n) {
    MakeGroup();
    for (size_t i = 1; i < n; ++i) group_->AddGroupedConnection(NewSocket());
    std::vector<GroupConnection*> conns(port_.made.begin(), port_.made.end());
    for (GroupConnection* conn : conns) EXPECT_TRUE(MakeReady(conn));
    EXPECT_EQ(group_->number_internal_write_connections(), n);
    return conns;
  }

  PeerEnd& PeerOf(cricket::Connection* conn) { return peers_[conn]; }

  // Gives `conn` a peer end: a linked fake connection with a server-role session waiting.
  void LinkPeer(GroupConnection* conn) {
    PeerEnd& peer = peers_[conn];
    peer.conn = static_cast<FakeConnection*>(
        server_port_.CreateConnection(conn->local_candidate(), cricket::PortInterface::ORIGIN_MESSAGE, true));
    ASSERT_NE(peer.conn, nullptr);
    conn->set_peer(peer.conn);
    peer.conn->set_peer(conn);
    peer.session = std::make_unique<brevanto::DtlsSessionWrapper>(peer.conn, brevanto::SSL_SERVER);
    peer.spy = std::make_unique<SessionSpy>(*peer.session);
    ASSERT_TRUE(peer.session->Initialize());
    peer.session->Connect();
  }

  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    Drain(thread_);
  }
  int64_t Now() const { return rtc::TimeMillis(); }

  // Sets "connection_settings"."`key`"; null removes it.
  void SetConnectionSetting(const char* key, const Json::Value& value) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    if (value.isNull()) {
      section.removeMember(key);
    } else {
      section[key] = value;
    }
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  SessionEnvironment environment_;
  TestNetwork network_;
  GroupPort port_;
  FakePort server_port_;
  std::map<const cricket::Connection*, PeerEnd> peers_;
  std::unique_ptr<FakeConnectionWrapper> group_;
  // Sockets the port makes get a peer end at once.
  bool auto_peer_ = true;

};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_SOCKET_GROUP_TEST_SUPPORT_H_
