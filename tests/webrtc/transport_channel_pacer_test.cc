// The channel's pacer wake-up: a source refused for want of pacing credit is woken at the
// microsecond the next packet's credit comes due, and a wake-up that comes late hands out all
// the credit earned meanwhile, up to the pacer's burst allowance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "brevanto_connection_test_peer.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

// 12 Mbit/s: a burst allowance of 3000 bytes (2 ms), a 500-byte packet in well under 1 ms.
constexpr uint32_t kPacingRate = 1500000;
constexpr int64_t kAllowanceBytes = 3000;
constexpr size_t kPayload = 500;

// Counts the channel's calls to go on sending.
class SourceWakeups : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit SourceWakeups(BrevantoTransportChannel& channel) {
    channel.SignalConnectionAvailable.connect(this, &SourceWakeups::OnAvailable);
  }
  void OnAvailable(bool) { ++count; }
  int count = 0;
};

class ChannelPacerTest : public ChannelDataFixture {
 protected:
  // One link, the client's connection paced at kPacingRate with a window that never fills.
  bool Start(ChannelLoopbackPair& pair) {
    if (!ConnectDataPair(pair, 1)) return false;
    connection_ = pair.client.connections().front().get();
    BrevantoConnectionTestPeer(*connection_).bbr().SetUsageStateForTest(kPacingRate, 0, 0, 10000000);
    pair.client.UpdateWriteConnections(true, 1500, 0);
    return connection_->PacingRate() == kPacingRate;
  }

  // Offers packets of one flow until the channel refuses one (at most `limit`); the number taken.
  int SendUntilRefused(ChannelLoopbackPair& pair, int limit = 100) {
    for (int taken = 0; taken < limit; ++taken) {
      const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(kPayload, 3)));
      auto packet = brevanto_test::PacketWith(ip);
      flows_.AssignFlow(packet.get(), nullptr);
      if (pair.client.SendPacket(packet.get()) != 0) return taken;
    }
    return limit;
  }

  bool WakeupPending(ChannelLoopbackPair& pair) { return thread_.HasPending(&pair.client, MSG_PACER_WAKEUP); }

  BrevantoConnection* connection_ = nullptr;
  FlowManager flows_;
};

TEST_F(ChannelPacerTest, TheSourceIsWokenAtTheMicrosecondTheNextPacketsCreditIsDue) {
  ChannelLoopbackPair pair(thread_, clock_, 1);
  ASSERT_TRUE(Start(pair)) << "no paced loopback pair";
  SourceWakeups wakeups(pair.client);

  // The burst allowance goes out at once; the packet after it waits for credit.
  const int burst = SendUntilRefused(pair);
  ASSERT_GT(burst, 1);
  ASSERT_LT(burst, 100) << "the pacer refused nothing";
  ASSERT_TRUE(WakeupPending(pair)) << "a source refused for credit alone needs a timer";
  const int64_t owed = -connection_->PacerCredit();
  ASSERT_GE(owed, 0);
  const int64_t due_us = connection_->PacerDelayMicros();
  // The credit's own time, not a whole millisecond.
  EXPECT_GE(due_us, owed * 1000000 / kPacingRate);
  EXPECT_LE(due_us, (owed + 2) * 1000000 / kPacingRate + 1);
  ASSERT_LT(due_us, 1000) << "the next packet's credit is due within the millisecond";

  // A refusal while the wake-up waits posts no second one for a later time.
  EXPECT_EQ(SendUntilRefused(pair), 0);

  wakeups.count = 0;
  clock_.AdvanceTimeMicros(due_us - 1);
  thread_.ProcessMessages(0);
  EXPECT_TRUE(WakeupPending(pair)) << "woken a microsecond early";
  EXPECT_EQ(wakeups.count, 0);

  clock_.AdvanceTimeMicros(1);
  thread_.ProcessMessages(0);
  EXPECT_FALSE(WakeupPending(pair));
  EXPECT_GE(wakeups.count, 1) << "the source was not told to go on";
  EXPECT_EQ(SendUntilRefused(pair), 1) << "the credit due carries one packet";
  EXPECT_TRUE(WakeupPending(pair)) << "and the next one waits for its own";
}

TEST_F(ChannelPacerTest, ALateWakeupHandsOutTheCreditEarnedUpToTheBurstAllowance) {
  struct Case {
    const char* name;
    int64_t late_us;
  };
  const Case cases[] = {
      {"on time", 0},
      {"half a millisecond late", 500},
      {"1.5 ms late, within the 2 ms allowance", 1500},
      {"5 ms late: the allowance caps it", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLoopbackPair pair(thread_, clock_, 1);
    ASSERT_TRUE(Start(pair)) << "no paced loopback pair";
    SourceWakeups wakeups(pair.client);

    ASSERT_LT(SendUntilRefused(pair), 100);
    ASSERT_TRUE(WakeupPending(pair));
    const int64_t credit_before = connection_->PacerCredit();
    const int64_t due_us = connection_->PacerDelayMicros();

    // The loop runs late: the wake-up comes `late_us` after the credit was due.
    wakeups.count = 0;
    clock_.AdvanceTimeMicros(due_us + c.late_us);
    thread_.ProcessMessages(0);
    ASSERT_GE(wakeups.count, 1);

    // Earned from the last refresh of the pacer (the refusal), not from the wake-up.
    const int64_t earned = (due_us + c.late_us) * kPacingRate / 1000000;
    const int64_t expected = std::min(kAllowanceBytes, credit_before + earned);
    EXPECT_NEAR(static_cast<double>(connection_->PacerCredit()), static_cast<double>(expected), 1.0);

    // All of it goes out now: packets until the credit is spent, then a refusal.
    const int64_t before_burst = connection_->PacerCredit();
    const int taken = SendUntilRefused(pair);
    ASSERT_GE(taken, 1);
    EXPECT_LE(connection_->PacerCredit(), 0);
    const int64_t per_packet = (before_burst - connection_->PacerCredit()) / taken;
    EXPECT_GT(before_burst - per_packet * (taken - 1), 0) << "the last packet had credit";
    if (c.late_us == 1500) {
      EXPECT_GE(taken, 3) << "1.5 ms at 12 Mbit/s is over 2000 bytes";
    }
  }
}

}  // namespace
}  // namespace brevanto
