#ifndef TESTS_SUPPORT_TUN_FLOW_PROCESSOR_H_
#define TESTS_SUPPORT_TUN_FLOW_PROCESSOR_H_

#include <atomic>
#include <span>

#include "app/hostbridge/host_bridge.h"
#include "foundation/packet_tunnel_flow.h"

namespace brevanto_test {

// A test stand-in of the host's packet-flow processor: the only code that arms the flow's
// reads. Each batch goes to the engine packet by packet; then, when the engine says reads are
// blocked, it waits for the engine's resume, else it arms the next read at once. It registers
// the bridge's write and resume functions while it exists.
class TunFlowProcessor {
 public:
  explicit TunFlowProcessor(foundation::PacketTunnelFlow* flow) : flow_(flow) {
    flow_->SetReadHandler([this](std::span<const foundation::FlowPacket> packets) {
      for (const foundation::FlowPacket& packet : packets) brevanto::handlePacketFromTun(packet.data, packet.length);
      if (brevanto::handleTunReadsBlocked()) {
        waiting_.store(true);
        waits_.fetch_add(1);
      } else {
        flow_->ReadPackets();
      }
    });
    brevanto::registerTunWriteFunction(
        [this](const uint8_t* data, size_t length) { return flow_->WritePacket(data, length); });
    brevanto::registerTunResumeFunction([this] {
      resumes_.fetch_add(1);
      if (waiting_.exchange(false)) flow_->ReadPackets();
    });
  }
  ~TunFlowProcessor() {
    brevanto::registerTunWriteFunction(nullptr);
    brevanto::registerTunResumeFunction(nullptr);
  }
  TunFlowProcessor(const TunFlowProcessor&) = delete;
  TunFlowProcessor& operator=(const TunFlowProcessor&) = delete;

  void Start() { flow_->ReadPackets(); }
  bool waiting() const { return waiting_.load(); }
  int waits() const { return waits_.load(); }
  int resumes() const { return resumes_.load(); }

 private:
  foundation::PacketTunnelFlow* const flow_;
  std::atomic<bool> waiting_{false};
  std::atomic<int> waits_{0};
  std::atomic<int> resumes_{0};
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_TUN_FLOW_PROCESSOR_H_
