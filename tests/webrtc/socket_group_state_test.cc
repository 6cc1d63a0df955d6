// How the socket group moves its sockets, on fake sockets and the fake clock: readiness, the
// periodic state check, stalled TCP sockets, rotation, the number of parallel sockets,
// grouped sockets and swapping a socket in under the same DTLS session.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeConnectionWrapper;
using brevanto_test::GroupConnection;
using brevanto_test::GroupSignals;
using brevanto_test::LogCapture;
using brevanto_test::MakePacket;
using brevanto_test::PacketPtr;
using brevanto_test::PumpFor;
using brevanto_test::ScriptedTcpStats;

class SocketGroupStateTest : public brevanto_test::SocketGroupTest {
 protected:
  explicit SocketGroupStateTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME)
      : SocketGroupTest(protocol) {}

  void ResetGroup() {
    group_->Destroy(true);
    group_.reset();
    port_.made.clear();
    port_.grouped_flags.clear();
    brevanto_test::Drain(thread_);
  }
};

class TcpSocketGroupStateTest : public SocketGroupStateTest {
 protected:
  TcpSocketGroupStateTest() : SocketGroupStateTest(cricket::TCP_PROTOCOL_NAME) {}

  // Puts a tracker with scripted kernel readings under the group.
  ScriptedTcpStats* ScriptStats() {
    auto stats = std::make_unique<ScriptedTcpStats>();
    ScriptedTcpStats* scripted = stats.get();
    group_->SetTcpStatTrackerForTesting(std::move(stats));
    return scripted;
  }
};

TEST_F(SocketGroupStateTest, SocketIsReadyOnlyOnceItsSessionIsOpen) {
  MakeGroup();
  GroupConnection* conn = port_.made[0];
  EXPECT_TRUE(group_->InWriteList(conn)) << "the first socket sends from the start";
  EXPECT_FALSE(group_->IsUsable());

  LogCapture log;
  conn->ReceivedPingResponse(5, "");
  EXPECT_TRUE(CricketConnectionWrapper::ConnIsUsable(conn));
  EXPECT_TRUE(group_->GetDtlsSession(conn)->started()) << "the handshake starts once the socket is usable";
  EXPECT_FALSE(group_->ConnIsReady(conn));
  EXPECT_FALSE(group_->IsUsable());
  EXPECT_TRUE(group_->InPendingList(conn)) << "not ready: out of the write list until the session opens";

  ASSERT_TRUE(PumpFor(thread_, [&] { return group_->ConnIsReady(conn); }));
  EXPECT_TRUE(group_->InWriteList(conn));
  EXPECT_TRUE(group_->IsUsable());
  EXPECT_TRUE(group_->EncryptionConnected());
  EXPECT_TRUE(log.Contains("Conn is ready, pinging and moving to write list"));

  group_->SetMtuGateOpen(false);
  EXPECT_FALSE(group_->IsUsable()) << "the MTU gate holds the connection back";
  EXPECT_TRUE(group_->IsUsableWithCrypto());
}

TEST_F(SocketGroupStateTest, GroupWithoutSessionsHasNoReadySocket) {
  cricket::Connection* first =
      port_.CreateConnection(server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false);
  FakeConnectionWrapper group(port_.NewWeakPtr(), first, "net0", rtc::ADAPTER_TYPE_ETHERNET, false);
  first->ReceivedPingResponse(5, "");
  brevanto_test::Drain(thread_);
  EXPECT_TRUE(CricketConnectionWrapper::ConnIsUsable(first));
  EXPECT_EQ(group.dtls_session_count(), 0u);
  EXPECT_FALSE(group.IsUsable());
  EXPECT_FALSE(group.IsUsableWithCrypto());
  group.Destroy(true);
}

TEST_F(SocketGroupStateTest, UpdateStateClosesASocketThatOnlySends) {
  struct Case {
    int64_t since_receive;
    int64_t since_send;
    bool closed;
  };
  const std::vector<Case> cases = {{15000, 1000, true}, {14999, 1000, false}, {15000, 5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.since_receive) + "/" + std::to_string(c.since_send));
    ReadyGroup(2);
    auto* a = static_cast<GroupConnection*>(group_->write_conns_[0].get());
    a->set_peer(nullptr);  // nothing answers it any more
    a->OnReadPacket("data", 4, -1);
    const int64_t received_at = Now();
    a->set_write_state(cricket::Connection::STATE_WRITE_UNRELIABLE);
    ASSERT_FALSE(group_->InWriteList(a));
    Advance(c.since_receive - c.since_send);
    a->Send("x", 1, rtc::PacketOptions());  // something went out
    Advance(c.since_send);
    ASSERT_EQ(a->last_received(), received_at);
    ASSERT_EQ(Now() - a->last_sent(), c.since_send);

    GroupSignals signals(*group_);
    LogCapture log;
    group_->UpdateState(Now());
    EXPECT_EQ(group_->InCloseList(a), c.closed);
    EXPECT_EQ(log.Contains("Connection timed out on port " +
                           std::to_string(CricketConnectionWrapper::GetConnectionPort(a))),
              c.closed);
    if (c.closed) {
      ASSERT_EQ(signals.events.size(), 1u);
      EXPECT_EQ(signals.events[0].kind, "close");
      EXPECT_FALSE(signals.events[0].graceful);
      EXPECT_FALSE(a->connected()) << "a closing socket is no longer connected";
    }
    ResetGroup();
  }
}

TEST_F(SocketGroupStateTest, UsableSocketWithAClosedSessionIsRestartedAndJoins) {
  ReadyGroup(1);
  // Checked before the group took it: no state change starts its session.
  GroupConnection* late = NewSocket();
  late->ReceivedPingResponse(5, "");
  group_->AddGroupedConnection(late);
  ASSERT_TRUE(group_->InPendingList(late));
  ASSERT_EQ(group_->GetDtlsSession(late)->GetEncryptedStreamState(), rtc::SS_CLOSED);

  LogCapture log;
  group_->UpdateState(Now());
  EXPECT_TRUE(log.Contains("DTLS session closed, restarting for connection"));
  EXPECT_TRUE(log.Contains("Restarting DTLS session for"));
  ASSERT_TRUE(PumpFor(thread_, [&] { return group_->InWriteList(late); }));
  EXPECT_TRUE(group_->ConnIsReady(late));

  PacketPtr packet = MakePacket(1);  // flow 1 of 2: the second write socket
  ASSERT_GT(group_->Send(packet.get(), false), 0);
  EXPECT_EQ(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(late));
}

TEST_F(SocketGroupStateTest, SessionErrorClosesItsSocketAtOnce) {
  std::vector<GroupConnection*> conns = ReadyGroup(2);
  GroupSignals signals(*group_);
  LogCapture log;
  // A peer that starts afresh ends the old stream: the socket's session reports an error.
  PeerOf(conns[1]).session->Restart();
  ASSERT_TRUE(PumpFor(thread_, [&] { return group_->InCloseList(conns[1]); }));
  EXPECT_TRUE(log.Contains("Closing connection from encryption session error"));
  EXPECT_TRUE(log.Contains("for immediate close"));
  ASSERT_EQ(signals.events.size(), 1u);
  EXPECT_EQ(signals.events[0].kind, "close");
  EXPECT_EQ(signals.events[0].port, CricketConnectionWrapper::GetConnectionPort(conns[1]));
  EXPECT_FALSE(signals.events[0].graceful);

  group_->CleanupClosingConnections(Now());
  EXPECT_FALSE(group_->InAllList(conns[1]));
  EXPECT_EQ(group_->dtls_session_count(), 1u);
}

TEST_F(TcpSocketGroupStateTest, StalledSocketsAreRetiredWhenIsolatedOrPastRecovery) {
  struct Case {
    const char* what;
    size_t sockets;
    size_t stalled;
    uint32_t timeouts;
    bool unacked;
    int64_t age_ms;  // retired at this age, not 1 ms earlier; 0: never (checked at 20 s)
    const char* reason;
  };
  // Send time-out 100 ms: isolated after 300 ms, past recovery after max(5000, 1000) ms.
  const std::vector<Case> cases = {
      {"1 of 4 stalled is isolated", 4, 1, 2, false, 300, "isolated"},
      {"isolated, one time-out only", 4, 1, 1, true, 0, nullptr},
      {"2 of 4 stalled, unacknowledged data", 4, 2, 2, true, 5000, "stalled past recovery"},
      {"2 of 4 stalled, nothing unacknowledged", 4, 2, 2, false, 0, nullptr},
      {"every socket stalled", 2, 2, 3, true, 5000, "stalled past recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadyGroup(c.sockets);
    ScriptedTcpStats* stats = ScriptStats();
    std::vector<cricket::Connection*> stalled;
    for (size_t i = 0; i < c.stalled; ++i) {
      cricket::Connection* conn = group_->write_conns_[i].get();
      stalled.push_back(conn);
      brevanto::TcpKernelReading& reading = stats->readings[conn->GetSocketFd()];
      reading.timeouts = c.timeouts;
      reading.rtoMs = 1600;
      reading.unackedBytes = c.unacked ? 1000 : 0;
    }
    GroupSignals signals(*group_);
    LogCapture log;
    auto refresh = [&] {
      group_->tcp_stats().update(0, false);
      group_->RefreshStalledSockets();
    };
    refresh();
    const std::string unstalled = std::to_string(c.sockets - c.stalled) + " of " + std::to_string(c.sockets) +
                                  " sockets unstalled, so its flows " +
                                  (c.sockets == c.stalled ? "stay put" : "move to a sibling");
    EXPECT_EQ(log.Count("Socket stalled: port"), c.stalled);
    EXPECT_TRUE(log.Contains(", rto 1600 ms, timeouts " + std::to_string(c.timeouts) + ", " + unstalled))
        << log.Text();

    if (c.age_ms == 0) {
      Advance(20000);
      refresh();
      EXPECT_EQ(group_->number_internal_write_connections(), c.sockets);
      EXPECT_TRUE(signals.events.empty());
    } else {
      Advance(c.age_ms - 1);
      refresh();
      EXPECT_EQ(group_->number_internal_write_connections(), c.sockets) << "not yet";
      Advance(1);
      refresh();
      EXPECT_EQ(group_->number_internal_write_connections(), c.sockets - 1) << "one socket per refresh";
      cricket::Connection* retired = stalled[0];
      EXPECT_TRUE(group_->InPendingList(retired));
      EXPECT_FALSE(retired->writable());
      const std::string port = std::to_string(CricketConnectionWrapper::GetConnectionPort(retired));
      EXPECT_TRUE(log.Contains("Socket stalled for " + std::to_string(c.age_ms) + " ms, retiring it: port " + port +
                               ", " + std::to_string(c.stalled) + " of " + std::to_string(c.sockets) + " stalled, " +
                               c.reason + ", " + std::to_string(c.timeouts) + " timeouts"))
          << log.Text();
      ASSERT_EQ(signals.events.size(), 1u);
      EXPECT_EQ(signals.events[0].kind, "unreliable");
      EXPECT_EQ(signals.events[0].port, CricketConnectionWrapper::GetConnectionPort(retired));
    }
    ResetGroup();
  }
}

TEST_F(TcpSocketGroupStateTest, StallRecordsComeAndGo) {
  ReadyGroup(2);
  ScriptedTcpStats* stats = ScriptStats();
  cricket::Connection* a = group_->write_conns_[0].get();
  stats->readings[a->GetSocketFd()].timeouts = 1;
  group_->tcp_stats().update(0, false);
  group_->RefreshStalledSockets();
  ASSERT_EQ(group_->stalled_sockets_.count(a), 1u);

  // Packets spill off it while its sibling is fine.
  PacketPtr packet = MakePacket(0);
  ASSERT_GT(group_->Send(packet.get(), false), 0);
  EXPECT_NE(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(a));

  LogCapture log;
  Advance(700);
  stats->readings[a->GetSocketFd()].timeouts = 0;
  group_->tcp_stats().update(0, false);
  group_->RefreshStalledSockets();
  EXPECT_TRUE(group_->stalled_sockets_.empty());
  EXPECT_TRUE(log.Contains("Socket recovered after 700 ms: port " +
                           std::to_string(CricketConnectionWrapper::GetConnectionPort(a)) +
                           ", 1 packets were spilled off it"))
      << log.Text();

  // A single write socket is never judged: its records are dropped.
  stats->readings[a->GetSocketFd()].timeouts = 1;
  group_->tcp_stats().update(0, false);
  group_->RefreshStalledSockets();
  ASSERT_FALSE(group_->stalled_sockets_.empty());
  group_->MoveConnFromWriteList(group_->write_conns_[1].get());
  group_->RefreshStalledSockets();
  EXPECT_TRUE(group_->stalled_sockets_.empty());
}

TEST_F(TcpSocketGroupStateTest, RotationMakesTheReplacementFirstThenDrainsTheAgedSocket) {
  SetConnectionSetting("transport_rotation_minutes", Json::Value(1));
  ReadyGroup(1);
  GroupConnection* aged = port_.made[0];
  GroupSignals signals(*group_);
  LogCapture log;
  Advance(59999);
  group_->CheckSocketRotation(Now());
  EXPECT_EQ(port_.made.size(), 1u) << "not aged yet";

  Advance(1);
  group_->CheckSocketRotation(Now());
  ASSERT_EQ(port_.made.size(), 2u);
  EXPECT_TRUE(log.Contains("Rotating TCP sockets: aged = 1, in_flight = 0, spawning 1 replacement(s) for"));
  GroupConnection* replacement = port_.made[1];
  EXPECT_TRUE(port_.grouped_flags[1]) << "kept beside the socket to the same address";
  EXPECT_TRUE(group_->InPendingList(replacement));
  EXPECT_TRUE(group_->InWriteList(aged)) << "the aged socket sends until the replacement can";
  group_->CheckSocketRotation(Now());
  EXPECT_EQ(port_.made.size(), 2u) << "a pending replacement counts as in flight";

  ASSERT_TRUE(MakeReady(replacement));
  EXPECT_TRUE(group_->InWriteList(replacement));
  EXPECT_TRUE(group_->InCloseList(aged));
  EXPECT_TRUE(log.Contains("Rotating out aged TCP socket (age 60000 ms)"));
  EXPECT_TRUE(log.Contains("for graceful drain (5000 ms)"));
  ASSERT_EQ(signals.events.size(), 1u);
  EXPECT_EQ(signals.events[0].kind, "close");
  EXPECT_EQ(signals.events[0].port, CricketConnectionWrapper::GetConnectionPort(aged));
  EXPECT_TRUE(signals.events[0].graceful);

  const int64_t queued = Now();
  Advance(4999);
  group_->CleanupClosingConnections(Now());
  EXPECT_TRUE(group_->InAllList(aged)) << "still draining";
  Advance(1);
  group_->CleanupClosingConnections(Now());
  EXPECT_FALSE(group_->InAllList(aged));
  EXPECT_TRUE(log.Contains("Closing drained socket port " +
                           std::to_string(CricketConnectionWrapper::GetConnectionPort(aged)) + " after " +
                           std::to_string(Now() - queued) + " ms"));
  EXPECT_EQ(group_->number_internal_connections(), 1u);
}

TEST_F(SocketGroupStateTest, RotationAgeByTransportAndSetting) {
  struct Case {
    const char* protocol;
    Json::Value minutes;  // null: absent
    uint64_t max_age_ms;
  };
  const std::vector<Case> cases = {
      {cricket::TCP_PROTOCOL_NAME, Json::Value(), 600000},
      {cricket::TCP_PROTOCOL_NAME, Json::Value(0), 0},
      {cricket::TCP_PROTOCOL_NAME, Json::Value(3), 180000},
      {cricket::UDP_PROTOCOL_NAME, Json::Value(3), 0},
      {cricket::HTTPS_PROTOCOL_NAME, Json::Value(3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.minutes.toStyledString());
    SetConnectionSetting("transport_rotation_minutes", c.minutes);
    brevanto_test::FakePort port(&thread_, &network_, c.protocol);
    FakeConnectionWrapper group(port.NewWeakPtr(), nullptr, "net0", rtc::ADAPTER_TYPE_ETHERNET, true);
    EXPECT_EQ(group.GetSocketRotationMaxAgeMs(), c.max_age_ms);
  }
}

TEST_F(TcpSocketGroupStateTest, GrowingAndShrinkingTheSocketCount) {
  ReadyGroup(1);
  GroupConnection* first = port_.made[0];
  LogCapture log;
  auto_peer_ = false;  // nothing answers the new sockets: they stay pending

  group_->SetMaxNumParallelConnections(4);
  EXPECT_EQ(port_.made.size(), 1u) << "a higher maximum alone adds nothing";
  Advance(10);
  group_->SetCurrentNumParallelConnections(3);
  EXPECT_TRUE(log.Contains("SetCurrentNumParallelConnections 3, current = 1"));
  EXPECT_TRUE(log.Contains("Increasing connections for"));
  EXPECT_TRUE(log.Contains("current = 1, max = 4"));
  ASSERT_EQ(port_.made.size(), 3u);
  Advance(10);
  group_->SetCurrentNumParallelConnections(8);
  EXPECT_EQ(group_->target_parallel_conns(), 4u) << "capped by the maximum";
  ASSERT_EQ(port_.made.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(port_.grouped_flags[i]);
    EXPECT_TRUE(group_->InPendingList(port_.made[i]));
  }

  // Newest pending socket ready: 2 sending, 2 pending (made 10 ms apart).
  LinkPeer(port_.made[3]);
  ASSERT_TRUE(MakeReady(port_.made[3]));
  ASSERT_EQ(group_->number_internal_write_connections(), 2u);
  GroupSignals signals(*group_);
  log.Clear();
  group_->SetCurrentNumParallelConnections(1);
  EXPECT_TRUE(log.Contains("removing 3"));
  EXPECT_FALSE(group_->InAllList(port_.made[1])) << "pending sockets go first, destroyed at once";
  EXPECT_FALSE(group_->InAllList(port_.made[2]));
  EXPECT_TRUE(group_->InCloseList(first)) << "then the oldest sending socket, drained";
  EXPECT_TRUE(group_->InWriteList(port_.made[3]));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_LT(brevanto_test::IndexOf(lines, "Destroying cricket connection"),
            brevanto_test::IndexOf(lines, "for graceful drain"));
  ASSERT_EQ(signals.events.size(), 1u);
  EXPECT_TRUE(signals.events[0].graceful);

  // A maximum below the target lowers the target.
  group_->SetMaxNumParallelConnections(4);
  group_->SetCurrentNumParallelConnections(3);
  EXPECT_EQ(group_->target_parallel_conns(), 3u);
  group_->SetMaxNumParallelConnections(2);
  EXPECT_EQ(group_->target_parallel_conns(), 2u);
}

TEST_F(TcpSocketGroupStateTest, AgedSocketsAreLeftToRotationWhenDecreasing) {
  SetConnectionSetting("transport_rotation_minutes", Json::Value(1));
  ReadyGroup(1);
  group_->SetMaxNumParallelConnections(2);
  group_->SetCurrentNumParallelConnections(2);
  ASSERT_TRUE(PumpFor(thread_, [&] { return group_->number_internal_write_connections() == 2; }));
  Advance(60000);
  LogCapture log;
  group_->SetCurrentNumParallelConnections(1);
  EXPECT_FALSE(log.Contains("Decreasing connections"));
  EXPECT_EQ(group_->number_internal_write_connections(), 2u);
  group_->CheckSocketRotation(Now());
  EXPECT_EQ(group_->number_internal_write_connections(), 1u) << "rotation drains one of the two aged sockets";
}

TEST_F(TcpSocketGroupStateTest, GroupedCandidates) {
  ReadyGroup(1);
  struct Case {
    uint32_t network_info;
    cricket::ProtocolType protocol;
    bool belongs;
  };
  for (const Case& c : std::vector<Case>{{0, cricket::PROTO_TCP, true},
                                         {1, cricket::PROTO_TCP, false},
                                         {65536, cricket::PROTO_TCP, false},
                                         {0, cricket::PROTO_UDP, false}}) {
    EXPECT_EQ(group_->BelongsInGroup(c.network_info, c.protocol), c.belongs) << c.network_info << "/" << c.protocol;
  }

  // On TCP a further candidate becomes one more socket, made without the keep-beside flag.
  cricket::Candidate other = server_port_.Candidates()[0];
  other.set_address(rtc::SocketAddress(other.address().ipaddr(), 40009));
  group_->CreateGroupedConnection(other);
  ASSERT_EQ(port_.made.size(), 2u);
  EXPECT_FALSE(port_.grouped_flags[1]);
  EXPECT_TRUE(group_->InAllList(port_.made[1]));
  EXPECT_TRUE(group_->InWriteList(port_.made[0]));

  LogCapture log;
  port_.refuse = true;
  group_->CreateGroupedConnection(other);
  EXPECT_TRUE(log.Contains("Failed to create new grouped connection for candidate"));
}

TEST_F(SocketGroupStateTest, SwappedInSocketTakesTheSessionAndIsReadyAtOnce) {
  struct Case {
    const char* what;
    uint16_t remote_port;  // of the new socket's candidate; the server's is 40001
    bool old_destroyed;
  };
  const std::vector<Case> cases = {{"new address", 40002, true}, {"same address", 40001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadyGroup(1);
    GroupConnection* old = port_.made[0];
    brevanto_test::PeerEnd& peer = PeerOf(old);
    cricket::Candidate remote = server_port_.Candidates()[0];
    remote.set_address(rtc::SocketAddress(remote.address().ipaddr(), c.remote_port));
    auto* fresh = static_cast<GroupConnection*>(
        port_.CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false));
    fresh->set_peer(peer.conn);
    peer.conn->set_peer(fresh);
    fresh->ReceivedPingResponse(5, "");

    LogCapture log;
    rtc::WeakPtr<cricket::Connection> old_weak = old->GetWeakPtr();
    group_->SwapNewConnection(fresh);
    EXPECT_TRUE(log.Contains("Swapping in new connection"));
    EXPECT_TRUE(log.Contains("to replace"));
    EXPECT_TRUE(group_->InWriteList(fresh));
    EXPECT_TRUE(group_->ConnIsReady(fresh)) << "no new handshake";
    EXPECT_FALSE(group_->InAllList(old));
    EXPECT_EQ(group_->dtls_session_count(), 1u);
    EXPECT_EQ(group_->GetDtlsSession(fresh)->registered_conn(), fresh);

    PacketPtr packet = MakePacket(3);
    ASSERT_GT(group_->Send(packet.get(), false), 0);
    ASSERT_TRUE(PumpFor(thread_, [&] { return !peer.spy->packets.empty(); }));
    EXPECT_TRUE(peer.spy->packets.back().decrypted);
    EXPECT_EQ(peer.spy->opened, 1) << "the peer saw one handshake only";

    brevanto_test::Drain(thread_);
    EXPECT_EQ(!old_weak, c.old_destroyed);
    if (old_weak) {
      // Kept by its port, but no longer the group's: its state changes move nothing.
      old->set_write_state(cricket::Connection::STATE_WRITE_TIMEOUT);
      EXPECT_TRUE(group_->InWriteList(fresh));
      EXPECT_EQ(group_->number_internal_connections(), 1u);
    }
    ResetGroup();
  }
}

}  // namespace
}  // namespace brevanto
