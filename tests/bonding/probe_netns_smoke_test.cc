// The probe program over two emulated links: numbered datagrams both ways and a seeded
// stream over a lossy link, each checked from the receiver's JSON report.

#include "support/bonded_links.h"
#include "support/build_program.h"
#include "support/netns_harness.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brevanto_test {
namespace {

// The last line of a probe's output, parsed as JSON.
Json::Value LastJsonLine(const std::string& path) {
  // The receiver's "listening" comes before its report, so only lines that open with a brace
  // count, and the last of them wins.
  std::ifstream log(path);
  std::string line, last;
  while (std::getline(log, line))
    if (!line.empty() && line[0] == '{') last = line;
  Json::Value value;
  std::istringstream in(last);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

// Polls for up to 500 * 10 ms = 5 seconds and gives false after that. The file is opened afresh
// each round and read from the top, because the receiver may still be creating or writing it.
bool WaitForListening(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line))
      if (line == "listening") return true;
    usleep(10000);
  }
  return false;
}

TEST(ProbeNetns, DatagramsBothWaysAndAStreamOverALossyLink) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  NetnsHarness harness;
  BondedNetwork network;
  ASSERT_TRUE(BuildBondedNetwork(harness, {{20, 10, 2, 0}, {10, 20, 0, 1}}, &network)) << harness.error();
  const std::string probe = BuildProgramPath("brevanto_test_probe");
  const std::string& dir = network.folder;
  const std::string server_ip = BondedNetwork::kServerIp;
  const std::string client_ip = network.links[0].client_ip;

  // Each receiver has its own port and output file. The UDP ones may run for 20 seconds against
  // senders that run for 3, so normally the end marker finishes them and not the deadline.
  const pid_t up_receiver = harness.StartProcess(
      network.server, {probe, "udp-recv", "--listen", server_ip + ":40500", "--seconds", "20"}, dir + "/up.json");
  const pid_t down_receiver = harness.StartProcess(
      network.client, {probe, "udp-recv", "--listen", client_ip + ":40501", "--seconds", "20"}, dir + "/down.json");
  const pid_t stream_receiver = harness.StartProcess(
      network.server,
      {probe, "tcp-recv", "--listen", server_ip + ":40502", "--bytes", "2000000", "--seed", "7", "--seconds", "30"},
      dir + "/stream.json");
  // No sender may start before this: datagrams sent to a port that is not yet bound would be lost
  // and break the check for zero loss.
  ASSERT_TRUE(WaitForListening(dir + "/up.json") && WaitForListening(dir + "/down.json") &&
              WaitForListening(dir + "/stream.json"));

  // Datagrams take link 1 (the client's first default route); the stream is bound to link 2,
  // whose 1 % loss each way makes TCP retransmit.
  const std::vector<pid_t> senders = {
      harness.StartProcess(network.client,
                           {probe, "udp-send", "--to", server_ip + ":40500", "--kbit", "1000", "--seconds", "3"},
                           dir + "/up-send.log"),
      harness.StartProcess(network.server,
                           {probe, "udp-send", "--to", client_ip + ":40501", "--kbit", "1000", "--seconds", "3"},
                           dir + "/down-send.log"),
      harness.StartProcess(network.client,
                           {probe, "tcp-send", "--to", server_ip + ":40502", "--bytes", "2000000", "--seed", "7",
                            "--seconds", "30", "--bind-dev", network.links[1].client_device},
                           dir + "/stream-send.log")};
  // The exit codes carry results too: tcp-send gives 0 only when all its bytes were handed to the
  // socket, and tcp-recv only when the whole stream arrived unchanged.
  for (pid_t sender : senders) EXPECT_EQ(harness.WaitProcess(sender, 40000), 0);
  for (pid_t receiver : {up_receiver, down_receiver, stream_receiver})
    EXPECT_EQ(harness.WaitProcess(receiver, 40000), 0);

  for (const char* name : {"up.json", "down.json"}) {
    const Json::Value report = LastJsonLine(dir + "/" + name);
    // Checked along with the loss below, because without the marker the expected count stops at
    // the highest sequence seen and datagrams missing at the tail would not show.
    EXPECT_TRUE(report["end_seen"].asBool()) << name;
    EXPECT_GT(report["received"].asUInt64(), 250u) << name;  // 1 Mbit/s of 1200 bytes for 3 s: 312
    EXPECT_EQ(report["lost"].asUInt64(), 0u) << name;
    EXPECT_EQ(report["duplicates"].asUInt64(), 0u) << name;
    EXPECT_EQ(report["reordered"].asUInt64(), 0u) << name;
    // Only a lower bound, 10 - 2 = 8 ms: a busy machine can add to the delay but not shorten it.
    EXPECT_GE(report["delay_ms"]["p50"].asDouble(), 8.0) << name << ": link 1 delays 10 +- 2 ms";
  }
  const Json::Value stream = LastJsonLine(dir + "/stream.json");
  EXPECT_TRUE(stream["intact"].asBool()) << stream.toStyledString();
  EXPECT_EQ(stream["received"].asUInt64(), 2000000u);
  // The stream crossed link 2 only.
  const std::string stats = LinkCommand(network.links[1], "stats");
  // A zero here would mean that binding the sender to the second link's device had no effect and
  // the stream took another path.
  EXPECT_EQ(stats.find("ab_forwarded=0 "), std::string::npos) << stats;
}

}  // namespace
}  // namespace brevanto_test
