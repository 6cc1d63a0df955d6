// The WebSocket transport against the test server, in a network namespace the test makes:
// packets both ways, what the client asks for, flow control, refused servers, the
// pre-resolved address, and the life of the manager's thread.
#include "net/websocket/websocket_client_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/socketutil.h"
#include "net/websocket/async_websocket.h"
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

// Used both as the address the client connects to and, with port 0, as the local address it
// connects from.
constexpr char kLoopback[] = "127.0.0.1";

// Each test runs its body on a thread inside a namespace of its own (loopback only), so the
// manager's thread and the server's listening socket live there too.
class WebSocketClientManagerTest : public ::testing::Test {
 protected:
  // The skip comes first because making a namespace needs network administration rights. A failed
  // ASSERT here keeps gtest from running the test body, so the bodies can rely on namespace_ and
  // environment_ without checking them again.
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    namespace_ = harness_.AddNamespace("ws");
    ASSERT_FALSE(namespace_.empty()) << harness_.error();
    ASSERT_TRUE(environment_.ok());
  }

  // The body returns void, so an ASSERT inside it leaves only the lambda. The failure is still
  // recorded with gtest, while the ASSERT_TRUE here checks that the body could be run in the
  // namespace at all.
  void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(brevanto_test::RunInNamespace(namespace_, body)); }

  // A client socket to `address` made by the factory, on the calling thread.
  static std::unique_ptr<AsyncWebSocket> Connect(WebSocketFactory& factory, const rtc::SocketAddress& address,
                                                 const std::string& interface_name = "") {
    // Port 0 leaves the choice of local port to the kernel. The factory returns a raw pointer, and
    // the unique_ptr takes ownership of it; a null result stays null, which is why tests check the
    // socket before they use it.
    return std::unique_ptr<AsyncWebSocket>(factory.CreateClientWebSocket(rtc::SocketAddress(kLoopback, 0), address,
                                                                         rtc::ProxyInfo(), "", 0, interface_name));
  }

  // Members are destroyed in reverse order, so environment_ goes first and the harness that made
  // the namespace goes last.
  brevanto_test::NetnsHarness harness_;
  std::string namespace_;
  WebSocketTestEnvironment environment_;
};

TEST_F(WebSocketClientManagerTest, PacketsFlowBothWaysWithTheHostNameForTls) {
  InNamespace([&] {
    // Makes the current thread an rtc thread whose message queue PumpFor can run. It is declared
    // before the factory and the sockets so that it outlives them.
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    ASSERT_TRUE(socket);
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects == 1; })) << "never connected";
    EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CONNECTED);

    // The sizes cover the edges: an empty packet, a single byte, a usual network packet, and
    // 65535, the largest length that two bytes can hold. The 3-byte packet at the end shows that
    // the stream is still in step after the big one.
    const std::vector<size_t> sizes = {0, 1, 1400, 65535, 3};
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string packet = NumberedPacket(static_cast<uint32_t>(i), sizes[i]);
      // A negative result means the packet was not taken, so the lambda offers the same packet
      // again while messages are processed. The test is >= 0 and not > 0 because the first packet
      // is empty and may be accepted with a result of 0.
      ASSERT_TRUE(PumpFor(thread, [&] { return socket->Send(packet.data(), packet.size(), {}) >= 0; }))
          << "packet " << i << " refused with " << socket->GetError();
    }
    // The count is asserted before the loop so that indexing watcher.packets stays in range.
    // Comparing by index also proves the order, since each packet is built from its own number.
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.packets.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(watcher.packets[i], NumberedPacket(static_cast<uint32_t>(i), sizes[i])) << "packet " << i;

    const std::vector<TestWebSocketServer::ConnectionRecord> records = server.Connections();
    // An ASSERT, because records[0] below would be out of range on an empty list.
    ASSERT_EQ(records.size(), 1u);
    // The client was given a numeric address together with the name. Both the TLS server name and
    // the Host header must carry the name, or certificate checks and virtual hosting would go by
    // the address.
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

// Runs in three stages: the server queues a large stream, the test waits without processing
// messages until sending stalls, then it pumps and checks that the whole stream arrives intact.
TEST_F(WebSocketClientManagerTest, AServerThatSendsFasterThanTheEngineReadsIsPausedAndNothingIsLost) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    ASSERT_TRUE(socket);
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects == 1; }));

    // Far more than the kernel's and the library's buffers hold between the two ends.
    constexpr uint32_t kPackets = 16000;
    constexpr size_t kPacketSize = 1400;
    std::string stream;
    // Each framed packet takes two bytes more than its payload, so the stream is 16000 * 1402 =
    // 22,432,000 bytes. Reserving that up front avoids repeated copying as it grows.
    stream.reserve(kPackets * (kPacketSize + 2));
    for (uint32_t i = 0; i < kPackets; ++i) stream += Frame(NumberedPacket(i, kPacketSize));
    // Send only queues the bytes; the server's own thread writes them out, so BytesSent climbs
    // while this thread watches.
    server.Send(stream);

    // The engine reads nothing meanwhile: the server's sending comes to a halt short of the end.
    uint64_t last = 0;
    int unchanged = 0;
    // WaitFor is used here and not PumpFor, because pumping this thread would deliver packets and
    // relieve the very back-pressure the test needs.
    ASSERT_TRUE(WaitFor(
        [&] {
          const uint64_t sent = server.BytesSent();
          // Counts samples in a row with the same total, and any progress sets it back to 0. The
          // stall counts as real at 50 equal samples, which with the 10 ms sleeps between them
          // means about half a second without a byte sent.
          unchanged = sent == last ? unchanged + 1 : 0;
          last = sent;
          if (unchanged < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return unchanged >= 50;
        },
        30000));
    EXPECT_LT(server.BytesSent(), stream.size()) << "nothing held the server back";

    // Pumping starts the reading again, and the paused stream must resume by itself. The limit is
    // raised to 60 seconds because all 16000 packets pass through this thread.
    ASSERT_TRUE(PumpFor(
        thread, [&] { return watcher.packets.size() == kPackets; }, 60000))
        << watcher.packets.size() << " of " << kPackets << " packets";
    for (uint32_t i = 0; i < kPackets; ++i) {
      if (watcher.packets[i] != NumberedPacket(i, kPacketSize)) {
        ADD_FAILURE() << "packet " << i << " differs";
        // Stops at the first difference, since one lost or shifted packet would make the ones
        // after it differ too and flood the output.
        break;
      }
    }
    // Compared only after the last packet has arrived: the total that was short of the stream's
    // size during the stall must now equal it exactly.
    EXPECT_EQ(server.BytesSent(), stream.size());
  });
}

TEST_F(WebSocketClientManagerTest, ServersThatFailTheChecksAreRefusedAndTheSocketIsToldToClose) {
  InNamespace([&] {
    rtc::AutoThread thread;
    brevanto_test::TempDir other_dir;
    // The second CA gets a directory of its own, apart from the environment's files.
    brevanto_test::TestCa other_ca(other_dir.path(), "Another Test CA");
    ASSERT_TRUE(other_ca.ok());
    // Issued for the right host name, so the unknown issuer is the only thing wrong with it. Each
    // case breaks one check and leaves the others satisfied.
    const brevanto_test::ServerCertificate from_other_ca =
        other_ca.IssueServerCertificate({brevanto_test::kServerHostName});
    // Valid for the address the client connects to, but for another name.
    const brevanto_test::ServerCertificate other_name =
        environment_.ca().IssueServerCertificate({"other.brevanto.invalid"}, {kLoopback});
    ASSERT_TRUE(from_other_ca.ok() && other_name.ok());

    // The certificate pointers refer to the locals above, which outlive the loop over the cases.
    struct Case {
      const char* what;
      const brevanto_test::ServerCertificate* certificate;  // null: the right one
      TestWebSocketServer::TlsVersions tls;
    };
    const std::vector<Case> cases = {
        {"certificate from another CA", &from_other_ca, TestWebSocketServer::TlsVersions::kModern},
        {"certificate for another host name", &other_name, TestWebSocketServer::TlsVersions::kModern},
        {"server offering only TLS 1.1", nullptr, TestWebSocketServer::TlsVersions::kOnlyTls11},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TestWebSocketServer::Options options = environment_.ServerOptions(TestWebSocketServer::Mode::kEcho);
      // With a null certificate the paths from ServerOptions stay, so the TLS 1.1 case fails on
      // the protocol version and not on the certificate.
      if (c.certificate) {
        options.cert_path = c.certificate->cert_path;
        options.key_path = c.certificate->key_path;
      }
      options.tls = c.tls;
      TestWebSocketServer server(options);
      ASSERT_TRUE(server.ok());
      // Capture starts before the socket exists, so the error cannot be logged too early to be
      // seen.
      brevanto_test::LogCapture log(rtc::LS_INFO);
      WebSocketFactory factory;
      auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
      ASSERT_TRUE(socket);
      SocketWatcher watcher(socket.get());
      // Waits for at least one close, then checks for exactly one, so a second notification
      // already delivered fails the test instead of passing unnoticed.
      ASSERT_TRUE(PumpFor(thread, [&] { return watcher.closes > 0; })) << "the socket was never told";
      EXPECT_EQ(watcher.closes, 1);
      // A refused server reaches the socket as a close with error 0, the same value as a close by
      // the server; the captured log line is what tells the two apart.
      EXPECT_EQ(watcher.close_error, 0);
      EXPECT_EQ(watcher.connects, 0);
      EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CLOSED);
      EXPECT_TRUE(log.Contains("LWS_CLIENT_CONNECTION_ERROR"));
      EXPECT_TRUE(server.Connections().empty()) << "the WebSocket was established";
    }
  });
}

TEST_F(WebSocketClientManagerTest, TheServerIsReachedByItsPreResolvedAddressOrByName) {
  InNamespace([&] {
    rtc::AutoThread thread;
    // A certificate that also names "localhost", which the library itself can resolve.
    const brevanto_test::ServerCertificate certificate =
        environment_.ca().IssueServerCertificate({brevanto_test::kServerHostName, "localhost"});
    ASSERT_TRUE(certificate.ok());
    TestWebSocketServer::Options options = environment_.ServerOptions(TestWebSocketServer::Mode::kEcho);
    options.cert_path = certificate.cert_path;
    options.key_path = certificate.key_path;
    TestWebSocketServer server(options);
    ASSERT_TRUE(server.ok());

    // host is what the server should see as both Host header and TLS server name. It is left empty
    // for the case that never connects, where it is not read.
    struct Case {
      const char* what;
      rtc::SocketAddress address;
      bool connects;
      const char* host;
    };
    const std::vector<Case> cases = {
        {"unresolvable name with its address", ServerAddress(kLoopback, server.port()), true,
         brevanto_test::kServerHostName},
        {"name only, resolved by the library", rtc::SocketAddress("localhost", server.port()), true, "localhost"},
        {"unresolvable name only", rtc::SocketAddress(brevanto_test::kServerHostName, server.port()), false, ""},
    };
    // The server is shared by all cases and WaitForConnections counts connections in total, so the
    // expected number grows: 1 after the first case, 2 after the second.
    size_t established = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WebSocketFactory factory;
      auto socket = Connect(factory, c.address);
      ASSERT_TRUE(socket);
      SocketWatcher watcher(socket.get());
      // Waits for either outcome, so a case that goes the wrong way fails at once on the next
      // check and not by a timeout.
      ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects + watcher.closes > 0; }));
      EXPECT_EQ(watcher.connects, c.connects ? 1 : 0);
      if (!c.connects) continue;
      ++established;
      // The client can learn that it is connected before the server's thread has recorded it.
      // Without this wait, back() could show the previous case's record or be called on an empty
      // vector.
      ASSERT_TRUE(server.WaitForConnections(established, 5000));
      EXPECT_EQ(server.Connections().back().host, c.host);
      EXPECT_EQ(server.Connections().back().sni, c.host);
    }
  });
}

TEST_F(WebSocketClientManagerTest, TheThreadRunsFromTheFirstSocketToTheLastAndAgainForALaterOne) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    WebSocketClientManager* manager = WebSocketClientManager::getInstance();
    // Making the factory and fetching the manager must not start the thread; the first socket does
    // that.
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_EQ(manager->ThreadStarts(), 0);
    EXPECT_EQ(manager->certificate_file(), environment_.dir().File("cacert.pem"));

    // The second round shows that a manager whose thread has ended can start another one.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto first = Connect(factory, ServerAddress(kLoopback, server.port()));
      auto second = Connect(factory, ServerAddress(kLoopback, server.port()));
      ASSERT_TRUE(first && second);
      EXPECT_TRUE(manager->IsRunning());
      // Two sockets were made in this round but the count rises by one, to 1 and then 2, so both
      // share a single thread.
      EXPECT_EQ(manager->ThreadStarts(), round);
      SocketWatcher first_watcher(first.get());
      SocketWatcher second_watcher(second.get());
      ASSERT_TRUE(PumpFor(thread, [&] { return first_watcher.connects == 1 && second_watcher.connects == 1; }));
      EXPECT_EQ(manager->ActiveCount(), 2u);

      first.reset();
      // The count is waited for and not read at once, because the removal is finished by the
      // manager's thread after reset() returns.
      ASSERT_TRUE(WaitFor([&] { return manager->ActiveCount() == 1; }));
      EXPECT_TRUE(manager->IsRunning()) << "the thread ended with a socket still open";
      second.reset();
      ASSERT_TRUE(WaitFor([&] { return !manager->IsRunning(); })) << "the thread outlived the last socket";
      EXPECT_EQ(manager->ActiveCount(), 0u);
      EXPECT_TRUE(server.WaitForNoOpenConnections(5000)) << "a connection stayed open at the server";
    }
  });
}

TEST_F(WebSocketClientManagerTest, RemovalsBeforeCreationAndTwiceChangeNothingMore) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    WebSocketClientManager* manager = WebSocketClientManager::getInstance();
    brevanto_test::LogCapture log(rtc::LS_INFO);
    {
      // The loop waits for the lock, so the socket is gone before it gets a virtual host.
      rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
      // The socket is declared after the lock, so it is destroyed first, while the lock is still
      // held. Its addition and removal are therefore both waiting when the loop next gets in. This
      // thread can take the lock again inside these calls because rtc's critical section is
      // recursive.
      auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
      ASSERT_TRUE(socket);
      EXPECT_EQ(manager->PendingAdditionCount(), 1u);
    }
    // With no socket left to serve, the loop must end without ever having made a connection.
    ASSERT_TRUE(WaitFor([&] { return !manager->IsRunning(); }));
    EXPECT_TRUE(log.Contains("LWS removing connection before creation"));
    EXPECT_FALSE(log.Contains("LWS Creating Vhost"));
    EXPECT_EQ(manager->ActiveCount(), 0u);

    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects == 1; }));
    // Read while the socket is connected, as this is the key RemoveConnection takes. It is not the
    // TCP descriptor, which GetNetworkFd returns.
    const int fd = socket->GetPrivateFd();
    manager->RemoveConnection(fd, true);
    // Repeats the removal straight away, before or after the loop has handled the first; either
    // way the socket must be removed once, which the log count below checks.
    manager->RemoveConnection(fd, true);
    ASSERT_TRUE(WaitFor([&] { return !manager->IsRunning(); }));
    EXPECT_EQ(log.Count("LWS SOCKET REMOVE FD = " + std::to_string(fd)), 1u);
    // This third call comes after the thread has ended, when the descriptor is no longer known,
    // and must do no more than log that.
    manager->RemoveConnection(fd, true);
    EXPECT_TRUE(log.Contains("LWS remove not found"));
    // The engine removed it itself: no close message comes.
    thread.ProcessMessages(50);
    EXPECT_EQ(watcher.closes, 0);
  });
}

TEST_F(WebSocketClientManagerTest, ARemovalAndAnAdditionInOneTurnKeepTheLoopGoing) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    WebSocketClientManager* manager = WebSocketClientManager::getInstance();
    auto first = Connect(factory, ServerAddress(kLoopback, server.port()));
    SocketWatcher first_watcher(first.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return first_watcher.connects == 1; }));

    // Declared outside the locked block so that the socket survives it.
    std::unique_ptr<AsyncWebSocket> second;
    {
      // The loop finds the last socket's removal and the next socket's addition together.
      rtc::CritScope lock(BaseWebSocketManager::GetCriticalSection());
      // The order matters: the last socket goes before the next one comes, so the loop sees a
      // moment with nothing active and must still not end.
      first.reset();
      second = Connect(factory, ServerAddress(kLoopback, server.port()));
    }
    SocketWatcher second_watcher(second.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return second_watcher.connects + second_watcher.closes > 0; }));
    EXPECT_EQ(second_watcher.connects, 1);
    // A loop that wrongly shut down could close the new socket shortly after it connected, so the
    // test pumps a little longer before it checks.
    thread.ProcessMessages(100);
    EXPECT_EQ(second_watcher.closes, 0);
    EXPECT_TRUE(manager->IsRunning()) << "the loop ended with a socket active";
    EXPECT_EQ(manager->ActiveCount(), 1u);
  });
}

TEST_F(WebSocketClientManagerTest, ServerCloseAndNetworkDescriptorAndTheEnginesMark) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    // Set before the socket is made and cleared only after it has connected, so the mark is in
    // force whenever the manager's thread opens the TCP connection.
    SetEngineSocketMark(0x5a17);
    WebSocketFactory factory;
    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.connects == 1; }));
    SetEngineSocketMark(0);

    const int network_fd = socket->GetNetworkFd();
    ASSERT_GE(network_fd, 0);
    uint32_t mark = 0;
    socklen_t length = sizeof(mark);
    // Reads the mark back from the kernel on the real TCP socket, which proves that it was applied
    // and not just stored.
    ASSERT_EQ(getsockopt(network_fd, SOL_SOCKET, SO_MARK, &mark, &length), 0);
    EXPECT_EQ(mark, 0x5a17u);

    // The client hears the handshake's answer before the server's thread has taken the
    // connection in: a close of all it holds before then would close nothing.
    ASSERT_TRUE(server.WaitForConnections(1, 10000));
    server.CloseAll();
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.closes > 0; }));
    EXPECT_EQ(watcher.closes, 1);
    EXPECT_EQ(watcher.close_error, 0);
    EXPECT_EQ(socket->GetState(), rtc::AsyncPacketSocket::STATE_CLOSED);
    // The descriptor is no longer reported once the stream is closed, so a caller cannot act on a
    // number the kernel may have given to another file.
    EXPECT_EQ(socket->GetNetworkFd(), -1);
    const std::string packet = "late";
    EXPECT_LT(socket->Send(packet.data(), packet.size(), {}), 0) << "sent into a closed stream";
    // First waits for the thread to end with the socket object still alive. Only if that wait
    // fails does the right-hand side destroy the socket and wait again, so either moment of ending
    // is accepted.
    ASSERT_TRUE(WaitFor([&] { return !WebSocketClientManager::getInstance()->IsRunning(); }) ||
                (socket.reset(), WaitFor([&] { return !WebSocketClientManager::getInstance()->IsRunning(); })));
  });
}

TEST_F(WebSocketClientManagerTest, DestructionReturnsPromptlyWithConnectionsOpen) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    // Held by pointer so that the test can destroy the factory while its sockets still exist.
    auto factory = std::make_unique<WebSocketFactory>();
    std::vector<std::unique_ptr<AsyncWebSocket>> sockets;
    std::vector<std::unique_ptr<SocketWatcher>> watchers;
    for (int i = 0; i < 3; ++i) {
      sockets.push_back(Connect(*factory, ServerAddress(kLoopback, server.port())));
      watchers.push_back(std::make_unique<SocketWatcher>(sockets.back().get()));
    }
    ASSERT_TRUE(PumpFor(thread, [&] {
      for (auto& w : watchers)
        if (w->connects != 1) return false;
      return true;
    }));

    const auto start = std::chrono::steady_clock::now();
    // Destroying the factory takes the manager with it, and this must not wait for the three open
    // connections to finish by themselves.
    factory.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    // existingInstance is used because it only looks: it returns null when there is no manager, so
    // the check does not create one.
    EXPECT_EQ(WebSocketClientManager::existingInstance(), nullptr);
    EXPECT_TRUE(server.WaitForNoOpenConnections(5000));
    // The sockets hear of it, and closing them later makes no new manager.
    ASSERT_TRUE(PumpFor(thread, [&] {
      // Requires exactly one close per socket, so a socket told twice keeps the condition false
      // and the wait fails.
      for (auto& w : watchers)
        if (w->closes != 1) return false;
      return true;
    }));
    // The sockets now outlive their manager, and their destructors must cope with there being none
    // to remove them from.
    sockets.clear();
    EXPECT_EQ(WebSocketClientManager::existingInstance(), nullptr);
  });
}

TEST_F(WebSocketClientManagerTest, AFailedContextTellsThePendingSocketsAndEndsTheLoop) {
  InNamespace([&] {
    rtc::AutoThread thread;
    TestWebSocketServer server(environment_.ServerOptions(TestWebSocketServer::Mode::kEcho));
    ASSERT_TRUE(server.ok());
    WebSocketFactory factory;
    // Switched on before the socket is made, because the new thread may try to create its context
    // as soon as there is a socket to serve.
    WebSocketClientManager::SetFailContextCreationForTesting(true);
    auto socket = Connect(factory, ServerAddress(kLoopback, server.port()));
    SocketWatcher watcher(socket.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return watcher.closes == 1; }));
    WebSocketClientManager::SetFailContextCreationForTesting(false);
    // The loop must have ended before the next socket is made, so that the later connection comes
    // from a fresh start.
    ASSERT_TRUE(WaitFor([&] { return !WebSocketClientManager::getInstance()->IsRunning(); }));
    socket.reset();

    // The next socket gets a context and a connection.
    auto again = Connect(factory, ServerAddress(kLoopback, server.port()));
    SocketWatcher again_watcher(again.get());
    ASSERT_TRUE(PumpFor(thread, [&] { return again_watcher.connects == 1; }));
  });
}

}  // namespace
}  // namespace brevanto
