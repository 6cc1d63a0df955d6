// MTU probing over veth pairs in namespaces the test makes, with link MTUs it sets: the
// measurement reads the negotiated segment size on both families, a stopped measurement ends
// while its connect still waits, and don't-fragment makes oversize datagrams fail with
// EMSGSIZE on both families.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc_base/socket.h"
#include "rtc_base/socket_server.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/p2p_loopback.h"
#include "webrtc/mtu_test_support.h"
#include "webrtc/mtu_detect_request_manager.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::ScopedNetns;
using N = brevanto_test::TwoPathNetwork;

constexpr char kClientIp6[] = "2001:db8:231:1::1";
constexpr char kServerIp6[] = "2001:db8:231:1::2";
constexpr int kLinkMtu = 1400;

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

// A listening TCP socket; closed when it goes.
class Listener {
 public:
  Listener(int family, const std::string& ip, int port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage address{};
    const size_t len = rtc::SocketAddress(Ip(ip), port).ToSockAddrStorage(&address);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(len)) == 0 &&
          ::listen(fd_, 8) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class MtuNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness_, &net_)) << harness_.error();
    for (const auto& [ns, device, ip] : {std::tuple{net_.client, N::kClientA, kClientIp6},
                                         std::tuple{net_.server, N::kServerA, kServerIp6}}) {
      ASSERT_TRUE(harness_.Ip(ns, "link set " + std::string(device) + " mtu " + std::to_string(kLinkMtu)))
          << harness_.error();
      ASSERT_TRUE(harness_.Ip(ns, "addr add " + std::string(ip) + "/64 dev " + device + " nodad")) << harness_.error();
    }
  }

  // Runs one request from the client namespace and waits (at most 10 s) for its report.
  std::vector<size_t> Measure(const std::string& target, const std::string& local, int candidate_family,
                              const std::string& binding) {
    brevanto_test::RecordingMtuHandler handler;
    EXPECT_TRUE(RunInNamespace(net_.client, [&] {
      rtc::AutoThread thread;
      MtuDetectRequestManager manager;
      manager.StartMtuRequest(&handler, Ip(target), 80, Ip(local), candidate_family, binding);
      EXPECT_TRUE(brevanto_test::PumpUntil(thread, [&] { return manager.pending_requests() == 0; }, 2000));
    }));
    return handler.results;
  }

  NetnsHarness harness_;
  N net_;
};

TEST_F(MtuNetnsTest, MeasurementReadsTheNegotiatedSegmentSizeOnBothFamilies) {
  std::unique_ptr<Listener> v4;
  std::unique_ptr<Listener> v6;
  {
    ScopedNetns in_server(net_.server);
    ASSERT_TRUE(in_server.entered());
    v4 = std::make_unique<Listener>(AF_INET, N::kServerIpA, 80);
    v6 = std::make_unique<Listener>(AF_INET6, kServerIp6, 80);
  }
  ASSERT_TRUE(v4->ok() && v6->ok());
  struct Case {
    const char* target;
    const char* local;
    int candidate_family;
    const char* binding;
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {N::kServerIpA, N::kClientIpA, AF_INET, N::kClientA, {kLinkMtu}},
      {kServerIp6, kClientIp6, AF_INET6, N::kClientA, {kLinkMtu}},
      // An IPv4 target measured for an IPv6 candidate leaves room for IPv6's larger header.
      {N::kServerIpA, N::kClientIpA, AF_INET6, N::kClientA, {kLinkMtu - 20}},
      {N::kServerIpA, N::kClientIpA, AF_INET, "", {kLinkMtu}},
      // Nothing listens on the far end of the other pair: refused, nothing delivered.
      {N::kServerIpB, N::kClientIpB, AF_INET, N::kClientB, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.target) + " via '" + row.binding + "'");
    EXPECT_EQ(Measure(row.target, row.local, row.candidate_family, row.binding), row.expected);
  }
}

TEST_F(MtuNetnsTest, StoppedRequestEndsWhileItsConnectWaitsAndDeliversNothing) {
  brevanto_test::RecordingMtuHandler handler;
  LogCapture log;
  ASSERT_TRUE(RunInNamespace(net_.client, [&] {
    rtc::AutoThread thread;
    MtuDetectRequestManager manager;
    // No host answers for this neighbour: the connect waits for address resolution (seconds).
    manager.StartMtuRequest(&handler, Ip("10.231.1.77"), 80, Ip(N::kClientIpA), AF_INET, N::kClientA);
    brevanto_test::PumpUntil(thread, [] { return false; }, 60);
    ASSERT_EQ(manager.pending_requests(), 1u) << "the connect should still be waiting";
    manager.StopMtuRequest(&handler);
    // The request polls in 250 ms steps; it reports well before resolution gives up.
    EXPECT_TRUE(brevanto_test::PumpUntil(thread, [&] { return manager.pending_requests() == 0; }, 200));
  }));
  EXPECT_TRUE(handler.results.empty());
  EXPECT_TRUE(log.Contains("Waiting for MTU socket to connect"));
  EXPECT_TRUE(log.Contains("MTU request terminated"));
}

TEST_F(MtuNetnsTest, ManagerGoingAwayStopsAndJoinsItsRequests) {
  brevanto_test::RecordingMtuHandler handler;
  ASSERT_TRUE(RunInNamespace(net_.client, [&] {
    rtc::AutoThread thread;
    {
      MtuDetectRequestManager manager;
      manager.StartMtuRequest(&handler, Ip("10.231.1.78"), 80, Ip(N::kClientIpA), AF_INET, N::kClientA);
      brevanto_test::PumpUntil(thread, [] { return false; }, 20);
    }
    brevanto_test::Drain(thread);
  }));
  EXPECT_TRUE(handler.results.empty());
}

TEST_F(MtuNetnsTest, DontFragmentMakesOversizeDatagramsFailOnBothFamilies) {
  struct Case {
    int family;
    const char* local;
    const char* remote;
    bool dont_fragment;
    size_t payload;
    int error;  // 0: sent
  };
  // The link carries 1400 bytes: 1372 of UDP payload over IPv4, 1352 over IPv6.
  const std::vector<Case> cases = {
      {AF_INET, N::kClientIpA, N::kServerIpA, true, 1372, 0},
      {AF_INET, N::kClientIpA, N::kServerIpA, true, 1373, EMSGSIZE},
      {AF_INET, N::kClientIpA, N::kServerIpA, false, 1373, 0},
      {AF_INET6, kClientIp6, kServerIp6, true, 1352, 0},
      {AF_INET6, kClientIp6, kServerIp6, true, 1353, EMSGSIZE},
  };
  ScopedNetns in_client(net_.client);
  ASSERT_TRUE(in_client.entered());
  std::unique_ptr<rtc::SocketServer> server = rtc::CreateDefaultSocketServer();
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.family) + " " + std::to_string(row.payload) + " df " +
                 std::to_string(row.dont_fragment));
    std::unique_ptr<rtc::Socket> socket(server->CreateSocket(row.family, SOCK_DGRAM));
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->Bind(rtc::SocketAddress(Ip(row.local), 0)), 0);
    ASSERT_EQ(socket->SetOption(rtc::Socket::OPT_DONTFRAGMENT, row.dont_fragment ? 1 : 0), 0);
    if (row.family == AF_INET6) {
      int value = -1;
      socklen_t len = sizeof(value);
      ASSERT_EQ(::getsockopt(socket->GetDescriptor(), IPPROTO_IPV6, IPV6_DONTFRAG, &value, &len), 0);
      EXPECT_EQ(value, row.dont_fragment ? 1 : 0);
    }
    const std::string payload(row.payload, 'm');
    const int sent = socket->SendTo(payload.data(), payload.size(), rtc::SocketAddress(Ip(row.remote), 9));
    if (row.error == 0) {
      EXPECT_EQ(sent, static_cast<int>(row.payload));
    } else {
      EXPECT_EQ(sent, -1);
      EXPECT_EQ(socket->GetError(), row.error);
    }
  }
}

}  // namespace
}  // namespace brevanto
