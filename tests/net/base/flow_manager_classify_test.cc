#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/base/flow_manager.h"
#include "net/base/flow_services.h"
#include "net/base/flow_test_support.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::FlowPacket;
using brevanto_test::kTcp;
using brevanto_test::kUdp;
using brevanto_test::LogCapture;
using brevanto_test::Outgoing;
using brevanto_test::RecordingBlocker;

FlowServiceTables TestTables() {
  FlowServiceTables tables;
  tables.hosts = {"ingest.example", "live.example.net"};
  tables.host_patterns = {"(unclosed", R"(^edge-[0-9]+\.cdn\.example$)"};
  tables.service_names = {{"ingest.example", "Example Live"}, {"cdn.example", "Example Live"}};
  tables.subnets = {{"198.51.100.0/24", "Meet Test"}, {"2001:db8:1::/64", "Meet Test"}};
  tables.denylist = {{"parsed_name", {"Speedtest", "blockedname"}}, {"app_name", {"BadApp"}}};
  tables.allowlist = {{"parsed_name", {"goodname"}}, {"app_name", {"GoodApp"}}};
  return tables;
}

FlowManager::FlowEntry EntryWith(uint8_t protocol, uint16_t port, bool srt = false) {
  FlowManager::FlowEntry entry;
  entry.protocol = protocol;
  entry.remote_port = port;
  entry.srt = srt;
  return entry;
}

// An SRT handshake (control packet type 0, version 5, the SRT extension magic).
Bytes SrtHandshake() {
  Bytes b(48, 0);
  b[0] = 0x80;
  b[19] = 5;
  b[22] = 0x4A;
  b[23] = 0x17;
  return b;
}

class FlowClassifyTest : public ::testing::Test {
 protected:
  FlowClassifyTest() { manager_.SetServiceTables(TestTables()); }

  uint64_t Open(FlowPacket p) {
    auto packet = Outgoing(p);
    manager_.AssignFlow(packet.get(), nullptr);
    return packet->GetPacketFlowIdUInt(false);
  }
  FlowManager::FlowEntry& Entry(uint64_t key) { return FlowManagerTestPeer::Entry(manager_, key); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  FlowManager manager_;
  uint16_t next_port_ = 45000;
};

// ---- Names.

TEST_F(FlowClassifyTest, ParseHostnameGivesTheSecondLevelLabelOrTheServiceName) {
  struct Case {
    const char* host;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"www.example.com", "example"},
                                         {"a.b.c.d", "c"},
                                         {"example.com", "example"},
                                         {"localhost", ""},
                                         {"", ""},
                                         {"ingest.example", "Example Live"}}) {
    EXPECT_EQ(manager_.ParseHostname(c.host), c.name) << c.host;
  }
}

TEST_F(FlowClassifyTest, ParseProtocolNameTakesTheFirstRuleThatApplies) {
  struct Case {
    uint8_t protocol;
    uint16_t port;
    bool srt;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{kUdp, 1935, true, "SRT"},
                                         {kTcp, 1935, false, "RTMP"},
                                         {kUdp, 3389, false, "RDP"},
                                         {kTcp, 5900, false, "VNC"},
                                         {kTcp, 5901, false, "VNC"},
                                         {kUdp, 4500, false, "Wi-Fi Calling"},
                                         {kUdp, 5004, false, "RTP"},
                                         {kTcp, 5004, false, "RTP"},
                                         {kUdp, 9000, false, "LiveU"},
                                         {kUdp, 9010, false, "LiveU"},
                                         {kUdp, 9011, false, "UDP"},
                                         {kTcp, 9005, false, "TCP"},
                                         {1, 0, false, "ICMP"},
                                         {kTcp, 80, false, "HTTP"},
                                         {kTcp, 8080, false, "HTTP"},
                                         {kTcp, 443, false, "HTTPS"},
                                         {kUdp, 443, false, "UDP"},
                                         {kTcp, 22, false, "TCP"},
                                         {kUdp, 3478, false, "WebRTC"},
                                         {kTcp, 3478, false, "TCP"},
                                         {kUdp, 53, false, "UDP"},
                                         {58, 0, false, "ICMPV6"},
                                         {47, 0, false, ""}}) {
    EXPECT_EQ(FlowManager::ParseProtocolName(EntryWith(c.protocol, c.port, c.srt)), c.name)
        << int{c.protocol} << "/" << c.port << (c.srt ? " srt" : "");
  }
}

TEST_F(FlowClassifyTest, ParseStreamNameFallsThroughToTheFirstNonEmptyName) {
  struct Case {
    const char* app;
    const char* second_app;
    const char* fallback;
    const char* host;
    uint8_t protocol;
    const char* address;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{
           {"App", "Second", "reason", "www.example.com", kUdp, "192.0.2.1", "Second"},
           {"ingest.example", "", "reason", "", kUdp, "192.0.2.1", "Example Live"},
           {"Plain", "", "reason", "", kUdp, "192.0.2.1", "Plain"},
           {"", "", "reason", "www.example.com", kUdp, "192.0.2.1", "reason"},
           {"", "", "", "www.example.com", kUdp, "192.0.2.1", "example"},
           // A host without a dot names nothing: the protocol does.
           {"", "", "", "localhost", kUdp, "192.0.2.1", "UDP"},
           {"", "", "", "", 47, "192.0.2.1", "192.0.2.1:7000"},
           {"", "", "", "", 47, "", ""}}) {
    FlowManager::FlowEntry entry = EntryWith(c.protocol, 7000);
    entry.app_name = c.app;
    entry.second_app_name = c.second_app;
    entry.hostname = c.host;
    if (*c.address) entry.remote_address = rtc::IPAddress(ntohl(inet_addr(c.address)));
    EXPECT_EQ(manager_.ParseStreamName(entry, c.fallback), c.name) << c.app << "|" << c.second_app << "|" << c.host;
  }
}

// ---- SRT.

TEST_F(FlowClassifyTest, SrtIsLookedForInTheFirstTwelveUdpPacketsOnly) {
  struct Case {
    int plain_before;
    bool detected;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {11, true}, {12, false}}) {
    const FlowPacket plain{.local_port = static_cast<uint16_t>(41000 + c.plain_before), .remote_port = 7001};
    FlowPacket handshake = plain;
    handshake.data = SrtHandshake();
    const uint64_t key = Open(c.plain_before == 0 ? handshake : plain);
    for (int i = 1; i < c.plain_before; ++i) manager_.AssignFlow(Outgoing(plain).get(), nullptr);
    if (c.plain_before > 0) manager_.AssignFlow(Outgoing(handshake).get(), nullptr);
    EXPECT_EQ(Entry(key).srt, c.detected) << c.plain_before << " plain packets first";
    EXPECT_EQ(Entry(key).allowlisted, c.detected) << c.plain_before;
    EXPECT_EQ(Entry(key).srt_inspections, std::min(c.plain_before + 1, 12)) << c.plain_before;
    EXPECT_EQ(FlowManager::ParseProtocolName(Entry(key)), c.detected ? "SRT" : "UDP") << c.plain_before;
  }
}

TEST_F(FlowClassifyTest, SrtIsNotLookedForInTcpFlows) {
  FlowPacket tcp{.protocol = kTcp, .remote_port = 7001, .data = SrtHandshake()};
  const uint64_t key = Open(tcp);
  EXPECT_FALSE(Entry(key).srt);
  EXPECT_EQ(Entry(key).srt_inspections, 0);
}

// An SRT ACK (control type 2) carrying `rtt_us` as its round-trip time.
Bytes SrtAck(int32_t rtt_us) {
  Bytes b(44, 0);
  b[0] = 0x80;
  b[1] = 0x02;
  brevanto_test::PutBE32(b, 20, static_cast<uint32_t>(rtt_us));
  return b;
}

TEST_F(FlowClassifyTest, SrtAcknowledgementsFeedTheRoundTripAverage) {
  struct Case {
    const char* what;
    bool srt;
    bool modified;
    int32_t rtt_us;
    uint64_t samples;
  };
  for (const Case& c : std::vector<Case>{{"SRT flow", true, false, 25000, 1},
                                         {"not SRT", false, false, 25000, 0},
                                         {"modified by the optimiser", true, true, 25000, 0},
                                         {"negative", true, false, -5, 0}}) {
    const FlowPacket flow{.local_port = next_port_++, .remote_port = 7001};
    const uint64_t key = Open(flow);
    Entry(key).srt = c.srt;
    FlowPacket ack = flow;
    ack.data = SrtAck(c.rtt_us);
    auto packet = brevanto_test::Incoming(ack, Entry(key).flow_id);
    if (c.modified) {
      packet->GetPacketFlowIdUInt(true);
      packet->SetFlag(Packet::COMPRESSED_PACKET, true);
    }
    manager_.ReceivedOnFlow(packet.get(), false);
    const auto* averagers = Entry(key).usage.averagers_if_any();
    EXPECT_EQ(averagers ? averagers->srt_rtt.num_samples() : 0u, c.samples) << c.what;
    if (c.samples > 0) {
      EXPECT_FLOAT_EQ(averagers->srt_rtt.current_value(), 25.0f) << c.what;
    }
  }
}

// ---- Allow and deny.

TEST_F(FlowClassifyTest, AllowAndDenyDecisionsFollowTheTables) {
  struct Case {
    const char* what;
    const char* remote;
    const char* host;        // assigned after creation; empty: none
    const char* app;         // assigned after creation; empty: none
    bool allowlisted;
    FlowManager::PriorityState state;
    const char* app_after;
  };
  using S = FlowManager::PriorityState;
  for (const Case& c : std::vector<Case>{
           {"subnet", "198.51.100.7", "", "", true, S::UNDECIDED, "Meet Test"},
           {"host", "192.0.2.10", "ingest.example", "", true, S::UNDECIDED, "Example Live"},
           {"sub-domain of a host", "192.0.2.10", "a.live.example.net", "", true, S::UNDECIDED, ""},
           {"host as a suffix only", "192.0.2.10", "notingest.example", "", false, S::UNDECIDED, ""},
           {"pattern", "192.0.2.10", "edge-12.cdn.example", "", true, S::UNDECIDED, ""},
           {"pattern, no match", "192.0.2.10", "edge-x.cdn.example", "", false, S::UNDECIDED, ""},
           {"invalid pattern matches nothing", "192.0.2.10", "(unclosed", "", false, S::UNDECIDED, ""},
           {"allowed application", "192.0.2.10", "", "GoodApp", true, S::UNDECIDED, "GoodApp"},
           {"allowed stream name", "192.0.2.10", "www.goodname.com", "", true, S::UNDECIDED, ""},
           {"denied application", "192.0.2.10", "", "BadApp", false, S::EXCLUDED, "BadApp"},
           {"denied stream name", "192.0.2.10", "cdn.blockedname.com", "", false, S::EXCLUDED, ""},
           {"denied before allowed", "198.51.100.7", "", "BadApp", true, S::EXCLUDED, "BadApp"},
       }) {
    const uint64_t key = Open(FlowPacket{.local_port = next_port_++, .remote = c.remote});
    if (*c.host) manager_.AssignHostnameToFlow(key, c.host);
    if (*c.app) manager_.AssignAppToFlow(key, c.app, "");
    const FlowManager::FlowEntry& entry = Entry(key);
    EXPECT_EQ(entry.allowlisted, c.allowlisted) << c.what;
    EXPECT_EQ(entry.state, c.state) << c.what;
    EXPECT_EQ(manager_.IsTracked(key), c.state != S::EXCLUDED) << c.what;
    EXPECT_EQ(entry.app_name, c.app_after) << c.what;
  }
}

TEST_F(FlowClassifyTest, HostAssignmentRechecksTheTrafficRules) {
  const uint64_t key = Open(FlowPacket{});
  Entry(key).rules_checked = true;
  manager_.AssignHostnameToFlow(key, "www.example.com");
  EXPECT_FALSE(Entry(key).rules_checked);
  EXPECT_EQ(Entry(key).hostname, "www.example.com");
}

TEST_F(FlowClassifyTest, DenyingADetectedFlowTakesItOutOfTheBlockersPrioritySet) {
  RecordingBlocker blocker;
  const uint64_t key = Open(FlowPacket{});
  manager_.SetFlowState(Entry(key), FlowManager::DETECTED);
  blocker.priority.insert(key);
  manager_.AssignAppToFlow(key, "", "Speedtest");
  EXPECT_EQ(Entry(key).state, FlowManager::EXCLUDED);
  EXPECT_EQ(blocker.remove_calls, std::vector<uint64_t>{key});
  EXPECT_FALSE(manager_.IsTracked(key));
}

TEST_F(FlowClassifyTest, ASettledFlowThatTheAllowListTakesRejoinsTheRound) {
  const uint64_t key = Open(FlowPacket{.protocol = kTcp, .remote_port = 8443});
  manager_.SettleFlow(Entry(key));
  ASSERT_FALSE(manager_.IsTracked(key));
  manager_.AssignAppToFlow(key, "SomeApp", "");
  EXPECT_FALSE(manager_.IsTracked(key)) << "not allowed: stays settled";
  manager_.AssignAppToFlow(key, "GoodApp", "");
  EXPECT_TRUE(manager_.IsTracked(key));
  EXPECT_FALSE(Entry(key).settled);
}

// ---- States.

TEST_F(FlowClassifyTest, StateTransitionsMoveTheKeyInAndOutOfTheTrackedSet) {
  using S = FlowManager::PriorityState;
  struct Case {
    const char* what;
    FlowPacket first;
    S before;                  // forced after creation
    int action;                // 0 none, 1 priority(true), 2 priority(false), 3 settle, 4 unsettle
    S after;
    bool tracked;
    bool by_rule;
  };
  const FlowPacket plain{};
  const FlowPacket flagged{.header_flags = Packet::PRIORITY_PACKET};
  const FlowPacket to_8080{.protocol = kTcp, .remote_port = 8080};
  for (const Case& c : std::vector<Case>{
           {"new flow", plain, S::UNDECIDED, 0, S::UNDECIDED, true, false},
           {"priority flag", flagged, S::MARKED, 0, S::MARKED, true, false},
           {"port 8080", to_8080, S::EXCLUDED, 0, S::EXCLUDED, false, false},
           {"rule marks excluded", plain, S::EXCLUDED, 1, S::MARKED, true, true},
           {"rule marks detected", plain, S::DETECTED, 1, S::MARKED, true, true},
           {"unmark keeps excluded", plain, S::EXCLUDED, 2, S::EXCLUDED, false, false},
           {"unmark marks undecided", plain, S::UNDECIDED, 2, S::MARKED, true, false},
           {"settle", plain, S::UNDECIDED, 3, S::UNDECIDED, false, false},
           {"unsettle excluded", plain, S::EXCLUDED, 4, S::EXCLUDED, false, false},
       }) {
    const uint64_t key = Open(c.first);
    FlowManager::FlowEntry& entry = Entry(key);
    if (entry.state != c.before) manager_.SetFlowState(entry, c.before);
    switch (c.action) {
      case 1:
        manager_.SetPriorityFlow(key, true, "rule");
        break;
      case 2:
        entry.marked_by_rule = true;
        manager_.SetPriorityFlow(key, false, "");
        break;
      case 3:
        manager_.SettleFlow(entry);
        break;
      case 4:
        entry.settled = true;
        manager_.UnsettleFlow(entry);
        break;
      default:
        break;
    }
    EXPECT_EQ(entry.state, c.after) << c.what;
    EXPECT_EQ(manager_.IsTracked(key), c.tracked) << c.what;
    EXPECT_EQ(entry.marked_by_rule, c.by_rule) << c.what;
    manager_.ClearAllFlows();
  }
}

TEST_F(FlowClassifyTest, AnEmptyMarkingReasonKeepsTheOldOne) {
  const uint64_t key = Open(FlowPacket{});
  manager_.SetPriorityFlow(key, true, "camera");
  manager_.SetPriorityFlow(key, true, "");
  EXPECT_EQ(Entry(key).marking_reason, "camera");
  manager_.SetPriorityFlow(key, true, "encoder");
  EXPECT_EQ(Entry(key).marking_reason, "encoder");
}

TEST_F(FlowClassifyTest, RemovingAMarkedFlowLeavesTheBlockersPrioritySet) {
  RecordingBlocker blocker;
  const uint64_t marked = Open(FlowPacket{.local_port = 40001, .header_flags = Packet::PRIORITY_PACKET});
  const uint64_t detected = Open(FlowPacket{.local_port = 40002});
  manager_.SetFlowState(Entry(detected), FlowManager::DETECTED);
  manager_.ClearAllFlows();
  // A detected key stays registered after its entry is gone.
  EXPECT_EQ(blocker.remove_calls, std::vector<uint64_t>{marked});
}

TEST_F(FlowClassifyTest, DefaultStreamingServicesGroupTheHostsByService) {
  std::map<std::string, std::vector<std::string>> services;
  manager_.GetDefaultStreamingServices(services);
  const std::map<std::string, std::vector<std::string>> expected{{"Example Live", {"ingest.example"}},
                                                                 {"live.example.net", {"live.example.net"}}};
  EXPECT_EQ(services, expected);
}

TEST_F(FlowClassifyTest, BuiltInTablesNameEveryHostButOne) {
  FlowManager built_in;
  std::map<std::string, std::vector<std::string>> services;
  built_in.GetDefaultStreamingServices(services);
  std::map<std::string, size_t> counts;
  for (const auto& [service, hosts] : services) counts[service] = hosts.size();
  // The conferencing ingest host has no service name and stands for itself.
  size_t unnamed = 0;
  for (const auto& [service, count] : counts) {
    if (service.find('.') != std::string::npos) unnamed += count;
  }
  EXPECT_EQ(unnamed, 1u);
  EXPECT_EQ(counts["Facebook Live"], 3u);
  EXPECT_EQ(counts["Instagram Live"], 1u);
  EXPECT_EQ(counts["Twitch"], 2u);
  EXPECT_EQ(counts["YouTube Live"], 5u);
  EXPECT_EQ(counts["Vimeo"], 1u);
  EXPECT_EQ(counts["Slack Huddles"], 1u);
}

}  // namespace
}  // namespace brevanto
