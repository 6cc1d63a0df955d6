// The classifier's socket verdict cache: key identity, re-keying when a host is learned or a
// flow prioritised, removal of expired flows and re-evaluation after a list change.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/inner_ip.h"
#include "net/base/flow_manager.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/classifier_test_support.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/wait_until.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::Bytes;
using brevanto_test::ClientHelloFor;
using brevanto_test::DomainRule;
using brevanto_test::IpRule;
using brevanto_test::J;
using brevanto_test::kAck;
using brevanto_test::kPsh;
using brevanto_test::kSyn;
using brevanto_test::TcpTo;
using brevanto_test::TestClassifier;
using brevanto_test::UdpTo;
using brevanto_test::WaitUntil;
using proxyproto::PROXY_OFF;
using proxyproto::PROXY_SELECTED;

using ipproto::kTcp;
using ipproto::kUdp;
const char kCachedRemote[] = "203.0.113.7";
const char kOtherRemote[] = "198.51.100.9";

SocketTrackingKey Key(uint8_t protocol, const char* remote, uint16_t localPort, uint16_t remotePort,
                      bool remoteSpecific = false, const char* hostname = "") {
  SocketTrackingKey key;
  key.family = 4;
  key.protocol = protocol;
  inet_pton(AF_INET, remote, key.remoteAddress);
  key.localPort = htons(localPort);
  key.remotePort = htons(remotePort);
  key.remoteSpecific = remoteSpecific;
  key.hostname = hostname;
  return key;
}

TEST(SocketTrackingKeyTest, Identity) {
  struct Case {
    const char* what;
    SocketTrackingKey a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"plain UDP keys of one local port, any peer", Key(kUdp, kCachedRemote, 4000, 53), Key(kUdp, kOtherRemote, 4000, 443),
       true},
      {"a plain UDP key against a remote-specific one of another peer", Key(kUdp, kCachedRemote, 4000, 53),
       Key(kUdp, kOtherRemote, 4000, 443, true), false},
      {"a plain UDP key against a remote-specific one of the same peer", Key(kUdp, kCachedRemote, 4000, 53),
       Key(kUdp, kCachedRemote, 4000, 53, true), false},
      {"remote-specific UDP keys of one peer", Key(kUdp, kCachedRemote, 4000, 53, true), Key(kUdp, kCachedRemote, 4000, 53, true),
       true},
      {"UDP of another local port", Key(kUdp, kCachedRemote, 4000, 53), Key(kUdp, kCachedRemote, 4001, 53), false},
      {"TCP to another peer", Key(kTcp, kCachedRemote, 4000, 443), Key(kTcp, kOtherRemote, 4000, 443), false},
      {"TCP to another port", Key(kTcp, kCachedRemote, 4000, 443), Key(kTcp, kCachedRemote, 4000, 80), false},
      {"TCP against UDP", Key(kTcp, kCachedRemote, 4000, 443), Key(kUdp, kCachedRemote, 4000, 443), false},
      {"the host name is no part of it", Key(kTcp, kCachedRemote, 4000, 443, false, "a.example"),
       Key(kTcp, kCachedRemote, 4000, 443), true},
  };
  SocketTrackingKeyHasher hash;
  SocketTrackingKeyEqual equal;
  for (const Case& c : cases) {
    EXPECT_EQ(equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(equal(c.b, c.a), c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b)) << c.what;
    }
  }
}

// Records the host messages posted to "main".
class HostRecorder : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override {
    auto* data = static_cast<PacketServiceMessageData*>(msg->pdata);
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.emplace_back(msg->message_id == MSG_PACKET_SERVICE_HOSTNAME ? data->flowId : 0, data->hostname);
  }
  std::vector<std::pair<uint64_t, std::string>> hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, std::string>> hosts_;
};

class VerdictCacheTest : public ::testing::Test {
 protected:
  VerdictCacheTest() {
    main_->SetName("test-main", this);
    main_->Start();
    classifier_.blocker->setMainThread(main_.get());
    classifier_.blocker->SetPacketMessageHandler(recorder_);
  }
  ~VerdictCacheTest() override { main_->Stop(); }

  uint64_t FlowOf(const Bytes& ip) { return brevanto_test::PacketWith(ip)->GetPacketFlowIdUInt(false); }

  std::unique_ptr<rtc::Thread> main_ = rtc::Thread::Create();
  std::shared_ptr<HostRecorder> recorder_ = std::make_shared<HostRecorder>();
  TestClassifier classifier_;
};

TEST_F(VerdictCacheTest, AUdpSocketSharesOneEntryUntilItIsPrioritised) {
  AppBlocker& blocker = *classifier_.blocker;
  // The socket's first packet to a real-time port prioritises it for that peer only.
  EXPECT_EQ(classifier_.Out(UdpTo(kCachedRemote, 9000, Bytes(20, 1))), VERDICT_PRIORITY);
  EXPECT_EQ(blocker.cachedVerdictCount(), 1u);
  EXPECT_EQ(classifier_.Out(UdpTo(kCachedRemote, 9000, Bytes(20, 1))), VERDICT_PRIORITY);
  EXPECT_EQ(classifier_.lookups(), 1);
  // The other peer's packets are classified on their own, as a plain socket.
  EXPECT_EQ(classifier_.Out(UdpTo(kOtherRemote, 3478, Bytes(20, 1))), VERDICT_TUNNEL);
  EXPECT_EQ(classifier_.lookups(), 2);
  EXPECT_EQ(blocker.cachedVerdictCount(), 2u);

  // Without prioritisation every peer of the port shares the plain entry.
  TestClassifier plain;
  EXPECT_EQ(plain.Out(UdpTo(kCachedRemote, 3478, Bytes(20, 1))), VERDICT_TUNNEL);
  EXPECT_EQ(plain.Out(UdpTo(kOtherRemote, 3479, Bytes(20, 1))), VERDICT_TUNNEL);
  EXPECT_EQ(plain.lookups(), 1);
  EXPECT_EQ(plain.blocker->cachedVerdictCount(), 1u);
}

TEST_F(VerdictCacheTest, ASniffedHostIsPostedOnceAndKeptInTheKey) {
  AppBlocker& blocker = *classifier_.blocker;
  blocker.Start(false, PROXY_SELECTED);
  blocker.setMainThread(main_.get());
  const Bytes hello = TcpTo(kCachedRemote, 443, kAck | kPsh, 50000, ClientHelloFor("video.example.org"));
  EXPECT_EQ(classifier_.Out(TcpTo(kCachedRemote, 443, kSyn)), VERDICT_TUNNEL);
  EXPECT_EQ(classifier_.Out(TcpTo(kCachedRemote, 443, kAck)), VERDICT_TUNNEL);
  EXPECT_EQ(classifier_.Out(hello), VERDICT_TUNNEL);
  EXPECT_EQ(classifier_.Out(TcpTo(kCachedRemote, 443, kAck)), VERDICT_TUNNEL);
  ASSERT_TRUE(WaitUntil([&] { return !recorder_->hosts().empty(); }));
  main_->BlockingCall([] {});
  const auto hosts = recorder_->hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].first, FlowOf(hello));
  EXPECT_EQ(hosts[0].second, "video.example.org");

  // The entry's key carries the host: proxying the name now ends the open connection.
  blocker.setProxyLists(J(R"({"matchMode":"allowlist"})"), DomainRule("video.example.org", "bypass"));
  EXPECT_EQ(classifier_.Out(TcpTo(kCachedRemote, 443, kAck)), VERDICT_END_CONNECTION);
}

TEST_F(VerdictCacheTest, TheFourthPacketSettlesTheHostFromTheDnsCache) {
  in_addr remote;
  inet_pton(AF_INET, kCachedRemote, &remote);
  classifier_.cache.addDnsCache(remote, "cdn.example.net");
  for (int i = 0; i < 3; ++i) classifier_.Out(TcpTo(kCachedRemote, 443, i == 0 ? kSyn : kAck));
  main_->BlockingCall([] {});
  EXPECT_TRUE(recorder_->hosts().empty()) << "the server name may still come";
  classifier_.Out(TcpTo(kCachedRemote, 443, kAck));
  classifier_.Out(TcpTo(kCachedRemote, 443, kAck));
  main_->BlockingCall([] {});
  const auto hosts = recorder_->hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].second, "cdn.example.net");
}

TEST_F(VerdictCacheTest, ExpiredFlowsLeaveTheCache) {
  AppBlocker& blocker = *classifier_.blocker;
  blocker.setStreamingLists(J("{}"), IpRule(kCachedRemote, "priority", "Calls"));
  const Bytes udp = UdpTo(kCachedRemote, 3478, Bytes(20, 1));
  const Bytes tcp = TcpTo(kOtherRemote, 443, kSyn);
  EXPECT_EQ(classifier_.Out(udp), VERDICT_PRIORITY);  // now a remote-specific entry
  classifier_.Out(tcp);
  ASSERT_EQ(blocker.cachedVerdictCount(), 2u);
  ASSERT_TRUE(blocker.isUserPriority(FlowOf(udp)));

  std::vector<FlowMessageData> expired(1);
  auto packet = brevanto_test::PacketWith(udp);
  expired[0].flow_key = packet->GetPacketFlowIdUInt(false);
  expired[0].tracking_key = packet->GetSocketTrackingKey();
  blocker.OnFlowsExpired(expired);
  EXPECT_EQ(blocker.cachedVerdictCount(), 1u);
  EXPECT_FALSE(blocker.isUserPriority(FlowOf(udp)));
  EXPECT_EQ(classifier_.Out(udp), VERDICT_PRIORITY);
  EXPECT_EQ(classifier_.lookups(), 3) << "classified anew";
}

TEST_F(VerdictCacheTest, ListChangesEndTcpAndMoveUdp) {
  struct Case {
    const char* what;
    std::function<void(AppBlocker&)> before, after;
    PacketVerdict tcp, udp;  // of the open sockets after the change
  };
  const Json::Value allow = J(R"({"matchMode":"allowlist"})");
  const Json::Value deny = J(R"({"mode":"denylist"})");
  const std::vector<Case> cases = {
      {"proxying the address", [](AppBlocker&) {},
       [&](AppBlocker& b) { b.setProxyLists(allow, IpRule(kCachedRemote, "bypass")); }, VERDICT_END_CONNECTION,
       VERDICT_LOCAL_PROXY},
      {"no longer proxying it", [&](AppBlocker& b) { b.setProxyLists(allow, IpRule(kCachedRemote, "bypass")); },
       [&](AppBlocker& b) { b.setProxyLists(allow, J("[]")); }, VERDICT_END_CONNECTION, VERDICT_TUNNEL},
      {"firewalling the address", [](AppBlocker&) {},
       [&](AppBlocker& b) { b.setFirewallLists(deny, IpRule(kCachedRemote, "firewall")); }, VERDICT_END_CONNECTION,
       VERDICT_END_CONNECTION},
      {"removing the firewall rule", [&](AppBlocker& b) { b.setFirewallLists(deny, IpRule(kCachedRemote, "firewall")); },
       [&](AppBlocker& b) { b.setFirewallLists(deny, J("[]")); }, VERDICT_END_CONNECTION, VERDICT_TUNNEL},
      {"prioritising the address", [](AppBlocker&) {},
       [&](AppBlocker& b) { b.setStreamingLists(J("{}"), IpRule(kCachedRemote, "priority")); }, VERDICT_PRIORITY,
       VERDICT_PRIORITY},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.Start(false, PROXY_SELECTED);
    blocker.setMainThread(main_.get());
    c.before(blocker);
    // Both sockets are opened on the main thread, so the proxy takes them from the start.
    const Bytes tcp = TcpTo(kCachedRemote, 443, kAck, 50000, Bytes(10, 1));
    const Bytes udp = UdpTo(kCachedRemote, 3478, Bytes(20, 1));
    main_->BlockingCall([&] {
      classifier.Out(TcpTo(kCachedRemote, 443, kSyn), PROXY_SELECTED);
      classifier.Out(udp, PROXY_SELECTED);
    });
    ASSERT_TRUE(WaitUntil([&] { return blocker.cachedVerdictCount() == 2; })) << c.what;
    c.after(blocker);
    EXPECT_EQ(classifier.Out(tcp, PROXY_SELECTED), c.tcp) << c.what;
    EXPECT_EQ(classifier.Out(udp, PROXY_SELECTED), c.udp) << c.what;
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
