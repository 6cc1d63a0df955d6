#ifndef TESTS_PEER_TUN_CHANNEL_FORWARDER_H_
#define TESTS_PEER_TUN_CHANNEL_FORWARDER_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "api/scoped_refptr.h"
#include "app/packetpath/packet_optimizer.h"
#include "base/packet.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/base/flow_manager.h"
#include "net/base/packet_deque.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {
class BrevantoTransportChannel;
}

namespace brevanto_test {

// Carries IP packets between a TUN device and a bonding channel for the test programs: what
// the device gives goes to the channel in order (a refused packet gives its flow number back
// and waits at the head until the channel signals that it can send), what the channel
// delivers is written to the device. It stands in for the engine's packet handler in tests
// and keeps nothing of its policy, but joins and compresses what it sends once the far end
// asks for it, as the tunnel server does. With a trace file, one JSON line per packet carries
// its header fields. Flows are numbered as the engine's packet handler does: a packet the channel
// delivers registers its flow (and its id, which the reply direction then uses); flows this
// side starts take free ids from `first_flow_id` up, wrapping past 65535 to 1. Runs on the
// channel's thread; the device is read on its own thread, straight into pool packets, and
// reading pauses while kMaxQueued packets wait. What the channel delivers in one turn of its
// loop is written to the device in one go (an offloading device joins TCP segments).
class TunChannelForwarder : public sigslot::has_slots<sigslot::single_threaded>, public rtc::MessageHandler {
 public:
  static constexpr size_t kMaxQueued = 4096;

  TunChannelForwarder(rtc::Thread* thread, brevanto::BrevantoTransportChannel* channel,
                      std::unique_ptr<foundation::PacketTunnelFlow> device, FILE* trace, uint16_t first_flow_id = 1);
  ~TunChannelForwarder() override;

  void Start();

  uint64_t to_channel() const { return to_channel_; }
  uint64_t to_device() const { return to_device_; }
  uint64_t device_write_errors() const { return device_write_errors_; }

 private:
  void OnMessage(rtc::Message* msg) override;
  // On the device's thread: copies the batch into pool packets for the channel's thread.
  void OnDevicePackets(std::span<const foundation::FlowPacket> packets);
  // Writes what the channel delivered since the last write.
  void WriteDelivered();
  void TakeArrived();
  // Moves the next batch from the queue; false when the queue is empty.
  bool TakeBatch();
  void SendQueued();
  void OnConnectionAvailable(bool);
  // The far end's choices for what this side sends.
  void OnAggregationAsked(bool enabled, uint16_t max_size);
  void OnCompressionAsked(bool enabled);
  void OnCompressionReset(uint16_t flow_id);
  void OnReadPacket(brevanto::BrevantoTransportChannel*, brevanto::Packet* packet, int*);
  void Trace(const char* direction, const brevanto::Packet& packet);

  rtc::Thread* const thread_;
  brevanto::BrevantoTransportChannel* const channel_;
  std::unique_ptr<foundation::PacketTunnelFlow> device_;
  FILE* const trace_;
  brevanto::FlowManager flows_;
  // Restores what the client joined or compressed before it goes to the device.
  brevanto::PacketOptimizer optimizer_;
  brevanto::PacketOptimizer::PacketBatch restored_;
  std::deque<rtc::scoped_refptr<brevanto::Packet>> queue_;
  // The batch being sent, optimised once before its first packet goes.
  brevanto::PacketDeque batch_;
  bool batch_optimized_ = false;
  bool compress_sent_ = false;
  bool blocked_ = false;
  bool read_paused_ = false;
  uint64_t to_channel_ = 0;
  uint64_t to_device_ = 0;
  uint64_t device_write_errors_ = 0;

  // Delivered packets waiting for the device, and their views for the write.
  std::vector<rtc::scoped_refptr<brevanto::Packet>> delivered_;
  std::vector<foundation::FlowPacket> views_;

  // Filled on the device's thread, emptied on the channel's; guarded by arrived_lock_.
  std::mutex arrived_lock_;
  std::vector<rtc::scoped_refptr<brevanto::Packet>> arrived_;
  std::vector<rtc::scoped_refptr<brevanto::Packet>> taking_;
};

}  // namespace brevanto_test

#endif  // TESTS_PEER_TUN_CHANNEL_FORWARDER_H_
