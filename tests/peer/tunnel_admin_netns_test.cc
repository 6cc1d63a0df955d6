// The peer's admin commands acting on a running session: an injected control message reaches
// the client, and a dropped and a delayed user packet of a chosen flow and sequence show up as
// such at the client's end.

#include <json/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"

namespace brevanto_test {
namespace {

using TunnelAdminNetns = TunnelNetnsTest;

struct TracedPacket {
  int64_t t_us = 0;
  unsigned flow = 0;
  unsigned sequence = 0;
  size_t length = 0;
};

// The user packets of one direction in a forwarder trace, in file order.
std::vector<TracedPacket> AdminTestTrace(const std::string& path, const std::string& direction) {
  std::vector<TracedPacket> packets;
  std::istringstream lines(TunnelFileText(path));
  for (std::string line; std::getline(lines, line);) {
    const Json::Value entry = TunnelParseJson(line);
    if (entry["dir"].asString() != direction) continue;
    packets.push_back({entry["t_us"].asInt64(), entry["flow"].asUInt(), entry["flow_seq"].asUInt(),
                       static_cast<size_t>(entry["len"].asUInt64())});
  }
  return packets;
}

TEST_F(TunnelAdminNetns, InjectDropAndDelayAreAcknowledgedAndAct) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = rtc::CreateRandomUuid();
  StartTunnel(token, token, {"--server", kPeerListen, "--trace", "{dir}/client_trace.json"}, {{20, 10, 0, 0}});
  ASSERT_EQ(WaitForUsable(1, 30000), 1) << TunnelAdminText(admin_, "list");
  // The client measured the path MTU against the peer's port 80 and announced its decision.
  EXPECT_EQ(TunnelFileText(dir_ + "/client_0").find("Failed to detect MTU for"), std::string::npos);
  EXPECT_NE(TunnelFileText(dir_ + "/peer_0").find("Received a MTU_DECISION of size"), std::string::npos);
  // "list" shows each connection's congestion figures; a usable one has measured its path.
  const Json::Value listed = TunnelAdmin(admin_, "list");
  ASSERT_EQ(listed["connections"].size(), 1u) << listed.toStyledString();
  const Json::Value& figures = listed["connections"][0];
  for (const char* name : {"estimate_mbps", "pacing_rate", "in_flight", "window", "inflight_cap", "latency_ms",
                           "min_rtt_ms", "sent_loss"})
    EXPECT_TRUE(figures[name].isNumeric()) << name << " in " << figures.toStyledString();
  EXPECT_GT(figures["estimate_mbps"].asDouble(), 0);
  EXPECT_GT(figures["window"].asUInt(), 0u);

  // A control message of the client's max redundant sends, a value the peer never sends itself.
  // The message is one datagram, sent once: on a loaded machine the emulated link may lose
  // it, so it is injected again (at most three times) until the client logs it.
  bool reached = false;
  for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
    const Json::Value injected = TunnelAdmin(admin_, "inject 18 05");
    EXPECT_EQ(injected["ok"].asString(), "inject") << injected.toStyledString();
    EXPECT_EQ(injected["bytes"].asInt(), 1);
    for (int i = 0; i < 30 && !reached; ++i) {
      reached = TunnelFileText(dir_ + "/client_0").find("Received max redundant sends message for 5") !=
                std::string::npos;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(reached) << "the client logged the injected message";
  EXPECT_TRUE(TunnelAdmin(admin_, "inject 18 05 200").isMember("error")) << "no connection 200";
  EXPECT_TRUE(TunnelAdmin(admin_, "drop 1").isMember("error"));

  const std::string probe = BuildProgramPath("brevanto_test_probe");
  const pid_t receiver = harness_.StartProcess(
      network_.client, {probe, "udp-recv", "--listen", "10.202.0.2:40621", "--seconds", "30"}, dir_ + "/down.json");
  ASSERT_TRUE(TunnelWaitForLine(dir_ + "/down.json", "listening", 5000));
  const pid_t sender = harness_.StartProcess(
      network_.server, {probe, "udp-send", "--to", "10.202.0.2:40621", "--kbit", "1000", "--seconds", "10"},
      dir_ + "/down-send.log");

  // The probe's flow and how far it got, from the peer's trace (datagrams of 1200 bytes).
  unsigned flow = 0, latest = 0;
  for (int i = 0; i < 50 && flow == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const TracedPacket& p : AdminTestTrace(dir_ + "/peer_trace.json", "to_channel")) {
      if (p.length < 1200) continue;
      flow = p.flow;
      latest = p.sequence;
    }
  }
  ASSERT_NE(flow, 0u) << "the probe's datagrams reached the peer's channel";
  EXPECT_GE(flow, 0x8000u) << "a flow the peer started has an id of the peer's range";
  // The trace is read behind the peer (a loaded machine may keep it a second or more behind),
  // so the rules name datagrams 2.5 and 3.5 s ahead of what it shows (about 104 a second).
  const unsigned dropped = (latest + 260) & 0xffff;
  const unsigned delayed = (latest + 360) & 0xffff;
  const Json::Value drop = TunnelAdmin(admin_, "drop " + std::to_string(flow) + " " + std::to_string(dropped));
  EXPECT_EQ(drop["ok"].asString(), "drop") << drop.toStyledString();
  const Json::Value delay =
      TunnelAdmin(admin_, "delay " + std::to_string(flow) + " " + std::to_string(delayed) + " 40");
  EXPECT_EQ(delay["ok"].asString(), "delay") << delay.toStyledString();

  EXPECT_EQ(harness_.WaitProcess(sender, 20000), 0);
  EXPECT_EQ(harness_.WaitProcess(receiver, 35000), 0);
  const Json::Value list = TunnelAdmin(admin_, "list");
  EXPECT_EQ(list["dropped"].asInt(), 1) << list.toStyledString();
  EXPECT_EQ(list["delayed"].asInt(), 1);
  EXPECT_EQ(list["rules_pending"].asInt(), 0);
  StopAndCheckLogs({token});

  std::map<unsigned, int64_t> sent_at, delivered_at;
  for (const TracedPacket& p : AdminTestTrace(dir_ + "/peer_trace.json", "to_channel"))
    if (p.flow == flow) sent_at[p.sequence] = p.t_us;
  for (const TracedPacket& p : AdminTestTrace(dir_ + "/client_trace.json", "to_device"))
    if (p.flow == flow) delivered_at[p.sequence] = p.t_us;
  EXPECT_EQ(delivered_at.count(dropped), 0u) << "the dropped packet never reached the client";
  ASSERT_EQ(delivered_at.count(delayed), 1u) << "the delayed packet did";
  ASSERT_EQ(sent_at.count(delayed), 1u);
  EXPECT_GE(delivered_at[delayed] - sent_at[delayed], 40000) << "it left the peer 40 ms late";
  const Json::Value report = TunnelLastJson(dir_ + "/down.json");
  EXPECT_GE(report["lost"].asInt(), 1) << report.toStyledString();
  EXPECT_EQ(report["duplicates"].asInt(), 0);
}

}  // namespace
}  // namespace brevanto_test
