// The WebSocket transport against the test server, in a network namespace the test makes:
// packets both ways, what the client asks for, flow control, refused servers, the
// pre-resolved address, and the life of the manager's thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/socketutil.h"
#include "net/websocket/async_websocket.h"
#include "net/websocket/websocket_client_manager.h"
#include "net/websocket/websocket_factory.h"
#include "net/websocket/websocket_test_support.h"
#include "rtc_base/thread.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"

namespace brevanto {
namespace {

using brevanto_test::Frame;
using brevanto_test::NumberedPacket;
using brevanto_test::PumpFor;
using brevanto_test::ServerAddress;
using brevanto_test::SocketWatcher;
using brevanto_test::TestWebSocketServer;
using brevanto_test::WaitFor;
using brevanto_test::WebSocketTestEnvironment;

constexpr char kLoopback[] = "127.0.0.1";

// Each test runs its body on a thread inside a namespace of its own (loopback only), so the
// manager's thread and the server's listening socket live there too.
class WebSocketClientManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    namespace_ = harness_.AddNamespace("ws");
    ASSERT_FALSE(namespace_.empty()) << harness_.error();
    ASSERT_TRUE(environment_.ok());
  }

  void InNamespace(const std::function<void()>& body) {
    ASSERT_TRUE(brevanto_test::RunInNamespace(namespace_, body));
  }

  // A client socket to `address` made by the factory, on the calling thread.
  static std::unique_ptr<AsyncWebSocket> Connect(WebSocketFactory& factory, const rtc::SocketAddress& address,
                                                 const std::string& interface_name = "") {
    return std::unique_ptr<AsyncWebSocket>(factory.CreateClientWebSocket(
        rtc::SocketAddress(kLoopback, 0), address, rtc::ProxyInfo(), "", 0, interface_name));
  }

  brevanto_test::NetnsHarness harness_;
  std::string namespace_;
  WebSocketTestEnvironment environment_;
};

TEST_F(WebSocketClientManagerTest, PacketsFlowBothWaysWithTheHostNameForTls) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    ASSERT_TRUE(socket);
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects == 1; })) << "never connected";
    EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CONNECTED);

    const std::vector<size_t> sizes = {0, 1, 1400, 65535, 3};
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string packet = NumberedPacket(static_cast<uint32_t>(i), sizes[i]);
      ASSERT_TRUE(PumpFor(thread, [&] { return socket->Send(packet.data(), packet.size(), {}) >= 0; }))
          << "packet " << i << " refused with " << socket->GetError();
    }
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.packets.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(watcher.packets[i], NumberedPacket(static_cast<uint32_t>(i), sizes[i])) << "packet " << i;

    const std::vector<TestWebSocketServer::ConnectionRecord> records = server.Connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sni, brevanto_test::kServerHostName);
    EXPECT_EQ(records[0].host, brevanto_test::kServerHostName);
    // The library writes the origin as an http URL of the host name.
    EXPECT_EQ(records[0].origin, std::string("http://") + brevanto_test::kServerHostName);
    EXPECT_EQ(records[0].path, "/");
    EXPECT_EQ(records[0].protocol, "ws-protocol");
    EXPECT_EQ(watcher.closes, 0);
    EXPECT_GE(socket->GetNetworkFd(), 0) << "the TCP connection's descriptor is known while connected";
  });
}

}  // namespace
}  // namespace brevanto
