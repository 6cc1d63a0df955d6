#include "clientsdk/packet_processor.h"

#include <algorithm>

#include "app/hostbridge/host_bridge.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/packet_tunnel_flow.h"

namespace brevanto {

PacketProcessor& PacketProcessor::sharedInstance() {
  // Never destroyed: flows and the engine's writer may call it until the process ends.
  static PacketProcessor* const instance = new PacketProcessor();
  return *instance;
}

PacketProcessor::PacketProcessor() = default;
PacketProcessor::~PacketProcessor() {
  std::shared_ptr<TunnelPacketFlow> flow;
  std::vector<std::shared_ptr<TunnelPacketFlow>> kept;
  {
    std::lock_guard<std::mutex> lock(lock_);
    flow.swap(flow_);
    kept.swap(kept_);
    write_flow_.store(nullptr);
  }
  // A flow that goes here stops its thread, whose last batch finds no flow to re-arm.
  kept.clear();
  flow.reset();
}

void PacketProcessor::setPacketFlow(std::shared_ptr<TunnelPacketFlow> flow) {
  bool first_time = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    waiting_to_read_ = false;
    if (flow && std::find(kept_.begin(), kept_.end(), flow) == kept_.end()) {
      kept_.push_back(flow);
      first_time = true;
    }
    flow_ = flow;
    write_flow_.store(flow.get(), std::memory_order_release);
  }
  // A flow takes its handler once, before its first read; nothing reads it yet.
  if (first_time) {
    flow->setReadHandler([this](std::span<const foundation::FlowPacket> packets) { readStep(packets); });
  }
}

void PacketProcessor::readIPPackets() {
  std::shared_ptr<TunnelPacketFlow> flow;
  {
    std::lock_guard<std::mutex> lock(lock_);
    flow = flow_;
  }
  if (flow) flow->readPackets();
}

void PacketProcessor::resumeTunReads() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!waiting_to_read_) return;
    waiting_to_read_ = false;
  }
  readIPPackets();
}

void PacketProcessor::readStep(std::span<const foundation::FlowPacket> packets) {
  // The whole batch is offered in one call; only the next read waits for the engine.
  readPacketsFromTun(packets);
  bool blocked;
  {
    std::lock_guard<std::mutex> lock(lock_);
    blocked = tunReadsBlocked();
    waiting_to_read_ = blocked;
  }
  if (!blocked) readIPPackets();
}

int PacketProcessor::protocolFamily(uint8_t first_byte) {
  return (first_byte >> 4) == 6 ? TunnelPacketFlow::kFamilyIPv6 : TunnelPacketFlow::kFamilyIPv4;
}

int PacketProcessor::writePacketToPacketFlow(const uint8_t* bytes, size_t length) {
  TunnelPacketFlow* flow = write_flow_.load(std::memory_order_acquire);
  if (!flow || length == 0) return 0;
  return flow->writePacket(bytes, length, protocolFamily(bytes[0]));
}

int PacketProcessor::writePacketsToPacketFlow(std::span<const foundation::FlowPacket> packets, size_t* written) {
  TunnelPacketFlow* flow = write_flow_.load(std::memory_order_acquire);
  if (!flow) {
    *written = packets.size();
    return 0;
  }
  return flow->writePackets(packets, written);
}

bool PacketProcessor::waitingToRead() const {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_to_read_;
}

}  // namespace brevanto
