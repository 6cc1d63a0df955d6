#ifndef TESTS_APP_PACKETPATH_PACKET_HANDLER_TEST_SUPPORT_H_
#define TESTS_APP_PACKETPATH_PACKET_HANDLER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "app/packetpath/packet_handler.h"
#include "base/packet.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "support/ip_packet_builder.h"
#include "support/temp_dir.h"
#include "tun/tun_manager.h"
#include "tun/tun_test_support.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_chooser.h"

namespace brevanto_test {

// A channel whose answers the test scripts; it records what it was given.
class ScriptedChannel : public brevanto::BrevantoTransportChannel {
 public:
  struct Sent {
    Bytes payload;
    uint32_t flags;
    uint16_t flow_id;
    uint16_t flow_sequence;
  };

  bool IsActive() const override { return active; }
  bool HasConnections() const override { return connections; }
  bool IsOverlimit() const override { return overlimit; }
  size_t GetSendPacketSizeLimit() const override { return size_limit; }
  int SendPacket(brevanto::Packet* packet) override {
    const int attempt = attempts++;
    const int rc = answer ? answer(*packet, attempt) : 0;
    if (rc != 0) {
      set_last_send_error(error);
      return rc;
    }
    sent.push_back({PayloadOf(*packet), packet->GetFlags(), packet->GetFlowId(), packet->GetFlowSequenceNumber()});
    return 0;
  }
  brevanto::ConnectionChooser* GetConnectionChooser() const override {
    return chooser ? chooser.get() : BrevantoTransportChannel::GetConnectionChooser();
  }
  void FlowExpired(uint16_t flow_id) override { expired.push_back(flow_id); }
  bool SendPacketHeaderCompressionResetFlowstateMessage(uint16_t flow_id) override {
    resets.push_back(flow_id);
    return true;
  }

  bool active = true;
  bool connections = true;
  bool overlimit = false;
  size_t size_limit = 1 << 20;
  int error = EAGAIN;
  // The result of each send (attempts count from 0); none: every packet is taken.
  std::function<int(const brevanto::Packet&, int attempt)> answer;
  // Stands in for the channel's own chooser when set.
  std::unique_ptr<brevanto::ConnectionChooser> chooser;
  int attempts = 0;
  std::vector<Sent> sent;
  std::vector<uint16_t> expired;
  std::vector<uint16_t> resets;
};

constexpr size_t kTagOffset = 20 + 8 + 1;  // IPv4 and UDP headers, then the verdict byte

// A UDP packet 10.202.0.2:`sport` -> `dst`:`dport` whose payload starts with the stub
// classifier's verdict and a tag byte.
inline Bytes TaggedUdp(uint16_t sport, uint8_t tag, uint8_t verdict = 0, uint16_t dport = 5000,
                       const std::string& dst = "203.0.113.5", size_t length = 64) {
  Bytes payload(length, 0x55);
  payload[0] = verdict;
  payload[1] = tag;
  IPv4Options options;
  options.dst = dst;
  return IPv4(kUdp, Udp(sport, dport, payload), options);
}

inline uint64_t KeyOf(const Bytes& ip) { return PacketWith(ip)->GetPacketFlowIdUInt(false); }

// The handler wired as the engine wires it, to a tunnel device attached through the bridge
// (written packets reach `bridge_`) and a scripted channel, on a fake clock.
class PacketHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brevanto::settings::Instance(dir_.File("settings.txt"));
    brevanto::packetfiltering::AppBlocker::Instance = &classifier_;
    proxyproto::ProxyController::SetInstanceForTesting(proxy_);
    tun_ = std::make_shared<brevanto::TunManager>();
    tun_->Initialize(&main_);
    brevanto::setBridgeTunManager(tun_);
    ASSERT_EQ(tun_->AttachToTun(), 0);
    handler_ = std::make_unique<brevanto::PacketHandler>();
    handler_->SetTunManager(tun_);
    handler_->SetMainThread(&main_);
    handler_->SetTransportChannel(channel_);
    handler_->Initialize();
  }
  void TearDown() override {
    handler_->Cleanup();
    handler_.reset();
    tun_->Close(false);
    brevanto::setBridgeTunManager(nullptr);
    tun_.reset();
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    brevanto::packetfiltering::AppBlocker::Instance = nullptr;
    brevanto::settings::Deinit();
  }

  void Feed(const Bytes& ip) { ASSERT_FALSE(brevanto::handlePacketFromTun(ip.data(), ip.size())); }
  // Runs the loop's due work a few times: read passes re-armed by a pass run too.
  void Loop(int turns = 8) {
    for (int i = 0; i < turns; ++i) main_.ProcessMessages(0);
  }
  void Advance(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 100) {
      clock_.AdvanceTimeMillis(100);
      main_.ProcessMessages(0);
    }
  }
  // The tags of the packets the channel took, in order.
  std::vector<int> SentTags() const {
    std::vector<int> tags;
    for (const auto& sent : channel_->sent)
      tags.push_back(sent.payload.size() > kTagOffset ? sent.payload[kTagOffset] : -1);
    return tags;
  }
  size_t QueuedFor(const Bytes& ip) { return tun_->ReadQueue().FlowQueueSize(KeyOf(ip)); }

  TempDir dir_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  StubClassifier classifier_;
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  BridgeRecorder bridge_;
  std::shared_ptr<brevanto::TunManager> tun_;
  std::shared_ptr<ScriptedChannel> channel_ = std::make_shared<ScriptedChannel>();
  std::unique_ptr<brevanto::PacketHandler> handler_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_PACKETPATH_PACKET_HANDLER_TEST_SUPPORT_H_
