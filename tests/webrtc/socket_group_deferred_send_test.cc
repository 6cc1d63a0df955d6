// The socket group when its sockets batch their datagrams: a send that was only queued
// succeeds, and the socket reports later what the kernel refused at the flush. The refusal
// must reach the group as the failed send of exactly that packet, under the same error
// rules, and queued sends after it must not count as successes until a datagram went out.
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
using Tag = CricketConnectionWrapper::SentPacketTag;

class SocketGroupDeferredSendTest : public brevanto_test::SocketGroupTest {
 protected:
  // `n` ready sockets that send plain packets.
  std::vector<GroupConnection*> PlainSockets(size_t n) {
    SetConnectionSetting("encrypted", Json::Value(false));
    std::vector<GroupConnection*> conns = ReadyGroup(n);
    group_->remote_encryption_mode_ = CricketConnectionWrapper::UNENCRYPTED;
    return conns;
  }
  void DropGroup() {
    group_->Destroy(true);
    group_.reset();
    port_.made.clear();
    port_.grouped_flags.clear();
    brevanto_test::Drain(thread_);
  }
  // A packet of `flow` with its sequence numbers set, sent (queued) on the group.
  PacketPtr SendQueued(uint16_t flow, uint16_t flow_sequence, uint16_t connection_sequence, size_t payload) {
    PacketPtr packet = MakePacket(flow, payload);
    packet->SetFlowSequenceNumber(flow_sequence);
    packet->SetConnectionSequenceNumber(connection_sequence);
    EXPECT_GT(group_->Send(packet.get(), false), 0);
    return packet;
  }
  const CricketConnectionWrapper::SendErrorCounts& CountsOf(const cricket::Connection* conn) {
    return group_->send_error_counts_[conn];
  }
};

TEST_F(SocketGroupDeferredSendTest, ARefusalAtTheFlushIsTheFailedSendOfExactlyThatPacket) {
  enum Action { kClose, kUnwritable, kCounted, kBlocked };
  struct Case {
    int error;
    Action action;
  };
  const Case kCases[] = {
      {ECONNREFUSED, kClose}, {ENETUNREACH, kClose}, {EACCES, kUnwritable},
      {EMSGSIZE, kCounted},   {EAGAIN, kBlocked},    {EHOSTUNREACH, kBlocked},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::strerror(c.error));
    std::vector<GroupConnection*> sockets = PlainSockets(2);
    GroupConnection* a = sockets[0];
    GroupConnection* b = sockets[1];
    GroupSignals signals(*group_);
    const size_t a_before = a->sent_packet_ids().size();
    const size_t b_before = b->sent_packet_ids().size();
    // Flows 0 and 2 leave on a, flow 1 on b; all three sends succeed (queued).
    PacketPtr first = SendQueued(0, 10, 100, 200);
    PacketPtr other = SendQueued(1, 11, 101, 300);
    PacketPtr refused = SendQueued(2, 12, 102, 400);
    ASSERT_EQ(a->sent_packet_ids().size(), a_before + 2);
    ASSERT_EQ(b->sent_packet_ids().size(), b_before + 1);
    EXPECT_EQ(CountsOf(a).consecutive_errors, 0u);

    // a's flush refuses its second datagram.
    a->OnSendResult(a->sent_packet_ids()[a_before + 1], c.error);

    ASSERT_EQ(group_->deferred_failures.size(), 1u);
    const Tag& tag = group_->deferred_failures[0].first;
    EXPECT_EQ(group_->deferred_failures[0].second, c.error);
    EXPECT_EQ(tag.flow_id, 2);
    EXPECT_EQ(tag.flow_sequence, 12);
    EXPECT_EQ(tag.connection_sequence, 102);
    EXPECT_EQ(tag.length, refused->GetLength());
    EXPECT_FALSE(tag.messaging);
    EXPECT_EQ(group_->GetError(), c.error);
    EXPECT_TRUE(group_->InWriteList(b)) << "the sibling is not blamed";
    EXPECT_EQ(CountsOf(b).consecutive_errors, 0u);
    switch (c.action) {
      case kClose:
        EXPECT_TRUE(group_->InCloseList(a));
        ASSERT_EQ(signals.events.size(), 1u);
        EXPECT_EQ(signals.events[0].kind, "close");
        break;
      case kUnwritable:
        EXPECT_TRUE(group_->InPendingList(a));
        ASSERT_EQ(signals.events.size(), 1u);
        EXPECT_EQ(signals.events[0].kind, "unreliable");
        break;
      case kCounted:
        EXPECT_TRUE(group_->InWriteList(a));
        EXPECT_EQ(CountsOf(a).consecutive_errors, 1u);
        EXPECT_TRUE(signals.events.empty());
        break;
      case kBlocked:
        EXPECT_TRUE(group_->InWriteList(a));
        EXPECT_TRUE(CountsOf(a).blocked);
        EXPECT_EQ(CountsOf(a).blocked_since_ms, Now());
        EXPECT_EQ(CountsOf(a).consecutive_errors, 1u);
        EXPECT_TRUE(signals.events.empty());
        break;
    }
    DropGroup();
  }
}

TEST_F(SocketGroupDeferredSendTest, QueuedSendsCountAsSuccessesOnlyOnceADatagramWentOut) {
  for (bool one_went_out : {false, true}) {
    SCOPED_TRACE(one_went_out ? "a datagram went out after the 10th refusal" : "every datagram refused");
    GroupConnection* a = PlainSockets(1)[0];
    LogCapture log;
    // Eleven refusals, 10 ms apart: each follows a send that was only queued.
    for (int n = 1; n <= 11; ++n) {
      if (n > 1) Advance(n == 11 ? 11 : 10);
      a->OnReadPacket("data", 4, -1);  // receiving: the blocked-too-long rule stays out of the way
      SendQueued(0, static_cast<uint16_t>(n), static_cast<uint16_t>(n), 100);
      if (one_went_out && n == 11) a->OnSendResult(a->sent_packet_ids()[a->sent_packet_ids().size() - 2], 0);
      a->OnSendResult(a->sent_packet_ids().back(), EHOSTUNREACH);
      EXPECT_TRUE(CountsOf(a).refusal_pending);
    }
    if (one_went_out) {
      EXPECT_EQ(CountsOf(a).consecutive_errors, 1u) << "the datagram that went out started the count afresh";
      EXPECT_TRUE(group_->InWriteList(a));
      EXPECT_EQ(log.Count("failed too many times"), 0u);
    } else {
      EXPECT_EQ(CountsOf(a).consecutive_errors, 11u);
      EXPECT_FALSE(group_->InWriteList(a)) << "11 consecutive refusals in 101 ms";
      EXPECT_EQ(log.Count("failed too many times with 11 consecutive errors in 101 ms"), 1u) << log.Text();
    }
    DropGroup();
  }
}

TEST_F(SocketGroupDeferredSendTest, EncryptedAndPlainSendsCarryThePacketToTheSocket) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "through the DTLS session" : "plain");
    GroupConnection* a = encrypted ? ReadyGroup(1)[0] : PlainSockets(1)[0];
    const size_t before = a->sent_packet_ids().size();
    PacketPtr packet = SendQueued(7, 70, 700, 500);
    ASSERT_EQ(a->sent_packet_ids().size(), before + 1);
    const Tag tag = Tag::Decode(a->sent_packet_ids().back());
    EXPECT_EQ(tag.flow_id, 7);
    EXPECT_EQ(tag.flow_sequence, 70);
    EXPECT_EQ(tag.connection_sequence, 700);
    EXPECT_EQ(tag.length, packet->GetLength());
    DropGroup();
    SetConnectionSetting("encrypted", Json::Value());
  }
  // A check, or a record the session sends on its own, names no packet.
  EXPECT_EQ(Tag::Decode(-1).length, 0);
}

}  // namespace
}  // namespace brevanto
