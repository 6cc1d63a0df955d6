// The UDP and ICMP flow proxies end to end, in network namespaces the test makes: two veth
// adapters lead from the client namespace, where the proxy runs behind its controller, to a
// server namespace with a UDP echo, a DNS responder and the kernel's own ping. Also the SOCKS
// relay of the test server, for UDP and for ICMP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/dnscache.h"
#include "proxyproto/icmp_proxy.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/proxy_device.h"
#include "proxyproto/proxy_manager.h"
#include "proxyproto/udp_proxy.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/socks_test_server.h"
#include "support/wait_until.h"

namespace proxyproto {
namespace datagram_netns_test {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE16;
using brevanto_test::LogCapture;
using brevanto_test::NetnsHarness;
using brevanto_test::RunInNamespace;
using brevanto_test::TwoPathNetwork;

// Linux interface names hold at most 15 characters; this one has 12.
constexpr char kDeviceName[] = "brevantopxu0";
// Address of the client inside the tunnel. Packets handed to the controller carry it as source and
// the proxies address their replies to it, while the server sees the adapter's own address
// instead.
constexpr char kClient[] = "10.202.0.2";
constexpr char kGateway[] = "10.202.0.1";
constexpr char kUnroutable[] = "10.231.3.9";  // forwarded by the server namespace, TTL permitting
constexpr uint16_t kEchoPort = 7;
// IPv6 over pair "a": the client's and the server's addresses and the receiver.
constexpr char kClientV6[] = "fd00:202::2";
constexpr char kClientIpA6[] = "fd00:231:1::1";
constexpr char kServerIpA6[] = "fd00:231:1::2";
constexpr char kReceiverV6[] = "fd00:231:3::3";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `p` must point to 4 bytes for AF_INET and 16 for AF_INET6. The buffer is large enough for both,
// and since it starts zeroed, a failed conversion yields an empty string.
std::string AddressText(const uint8_t* p, int family = AF_INET) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, p, text, sizeof(text));
  return text;
}

// Runs the thread's messages and sockets until `done` holds; false after ten seconds.
bool PumpUntil(rtc::Thread& thread, const std::function<bool()>& done) {
  // The deadline uses the steady clock and not the rtc clock, so it still expires in a test that
  // has put a fake clock in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles what is due without blocking; the short sleep below keeps the loop from spinning
    // while the server's thread works.
    thread.ProcessMessages(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A DNS message: `id`, one question for `labels` (wire form), type A, and one A answer per
// address when it is a reply.
Bytes Dns(uint16_t id, const std::string& labels, bool reply, const std::vector<uint32_t>& answers = {}) {
  Bytes b(12, 0);
  brevanto_test::PutBE16(b, 0, id);
  // The flags: 0x8180 is a response with recursion desired and available, 0x0100 a query with
  // recursion desired.
  brevanto_test::PutBE16(b, 2, reply ? 0x8180 : 0x0100);
  brevanto_test::PutBE16(b, 4, 1);
  brevanto_test::PutBE16(b, 6, static_cast<uint16_t>(answers.size()));
  b.insert(b.end(), labels.begin(), labels.end());
  // The zero byte that ends the name, then type A and class IN. ServeUdp relies on these being
  // exactly five bytes when it cuts the labels out of a query.
  b.insert(b.end(), {0, 0, 1, 0, 1});
  for (uint32_t address : answers) {
    // The name is a compression pointer to offset 12, where the question starts, followed by type
    // A, class IN, a TTL of 60 seconds and the address length. With the address, each answer takes
    // 16 bytes.
    b.insert(b.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    b.insert(b.end(), {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                       static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  }
  return b;
}

// Wire form without the closing zero, which Dns() adds: "big" becomes 3, "big", 4, "test", nine
// bytes in all. A label's length must fit in one byte and stay below 64.
std::string Labels(const std::string& first) { return std::string(1, static_cast<char>(first.size())) + first + "\x04test"; }

constexpr uint32_t kAnswer = 0xC0000201;  // 192.0.2.1
// The two bad addresses differ from kAnswer and from each other, so looking them up in the DNS
// cache tells which reply was let in.
constexpr uint32_t kForgedAnswer = 0xC0000242;
constexpr uint32_t kWrongQuestionAnswer = 0xC0000243;

// The server namespace's services, served by a thread of their own: a UDP echo on port 7, a
// DNS responder on port 53 (both on the receiver address) and a raw ICMP socket that records
// the echo requests arriving and can send crafted ICMP messages.
class ServerHost {
 public:
  struct Datagram {
    std::string from;
    uint16_t fromPort;
    uint16_t port;  // where it arrived
    // -1 when no TTL came with the datagram, as for IPv6, where Udp6() does not ask for it.
    int ttl;
    Bytes payload;
  };
  struct Echo {
    std::string from;
    uint16_t id;
    uint16_t seq;
    int ttl;
  };

  bool Start(const std::string& ns) {
    {
      // A socket stays in the network namespace it was created in, so only this block has to run
      // inside `ns`. The thread started afterwards can serve the descriptors from wherever it
      // runs.
      brevanto_test::ScopedNetns in(ns);
      if (!in.entered()) return false;
      echo_ = Udp(kEchoPort);
      dns_ = Udp(53);
      echo6_ = Udp6(kEchoPort);
      raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    // Sockets that did open stay in the members, and the destructor closes them.
    if (echo_ < 0 || dns_ < 0 || echo6_ < 0 || raw_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~ServerHost() {
    // The order matters: the flag ends Serve() at its next round, at most about 20 ms later when
    // idle, and the join makes sure that the descriptors are no longer in use when they are
    // closed. If Start() failed there is no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {echo_, dns_, echo6_, raw_}) {
      if (fd >= 0) close(fd);
    }
  }
  std::vector<Datagram> datagrams() {
    // Returns a copy made under the lock, because the serving thread may append at any moment. A
    // caller that needs several values from one state should keep the copy.
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }
  std::vector<Echo> echoes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return echoes_;
  }
  void SendIcmp(const std::string& to, const Bytes& icmp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    // The kernel puts the IP header in front, but sends the ICMP bytes as they are, so the caller
    // must have filled in the ICMP checksum.
    sendto(raw_, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }

 private:
  static int Udp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, TwoPathNetwork::kReceiverIp, &address.sin_addr);
    const int on = 1;
    // IP_RECVTTL makes recvmsg deliver the TTL of each datagram as a control message, which is how
    // the tests see what TTL the proxy sent with. It is set before bind, so that no datagram can
    // arrive without it.
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
  static int Udp6(uint16_t port) {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, kReceiverV6, &address.sin6_addr);
    // Binding needs the address to be present in the namespace and past duplicate address
    // detection, which is why SetUp adds it first and with "nodad".
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  void Serve() {
    // An upper limit for the thread's life, in case nothing sets stop_.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[4] = {{echo_, POLLIN, 0}, {dns_, POLLIN, 0}, {raw_, POLLIN, 0}, {echo6_, POLLIN, 0}};
      // The timeout bounds how long a stop request can go unnoticed. Timeouts and errors both lead
      // back to the loop condition. Each ready socket is read once per round; whatever is still
      // queued makes the next poll return at once.
      if (poll(fds, 4, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) ServeUdp(echo_, kEchoPort);
      if (fds[1].revents & POLLIN) ServeUdp(dns_, 53);
      if (fds[2].revents & POLLIN) RecordIcmp();
      if (fds[3].revents & POLLIN) ServeUdp(echo6_, kEchoPort);
    }
  }

  void ServeUdp(int fd, uint16_t port) {
    uint8_t buffer[65536];
    uint8_t control[256];
    sockaddr_storage from{};
    iovec iov{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_DONTWAIT because a socket reported as readable can still have nothing to read, for
    // instance after a datagram with a bad checksum was discarded. A result of zero is an empty
    // datagram and is handled like the others.
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return;
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
    }
    const Bytes payload(buffer, buffer + n);
    {
      // The datagram is recorded before the reply goes out. A test that has received the reply can
      // therefore look at datagrams().back() at once, without waiting for this thread; moving the
      // record below the replies would make those checks race.
      std::lock_guard<std::mutex> lock(mutex_);
      if (from.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
        datagrams_.push_back({AddressText(v6->sin6_addr.s6_addr, AF_INET6), ntohs(v6->sin6_port), port, ttl, payload});
      } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        datagrams_.push_back(
            {AddressText(reinterpret_cast<const uint8_t*>(&v4->sin_addr)), ntohs(v4->sin_port), port, ttl, payload});
      }
    }
    auto reply = [&](const Bytes& bytes) {
      // Replies leave through the socket the datagram came in on, so their source is the address
      // and port the client wrote to.
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
    };
    if (port == kEchoPort) {
      // The payload selects the reply: "empty" gets a zero-length datagram, "big" gets 4000
      // patterned bytes that exceed the tunnel's MTU, and other text comes back unchanged.
      if (payload == Text("empty")) {
        reply({});
      } else if (payload == Text("big")) {
        Bytes big(4000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
        reply(big);
      } else {
        reply(payload);
      }
      return;
    }
    if (payload.size() < 12) return;
    const uint16_t id = GetBE16(payload.data());
    // The labels lie between the 12 header bytes and the five bytes of end marker, type and class.
    const std::string labels(payload.begin() + 12, payload.end() - 5);
    // The bad replies go first, while the query is still pending. After the real answer they would
    // be refused merely because nothing is waiting, and the checks on id and question would go
    // untested.
    if (labels == Labels("forge")) {
      reply(Dns(static_cast<uint16_t>(id + 1), labels, true, {kForgedAnswer}));
      reply(Dns(id, Labels("other"), true, {kWrongQuestionAnswer}));
    }
    std::vector<uint32_t> answers{kAnswer};
    // 250 answers of 16 bytes make 4000 bytes, more than fits into one packet at an MTU of 1500.
    if (labels == Labels("big")) answers.assign(250, kAnswer);
    reply(Dns(id, labels, true, answers));
  }

  void RecordIcmp() {
    uint8_t buffer[65536];
    const ssize_t n = recv(raw_, buffer, sizeof(buffer), MSG_DONTWAIT);
    // A raw IPv4 socket delivers the IP header too, so the shortest useful message is 20 bytes of
    // header plus 8 of ICMP.
    if (n < 28) return;
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 * 4
    // = 20 bytes.
    const size_t header = size_t{buffer[0] & 0x0Fu} * 4;
    const uint8_t* icmp = buffer + header;
    // Type 8 is an echo request. This only takes notes; the kernel of the namespace answers the
    // ping by itself, so the reply can reach the client before the echo is recorded here.
    if (static_cast<size_t>(n) < header + 8 || icmp[0] != 8) return;
    std::lock_guard<std::mutex> lock(mutex_);
    echoes_.push_back({AddressText(buffer + 12), GetBE16(icmp + 4), GetBE16(icmp + 6), buffer[8]});
  }

  int echo_ = -1;
  int dns_ = -1;
  int echo6_ = -1;
  int raw_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Datagram> datagrams_;
  std::vector<Echo> echoes_;
};

// Receiver for the proxies' packet signals in the tests that run without a controller. Deriving
// from has_slots disconnects it when it goes out of scope, which matters because the signals are
// static and outlive the test.
struct RelaySink : sigslot::has_slots<> {
  void OnPacket(const uint8_t* data, size_t length, uint64_t, int*) { packets.emplace_back(data, data + length); }
  std::vector<Bytes> packets;
};

// A controller that counts what the proxies report and keeps what they write to the tunnel.
class RecordingController : public ProxyController {
 public:
  RecordingController() { SignalPacketToWrite.connect(this, &RecordingController::OnPacket); }
  // These overrides only note the adapter's guid and do not call the base class, so the tests can
  // count reports exactly.
  void ReportDNSAttempt(const std::string& guid) override { dnsAttempts.push_back(guid); }
  void ReportDNSSuccess(const std::string& guid) override { dnsSuccesses.push_back(guid); }
  void ReportPingAttempt(const std::string& guid) override { pingAttempts.push_back(guid); }
  void ReportPingSuccess(const std::string& guid) override { pingSuccesses.push_back(guid); }
  void OnPacket(const uint8_t* data, size_t length, uint64_t, int*) { packets.emplace_back(data, data + length); }

  std::vector<std::string> dnsAttempts, dnsSuccesses, pingAttempts, pingSuccesses;
  std::vector<Bytes> packets;
};

// `guid` is the short name the tests use for an adapter, `device` the name of the interface in the
// namespace. Two adapters may share one device, as "a" and "a6" do.
brevanto::NetworkData Adapter(const std::string& guid, const std::string& device, const std::string& ip) {
  brevanto::NetworkData network;
  network.guid = guid;
  network.description = device;
  rtc::IPFromString(ip, &network.ip);
  network.prefixLength = 24;
  return network;
}

// What the tunnel got: one IPv4 packet taken apart.
struct Written {
  // Expects a whole IPv4 header, as nothing here checks the length. The accessors below find the
  // transport header through `header`, so IP options would be skipped correctly.
  explicit Written(const Bytes& ip) : bytes(ip) {
    header = size_t{ip[0] & 0x0Fu} * 4;
    source = AddressText(&ip[12]);
    destination = AddressText(&ip[16]);
  }
  // The port accessors make sense for UDP only; in an ICMP message the same bytes hold type, code
  // and checksum.
  uint16_t sourcePort() const { return GetBE16(&bytes[header]); }
  uint16_t destinationPort() const { return GetBE16(&bytes[header + 2]); }
  // The default of 8 fits the UDP header as well as the ICMP echo header.
  Bytes payload(size_t transportHeader = 8) const { return Bytes(bytes.begin() + header + transportHeader, bytes.end()); }
  bool valid() const {
    return brevanto_test::IPv4HeaderChecksumValid(bytes) && brevanto_test::TransportChecksumValid(bytes, header, bytes[9]);
  }
  Bytes bytes;
  size_t header;
  std::string source, destination;
};

class DatagramProxyNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ASSERT_TRUE(brevanto_test::BuildTwoPathNetwork(harness_, &net_)) << harness_.error();
    // The server namespace forwards, so that a ping with TTL 1 to an address behind it gets a
    // time-exceeded.
    ASSERT_TRUE(harness_.Run(NetnsHarness::ExecPrefix(net_.server) + "sysctl -qw net.ipv4.ip_forward=1"));
    ASSERT_TRUE(harness_.Ip(net_.client, std::string("route add ") + kUnroutable + " via " +
                                             TwoPathNetwork::kServerIpA + " dev " + TwoPathNetwork::kClientA));
    // The forwarding side needs a route as well: with none, it would report the address as
    // unreachable instead of letting the TTL run out.
    ASSERT_TRUE(harness_.Ip(net_.server, std::string("route add ") + kUnroutable + " via " +
                                             TwoPathNetwork::kClientIpB + " dev " + TwoPathNetwork::kServerB));
    // "nodad" skips duplicate address detection. Until that is over an IPv6 address is tentative
    // and can be neither bound nor used as a source, so the tests would have to wait.
    ASSERT_TRUE(harness_.Ip(net_.client, std::string("addr add ") + kClientIpA6 + "/64 dev " +
                                             TwoPathNetwork::kClientA + " nodad"));
    ASSERT_TRUE(harness_.Ip(net_.server, std::string("addr add ") + kServerIpA6 + "/64 dev " +
                                             TwoPathNetwork::kServerA + " nodad"));
    // The receiver address sits on the loopback device and belongs to neither adapter subnet, so
    // the client needs the explicit route below to reach it.
    ASSERT_TRUE(harness_.Ip(net_.server, std::string("addr add ") + kReceiverV6 + "/128 dev lo nodad"));
    ASSERT_TRUE(harness_.Ip(net_.client, std::string("-6 route add ") + kReceiverV6 + " via " + kServerIpA6 +
                                             " dev " + TwoPathNetwork::kClientA));
    // Comes after the addresses are in place, since the server's sockets bind to them.
    ASSERT_TRUE(server_.Start(net_.server));
    CONFIGURED_TUN_MTU = 1500;
  }
  void TearDown() override {
    // The MTU is a global that one test lowers; restoring it here also covers a test that returned
    // early.
    CONFIGURED_TUN_MTU = 1500;
    net::ResetForTesting();
  }

  // Runs `body` in the client namespace with the proxy running behind a recording controller
  // over adapters "a" (va0) and "b" (vb0), "a" the default.
  void WithProxy(const std::function<void(rtc::Thread&, RecordingController&)>& body) {
    ASSERT_TRUE(RunInNamespace(net_.client, [&] {
      // Makes the current thread an rtc::Thread. Nothing runs its messages by itself, so `body`
      // has to pump it, usually through PumpUntil.
      rtc::AutoThread thread;
      auto controller = std::make_shared<RecordingController>();
      ProxyController::SetInstanceForTesting(controller);
      controller->GetManager()->SetDeviceName(kDeviceName);
      // An adapter has one address, so the IPv6 address of va0 gets an entry of its own, "a6", on
      // the same device.
      controller->setNetworkList({Adapter("a", TwoPathNetwork::kClientA, TwoPathNetwork::kClientIpA),
                                  Adapter("b", TwoPathNetwork::kClientB, TwoPathNetwork::kClientIpB),
                                  Adapter("a6", TwoPathNetwork::kClientA, kClientIpA6)});
      controller->setDefaultInterface("a");
      ProxyConfig config;
      config.enabled = true;
      config.ipv4 = kClient;
      config.ipv4_gateway = kGateway;
      // Differs from the gateway on purpose: queries sent to the gateway should turn up at the
      // receiver instead.
      config.ipv4_dns = TwoPathNetwork::kReceiverIp;
      config.ipv6 = kClientV6;
      config.mtu = 1500;
      controller->setConfig(config);
      ASSERT_NE(controller->GetManager()->device(), nullptr);
      body(thread, *controller);
      // Still inside the namespace and with the rtc thread alive. An ASSERT that fails in `body`
      // returns from `body` only, so these lines run after a failed test too.
      ProxyController::SetInstanceForTesting(nullptr);
      controller.reset();
    }));
  }

  static int Deliver(RecordingController& controller, const Bytes& ip) {
    rtc::scoped_refptr<brevanto::Packet> packet = brevanto_test::PacketWith(ip);
    return controller.deliverPacket(packet.get());
  }
  // Builds a client datagram with a chosen TTL.
  static Bytes UdpPacket(uint16_t from, const std::string& to, uint16_t port, const Bytes& payload, uint8_t ttl = 64) {
    brevanto_test::IPv4Options o;
    o.src = kClient;
    o.dst = to;
    Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(from, port, payload), o);
    ip[8] = ttl;
    // Byte 8, the TTL, is covered by the header checksum, which has to be computed again. The
    // field is zeroed first because the sum runs over it as well, and the 20 bytes assume a header
    // without options. The UDP checksum stays valid, as its pseudo-header does not include the
    // TTL.
    brevanto_test::PutBE16(ip, 10, 0);
    brevanto_test::PutBE16(ip, 10, static_cast<uint16_t>(~brevanto_test::SumWords(ip.data(), 20)));
    return ip;
  }
  // Builds an echo request without data. As in UdpPacket, only the IP header checksum needs
  // renewing after the TTL change, because the ICMP checksum does not cover the IP header.
  static Bytes Ping(const std::string& to, uint16_t id, uint16_t seq, uint8_t ttl) {
    brevanto_test::IPv4Options o;
    o.src = kClient;
    o.dst = to;
    Bytes ip = brevanto_test::IPv4(brevanto_test::kIcmp, brevanto_test::Icmp(8, 0, id, seq), o);
    ip[8] = ttl;
    brevanto_test::PutBE16(ip, 10, 0);
    brevanto_test::PutBE16(ip, 10, static_cast<uint16_t>(~brevanto_test::SumWords(ip.data(), 20)));
    return ip;
  }
  size_t OpenUdpSockets() {
    size_t open = 0;
    for (const auto& entry : UdpProxy::flows()) {
      // Counts sockets that report themselves open, so an entry that is closed but still listed
      // does not count.
      for (const auto& socket : entry.second) open += socket->isOpen();
    }
    return open;
  }

  NetnsHarness harness_;
  TwoPathNetwork net_;
  // Declared last and so destroyed first: its thread is joined before the harness with the
  // namespaces goes.
  ServerHost server_;
};

TEST_F(DatagramProxyNetnsTest, UdpFlowsLeaveOnTheirAdapterAndComeBack) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    LogCapture log(rtc::LS_INFO);
    const std::string receiver = TwoPathNetwork::kReceiverIp;
    // Each datagram carries its own TTL; the reply is a valid datagram from the server.
    for (uint8_t ttl : {5, 9}) {
      const size_t before = controller.packets.size();
      ASSERT_EQ(Deliver(controller, UdpPacket(40000, receiver, kEchoPort, Text("hello"), ttl)), 0);
      // Waits for growth beyond the size taken before delivery, so packets from earlier steps
      // cannot satisfy the wait.
      ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() > before; }));
      const Written reply(controller.packets.back());
      EXPECT_TRUE(reply.valid());
      EXPECT_EQ(reply.source, receiver);
      EXPECT_EQ(reply.destination, kClient);
      EXPECT_EQ(reply.sourcePort(), kEchoPort);
      EXPECT_EQ(reply.destinationPort(), 40000);
      EXPECT_EQ(reply.payload(), Text("hello"));
      EXPECT_EQ(server_.datagrams().back().ttl, ttl);
      EXPECT_EQ(server_.datagrams().back().from, TwoPathNetwork::kClientIpA);
    }
    // Both datagrams had the same ports and addresses, so they shared one socket although their
    // TTLs differed.
    EXPECT_EQ(OpenUdpSockets(), 1u);

    // A reply larger than the MTU arrives whole, in fragments.
    CONFIGURED_TUN_MTU = 1280;
    size_t before = controller.packets.size();
    ASSERT_EQ(Deliver(controller, UdpPacket(40000, receiver, kEchoPort, Text("big"))), 0);
    // The reply has 8 + 4000 = 4008 bytes after the IP header. At an MTU of 1280 a fragment
    // carries 1260 bytes at most, rounded down to 1256 because offsets count in units of 8. Three
    // fragments hold 3768 bytes and a fourth the remaining 240.
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() >= before + 4; }));
    size_t carried = 0;
    for (size_t i = before; i < controller.packets.size(); ++i) {
      EXPECT_LE(controller.packets[i].size(), 1280u);
      // Strips the IP header of each fragment. The UDP header travels once, in the first fragment,
      // hence the single 8 in the sum below.
      carried += controller.packets[i].size() - 20;
    }
    EXPECT_EQ(carried, 8u + 4000u);
    CONFIGURED_TUN_MTU = 1500;

    // A zero-length datagram from the server closes the flow; the next datagram opens it again.
    before = controller.packets.size();
    ASSERT_EQ(Deliver(controller, UdpPacket(40000, receiver, kEchoPort, Text("empty"))), 0);
    // The close has to be seen before the next datagram is sent, or "again" could still use the
    // old flow and prove nothing about reopening.
    ASSERT_TRUE(PumpUntil(thread, [&] { return OpenUdpSockets() == 0; }));
    ASSERT_EQ(Deliver(controller, UdpPacket(40000, receiver, kEchoPort, Text("again"))), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() > before; }));
    EXPECT_EQ(Written(controller.packets.back()).payload(), Text("again"));
    EXPECT_EQ(OpenUdpSockets(), 1u);

    // Closing adapter "a"'s connections ends the flow; with "b" the default, the next
    // datagram leaves on "b".
    net::CloseSocketsFor("a");
    EXPECT_TRUE(log.Contains("UDP socket on interface a, closing UdpProxySocket 10.231.3.3:7"));
    EXPECT_FALSE(UdpProxy::haveConnectionsForInterface("a"));
    // Changed only once the flow on "a" is gone. The datagram below also uses a new source port,
    // so it opens a flow under the new default.
    controller.setDefaultInterface("b");
    before = controller.packets.size();
    ASSERT_EQ(Deliver(controller, UdpPacket(40001, receiver, kEchoPort, Text("via b"))), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() > before; }));
    EXPECT_EQ(server_.datagrams().back().from, TwoPathNetwork::kClientIpB);
    EXPECT_TRUE(UdpProxy::haveConnectionsForInterface("b"));
  });
}

TEST_F(DatagramProxyNetnsTest, IdleFlowsGoAtTheSecondSweep) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    rtc::ScopedFakeClock clock;
    // The sweep is armed again on the fake clock.
    controller.setConfig(controller.getActiveConfig());
    LogCapture log(rtc::LS_INFO);
    const std::string receiver = TwoPathNetwork::kReceiverIp;
    auto exchange = [&](uint16_t port) {
      const size_t before = controller.packets.size();
      // Inside a lambda a failed ASSERT leaves the lambda only; the test body goes on.
      ASSERT_EQ(Deliver(controller, UdpPacket(port, receiver, kEchoPort, Text("x"))), 0);
      ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() > before; }));
    };
    auto sweep = [&] {
      // Moves the fake clock by exactly one sweep interval, which makes the armed sweep due, and
      // then lets the thread run it.
      clock.AdvanceTimeMillis(ProxyManager::kIdleSweepMs);
      thread.ProcessMessages(0);
    };
    exchange(41000);
    exchange(41001);
    // Both flows were used before the first sweep, so it closes neither. Between the sweeps only
    // 41001 is used, so the second closes 41000 and leaves one open.
    sweep();
    exchange(41001);  // busy: survives
    sweep();
    EXPECT_TRUE(log.Contains("UDP socket idle, closing UdpProxySocket 10.231.3.3:7")) << log.Text();
    EXPECT_TRUE(log.Contains("1 open UDP proxy sockets, closed 1 idle sockets")) << log.Text();
    EXPECT_EQ(OpenUdpSockets(), 1u);
  });
}

TEST_F(DatagramProxyNetnsTest, DnsIsRedirectedAndOnlyMatchingRepliesReachTheClient) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    LogCapture log(rtc::LS_INFO);
    // Sent to the gateway, answered by the DNS server, from the gateway to the client's port.
    ASSERT_EQ(Deliver(controller, UdpPacket(50000, kGateway, 53, Dns(0x1111, Labels("plain"), false))), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 1; }));
    Written reply(controller.packets[0]);
    EXPECT_TRUE(reply.valid());
    EXPECT_EQ(reply.source, kGateway);
    EXPECT_EQ(reply.sourcePort(), 53);
    EXPECT_EQ(reply.destinationPort(), 50000);
    // The query was addressed to the gateway, yet it arrived at the receiver's DNS port, which
    // shows the redirection.
    EXPECT_EQ(server_.datagrams().back().port, 53);
    EXPECT_TRUE(log.Contains("Creating DNS socket over a for 10.231.3.3"));
    EXPECT_EQ(controller.dnsAttempts.size(), 1u);
    EXPECT_EQ(controller.dnsSuccesses.size(), 1u);

    // Two clients with one id get their answers in order; the second query reuses the socket.
    ASSERT_EQ(Deliver(controller, UdpPacket(50001, kGateway, 53, Dns(0x2222, Labels("one"), false))), 0);
    ASSERT_EQ(Deliver(controller, UdpPacket(50002, kGateway, 53, Dns(0x2222, Labels("one"), false))), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 3; }));
    // Both answers have the same content, so only the destination port tells which client got
    // which. The proxy must keep both queries pending under one id and serve them in the order
    // they came.
    EXPECT_EQ(Written(controller.packets[1]).destinationPort(), 50001);
    EXPECT_EQ(Written(controller.packets[2]).destinationPort(), 50002);
    EXPECT_EQ(log.Count("Creating DNS socket over "), 1u);

    // Forged replies (unknown id, wrong question) are neither delivered nor cached.
    ASSERT_EQ(Deliver(controller, UdpPacket(50003, kGateway, 53, Dns(0x3333, Labels("forge"), false))), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 4; }));
    // Compares the whole message, so the client must get the real answer under its own id and
    // question, with nothing from the forged ones.
    EXPECT_EQ(Written(controller.packets[3]).payload(), Dns(0x3333, Labels("forge"), true, {kAnswer}));
    // Both kinds of mismatch are logged with the same text, one for the id and one for the
    // question, which makes two.
    EXPECT_TRUE(PumpUntil(thread, [&] { return log.Count("Received DNS response with unknown ID ") == 2; }));
    in_addr forged;
    // The constants are in host byte order, in_addr holds network order.
    forged.s_addr = htonl(kForgedAnswer);
    in_addr wrong;
    wrong.s_addr = htonl(kWrongQuestionAnswer);
    in_addr real;
    real.s_addr = htonl(kAnswer);
    EXPECT_EQ(brevanto::packetfiltering::lookupLatestDnsCache(forged), "");
    EXPECT_EQ(brevanto::packetfiltering::lookupLatestDnsCache(wrong), "");
    EXPECT_NE(brevanto::packetfiltering::lookupLatestDnsCache(real), "");

    // An answer larger than the MTU arrives whole.
    ASSERT_EQ(Deliver(controller, UdpPacket(50004, kGateway, 53, Dns(0x4444, Labels("big"), false))), 0);
    // The answer has 12 + 9 + 5 + 4000 = 4026 bytes, 4034 with the UDP header. At 1480 bytes per
    // fragment that takes three packets, on top of the four already received.
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() >= 7; }));
    size_t carried = 0;
    for (size_t i = 4; i < controller.packets.size(); ++i) carried += controller.packets[i].size() - 20;
    EXPECT_EQ(carried, 8 + Dns(0x4444, Labels("big"), true, std::vector<uint32_t>(250, kAnswer)).size());

    // Without a DNS server configured, the gateway gets the query itself.
    ProxyConfig config = controller.getActiveConfig();
    config.ipv4_dns.clear();
    config.ipv4_gateway = TwoPathNetwork::kServerIpA;
    controller.setConfig(config);
    const size_t seen = server_.datagrams().size();
    ASSERT_EQ(Deliver(controller, UdpPacket(50005, TwoPathNetwork::kServerIpA, 53, Dns(5, Labels("x"), false))), 0);
    // No reply is expected, so there is no condition to wait for; the thread gets a number of
    // rounds in which a wrongly redirected query could leave.
    for (int i = 0; i < 50; ++i) thread.ProcessMessages(0);
    EXPECT_EQ(server_.datagrams().size(), seen);  // nothing listens there: not redirected
  });
}

TEST_F(DatagramProxyNetnsTest, PingsComeBackAndOnlyErrorsForPendingEchoesPass) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    const std::string receiver = TwoPathNetwork::kReceiverIp;
    ASSERT_EQ(Deliver(controller, Ping(receiver, 0x4242, 1, 33)), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 1; }));
    const Written reply(controller.packets[0]);
    EXPECT_TRUE(reply.valid());
    EXPECT_EQ(reply.source, receiver);
    EXPECT_EQ(reply.destination, kClient);
    // The TTL of the packet written to the tunnel is 64 and not the 33 the client chose, which
    // applies to the outgoing request only.
    EXPECT_EQ(reply.bytes[8], 64);
    EXPECT_EQ(reply.bytes[reply.header], 0);
    // The client sees its own identifier again, although a different one was on the wire.
    EXPECT_EQ(GetBE16(&reply.bytes[reply.header + 4]), 0x4242);
    EXPECT_EQ(GetBE16(&reply.bytes[reply.header + 6]), 1);
    // On the wire: bit 7 of the identifier's low byte flipped, the client's TTL. (The server's
    // recorder runs on a thread of its own.)
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return server_.echoes().size() == 1; }));
    // 0x4242 becomes 0x42C2 on the wire.
    EXPECT_EQ(server_.echoes()[0].id, 0x4242 ^ 0x0080);
    EXPECT_EQ(server_.echoes()[0].ttl, 33);
    EXPECT_EQ(server_.echoes()[0].from, TwoPathNetwork::kClientIpA);
    EXPECT_EQ(controller.pingAttempts.size(), 1u);
    EXPECT_EQ(controller.pingSuccesses.size(), 1u);

    // An unrelated reply and an error quoting an echo nobody sent are dropped.
    Bytes stray_reply = brevanto_test::Icmp(0, 0, 0x5555, 1);
    brevanto_test::PutBE16(stray_reply, 2, static_cast<uint16_t>(~brevanto_test::SumWords(stray_reply.data(), 8)));
    server_.SendIcmp(TwoPathNetwork::kClientIpA, stray_reply);
    brevanto_test::IPv4Options quoted;
    quoted.src = TwoPathNetwork::kClientIpA;
    quoted.dst = kUnroutable;
    // Type 11 is time exceeded. The identifier and sequence positions are unused in this message
    // and stay zero; the quoted packet follows them.
    Bytes unrelated = brevanto_test::Icmp(11, 0, 0, 0);
    // The quote looks plausible, from the adapter's address to kUnroutable, but no echo with
    // identifier 0x7777 is pending. Only the lookup of the quoted echo can tell this error from a
    // genuine one.
    const Bytes quote = brevanto_test::IPv4(brevanto_test::kIcmp, brevanto_test::Icmp(8, 0, 0x7777, 9), quoted);
    unrelated.insert(unrelated.end(), quote.begin(), quote.end());
    brevanto_test::PutBE16(unrelated, 2, static_cast<uint16_t>(~brevanto_test::SumWords(unrelated.data(), unrelated.size())));
    server_.SendIcmp(TwoPathNetwork::kClientIpA, unrelated);

    // A time-exceeded for a pending echo reaches the client, quoting what the client sent.
    ASSERT_EQ(Deliver(controller, Ping(kUnroutable, 0x4243, 2, 1)), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() >= 2; }));
    for (int i = 0; i < 50; ++i) thread.ProcessMessages(0);
    // Exactly two: the stray reply and the unrelated error were sent before this ping, so if
    // either had passed, the extra rounds above would have brought the count to three or more.
    ASSERT_EQ(controller.packets.size(), 2u);
    const Written error(controller.packets[1]);
    EXPECT_TRUE(error.valid());
    EXPECT_EQ(error.destination, kClient);
    EXPECT_EQ(error.bytes[error.header], 11);
    // The quoted packet starts after the 8 bytes of ICMP header: its source address is at offset
    // 12, and its own ICMP header follows 20 bytes in. Both address and identifier must be turned
    // back into the client's, since on the wire the echo came from the adapter with identifier
    // 0x42C3.
    const uint8_t* inner = &error.bytes[error.header + 8];
    EXPECT_EQ(AddressText(inner + 12), kClient);
    EXPECT_EQ(GetBE16(inner + 20 + 4), 0x4243);
  });
}

TEST_F(DatagramProxyNetnsTest, Ipv6DatagramsAndPingsComeBack) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    // IPv6 flows need an adapter with an IPv6 address as the default; "a" has only its IPv4 one.
    controller.setDefaultInterface("a6");
    brevanto_test::IPv6Options o;
    o.src = kClientV6;
    o.dst = kReceiverV6;
    ASSERT_EQ(Deliver(controller, brevanto_test::IPv6(brevanto_test::kUdp,
                                                      brevanto_test::Udp(40600, kEchoPort, Text("six")), o)),
              0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 1; }));
    // Written reads IPv4 only, so the fields are taken at fixed offsets: source at 8, destination
    // at 24, transport header at 40. IPv6 has no header checksum to verify.
    const Bytes& datagram = controller.packets[0];
    EXPECT_TRUE(brevanto_test::TransportChecksumValid(datagram, 40, brevanto_test::kUdp));
    EXPECT_EQ(AddressText(&datagram[8], AF_INET6), kReceiverV6);
    EXPECT_EQ(AddressText(&datagram[24], AF_INET6), kClientV6);
    EXPECT_EQ(GetBE16(&datagram[40 + 2]), 40600);
    EXPECT_EQ(Bytes(datagram.begin() + 48, datagram.end()), Text("six"));
    EXPECT_EQ(server_.datagrams().back().from, kClientIpA6);

    // Type 128 is the ICMPv6 echo request and 129 its reply. The server's raw socket is IPv4, so
    // this ping is checked on the tunnel side only.
    ASSERT_EQ(Deliver(controller, brevanto_test::IPv6(brevanto_test::kIcmpv6, brevanto_test::Icmp(128, 0, 0x4242, 7), o)),
              0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() == 2; }));
    const Bytes& reply = controller.packets[1];
    // Unlike ICMP for IPv4, ICMPv6 includes the IP addresses in its checksum, so a reply whose
    // addresses were rewritten without renewing it would fail here.
    EXPECT_TRUE(brevanto_test::TransportChecksumValid(reply, 40, brevanto_test::kIcmpv6));
    EXPECT_EQ(reply[7], 64);
    EXPECT_EQ(AddressText(&reply[8], AF_INET6), kReceiverV6);
    EXPECT_EQ(AddressText(&reply[24], AF_INET6), kClientV6);
    EXPECT_EQ(reply[40], 129);
    EXPECT_EQ(GetBE16(&reply[44]), 0x4242);
    EXPECT_EQ(GetBE16(&reply[46]), 7);
  });
}

TEST_F(DatagramProxyNetnsTest, MonitoringPingsKeepASequencePerAdapter) {
  WithProxy([&](rtc::Thread& thread, RecordingController& controller) {
    IcmpProxy::setMonitoringPingDestination(TwoPathNetwork::kReceiverIp);
    // Each adapter counts its own sequence: b, a, a, b.
    const std::vector<std::string> order = {"b", "a", "a", "b"};
    for (const std::string& guid : order) {
      const size_t before = controller.packets.size();
      ASSERT_TRUE(IcmpProxy::sendMonitoringPingOn(guid));
      // Waiting for each reply before the next ping makes the server record the echoes in the
      // order of `order`, which the comparisons by index below depend on.
      ASSERT_TRUE(PumpUntil(thread, [&] { return controller.packets.size() > before; }));
      const Written reply(controller.packets.back());
      EXPECT_TRUE(reply.valid());
      EXPECT_EQ(reply.destination, kClient);
      // The bytes 0x34, 0x12 read as 0x3412 in network order; on the wire the flipped bit makes
      // that 0x3492.
      EXPECT_EQ(reply.bytes[reply.header + 4], 0x34);
      EXPECT_EQ(reply.bytes[reply.header + 5], 0x12);
    }
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return server_.echoes().size() == order.size(); }));
    const std::vector<ServerHost::Echo> echoes = server_.echoes();
    for (size_t i = 0; i < echoes.size(); ++i) {
      EXPECT_EQ(echoes[i].id, 0x3412 ^ 0x0080);
      EXPECT_EQ(echoes[i].from, order[i] == "a" ? TwoPathNetwork::kClientIpA : TwoPathNetwork::kClientIpB);
      EXPECT_EQ(echoes[i].ttl, 64);
    }
    // Entries 1 and 2 belong to "a", 0 and 3 to "b". Only the step of one is checked, not the
    // starting value, and the cast lets 65535 be followed by 0.
    EXPECT_EQ(echoes[2].seq, static_cast<uint16_t>(echoes[1].seq + 1));
    EXPECT_EQ(echoes[3].seq, static_cast<uint16_t>(echoes[0].seq + 1));
    EXPECT_EQ(controller.pingSuccesses.size(), order.size());
    EXPECT_TRUE(controller.pingAttempts.empty());  // monitoring counts no attempts
    EXPECT_FALSE(IcmpProxy::failingMonitoringPing("a"));
    EXPECT_FALSE(IcmpProxy::sendMonitoringPingOn("nowhere"));
    // The destination is static and would otherwise carry over into later tests in the process.
    IcmpProxy::setMonitoringPingDestination("");
  });
}

// The SOCKS relay of the test server, on the namespace's loopback.
class DatagramProxySocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ns_ = harness_.AddNamespace("socks");
    ASSERT_FALSE(ns_.empty()) << harness_.error();
  }
  void TearDown() override { net::ResetForTesting(); }
  static brevanto::NetworkData SocksAdapter(const brevanto_test::ScriptedSocksServer& server) {
    brevanto::NetworkData network = Adapter("s", "lo", "127.0.0.1");
    // The port comes from the running server, so the server must be constructed before the adapter
    // is described.
    network.proxyUrl = "socks5://127.0.0.1:" + std::to_string(server.address().port());
    network.proxyCredentials = "user:secret";
    return network;
  }
  static brevanto_test::ScriptedSocksServer::Script Script(bool echo) {
    brevanto_test::ScriptedSocksServer::Script script;
    script.credentials = std::make_pair(std::string("user"), std::string("secret"));
    // With echo on, the relay returns datagrams by itself; with it off, the test composes the
    // answer.
    script.echoRelay = echo;
    return script;
  }
  NetnsHarness harness_;
  std::string ns_;
};

TEST_F(DatagramProxySocksTest, UdpGoesThroughTheRelay) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    // The server shares the test's thread, so PumpUntil drives both the proxy and the server.
    brevanto_test::ScriptedSocksServer server(&thread, AF_INET, Script(true));
    std::vector<std::string> gone;
    net::SetNetworkList({SocksAdapter(server)}, gone);
    net::SetDefaultNetwork("s");
    RelaySink sink;
    // There is no controller in these tests: packets go straight into the proxy's entry point and
    // its replies are caught from the static signal.
    UdpProxy::SignalPacketToWrite.connect(&sink, &RelaySink::OnPacket);
    brevanto_test::IPv4Options o;
    o.src = kClient;
    // An address from a documentation range, in a namespace set up with nothing but its loopback.
    // A reply from it can only have come through the relay.
    o.dst = "198.51.100.7";
    Bytes ip = brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(45000, 9, Text("relayed")), o);
    ASSERT_EQ(UdpProxy::checkIncomingFlowIp(ip.data(), ip.size(), ip.data(), nullptr), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return !sink.packets.empty(); }));
    ASSERT_TRUE(server.request().has_value());
    // 0x03 is UDP ASSOCIATE in SOCKS5.
    EXPECT_EQ(server.request()->command, 0x03);
    const Written reply(sink.packets[0]);
    EXPECT_TRUE(reply.valid());
    EXPECT_EQ(reply.source, "198.51.100.7");
    EXPECT_EQ(reply.sourcePort(), 9);
    EXPECT_EQ(reply.destinationPort(), 45000);
    EXPECT_EQ(reply.payload(), Text("relayed"));
    // The flows are static, so they are dropped here, while the server and the thread they use
    // still exist.
    UdpProxy::proxyCleanup();
  }));
}

TEST_F(DatagramProxySocksTest, IcmpGoesThroughTheRelayWithOurCommand) {
  ASSERT_TRUE(RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    brevanto_test::ScriptedSocksServer server(&thread, AF_INET, Script(false));
    std::vector<std::string> gone;
    net::SetNetworkList({SocksAdapter(server)}, gone);
    net::SetDefaultNetwork("s");
    IcmpProxy::configureSockets();
    RelaySink sink;
    IcmpProxy::SignalPacketToWrite.connect(&sink, &RelaySink::OnPacket);
    brevanto_test::IPv4Options o;
    o.src = kClient;
    o.dst = "198.51.100.7";
    Bytes ip = brevanto_test::IPv4(brevanto_test::kIcmp, brevanto_test::Icmp(8, 0, 0x0101, 3), o);
    ASSERT_EQ(IcmpProxy::checkIncomingFlowIp(ip.data(), ip.size(), ip.data(), nullptr, "", false), 0);
    ASSERT_TRUE(PumpUntil(thread, [&] { return server.datagramCount() == 1; }));
    ASSERT_TRUE(server.request().has_value());
    // Outside the SOCKS5 commands, which are 1 to 3, so the server at the other end has to know
    // it.
    EXPECT_EQ(server.request()->command, 0xF1);
    // The relay datagram: 3 header bytes, the IPv4 address, the port, then the echo request.
    const std::string request = server.datagrams()[0];
    // The first ten bytes are two reserved ones, a fragment number, the address type, four address
    // bytes and two port bytes. The echo request has no data and adds 8.
    ASSERT_EQ(request.size(), 10u + 8u);
    // 0x0101 becomes 0x0181: the relay path flips the same identifier bit as the direct one.
    EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(request.data()) + 10 + 4), 0x0101 ^ 0x0080);
    // The server answers from the destination with the wire identifier.
    std::string answer = request;
    // Reusing the request keeps its relay header, so the answer names the original destination as
    // its sender.
    answer[10] = 0;  // echo reply
    Bytes icmp(answer.begin() + 10, answer.end());
    // The copied message still carries the request's checksum, which would spoil the new sum if it
    // were not zeroed first.
    brevanto_test::PutBE16(icmp, 2, 0);
    brevanto_test::PutBE16(icmp, 2, static_cast<uint16_t>(~brevanto_test::SumWords(icmp.data(), icmp.size())));
    answer.replace(10, icmp.size(), std::string(icmp.begin(), icmp.end()));
    server.SendToClientRelay(answer);
    ASSERT_TRUE(PumpUntil(thread, [&] { return !sink.packets.empty(); }));
    const Written reply(sink.packets[0]);
    EXPECT_TRUE(reply.valid());
    EXPECT_EQ(reply.source, "198.51.100.7");
    EXPECT_EQ(reply.destination, kClient);
    // Back to the client's own identifier, which shows that the reply was matched to the pending
    // echo.
    EXPECT_EQ(GetBE16(&reply.bytes[reply.header + 4]), 0x0101);
    IcmpProxy::proxyCleanup();
  }));
}

}  // namespace
}  // namespace datagram_netns_test
}  // namespace proxyproto
