// A WebSocket tunnel socket that names an interface leaves through it, whatever the routing
// table prefers. Runs in the shared two-path namespaces: the client reaches the server's
// receiver address through va0 (preferred) or vb0, and the server sees which of the client's
// addresses a connection came from.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/websocket/async_websocket.h"
#include "net/websocket/websocket_client_manager.h"
#include "net/websocket/websocket_factory.h"
#include "net/websocket/websocket_test_support.h"
#include "rtc_base/thread.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"

namespace brevanto {
namespace {

using brevanto_test::PumpFor;
using brevanto_test::ServerAddress;
using brevanto_test::SocketWatcher;
using brevanto_test::TestWebSocketServer;
using brevanto_test::TwoPathNetwork;

// The same two paths in IPv6; the route again prefers va0.
constexpr char kClientIp6A[] = "fd31:a::1";
constexpr char kClientIp6B[] = "fd31:b::1";
// Lies outside both link subnets and sits on the server's loopback device, so the same address can
// be reached over either path.
constexpr char kReceiverIp6[] = "fd31:c::3";

// The && chain stops at the first command that fails and returns false. nodad skips duplicate
// address detection, so the addresses can be used at once and not after a delay. The routes come
// last because their gateways must already be on a connected subnet.
bool AddIPv6(brevanto_test::NetnsHarness& harness, const TwoPathNetwork& network) {
  const std::string& c = network.client;
  const std::string& s = network.server;
  return harness.Ip(c, std::string("addr add ") + kClientIp6A + "/64 dev va0 nodad") &&
         harness.Ip(c, std::string("addr add ") + kClientIp6B + "/64 dev vb0 nodad") &&
         harness.Ip(s, "addr add fd31:a::2/64 dev va1 nodad") && harness.Ip(s, "addr add fd31:b::2/64 dev vb1 nodad") &&
         harness.Ip(s, std::string("addr add ") + kReceiverIp6 + "/128 dev lo nodad") &&
         harness.Ip(c, std::string("route add ") + kReceiverIp6 + " via fd31:a::2 dev va0") &&
         harness.Ip(c, std::string("route add ") + kReceiverIp6 + " via fd31:b::2 dev vb0 metric 100");
}

// Bytes that `device` in namespace `ns` has received so far; -1 when it cannot be read.
long long RxBytes(const std::string& ns, const std::string& device) {
  // Asks for JSON with statistics. Error output is dropped, so a missing device gives empty text,
  // which ends in -1 below.
  const std::string command = "ip -n " + ns + " -j -s link show dev " + device + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  // Matches the compact JSON that ip prints without its pretty option; added spaces would make the
  // search fail and return -1.
  const std::string key = "\"rx\":{\"bytes\":";
  const size_t at = output.find(key);
  // atoll stops at the first character that is not a digit, so text such as
  // "rx":{"bytes":1234,"packets" gives 1234.
  return at == std::string::npos ? -1 : std::atoll(output.c_str() + at + key.size());
}

class WebSocketNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    // The two-path network must be built first, since AddIPv6 puts its addresses on the devices
    // this call creates.
    ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness_, &network_)) << harness_.error();
    ASSERT_TRUE(AddIPv6(harness_, network_)) << harness_.error();
    ASSERT_TRUE(environment_.ok());
  }

  // A server listening on `address` inside the server namespace.
  std::unique_ptr<TestWebSocketServer> ServerOn(const std::string& address) {
    // The server is made on a thread inside the namespace, and a socket keeps the namespace it was
    // created in, so the object can be used from elsewhere afterwards. If the body cannot be run,
    // the result stays null, which callers check.
    std::unique_ptr<TestWebSocketServer> server;
    brevanto_test::RunInNamespace(network_.server, [&] {
      server =
          std::make_unique<TestWebSocketServer>(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho, address));
    });
    return server;
  }

  brevanto_test::NetnsHarness harness_;
  TwoPathNetwork network_;
  brevanto_test::WebSocketTestEnvironment environment_;
};

// Checks the path in two independent ways: by the client address the server sees, and by the
// received-byte counters at the server's end of both links. The counters catch a connection that
// has the right source address but travels over the wrong link.
TEST_F(WebSocketNetnsTest, AConnectionLeavesThroughTheNamedAdapter) {
  std::unique_ptr<TestWebSocketServer> server4 = ServerOn(TwoPathNetwork::kReceiverIp);
  std::unique_ptr<TestWebSocketServer> server6 = ServerOn(kReceiverIp6);
  ASSERT_TRUE(server4 && server4->ok() && server6 && server6->ok());

  ASSERT_TRUE(brevanto_test::RunInNamespace(network_.client, [&] {
    rtc::AutoThread thread;
    const std::string via_a = TwoPathNetwork::kServerA;
    const std::string via_b = TwoPathNetwork::kServerB;
    // The server pointers are borrowed from server4 and server6, which outlive the cases.
    struct Case {
      const char* interface_name;
      TestWebSocketServer* server;
      const char* server_ip;
      const char* local_ip;
      const char* expected_peer;
      // The server's end of the path the connection must take.
      std::string path;
    };
    // The first case names no interface and shows where the routing table sends the connection.
    // The vb0 case to the same IPv4 receiver must then go the other way, so the name and local
    // address decide and not the route.
    const std::vector<Case> cases = {
        {"", server4.get(), TwoPathNetwork::kReceiverIp, TwoPathNetwork::kClientIpA, TwoPathNetwork::kClientIpA, via_a},
        {"va0", server4.get(), TwoPathNetwork::kReceiverIp, TwoPathNetwork::kClientIpA, TwoPathNetwork::kClientIpA,
         via_a},
        {"vb0", server4.get(), TwoPathNetwork::kReceiverIp, TwoPathNetwork::kClientIpB, TwoPathNetwork::kClientIpB,
         via_b},
        {"vb0", server6.get(), kReceiverIp6, kClientIp6B, kClientIp6B, via_b},
        {"va0", server6.get(), kReceiverIp6, kClientIp6A, kClientIp6A, via_a},
    };
    // Large enough to stand out from handshakes and background traffic: 60000 bytes on the right
    // path against a limit of 10000 on the other.
    const std::string packet(60000, 'p');
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.interface_name) + " to " + c.server_ip);
      const std::string& expected_path = c.path;
      const std::string other_path = expected_path == via_a ? via_b : via_a;
      // Both counters are read before the connection is made, because they run on from earlier
      // cases and only the difference belongs to this one.
      const long long expected_before = RxBytes(network_.server, expected_path);
      const long long other_before = RxBytes(network_.server, other_path);
      // RxBytes gives -1 when a counter cannot be read, which would make the differences below
      // meaningless.
      ASSERT_GE(expected_before, 0);
      ASSERT_GE(other_before, 0);
      WebSocketFactory factory;
      std::unique_ptr<AsyncWebSocket> socket(factory.CreateClientWebSocket(rtc::SocketAddress(c.local_ip, 0),
                                                                           ServerAddress(c.server_ip, c.server->port()),
                                                                           rtc::ProxyInfo(), "", 0, c.interface_name));
      ASSERT_TRUE(socket);
      SocketWatcher watcher(socket.get());
      const size_t before = c.server->Connections().size();
      // Ends on success or refusal, so a failed connection is reported by the next line and not by
      // a timeout.
      ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects + watcher.closes > 0; }));
      ASSERT_EQ(watcher.connects, 1) << "the connection failed";
      ASSERT_TRUE(c.server->WaitForConnections(before + 1, 5000));
      EXPECT_EQ(c.server->Connections().back().peer, c.expected_peer) << "left through the wrong adapter";
      ASSERT_EQ(socket->Send(packet.data(), packet.size(), {}), static_cast<int>(packet.size()));
      // The echo must come back before the counters are read again; by then the server has
      // received the whole packet.
      ASSERT_TRUE(PumpFor(thread, [&] { return !watcher.packets.empty(); }));
      EXPECT_EQ(watcher.packets[0], packet);
      // The packet went out and came back over the same path only.
      EXPECT_GT(RxBytes(network_.server, expected_path) - expected_before, static_cast<long long>(packet.size()))
          << "the connection did not arrive on " << expected_path;
      // The limit is not zero because a link carries some traffic of its own, such as neighbour
      // discovery. A path that had carried the 60000-byte packet would be far over it.
      EXPECT_LT(RxBytes(network_.server, other_path) - other_before, 10000)
          << "the connection's traffic arrived on " << other_path;
    }
  }));
}

// The local address and the server are both valid here, so the interface name is the only reason
// for the attempt to fail. It must fail and not fall back to the routing table.
TEST_F(WebSocketNetnsTest, AnUnknownInterfaceFailsTheAttempt) {
  std::unique_ptr<TestWebSocketServer> server = ServerOn(TwoPathNetwork::kReceiverIp);
  ASSERT_TRUE(server && server->ok());
  ASSERT_TRUE(brevanto_test::RunInNamespace(network_.client, [&] {
    rtc::AutoThread thread;
    WebSocketFactory factory;
    brevanto_test::LogCapture log(rtc::LS_INFO);
    std::unique_ptr<AsyncWebSocket> socket(factory.CreateClientWebSocket(
        rtc::SocketAddress(TwoPathNetwork::kClientIpB, 0), ServerAddress(TwoPathNetwork::kReceiverIp, server->port()),
        rtc::ProxyInfo(), "", 0, "nosuch0"));
    // The factory still returns a socket for an unknown interface; the failure arrives later as a
    // close.
    ASSERT_TRUE(socket);
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects + watcher.closes > 0; }));
    EXPECT_EQ(watcher.connects, 0);
    EXPECT_EQ(watcher.closes, 1);
    // Shows that the attempt got as far as binding to the named interface, so the close did not
    // come from some earlier step.
    EXPECT_TRUE(log.Contains("LWS Attempting to bind to: nosuch0"));
    EXPECT_TRUE(server->Connections().empty());
  }));
}

}  // namespace
}  // namespace brevanto
