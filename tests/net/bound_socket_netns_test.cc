// Shows that a socket pinned to one adapter leaves through that adapter even when the routing
// table prefers another. Runs in the two-path namespaces of the shared harness: the client
// reaches the receiver through va0 (preferred) or vb0 (metric 100), and the receiver learns the
// interface each datagram came in on.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "net/networkdata.h"
#include "net/socketutil.h"
#include "p2p/connection.h"
#include "p2p/udp_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"
#include "support/netns_harness.h"

namespace brevanto {
namespace {

using brevanto_test::TwoPathNetwork;

constexpr uint16_t kPort = 40123;
constexpr const char* kReceiverIp = TwoPathNetwork::kReceiverIp;

struct Arrival {
  bool received = false;
  int ifindex = 0;
  std::string source;
  std::string payload;
};

Arrival Receive(int fd) {
  Arrival arrival;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return arrival;
  char data[64];
  char control[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from{};
  iovec iov{data, sizeof(data)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return arrival;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      arrival.ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  arrival.source = text;
  arrival.payload.assign(data, static_cast<size_t>(n));
  arrival.received = true;
  return arrival;
}

bool SendTo(int fd, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kReceiverIp, &to.sin_addr);
  return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(payload.size());
}

NetworkData ClientRecord(const std::string& interface, const std::string& ip) {
  NetworkData data;
  data.guid = interface;
  data.description = interface;
  rtc::IPFromString(ip, &data.ip);
  data.prefixLength = 24;
  return data;
}

TEST(BoundSocketNetnsTest, PinnedUdpSocketSendsThroughItsAdapter) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  TwoPathNetwork network;
  ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness, &network)) << harness.error();

  // Namespaces are per thread: a worker moves into them, the test thread stays where it is.
  int receiver = -1;
  int va1 = 0;
  int vb1 = 0;
  ASSERT_TRUE(brevanto_test::RunInNamespace(network.server, [&] {
    va1 = static_cast<int>(if_nametoindex(TwoPathNetwork::kServerA));
    vb1 = static_cast<int>(if_nametoindex(TwoPathNetwork::kServerB));
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }));
  ASSERT_NE(va1, 0);
  ASSERT_NE(vb1, 0);
  ASSERT_GE(receiver, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  inet_pton(AF_INET, kReceiverIp, &local.sin_addr);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);

  ASSERT_TRUE(brevanto_test::RunInNamespace(network.client, [&] {
    struct Case {
      const char* how;
      int fd;
      int expected_ifindex;
      const char* expected_source;
    };
    std::vector<Case> cases;

    const int unpinned = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    cases.push_back({"unpinned", unpinned, va1, "10.231.1.1"});

    const int pinned = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(BindSocketToNetwork(pinned, "vb0", AF_INET));
    cases.push_back({"BindSocketToNetwork vb0", pinned, vb1, "10.231.2.1"});

    const int created = CreateSocketForNetwork(ClientRecord("vb0", "10.231.2.1"), AF_INET, SOCK_DGRAM, 0);
    cases.push_back({"CreateSocketForNetwork vb0", created, vb1, "10.231.2.1"});

    const int record_bound = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(NetworkDataBind(ClientRecord("va0", "10.231.1.1"), record_bound));
    cases.push_back({"NetworkDataBind va0", record_bound, va1, "10.231.1.1"});

    for (const Case& c : cases) {
      ASSERT_GE(c.fd, 0) << c.how;
      ASSERT_TRUE(SendTo(c.fd, c.how)) << c.how;
      const Arrival arrival = Receive(receiver);
      ASSERT_TRUE(arrival.received) << c.how;
      EXPECT_EQ(arrival.payload, c.how);
      EXPECT_EQ(arrival.ifindex, c.expected_ifindex) << c.how << " arrived on the wrong adapter";
      EXPECT_EQ(arrival.source, c.expected_source) << c.how;
      close(c.fd);
    }

    // The IPv6 family pins the same way.
    const int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v6, 0);
    EXPECT_TRUE(BindSocketToNetwork(v6, "vb0", AF_INET6));
    char device[IFNAMSIZ] = {};
    socklen_t length = sizeof(device);
    ASSERT_EQ(getsockopt(v6, SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
    EXPECT_STREQ(device, "vb0");
    close(v6);
  }));
  close(receiver);
}

// Builds the receiver of the server namespace: bound to the receiver address, told the
// interface of every datagram. Fills the two server-side interface indexes.
int MakeReceiver(const TwoPathNetwork& network, int* va1, int* vb1) {
  int receiver = -1;
  brevanto_test::RunInNamespace(network.server, [&] {
    *va1 = static_cast<int>(if_nametoindex(TwoPathNetwork::kServerA));
    *vb1 = static_cast<int>(if_nametoindex(TwoPathNetwork::kServerB));
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  if (receiver < 0) return -1;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  inet_pton(AF_INET, kReceiverIp, &local.sin_addr);
  if (setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(receiver);
    return -1;
  }
  return receiver;
}

TEST(BoundSocketNetnsTest, PinnedUdpPortLeavesThroughItsAdapter) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  TwoPathNetwork network;
  ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness, &network)) << harness.error();
  int va1 = 0;
  int vb1 = 0;
  const int receiver = MakeReceiver(network, &va1, &vb1);
  ASSERT_GE(receiver, 0);

  ASSERT_TRUE(brevanto_test::RunInNamespace(network.client, [&] {
    rtc::AutoThread thread;
    rtc::BasicPacketSocketFactory factory(thread.socketserver());
    struct Case {
      const char* adapter;
      const char* address;
      bool pin;
      int expected_ifindex;
    };
    // The route to the receiver prefers va0; only pinning sends over vb0.
    for (const Case& c : std::vector<Case>{{"vb0", TwoPathNetwork::kClientIpB, true, vb1},
                                           {"vb0", TwoPathNetwork::kClientIpB, false, va1},
                                           {"va0", TwoPathNetwork::kClientIpA, true, va1}}) {
      rtc::IPAddress ip;
      rtc::IPFromString(c.address, &ip);
      rtc::Network adapter(c.adapter, c.adapter, rtc::TruncateIP(ip, 24), 24, rtc::ADAPTER_TYPE_ETHERNET);
      adapter.AddIP(rtc::InterfaceAddress(ip));
      auto port = cricket::UDPPort::Create(&thread, &factory, &adapter, 0, 0, "user", "tok12345");
      ASSERT_TRUE(port) << c.adapter;
      if (c.pin) {
        ASSERT_TRUE(BindSocketToNetwork(port->GetFd(), c.adapter, AF_INET)) << c.adapter;
      }
      cricket::Candidate remote(0, cricket::UDP_PROTOCOL_NAME, rtc::SocketAddress(kReceiverIp, kPort), 1, "user",
                                "tok12345", cricket::LOCAL_PORT_TYPE, 0, "server");
      cricket::Connection* connection =
          port->CreateConnection(remote, cricket::PortInterface::ORIGIN_MESSAGE, false);
      ASSERT_NE(connection, nullptr);
      const std::string payload = std::string("\x80 through ") + c.adapter + (c.pin ? " pinned" : " unpinned");
      rtc::PacketOptions options;
      ASSERT_EQ(connection->Send(payload.data(), payload.size(), options), static_cast<int>(payload.size()));
      // The port's datagrams go out when its thread's loop runs.
      thread.ProcessMessages(0);
      const Arrival arrival = Receive(receiver);
      ASSERT_TRUE(arrival.received) << payload;
      EXPECT_EQ(arrival.payload, payload);
      EXPECT_EQ(arrival.ifindex, c.expected_ifindex) << payload << " arrived on the wrong adapter";
      EXPECT_EQ(arrival.source, c.address) << payload;
    }
  }));
  close(receiver);
}

}  // namespace
}  // namespace brevanto
