#ifndef TESTS_NETWORKSHARING_SHARE_LINK_FIXTURE_H_
#define TESTS_NETWORKSHARING_SHARE_LINK_FIXTURE_H_

// A client peer link against the fake sharing host on loopback, on the fake clock. The link
// and the host share the test's thread; Pump turns its loop until a condition holds.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "networksharing/connection_packet.h"
#include "networksharing/share_connection_client.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_share_host.h"
#include "support/log_capture.h"
#include "support/memory_secure_storage.h"

namespace networksharing {
namespace share_link_test {

inline constexpr char kHostUuid[] = "0b9e3c52-6f1d-4a7e-9c3b-2d8f0e1a4b6c";
inline constexpr char kOtherUuid[] = "5d2a7f10-3c4e-4b8a-8e6f-1a2b3c4d5e6f";
inline constexpr char kLocalUuid[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr char kStoredToken[] = "storedTokenForTheHost0123456789";

using Msg = ConnectionMsg;
using Type = ConnectionPacketDataType;

// What the link told its controller.
struct LinkEvents : sigslot::has_slots<> {
  void Attach(ShareConnectionClient* link) {
    link->SignalStatusChanged.connect(this, &LinkEvents::OnStatus);
    link->SignalDisplayNameChanged.connect(this, &LinkEvents::OnDisplayName);
    link->SignalError.connect(this, &LinkEvents::OnError);
    link->SignalRemoveSettings.connect(this, &LinkEvents::OnRemoveSettings);
    link->SignalTunnelOpened.connect(this, &LinkEvents::OnOpened);
    link->SignalTunnelClosed.connect(this, &LinkEvents::OnClosed);
    link->SignalAuthTokenChanged.connect(this, &LinkEvents::OnTokenChanged);
    link->SignalPairRequest.connect(this, &LinkEvents::OnPairRequest);
    link->SignalConnectionClosed.connect(this, &LinkEvents::OnLinkClosed);
  }
  void OnStatus(ShareConnection*, ShareConnection::PeerStatus peer, ShareConnection::TunnelStatus tunnel) {
    statuses.emplace_back(peer, tunnel);
  }
  void OnDisplayName(ShareConnection*, const std::string& name) { displayNames.push_back(name); }
  void OnError(ShareConnection*, brevanto::LoginErrorType code, const std::string& key) { errors.emplace_back(code, key); }
  void OnRemoveSettings(ShareConnection*) { ++removeSettings; }
  void OnOpened(const ShareTunnelMessage& record) {
    opened.push_back(record);
    order += "o";
  }
  void OnClosed(const ShareTunnelMessage& record) {
    closed.push_back(record);
    order += "c";
  }
  void OnTokenChanged(ShareConnection*, bool have) { tokenChanges.push_back(have); }
  void OnPairRequest(ShareConnection*) { ++pairRequests; }
  void OnLinkClosed(ShareConnectionClient*, bool requested) { linkClosed.push_back(requested); }

  size_t ErrorCount(const std::string& key) const {
    size_t n = 0;
    for (const auto& error : errors) n += error.second == key;
    return n;
  }

  std::vector<std::pair<ShareConnection::PeerStatus, ShareConnection::TunnelStatus>> statuses;
  std::vector<std::string> displayNames;
  std::vector<std::pair<brevanto::LoginErrorType, std::string>> errors;
  int removeSettings = 0;
  std::vector<ShareTunnelMessage> opened;
  std::vector<ShareTunnelMessage> closed;
  // "o" per opened and "c" per closed record, in order.
  std::string order;
  std::vector<bool> tokenChanges;
  int pairRequests = 0;
  std::vector<bool> linkClosed;
};

class ShareLinkFixture : public ::testing::Test {
 protected:
  using Host = brevanto_test::FakeShareHost;

  ShareLinkFixture() { localUser_.uuid = kLocalUuid; }

  static brevanto::NetworkData LoopbackNetwork(const std::string& guid = "loopback") {
    brevanto::NetworkData network;
    network.guid = guid;
    network.name = "loopback";
    rtc::IPFromString("127.0.0.1", &network.ip);
    network.prefixLength = 8;
    return network;
  }

  static Host::Script HostScript(const std::string& uuid = kHostUuid) {
    Host::Script script;
    script.uuid = uuid;
    return script;
  }

  Host& StartHost(Host::Script script = HostScript(), const char* ip = "127.0.0.1") {
    host_ = std::make_unique<Host>(&thread_, rtc::SocketAddress(ip, 0), std::move(script));
    EXPECT_TRUE(host_->listening());
    return *host_;
  }

  // The descriptor of `host` as discovery would give it.
  static NetworkShareData ShareOf(const Host& host, const std::string& uuid = kHostUuid) {
    NetworkShareData share;
    share.uuid = uuid;
    share.addresses.push_back(host.address().ipaddr());
    share.port = host.address().port();
    return share;
  }

  ShareConnectionClient& MakeLink(const NetworkShareData& share, ShareConnectionClient::KnownHostCheck check = {},
                                  const brevanto::NetworkData& network = LoopbackNetwork()) {
    link_ = std::make_unique<ShareConnectionClient>(&thread_, &storage_, 7, share, network, std::move(check));
    events_.Attach(link_.get());
    link_->updateLocalUserData(localUser_);
    return *link_;
  }

  template <class Done>
  bool Pump(Done done, int rounds = 5000) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      thread_.ProcessMessages(1);
    }
    return done();
  }

  // Moves the fake clock a second at a time (timers re-post from the time they ran) and
  // runs what became due; while the link is up, each step ends with a round trip so that
  // answers arrive as they would between two timers.
  void Advance(int64_t ms) {
    while (ms > 0) {
      const int64_t step = std::min<int64_t>(ms, 1000);
      clock_.AdvanceTimeMillis(step);
      ms -= step;
      thread_.ProcessMessages(0);
      if (link_ && link_->isConnected() && host_ && host_->connected()) {
        EXPECT_TRUE(Sync());
      }
    }
  }

  // Packets of `message` the host received.
  size_t Sent(Msg message) const { return host_->count(message); }
  // HEARTBEATs the link sent that were not answers.
  size_t HeartbeatsSent() const {
    size_t n = 0;
    for (const auto& packet : host_->packets()) {
      bool reply = false;
      n += packet.message == Msg::HEARTBEAT &&
           ConnectionPacketReader(packet.bytes.data(), static_cast<uint16_t>(packet.bytes.size()))
                   .readBool(Type::HEARTBEAT_IS_REPLY, reply) &&
           !reply;
    }
    return n;
  }
  static std::string Text(const Host::Received& packet, Type type) {
    std::string text;
    ConnectionPacketReader(packet.bytes.data(), static_cast<uint16_t>(packet.bytes.size())).readString(type, text);
    return text;
  }
  std::vector<Msg> SentOrder() const {
    std::vector<Msg> order;
    for (const auto& packet : host_->packets()) {
      if (packet.message != Msg::HEARTBEAT) order.push_back(packet.message);
    }
    return order;
  }

  // A round trip through the link: everything either side sent before has been handled.
  bool Sync() {
    const uint16_t sequence = ++syncSequence_;
    if (!host_->sendHeartbeat(sequence)) return false;
    return Pump([&] {
      for (const auto& packet : host_->packets()) {
        bool reply = false;
        uint16_t number = 0;
        const ConnectionPacketReader reader(packet.bytes.data(), static_cast<uint16_t>(packet.bytes.size()));
        if (packet.message == Msg::HEARTBEAT && reader.readBool(Type::HEARTBEAT_IS_REPLY, reply) && reply &&
            reader.readUInt16(Type::HEARTBEAT_SEQUENCE, number) && number == sequence) {
          return true;
        }
      }
      return false;
    });
  }

  // Connects to the host and waits for its identity.
  bool ConnectAndIdentify() {
    link_->connect();
    return Pump([&] { return !link_->getPeerUserData().displayName.empty(); }) && Sync();
  }

  // The stored-token road to an authenticated link.
  bool Authenticate(const rtc::SocketAddress& tunnelAddress = rtc::SocketAddress("127.0.0.1", 5000)) {
    storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), kStoredToken);
    host_->script().acceptToken = kStoredToken;
    link_->requestTunnelSocket(tunnelAddress);
    return Pump([&] { return link_->getPeerStatus() == ShareConnection::authenticated; }) && Sync();
  }

  ConnectionPacketBuilder HostPacket(Msg message) const { return host_->packet(message); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto_test::MemorySecureStorage storage_;
  brevanto_test::LogCapture log_;
  UserData localUser_;
  std::unique_ptr<Host> host_;
  LinkEvents events_;
  std::unique_ptr<ShareConnectionClient> link_;
  uint16_t syncSequence_ = 0xA000;
};

}  // namespace share_link_test
}  // namespace networksharing

#endif  // TESTS_NETWORKSHARING_SHARE_LINK_FIXTURE_H_
