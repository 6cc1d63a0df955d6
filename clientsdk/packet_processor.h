#ifndef CLIENTSDK_PACKET_PROCESSOR_H_
#define CLIENTSDK_PACKET_PROCESSOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace foundation {
struct FlowPacket;
}

namespace brevanto {

class TunnelPacketFlow;

// Moves packets between the tunnel provider's packet flow and the engine's tunnel device.
// Reads are a re-armed loop with back-pressure: every batch the flow reads goes to the engine
// in one call (readPacketsFromTun); then, when the engine says reads are blocked, no read
// stays armed until resumeTunReads. Writes hand the engine's bytes to the flow without a copy.
//
// Threads: the read step runs on the flow's thread, resumeTunReads on an engine thread,
// setPacketFlow on the provider's completion thread, writes on the engine's tunnel writer.
// `flow_` and `waiting_to_read_` are changed under `lock_`; reads are armed after leaving it.
// A flow, once set, is kept until the processor goes, so that a writer that loaded it without
// the lock never uses a freed flow when the settings are applied again.
class PacketProcessor {
 public:
  // The process's processor, made once.
  static PacketProcessor& sharedInstance();

  PacketProcessor();
  ~PacketProcessor();
  PacketProcessor(const PacketProcessor&) = delete;
  PacketProcessor& operator=(const PacketProcessor&) = delete;

  // Stores `flow` and clears a pending pause. Setting the stored flow again only clears the
  // pause.
  void setPacketFlow(std::shared_ptr<TunnelPacketFlow> flow);
  // Arms one read on the stored flow; nothing without one.
  void readIPPackets();
  // After a pause: clears it and arms exactly one read. Otherwise nothing.
  void resumeTunReads();
  // One engine packet to the flow, with family 30 when the first byte's high nibble is 6,
  // else 2. 0, or the flow's errno; a packet without a flow is dropped (0).
  int writePacketToPacketFlow(const uint8_t* bytes, size_t length);
  // Engine packets to the flow in order; 0, or the flow's errno for the first that failed,
  // with `written` set to the packets before it. Without a flow they are dropped (0).
  int writePacketsToPacketFlow(std::span<const foundation::FlowPacket> packets, size_t* written);

  // The family written with a packet that starts with `first_byte`.
  static int protocolFamily(uint8_t first_byte);

  bool waitingToRead() const;

 private:
  // The completion of one read: every packet to the engine, then the pause decision.
  void readStep(std::span<const foundation::FlowPacket> packets);

  mutable std::mutex lock_;
  std::shared_ptr<TunnelPacketFlow> flow_;                  // guarded by lock_
  std::vector<std::shared_ptr<TunnelPacketFlow>> kept_;     // guarded by lock_
  bool waiting_to_read_ = false;                            // guarded by lock_
  // The stored flow for the writer, which reads it without the lock; kept_ keeps it alive.
  std::atomic<TunnelPacketFlow*> write_flow_{nullptr};
};

}  // namespace brevanto

#endif  // CLIENTSDK_PACKET_PROCESSOR_H_
