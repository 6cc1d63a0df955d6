// The whole WebSocket transport under a tunnel connection: a WSConnection through the manager
// and TLS to the test server, whose bridge hands the stream to a controlling kit connection on
// the server's side. The checks complete both ways and a DTLS session opens against a
// server-role session, as the tunnel test peer will run them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/websocket/websocket_factory.h"
#include "net/websocket/websocket_test_support.h"
#include "net/websocket/ws_port.h"
#include "p2p/connection.h"
#include "p2p/tcp_port.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/netns_harness.h"
#include "support/p2p_loopback.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/dtls_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::PumpFor;
using brevanto_test::TestWebSocketServer;

constexpr char kE2eUfrag[] = "e2eufrag";
constexpr char kE2ePassword[] = "e2epassword12345";

TEST(WebSocketTransportEndToEndTest, ChecksCompleteAndADtlsSessionOpensOverTheWebSocket) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  const std::string ns = harness.AddNamespace("e2e");
  ASSERT_FALSE(ns.empty()) << harness.error();
  brevanto_test::WebSocketTestEnvironment environment;
  ASSERT_TRUE(environment.ok());

  ASSERT_TRUE(brevanto_test::RunInNamespace(ns, [&] {
    rtc::AutoThread thread;
    brevanto_test::SessionEnvironment session_environment;
    TestWebSocketServer server(environment.ServerOptions(TestWebSocketServer::Mode::kBridge));
    ASSERT_TRUE(server.ok());
    brevanto_test::TestNetwork network("127.0.0.1", "lo", 8);

    // The client: the tunnel's side, through the WebSocket transport.
    WebSocketFactory factory;
    WSPort port(&thread, &factory, &network, 0, 0, kE2eUfrag, kE2ePassword, false);
    port.SetIceRole(cricket::ICEROLE_CONTROLLED);
    cricket::Candidate server_candidate(1, cricket::HTTPS_PROTOCOL_NAME,
                                        brevanto_test::ServerAddress("127.0.0.1", server.port()), 1, "", "",
                                        cricket::LOCAL_PORT_TYPE, 0, "server");
    server_candidate.set_tcptype(cricket::TCPTYPE_PASSIVE_STR);
    auto* client = static_cast<WSConnection*>(
        port.CreateConnection(server_candidate, cricket::PortInterface::ORIGIN_MESSAGE, false));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(PumpFor(thread, [&] { return client->connected(); })) << "the WebSocket never came up";

    // The server: the bridged stream as a framed stream socket under a controlling kit
    // connection.
    const int stream = server.TakeBridgedStream(5000);
    ASSERT_GE(stream, 0);
    auto* physical = static_cast<rtc::PhysicalSocketServer*>(thread.socketserver());
    rtc::BasicPacketSocketFactory server_factory(thread.socketserver());
    cricket::TCPPort server_port(&thread, &server_factory, &network, 0, 0, kE2eUfrag, kE2ePassword, false);
    server_port.SetIceRole(cricket::ICEROLE_CONTROLLING);
    cricket::Candidate client_candidate(1, cricket::TCP_PROTOCOL_NAME, rtc::SocketAddress("127.0.0.1", 1), 1, "", "",
                                        cricket::LOCAL_PORT_TYPE, 0, "client");
    auto* served = new cricket::TCPConnection(server_port.NewWeakPtr(), client_candidate,
                                              new rtc::AsyncTCPSocket(physical->WrapSocket(stream), true));
    server_port.AddOrReplaceConnection(served, false);
    ASSERT_TRUE(served->connected());

    client->Ping(rtc::TimeMillis());
    served->Ping(rtc::TimeMillis());
    ASSERT_TRUE(PumpFor(thread, [&] { return client->writable() && served->writable(); }))
        << "checks: client " << client->ToString() << ", server " << served->ToString();
    EXPECT_GT(client->stats().recv_ping_responses, 0u);
    EXPECT_GT(client->stats().recv_ping_requests, 0u) << "the controlling side's check was never answered";

    DtlsSessionWrapper client_session(client);
    DtlsSessionWrapper server_session(served, SSL_SERVER);
    brevanto_test::SessionSpy client_spy(client_session);
    brevanto_test::SessionSpy server_spy(server_session);
    ASSERT_TRUE(client_session.Initialize());
    ASSERT_TRUE(server_session.Initialize());
    ASSERT_TRUE(server_session.Connect());
    ASSERT_TRUE(client_session.Connect());
    ASSERT_TRUE(PumpFor(thread, [&] { return client_spy.opened > 0 && server_spy.opened > 0; }))
        << "the DTLS handshake did not complete";
    EXPECT_EQ(client_session.GetCipherName(), server_session.GetCipherName());

    const std::string up = brevanto_test::Pattern(1400, 'u');
    const std::string down = brevanto_test::Pattern(900, 'd');
    int error = 0;
    ASSERT_EQ(client_session.WriteUnencryptedData(up.data(), up.size(), &error), 1400) << error;
    ASSERT_EQ(server_session.WriteUnencryptedData(down.data(), down.size(), &error), 900) << error;
    ASSERT_TRUE(PumpFor(thread, [&] { return !server_spy.packets.empty() && !client_spy.packets.empty(); }));
    EXPECT_EQ(server_spy.packets[0].bytes, up);
    EXPECT_TRUE(server_spy.packets[0].decrypted);
    EXPECT_EQ(client_spy.packets[0].bytes, down);
    EXPECT_TRUE(client_spy.packets[0].decrypted);
  }));
}

}  // namespace
}  // namespace brevanto
