// The port allocator over the adapter manager, in two namespaces joined by two veth pairs
// (the routing table prefers pair "a"): one port per usable adapter whose datagrams leave
// through that adapter (seen on the far side), none for networks that may not carry the
// tunnel, passes coalesced and ports removed with their network, failed creations retried up
// to five times, and client TCP sockets pinned to their adapter with the low-water mark.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/basic_packet_socket_factory.h"
#include "support/netns_harness.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_port_allocator.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::NetnsHarness;
using brevanto_test::ScopedNetns;
using N = brevanto_test::TwoPathNetwork;

constexpr char kClientIp6[] = "2001:db8:231:1::1";
constexpr int kReceiverPort = 40999;

class AllocatorNetnsTest : public brevanto_test::ManagerFixture {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness_, &net_)) << harness_.error();
    ASSERT_TRUE(harness_.Ip(net_.client, std::string("addr add ") + kClientIp6 + "/64 dev va0 nodad"));
    in_client_ = std::make_unique<ScopedNetns>(net_.client);
    ASSERT_TRUE(in_client_->entered());
    Make();
    factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(main_.socketserver());
    allocator_ = std::make_unique<BrevantoPortAllocator>(&manager(), factory_.get(), nullptr);
    Adopt({Network(N::kClientA, N::kClientIpA, rtc::ADAPTER_TYPE_ETHERNET),
           Network(N::kClientB, N::kClientIpB, rtc::ADAPTER_TYPE_ETHERNET)});
  }
  void TearDown() override {
    session_owner_.reset();
    allocator_.reset();
    Due();
    factory_.reset();
    in_client_.reset();
  }

  BrevantoPortAllocatorSession& StartSession(bool ipv6 = false) {
    session_owner_ = allocator_->CreateSession("data", 0, "ufrag", "password");
    auto* session = static_cast<BrevantoPortAllocatorSession*>(session_owner_.get());
    session->SignalBrevantoPortReady.connect(this, &AllocatorNetnsTest::OnReady);
    session->SignalCandidatesReady.connect(this, &AllocatorNetnsTest::OnCandidates);
    session->SignalPortDeallocating.connect(this, &AllocatorNetnsTest::OnDeallocating);
    session->EnableIPv6Allocation(ipv6);
    session->StartGettingPorts();
    Due();
    return *session;
  }

  // The current network of `name` and family, as the session sees it.
  BrevantoNetworkPtr Current(const std::string& name, int family = AF_INET) {
    BrevantoNetworkList list;
    manager().GetNetworks(&list);
    for (const auto& network : list) {
      if (network->name() == name && network->GetBestIP().family() == family) return network;
    }
    return nullptr;
  }

  // The adapter names of the session's ports, with the family of each, in order.
  std::vector<std::string> PortNetworks() const {
    std::vector<std::string> names;
    for (const auto& data : static_cast<BrevantoPortAllocatorSession*>(session_owner_.get())->ports()) {
      names.push_back(data.port->network()->name() +
                      (data.port->network()->GetBestIP().family() == AF_INET6 ? "/6" : ""));
    }
    return names;
  }

  void OnReady(BrevantoPortAllocatorSession*, const std::shared_ptr<BrevantoPort>& port) {
    ++ready_[port->network()->name()];
  }
  void OnCandidates(cricket::PortAllocatorSession*, const std::vector<cricket::Candidate>& candidates) {
    candidates_ += static_cast<int>(candidates.size());
  }
  void OnDeallocating(cricket::PortInterface*) { ++deallocating_; }

  NetnsHarness harness_;
  N net_;
  std::unique_ptr<ScopedNetns> in_client_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> factory_;
  std::unique_ptr<BrevantoPortAllocator> allocator_;
  std::unique_ptr<cricket::PortAllocatorSession> session_owner_;
  std::map<std::string, int> ready_;
  int candidates_ = 0;
  int deallocating_ = 0;
};

TEST_F(AllocatorNetnsTest, EachAdapterGetsOnePortWhoseTrafficLeavesThroughIt) {
  // The receiver on the far side learns the interface every datagram arrived on.
  int receiver = -1;
  std::map<std::string, unsigned> server_ifindex;
  {
    ScopedNetns in_server(net_.server);
    ASSERT_TRUE(in_server.entered());
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
    sockaddr_storage address{};
    rtc::SocketAddress(N::kReceiverIp, kReceiverPort).ToSockAddrStorage(&address);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    server_ifindex[N::kServerA] = ::if_nametoindex(N::kServerA);
    server_ifindex[N::kServerB] = ::if_nametoindex(N::kServerB);
  }
  BrevantoPortAllocatorSession& session = StartSession();
  ASSERT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientA, N::kClientB}));
  EXPECT_EQ(ready_, (std::map<std::string, int>{{N::kClientA, 1}, {N::kClientB, 1}}));
  EXPECT_EQ(candidates_, 2) << "one UDP candidate per port";
  for (const auto& data : session.ports()) {
    // The kernel reports twice what was asked; the test holds the privilege to pass its caps.
    int receive = 0;
    int send = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(::getsockopt(data.port->GetFd(), SOL_SOCKET, SO_RCVBUF, &receive, &len), 0);
    ASSERT_EQ(::getsockopt(data.port->GetFd(), SOL_SOCKET, SO_SNDBUF, &send, &len), 0);
    EXPECT_EQ(receive, 2 * BrevantoPortAllocatorSession::kReceiveBufferBytes);
    EXPECT_EQ(send, 2 * BrevantoPortAllocatorSession::kSendBufferBytes);
  }

  for (const auto& data : session.ports()) {
    const std::string name = data.port->network()->name();
    rtc::PacketOptions options;
    ASSERT_EQ(data.port->SendTo(name.data(), name.size(), rtc::SocketAddress(N::kReceiverIp, kReceiverPort), options,
                                true),
              static_cast<int>(name.size()));
  }
  // The ports' datagrams go out when their thread's loop runs.
  Due();
  std::map<std::string, unsigned> arrived;
  // Bounded: two datagrams, each waited for at most a second.
  for (int i = 0; i < 2; ++i) {
    pollfd entry{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 1000), 1);
    char data[64];
    char control[256];
    iovec iov{data, sizeof(data)};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(receiver, &message, 0);
    ASSERT_GT(n, 0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        arrived[std::string(data, n)] = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      }
    }
  }
  ::close(receiver);
  EXPECT_EQ(arrived[N::kClientA], server_ifindex[N::kServerA]);
  EXPECT_EQ(arrived[N::kClientB], server_ifindex[N::kServerB]) << "pinned off the preferred route";
}

TEST_F(AllocatorNetnsTest, NetworksThatMayNotCarryTheTunnelGetNoPort) {
  struct Case {
    const char* name;
    void (*make)(BrevantoNetwork&, BrevantoNetworkManager&);
  };
  const std::vector<Case> cases = {
      {"never", [](BrevantoNetwork&, BrevantoNetworkManager& m) { m.SetNetworkPriority(N::kClientB, PRIORITY_NEVER); }},
      {"sleeping", [](BrevantoNetwork& n, BrevantoNetworkManager&) { n.sleeping = true; }},
      {"ignored", [](BrevantoNetwork& n, BrevantoNetworkManager&) { n.set_ignored(true); }},
      {"share host", [](BrevantoNetwork& n, BrevantoNetworkManager&) { n.set_type(rtc::ADAPTER_TYPE_NETWORKSHARE_HOST); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Adopt({Network(N::kClientA, N::kClientIpA, rtc::ADAPTER_TYPE_ETHERNET),
           Network(N::kClientB, N::kClientIpB, rtc::ADAPTER_TYPE_ETHERNET)});
    BrevantoNetworkPtr b = Current(N::kClientB);
    ASSERT_TRUE(b);
    row.make(*b, manager());
    StartSession();
    EXPECT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientA}));
    manager().SetNetworkPriority(N::kClientB, PRIORITY_ALWAYS);
    session_owner_.reset();
    Due();
  }
}

TEST_F(AllocatorNetnsTest, Ipv6NetworkNeedsTheFlag) {
  Adopt({Network(N::kClientA, N::kClientIpA, rtc::ADAPTER_TYPE_ETHERNET),
         Network(N::kClientA, kClientIp6, rtc::ADAPTER_TYPE_ETHERNET, 64)});
  {
    LogCapture log;
    StartSession(false);
    EXPECT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientA}));
    EXPECT_TRUE(log.Contains(", because IPv6 is not enabled"));
  }
  session_owner_.reset();
  Due();
  StartSession(true);
  EXPECT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientA, std::string(N::kClientA) + "/6"}));
}

TEST_F(AllocatorNetnsTest, ChangesCoalesceAndPortsLeaveWithTheirNetwork) {
  BrevantoPortAllocatorSession& session = StartSession();
  ASSERT_EQ(PortNetworks().size(), 2u);
  std::weak_ptr<BrevantoPort> b_port = session.ports()[1].port;
  {
    LogCapture log;
    Adopt({Network(N::kClientA, N::kClientIpA, rtc::ADAPTER_TYPE_ETHERNET)});
    manager().SignalNetworksChanged();
    manager().SignalNetworksChanged();
    Due();
    EXPECT_EQ(log.Count("Doing port allocation for "), 1u);
    EXPECT_TRUE(log.Contains("Port no longer has a network, deallocating: "));
  }
  EXPECT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientA}));
  EXPECT_EQ(deallocating_, 1);
  Due();
  EXPECT_EQ(session.destroyed_ports(), 0u) << "released by the follow-up message";
  EXPECT_TRUE(b_port.expired());

  // NEVER takes the port away at once (network ignored) and keeps it away in later passes.
  manager().SetNetworkPriority(N::kClientA, PRIORITY_NEVER);
  session.AllocatePorts();
  Due();
  EXPECT_TRUE(PortNetworks().empty());
  manager().SetNetworkPriority(N::kClientA, PRIORITY_ALWAYS);
}

TEST_F(AllocatorNetnsTest, FailedCreationIsRetriedEverySecondUpToFiveTimes) {
  // An address no interface has: the UDP socket cannot be bound.
  Adopt({Network(N::kClientB, "10.231.2.9", rtc::ADAPTER_TYPE_ETHERNET)});
  LogCapture log;
  BrevantoPortAllocatorSession& session = StartSession();
  EXPECT_EQ(log.Count("Failed to create port for network "), 1u);
  for (size_t failures = 2; failures <= 5; ++failures) {
    Advance(999);
    EXPECT_EQ(log.Count("Failed to create port for network "), failures - 1);
    Advance(1);
    EXPECT_EQ(log.Count("Failed to create port for network "), failures);
  }
  EXPECT_TRUE(log.Contains("Port create errors at 5, stopping allocation attempt"));
  Advance(5000);
  EXPECT_EQ(log.Count("Failed to create port for network "), 5u) << "no retry after the fifth failure";

  // A later pass tries again; one success clears the count.
  ASSERT_TRUE(harness_.AddAddress(net_.client, N::kClientB, "10.231.2.9/24"));
  session.AllocatePorts();
  Due();
  EXPECT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientB}));
  EXPECT_EQ(Current(N::kClientB)->GetPortCreateErrors(), 0);
}

TEST_F(AllocatorNetnsTest, ClientTcpSocketsArePinnedToTheirAdapterWithTheLowWaterMark) {
  StartSession();
  struct Case {
    const char* local;
    const char* device;  // "" : not pinned
  };
  for (const Case& row : std::vector<Case>{{N::kClientIpB, N::kClientB}, {N::kClientIpA, N::kClientA}, {"0.0.0.0", ""}}) {
    SCOPED_TRACE(row.local);
    LogCapture log;
    rtc::PacketSocketTcpOptions options;
    std::unique_ptr<rtc::AsyncPacketSocket> socket(factory_->CreateClientTcpSocket(
        rtc::SocketAddress(row.local, 0), rtc::SocketAddress(N::kReceiverIp, 80), rtc::ProxyInfo(), "", options));
    ASSERT_TRUE(socket);
    const int fd = socket->GetFd();
    ASSERT_GE(fd, 0);
    char device[IFNAMSIZ] = {};
    socklen_t len = sizeof(device);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
    EXPECT_EQ(std::string(device), row.device);
    int lowat = 0;
    len = sizeof(lowat);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len), 0);
    EXPECT_EQ(lowat, 65536);
    EXPECT_EQ(log.Contains("Did not find matching interface name for "), std::string(row.device).empty());
  }
}

TEST_F(AllocatorNetnsTest, PortIsReadyOnceAndIgnoresCandidatesAfterItsFinalState) {
  BrevantoPortAllocatorSession& session = StartSession();
  ASSERT_EQ(session.ports().size(), 2u);
  // A UDP port announces its one candidate as final: ready, then complete.
  for (const auto& data : session.ports()) {
    EXPECT_EQ(data.state, BrevantoPortAllocatorSession::PORT_STATE_COMPLETE);
  }
  EXPECT_EQ(ready_, (std::map<std::string, int>{{N::kClientA, 1}, {N::kClientB, 1}}));
  std::shared_ptr<BrevantoPort> a = session.ports()[0].port;
  const cricket::Candidate candidate = a->Candidates().at(0);
  candidates_ = 0;
  a->SignalPortError(a.get());
  a->SignalCandidateReady(a.get(), candidate);
  EXPECT_EQ(session.ports()[0].state, BrevantoPortAllocatorSession::PORT_STATE_COMPLETE) << "final states stay";
  EXPECT_EQ(candidates_, 0);
  EXPECT_EQ(ready_[N::kClientA], 1);
}

TEST_F(AllocatorNetnsTest, PortFollowsItsNetworkToANewAddressInOnePass) {
  // A new prefix: the adapter manager makes a new network object for it.
  ASSERT_TRUE(harness_.AddAddress(net_.client, N::kClientA, "10.231.5.1/24"));
  BrevantoPortAllocatorSession& session = StartSession();
  ASSERT_EQ(session.ports().size(), 2u);
  LogCapture log;
  Adopt({Network(N::kClientA, "10.231.5.1", rtc::ADAPTER_TYPE_ETHERNET),
         Network(N::kClientB, N::kClientIpB, rtc::ADAPTER_TYPE_ETHERNET)});
  session.AllocatePorts();
  Due();
  EXPECT_EQ(log.Count("Doing port allocation for "), 1u);
  EXPECT_TRUE(log.Contains("Don't have network for "));
  ASSERT_EQ(PortNetworks(), (std::vector<std::string>{N::kClientB, N::kClientA}));
  EXPECT_EQ(session.ports()[1].port->network()->GetBestIP().ToString(), "10.231.5.1");
}

}  // namespace
}  // namespace brevanto
