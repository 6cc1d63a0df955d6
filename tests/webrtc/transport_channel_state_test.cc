// The connection-state evaluation: its cadence on the fake clock, the decisions it takes
// (estimate and size limit, session maxima, failovers, bonding periods, the watchdog, the
// sleeping level) as tables over plain readings, and one evaluation over a loopback pair.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "webrtc/session_stats.h"
#include "base/packet.h"
#include "base/synchronizedratetracker.h"
#include "base/timefunc.h"
#include "net/base/flow_manager.h"
#include "support/ip_packet_builder.h"
#include "support/link_model.h"
#include "support/log_capture.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/transport_channel_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::TransportChannelTest;
using StateChannel = BrevantoTransportChannel;

using ChannelStateCadenceTest = TransportChannelTest;

// Picks the full state updates out of the messages the channel has handled and gives their times
// relative to start, so the expected lists below don't depend on where the fake clock stands.
std::vector<int64_t> FullUpdateTimes(const brevanto_test::RecordingChannel& channel, int64_t start) {
  std::vector<int64_t> times;
  for (const auto& h : channel.handled) {
    if (h.id == MSG_UPDATE_CONNECTION_STATES) times.push_back(h.at_ms - start);
  }
  return times;
}

// The gaps between idle updates grow from 1 s through 2, 5, 10, 20 and 30 s to 60 s, and the last
// gap repeats: 69000, 129000, 189000. Advancing to 190000 stops just after the second 60 s gap, so
// the list shows both the growth and the ceiling.
TEST_F(ChannelStateCadenceTest, IdleFullUpdatesBackOffAndAResetAtIndexThreeRunsOneAtOnce) {
  const int64_t start = rtc::TimeMillis();
  channel_.Connect();
  Advance(190000);
  EXPECT_EQ(FullUpdateTimes(channel_, start),
            (std::vector<int64_t>{1000, 2000, 4000, 9000, 19000, 39000, 69000, 129000, 189000}));
  EXPECT_EQ(channel_.poll_interval_index(), 7u);

  // The record is emptied first, so the next list holds only what the reset causes.
  channel_.handled.clear();
  const int64_t reset_at = rtc::TimeMillis();
  channel_.ResetPollIntervalIndex();
  // Messages are run before the clock moves. That is why an update posted by the reset is recorded
  // at 0 and can be told from one that waited for a timer.
  thread_.ProcessMessages(0);
  Advance(3500);
  // Traced from the reset: one update at 0, the next 1000 ms later, then a gap of 2000 ms, which
  // gives 3000. The window of 3500 ms ends before the 5 s gap that follows.
  EXPECT_EQ(FullUpdateTimes(channel_, reset_at), (std::vector<int64_t>{0, 1000, 3000}))
      << "one at once, the queued one removed, then the table from the start";

  // Below index 3 a reset only moves the index.
  channel_.handled.clear();
  channel_.ResetPollIntervalIndex();
  const int64_t low_at = rtc::TimeMillis();
  Advance(1500);
  const std::vector<int64_t> after_low = FullUpdateTimes(channel_, low_at);
  ASSERT_FALSE(after_low.empty());
  EXPECT_GT(after_low.front(), 0);
}

// Asking for the list has a side effect on the schedule: it puts the poll index back to 0, even
// when there is no connection to list.
TEST_F(ChannelStateCadenceTest, TheTunnelConnectionsListKeepsUpdatesOneSecondApart) {
  channel_.Connect();
  Advance(30000);
  // By 30 s the idle updates at 1, 2, 4, 9 and 19 s have raised the index. Checking this first
  // makes the later 0 a real change and not the starting value.
  ASSERT_GE(channel_.poll_interval_index(), 3u);
  Json::Value list;
  channel_.GetTunnelConnectionsJson(list);
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(channel_.poll_interval_index(), 0u);
}

// The give-up count advances only on full updates at poll index 0 with sending blocked, so this
// also shows that a blocked tunnel is not left to the idle back-off. With gaps growing to 60 s the
// count could not reach 70 in this time.
TEST_F(ChannelStateCadenceTest, ABlockedTunnelWithNoConnectionIsGivenUpAfter75Seconds) {
  // Keeps the time and reason of each disconnect notice. It derives from has_slots, which drops
  // its connections when destroyed, so the channel, which outlives this local object, is not left
  // with a dangling slot.
  struct Watch : sigslot::has_slots<sigslot::single_threaded> {
    std::vector<std::pair<int64_t, int>> disconnects;
    void On(disconnect_message_type reason) { disconnects.push_back({rtc::TimeMillis(), reason}); }
  } watch;
  channel_.SignalDisconnectMessage.connect(&watch, &Watch::On);
  const int64_t start = rtc::TimeMillis();
  channel_.Connect();
  Advance(1000);
  auto packet = brevanto_test::PacketWith(brevanto_test::IPv4(brevanto_test::kUdp,
                                                              brevanto_test::Udp(1, 2, Bytes(100, 1))));
  // The failed send is what marks the tunnel as blocked. Without it the watchdog would clear its
  // count on each update, however long the tunnel had no connection.
  EXPECT_EQ(channel_.SendPacket(packet.get()), BrevantoTransportChannel::kSendNoConnection);
  ASSERT_TRUE(channel_.send_blocked());
  // The clock now stands 75000 ms after the start, but the first second passed before sending was
  // blocked, so the count is still short of 75 and no notice may have been sent.
  Advance(74000);
  EXPECT_TRUE(watch.disconnects.empty()) << "counting, one second per full update";
  EXPECT_GE(channel_.no_connection_seconds(), 70u);
  // Three more seconds take the count past 75. At least two notices are expected because the
  // watchdog repeats its decision as long as the tunnel stays blocked.
  Advance(3000);
  ASSERT_GE(watch.disconnects.size(), 2u) << "and again on every update after";
  EXPECT_EQ(watch.disconnects[0].second, DISCONNECT_TIMEOUT);
  EXPECT_LE(watch.disconnects[0].first - start, 77000);
}

// Both functions work on plain readings, so no channel is needed. The estimate falls back to 10
// Mbps when nothing usable was measured, and the size limit never drops below a jumbo packet.
TEST(ChannelStateDecisionTest, EstimateAndSizeLimit) {
  struct Case {
    const char* what;
    std::vector<StateChannel::EstimateReading> readings;
    uint64_t estimate;
    uint64_t limit;
  };
  const uint64_t jumbo = Packet::JUMBO_MTU;
  const uint64_t largest = Packet::MAX_ENCAPSULATED_PACKET;
  // An undetected connection counts as 10 Mbps whatever it reads, so 5.5 detected plus 2.0
  // undetected gives 15500000. The size limit is a quarter of the window held between the two
  // sizes above: a window of 4 x jumbo + 400 gives jumbo + 100, while 0xFFFFFFFF is cut to the
  // largest packet.
  const Case cases[] = {
      {"no write connection", {}, 10000000, jumbo},
      {"5.5 Mbps detected + 2 Mbps undetected", {{1, 5.5, true, 8000}, {1, 2.0, false, 8000}}, 15500000, jumbo},
      {"no connection with a usage index", {{0, 50.0, true, 8000}}, 10000000, jumbo},
      {"detected at 0", {{1, 0.0, true, 0}}, 10000000, jumbo},
      {"large windows cap at the largest packet", {{1, 100.0, true, 0xFFFFFFFFu}}, 100000000, largest},
      {"a window above four jumbo packets", {{1, 1.0, true, static_cast<uint32_t>(jumbo * 4 + 400)}}, 1000000,
       jumbo + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StateChannel::TunnelEstimateFor(c.readings), c.estimate);
    // The larger of the two is expected because the jumbo size is the floor. It would also win
    // over the cap if the packet constants were ever changed to make the cap smaller.
    EXPECT_EQ(StateChannel::SendSizeLimitFor(c.readings), std::max(c.limit, jumbo));
  }
}

// The function does two separate things: it raises the maximum in place for any larger value, and
// it returns whether the rise is big enough to mark the statistics.
TEST(ChannelStateDecisionTest, SessionMaximaMarkStatisticsOnlyAboveTwentyPercent) {
  struct Case {
    double before;
    double now;
    double after;
    bool record;
  };
  // From 10.0 the mark needs more than 12.0: 11.0 and 12.0 raise the maximum without it, 12.1 sets
  // it. A lower value leaves the maximum alone. From 0.0 any positive value is a big enough rise,
  // but 0.0 again is not.
  const Case cases[] = {
      {10.0, 11.0, 11.0, false}, {10.0, 12.1, 12.1, true}, {10.0, 12.0, 12.0, false},
      {10.0, 9.0, 10.0, false},  {0.0, 0.5, 0.5, true},    {0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.now);
    double maximum = c.before;
    EXPECT_EQ(StateChannel::RaiseSessionMaximum(maximum, c.now), c.record);
    EXPECT_DOUBLE_EQ(maximum, c.after);
  }
}

TEST(ChannelStateDecisionTest, FailoversAreCountedOncePerTenSecondsAndOnlyWithTraffic) {
  using Outcome = StateChannel::FailoverOutcome;
  // The base case that the others vary: one of two usable connections has just been lost, traffic
  // is flowing, and the last failover was 50 s ago. Each row below changes only the fields its
  // outcome depends on.
  StateChannel::FailoverReading busy;
  busy.became_unusable = true;
  busy.usable_now = 1;
  busy.previous_usable = 2;
  busy.previous_write = 2;
  busy.recv_bytes_per_second = 100000;
  busy.now_ms = 50000;
  busy.last_failover_ms = 0;

  struct Case {
    const char* what;
    StateChannel::FailoverReading reading;
    Outcome outcome;
  };
  std::vector<Case> cases;
  cases.push_back({"busy, first", busy, Outcome::kCounted});
  Case idle{"200 bytes per second both ways", busy, Outcome::kLoggedOnly};
  // The two directions are not added up. Together they make 400 bytes per second, more than the
  // 251 that is enough in the upload case, yet the failover is only logged.
  idle.reading.recv_bytes_per_second = 200;
  idle.reading.sent_bytes_per_second = 200;
  cases.push_back(idle);
  Case upload{"upload only", busy, Outcome::kCounted};
  upload.reading.recv_bytes_per_second = 0;
  upload.reading.sent_bytes_per_second = 251;
  cases.push_back(upload);
  Case soon{"9 s after the last", busy, Outcome::kSignalled};
  soon.reading.last_failover_ms = busy.now_ms - 9000;
  cases.push_back(soon);
  Case exactly{"exactly 10 s after", busy, Outcome::kSignalled};
  // The interval has to be exceeded: at exactly 10000 ms the failover is still signalled without
  // being counted.
  exactly.reading.last_failover_ms = busy.now_ms - 10000;
  cases.push_back(exactly);
  Case wrapped{"across the 32-bit wrap", busy, Outcome::kCounted};
  // The times are 32-bit milliseconds and the elapsed time is taken modulo 2^32. From 0xFFFFFFFF -
  // 6000 to 5000 is 6000 + 1 + 5000 = 11001 ms, which is over 10 s, so it counts. A signed or
  // widened difference would give a wrong age here.
  wrapped.reading.now_ms = 5000;
  wrapped.reading.last_failover_ms = 0xFFFFFFFFu - 6000;
  cases.push_back(wrapped);
  Case single{"one write connection before", busy, Outcome::kNone};
  // With a single write connection there was nothing to fail over from, so losing it is no
  // failover.
  single.reading.previous_write = 1;
  cases.push_back(single);
  Case shrank{"usable list shrank to a worse priority", busy, Outcome::kCounted};
  // No connection is reported as lost here. The failover is seen from the usable list going from 2
  // to 1 while the best priority goes from 0 to 1, a larger number being a worse priority.
  shrank.reading.became_unusable = false;
  shrank.reading.previous_top_priority = 0;
  shrank.reading.top_priority_now = 1;
  cases.push_back(shrank);
  Case same{"shrank, same top priority", shrank.reading, Outcome::kNone};
  // The list is still shorter, but the best priority is unchanged, so the traffic had no need to
  // move to a worse network.
  same.reading.top_priority_now = 0;
  cases.push_back(same);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StateChannel::FailoverFor(c.reading), c.outcome);
  }
}

TEST(ChannelStateDecisionTest, ABondingPeriodOpensOnceAndClosesAfterTenQuietFullUpdates) {
  // Updates 0 and 1 have two utilized connections, updates 2 to 11 are the ten quiet ones, and
  // update 12 follows the close.
  const std::vector<size_t> utilized = {2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  int32_t countdown = 0;
  std::vector<size_t> starts;
  std::vector<size_t> ends;
  std::vector<bool> active;
  for (size_t i = 0; i < utilized.size(); ++i) {
    const StateChannel::BondingStep step = StateChannel::BondingSessionStep(countdown, utilized[i]);
    // The step keeps no state of its own. The caller must hand the returned countdown to the next
    // call, and 0 means that no period is open, which is why the second 2 opens nothing new.
    countdown = step.countdown;
    if (step.started) starts.push_back(i);
    if (step.ended) ends.push_back(i);
    active.push_back(step.active);
  }
  EXPECT_EQ(starts, (std::vector<size_t>{0}));
  EXPECT_EQ(ends, (std::vector<size_t>{11})) << "the tenth update with fewer than two";
  // The closing update still belongs to the period, so active turns false one update later than
  // ended is reported.
  EXPECT_TRUE(active[11]);
  EXPECT_FALSE(active[12]);
  EXPECT_EQ(countdown, 0);
}

// The step adds to the caller's counter and decides from the new total, so one variable has to be
// passed through the whole run.
TEST(ChannelStateDecisionTest, TheWatchdogFlushesAtHalfTimeAndDisconnectsAt75Seconds) {
  using Action = StateChannel::WatchdogAction;
  uint32_t seconds = 0;
  std::vector<Action> trace;
  for (int update = 1; update <= 77; ++update) {
    // Each call stands for one second, so trace[n] is the decision at n + 1 seconds: index 36 is
    // 37 s, the whole-number half of 75, and index 74 is 75 s.
    trace.push_back(StateChannel::TunnelWatchdogStep(true, 0, true, 1000, seconds));
  }
  EXPECT_EQ(trace[35], Action::kCount);
  EXPECT_EQ(trace[36], Action::kFlush) << "37 s";
  EXPECT_EQ(trace[73], Action::kFlush);
  EXPECT_EQ(trace[74], Action::kDisconnect) << "75 s";
  EXPECT_EQ(trace[76], Action::kDisconnect) << "and on every update after";

  struct Case {
    const char* what;
    bool full;
    uint64_t index;
    bool blocked;
  };
  // Each row breaks one of the three conditions for counting: a full update, poll index 0 and a
  // blocked tunnel.
  const Case clears[] = {{"light update", false, 0, true}, {"idle index 2", true, 2, true}, {"not blocked", true, 0, false}};
  for (const Case& c : clears) {
    SCOPED_TRACE(c.what);
    // Starting from 50, already past the flush point, shows that a clearing step drops the whole
    // count and does not merely pause it.
    seconds = 50;
    EXPECT_EQ(StateChannel::TunnelWatchdogStep(c.full, c.index, c.blocked, 1000, seconds), Action::kClear);
    EXPECT_EQ(seconds, 0u);
  }
}

// The level is the worst priority that is to stay awake: 0 for primaries alone, 1 with
// secondaries, 2 with backups. 100 is the answer when no reading counts as a working connection.
TEST(ChannelStateDecisionTest, SleepingLevel) {
  using Reading = StateChannel::SleepReading;
  Reading healthy;  // an ALWAYS connection, usable for a while
  Reading congested = healthy;
  congested.congested_send = true;
  congested.send_mbps = 10;
  Reading congested_fast = congested;
  congested_fast.send_mbps = 50;
  Reading secondary = healthy;
  secondary.priority = 1;
  Reading backup_test = healthy;
  backup_test.priority = 2;
  backup_test.speed_testing = true;
  Reading weak_wifi = healthy;
  weak_wifi.wifi = true;
  weak_wifi.user_traffic = true;
  Reading weak_idle_wifi = weak_wifi;
  weak_idle_wifi.user_traffic = false;
  Reading lossy_wifi = healthy;
  lossy_wifi.wifi = true;
  lossy_wifi.recv_loss = 0.06f;
  Reading fresh = healthy;
  fresh.connection_minutes = 0;
  Reading lost = healthy;
  lost.lost_connectivity = true;
  Reading checking = healthy;
  checking.usable = false;
  checking.checking_usability = true;

  struct Case {
    const char* what;
    std::vector<Reading> readings;
    StateChannel::SleepContext context;
    int level;
  };
  // The current level takes part in the decision. With sleeping at 2 connections of priority 0 to
  // 2 are considered, with 0 only primaries are.
  StateChannel::SleepContext awake;
  awake.sleeping = 2;
  awake.now = 100000;
  StateChannel::SleepContext redundant = awake;
  redundant.redundant = true;
  StateChannel::SleepContext bypass = awake;
  bypass.bypass = true;
  StateChannel::SleepContext low_signal = awake;
  low_signal.wifi_low_signal = true;
  StateChannel::SleepContext asleep = awake;
  asleep.sleeping = 0;
  StateChannel::SleepContext recent_secondary = awake;
  // A secondary keeps its level for less than 10000 ms after its last use: 9999 ms ago still gives
  // 1, 10000 ms ago gives 0.
  recent_secondary.secondary_use_time = awake.now - 9999;
  StateChannel::SleepContext old_secondary = awake;
  old_secondary.secondary_use_time = awake.now - 10000;
  // Weak signal alone doesn't rule a Wi-Fi connection out, it takes user traffic as well, whereas
  // 6 % loss does so without a weak signal. The speed test row gives 2 although the current level
  // is 0, so a tested backup network is not put to sleep under the test.
  const Case cases[] = {
      {"one healthy primary", {healthy}, awake, 0},
      {"congested primary below the threshold", {congested}, awake, 1},
      {"congested primary above the threshold", {congested_fast}, awake, 0},
      {"Redundant mode", {healthy}, redundant, 1},
      {"priority bypass", {healthy}, bypass, 1},
      {"secondary in use", {healthy, secondary}, awake, 1},
      {"secondary used 9999 ms ago", {healthy}, recent_secondary, 1},
      {"secondary used 10000 ms ago", {healthy}, old_secondary, 0},
      {"speed test on a backup network", {healthy, backup_test}, asleep, 2},
      {"weak Wi-Fi with user traffic", {weak_wifi}, low_signal, 100},
      {"weak Wi-Fi, clean and idle", {weak_idle_wifi}, low_signal, 0},
      {"Wi-Fi losing 6 %", {lossy_wifi}, awake, 100},
      {"primary connected under a minute", {fresh}, awake, 100},
      {"lost connectivity", {lost}, awake, 100},
      {"checking its usability counts", {checking}, awake, 0},
      {"secondary above the sleeping level", {secondary}, asleep, 100},
      {"nothing", {}, awake, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StateChannel::SleepingLevelFor(c.readings, c.context).level, c.level);
  }
  EXPECT_TRUE(StateChannel::SleepingLevelFor({healthy, secondary}, awake).secondary_in_use);
}

TEST_F(ChannelStateCadenceTest, NoWorkingConnectionStepsTheSleepingLevelUpAndRerunsTheAllocator) {
  channel_.Connect();
  BrevantoNetworkManager* manager = channel_.GetNetworkManager();
  ASSERT_NE(manager, nullptr);
  // Puts the level at its start, so the single step up below ends at a known value.
  manager->ResetSleepPriorityLevel();
  // Taken after Connect, so allocations made while connecting are not mistaken for the one the
  // evaluation asks for.
  const int allocations = session_->allocations;
  LogCapture log(rtc::LS_INFO);
  channel_.UpdateSleepingConnectionLevel();
  // With no connections the decision function answers 100, but the channel moves the manager up by
  // one level only, so networks are woken in stages.
  EXPECT_EQ(manager->GetSleepingPriorityLevel(), 1);
  EXPECT_EQ(session_->allocations, allocations + 1);
  EXPECT_TRUE(log.Contains("No working connections found, moving up sleep priority"));
}

using ChannelStatePairTest = ChannelDataFixture;

TEST_F(ChannelStatePairTest, TheFirstUsableConnectionStartsTheSessionAndIsCounted) {
  // The capture has to exist before the pair connects, because the change from 0 is logged while
  // the connections come up.
  LogCapture log(rtc::LS_INFO);
  ChannelLoopbackPair pair(thread_, clock_, 2);
  ASSERT_TRUE(ConnectDataPair(pair, 2)) << "no loopback pair";
  EXPECT_TRUE(pair.client.SessionStatsEnabled());
  EXPECT_EQ(pair.client.GetSessionStatsObject()->session_type(), "vpn");
  // The text stops before the new count, since one or both connections may be usable when the
  // change is first noticed.
  EXPECT_TRUE(log.Contains("Number of usable connections changed from 0 to "));
  EXPECT_EQ(pair.client.network_usable_info().size(), 2u);
  EXPECT_NE(pair.client.GetTunnelEstimateBps(), 0u);
  EXPECT_GE(pair.client.GetSendPacketSizeLimit(), Packet::JUMBO_MTU);
}

TEST(ChannelBondingPeriodTest, TrafficOnTwoLinksOpensABondingPeriodThatClosesWhenItStops) {
  rtc::ScopedFakeClock clock;
  brevanto_test::LinkModelSocketServer links(5);
  brevanto_test::LinkModelThread thread(&links);
  // Two server ports (20000, 20001), two client links (20002, 20003); crossed pairs dropped
  // so that each link has one connection.
  brevanto_test::LinkSpec link;
  link.rate_bps = 20e6;
  link.delay_ms = 10;
  brevanto_test::LinkSpec hole;
  hole.blackhole = true;
  const rtc::SocketAddress server_a("127.0.0.1", 20000), server_b("127.0.0.1", 20001);
  const rtc::SocketAddress client_a("127.0.0.1", 20002), client_b("127.0.0.2", 20003);
  for (const auto& [c, s, spec] : {std::tuple{client_a, server_a, link}, std::tuple{client_b, server_b, link},
                                   std::tuple{client_a, server_b, hole}, std::tuple{client_b, server_a, hole}}) {
    // A link is set for one direction, so each pair is entered twice. A hole in one direction only
    // would still let packets through the other way.
    links.SetLink(c, s, spec);
    links.SetLink(s, c, spec);
  }
  ChannelLoopbackPair pair(thread, clock, 2, 2);
  ASSERT_TRUE(pair.ConnectBoth());
  ASSERT_TRUE(pair.Pump([&] {
    return pair.client.usable_connections().size() == 2 && pair.server.usable_connections().size() == 2;
  }));
  // Bonding needs two utilized connections, so the packets are spread over both links. The write
  // connections are refreshed afterwards to take up the new chooser.
  pair.client.UpdateConnectionChooserType(CHOOSER_ROUND_ROBIN);
  pair.client.UpdateWriteConnections(true, 1500, 0);
  FlowManager flows;
  for (int ms = 0; ms < 4000; ++ms) {
    // Two packets of 1000 payload bytes per millisecond make about 16 Mbit/s, or 8 on each 20
    // Mbit/s link, so both are well used and neither is overloaded.
    for (int i = 0; i < 2; ++i) {
      const Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(5000, 6000, Bytes(1000, 3)));
      auto packet = brevanto_test::PacketWith(ip);
      packet->SetOriginalPayloadLength(ip.size());
      flows.AssignFlow(packet.get(), nullptr);
      pair.client.SendPacket(packet.get());
    }
    thread.ProcessMessages(0);
    clock.AdvanceTimeMillis(1);
    // The packet handler recomputes the rates every second.
    if (ms % 1000 == 999) SynchronizedRateTracker::UpdateRates(ProcessTime32());
  }
  auto bonding_events = [&] {
    std::vector<std::string> events;
    for (const Json::Value& e : pair.ClientEvents()) {
      if (e["type"].asString() == "bonding") events.push_back(e["event"].asString());
    }
    return events;
  };
  EXPECT_EQ(bonding_events(), (std::vector<std::string>{"active"}));
  EXPECT_EQ(pair.client.GetSessionStatsObject()->bonding_session_count_, 1);
  EXPECT_GE(pair.client.GetSessionStatsObject()->bonding_update_count_, 2);
  // Closing takes ten quiet full updates, so 20 s of silence leaves room for the measured rates to
  // fall first.
  for (int ms = 0; ms < 20000; ms += 10) {
    thread.ProcessMessages(0);
    clock.AdvanceTimeMillis(10);
    // The clock moves in steps of 10 ms here, so the once-a-second match has to be a multiple of
    // 10. The 999 used above would never be hit and the rates would stay at their last busy value.
    if (ms % 1000 == 990) SynchronizedRateTracker::UpdateRates(ProcessTime32());
  }
  EXPECT_EQ(bonding_events(), (std::vector<std::string>{"active", "inactive"}));
  EXPECT_EQ(pair.client.GetSessionStatsObject()->bonding_countdown_, 0);
}

}  // namespace
}  // namespace brevanto
