// The tunnel host program's stop as the engine host runs it: SIGTERM and an API client's
// "exit" both end the run in order, leaving the stop's record and "AbruptExit" false in the
// group defaults, and a disconnect record handed to the engine reaches its API clients.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ConnectWhenServing;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

// Text that does not parse, empty text included, gives a null value instead of an exception. A
// lookup in a null value is null again, so a missing or broken document shows up in the callers'
// comparisons as a plain mismatch.
Json::Value HostStopParsed(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
  return value;
}

// Whether SIGTERM is blocked in the process: the host blocks it first thing, so that a
// signal sent afterwards asks for the orderly stop instead of ending the process.
bool HostStopSignalsBlocked(pid_t pid) {
  // Once the process is gone the file cannot be opened, the loop body never runs and the answer is
  // false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // The kernel prints the mask in hexadecimal with signal n at bit n - 1. SIGTERM is 15 on
    // Linux, so a mask of 0000000000004000 shifted right by 14 leaves 1. The tab after the seven
    // characters of "SigBlk:" is skipped by stoull.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
  }
  return false;
}

class TunnelHostStopTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args() const {
    return {"--api-port",     std::to_string(port_), "--data-dir",  data_.path(),  "--log-dir",           logs_.path(),
            "--resource-dir", resources_.path(),     "--group-dir", group_.path(), "--no-startup-connect"};
  }
  Json::Value GroupDefaults() const { return HostStopParsed(ReadFileText(group_.File("defaults.json"))); }

  // The run ended in order: "AbruptExit" false and one record of a user's stop.
  void ExpectOrderlyEnd(const HostProcess& host) const {
    const Json::Value defaults = GroupDefaults();
    // An absent key reads as null, which differs from false, so defaults that were never written
    // fail here too.
    EXPECT_EQ(defaults["AbruptExit"], Json::Value(false)) << defaults;
    const Json::Value& queue = defaults["disconnectEventQueue"];
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the lines below from
    // reading an entry that is not there.
    ASSERT_EQ(queue.size(), 1u) << defaults;
    EXPECT_EQ(queue[0]["disconnectReason"].asString(), "USERINITIATED");
    EXPECT_EQ(queue[0]["extendedDisconnectReason"].asString(), "ext_os_vpn_disconnect");
    EXPECT_NE(host.Stderr().find("Tunnel stopTunnel finished; daemonStoppedCleanly=true"),
              std::string::npos)
        << host.Stderr();
  }

  // The folders belong to the fixture and the HostProcess is local to each test body, so the host
  // is destroyed before the folders it writes to.
  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  TempDir group_;
  const int port_ = brevanto_test::FreeLoopbackPort();
};

TEST_F(TunnelHostStopTest, SigtermStopsInOrderAndLeavesTheRecord) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  ExpectOrderlyEnd(host);
}

TEST_F(TunnelHostStopTest, SigtermRightAfterStartStillEndsConfirmed) {
  HostProcess host(Args());
  const auto started = std::chrono::steady_clock::now();
  // The wait is for the blocked signal, not for "daemonReady", so that SIGTERM lands while the
  // host is still starting. Sent before the block, it would end the process by its default action
  // and WaitExit would give -1. An early exit or the timeout also ends the loop, hence the check
  // after it.
  while (!HostStopSignalsBlocked(host.pid()) && host.Running() &&
         std::chrono::steady_clock::now() - started < kStartTimeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(HostStopSignalsBlocked(host.pid())) << host.Stderr();
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  ExpectOrderlyEnd(host);
}

TEST_F(TunnelHostStopTest, AnApiExitEndsWithZeroAndCountsAsAnOrderlyEnd) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  TestWsClient client;
  ASSERT_TRUE(ConnectWhenServing(&client, port_)) << host.Stderr();
  ASSERT_TRUE(client.SendText(R"(["exit"])"));
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
  EXPECT_NE(host.Stderr().find("The engine has stopped; stopping the tunnel"), std::string::npos);
  ExpectOrderlyEnd(host);
}

TEST_F(TunnelHostStopTest, DisconnectRecordsHandedToTheEngineReachItsClients) {
  HostProcess host(Args());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  TestWsClient client;
  ASSERT_TRUE(ConnectWhenServing(&client, port_)) << host.Stderr();
  // Two records go in with one command, "a" for a sleep and "b" for a user's stop; the first
  // reason event the client receives must carry "b".
  ASSERT_TRUE(client.SendText(
      R"(["report_external_disconnect_events",[{"sessionUUID":"a","disconnectReason":"SLEEP"},)"
      R"({"sessionUUID":"b","disconnectReason":"USERINITIATED","extendedDisconnectReason":"ext_os_vpn_disconnect"}]])"));
  // Both sides are parsed values, so the order of keys and the spacing in the event do not matter.
  EXPECT_EQ(client.NextEvent("report_disconnect_reason"),
            HostStopParsed(R"({"sessionUUID":"b","disconnectReason":"USERINITIATED",)"
                           R"("extendedDisconnectReason":"ext_os_vpn_disconnect"})"));
  ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.WaitExit(kStopTimeout), 0) << host.Stderr();
}

}  // namespace
