/*
 * Drives a StreamingManager through scripted signals, clock steps and packet traffic, then checks
 * its update loop, its choice between speed and redundant mode, the saves it credits and the
 * stream records it keeps. A fake channel supplies loss, latency and connection readings and
 * receives the running totals, while the fixture's flow table, queue, clock and thread carry the
 * traffic. Most tests call Start, which runs a first update at once, and then Second, which sends
 * packets, moves the clock and runs the next update. Readings set on the channel before a Second
 * are what that second's update sees.
 */
#include "net/base/streaming_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "net/base/flow_round_fixture.h"
#include "support/log_capture.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_chooser.h"

namespace brevanto {

// Stands in the named namespace, not the unnamed one below, so that googletest finds it by
// argument-dependent lookup and prints the counters when a comparison of totals fails.
void PrintTo(const OverallStreamingStats& s, std::ostream* os) {
  *os << "{redundant " << s.redundant_saves << ", speed " << s.speed_saves << ", unique " << s.unique_saves
      << ", streams " << s.total_streams << ", failover " << s.failover_saves << "}";
}

namespace {

using brevanto_test::FlowPacket;
using brevanto_test::FlowRoundTest;
using brevanto_test::LogCapture;

// A channel whose readings the test scripts.
class FakeChannel : public BrevantoTransportChannel {
 public:
  // Null until Use is called, and again after a test resets the chooser; the manager has to cope
  // with both.
  ConnectionChooser* GetConnectionChooser() const override { return chooser.get(); }
  double GetMaximumLoss() override { return loss; }
  bool PrimaryHighLatency() const override { return high_latency; }
  double GetFastestConnEstimate() const override { return fastest; }
  bool isBondingSavingConnection(double /*mbps*/) const override { return saving; }
  uint32_t GetNumberConnectionFailovers() const override { return failovers; }
  uint32_t NumberActiveConnections() const override { return connections; }
  // Keeps the latest totals and counts the deliveries, so a test can tell one hand-over from
  // several even when the numbers are equal.
  void UpdateStreamingStats(const OverallStreamingStats& stats) override {
    totals = stats;
    ++totals_handed;
  }

  void Use(ConnectionChooserType type) { chooser = ConnectionChooserFactory::GetChooserForType(type); }
  // For a streaming chooser this is the mode it currently applies, speed or redundant, which is
  // how tests observe a switch. It dereferences the chooser, so one must be set.
  ConnectionChooserType Effective() const { return chooser->GetEffectiveType(); }

  std::unique_ptr<ConnectionChooser> chooser;
  double loss = 0;
  bool high_latency = false;
  double fastest = 0;
  bool saving = false;
  uint32_t failovers = 0;
  // Two by default, because a switch to redundant with a single connection earns no redundant
  // save.
  uint32_t connections = 2;
  OverallStreamingStats totals;
  int totals_handed = 0;
};

// Receives its own message 469.
struct OtherHandler : public rtc::MessageHandler {
  void OnMessage(rtc::Message* msg) override { ids.push_back(msg->message_id); }
  std::vector<uint32_t> ids;
};

class StreamingManagerTest : public FlowRoundTest {
 protected:
  // The member initializers have already run here, so the manager was built while the channel
  // still had no chooser. The payload is padded until the packet counts as exactly 1000 queue
  // bytes: if it counted 60, 940 would be added. The rates expected in the tests depend on this
  // size.
  StreamingManagerTest() {
    channel_->Use(CHOOSER_STREAMING);
    FlowPacket p = stream_;
    p.payload += 1000 - QueueBytes(p);
    stream_ = p;
  }

  // One second: `packets` of 1000 queue bytes (0.008 Mbps each) offered and sent, then the
  // clock moves on and due messages run.
  void Second(int packets) {
    // With zero packets no traffic call is made at all, which gives the update a second without
    // traffic.
    if (packets > 0) Traffic(stream_, packets, packets, 0);
    // The clock moves before messages run, so the update due at the end of this second sees the
    // packets just sent.
    clock_.AdvanceTimeMillis(1000);
    thread_.ProcessMessages(0);
  }
  // Puts the flow in the table, starts the loop and runs the first update without moving the
  // clock. Updates() is therefore 1 afterwards, and that update saw no traffic and adds no rate
  // sample.
  void Start() {
    manager_.AssignFlow(brevanto_test::Outgoing(stream_).get(), nullptr);
    channel_->SignalStreamingRatesUpdate(0);
    thread_.ProcessMessages(0);
  }
  uint32_t Updates() const { return streaming_->updates(); }
  // Gives 0 both for a missing window and for an empty one; tests that care about the difference
  // check rate_window for null themselves.
  uint32_t Samples(ConnectionChooserType type) const {
    const PriorityRateWindow* window = streaming_->rate_window(type);
    return window ? window->samples : 0;
  }

  FlowPacket stream_{.local_port = 40100, .remote_port = 5004, .header_flags = Packet::PRIORITY_PACKET};
  // Declared before the manager, whose initializer takes this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  std::unique_ptr<StreamingManager> streaming_ = std::make_unique<StreamingManager>(channel_, &manager_);
};

// ---- The loop.

TEST_F(StreamingManagerTest, ThePollIndexStartsAndStopsTheLoop) {
  // Index 0 starts the loop, 1 leaves it as it is, and a higher index ends it. A running loop
  // makes 4 updates in three seconds: one at once and one per second. A second index 0 must not
  // queue a second chain of messages, which would raise the count.
  struct Case {
    const char* what;
    std::vector<int> signals;  // poll indexes; -1: the stop signal
    bool updating;
    uint32_t updates_after_three_seconds;
  };
  channel_->Use(CHOOSER_SPEED);
  // After "0, then 2" the message already posted still runs once but is not posted again, hence 1
  // update. The stop signal removes the pending message, hence 0.
  for (const Case& c : std::vector<Case>{{"index 1", {1}, false, 0},
                                         {"index 0", {0}, true, 4},
                                         {"index 0 twice", {0, 0}, true, 4},
                                         {"index 0, then 1", {0, 1}, true, 4},
                                         {"index 0, then 2", {0, 2}, false, 1},
                                         {"index 0, then stop", {0, -1}, false, 0}}) {
    streaming_ = std::make_unique<StreamingManager>(channel_, &manager_);
    StreamingManager& streaming = *streaming_;
    for (int index : c.signals) {
      if (index < 0) {
        channel_->SignalStreamingStop();
      } else {
        channel_->SignalStreamingRatesUpdate(index);
      }
    }
    EXPECT_EQ(streaming.updating(), c.updating) << c.what;
    // Runs the update posted by the signals before the clock moves; the three steps below add the
    // later ones.
    thread_.ProcessMessages(0);
    for (int i = 0; i < 3; ++i) {
      clock_.AdvanceTimeMillis(1000);
      thread_.ProcessMessages(0);
    }
    EXPECT_EQ(streaming.updates(), c.updates_after_three_seconds) << c.what;
  }
}

TEST_F(StreamingManagerTest, TheUpdateRunsEverySecondAndIgnoresOtherIds) {
  channel_->Use(CHOOSER_SPEED);
  Start();
  EXPECT_EQ(Updates(), 1u) << "the first update runs at once";
  clock_.AdvanceTimeMillis(999);
  thread_.ProcessMessages(0);
  EXPECT_EQ(Updates(), 1u);
  clock_.AdvanceTimeMillis(1);
  thread_.ProcessMessages(0);
  EXPECT_EQ(Updates(), 2u);
  // Message id 1 is not the manager's update id, so handling it must neither count as an update
  // nor post another one.
  rtc::Thread::Current()->Post(webrtc::Location::Current(), streaming_.get(), 1);
  thread_.ProcessMessages(0);
  EXPECT_EQ(Updates(), 2u);
}

TEST_F(StreamingManagerTest, StoppingClearsOnlyItsOwnMessage) {
  OtherHandler other;
  channel_->Use(CHOOSER_SPEED);
  Start();
  // Same message id but a different handler, due in 500 ms. Clearing by id alone would remove this
  // message too, and the other handler would receive nothing.
  rtc::Thread::Current()->PostDelayed(webrtc::Location::Current(), 500, &other, StreamingManager::MSG_UPDATE);
  channel_->SignalStreamingStop();
  clock_.AdvanceTimeMillis(2000);
  thread_.ProcessMessages(0);
  EXPECT_EQ(Updates(), 1u);
  EXPECT_EQ(other.ids, std::vector<uint32_t>{StreamingManager::MSG_UPDATE});
}

TEST_F(StreamingManagerTest, AnActiveStreamKeepsTheLoopAliveAndBlocksARestart) {
  Start();
  // Three seconds of traffic are enough for the flow to be marked as an active stream.
  for (int i = 0; i < 3; ++i) Second(50);
  ASSERT_TRUE(streaming_->HasActiveStreams());
  // Index 2 turns updating off, yet the active stream keeps the update message being posted again,
  // so the next two seconds still bring two updates.
  channel_->SignalStreamingRatesUpdate(2);
  EXPECT_FALSE(streaming_->updating());
  const uint32_t before = Updates();
  Second(50);
  Second(50);
  EXPECT_EQ(Updates(), before + 2) << "the stream keeps the loop going";
  const uint32_t samples = Samples(CHOOSER_SPEED);
  // A restart would empty the rate windows; the unchanged sample count shows that the signal was
  // ignored while the stream is active.
  channel_->SignalStreamingRatesUpdate(0);
  EXPECT_FALSE(streaming_->updating()) << "no restart while a stream is active";
  EXPECT_EQ(Samples(CHOOSER_SPEED), samples);
  // Unlike a high poll index, the stop signal ends the stream as well, so nothing is left to keep
  // the loop going.
  channel_->SignalStreamingStop();
  EXPECT_FALSE(streaming_->HasActiveStreams());
  Second(50);
  EXPECT_EQ(Updates(), before + 2);
}

TEST_F(StreamingManagerTest, WithoutAChooserTheLoopGoesOnAndLogs) {
  channel_->chooser.reset();
  LogCapture log;
  Start();
  Second(0);
  // One line from the update Start runs and one from the update a second later: a missing chooser
  // skips the work but does not break the loop.
  EXPECT_EQ(log.Count("Null connection chooser"), 2u);
  EXPECT_TRUE(streaming_->updating());
}

// ---- The mode decision.

TEST_F(StreamingManagerTest, CalmSecondsCountQuietSecondsUpToFifteen) {
  // Loss must exceed 0.5 to count, so 0.5 is still a quiet second while 0.51 resets the counter.
  // High latency resets it even without loss. From 0, the quiet steps give 1 and then 2.
  struct Step {
    double loss;
    bool high_latency;
    uint32_t calm;
  };
  Start();
  EXPECT_EQ(streaming_->calm_seconds(), 15u) << "after the first (quiet) update";
  for (const Step& s : std::vector<Step>{{0.6, false, 0},
                                         {0, false, 1},
                                         {0.5, false, 2},
                                         {0, true, 0},
                                         {0.51, false, 0},
                                         {0, false, 1}}) {
    channel_->loss = s.loss;
    channel_->high_latency = s.high_latency;
    Second(10);
    EXPECT_EQ(streaming_->calm_seconds(), s.calm) << "loss " << s.loss << " latency " << s.high_latency;
  }
  // The steps above leave the counter at 1; twenty more quiet seconds would make 21, but it stops
  // at 15.
  for (int i = 0; i < 20; ++i) Second(10);
  EXPECT_EQ(streaming_->calm_seconds(), 15u);
}

TEST_F(StreamingManagerTest, ASecondWithoutTrafficOrWithAFullQueueEmptiesTheWindows) {
  // The first update ran without traffic and took no sample, so four seconds of packets give 4
  // samples, not 5.
  Start();
  for (int i = 0; i < 4; ++i) Second(10);
  EXPECT_EQ(Samples(CHOOSER_SPEED), 4u);
  Second(0);
  EXPECT_EQ(Samples(CHOOSER_SPEED), 0u) << "no traffic";
  for (int i = 0; i < 3; ++i) Second(10);
  EXPECT_EQ(Samples(CHOOSER_SPEED), 3u);
  // With a limit of 1 the queue counts as full when the update runs, and the three samples are
  // dropped although this second had traffic.
  queue_.SetQueueUpperLimit(1);
  Second(10);
  queue_.SetQueueUpperLimit(0);
  EXPECT_EQ(Samples(CHOOSER_SPEED), 0u) << "queue full";
}

TEST_F(StreamingManagerTest, LossMovesAStreamToRedundantOnceItsWindowHoldsFiveSamples) {
  // A stream moves to redundant when the links are not calm and one connection alone could carry
  // its peak. At 100 packets a second the peak is 0.8 Mbps: 1.0 is enough, 0.5 is not. The saves
  // list redundant, speed, unique, streams and failover, in that order.
  struct Case {
    const char* what;
    double loss;
    double fastest;  // Mbps; the stream's peak is 0.8
    int switch_second;  // 0: stays in Speed for ten seconds
    OverallStreamingStats saves;
  };
  for (const Case& c : std::vector<Case>{
           {"fast connection, lossy links", 1.0, 1.0, 5, {1, 0, 1, 1, 0}},
           {"fast connection, calm links", 0.0, 1.0, 0, {0, 0, 0, 1, 0}},
           {"stream above every connection", 1.0, 0.5, 0, {0, 0, 0, 1, 0}},
       }) {
    // A new manager per row starts with empty windows and zero totals, while the channel is
    // shared; the stop and the cleared flow table at the end of the row complete the separation.
    streaming_ = std::make_unique<StreamingManager>(channel_, &manager_);
    channel_->Use(CHOOSER_STREAMING);
    channel_->loss = c.loss;
    channel_->fastest = c.fastest;
    manager_.AssignFlow(brevanto_test::Outgoing(stream_).get(), nullptr);
    channel_->SignalStreamingRatesUpdate(0);
    thread_.ProcessMessages(0);
    int switched = 0;
    // Ends at the first switch, so the recorded second is the earliest one. Five samples are
    // needed, one per second, so a switch comes at second 5.
    for (int second = 1; second <= 10 && switched == 0; ++second) {
      Second(100);
      if (channel_->Effective() == CHOOSER_REDUNDANT) switched = second;
    }
    EXPECT_EQ(switched, c.switch_second) << c.what;
    EXPECT_EQ(channel_->totals, c.saves) << c.what;
    channel_->SignalStreamingStop();
    manager_.ClearAllFlows();
  }
}

TEST_F(StreamingManagerTest, RedundantReturnsToSpeedAfterFifteenQuietUpdates) {
  channel_->loss = 1.0;
  channel_->fastest = 10;
  Start();
  for (int i = 0; i < 5; ++i) Second(100);
  ASSERT_EQ(channel_->Effective(), CHOOSER_REDUNDANT);
  // Loss has kept the calm counter at 0 until now, so the return to speed needs the full 15 quiet
  // updates.
  channel_->loss = 0;
  LogCapture log;
  // The mode is checked before each quiet second: it is still redundant after 14 of them and
  // becomes speed with the fifteenth.
  for (int i = 1; i <= 15; ++i) {
    EXPECT_EQ(channel_->Effective(), CHOOSER_REDUNDANT) << "after " << i - 1 << " quiet updates";
    Second(100);
  }
  EXPECT_EQ(channel_->Effective(), CHOOSER_SPEED);
  EXPECT_EQ(log.Count("15 seconds without loss or high latency, switching to speed"), 1u);
  EXPECT_EQ(streaming_->streaming_stats().bonding_mode(), CHOOSER_SPEED);
}

TEST_F(StreamingManagerTest, TheRedundantModeOnlyUpdatesTheStatistics) {
  // A fixed redundant chooser leaves no mode to decide. Loss, a fast connection and the saving
  // flag would all earn credit under the streaming chooser, but here no rate window is created and
  // no redundant or speed save is counted.
  channel_->Use(CHOOSER_REDUNDANT);
  channel_->loss = 1.0;
  channel_->fastest = 10;
  channel_->saving = true;
  Start();
  for (int i = 0; i < 8; ++i) Second(100);
  EXPECT_EQ(channel_->Effective(), CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming_->streaming_stats().bonding_mode(), CHOOSER_REDUNDANT);
  EXPECT_EQ(streaming_->rate_window(CHOOSER_REDUNDANT), nullptr);
  EXPECT_EQ(channel_->totals.speed_saves + channel_->totals.redundant_saves, 0u);
}

TEST_F(StreamingManagerTest, SavesAreCreditedByKind) {
  struct Case {
    const char* what;
    double loss, fastest;
    bool saving;
    uint32_t connections;
    uint32_t failovers;
    OverallStreamingStats totals;
  };
  // Six seconds pass, yet a save is credited once per stream, not once per second. The second row
  // differs from the first in having one connection and earns nothing. A unique save accompanies
  // whichever kind was credited.
  for (const Case& c : std::vector<Case>{
           {"redundant save", 1.0, 10, false, 2, 0, {1, 0, 1, 1, 0}},
           {"switch with one connection", 1.0, 10, false, 1, 0, {0, 0, 0, 1, 0}},
           {"speed save", 0.0, 10, true, 2, 0, {0, 1, 1, 1, 0}},
           {"failover save", 0.0, 10, false, 2, 1, {0, 0, 1, 1, 1}},
       }) {
    streaming_ = std::make_unique<StreamingManager>(channel_, &manager_);
    channel_->Use(CHOOSER_STREAMING);
    channel_->loss = c.loss;
    channel_->fastest = c.fastest;
    channel_->saving = c.saving;
    channel_->connections = c.connections;
    channel_->failovers = 0;
    Start();
    for (int i = 0; i < 5; ++i) Second(100);
    // The failover count rises after five updates have seen 0, so the sixth one sees an increase
    // and credits it to the stream.
    channel_->failovers = c.failovers;
    Second(100);
    EXPECT_EQ(channel_->totals, c.totals) << c.what;
    channel_->SignalStreamingStop();
    manager_.ClearAllFlows();
  }
}

TEST_F(StreamingManagerTest, ARestartForgetsTheWindowsAndLeavesRedundant) {
  channel_->loss = 1.0;
  channel_->fastest = 10;
  Start();
  for (int i = 0; i < 5; ++i) Second(100);
  ASSERT_EQ(channel_->Effective(), CHOOSER_REDUNDANT);
  const uint64_t key = Outgoing(stream_)->GetPacketFlowIdUInt(false);
  ASSERT_GT(Entry(key).usage.averagers_if_any()->incoming_rate.num_samples(), 0u);
  // The stream ends and the channel polls at the shortest interval again.
  channel_->SignalStreamingStop();
  LogCapture log;
  // No messages are run after this signal, so the reset and the switch to speed happen inside the
  // signal itself. The stop before it is needed because an active stream would block the restart,
  // and the log capture starts after the stop, so the counted line comes from here.
  channel_->SignalStreamingRatesUpdate(0);
  EXPECT_EQ(log.Count("No traffic, switching from redundant to speed"), 1u);
  EXPECT_EQ(channel_->Effective(), CHOOSER_SPEED);
  EXPECT_EQ(streaming_->calm_seconds(), 15u);
  EXPECT_EQ(streaming_->rate_window(CHOOSER_SPEED), nullptr);
  EXPECT_EQ(streaming_->rate_window(CHOOSER_REDUNDANT), nullptr);
  // The restart also clears the flow's own rate averages in the table, not just the manager's
  // windows; they held samples before.
  EXPECT_EQ(Entry(key).usage.averagers_if_any()->incoming_rate.num_samples(), 0u);
  EXPECT_EQ(streaming_->streaming_stats().bonding_mode(), CHOOSER_SPEED);
}

// ---- Statistics.

TEST_F(StreamingManagerTest, AMarkedStreamIsMeasuredEverySecondAndItsRecordKeptCurrent) {
  Start();
  const uint64_t key = Outgoing(stream_)->GetPacketFlowIdUInt(false);
  for (int second = 1; second <= 4; ++second) {
    Second(100);
    EXPECT_EQ(Updates(), static_cast<uint32_t>(second + 1));
  }
  const auto& flows = streaming_->streaming_stats().flows();
  ASSERT_EQ(flows.size(), 1u);
  const FlowStats& stream = flows.begin()->second;
  EXPECT_EQ(stream.id, key);
  EXPECT_EQ(stream.start_time, Entry(key).created);
  EXPECT_EQ(stream.duration, 4u);
  // 100 packets of 1000 bytes are 800,000 bits in a second, or 0.8 Mbps.
  EXPECT_DOUBLE_EQ(stream.upload_speed, 0.8);
  EXPECT_EQ(stream.name, "RTP");
  EXPECT_EQ(stream.health, 2);
  EXPECT_TRUE(streaming_->HasActiveStreams());
  const Json::Value session = streaming_->GetStreamingStats();
  EXPECT_EQ(session["bonding_mode"].asString(), "SP");
  EXPECT_EQ(session["streams"].size(), 1u);
}

TEST_F(StreamingManagerTest, AnExpiredStreamEndsEvenWhenNoInactiveNoticeCame) {
  // Received only and marked by a rule: the table ends it without an inactive notice.
  Start();
  const uint64_t key = Outgoing(stream_)->GetPacketFlowIdUInt(false);
  // The rule marks the flow although it has sent nothing, so a stream exists without any traffic
  // behind it.
  manager_.SetPriorityFlow(key, true, "camera");
  Second(0);
  ASSERT_TRUE(streaming_->HasActiveStreams());
  const int handed = channel_->totals_handed;
  manager_.ClearAllFlows();
  EXPECT_FALSE(streaming_->HasActiveStreams());
  // Ending the stream hands the totals to the channel exactly once.
  EXPECT_EQ(channel_->totals_handed, handed + 1);
}

TEST_F(StreamingManagerTest, AnInactiveFlowEndsItsStream) {
  Start();
  for (int i = 0; i < 3; ++i) Second(100);
  ASSERT_TRUE(streaming_->HasActiveStreams());
  const uint64_t key = Outgoing(stream_)->GetPacketFlowIdUInt(false);
  // The rates in the notice replace the measured ones: the record ends with an upload speed of 0.7
  // instead of the 0.8 that the traffic gave.
  manager_.SignalFlowInactive(key, Entry(key).created, 0.7, 0.1);
  EXPECT_FALSE(streaming_->HasActiveStreams());
  EXPECT_EQ(streaming_->streaming_stats().flows().begin()->second.upload_speed, 0.7);
}

TEST_F(StreamingManagerTest, AnEndedStreamIsStoredAtTheNextFlushAndLoadedByTheNextManager) {
  brevanto_test::TempDir dir;
  BrevantoDb::Init(rtc::Pathname(dir.File("sql.db")), rtc::Pathname());
  // Declared after the directory, so the database is closed before its directory goes away, also
  // when an assertion leaves the test early.
  brevanto_test::ScopeExit close{[] { BrevantoDb::Deinit(); }};
  BrevantoDb* db = BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  // The empty blocking call returns after the database thread has worked through what was queued
  // before it, so the read that follows sees every earlier write.
  const auto stored = [db] {
    db->thread()->BlockingCall([] {});
    return db->getStreamingInfo(true);
  };
  Start();
  for (int i = 0; i < 3; ++i) Second(100);
  const uint64_t key = Outgoing(stream_)->GetPacketFlowIdUInt(false);
  manager_.SignalFlowInactive(key, Entry(key).created, 0.7, 0.1);
  EXPECT_TRUE(stored().empty()) << "nothing before the flush";
  // The ended stream waits in the manager until this call; the flow id and start time identify its
  // row.
  streaming_->FlushPendingStats();
  const std::vector<msgStreamingData> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flow_id, key);
  EXPECT_EQ(rows[0].start_time, Entry(key).created);

  // A second manager on the same channel loads the stored stream in Initialize. It comes back as a
  // record for the statistics, not as an active stream.
  StreamingManager next(channel_, &manager_);
  next.Initialize();
  ASSERT_EQ(next.streaming_stats().flows().size(), 1u);
  EXPECT_FALSE(next.HasActiveStreams());
  EXPECT_EQ(next.GetStreamingStats()["streams"][0]["name"].asString(), "RTP");
}

TEST(StreamingManagerStaticTest, WithoutAManagerTheStatisticsNameSpeedAndNoStreams) {
  const Json::Value stats = StreamingManager::EmptyStreamingStats();
  // JsonCpp returns member names in key order, so this comparison also rules out additional
  // members.
  EXPECT_EQ(stats.getMemberNames(), (std::vector<std::string>{"bonding_mode", "streams"}));
  EXPECT_EQ(stats["bonding_mode"].asString(), "SP");
  EXPECT_TRUE(stats["streams"].isArray());
  EXPECT_EQ(stats["streams"].size(), 0u);
}

TEST(StreamingManagerStaticTest, TheModeRulesCompareCalmSecondsAndRates) {
  // Redundant needs a connection strictly faster than the peak and fewer than 15 calm seconds: 5
  // against 4 passes at 14 calm seconds, while 4 against 4 does not. Speed looks at the calm
  // seconds alone and starts at 15, so the two rules never hold together.
  struct Case {
    double fastest, peak;
    uint32_t calm;
    bool redundant, speed;
  };
  for (const Case& c : std::vector<Case>{{5, 4, 14, true, false},
                                         {5, 4, 0, true, false},
                                         {5, 4, 15, false, true},
                                         {4, 4, 3, false, false},
                                         {3, 4, 3, false, false}}) {
    EXPECT_EQ(StreamingManager::ToRedundant(c.fastest, c.peak, c.calm), c.redundant) << c.fastest << "/" << c.calm;
    EXPECT_EQ(StreamingManager::ToSpeed(c.calm), c.speed) << c.calm;
  }
}

}  // namespace
}  // namespace brevanto
