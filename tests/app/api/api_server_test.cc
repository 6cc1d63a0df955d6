/*
 * Runs a real WebsocketServer inside ApiServerHarness and checks how it binds, retries,
 * reinitializes and exits. The server works on its own thread, so the tests follow it through log
 * lines, the listen callback, the harness's waits and client connections. Tests that read the log
 * create their LogCollector before the harness, so that start-up lines are caught. Where exit
 * lines are counted after the harness is gone, an inner block ends its life first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_http_protocol.h"
#include "app/api/websocket_server.h"
#include "rtc_base/time_utils.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::ApiServerHarness;
using brevanto_test::kWaitMs;
using brevanto_test::LogCollector;
using brevanto_test::TestWsClient;

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice.
class HeldPort {
 public:
  // The port is left zero in the address, so the kernel picks one, and getsockname reads the
  // choice back. If a step fails, port_ stays 0.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~HeldPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second Release, such as the destructor's, harmless: the
    // closed number may already belong to another socket.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The local addresses of the kernel's listening TCP sockets on `port`, from a
// /proc/net/tcp-style table (hexadecimal, IPv4 in host byte order).
std::vector<std::string> ListeningAddresses(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::vector<std::string> found;
  // The first line holds the column titles. A table that cannot be opened gives an empty result.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.rfind(':');
    // State 0A is a listening socket; connected sockets on the same port are passed over.
    if (state != "0A" || colon == std::string::npos) continue;
    // A local field of "0100007F:2382" splits into the address 0100007F and the port 0x2382, which
    // is 9090.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
  }
  return found;
}

// What a server told about its listening, once: the outcomes, and the error of a failure.
struct ToldOutcome {
  std::atomic<int> listening{0};
  std::atomic<int> failed{0};
  std::string error;  // written before `failed`

  // The callback keeps a pointer to this object, so the object must outlive the server. The tests
  // declare it before the harness for that reason.
  brevanto::WebsocketServer::ListenOutcome Outcome() {
    return [this](bool ok, const std::string& why) {
      if (ok) {
        ++listening;
      } else {
        // The atomic increment publishes the text: a thread that sees `failed` raised can read
        // `error` without a lock.
        error = why;
        ++failed;
      }
    };
  }
};

TEST(WebsocketServerTest, ListensOnTheLoopbackAddressOnly) {
  ToldOutcome told;
  ApiServerHarness harness(0, "", true, told.Outcome());
  ASSERT_GT(harness.port(), 0);
  // The harness waits for a bound port, not for the callback, so the callback needs a wait of its
  // own.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return told.listening.load() == 1; }));
  EXPECT_EQ(told.failed.load(), 0);
  // 127.0.0.1 as /proc/net/tcp writes it.
  EXPECT_EQ(ListeningAddresses("/proc/net/tcp", harness.port()), (std::vector<std::string>{"0100007F"}));
  // A dual-stack wildcard socket would show up only in the IPv6 table, so that table has to be
  // checked too.
  EXPECT_TRUE(ListeningAddresses("/proc/net/tcp6", harness.port()).empty());
}

TEST(WebsocketServerTest, TakenPortIsTriedTenTimesHalfASecondApartThenTheEngineExits) {
  // Retry delays pass only when the test advances this clock. The waits of LogCollector and the
  // harness use the standard library's clock and still run in real time.
  rtc::ScopedFakeClock clock;
  LogCollector logs;
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  ToldOutcome told;
  // The port stays taken for the whole test, so waiting for the server to listen would only run
  // into the time-out.
  ApiServerHarness harness(held.port(), "", /*wait_listening=*/false, told.Outcome());
  const std::string attempt = "Creating websocket context on port " + std::to_string(held.port());

  // The last allowed attempt is followed by the exit and not by a retry, so the loop stops one
  // short of the limit: with a limit of 10 it covers attempts 1 to 9.
  for (int k = 1; k < WebsocketServer::kMaxContextFailures; ++k) {
    ASSERT_TRUE(logs.WaitFor("Retrying websocket context creation in 500 ms", k)) << k;
    EXPECT_EQ(logs.Count(attempt), k);
    EXPECT_EQ(logs.Count("libwebsocket init failed"), k);
    // Stepping 499 ms and then 1 ms pins the delay from both sides: no new attempt at 499, one at
    // 500.
    clock.AdvanceTimeMillis(499);
    EXPECT_EQ(logs.Count(attempt), k) << "retried early after attempt " << k;
    clock.AdvanceTimeMillis(1);
    ASSERT_TRUE(logs.WaitFor(attempt, k + 1)) << k;
  }
  ASSERT_TRUE(logs.WaitFor("Failed to create context, could not obtain socket on port " +
                           std::to_string(held.port()) + ", exiting..."));
  ASSERT_TRUE(logs.WaitFor("Websocket server exited cleanly"));
  ASSERT_TRUE(logs.WaitFor("websocket server exited unexpectedly"));
  ASSERT_TRUE(logs.WaitFor("Beginning exit process..."));
  EXPECT_EQ(logs.Count(attempt), WebsocketServer::kMaxContextFailures);
  EXPECT_TRUE(harness.WaitShuttingDown());
  // Told once, with why.
  EXPECT_EQ(told.failed.load(), 1);
  EXPECT_EQ(told.listening.load(), 0);
  EXPECT_EQ(told.error, "cannot listen on 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use");
}

TEST(WebsocketServerTest, ReinitDropsEveryClientAndAdmitsNewOnesOnTheSamePort) {
  int port;
  {
    // Borrows a free port number and releases it at the end of the block. A fixed number is needed
    // because port 0 could give the second context a different port.
    HeldPort probe;
    port = probe.port();
  }
  LogCollector logs;
  ApiServerHarness harness(port);
  ASSERT_EQ(harness.port(), port);
  std::atomic<int> hellos{0};
  // Registered once and not again after Reinit, so the third hello also proves that the callback
  // table survived.
  WebsocketEventProtocol::registerCallback("hello", [&](Json::Value) { ++hellos; });

  TestWsClient first, second;
  ASSERT_TRUE(first.ConnectDefault(port));
  ASSERT_TRUE(second.ConnectDefault(port));
  ASSERT_TRUE(first.SendText(R"(["hello"])"));
  ASSERT_TRUE(second.SendText(R"(["hello"])"));
  while (hellos < 2) std::this_thread::yield();

  // Both hellos have been counted by now, so both clients were fully admitted when the context is
  // dropped.
  harness.server().Reinit();
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  ASSERT_TRUE(logs.WaitFor("Destroying existing lws context"));
  ASSERT_TRUE(logs.WaitFor("Creating websocket context on port", 2));

  TestWsClient again;
  bool connected = false;
  // The creation line is logged for attempts that fail as well, so it does not prove that the port
  // accepts yet. Hence the repeated connects.
  for (int i = 0; i < 100 && !(connected = again.ConnectDefault(port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(again.SendText(R"(["hello"])"));
  while (hellos < 3) std::this_thread::yield();
  EXPECT_EQ(logs.Count("Creating websocket context on port"), 2) << "callbacks persist, no retries";
  ASSERT_EQ(WebsocketEventProtocol::sendEvent("[\"after\",{}]\n"), 0);
  std::string message;
  ASSERT_TRUE(again.ReadMessage(&message));
  EXPECT_EQ(message, "[\"after\",{}]\n");
}

TEST(WebsocketServerTest, WatchdogStopEndsTheLoopCleanlyAndForgetsTheCallbacks) {
  LogCollector logs;
  ApiServerHarness harness;
  WebsocketEventProtocol::registerCallback("hello", [](Json::Value) {});
  // Stopping through the watchdog begins the exit before the server ends, which is why the
  // "unexpectedly" line must be missing below.
  harness.monitor().Stop();
  ASSERT_TRUE(logs.WaitFor("Websocket server exited cleanly"));
  EXPECT_FALSE(WebsocketEventProtocol::triggerCallback("hello", Json::Value()));
  TestWsClient client;
  EXPECT_FALSE(client.ConnectDefault(harness.port())) << "the context is gone";
  EXPECT_TRUE(logs.Contains("Posting MSG_BEGIN_EXIT to App Monitor thread"));
  EXPECT_EQ(logs.Count("Beginning exit process..."), 1);
  EXPECT_FALSE(logs.Contains("websocket server exited unexpectedly"));
}

TEST(WebsocketServerTest, AServerThatStopsOnItsOwnMakesTheEngineExitOnce) {
  // The inner block makes the harness destructor, with its own Stop, run before the lines are
  // counted.
  LogCollector logs;
  {
    ApiServerHarness harness;
    harness.server().Stop();
    ASSERT_TRUE(harness.WaitShuttingDown());
    // Once the exit has begun, sendEvent refuses with -1, where a running server gives 0.
    EXPECT_EQ(WebsocketEventProtocol::sendEvent("[\"late\",{}]\n"), -1);
  }
  EXPECT_EQ(logs.Count("websocket server exited unexpectedly"), 1);
  EXPECT_EQ(logs.Count("Beginning exit process..."), 1) << "the harness' own Stop finds the exit begun";
  EXPECT_EQ(logs.Count("Websocket server exited cleanly"), 1);
  EXPECT_EQ(logs.Count("WebsocketServer thread exiting."), 1);
  EXPECT_EQ(logs.Count("~WebsocketServer: Waiting for websocket thread to stop"), 1);
}

TEST(WebsocketServerTest, ApiProtectionChangesOnlyWhenTheValueDiffers) {
  LogCollector logs;
  ApiServerHarness harness;
  // The harness starts with protection on, so this sets the same value and must log nothing.
  harness.server().setApiProtection(true);
  EXPECT_FALSE(logs.Contains("Setting API protection to "));
  harness.server().setApiProtection(false);
  EXPECT_EQ(logs.Count("Setting API protection to disabled"), 1);
  // One call on the server has to reach the process-wide flags of both protocols.
  EXPECT_FALSE(WebsocketEventProtocol::isApiProtectionEnabled());
  EXPECT_FALSE(WebsocketHTTPProtocol::isApiProtectionEnabled());
  harness.server().setApiProtection(false);
  EXPECT_EQ(logs.Count("Setting API protection to "), 1);
  harness.server().setApiProtection(true);
  EXPECT_EQ(logs.Count("Setting API protection to enabled"), 1);
  EXPECT_TRUE(WebsocketEventProtocol::isApiProtectionEnabled());
  EXPECT_TRUE(WebsocketHTTPProtocol::isApiProtectionEnabled());
}

TEST(WebsocketServerTest, ASocketPathGivesAContextWithoutAListeningPort) {
  LogCollector logs;
  brevanto_test::TempDir dir;
  const std::string path = dir.File("api.sock");
  ApiServerHarness harness(0, path, /*wait_listening=*/false);
  ASSERT_TRUE(logs.WaitFor("Creating websocket context on port 0 with sock path " + path));
  // This line shows that the context is up; an earlier look at BoundPort could pass merely because
  // nothing had started.
  ASSERT_TRUE(logs.WaitFor("LWS_CALLBACK_PROTOCOL_INIT"));
  EXPECT_LE(harness.server().BoundPort(), 0);
  EXPECT_FALSE(logs.Contains("libwebsocket init failed"));
}

TEST(WebsocketServerTest, StartLogsTheResourcePathAndTheThreadsLife) {
  LogCollector logs;
  {
    ApiServerHarness harness;
    EXPECT_TRUE(logs.Contains("WebsocketServer thread running!"));
    EXPECT_TRUE(logs.Contains("Using resource path " + harness.dir().path()));
    EXPECT_TRUE(logs.Contains("Creating websocket context on port 0 with sock path null"));
  }
  EXPECT_TRUE(logs.Contains("WebsocketServer thread exiting."));
}

}  // namespace
}  // namespace brevanto
