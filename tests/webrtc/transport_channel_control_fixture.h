#ifndef TESTS_WEBRTC_TRANSPORT_CHANNEL_CONTROL_FIXTURE_H_
#define TESTS_WEBRTC_TRANSPORT_CHANNEL_CONTROL_FIXTURE_H_

// Control messages over the loopback channel pair: a harness that sees what one side's
// connections receive and answers settings as a server does, and hand-made control packets.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/packet.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {

// Records the control messages that reach `side`'s connections and, with `echo`, answers
// each setting message with its own value, as the server does (32 for a 31; the chooser
// exchange is the channel's own).
class ControlHarness : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  struct Received {
    uint16_t code;
    std::vector<uint8_t> payload;
    uint16_t flow;
    bool encrypted;
  };

  explicit ControlHarness(BrevantoTransportChannel& side) : side_(side) {}

  void Attach() {
    for (const auto& c : side_.connections()) {
      if (attached_.insert(c.get()).second) c->SignalInBandMessage.connect(this, &ControlHarness::OnMessage);
    }
  }

  void OnMessage(BrevantoConnection* connection, Packet* packet) {
    const uint16_t code = packet->GetFlowSequenceNumber();
    const uint8_t* data = packet->GetPacketPayload();
    std::vector<uint8_t> payload(data, data + packet->GetPayloadLength());
    received.push_back({code, payload, packet->GetFlowId(), packet->GetWasEncrypted()});
    if (!echo) return;
    static const std::set<uint16_t> kSettings = {17, 18, 19, 26, 27, 28, 29, 30, 42, 43, 46, 47};
    if (code == 31) {
      side_.SendTunnelMessage(32, payload.data(), payload.size(), "dns ack", connection, false);
    } else if (kSettings.count(code) != 0) {
      side_.SendTunnelMessage(code, payload.data(), payload.size(), "echo", connection, false);
    }
  }

  std::vector<uint16_t> Codes() const {
    std::vector<uint16_t> codes;
    for (const Received& r : received) codes.push_back(r.code);
    return codes;
  }

  bool echo = false;
  std::vector<Received> received;

 private:
  BrevantoTransportChannel& side_;
  std::set<BrevantoConnection*> attached_;
};

// A control packet as a connection hands it over after decryption.
inline rtc::scoped_refptr<Packet> ControlPacket(uint16_t code, std::vector<uint8_t> payload, uint16_t flow = 0,
                                                bool encrypted = true) {
  rtc::scoped_refptr<Packet> packet(new Packet(payload.size() + 200));
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(Packet::MESSAGING_PACKET);
  packet->SetFlowSequenceNumber(code);
  packet->SetFlowId(flow);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetWasEncrypted(encrypted);
  return packet;
}

class ChannelControlFixture : public ChannelDataFixture {
 protected:
  // Runs the loop for `ms` of fake time in 10 ms steps. Each step gives the sockets a real
  // millisecond, then runs whatever is still due, so a timer never slips a step on a busy machine.
  void Run(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 10) {
      clock_.AdvanceTimeMillis(10);
      thread_.ProcessMessages(1);
      thread_.ProcessMessages(0);
    }
  }

  // Whether a message `id` of `channel` is queued; removes it.
  bool TakeQueued(BrevantoTransportChannel& channel, uint32_t id) {
    rtc::MessageList removed;
    thread_.Clear(&channel, id, &removed);
    for (rtc::Message& m : removed) delete m.pdata;
    return !removed.empty();
  }
};

}  // namespace brevanto

#endif  // TESTS_WEBRTC_TRANSPORT_CHANNEL_CONTROL_FIXTURE_H_
