// Speed and streaming tests end to end with the tunnel host alone: a client asks the host for
// a test, the host runs it through its own tunnel against iperf3 at the tunnel gateway, and
// the result comes back to the client and into the usage database. Needs CAP_NET_ADMIN and
// iperf3.

#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_setup.h"
#include "sdklibrary/websockets.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kIperf3 = "/usr/bin/iperf3";

Json::Value ParseCliText(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

// The frames one emulated link has forwarded each way, from its "stats" reply.
struct LinkFrames {
  long long up = -1;    // client to server
  long long down = -1;  // server to client
};

LinkFrames ReadLinkFrames(const BondedNetwork::Link& link) {
  const std::string reply = LinkCommand(link, "stats");
  LinkFrames frames;
  const auto field = [&reply](const std::string& name) {
    const size_t at = reply.find(name + "=");
    return at == std::string::npos ? -1LL : std::atoll(reply.c_str() + at + name.size() + 1);
  };
  frames.up = field("ab_forwarded");
  frames.down = field("ba_forwarded");
  return frames;
}

// One run iperf3's server has finished: its side ("sender" in a download, "receiver" in an
// upload) and the rate its last summary line gives, in bit/s.
struct ServerRun {
  std::string side;
  double bps = 0;
};

// The runs of several streams in an iperf3 server's text log, in the order they ended.
std::vector<ServerRun> ServerRuns(const std::string& log) {
  std::vector<ServerRun> runs;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[SUM]", 0) != 0) continue;
    const size_t end = line.find_last_not_of(" \t");
    if (end == std::string::npos) continue;
    line.resize(end + 1);
    const std::string side = line.ends_with("sender") ? "sender" : line.ends_with("receiver") ? "receiver" : "";
    const size_t unit = line.find("bits/sec");
    if (side.empty() || unit == std::string::npos || unit < 2) continue;
    const char prefix = line[unit - 1];
    const double scale = prefix == 'G' ? 1e9 : prefix == 'M' ? 1e6 : prefix == 'K' ? 1e3 : 1;
    const size_t number_end = line.find_last_of("0123456789", unit);
    const size_t number_start = line.find_last_of(' ', number_end);
    if (number_end == std::string::npos || number_start == std::string::npos) continue;
    runs.push_back({side, std::atof(line.c_str() + number_start + 1) * scale});
  }
  return runs;
}

// A local-API client of the test's own in the client namespace, for the commands the
// command-line client has no action for. Its connection is made (and remade) by the link's
// reader thread, which starts inside the namespace and so stays there.
class LocalApiClient {
 public:
  LocalApiClient(const std::string& ns, int port) {
    RunInNamespace(ns, [&] { link_ = std::make_unique<brevantosdk::WebsocketImpl>("127.0.0.1", port); });
  }
  bool WaitConnected(milliseconds timeout) {
    return link_ && WaitUntil([this] { return link_->isConnected(); }, timeout, milliseconds(50));
  }
  void Send(const std::string& command, const Json::Value& payload = Json::Value(Json::objectValue)) {
    link_->sendRequest(command, payload);
  }

 private:
  std::unique_ptr<brevantosdk::WebsocketImpl> link_;
};

class SpeedtestEndToEndTest : public ::testing::Test {
 protected:
  // The host connected over links of `shapes` and iperf3 serving at the tunnel gateway; a
  // fatal failure when a step failed.
  void BringUp(const std::vector<EmulatedLinkSettings>& shapes) {
    ASSERT_TRUE(setup_.Build(shapes)) << setup_.error();
    ASSERT_TRUE(setup_.StartHost(60000)) << setup_.error();
    EXPECT_EQ(WaitState("LOGGED_OUT", 30), "LOGGED_OUT");
    std::string answer;
    ASSERT_TRUE(setup_.SignIn(&answer)) << answer;
    ASSERT_EQ(WaitState("LOGGED_IN", 60), "LOGGED_IN") << answer;
    setup_.Cli({"connect"}, 90);
    ASSERT_EQ(WaitState("CONNECTED", 90), "CONNECTED");

    const BondedNetwork& network = setup_.network();
    iperf_log_ = setup_.folder() + "/iperf3-server.log";
    // Flushed at once, so that the log shows the server's state as it changes.
    ASSERT_GE(harness_.StartProcess(network.server,
                                    {kIperf3, "-s", "--forceflush", "-B", EndToEndSetup::kResolverIp, "-p", "5201"},
                                    iperf_log_),
              0);
    ASSERT_TRUE(WaitForFileText(iperf_log_, "Server listening", seconds(20))) << ReadFileText(iperf_log_);
    // The engine sends its test events to the clients connected at the time: the host's own
    // client layer among them (the program's name as the kernel shortens it).
    ASSERT_TRUE(WaitUntil([this] { return LocalApiConnections("brevanto_tunnel") > 0; }, seconds(30),
                          milliseconds(200)))
        << "the host's client layer never connected to its local API";
  }

  // Everything the host logged so far.
  std::string HostLog() const {
    std::string text;
    for (const std::string& file : setup_.LogFiles())
      if (file.rfind(setup_.host_log_dir(), 0) == 0) text += ReadFileText(file);
    return text;
  }

  std::string WaitState(const std::string& wanted, int timeout_seconds) {
    std::string seen;
    WaitUntil(
        [&] {
          const Json::Value state = ParseCliText(setup_.Cli({"state"}, 20));
          seen = state.isObject() ? state["state"].asString() : std::string();
          return seen == wanted;
        },
        seconds(timeout_seconds), milliseconds(500));
    return seen;
  }

  // Established TCP connections in the client namespace to the local API of processes whose
  // name starts with `process`.
  int LocalApiConnections(const std::string& process) const {
    const std::string lines = EndToEndSetup::RunIn(
        setup_.network().client,
        "ss -Htnp state established '( dport = :" + std::to_string(EndToEndSetup::kApiPort) + " )'", 10);
    return Count(lines, "\"" + process);
  }

  // Established TCP connections in the client namespace to the iperf3 server at the tunnel
  // gateway: a running test run.
  int TestConnections() const {
    const std::string lines = EndToEndSetup::RunIn(
        setup_.network().client,
        std::string("ss -Htn state established dst ") + EndToEndSetup::kResolverIp + " '( dport = :5201 )'", 10);
    return Count(lines, EndToEndSetup::kResolverIp);
  }

  static int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
  }

  // The newest entry of a test's answer (a list of results, the newest last).
  Json::Value RunTest(const std::vector<std::string>& action, int timeout_seconds, std::string* output) {
    int status = -1;
    *output = setup_.Cli(action, timeout_seconds, &status);
    const Json::Value list = ParseCliText(*output);
    return list.isArray() && !list.empty() ? list[list.size() - 1] : Json::Value();
  }

  // "speedtest" through the command-line client, whose library waits 60 s for the result. A
  // loaded machine's run of the test's two 12-s transfers may outlast that wait; the result
  // the host stores when its run ends stands in then.
  Json::Value RunSpeedtest(const std::vector<std::string>& action, std::string* output) {
    const Json::Value speed = RunTest(action, 120, output);
    if (speed.isObject()) return speed;
    const std::string answer = *output;
    Json::Value stored;
    WaitUntil(
        [&] {
          stored = RunTest({"show", "speedtest"}, 30, output);
          return stored.isObject();
        },
        seconds(120), milliseconds(1000));
    *output = answer + "\n" + *output;
    return stored;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << setup_.FailureReport() << "----- iperf3 server\n" << FileTail(iperf_log_, 30);
  }

  static bool Prerequisites() { return access(kIperf3, X_OK) == 0; }

  NetnsHarness harness_;
  EndToEndSetup setup_{harness_};
  std::string iperf_log_;
};

#define SKIP_WITHOUT_IPERF3() \
  if (!Prerequisites()) GTEST_SKIP() << "needs iperf3 (scripts/install-deps.sh); skipped"

// What a user of the host alone gets: "brevanto_cli speedtest" through the connected tunnel
// answers with the rates the link's two directions allow, and the result is stored with them.
// (How close the rates come to what iperf3 itself gets through the tunnel is measured by
// BM_Speedtest_RunnerThroughTunnel.)
TEST_F(SpeedtestEndToEndTest, TheHostRunsTheEnginesTestsThroughTheTunnel) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  SKIP_WITHOUT_IPERF3();
  const double down_rate = 10e6;
  const double up_rate = 4e6;
  BringUp(std::vector<EmulatedLinkSettings>(1, {down_rate / 1e6, 10, 0, 0}));
  if (HasFatalFailure()) return;
  // The way up narrower than the way down, so that the two cannot be taken for each other.
  ASSERT_TRUE(harness_.Run(NetnsHarness::ExecPrefix(setup_.network().links[0].middle) +
                           "tc qdisc replace dev s root tbf rate " + std::to_string(static_cast<int>(up_rate / 1000)) +
                           "kbit burst 16384 limit 32768"))
      << harness_.error();

  std::string output;
  const Json::Value speed = RunSpeedtest({"speedtest"}, &output);
  ASSERT_TRUE(speed.isObject()) << output;
  EXPECT_EQ(speed["isError"], false) << output;
  // The server writes a run's summary after the client ended it, which on a loaded machine may
  // come after the engine's result.
  std::string server_log;
  std::vector<ServerRun> runs;
  const auto run_as = [&runs](const std::string& side) {
    return std::find_if(runs.begin(), runs.end(), [&side](const ServerRun& r) { return r.side == side; });
  };
  WaitUntil(
      [&] {
        server_log = ReadFileText(iperf_log_);
        runs = ServerRuns(server_log);
        return run_as("sender") != runs.end() && run_as("receiver") != runs.end();
      },
      seconds(20), milliseconds(200));
  for (const auto& [direction, rate, side] :
       {std::tuple{"downloadSpeed", down_rate, "sender"}, std::tuple{"uploadSpeed", up_rate, "receiver"}}) {
    const double reported = speed[direction].asDouble();
    RecordProperty(direction, std::to_string(reported));
    const auto run = run_as(side);
    ASSERT_NE(run, runs.end()) << "no run of several streams as " << side << " in the server's log\n" << server_log;
    RecordProperty(std::string(direction) + "AtTheServer", std::to_string(run->bps));
    // No more than the link carries, and about what the server itself counted in the same
    // run: a rate of one of the test's four streams, or one counted in bytes, stays far below
    // that however busy the machine is.
    EXPECT_LT(reported, 1.05 * rate) << direction << "\n" << output;
    EXPECT_GT(reported, 0.5 * run->bps) << direction << ", the server counted " << run->bps << "\n" << output;
  }
  // The engine adds what it knows of the tunnel to the host's figures.
  EXPECT_GT(speed["numConnections"].asInt(), 0) << output;
  // Stored: the usage database gives the same figures back.
  const Json::Value stored = RunTest({"show", "speedtest"}, 30, &output);
  ASSERT_TRUE(stored.isObject()) << output;
  EXPECT_EQ(stored["downloadSpeed"], speed["downloadSpeed"]) << output;
  EXPECT_EQ(stored["uploadSpeed"], speed["uploadSpeed"]) << output;
  EXPECT_NE(HostLog().find("Test handler got result: "), std::string::npos);

  const Json::Value streaming = RunTest({"streamtest"}, 240, &output);
  ASSERT_TRUE(streaming.isObject()) << output;
  EXPECT_EQ(streaming["isError"], false) << output;
  EXPECT_TRUE(streaming["resolution"].isString()) << output;
  EXPECT_TRUE(streaming["fps"].isNumeric()) << output;
  EXPECT_GT(streaming["uploadSpeed"].asDouble(), 0) << output;
}

// A client's "cancel_speedtest" reaches the host's runner, which drops its connections
// to the server in the middle of the download run: the server never sees that run end.
TEST_F(SpeedtestEndToEndTest, CancelSpeedtestStopsTheRunningTest) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  SKIP_WITHOUT_IPERF3();
  BringUp(std::vector<EmulatedLinkSettings>(1, {20, 10, 0, 0}));
  if (HasFatalFailure()) return;

  LocalApiClient client(setup_.network().client, EndToEndSetup::kApiPort);
  ASSERT_TRUE(client.WaitConnected(seconds(20)));
  client.Send("speedtest");
  // The download run starts after the runner's start delay; its control connection and four
  // streams make five.
  ASSERT_TRUE(WaitUntil([this] { return TestConnections() >= 5; }, seconds(60), milliseconds(100)))
      << "the test's download run did not start";
  ASSERT_TRUE(WaitForFileText(iperf_log_, "Accepted connection", seconds(10))) << ReadFileText(iperf_log_);

  client.Send("cancel_speedtest");
  // A run left alone lasts 12 s; the runner shuts its control connection at once.
  ASSERT_TRUE(WaitUntil([this] { return TestConnections() == 0; }, seconds(10), milliseconds(100)))
      << "the test kept its connections after the cancel";
  // The runner writes its line once the cancel has closed the connections.
  EXPECT_TRUE(WaitUntil([this] { return HostLog().find("ExternalSpeedtestHandler::StopTest") != std::string::npos; },
                        seconds(10), milliseconds(100)))
      << HostLog();
  // The server saw the client go mid-run, before any summary of a finished run: iperf3 says
  // so, or, when it was sending at that moment, reports the broken pipe. The close crosses
  // the tunnel's TCP proxy, which a loaded machine may run late.
  EXPECT_TRUE(WaitUntil(
      [this] {
        const std::string text = ReadFileText(iperf_log_);
        return text.find("the client has unexpectedly closed the connection") != std::string::npos ||
               text.find("Broken pipe") != std::string::npos;
      },
      seconds(30), milliseconds(100)))
      << ReadFileText(iperf_log_);
  const std::string server_log = ReadFileText(iperf_log_);
  EXPECT_EQ(server_log.find("receiver"), std::string::npos) << server_log;

  // The server is free again: a short run of the iperf3 program gets through.
  int status = -1;
  const std::string run = EndToEndSetup::RunIn(
      setup_.network().client, std::string(kIperf3) + " -c " + EndToEndSetup::kResolverIp + " -p 5201 -t 1 2>&1", 30,
      &status);
  EXPECT_EQ(status, 0) << run;
}

// A speed test on the adapter named by "guid" (the engine's adapter id is the client's device
// name): the tunnel packets it sends towards the server go over that adapter's emulated link,
// not over the other one, though the other is the link the engine prefers.
TEST_F(SpeedtestEndToEndTest, TheTestsPacketsGoOverTheAdapterNamedByGuid) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  SKIP_WITHOUT_IPERF3();
  BringUp(std::vector<EmulatedLinkSettings>(2, {20, 10, 0, 0}));
  if (HasFatalFailure()) return;

  const BondedNetwork::Link& chosen = setup_.network().links[1];
  const BondedNetwork::Link& other = setup_.network().links[0];
  const LinkFrames chosen_before = ReadLinkFrames(chosen);
  const LinkFrames other_before = ReadLinkFrames(other);
  ASSERT_GE(chosen_before.up, 0) << LinkCommand(chosen, "stats");
  ASSERT_GE(other_before.up, 0) << LinkCommand(other, "stats");

  std::string output;
  const Json::Value speed = RunSpeedtest({"speedtest", chosen.client_device}, &output);
  const LinkFrames chosen_after = ReadLinkFrames(chosen);
  const LinkFrames other_after = ReadLinkFrames(other);
  ASSERT_TRUE(speed.isObject()) << output;
  ASSERT_EQ(speed["isError"], false) << output;
  ASSERT_GT(speed["uploadSpeed"].asDouble(), 0) << output;
  // The rates, for the test's log (a goal for them belongs to a benchmark).
  RecordProperty("uploadSpeed", std::to_string(speed["uploadSpeed"].asDouble()));
  RecordProperty("downloadSpeed", std::to_string(speed["downloadSpeed"].asDouble()));

  const long long chosen_up = chosen_after.up - chosen_before.up;
  const long long other_up = other_after.up - other_before.up;
  const std::string figures = "frames towards the server: " + chosen.client_device + " " +
                              std::to_string(chosen_up) + ", " + other.client_device + " " +
                              std::to_string(other_up) + "; towards the client: " + chosen.client_device + " " +
                              std::to_string(chosen_after.down - chosen_before.down) + ", " +
                              other.client_device + " " + std::to_string(other_after.down - other_before.down) +
                              "\n" + output;
  // Left to itself the engine sends everything over the first link; the test's packets
  // towards the server (its upload and the acknowledgements of its download) go over the
  // named one, which so carries most, while the other carries only the tunnel's upkeep. The
  // far end picks the links of the packets towards the client.
  EXPECT_GT(chosen_up, 2 * other_up) << figures;
}

}  // namespace
}  // namespace brevanto_test
