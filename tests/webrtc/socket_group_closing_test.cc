// The socket group's closing and destruction, peer reports, retransmission permission, its
// sending-health answers and the answers of an empty group, on fake sockets and the fake clock.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_helpers.h"
#include "base/timefunc.h"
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

// Tests run on UDP unless a derived fixture passes another protocol. They read and set the group's
// own lists, indexes and thresholds, so a change to that bookkeeping shows here even when the
// outward behaviour stays the same.
class SocketGroupClosingTest : public brevanto_test::SocketGroupTest {
 protected:
  explicit SocketGroupClosingTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME)
      : SocketGroupTest(protocol) {}

  // Lets one test build a new group per table row. Destroy comes before the pointer is released,
  // and the list of made sockets is emptied before the drain, which runs the deletions Destroy has
  // left on the thread. Without the drain they would run in the middle of the next row.
  void ResetGroup() {
    group_->Destroy(true);
    group_.reset();
    port_.made.clear();
    brevanto_test::Drain(thread_);
  }

  // Plain sending, so that tests script each socket's send results.
  std::vector<GroupConnection*> PlainGroup(size_t n) {
    // The setting goes in before the group is built, because the group takes its configured mode
    // from the settings at that point.
    SetConnectionSetting("encrypted", Json::Value(false));
    std::vector<GroupConnection*> conns = ReadyGroup(n);
    // The setting alone is not enough: a new group assumes that the peer encrypts, and while it
    // does packets still go through DTLS, which would stand between the scripted results and the
    // send.
    group_->remote_encryption_mode_ = CricketConnectionWrapper::UNENCRYPTED;
    return conns;
  }

  // Sends one retransmitted packet of `flow` (never held back on a blocked socket).
  int SendRetransmit(uint16_t flow) {
    PacketPtr packet = MakePacket(flow, 100, Packet::RETRANSMIT_PACKET);
    return group_->Send(packet.get(), false);
  }

  // A new event on the network thread: the next cached time sample is fresh.
  static void NextEvent() { CachedTimeMillis::Reset(); }

  static uint16_t PortOf(const cricket::Connection* conn) { return CricketConnectionWrapper::GetConnectionPort(conn); }
};

// The same helpers over TCP, where the group may not repeat its own packets as freely as over UDP.
class TcpSocketGroupClosingTest : public SocketGroupClosingTest {
 protected:
  TcpSocketGroupClosingTest() : SocketGroupClosingTest(cricket::TCP_PROTOCOL_NAME) {}
};

// The rows share one group and one clock, so each is judged against the last accepted report of
// its port, not the last one seen. The lead is taken in 16 bits: 999 after 1000 is 65535 ahead,
// beyond 0x8000, and so counts as old.
TEST_F(SocketGroupClosingTest, UnreliableReportsAreFilteredPerPort) {
  MakeGroup();
  // Sets the least lead a report needs: after 1000, tick 1099 leads by 99 and is refused, 1100
  // leads by 100 and is accepted.
  group_->send_timeout_ms = 100;
  struct Step {
    const char* what;
    int64_t advance_ms;
    uint16_t port;
    uint16_t tx_time;
    bool accepted;
  };
  // The refused rows leave the accepted tick and its age alone. After the 0x8000 row the clock
  // moves 10 + 29989 = 29999 ms and the older tick is still refused; 1 ms more makes 30000 and any
  // tick is taken.
  const std::vector<Step> steps = {
      {"first report", 0, 5000, 1000, true},
      {"one behind (65535 ahead)", 10, 5000, 999, false},
      {"ahead by less than the send time-out", 10, 5000, 1099, false},
      {"another port is judged on its own", 0, 5001, 999, true},
      {"ahead by the send time-out", 10, 5000, 1100, true},
      {"ahead by 0x8000", 10, 5000, 1100 + 0x8000, true},
      {"ahead by 0x8001", 10, 5000, 1100 + 0x8000 + 0x8001 - 65536, false},
      {"one behind, the last accepted 29999 ms old", 29989, 5000, 1100 + 0x8000 - 1, false},
      {"one behind, the last accepted 30000 ms old", 1, 5000, 1100 + 0x8000 - 1, true},
  };
  for (const Step& s : steps) {
    Advance(s.advance_ms);
    EXPECT_EQ(group_->AcceptUnreliableSocketReport(s.port, s.tx_time), s.accepted) << s.what;
  }
}

TEST_F(TcpSocketGroupClosingTest, PeerReportsSetMatchingSocketsUnreliableWithoutSignal) {
  struct Case {
    const char* what;
    int port;  // -1: the first socket's local port
    size_t affected;
  };
  const std::vector<Case> cases = {
      {"local port", -1, 1},
      {"remote port: every socket to that server port", 40001, 2},
      {"port 0 means every socket", 0, 2},
      {"no match", 12345, 0},
  };
  // Each row starts with two fresh writable sockets, since the call moves sockets out of the write
  // list and the counts below assume both were there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GroupConnection*> conns = ReadyGroup(2);
    GroupSignals signals(*group_);
    LogCapture log;
    // A local port is known only once its socket exists, so it is looked up here and not in the
    // table.
    group_->SetConnectionSocketUnreliable(c.port < 0 ? PortOf(conns[0]) : static_cast<uint16_t>(c.port));
    EXPECT_EQ(group_->number_internal_write_connections(), 2 - c.affected);
    // An unreliable socket is moved, not dropped: what leaves the write list turns up in the
    // pending list, so the two counts still add up to 2.
    EXPECT_EQ(group_->number_internal_pending_connections(), c.affected);
    EXPECT_EQ(log.Count("to unreliable"), c.affected);
    if (c.affected > 0) {
      EXPECT_FALSE(conns[0]->writable());
      EXPECT_FALSE(conns[0]->receiving());
    }
    EXPECT_TRUE(signals.events.empty()) << "the peer knows already";
    ResetGroup();
  }
}

TEST_F(TcpSocketGroupClosingTest, PeerRequestClosesMatchingSocketsWithoutSignal) {
  struct Case {
    int port;  // -1: the first socket's local port
    bool graceful;
    size_t closed;
  };
  // Port 0 closes nothing here, whereas in an unreliable report it means every socket. Port 40001
  // is the server port both sockets share, so it closes two.
  for (const Case& c : std::vector<Case>{{-1, true, 1}, {-1, false, 1}, {40001, true, 2}, {0, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.port) + (c.graceful ? " graceful" : " immediate"));
    std::vector<GroupConnection*> conns = ReadyGroup(2);
    GroupSignals signals(*group_);
    LogCapture log;
    group_->CloseConnectionSocket(c.port < 0 ? PortOf(conns[0]) : static_cast<uint16_t>(c.port), c.graceful);
    EXPECT_EQ(group_->closing_conns_.size(), c.closed);
    EXPECT_EQ(log.Count(std::string("Closing connection socket (graceful ") + (c.graceful ? "1" : "0") + ")"),
              c.closed);
    // The peer's choice must reach each queued entry, as it decides whether the socket drains or
    // goes at the next clean-up.
    for (const auto& entry : group_->closing_conns_) EXPECT_EQ(entry.graceful, c.graceful);
    EXPECT_TRUE(signals.events.empty());
    ResetGroup();
  }
}

// Queuing must be idempotent. If the second call replaced the entry, a graceful drain could turn
// into an immediate close or have its time started again, and the peer would be told twice.
TEST_F(TcpSocketGroupClosingTest, SocketQueuedTwiceKeepsItsFirstEntry) {
  std::vector<GroupConnection*> conns = ReadyGroup(2);
  GroupSignals signals(*group_);
  LogCapture log;
  const int64_t first_queued = Now();
  group_->SetConnectionClosing(conns[0], true, true);
  // Separates the two calls in time, so that a rewritten queue time would differ from the first.
  Advance(100);
  group_->SetConnectionClosing(conns[0], true, false);
  ASSERT_EQ(group_->closing_conns_.size(), 1u);
  EXPECT_TRUE(group_->closing_conns_[0].graceful);
  EXPECT_EQ(group_->closing_conns_[0].queued_ms, first_queued);
  EXPECT_EQ(log.Count("Queuing socket port"), 1u);
  ASSERT_EQ(signals.events.size(), 1u);
  EXPECT_EQ(signals.events[0].port, PortOf(conns[0]));
  EXPECT_FALSE(conns[0]->connected());
  EXPECT_FALSE(group_->InWriteList(conns[0]));
  // The socket leaves the write list at once but stays in the full list, which holds it until a
  // clean-up ends the close.
  EXPECT_TRUE(group_->InAllList(conns[0]));
  // A closing socket's state changes move it nowhere.
  conns[0]->ReceivedPingResponse(5, "");
  EXPECT_FALSE(group_->InWriteList(conns[0]) || group_->InPendingList(conns[0]));
}

// A graceful close lasts 5000 ms from queuing: at 4999 ms the socket is still held, at 5000 ms the
// clean-up lets it go. Nothing ends a drain but a clean-up call, so the test makes one at each
// time.
TEST_F(TcpSocketGroupClosingTest, DrainsEndOnTime) {
  std::vector<GroupConnection*> conns = ReadyGroup(3);
  group_->SetConnectionClosing(conns[0], true, true);
  group_->SetConnectionClosing(conns[1], true, false);
  // Taken while the socket is alive; the raw pointer must not be followed once the port has
  // deleted it.
  rtc::WeakPtr<cricket::Connection> graceful = conns[0]->GetWeakPtr();
  group_->CleanupClosingConnections(Now());
  EXPECT_FALSE(group_->InAllList(conns[1])) << "an immediate close ends at the next clean-up";
  EXPECT_TRUE(group_->InAllList(conns[0]));
  EXPECT_NE(group_->GetDtlsSession(conns[0]), nullptr) << "a draining socket keeps its session";
  Advance(4999);
  group_->CleanupClosingConnections(Now());
  EXPECT_TRUE(group_->InAllList(conns[0]));
  Advance(1);
  group_->CleanupClosingConnections(Now());
  EXPECT_FALSE(group_->InAllList(conns[0]));
  EXPECT_TRUE(group_->closing_conns_.empty());
  // The socket leaves the lists during the clean-up, but the check on its deletion has to wait
  // until the thread's queue has run.
  brevanto_test::Drain(thread_);
  EXPECT_FALSE(graceful) << "the port deleted it";
  // The third socket is still in the group, so the group has no reason to ask for its own
  // deletion.
  EXPECT_EQ(group_->destroy_async_calls, 0);
}

TEST_F(TcpSocketGroupClosingTest, DestroyTakesEverythingDown) {
  std::vector<GroupConnection*> conns = ReadyGroup(3);
  std::vector<rtc::WeakPtr<cricket::Connection>> weak;
  for (GroupConnection* conn : conns) weak.push_back(conn->GetWeakPtr());
  // Puts the three sockets in three different states: one writable, one pending and one closing.
  // The closing one is in neither list, which is why the log below counts 3 in all but only 1 and
  // 1.
  group_->SetConnectionClosing(conns[2], true, true);
  group_->MoveConnFromWriteList(conns[1]);
  // A message already waiting for the group when it is destroyed; delivering it afterwards would
  // reach a dead handler.
  thread_.Post(RTC_FROM_HERE, group_.get(), 7);

  LogCapture log;
  group_->Destroy(false);
  EXPECT_TRUE(log.Contains("CricketConnectionWrapper::Destroy 0, num conns = 3, write conns = 1, pending conns = 1"));
  EXPECT_EQ(group_->number_internal_connections(), 3u) << "without the flag nothing goes";

  group_->Destroy(true);
  EXPECT_TRUE(log.Contains("All connections destroyed, deleting connection"));
  EXPECT_EQ(group_->destroyed_calls, 1);
  EXPECT_EQ(group_->number_internal_connections(), 0u);
  EXPECT_EQ(group_->number_internal_pending_connections(), 0u);
  EXPECT_TRUE(group_->closing_conns_.empty());
  EXPECT_EQ(group_->dtls_session_count(), 0u);
  EXPECT_EQ(log.Count("Destroying cricket connection"), 3u);
  // Runs the sockets' deletions, and would also deliver the posted message if Destroy had left it
  // in the queue.
  brevanto_test::Drain(thread_);
  EXPECT_EQ(group_->messages, 0) << "messages queued for the group are dropped";
  for (const auto& conn : weak) EXPECT_FALSE(conn) << "every socket deleted by its port";
}

// Here the sockets go one by one from below, without a call to the group's Destroy. The group must
// drop each one and its session, and ask for its own deletion only when the last has gone.
TEST_F(SocketGroupClosingTest, LastSocketsDestructionDeletesTheConnection) {
  std::vector<GroupConnection*> conns = ReadyGroup(2);
  LogCapture log;
  conns[1]->Destroy();  // its port takes it down
  EXPECT_TRUE(log.Contains("CricketConnectionWrapper::InternalOnDestroyed"));
  EXPECT_TRUE(log.Contains("all_conns = 1, write_conns = 1, pending_conns = 0"));
  EXPECT_EQ(group_->destroy_async_calls, 0);
  EXPECT_EQ(group_->dtls_session_count(), 1u);

  conns[0]->Destroy();
  EXPECT_TRUE(log.Contains("Last connection destroyed, deleting connection"));
  EXPECT_EQ(group_->destroy_async_calls, 1);
  EXPECT_EQ(group_->dtls_session_count(), 0u);
}

// Over UDP the group may always repeat its own packets, even with one socket and a sending port
// that matches none. The same single-socket case is refused over TCP.
TEST_F(SocketGroupClosingTest, RetransmissionPermission) {
  MakeGroup();
  EXPECT_TRUE(group_->CanRetransmitOwnPackets()) << "UDP";
  PacketPtr own = MakePacket(0);
  own->SetConnId(group_->id);
  EXPECT_TRUE(group_->CanRetransmitPacket(*own, 1)) << "UDP";
}

// TCP repeats what it sends, so a second copy helps only if the first socket is stuck or gone and
// another can take it. A packet of another connection is not bound by this.
TEST_F(TcpSocketGroupClosingTest, RetransmissionPermission) {
  struct Case {
    const char* what;
    size_t sockets;
    bool other_connection;
    bool block_sender;      // the sending socket blocked for the send loss wait
    bool block_sibling;     // the sibling blocked likewise
    bool sender_elsewhere;  // sent from a port the write list does not hold
    bool can;
  };
  const std::vector<Case> cases = {
      {"one socket, own packet", 1, false, false, false, false, false},
      {"another connection's packet", 1, true, false, false, false, true},
      {"sender fine", 2, false, false, false, false, false},
      {"sender blocked long enough", 2, false, true, false, false, true},
      {"sender gone from the write list", 2, false, false, false, true, true},
      {"sender blocked, sibling too", 2, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainGroup(c.sockets);
    group_->udp = false;
    EXPECT_EQ(group_->CanRetransmitOwnPackets(), c.sockets > 1);
    // Taken from the write list and not from the returned vector, because flows are matched to
    // sockets by their place in that list.
    auto* sender = static_cast<GroupConnection*>(group_->write_conns_[0].get());
    if (c.block_sender || c.block_sibling) {
      if (c.block_sender) sender->ScriptSend(-1, EAGAIN);
      if (c.block_sibling) static_cast<GroupConnection*>(group_->write_conns_[1].get())->ScriptSend(-1, EAGAIN);
      // One send is enough for both blocks: flow 0 starts on the first socket and, once that
      // refuses, goes on to the second, which uses up its scripted refusal too.
      SendRetransmit(c.block_sender ? 0 : 1);
    }
    Advance(130);  // the send loss wait without a latency sample
    PacketPtr packet = MakePacket(0);
    packet->SetConnId(c.other_connection ? group_->id + 1 : group_->id);
    // Port 1 belongs to none of the sockets, so the packet looks as if its sender had left the
    // write list.
    EXPECT_EQ(group_->CanRetransmitPacket(*packet, c.sender_elsewhere ? 1 : PortOf(sender)), c.can);
    ResetGroup();
  }
}

TEST_F(SocketGroupClosingTest, BlockedAnswersAreCachedPerEventAndGeneration) {
  PlainGroup(2);
  auto* a = static_cast<GroupConnection*>(group_->write_conns_[0].get());
  auto* b = static_cast<GroupConnection*>(group_->write_conns_[1].get());
  NextEvent();
  EXPECT_FALSE(group_->AllConnectionsBlocked());
  EXPECT_TRUE(group_->HasSocketAbleToSend()) << "nothing sent lately";

  // Both sockets refuse a retransmission: both blocked from now, and again 60 ms later.
  const int64_t blocked_at = Now();
  // The second refusal must not restart the block. With the start kept at the first one, 60 + 41 =
  // 101 ms have passed below, over the threshold of 100; counted from the second it would be only
  // 41.
  for (int64_t wait : {0, 60}) {
    clock_.AdvanceTimeMillis(wait);
    a->ScriptSend(-1, EAGAIN);
    b->ScriptSend(-1, EAGAIN);
    EXPECT_EQ(SendRetransmit(0), -1);
    NextEvent();
    EXPECT_FALSE(group_->AllConnectionsBlocked()) << "not past the blocked threshold yet";
  }
  // This answer does not wait for the threshold: it is already no at 60 ms, while the group does
  // not yet count as blocked.
  EXPECT_FALSE(group_->HasSocketAbleToSend()) << "every socket used lately is blocked";
  EXPECT_EQ(group_->EarliestBlockedTime(), blocked_at);

  clock_.AdvanceTimeMillis(41);
  NextEvent();
  EXPECT_TRUE(group_->AllConnectionsBlocked()) << "blocked for 101 ms";
  EXPECT_TRUE(group_->AnyConnectionBlocked());
  EXPECT_FALSE(group_->HasSocketAbleToSend());

  // Within one event and generation the cached answers are not computed again: a new
  // threshold shows in the next event only (the uncached answer sees it at once).
  group_->send_timeout_ms = 200;
  EXPECT_TRUE(group_->AllConnectionsBlocked());
  EXPECT_FALSE(group_->AnyConnectionBlocked());
  // In the new event the block is 102 ms old, below the raised threshold of 200, so the answer
  // turns to no.
  clock_.AdvanceTimeMillis(1);
  NextEvent();
  EXPECT_FALSE(group_->AllConnectionsBlocked());
  group_->send_timeout_ms = 100;
  clock_.AdvanceTimeMillis(1);
  NextEvent();

  // A socket that can send again changes the generation: answered afresh in the same event.
  a->OnReadyToSend();
  EXPECT_FALSE(group_->AllConnectionsBlocked());
  EXPECT_TRUE(group_->HasSocketAbleToSend());
  EXPECT_EQ(group_->EarliestBlockedTime(), blocked_at) << "the other one still is";

  // Nothing tried within the threshold: able to send, blocked or not.
  a->ScriptSend(-1, EAGAIN);
  SendRetransmit(0);
  clock_.AdvanceTimeMillis(101);
  NextEvent();
  EXPECT_TRUE(group_->HasSocketAbleToSend());
}

// Both limits have to be passed. The errors fall at 0, 10 and so on up to 100 ms, so the eleventh
// comes exactly 100 ms after the first, which is not yet enough; 1 ms later it is.
TEST_F(SocketGroupClosingTest, AllFailingNeedsElevenErrorsOverMoreThan100Ms) {
  std::vector<GroupConnection*> conns = PlainGroup(1);
  for (int i = 0; i < 11; ++i) {
    conns[0]->OnReadPacket("data", 4, -1);  // keeps the blocked-too-long rule out of the way
    conns[0]->ScriptSend(-1, EAGAIN);
    PacketPtr packet = MakePacket(0);
    group_->Send(packet.get(), false);
    // No step after the eleventh error, so the first check is made at 100 ms exactly.
    if (i < 10) clock_.AdvanceTimeMillis(10);
  }
  NextEvent();
  EXPECT_FALSE(group_->AllConnectionsFailingToSend()) << "11 errors within 100 ms";
  clock_.AdvanceTimeMillis(1);
  NextEvent();
  EXPECT_TRUE(group_->AllConnectionsFailingToSend());

  EXPECT_EQ(group_->number_internal_used_connections(), 1u);
  // The last attempt was at 100 ms and the clock now stands at 201, so it is 101 ms old and the
  // socket no longer counts as used.
  clock_.AdvanceTimeMillis(100);
  EXPECT_EQ(group_->number_internal_used_connections(), 0u) << "last attempt older than the threshold";
}

// A group without sockets must answer every question without touching a first socket or dividing
// by a count of zero. Both candidates are the same empty object, and having no sockets does not
// count as being blocked or failing.
TEST_F(SocketGroupClosingTest, EmptyGroupAnswers) {
  FakeConnectionWrapper empty(port_.NewWeakPtr(), nullptr, "net0", rtc::ADAPTER_TYPE_ETHERNET, true);
  EXPECT_EQ(empty.ToString(), "Conn " + toHexString(static_cast<const void*>(&empty)) + ": 0 connections");
  EXPECT_EQ(&empty.local_candidate(), &empty.remote_candidate());
  EXPECT_TRUE(empty.local_candidate().address().IsNil());
  EXPECT_EQ(empty.last_received(0), 0);
  EXPECT_EQ(empty.IncrementWriteConnIdx(), 0);
  NextEvent();
  EXPECT_FALSE(empty.AllConnectionsBlocked());
  EXPECT_FALSE(empty.AllConnectionsFailingToSend());
  EXPECT_TRUE(empty.HasSocketAbleToSend());
}

TEST_F(TcpSocketGroupClosingTest, SocketQueries) {
  std::vector<GroupConnection*> conns = ReadyGroup(3);
  conns[1]->OnReadPacket("data", 4, -1);
  const int64_t received_at = Now();
  Advance(10);
  EXPECT_EQ(group_->last_received(PortOf(conns[1])), received_at);
  EXPECT_EQ(group_->last_received(1), 0) << "no socket on that port";
  // Port 0 asks about the group as a whole, so another socket's later receipt would be a right
  // answer too; hence only a lower bound.
  EXPECT_GE(group_->last_received(0), received_at);
  EXPECT_TRUE(group_->IsSocketUsable(PortOf(conns[2])));
  EXPECT_TRUE(group_->IsSocketUsable(40001)) << "the remote port counts too";
  EXPECT_FALSE(group_->IsSocketUsable(1));

  group_->write_conn_idx_ = 1;
  // The result tells whether the index wrapped, not where it stands: with three sockets it goes
  // from 1 to 2 and returns 0, then from 2 to 0 and returns 1.
  EXPECT_EQ(group_->IncrementWriteConnIdx(), 0);
  EXPECT_EQ(group_->IncrementWriteConnIdx(), 1) << "wrapped";
  EXPECT_EQ(group_->write_conn_idx_, 0u);
}

}  // namespace
}  // namespace brevanto
