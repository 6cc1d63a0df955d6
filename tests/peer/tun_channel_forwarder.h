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
#include "net/base/codel_queue.h"
#include "net/base/flow_manager.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {
class BrevantoTransportChannel;
}

namespace brevanto_test {

// The queue of packets read from the device and waiting for the channel, under the
// controlled-delay drop law the engine's read queue uses: once the head has waited more than
// the target (with a packet behind it) for a whole interval, head packets are dropped at the
// law's pace until the wait falls below the target again. Times are LatencyClock32
// milliseconds. Single-threaded.
class DelayBoundedQueue {
 public:
  static constexpr uint32_t kIntervalMs = 100;
  static constexpr uint32_t kTargetMs = 20;

  void Push(rtc::scoped_refptr<brevanto::Packet> packet, uint32_t arrived_ms);
  // Drops late head packets as the law asks at `now`; returns how many.
  size_t DropLate(uint32_t now);
  brevanto::Packet* front() const { return queue_.front().packet.get(); }
  void pop_front() { queue_.pop_front(); }
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    rtc::scoped_refptr<brevanto::Packet> packet;
    uint32_t arrived_ms;
  };
  std::deque<Entry> queue_;
  brevanto::CodelDropState state_;
  uint64_t dropped_ = 0;
};

// Carries IP packets between a TUN device and a bonding channel for the test programs: what
// the device gives goes to the channel in order (a refused packet gives its flow number back
// and waits at the head until the channel signals that it can send), what the channel
// delivers is written to the device. It stands in for the engine's packet handler in tests
// and keeps nothing of its policy. With a trace file, one JSON line per packet carries its
// header fields. Flows are numbered as the engine's packet handler does: a packet the channel
// delivers registers its flow (and its id, which the reply direction then uses); flows this
// side starts take free ids from `first_flow_id` up, wrapping past 65535 to 1. Runs on the
// channel's thread; the device is read on its own thread, straight into pool packets, and
// reading pauses while kMaxQueued packets wait. Packets waiting for the channel are judged
// by the controlled-delay drop law (DelayBoundedQueue), as the engine's read queue judges
// them: a queue that only grows would hide the tunnel's rate from the inner TCP behind
// seconds of delay. What the channel delivers in one
// turn of its loop is written to the device in one go (an offloading device joins TCP
// segments).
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
  // Packets the drop law took from the queue, and packets waiting now.
  uint64_t queue_drops() const { return queue_.dropped(); }
  size_t queued() const { return queue_.size(); }

 private:
  void OnMessage(rtc::Message* msg) override;
  // On the device's thread: copies the batch into pool packets for the channel's thread.
  void OnDevicePackets(std::span<const foundation::FlowPacket> packets);
  // Writes what the channel delivered since the last write.
  void WriteDelivered();
  void TakeArrived();
  void SendQueued();
  void OnConnectionAvailable(bool);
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
  DelayBoundedQueue queue_;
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
  struct Arrived {
    rtc::scoped_refptr<brevanto::Packet> packet;
    uint32_t arrived_ms;  // LatencyClock32 when it was read from the device
  };
  std::vector<Arrived> arrived_;
  std::vector<Arrived> taking_;
};

}  // namespace brevanto_test

#endif  // TESTS_PEER_TUN_CHANNEL_FORWARDER_H_
