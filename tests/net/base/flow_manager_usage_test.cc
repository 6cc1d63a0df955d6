/*
 * Drives FlowManager on the fixture's fake clock and reads back what TrackUsage leaves behind:
 * byte counters per flow, records per DSCP value, protocol counters and the times at which
 * applications last received. A test opens a flow first, because Account looks the entry up by key
 * and takes the flow id from it; it then accounts packets and moves the clock. The transition
 * tests add a JSON event logger on a temporary file: OnTransitionEnd notes the applications active
 * around an address change, a later received packet resolves them, and the events are read back
 * once the logger is closed.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "net/base/flow_round_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::FlowPacket;
using brevanto_test::FlowRoundTest;
using brevanto_test::Incoming;
using brevanto_test::kTcp;
using brevanto_test::kUdp;
using brevanto_test::LogCapture;
using brevanto_test::Outgoing;

class FlowUsageAccountingTest : public FlowRoundTest {
 protected:
  // Accounts one packet of `p` on its flow (or on `id` when given).
  void Account(const FlowPacket& p, bool received, bool transport, int id = -1) {
    // The key comes from the outgoing form even for a received packet, so both directions find the
    // entry that Open created from an outgoing one.
    const uint64_t key = Outgoing(p)->GetPacketFlowIdUInt(false);
    const FlowManager::FlowEntry* entry = manager_.GetFlowEntry(key);
    // Any negative id means the flow's own id, while 0 is a real id that a test can force. The
    // entry is dereferenced just in the negative case, so the flow must have been opened by then.
    const uint16_t flow_id = id >= 0 ? static_cast<uint16_t>(id) : entry->flow_id;
    auto packet = received ? Incoming(p, flow_id) : Outgoing(p);
    // Incoming has already set the id, but Outgoing leaves it unset, and TrackUsage is to see the
    // same id in both directions.
    packet->SetFlowId(flow_id);
    manager_.TrackUsage(packet.get(), received, transport);
  }
};

TEST_F(FlowUsageAccountingTest, EachDirectionAndLevelHasItsOwnCounters) {
  struct Case {
    bool received, transport;
    // Pointers to members let one loop check the two counters that should move and the six that
    // should not.
    uint64_t FlowManager::FlowUsage::*total;
    uint64_t FlowManager::FlowUsage::*since;
  };
  using U = FlowManager::FlowUsage;
  const std::vector<uint64_t U::*> all{&U::received_bytes,
                                       &U::sent_bytes,
                                       &U::received_bytes_since_read,
                                       &U::sent_bytes_since_read,
                                       &U::transport_received_bytes,
                                       &U::transport_sent_bytes,
                                       &U::transport_received_bytes_since_read,
                                       &U::transport_sent_bytes_since_read};
  // A new port per case opens a new flow, so the counters start at zero and nothing carries over
  // from the case before.
  uint16_t port = 40000;
  for (const Case& c : std::vector<Case>{{true, false, &U::received_bytes, &U::received_bytes_since_read},
                                         {false, false, &U::sent_bytes, &U::sent_bytes_since_read},
                                         {true, true, &U::transport_received_bytes,
                                          &U::transport_received_bytes_since_read},
                                         {false, true, &U::transport_sent_bytes, &U::transport_sent_bytes_since_read}}) {
    const FlowPacket p{.local_port = port++, .payload = 300};
    const uint64_t key = Open(p);
    // The length counts the IP and UDP headers too: 300 bytes of payload plus 20 and 8 make 328.
    const uint64_t length = Outgoing(p)->GetPayloadLength();
    Account(p, c.received, c.transport);
    Account(p, c.received, c.transport);
    const U& usage = Entry(key).usage;
    for (uint64_t U::*counter : all) {
      // Two packets of 328 bytes put 656 into both the running total and the since-read counter of
      // the chosen direction and level. The other six must stay 0, which catches a packet booked
      // on both levels or in both directions.
      const uint64_t expected = (counter == c.total || counter == c.since) ? 2 * length : 0;
      EXPECT_EQ(usage.*counter, expected) << "received " << c.received << " transport " << c.transport;
    }
  }
}

TEST_F(FlowUsageAccountingTest, DscpRecordsReportBitsSinceTheLastRead) {
  FlowPacket p{.dscp = 46};
  // Pads the payload until the whole IP packet is 1400 bytes: the default 100 bytes make a packet
  // of 128, so 1272 are added and the payload becomes 1372.
  p.payload += 1400 - Outgoing(p)->GetPayloadLength();
  Open(p);
  Account(p, true, false);
  Account(p, false, true);
  Json::Value first(Json::arrayValue);
  manager_.GetDscpStats(first);
  ASSERT_EQ(first.size(), 1u);
  const Json::Value& r = first[0];
  EXPECT_EQ(r["dscp"].asInt(), 46);
  EXPECT_EQ(r["rcvBytes"].asUInt64(), 1400u);
  EXPECT_EQ(r["sndBytes"].asUInt64(), 0u);
  EXPECT_EQ(r["transportSndBytes"].asUInt64(), 1400u);
  EXPECT_EQ(r["transportRcvBytes"].asUInt64(), 0u);
  // No time passes on the fake clock in this test, so the figure is the plain bit count, 1400
  // bytes times 8, and not a quotient by elapsed time.
  EXPECT_EQ(r["rcvBps"].asDouble(), 11200.0);
  EXPECT_EQ(r["transportSndBps"].asDouble(), 11200.0);
  EXPECT_EQ(r["sndBps"].asDouble(), 0.0);

  // The first read used up the since-read amounts, so the rates fall to zero while the byte totals
  // stay at 1400. A second reader of these statistics would therefore take bits away from the
  // first.
  Json::Value second(Json::arrayValue);
  manager_.GetDscpStats(second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["rcvBytes"].asUInt64(), 1400u);
  EXPECT_EQ(second[0]["rcvBps"].asDouble(), 0.0);
  EXPECT_EQ(second[0]["transportSndBps"].asDouble(), 0.0);
  // Records outlive the flows.
  manager_.ClearAllFlows();
  Json::Value third(Json::arrayValue);
  manager_.GetDscpStats(third);
  EXPECT_EQ(third.size(), 1u);
}

TEST_F(FlowUsageAccountingTest, FlowsWithoutDscpKeepNoRecord) {
  // The default packet has DSCP 0, which counts as unmarked: its bytes must not create a record
  // for the value 0.
  const FlowPacket p{};
  Open(p);
  Account(p, true, false);
  Json::Value stats(Json::arrayValue);
  manager_.GetDscpStats(stats);
  EXPECT_EQ(stats.size(), 0u);
}

TEST_F(FlowUsageAccountingTest, ProtocolCountersCountUserLevelPacketsOnly) {
  struct Case {
    const char* what;
    FlowPacket p;
    bool received, transport;
    std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> counters;  // queries, answers, SYNs, SYN-ACKs
  };
  const FlowPacket dns{.local_port = 40001, .remote_port = 53};
  // The flag bytes are those of the TCP header: 0x02 is SYN, 0x10 is ACK, and 0x12 is both
  // together.
  const FlowPacket syn{.protocol = kTcp, .local_port = 40002, .remote_port = 443, .tcp_flags = 0x02};
  const FlowPacket synack{.protocol = kTcp, .local_port = 40003, .remote_port = 443, .tcp_flags = 0x12};
  const FlowPacket ack{.protocol = kTcp, .local_port = 40004, .remote_port = 443, .tcp_flags = 0x10};
  const FlowPacket tcp53{.protocol = kTcp, .local_port = 40005, .remote_port = 53, .tcp_flags = 0x10};
  for (const Case& c : std::vector<Case>{{"DNS query", dns, false, false, {1, 0, 0, 0}},
                                         {"DNS answer", dns, true, false, {0, 1, 0, 0}},
                                         {"DNS on the transport", dns, true, true, {0, 0, 0, 0}},
                                         {"DNS over TCP", tcp53, false, false, {0, 0, 0, 0}},
                                         {"SYN sent", syn, false, false, {0, 0, 1, 0}},
                                         {"SYN received", syn, true, false, {0, 0, 0, 0}},
                                         {"SYN-ACK received", synack, true, false, {0, 0, 0, 1}},
                                         {"SYN-ACK on the transport", synack, true, true, {0, 0, 0, 0}},
                                         {"plain ACK", ack, false, false, {0, 0, 0, 0}}}) {
    Open(c.p);
    // Several rows share a flow, and each expects its own packet alone in the counters, so they
    // have to be back at zero before Account runs. The flow itself must survive this sweep, since
    // Account still needs its entry.
    manager_.CleanIdleFlows(0);
    Account(c.p, c.received, c.transport);
    EXPECT_EQ(manager_.protocol_counters(), c.counters) << c.what;
  }
}

TEST_F(FlowUsageAccountingTest, TheDefaultFlowAndUnknownIdsAreNotCounted) {
  const FlowPacket dns{.remote_port = 53, .dscp = 46};
  const uint64_t key = Open(dns);
  manager_.CleanIdleFlows(0);
  // Id 0 is the default flow and no flow has id 999. The packet goes to port 53 with DSCP 46, so
  // on a known flow it would show up in the DNS counters and in the DSCP records as well as in the
  // byte counts.
  for (int id : {0, 999}) {
    Account(dns, true, false, id);
    Account(dns, false, false, id);
  }
  // The sum of the two unsigned counters stands for both: neither direction may have been booked
  // on the real flow just because the packet's addresses match it.
  EXPECT_EQ(Entry(key).usage.received_bytes + Entry(key).usage.sent_bytes, 0u);
  EXPECT_EQ(manager_.protocol_counters(), std::make_tuple(0, 0, 0, 0));
  Json::Value stats(Json::arrayValue);
  manager_.GetDscpStats(stats);
  EXPECT_EQ(stats.size(), 0u);
}

TEST_F(FlowUsageAccountingTest, ApplicationsAreForgottenAMinuteAfterTheirLastPacket) {
  struct Case {
    int64_t ms_later;
    bool kept;
  };
  // The limit is inclusive: at exactly 60000 ms the application is still listed, one millisecond
  // later it is gone.
  for (const Case& c : std::vector<Case>{{59000, true}, {60000, true}, {60001, false}, {61000, false}}) {
    const FlowPacket p{};
    const uint64_t key = Open(p);
    manager_.AssignAppToFlow(key, "Player", "");
    Account(p, true, false);
    clock_.AdvanceTimeMillis(c.ms_later);
    // Time alone removes nothing; the entry goes when this sweep runs and finds it too old.
    manager_.CleanIdleFlows(1);
    EXPECT_EQ(manager_.apps_last_received().count("Player"), c.kept ? 1u : 0u) << c.ms_later << " ms";
    manager_.ClearAllFlows();
    // Rows that keep the application would leave it for the next one, so two minutes pass and the
    // list is swept again before the next row starts.
    clock_.AdvanceTimeMillis(120000);
    manager_.CleanAppsLastSent();
  }
}

TEST_F(FlowUsageAccountingTest, SentPacketsDoNotMakeAnApplicationRecent) {
  const FlowPacket p{};
  manager_.AssignAppToFlow(Open(p), "Player", "");
  Account(p, false, false);
  // Neither level of sending counts, whereas a packet received on the transport level below is
  // enough to list the application.
  Account(p, false, true);
  EXPECT_TRUE(manager_.apps_last_received().empty());
  Account(p, true, true);
  EXPECT_EQ(manager_.apps_last_received().count("Player"), 1u);
}

// Gives each test a logger that writes into its own temporary directory. The directory is declared
// before the logger, so it is destroyed after it and the file's folder outlives the writer.
class AppTransitionTest : public FlowUsageAccountingTest {
 protected:
  AppTransitionTest() { logger_.Initialize(dir_.File("events.json")); }

  std::vector<Json::Value> Events() {
    // Closing comes first so that the file is complete when it is read. Tests therefore call this
    // once, after their last packet.
    logger_.Close();
    std::vector<Json::Value> events;
    std::istringstream in(brevanto_test::ReadFileText(dir_.File("events.json")));
    for (std::string line; std::getline(in, line);) {
      Json::Value value;
      std::istringstream one(line);
      std::string errors;
      // Each line is parsed by itself, and one that does not parse is skipped without failing the
      // test, which is why callers check the number of events.
      if (Json::parseFromStream(Json::CharReaderBuilder(), one, &value, &errors)) events.push_back(value);
    }
    return events;
  }

  brevanto_test::TempDir dir_;
  JsonEventLogger logger_;
};

TEST_F(AppTransitionTest, AnInterruptedApplicationIsReportedWhenItReceivesAgain) {
  struct Case {
    int64_t gap_ms;  // from the last packet before the transition to the next one
    bool event;
  };
  // The gap runs from the last packet before the transition, not from the transition itself: 4500
  // ms is 2000 before it and 2500 after it. An event needs a gap below 60000 ms, so 59999 gives
  // one and 60000 does not.
  for (const Case& c : std::vector<Case>{{4500, true}, {59999, true}, {60000, false}, {70000, false}}) {
    manager_.ClearAllFlows();
    const FlowPacket p{};
    const uint64_t key = Open(p);
    manager_.AssignAppToFlow(key, "Player", "");
    manager_.SetEventLogger(&logger_);
    Account(p, true, false);
    clock_.AdvanceTimeMillis(2000);
    std::map<uint16_t, uint64_t> in_flight;
    manager_.OnTransitionEnd(rtc::IPAddress(0xC0A80002), rtc::IPAddress(0x0A000002), 0, in_flight);
    ASSERT_EQ(manager_.transition_apps().count("Player"), 1u) << c.gap_ms;
    clock_.AdvanceTimeMillis(c.gap_ms - 2000);
    // A new capture for each row keeps the message counts below free of earlier rows.
    LogCapture log;
    Account(p, true, false);
    EXPECT_EQ(log.Count("Found transition app Player, duration " + std::to_string(c.gap_ms)), 1u) << c.gap_ms;
    EXPECT_EQ(log.Count("Detected an app transition for Player"), c.event ? 1u : 0u) << c.gap_ms;
    // The application is taken off the list even when the gap was too long for an event, so a
    // later packet cannot report the same transition again.
    EXPECT_TRUE(manager_.transition_apps().empty()) << c.gap_ms;
  }
  const std::vector<Json::Value> events = Events();
  // Four rows ran but just the first two were short enough, so the file holds the 4500 ms and the
  // 59999 ms events in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].asString(), "app_transition");
  EXPECT_EQ(events[0]["original_ip"].asString(), "192.168.0.2");
  EXPECT_EQ(events[0]["new_ip"].asString(), "10.0.0.2");
  EXPECT_EQ(events[0]["duration"].asUInt(), 4500u);
  EXPECT_EQ(events[0]["app_name"].asString(), "Player");
  EXPECT_EQ(events[1]["duration"].asUInt(), 59999u);
}

TEST_F(AppTransitionTest, TheTransitionRemembersTheApplicationsActiveAroundIt) {
  struct Case {
    const char* what;
    int64_t quiet_ms;  // since the application's last packet
    uint32_t window_ms;
    uint64_t in_flight;
    bool queued;
    bool remembered;
  };
  // Without a window the last packet may be up to 3000 ms old, inclusive. A window of 6000 extends
  // that, so 9000 still counts. Packets in flight or queued keep the application however long it
  // has been quiet, here 20 seconds.
  for (const Case& c : std::vector<Case>{{"recent", 2000, 0, 0, false, true},
                                         {"at the limit", 3000, 0, 0, false, true},
                                         {"too long ago", 3001, 0, 0, false, false},
                                         {"inside the window", 9000, 6000, 0, false, true},
                                         {"packets in flight", 20000, 0, 4, false, true},
                                         {"packets queued", 20000, 0, 0, true, true}}) {
    manager_.ClearAllFlows();
    queue_.ClearQueue();
    const FlowPacket p{};
    const uint64_t key = Open(p);
    manager_.AssignAppToFlow(key, "Player", "");
    Account(p, true, false);
    clock_.AdvanceTimeMillis(c.quiet_ms);
    // The manager was given this queue by the fixture, so a packet waiting here is how it learns
    // that the flow still has something to send.
    if (c.queued) {
      MultiFlowCodelQueue::QueueFlags flags;
      queue_.EnqueuePacket(Outgoing(p).get(), flags, LatencyClock32());
    }
    // The map is keyed by tunnel flow id and has an entry in each row, often with a count of 0;
    // such an entry must read as nothing in flight, or the row that is too long ago would be
    // remembered.
    std::map<uint16_t, uint64_t> in_flight{{Entry(key).flow_id, c.in_flight}};
    manager_.OnTransitionEnd(rtc::IPAddress(1), rtc::IPAddress(2), c.window_ms, in_flight);
    EXPECT_EQ(manager_.transition_apps().count("Player"), c.remembered ? 1u : 0u) << c.what;
  }
}

TEST_F(AppTransitionTest, WithoutAnEventLoggerTransitionsAreNeverResolved) {
  const FlowPacket p{};
  // The fixture's logger exists but is not handed to the manager here. The packet after the
  // transition then leaves the application on the list and writes no event.
  manager_.AssignAppToFlow(Open(p), "Player", "");
  Account(p, true, false);
  std::map<uint16_t, uint64_t> in_flight;
  manager_.OnTransitionEnd(rtc::IPAddress(1), rtc::IPAddress(2), 0, in_flight);
  clock_.AdvanceTimeMillis(1000);
  Account(p, true, false);
  EXPECT_EQ(manager_.transition_apps().count("Player"), 1u);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace brevanto
