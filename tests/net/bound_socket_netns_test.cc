// Shows that a socket pinned to one adapter leaves through that adapter even when the routing
// table prefers another. Runs in two network namespaces that the test creates and removes:
//
//   client namespace                        server namespace
//   va0 10.231.1.1/24  <--- veth pair --->  va1 10.231.1.2/24
//   vb0 10.231.2.1/24  <--- veth pair --->  vb1 10.231.2.2/24
//                                           lo  10.231.3.3/32 (the receiver)
//
// The client reaches 10.231.3.3 through va0 (preferred) or vb0 (metric 100). The receiver
// learns the interface each datagram came in on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/networkdata.h"
#include "net/socketutil.h"

namespace brevanto {
namespace {

constexpr uint16_t kPort = 40123;
constexpr const char* kReceiverIp = "10.231.3.3";

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Creates the two namespaces with unique names and removes them (and their interfaces) at the
// end of the scope.
class Namespaces {
 public:
  Namespaces()
      : client_("brvtest" + std::to_string(getpid()) + "c"),
        server_("brvtest" + std::to_string(getpid()) + "s") {}
  ~Namespaces() {
    Run("ip netns del " + client_);
    Run("ip netns del " + server_);
  }

  bool Create() {
    const std::string c = "ip -n " + client_ + " ";
    const std::string s = "ip -n " + server_ + " ";
    const std::vector<std::string> commands = {
        "ip netns add " + client_,
        "ip netns add " + server_,
        c + "link add va0 type veth peer name va1 netns " + server_,
        c + "link add vb0 type veth peer name vb1 netns " + server_,
        c + "addr add 10.231.1.1/24 dev va0",
        c + "addr add 10.231.2.1/24 dev vb0",
        s + "addr add 10.231.1.2/24 dev va1",
        s + "addr add 10.231.2.2/24 dev vb1",
        s + "addr add " + kReceiverIp + "/32 dev lo",
        c + "link set va0 up",
        c + "link set vb0 up",
        c + "link set lo up",
        s + "link set va1 up",
        s + "link set vb1 up",
        s + "link set lo up",
        c + "route add " + kReceiverIp + " via 10.231.1.2 dev va0",
        c + "route add " + kReceiverIp + " via 10.231.2.2 dev vb0 metric 100",
    };
    for (const std::string& command : commands) {
      if (!Run(command)) {
        error_ = command;
        return false;
      }
    }
    return true;
  }

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }
  const std::string& error() const { return error_; }

 private:
  std::string client_;
  std::string server_;
  std::string error_;
};

// Moves the calling thread into a namespace; sockets it creates afterwards live there.
bool EnterNamespace(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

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
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces and veth pairs";
  Namespaces namespaces;
  if (!namespaces.Create())
    GTEST_SKIP() << "cannot set up the test namespaces (" << namespaces.error() << ")";

  // Namespaces are per thread: a worker moves into them, the test thread stays where it is.
  std::thread worker([&] {
    ASSERT_TRUE(EnterNamespace(namespaces.server()));
    const int va1 = static_cast<int>(if_nametoindex("va1"));
    const int vb1 = static_cast<int>(if_nametoindex("vb1"));
    ASSERT_NE(va1, 0);
    ASSERT_NE(vb1, 0);
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    inet_pton(AF_INET, kReceiverIp, &local.sin_addr);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);

    ASSERT_TRUE(EnterNamespace(namespaces.client()));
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
    close(receiver);
  });
  worker.join();
}

}  // namespace
}  // namespace brevanto
