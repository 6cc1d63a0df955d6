#ifndef TESTS_WEBRTC_TRANSPORT_CHANNEL_FIXTURE_H_
#define TESTS_WEBRTC_TRANSPORT_CHANNEL_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "net/websocket/websocket_factory.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/channel_test_support.h"
#include "support/p2p_loopback.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_tcp_port.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_filter.h"

namespace brevanto_test {

// A WebSocket factory that makes no sockets: a port's WebSocket sibling gets its candidate,
// but its connections never connect.
class SilentWebSocketFactory : public brevanto::WebSocketFactory {
 public:
  brevanto::AsyncWebSocket* CreateClientWebSocket(const rtc::SocketAddress&, const rtc::SocketAddress&,
                                                  const rtc::ProxyInfo&, const std::string&, int,
                                                  const std::string&) override {
    return nullptr;
  }
};

// A channel on the fake clock with a quiet network manager, a recording port session, real
// loopback ports the test announces and an event log in a fresh folder. Server candidates
// point at loopback ports nobody listens on.
class TransportChannelTest : public ::testing::Test {
 protected:
  static constexpr char kToken[] = "abcdefghijklmnop";

  TransportChannelTest() : factory_(thread_.socketserver()) {
    ClearSettings();
    log_.Initialize(dir_.File("events.json"));
    channel_.SetPortSessionFactory([this](rtc::Thread*, rtc::PacketSocketFactory*, brevanto::BrevantoNetworkManager*,
                                          const std::string& ufrag, const std::string& password) {
      auto session = std::make_unique<RecordingPortSession>();
      session->ufrag = ufrag;
      session->password = password;
      session_ = session.get();
      return session;
    });
    channel_.Initialize(&log_);
  }

  ~TransportChannelTest() override {
    channel_.Reset();
    ports_.clear();
    Drain(thread_);
    ClearSettings();
    brevanto::ProtocolConnectionFilter::ForceWebSocketTransport(false);
  }

  static void ClearSettings() {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    store->removeMember(brevanto::brevantosettings::CONNECTION_SETTINGS);
    store->removeMember(brevanto::brevantosettings::DEV_SETTINGS);
  }

  static void SetSetting(const Json::StaticString& group, const char* key, const Json::Value& value) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[group];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    section[key] = value;
  }

  static rtc::SocketAddress Address(const std::string& text) {
    rtc::SocketAddress address;
    address.FromString(text);
    return address;
  }

  void AddCandidate(const std::string& address, const std::string& protocol = "udp", bool nat64 = false,
                    bool share = false, const std::string& id = "") {
    channel_.AddRemoteCandidate(Address(address), protocol, kToken, nat64, share, id);
  }

  // Which siblings an announced port has and whether its candidates are ready when announced.
  struct Siblings {
    bool tcp = true;
    bool websocket = false;
    bool prepared = true;
  };

  // A port on `network`, announced to the connected channel.
  brevanto::BrevantoPort* AnnouncePort(const brevanto::BrevantoNetworkPtr& network) {
    return AnnouncePort(network, Siblings());
  }
  brevanto::BrevantoPort* AnnouncePort(const brevanto::BrevantoNetworkPtr& network, const Siblings& siblings) {
    auto port = siblings.websocket
                    ? brevanto::BrevantoPort::Create(&thread_, &factory_, &ws_factory_, network, network->GetBestIP(),
                                                     0, 0, "user", "abcdefgh", false)
                    : brevanto::BrevantoPort::Create(&thread_, &factory_, network, 0, 0, "user", "abcdefgh");
    EXPECT_TRUE(port) << "no loopback UDP socket";
    if (!port) return nullptr;
    if (!siblings.tcp && port->tcp_port()) port->tcp_port()->Destroy();
    if (siblings.prepared) port->PrepareAddress();
    ports_.push_back(port);
    EXPECT_NE(session_, nullptr) << "connect first";
    if (session_) session_->Announce(port);
    return port.get();
  }

  // Moves the clock by `ms` in 10 ms steps, running what comes due.
  void Advance(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 10) {
      clock_.AdvanceTimeMillis(std::min<int64_t>(10, ms - done));
      thread_.ProcessMessages(0);
    }
  }

  // The messages of the channel still queued, removed from the queue.
  std::vector<uint32_t> TakeQueued() {
    rtc::MessageList removed;
    thread_.Clear(&channel_, rtc::MQID_ANY, &removed);
    std::vector<uint32_t> ids;
    for (rtc::Message& m : removed) {
      ids.push_back(m.message_id);
      delete m.pdata;
    }
    return ids;
  }

  std::vector<Json::Value> Events() const { return ReadEvents(dir_.File("events.json")); }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  SilentWebSocketFactory ws_factory_;
  TempDir dir_;
  brevanto::JsonEventLogger log_;
  std::vector<std::shared_ptr<brevanto::BrevantoPort>> ports_;
  RecordingPortSession* session_ = nullptr;
  RecordingChannel channel_;
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_TRANSPORT_CHANNEL_FIXTURE_H_
