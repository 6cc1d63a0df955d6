// The proxy device on the kernel's stack, in a network namespace the test makes: the device,
// its routes and listeners come up with the proxy; a SYN to any endpoint, IPv4 and IPv6, comes
// back as a SYN-ACK from exactly that endpoint with valid checksums, and the accepted
// connection knows the endpoint; the modes restart the device as they should; and nothing of
// the device is left after the proxy stops or after a process that made one is killed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "foundation/local_stack_device.h"
#include "foundation/packet_tunnel_flow.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_addresses.h"
#include "proxyproto/proxy_manager.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/wait_until.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE16;
using brevanto_test::GetBE32;
using brevanto_test::LogCapture;
using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;

// Drives a real TUN device through ProxyManager inside a private network namespace and judges the
// outcome by the packets written back, the log and the output of ip and ss. Hand-built segments go
// in through deliverPacket; the kernel's answers come back through SignalPacketToWrite into
// TunnelWrites, and accepted connections reach ClaimingTcpEntry. Much of this happens on the
// test's own thread, so a test must pump it before it expects an answer from the kernel. The name,
// the TCP entry and the signals are set before setConfig, because that call brings the device up
// at once. The last test bypasses the manager and makes the device in a forked child.
constexpr char kTestDevice[] = "brevantopxt0";

// The shell's 2>&1 puts error text into the result too, so a failure message shows up in the
// assertion that prints it. The exit status is dropped and a pipe that cannot be opened gives an
// empty string, so callers have only the text to go by.
std::string CommandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    // fgets takes at most 511 characters a time; a longer line arrives in pieces that the loop
    // joins again.
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// Runs the thread's messages and sockets until `done` holds; false after `timeout_ms`.
bool PumpUntil(rtc::Thread& thread, const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so one that already holds returns true without
  // running any message, and one met by the last pump counts even if the time ran out meanwhile.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Waits at most 5 ms for events, so conditions that no socket of this thread signals are still
    // looked at again soon.
    thread.ProcessMessages(5);
  }
  return true;
}

// Stands in for the TCP proxy's link entry: lets every SYN into the device at once and claims
// every accepted connection.
class ClaimingTcpEntry : public TcpFlowEntry {
 public:
  // Owns the accepted socket; the connection stays open until the entry is erased from the list or
  // the list is destroyed.
  struct Accepted {
    std::unique_ptr<rtc::Socket> socket;
    rtc::SocketAddress target;
    rtc::SocketAddress client;
  };
  bool cacheTcpSynUntilConnected(brevanto::Packet*) override { return false; }
  bool linkProxySocketToPcb(std::unique_ptr<rtc::Socket>& socket, const rtc::SocketAddress& target,
                            const rtc::SocketAddress& client) override {
    // Moving the socket out leaves the caller's pointer empty; together with the true result this
    // is what claiming means. A refusing entry returns false and leaves the pointer alone.
    accepted.push_back({std::move(socket), target, client});
    return true;
  }
  void SetFlowReadsEnabled(uint64_t, bool) override {}
  void FlowClosed(uint64_t) override {}
  void cleanupIdleSockets() override {}
  void proxyCleanup() override {}

  std::vector<Accepted> accepted;
};

// What the manager writes towards the tunnel device.
struct TunnelWrites : sigslot::has_slots<> {
  void OnPacket(const uint8_t* data, size_t length, uint64_t flow, int*) {
    // The bytes are copied because the tests look at them after the signal has returned.
    packets.emplace_back(data, data + length);
    // Grows in step with packets, but a test that clears only packets leaves older flows here, so
    // the two indexes then no longer match.
    flows.push_back(flow);
  }
  void OnState() { ++states; }
  std::vector<Bytes> packets;
  std::vector<uint64_t> flows;
  int states = 0;
};

// The tests change only the MTU through the parameter; the addresses are the tunnel side's own,
// which the SYN cases also use as client addresses.
ProxyConfig EnabledConfig(int mtu = 1500) {
  ProxyConfig config;
  config.enabled = true;
  config.ipv4 = "10.202.0.2";
  config.ipv6 = "fd00:202::2";
  config.mtu = mtu;
  return config;
}

// Gives each test a namespace of its own and the same starting MTU. The namespace outlasts the
// lambda run inside it, so a test can still inspect it after its manager is gone.
class ProxyDeviceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ns_ = harness_.AddNamespace("px");
    ASSERT_FALSE(ns_.empty()) << harness_.error();
    CONFIGURED_TUN_MTU = 1500;
  }
  void TearDown() override {
    // CONFIGURED_TUN_MTU is global and the mode test leaves it at 1280, so it is put back for
    // whatever runs next in this process.
    CONFIGURED_TUN_MTU = 1500;
    net::ResetForTesting();
  }
  // Asks for all tables because ip lists only the main one by default, and the local routes of the
  // flow pools are in the local table.
  std::string Routes() { return CommandOutput("ip -n " + ns_ + " route show table all"); }

  NetnsHarness harness_;
  std::string ns_;
};

// Plays the client's half of the TCP handshake for three endpoints over one running device, then
// turns the proxy off and looks for leftovers.
TEST_F(ProxyDeviceNetnsTest, SynToAnyEndpointIsAnsweredByThatEndpoint) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    LogCapture log(rtc::LS_INFO);
    ClaimingTcpEntry entry;  // outlives the manager, which cleans its proxies up
    ProxyManager manager;
    manager.SetDeviceName(kTestDevice);
    manager.SetTcpEntry(&entry);
    TunnelWrites writes;
    manager.SignalPacketToWrite.connect(&writes, &TunnelWrites::OnPacket);

    manager.setConfig(EnabledConfig());
    ASSERT_NE(manager.device(), nullptr) << log.Text();
    EXPECT_TRUE(log.Contains("local proxy v4 started on 10.202.0.2"));
    EXPECT_TRUE(log.Contains("local proxy v6 started on fd00:202::2"));
    EXPECT_TRUE(log.Contains("Proxy device brevantopxt0 up with 198.18.0.1/30"));
    EXPECT_TRUE(log.Contains("Proxy device brevantopxt0 up with fd62:7276:7078::1/126"));
    const std::string routes = Routes();
    EXPECT_NE(routes.find("local 198.19.0.0/16 dev brevantopxt0 table local"), std::string::npos) << routes;
    EXPECT_NE(routes.find("198.18.0.0/30 dev brevantopxt0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("local fd62:7276:7078:1::/112 dev brevantopxt0 table local"), std::string::npos) << routes;
    const std::string listeners = CommandOutput("ip netns exec " + ns_ + " ss -ltnH");
    for (int family : {AF_INET, AF_INET6}) {
      const uint16_t port = manager.device()->ListenerPort(family);
      ASSERT_NE(port, 0);
      // ss prints the interface after a percent sign only for a socket bound to one, so finding
      // the name next to the port shows that the listener is tied to the device.
      EXPECT_NE(listeners.find("%brevantopxt0:" + std::to_string(port)), std::string::npos) << listeners;
    }

    struct Case {
      bool v6;
      std::string client;
      uint16_t client_port;
      std::string server;
      uint16_t server_port;
    };
    // The client ports differ so that each case is a new flow, although the first two share a
    // client address and the device keeps running between them.
    const std::vector<Case> cases = {{false, "10.202.0.2", 40001, "203.0.113.5", 443},
                                     {false, "10.202.0.2", 40002, "198.51.100.77", 22},
                                     {true, "fd00:202::2", 40003, "2001:db8::5", 8443}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      // Builds one bare TCP segment from client to server in the case's IP version. The flags are
      // the TCP bits: 0x02 is SYN, 0x10 is ACK.
      auto segment = [&c](uint32_t seq, uint32_t ack, uint8_t flags) {
        const Bytes tcp = brevanto_test::Tcp(c.client_port, c.server_port, seq, ack, flags);
        if (c.v6) {
          brevanto_test::IPv6Options o;
          o.src = c.client;
          o.dst = c.server;
          return brevanto_test::IPv6(brevanto_test::kTcp, tcp, o);
        }
        brevanto_test::IPv4Options o;
        o.src = c.client;
        o.dst = c.server;
        return brevanto_test::IPv4(brevanto_test::kTcp, tcp, o);
      };
      // Drops the earlier cases' packets so that front() is this case's SYN-ACK. The flows list is
      // not cleared, which is why its last element is read below.
      writes.packets.clear();
      rtc::scoped_refptr<brevanto::Packet> syn = brevanto_test::PacketWith(segment(1000, 0, 0x02));
      ASSERT_EQ(manager.deliverPacket(syn.get()), ProxyManager::DELIVER_TAKEN);
      ASSERT_TRUE(PumpUntil(thread, [&] { return !writes.packets.empty(); })) << log.Text();

      // This reference, and the tcp pointer taken from it, point into writes.packets. The next
      // pump may append a packet and move the storage, so neither may be used after the ACK has
      // been built.
      const Bytes& reply = writes.packets.front();
      EXPECT_EQ(writes.flows.back(), 0u);
      // Header sizes without options or extension headers: 20 bytes for IPv4, 40 for IPv6. The TCP
      // header starts right behind.
      const size_t header = c.v6 ? 40 : 20;
      const size_t address = c.v6 ? 16 : 4;
      const Bytes server = c.v6 ? brevanto_test::V6(c.server) : brevanto_test::V4(c.server);
      const Bytes client = c.v6 ? brevanto_test::V6(c.client) : brevanto_test::V4(c.client);
      ASSERT_GE(reply.size(), header + 20);
      // The source address starts at byte 12 in IPv4 and byte 8 in IPv6, with the destination
      // directly after it. For IPv4 that makes bytes 12 to 15 the server and 16 to 19 the client,
      // as the reply runs the other way.
      const size_t source_at = c.v6 ? 8 : 12;
      EXPECT_EQ(Bytes(reply.begin() + source_at, reply.begin() + source_at + address), server);
      EXPECT_EQ(Bytes(reply.begin() + source_at + address, reply.begin() + source_at + 2 * address), client);
      const uint8_t* tcp = reply.data() + header;
      EXPECT_EQ(GetBE16(tcp), c.server_port);
      EXPECT_EQ(GetBE16(tcp + 2), c.client_port);
      // Byte 13 holds the TCP flags; 0x12 is SYN and ACK together.
      EXPECT_EQ(tcp[13] & 0x12, 0x12);
      // A SYN takes up one sequence number, so the SYN sent with 1000 is acknowledged with 1001.
      EXPECT_EQ(GetBE32(tcp + 8), 1001u);
      // IPv6 has no header checksum, so only the IPv4 replies are tested for one.
      EXPECT_TRUE(c.v6 || brevanto_test::IPv4HeaderChecksumValid(reply));
      EXPECT_TRUE(brevanto_test::TransportChecksumValid(reply, header, brevanto_test::kTcp));

      // Accepted connections pile up over the cases, so the wait below is for growth, not for a
      // first entry.
      const size_t before = entry.accepted.size();
      // Completes the handshake: the client's next number is 1001, and the server's initial
      // number, read from bytes 4 to 7 of its TCP header, is acknowledged plus one.
      rtc::scoped_refptr<brevanto::Packet> ack = brevanto_test::PacketWith(segment(1001, GetBE32(tcp + 4) + 1, 0x10));
      ASSERT_EQ(manager.deliverPacket(ack.get()), ProxyManager::DELIVER_TAKEN);
      ASSERT_TRUE(PumpUntil(thread, [&] { return entry.accepted.size() > before; }));
      EXPECT_EQ(entry.accepted.back().target.ToString(), rtc::SocketAddress(c.server, c.server_port).ToString());
      EXPECT_EQ(entry.accepted.back().client.ToString(), rtc::SocketAddress(c.client, c.client_port).ToString());
    }
    EXPECT_EQ(manager.droppedPackets(), 0u);

    // Closes the claimed connections while the device is still up; the manager is then stopped by
    // a default, disabled configuration and not by its destructor, so the stop itself is what gets
    // checked.
    entry.accepted.clear();
    manager.setConfig(ProxyConfig());
    EXPECT_EQ(manager.device(), nullptr);
    EXPECT_TRUE(log.Contains("local proxy stopped"));
  }));
  const std::string routes = Routes();
  EXPECT_EQ(routes.find(kTestDevice), std::string::npos) << routes;
  // Looks for "state", which ip prints for an existing link. The device name would not do: the
  // error for a missing link contains it as well, and CommandOutput keeps error text.
  EXPECT_EQ(CommandOutput("ip -n " + ns_ + " link show " + kTestDevice).find("state"), std::string::npos);
}

// Same handshake as above, but the entry turns the connection down, so the client must see a reset
// that appears to come from the endpoint it dialled.
TEST_F(ProxyDeviceNetnsTest, UnclaimedConnectionIsReset) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    struct RefusingEntry : ClaimingTcpEntry {
      bool linkProxySocketToPcb(std::unique_ptr<rtc::Socket>&, const rtc::SocketAddress&,
                                const rtc::SocketAddress&) override {
        return false;
      }
    } entry;
    ProxyManager manager;
    manager.SetDeviceName(kTestDevice);
    manager.SetTcpEntry(&entry);
    TunnelWrites writes;
    manager.SignalPacketToWrite.connect(&writes, &TunnelWrites::OnPacket);
    manager.setConfig(EnabledConfig());
    ASSERT_NE(manager.device(), nullptr);

    brevanto_test::IPv4Options o;
    rtc::scoped_refptr<brevanto::Packet> syn =
        brevanto_test::PacketWith(brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40100, 80, 5, 0, 0x02), o));
    ASSERT_EQ(manager.deliverPacket(syn.get()), ProxyManager::DELIVER_TAKEN);
    ASSERT_TRUE(PumpUntil(thread, [&] { return !writes.packets.empty(); }));
    // The sequence number sits at byte 24: 20 bytes of IPv4 header plus 4 into the TCP header.
    const uint32_t server_seq = GetBE32(writes.packets.front().data() + 20 + 4);
    rtc::scoped_refptr<brevanto::Packet> ack = brevanto_test::PacketWith(
        brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40100, 80, 6, server_seq + 1, 0x10), o));
    ASSERT_EQ(manager.deliverPacket(ack.get()), ProxyManager::DELIVER_TAKEN);
    // Searches every packet so far, since the SYN-ACK is still in the list and others may come
    // before the reset. The size test keeps byte 33, the flags, within the packet; 0x04 is RST.
    ASSERT_TRUE(PumpUntil(thread, [&] {
      for (const Bytes& packet : writes.packets) {
        if (packet.size() >= 40 && (packet[20 + 13] & 0x04)) return true;
      }
      return false;
    }));
    const Bytes& reset = writes.packets.back();
    EXPECT_EQ(Bytes(reset.begin() + 12, reset.begin() + 16), brevanto_test::V4(o.dst));
    EXPECT_EQ(GetBE16(reset.data() + 20), 80);
    EXPECT_TRUE(brevanto_test::TransportChecksumValid(reset, 20, brevanto_test::kTcp));

    // A segment of no flow gets the stack's reset at once, without the kernel.
    writes.packets.clear();
    rtc::scoped_refptr<brevanto::Packet> stray = brevanto_test::PacketWith(
        brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40200, 80, 77, 99, 0x10), o));
    EXPECT_EQ(manager.deliverPacket(stray.get()), ProxyManager::DELIVER_TAKEN);
    // Nothing pumps the thread between delivery and this check, so the reset must have been
    // written inside deliverPacket itself.
    ASSERT_EQ(writes.packets.size(), 1u);
    EXPECT_EQ(writes.packets[0][20 + 13] & 0x04, 0x04);
  }));
}

// While the proxy runs, the flow pool's addresses are local addresses of the machine: a
// local program reaches there what listens on all addresses, as on any local address, and a
// connection to the proxy's own listener that belongs to no flow from the tunnel is reset at
// once; no proxied flow is handed such a connection.
TEST_F(ProxyDeviceNetnsTest, ALocalProgramOnThePoolAddressesReachesNoFlow) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    ClaimingTcpEntry entry;
    ProxyManager manager;
    manager.SetDeviceName(kTestDevice);
    manager.SetTcpEntry(&entry);
    manager.setConfig(EnabledConfig());
    ASSERT_NE(manager.device(), nullptr);
    // A local service on all addresses.
    const int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    socklen_t size = sizeof(any);
    ASSERT_EQ(bind(service, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(service, 4), 0);
    // The bind left the port at 0 for the kernel to choose; this writes the chosen one into the
    // same structure, in network byte order.
    ASSERT_EQ(getsockname(service, reinterpret_cast<sockaddr*>(&any), &size), 0);

    // Connects to 198.19.0.7:`port` without waiting; the socket.
    auto connect_to = [](uint16_t port) {
      // Non-blocking, because this same thread has to run the proxy's listener. The result of
      // connect is ignored; outcome() finds out later how the connection fared.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, "198.19.0.7", &to.sin_addr);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      return fd;
    };
    // The connection's end: 0 when it is open, else the error it met.
    auto outcome = [&](int fd) {
      int error = 0;
      // Pumps between looks so that the proxy can accept the connection and drop it. An error seen
      // by recv is returned; a received byte, an orderly close and a timeout all give 0.
      PumpUntil(thread, [&] {
        pollfd p = {fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char byte;
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        // An established, idle connection is already writable, so poll reports it though there is
        // nothing to read; that is not an end yet and the wait goes on.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        error = got < 0 ? errno : 0;
        return true;
      });
      return error;
    };
    const int to_service = connect_to(ntohs(any.sin_port));
    int served = -1;
    EXPECT_TRUE(PumpUntil(thread, [&] { return (served = accept(service, nullptr, nullptr)) >= 0; }))
        << "the local service is reached on a pool address";
    const int to_listener = connect_to(manager.device()->ListenerPort(AF_INET));
    EXPECT_EQ(outcome(to_listener), ECONNRESET);
    // The entry claims whatever it is offered, so an empty list shows that the connection was
    // never offered to it.
    EXPECT_TRUE(entry.accepted.empty());
    for (int fd : {service, served, to_service, to_listener}) {
      if (fd >= 0) close(fd);
    }
  }));
}

// Hosts with tunnels of their own name their proxy devices apart, but the devices' addresses
// are fixed: a second one in the namespace is refused and leaves the first one's range alone.
TEST_F(ProxyDeviceNetnsTest, ASecondDeviceLeavesTheFirstOnesLocalRangeAlone) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    LogCapture log(rtc::LS_INFO);
    ProxyManager first;
    first.SetDeviceName(kTestDevice);
    first.setConfig(EnabledConfig());
    ASSERT_NE(first.device(), nullptr) << log.Text();
    ProxyManager second;
    second.SetDeviceName("brevantopxt1");
    second.setConfig(EnabledConfig());
    // The refused route makes the whole start fail: the second manager is left without a device,
    // not with one that lacks its local range.
    EXPECT_EQ(second.device(), nullptr);
    EXPECT_TRUE(log.Contains(std::string("cannot add local route ") + kFlowPoolV4 + " on brevantopxt1")) << log.Text();
    // Read while both managers are alive, so the first device's route is seen to survive the
    // failed start, not merely a later cleanup.
    const std::string local = CommandOutput("ip -n " + ns_ + " -4 route show table local");
    EXPECT_NE(local.find(std::string("local ") + kFlowPoolV4 + " dev " + kTestDevice), std::string::npos) << local;
    EXPECT_EQ(local.find("brevantopxt1"), std::string::npos) << local;
  }));
}

// Sends two SYNs that get no answer, on a fake clock, and checks that the first one's warning
// comes exactly at kSynAnswerMs and that the second adds none.
TEST_F(ProxyDeviceNetnsTest, UnansweredSynWarnsOnce) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    rtc::ScopedFakeClock clock;
    LogCapture log;
    ClaimingTcpEntry entry;
    ProxyManager manager;
    manager.SetDeviceName(kTestDevice);
    manager.SetTcpEntry(&entry);
    manager.setConfig(EnabledConfig());
    ASSERT_NE(manager.device(), nullptr);
    // A SYN whose checksum is wrong stands in for one a firewall drops: the kernel ignores it.
    for (uint16_t port : {40301, 40302}) {
      Bytes bytes = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(port, 443, 1, 0, 0x02));
      // Byte 36 is the high byte of the TCP checksum: 20 bytes of IPv4 header plus 16. Inverting
      // all its bits is sure to make the sum wrong.
      bytes[20 + 16] ^= 0xFF;
      rtc::scoped_refptr<brevanto::Packet> syn = brevanto_test::PacketWith(bytes);
      ASSERT_EQ(manager.deliverPacket(syn.get()), ProxyManager::DELIVER_TAKEN);
      clock.AdvanceTimeMillis(ProxyDevice::kSynAnswerMs - 1);
      thread.ProcessMessages(0);
      // The count runs over both rounds. One millisecond early the first SYN has caused no
      // warning, so 0; in the second round the 1 is still the one from port 40301.
      EXPECT_EQ(log.Count("had no SYN-ACK"), port == 40301 ? 0u : 1u);
      clock.AdvanceTimeMillis(1);
      thread.ProcessMessages(0);
      EXPECT_EQ(log.Count("a host firewall must accept input on brevantopxt0"), 1u);
    }
  }));
}

// Walks one manager through a table of changes and compares mode, restarts, signals, idle sweep
// and MTU after each.
TEST_F(ProxyDeviceNetnsTest, ModesRestartTheDevice) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    LogCapture log(rtc::LS_INFO);
    ProxyManager manager;
    manager.SetDeviceName(kTestDevice);
    TunnelWrites signals;
    manager.SignalStateChange.connect(&signals, &TunnelWrites::OnState);

    // One change and the state expected after it. The stop and signal numbers are running totals,
    // so inserting a row that restarts the device shifts those of all later rows.
    struct Step {
      const char* what;
      std::function<void()> act;
      ProxyMode mode;
      size_t stops;  // "local proxy stopped" lines after the step
      int states;    // SignalStateChange so far
      bool sweep;    // the idle sweep is pending
      int mtu;       // CONFIGURED_TUN_MTU after the step
    };
    // The steps capture this by reference and edit it when they run, so a change carries over to
    // later rows. The MTU of 1280 set while captive is still in it when the new address is
    // applied, and only then takes effect.
    ProxyConfig config = EnabledConfig(1400);
    // The rows depend on their order. A restart adds one stop and one signal, as "full on" goes
    // from 0 and 1 to 1 and 2; starting from off adds a signal alone, as "full on while disabled"
    // goes from 4 and 5 to 4 and 6. Turning full off with stealth on changes nothing, since either
    // switch keeps the mode at PROXY_ALL.
    const std::vector<Step> steps = {
        {"enable", [&] { manager.setConfig(config); }, PROXY_SELECTED, 0, 1, true, 1400},
        {"same but the MTU", [&] { config.mtu = 1300; manager.setConfig(config); }, PROXY_SELECTED, 0, 1, true, 1300},
        {"MTU 0 keeps the last", [&] { config.mtu = 0; manager.setConfig(config); }, PROXY_SELECTED, 0, 1, true, 1300},
        // A restart by the switches closes every flow, the sweep with them; the next
        // configuration arms it again.
        {"full on", [&] { manager.setFullProxy(true); }, PROXY_ALL, 1, 2, false, 1300},
        {"stealth on while full", [&] { manager.setStealthProxy(true); }, PROXY_ALL, 1, 2, false, 1300},
        {"full off, stealth on", [&] { manager.setFullProxy(false); }, PROXY_ALL, 1, 2, false, 1300},
        {"stealth off", [&] { manager.setStealthProxy(false); }, PROXY_SELECTED, 2, 3, false, 1300},
        {"captive", [&] { manager.setCaptiveInterface("captive-guid"); }, PROXY_CAPTIVE, 2, 3, false, 1300},
        {"MTU while captive", [&] { config.mtu = 1280; manager.setConfig(config); }, PROXY_CAPTIVE, 2, 3, true, 1300},
        {"captive cleared", [&] { manager.setCaptiveInterface(""); }, PROXY_SELECTED, 2, 3, true, 1300},
        {"new address", [&] { config.ipv4 = "10.202.0.3"; manager.setConfig(config); }, PROXY_SELECTED, 3, 4, true,
         1280},
        {"disable", [&] { manager.setConfig(ProxyConfig()); }, PROXY_OFF, 4, 5, false, 1280},
        {"full on while disabled", [&] { manager.setFullProxy(true); }, PROXY_ALL, 4, 6, false, 1280},
        {"full off while disabled", [&] { manager.setFullProxy(false); }, PROXY_OFF, 5, 7, false, 1280},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      EXPECT_EQ(manager.getMode(), step.mode);
      EXPECT_EQ(log.Count("local proxy stopped"), step.stops);
      EXPECT_EQ(signals.states, step.states);
      EXPECT_EQ(thread.HasPending(&manager, ProxyManager::MSG_IDLE_SWEEP), step.sweep);
      EXPECT_EQ(CONFIGURED_TUN_MTU, step.mtu);
      // Whatever the mode, a device exists unless it is PROXY_OFF, even when the configuration
      // itself is disabled.
      EXPECT_EQ(manager.device() != nullptr, step.mode != PROXY_OFF);
    }
    EXPECT_EQ(log.Count("Proxy MTU stays 1300: 0 is outside 576..65535"), 1u);
    EXPECT_TRUE(log.Contains("STEALTH: setStealthProxy enabled=1 (was 0)"));
  }));
}

// The child makes the device, reports through a pipe and sleeps; the parent checks that the route
// exists, kills the child and waits for the route to vanish.
TEST_F(ProxyDeviceNetnsTest, KilledProcessLeavesNoDevice) {
  constexpr char kKilledDevice[] = "brevantopxk0";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = -1;
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    // Forked inside the lambda so that the child starts out in the test's namespace and the device
    // is made there.
    child = fork();
    if (child == 0) {
      // Only what makes the device: no threads, no logging.
      const int fd = foundation::PacketTunnelFlow::OpenTunDescriptor(kKilledDevice, nullptr);
      const bool made = fd >= 0 && foundation::AddLocalStackFamily(kKilledDevice, 1500,
                                                                    {kProxyDeviceAddressV4, kFlowPoolV4}, nullptr);
      // Failure is reported as well, so the parent need not sit out its timeout to learn of it.
      const char byte = made ? '1' : '0';
      (void)!write(ready[1], &byte, 1);
      // Keeps the process, and with it the open TUN descriptor, alive; a TUN device that is not
      // persistent exists only while its descriptor is open.
      pause();
      // Should a handled signal end the pause, the child leaves here and does not return into the
      // test runner as a second copy of it.
      _exit(0);
    }
  }));
  ASSERT_GT(child, 0);
  // With the parent's write end closed, a child that dies early causes end of file: read returns 0
  // and answered is false at once, not after 10 seconds.
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  char byte = 0;
  const bool answered = poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  // An EXPECT, not an ASSERT, so that a failure here still goes on to kill and reap the child.
  EXPECT_TRUE(answered && byte == '1');
  EXPECT_NE(Routes().find(kKilledDevice), std::string::npos);
  // SIGKILL cannot be caught, so no cleanup code runs in the child; only the kernel's closing of
  // its descriptors can remove the device.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return Routes().find(kKilledDevice) == std::string::npos; }))
      << Routes();
}

}  // namespace
}  // namespace proxyproto
