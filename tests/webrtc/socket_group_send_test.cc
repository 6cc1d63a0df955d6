// The socket group's send path on fake sockets and the fake clock: socket choice by flow id,
// the error classes and what each does, blocked sockets, the error-count rules, spilling off
// stalled sockets and the loss waits.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::GroupConnection;
using brevanto_test::GroupSignals;
using brevanto_test::LogCapture;
using brevanto_test::MakePacket;
using brevanto_test::PacketPtr;
using brevanto_test::PumpFor;
using brevanto_test::ScriptedTcpStats;

class SocketGroupSendTest : public brevanto_test::SocketGroupTest {
 protected:
  explicit SocketGroupSendTest(const std::string& protocol = cricket::UDP_PROTOCOL_NAME)
      : SocketGroupTest(protocol) {}

  // `n` ready sockets that send plain packets (this end, the peer and the settings all say
  // unencrypted).
  std::vector<GroupConnection*> PlainGroup(size_t n) {
    SetConnectionSetting("encrypted", Json::Value(false));
    std::vector<GroupConnection*> conns = ReadyGroup(n);
    group_->remote_encryption_mode_ = CricketConnectionWrapper::UNENCRYPTED;
    return conns;
  }

  // Destroys the group and its sockets, for a table that needs a fresh one per row.
  void ResetGroup() {
    group_->Destroy(true);
    group_.reset();
    port_.made.clear();
    port_.grouped_flags.clear();
    brevanto_test::Drain(thread_);
  }

  // The socket at `index` of the write list.
  cricket::Connection* WriteConn(size_t index) { return group_->write_conns_.at(index).get(); }

  // Something arrives on `conn` now (not a check, not a DTLS record).
  static void Receive(cricket::Connection* conn) { conn->OnReadPacket("data", 4, -1); }

  const CricketConnectionWrapper::SendErrorCounts& Counts(const cricket::Connection* conn) {
    return group_->send_error_counts_[conn];
  }
};

TEST_F(SocketGroupSendTest, FlowIdPicksTheSocketAndThePeerGetsTheCheckedPacket) {
  ReadyGroup(3);
  for (uint16_t flow : {0, 1, 2, 3, 7, 65535}) {
    SCOPED_TRACE(flow);
    for (int repeat = 0; repeat < 2; ++repeat) {
      PacketPtr packet = MakePacket(flow);
      ASSERT_GT(group_->Send(packet.get(), false), 0);
      EXPECT_EQ(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(WriteConn(flow % 3)))
          << "a flow starts on flow id modulo the write sockets, also the second time";
      EXPECT_TRUE(packet->ValidBrevantoChecksum());
    }
  }

  // The peer of the chosen socket decrypts exactly the packet's bytes.
  PacketPtr packet = MakePacket(4, 300);
  ASSERT_GT(group_->Send(packet.get(), false), 0);
  brevanto_test::SessionSpy& spy = *PeerOf(WriteConn(1)).spy;
  ASSERT_TRUE(PumpFor(thread_, [&] { return spy.packets.size() == 5; }));
  EXPECT_EQ(spy.packets.back().bytes,
            std::string(reinterpret_cast<const char*>(packet->GetPacketData()), packet->GetLength()));
  EXPECT_TRUE(spy.packets.back().decrypted);
}

// A new flow starts on its own socket (flow id modulo the write list) unless that socket's
// kernel window reaches less than half as far as another's: a 10 Mbit/s, 120-ms link's download
// went to a socket whose slow start had ended at 36 segments, which grew a segment a round trip
// for seconds beside an idle one that would have doubled its way to 234.
TEST(SocketGroupNewFlowTest, NewFlowSocketIndexLeavesASocketThatReachesLessThanHalf) {
  constexpr uint32_t kInfinite = 0x7fffffff;
  struct Case {
    const char* name;
    size_t preferred;
    std::vector<uint32_t> reach;
    size_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"all fresh", 1, {kInfinite, kInfinite, kInfinite}, 1},
           {"nothing known", 2, {0, 0, 0}, 2},
           {"its own unknown", 0, {0, 234, 36}, 0},
           {"its own ended low beside an idle one", 1, {234, 38, 10}, 0},
           {"its own ended low beside a fresh one", 0, {38, 234, kInfinite}, 2},
           {"its own more than half of the best", 0, {120, 234, 90}, 0},
           {"exactly half moves", 0, {117, 234, 90}, 1},
           {"the first of equals from its own on", 1, {300, 20, 300, 300}, 2},
           {"a single socket", 0, {10}, 0},
       }) {
    EXPECT_EQ(CricketConnectionWrapper::NewFlowSocketIndex(c.preferred, c.reach), c.expected) << c.name;
  }
}

TEST_F(SocketGroupSendTest, ARunningFlowKeepsItsSocketWhenTheGroupGrowsAndMovesOnlyWhenItLeaves) {
  std::vector<GroupConnection*> conns = ReadyGroup(1);
  auto sent_on = [&](uint16_t flow) {
    PacketPtr packet = MakePacket(flow);
    EXPECT_GT(group_->Send(packet.get(), false), 0);
    return packet->GetSentPort();
  };
  const uint16_t first = CricketConnectionWrapper::GetConnectionPort(conns[0]);
  ASSERT_EQ(sent_on(1), first);
  ASSERT_EQ(sent_on(2), first);

  for (int i = 0; i < 2; ++i) {
    GroupConnection* conn = NewSocket();
    group_->AddGroupedConnection(conn);
    ASSERT_TRUE(MakeReady(conn));
  }
  ASSERT_EQ(group_->number_internal_write_connections(), 3u);
  EXPECT_EQ(sent_on(1), first) << "a running flow stays on its warm socket";
  EXPECT_EQ(sent_on(2), first);
  EXPECT_EQ(sent_on(4), CricketConnectionWrapper::GetConnectionPort(WriteConn(4 % 3)))
      << "a new flow starts by flow id modulo the write sockets";
  // Flow 1025 shares flow 1's slot: it starts by modulo, and flow 1 then does too.
  EXPECT_EQ(sent_on(1025), CricketConnectionWrapper::GetConnectionPort(WriteConn(1025 % 3)));
  EXPECT_EQ(sent_on(1), CricketConnectionWrapper::GetConnectionPort(WriteConn(1 % 3)));

  group_->SetConnectionNotWritable(conns[0]);
  ASSERT_EQ(group_->number_internal_write_connections(), 2u);
  const uint16_t moved = CricketConnectionWrapper::GetConnectionPort(WriteConn(2 % 2));
  EXPECT_EQ(sent_on(2), moved) << "a flow whose socket left starts again by modulo";
  EXPECT_EQ(sent_on(2), moved);
}

TEST_F(SocketGroupSendTest, EmptyWriteListFailsWithNotConnected) {
  MakeGroup();
  group_->MoveConnFromWriteList(port_.made[0]);
  ASSERT_EQ(group_->number_internal_write_connections(), 0u);
  const uint32_t generation = group_->state_generation_;
  PacketPtr packet = MakePacket(1);
  EXPECT_EQ(group_->Send(packet.get(), false), -1);
  EXPECT_EQ(group_->GetError(), ENOTCONN);
  EXPECT_EQ(group_->state_generation_, generation + 1) << "every send invalidates the cached answers";
}

TEST(SocketGroupErrorClassTest, ErrnoSets) {
  struct Case {
    int error;
    bool temporary;
    bool unrecoverable;
    bool network_disconnect;
  };
  const std::vector<Case> cases = {
      {EAGAIN, true, false, false},        {EWOULDBLOCK, true, false, false},  {EINPROGRESS, true, false, false},
      {ENOBUFS, true, false, false},       {EHOSTUNREACH, true, false, false}, {EBADF, false, true, false},
      {EPIPE, false, true, false},         {EADDRNOTAVAIL, false, true, false}, {ENETDOWN, false, true, true},
      {ENETUNREACH, false, true, true},    {ENETRESET, false, true, false},    {ECONNRESET, false, true, false},
      {ENOTCONN, false, true, false},      {ETIMEDOUT, false, true, false},    {ECONNREFUSED, false, true, false},
      {EHOSTDOWN, false, true, false},     {ECONNABORTED, false, false, false}, {EMSGSIZE, false, false, false},
      {EACCES, false, false, false},       {0, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CricketConnectionWrapper::IsTemporaryError(c.error), c.temporary) << c.error;
    EXPECT_EQ(CricketConnectionWrapper::IsUnrecoverableError(c.error), c.unrecoverable) << c.error;
    EXPECT_EQ(CricketConnectionWrapper::IsNetworkDisconnectError(c.error), c.network_disconnect) << c.error;
  }
}

TEST_F(SocketGroupSendTest, EachErrnoClassHasItsAction) {
  enum Action { kClose, kUnwritable, kCounted, kHeld };
  struct Case {
    int error;
    Action action;
    const char* log;  // nullptr: none expected
  };
  const std::vector<Case> cases = {
      {ECONNRESET, kClose, "Closing connection after error"},
      {EPIPE, kClose, "Closing connection after error"},
      {ENETUNREACH, kClose, "Closing connection after error"},
      {ECONNABORTED, kUnwritable, "Connection not able to send, setting to not writable"},
      {EACCES, kUnwritable, "Connection not able to send, setting to not writable"},
      {EMSGSIZE, kCounted, nullptr},
      {EAGAIN, kHeld, nullptr},
      {EHOSTUNREACH, kHeld, nullptr},
  };
  for (size_t sockets : {size_t{2}, size_t{1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(std::strerror(c.error)) + ", sockets " + std::to_string(sockets));
      PlainGroup(sockets);
      GroupSignals signals(*group_);
      LogCapture log;
      cricket::Connection* a = WriteConn(0);
      cricket::Connection* b = sockets > 1 ? WriteConn(1) : nullptr;
      const uint16_t a_port = CricketConnectionWrapper::GetConnectionPort(a);
      static_cast<GroupConnection*>(a)->ScriptSend(-1, c.error);
      const size_t b_sent = b ? static_cast<GroupConnection*>(b)->sent().size() : 0;

      PacketPtr packet = MakePacket(0);
      const int result = group_->Send(packet.get(), false);
      // With a second socket the packet moves on, except from a freshly blocked one.
      const bool moved_on = b != nullptr && c.action != kHeld;
      if (moved_on) {
        EXPECT_GT(result, 0);
        EXPECT_EQ(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(b));
        EXPECT_EQ(static_cast<GroupConnection*>(b)->sent().size(), b_sent + 1);
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(group_->GetError(), c.error);
        if (b) {
          EXPECT_EQ(static_cast<GroupConnection*>(b)->sent().size(), b_sent) << "the sibling got nothing";
        }
      }
      if (c.log) {
        EXPECT_TRUE(log.Contains(c.log));
      }
      const uint16_t signal_port = sockets > 1 ? a_port : 0;
      switch (c.action) {
        case kClose:
          EXPECT_TRUE(group_->InCloseList(a));
          EXPECT_FALSE(group_->InWriteList(a) || group_->InPendingList(a));
          ASSERT_EQ(signals.events.size(), 1u);
          EXPECT_EQ(signals.events[0].kind, "close");
          EXPECT_EQ(signals.events[0].port, signal_port);
          EXPECT_FALSE(signals.events[0].graceful);
          break;
        case kUnwritable:
          EXPECT_TRUE(group_->InPendingList(a));
          EXPECT_FALSE(a->writable());
          ASSERT_EQ(signals.events.size(), 1u);
          EXPECT_EQ(signals.events[0].kind, "unreliable");
          EXPECT_EQ(signals.events[0].port, signal_port);
          break;
        case kCounted:
          EXPECT_TRUE(group_->InWriteList(a));
          EXPECT_EQ(Counts(a).consecutive_errors, 1u);
          EXPECT_TRUE(signals.events.empty());
          break;
        case kHeld:
          EXPECT_TRUE(group_->InWriteList(a));
          EXPECT_TRUE(Counts(a).blocked);
          EXPECT_EQ(Counts(a).blocked_since_ms, Now());
          EXPECT_TRUE(signals.events.empty());
          break;
      }
      ResetGroup();
    }
  }
}

TEST_F(SocketGroupSendTest, FreshlyBlockedSocketKeepsItsFlowsPacket) {
  PlainGroup(2);
  auto* a = static_cast<GroupConnection*>(WriteConn(0));
  auto* b = static_cast<GroupConnection*>(WriteConn(1));
  struct Step {
    const char* what;
    int64_t advance_ms;
    bool retransmit;
    bool fully_utilized;
    bool to_sibling;
    uint64_t a_errors;  // counted errors on a afterwards
  };
  // Without a valid latency the hold lasts max(100, send loss wait 130) ms.
  const std::vector<Step> steps = {
      {"first block: held, not counted", 0, false, false, false, 0},
      {"a retransmission is never held", 10, true, false, true, 1},
      {"a fully used connection does not count it", 10, true, true, true, 1},
      {"still within the hold", 109, false, false, false, 1},
      {"hold over after 130 ms", 1, false, false, true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Advance(s.advance_ms);
    Receive(a);  // the connection is receiving: no blocked-too-long rule applies
    group_->fully_utilized = s.fully_utilized;
    a->ScriptSend(-1, EAGAIN);
    const size_t b_sent = b->sent().size();
    PacketPtr packet = MakePacket(0, 100, s.retransmit ? uint32_t{Packet::RETRANSMIT_PACKET} : 0u);
    const int result = group_->Send(packet.get(), false);
    EXPECT_EQ(result > 0, s.to_sibling);
    EXPECT_EQ(b->sent().size(), b_sent + (s.to_sibling ? 1 : 0));
    EXPECT_EQ(Counts(a).consecutive_errors, s.a_errors);
    EXPECT_TRUE(group_->InWriteList(a));
  }

  // The socket's ready-to-send event ends the block but keeps the count.
  GroupSignals signals(*group_);
  a->OnReadyToSend();
  EXPECT_FALSE(Counts(a).blocked);
  EXPECT_EQ(Counts(a).blocked_since_ms, 0);
  EXPECT_EQ(Counts(a).consecutive_errors, 2u);
  EXPECT_EQ(signals.ready_to_send, 1);
}

TEST_F(SocketGroupSendTest, SocketBlockedTooLongLeavesSending) {
  struct Case {
    const char* what;
    size_t sockets;
    bool receiving;
    int64_t blocked_ms;
    const char* log;  // nullptr: the socket stays
  };
  // Threshold 100 ms (send time-out 100); send-only threshold max(500, rtt + jitter) + 100.
  const std::vector<Case> cases = {
      {"nothing received, blocked past the threshold", 1, false, 101, "has been blocked for 101 ms"},
      {"nothing received, at the threshold", 1, false, 100, nullptr},
      {"still receiving, past the send-only threshold", 2, true, 601,
       "Socket blocked for 601 ms while its connection is still receiving, setting it unreliable"},
      {"still receiving, at the send-only threshold", 2, true, 600, nullptr},
      {"still receiving, a single socket", 1, true, 601, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainGroup(c.sockets);
    auto* a = static_cast<GroupConnection*>(WriteConn(0));
    GroupSignals signals(*group_);
    a->ScriptSend(-1, EAGAIN);
    PacketPtr first = MakePacket(0);
    group_->Send(first.get(), false);
    Advance(c.blocked_ms);
    if (c.receiving) Receive(a);
    LogCapture log;
    a->ScriptSend(-1, EAGAIN);
    PacketPtr packet = MakePacket(0, 100, Packet::RETRANSMIT_PACKET);
    group_->Send(packet.get(), false);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
      EXPECT_TRUE(group_->InPendingList(a));
      ASSERT_EQ(signals.events.size(), 1u);
      EXPECT_EQ(signals.events[0].kind, "unreliable");
      EXPECT_EQ(signals.events[0].port, c.sockets > 1 ? CricketConnectionWrapper::GetConnectionPort(a) : 0);
    } else {
      EXPECT_TRUE(group_->InWriteList(a));
      EXPECT_TRUE(signals.events.empty());
    }
    ResetGroup();
  }
}

TEST_F(SocketGroupSendTest, TwoRulesOnOneAttemptTellTheChannelOnce) {
  PlainGroup(1);
  auto* a = static_cast<GroupConnection*>(WriteConn(0));
  GroupSignals signals(*group_);
  LogCapture log;
  // Ten errors within 90 ms, then the 11th 101 ms after the first: it is both blocked too
  // long without receiving and failing too often.
  for (int64_t wait : {0, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11}) {
    Advance(wait);
    a->ScriptSend(-1, EAGAIN);
    PacketPtr packet = MakePacket(0);
    EXPECT_EQ(group_->Send(packet.get(), false), -1);
  }
  EXPECT_TRUE(log.Contains("has been blocked for 101 ms")) << log.Text();
  EXPECT_TRUE(log.Contains("failed too many times with 11 consecutive errors in 101 ms"));
  EXPECT_EQ(log.Count("Connection not able to send, setting to not writable"), 1u);
  ASSERT_EQ(signals.events.size(), 1u);
  EXPECT_EQ(signals.events[0].port, 0);
  EXPECT_TRUE(group_->InPendingList(a));
}

TEST_F(SocketGroupSendTest, ErrorCountRules) {
  struct Case {
    const char* what;
    std::vector<int64_t> error_times;  // ms after the first error
    int unwritable_at;                 // 1-based error that takes the socket out; 0: none
    int close_at;                      // 1-based error that closes it; 0: none
    const char* log;
  };
  std::vector<int64_t> within_100;
  for (int64_t t = 0; t <= 100; t += 10) within_100.push_back(t);  // the 11th at exactly 100
  std::vector<int64_t> past_11th = within_100;
  for (int64_t t : {150, 250, 400}) past_11th.push_back(t);
  std::vector<int64_t> late_11th = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 101};
  std::vector<int64_t> long_run = within_100;
  for (int64_t t = 200; t <= 5200; t += 100) long_run.push_back(t);
  const std::vector<Case> cases = {
      {"11th more than 100 ms after the first", late_11th, 11, 0,
       "failed too many times with 11 consecutive errors in 101 ms"},
      {"11th within 100 ms, later ones never take it out", past_11th, 0, 0, nullptr},
      // Error 61 comes at 5100 ms: past 15 errors and 5000 ms.
      {"past 15 errors and 5000 ms", long_run, 0, 61, "Closing connection after 61 consecutive errors in 5100 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainGroup(1);
    auto* a = static_cast<GroupConnection*>(WriteConn(0));
    LogCapture log;
    int64_t elapsed = 0;
    for (size_t i = 0; i < c.error_times.size(); ++i) {
      Advance(c.error_times[i] - elapsed);
      elapsed = c.error_times[i];
      Receive(a);  // receiving: the blocked-too-long rule stays out of the way
      a->ScriptSend(-1, EAGAIN);
      PacketPtr packet = MakePacket(0);
      EXPECT_EQ(group_->Send(packet.get(), false), -1);
      const int n = static_cast<int>(i) + 1;
      const bool out = (c.unwritable_at != 0 && n >= c.unwritable_at) || (c.close_at != 0 && n >= c.close_at);
      EXPECT_EQ(group_->InWriteList(a), !out) << "error " << n;
      EXPECT_EQ(group_->InCloseList(a), c.close_at != 0 && n >= c.close_at) << "error " << n;
      if (!group_->InWriteList(a)) break;
    }
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1u) << log.Text();
    }
    EXPECT_EQ(log.Count("failed too many times"), c.unwritable_at ? 1u : 0u);
    ResetGroup();
  }
}

TEST_F(SocketGroupSendTest, LossWaitsAndBlockThresholds) {
  struct Case {
    bool valid;
    uint16_t total, packet, jitter, min_rtt, send_timeout;
    uint16_t send_wait, recv_wait;
    int64_t blocked, send_only_blocked;
  };
  const std::vector<Case> cases = {
      {false, 80, 60, 10, 50, 100, 130, 130, 100, 600},
      {true, 80, 60, 10, 50, 100, 300, 390, 100, 600},
      // A jitter without a sample counts as 0 (not 65535, which would wrap the sums).
      {true, 100, 0, 65535, 40, 80, 330, 430, 100, 600},
      {true, 2000, 100, 10, 50, 250, 1090, 1090, 250, 750},
      {true, 0, 0, 100, 600, 300, 330, 430, 300, 1000},
  };
  MakeGroup();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.jitter) + "/" + std::to_string(c.min_rtt));
    group_->latency_valid = c.valid;
    group_->total_latency_ms = c.total;
    group_->packet_latency_ms = c.packet;
    group_->jitter_ms = c.jitter;
    group_->min_rtt_ms = c.min_rtt;
    group_->send_timeout_ms = c.send_timeout;
    EXPECT_EQ(group_->SendLossWaitTime(), c.send_wait);
    EXPECT_EQ(group_->RecvLossWaitTime(), c.recv_wait);
    EXPECT_EQ(group_->BlockedThresholdMs(), c.blocked);
    EXPECT_EQ(group_->SendOnlyBlockThresholdMs(), c.send_only_blocked);
  }
}

class TcpSocketGroupTest : public SocketGroupSendTest {
 protected:
  TcpSocketGroupTest() : SocketGroupSendTest(cricket::TCP_PROTOCOL_NAME) {}
};

TEST_F(TcpSocketGroupTest, PacketsSpillOffAStalledSocketWhileSiblingsAreNot) {
  ReadyGroup(3);
  auto stats = std::make_unique<ScriptedTcpStats>();
  ScriptedTcpStats* scripted = stats.get();
  group_->SetTcpStatTrackerForTesting(std::move(stats));
  cricket::Connection* stalled = WriteConn(1);
  const int stalled_fd = stalled->GetSocketFd();
  scripted->readings[stalled_fd].timeouts = 1;
  group_->tcp_stats().update(0, false);
  group_->RefreshStalledSockets();
  ASSERT_EQ(group_->stalled_sockets_.size(), 1u);

  struct Step {
    const char* what;
    int64_t advance_ms;
    uint16_t flow;
    uint32_t flags;
    size_t expected_index;
  };
  const std::vector<Step> steps = {
      {"new data moves to the next socket", 0, 1, 0, 2},
      {"other flows stay", 0, 2, 0, 2},
      {"a retransmission stays on its socket", 0, 1, Packet::RETRANSMIT_PACKET, 1},
      {"3000 ms after the refresh it still spills", 3000, 1, 0, 2},
      {"a stale refresh no longer spills", 1, 1, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Advance(s.advance_ms);
    PacketPtr packet = MakePacket(s.flow, 100, s.flags);
    ASSERT_GT(group_->Send(packet.get(), false), 0);
    EXPECT_EQ(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(WriteConn(s.expected_index)));
  }
  EXPECT_EQ(group_->stalled_sockets_[stalled].spilled_packets, 2u);

  // Every write socket stalled: flows stay put.
  for (const auto& weak : group_->write_conns_) scripted->readings[weak->GetSocketFd()].timeouts = 1;
  group_->tcp_stats().update(0, false);
  LogCapture log;
  group_->RefreshStalledSockets();
  EXPECT_EQ(log.Count("0 of 3 sockets unstalled, so its flows stay put"), 2u) << log.Text();
  PacketPtr packet = MakePacket(1);
  ASSERT_GT(group_->Send(packet.get(), false), 0);
  EXPECT_EQ(packet->GetSentPort(), CricketConnectionWrapper::GetConnectionPort(WriteConn(1)));
}

// Under "auto", a busy socket's stretch without a segment sent again: reads every 50 ms of the
// clock the acknowledgements give, a step of 256 KiB every 250 ms, until the path is judged clean.
// Returns the clock after it.
uint16_t FeedCleanStretch(CricketConnectionWrapper& group, TcpKernelReading& reading, uint16_t now) {
  for (int i = 0; i < 40 && group.AnyWritePathLossy(); ++i, now += 50) {
    if (now % 250 == 0) reading.sentBytes += 256 * 1024;
    group.UpdateTcpCcaAuto(now);
  }
  return now;
}

// Under "auto", loss on a path of 120 ms in every step (or in one burst), once the path was judged
// clean. With the round trip at its minimum whenever a step is judged, the socket moves to the
// lossy-path choice; a queue that a read between the steps saw (a buffer that overflowed and
// drained) keeps it where it is, and so does a burst while the tunnel's own control is still in its
// start, whose overshoot it may be. A read every 50 ms, a step every 250 ms.
TEST_F(TcpSocketGroupTest, AutoCountsAQueueSeenBetweenSteps) {
  struct Case {
    const char* what;
    bool queue_between;
    bool own_start;
    bool burst;  // one step of loss instead of a hundredth of every step
    bool moves;
  };
  const std::vector<Case> cases = {
      {"no queue", false, false, false, true},
      {"queue between the steps", true, false, false, false},
      {"a burst past the tunnel's own start", false, false, true, true},
      {"a burst in the tunnel's own start", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadyGroup(1);
    group_->bandwidth_detected = !c.own_start;
    auto stats = std::make_unique<ScriptedTcpStats>();
    ScriptedTcpStats* scripted = stats.get();
    group_->SetTcpStatTrackerForTesting(std::move(stats));
    TcpKernelReading& reading = scripted->readings[WriteConn(0)->GetSocketFd()];
    reading.minRttUs = 120000;
    reading.srttUs = 121000;
    LogCapture log;
    const uint16_t judged = FeedCleanStretch(*group_, reading, 1000);
    ASSERT_EQ(log.Count("moves to cubic"), 1u) << log.Text();
    bool first_step = true;
    for (uint16_t now = judged; now <= judged + 1000; now += 50) {
      const bool step = now % 250 == 0;
      reading.srttUs = c.queue_between && !step ? 170000 : 121000;
      if (step) {
        reading.sentBytes += 250000;
        if (!c.burst) reading.retransmittedBytes += 2500;
        if (c.burst && first_step) reading.retransmittedBytes += 12500;  // a twentieth of the step
        first_step = false;
      }
      group_->UpdateTcpCcaAuto(now);
      EXPECT_EQ(group_->StreamPathQueued(), c.queue_between && !step) << now;
    }
    EXPECT_EQ(log.Count("moves to bbr"), c.moves ? 1u : 0u) << log.Text();
    group_->Destroy(true);
    group_.reset();
    port_.made.clear();
    port_.grouped_flags.clear();
    brevanto_test::Drain(thread_);
  }
}

// Under "auto", the group's sockets share a path. They start presumed lossy; what the one that
// carries a flow shows moves the idle ones with it, both ways, and a socket the group adds later
// starts where they are.
TEST_F(TcpSocketGroupTest, AutoMovesTheWholeGroupAndANewSocketStartsThere) {
  ReadyGroup(2);
  group_->bandwidth_detected = true;
  auto stats = std::make_unique<ScriptedTcpStats>();
  ScriptedTcpStats* scripted = stats.get();
  group_->SetTcpStatTrackerForTesting(std::move(stats));
  const auto added = [this] {
    GroupConnection* conn = NewSocket();
    group_->AddGroupedConnection(conn);
    return conn;
  };
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(0)), kTcpCcaLossyPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(1)), kTcpCcaLossyPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(added()), kTcpCcaLossyPathChoice);

  TcpKernelReading& busy = scripted->readings[WriteConn(0)->GetSocketFd()];
  busy.minRttUs = 60000;
  busy.srttUs = 61000;
  uint16_t now = FeedCleanStretch(*group_, busy, 1000);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(0)), kTcpCcaCleanPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(1)), kTcpCcaCleanPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(added()), kTcpCcaCleanPathChoice);

  for (const uint16_t until = now + 1000; now <= until && !group_->AnyWritePathLossy(); now += 50) {
    if (now % 250 == 0) {
      busy.sentBytes += 64 * 1024;
      busy.retransmittedBytes += 1448;
    }
    group_->UpdateTcpCcaAuto(now);
  }
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(0)), kTcpCcaLossyPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(WriteConn(1)), kTcpCcaLossyPathChoice);
  EXPECT_EQ(group_->TcpCcaAutoChoiceFor(added()), kTcpCcaLossyPathChoice);
}

}  // namespace
}  // namespace brevanto
