#ifndef TESTS_CLIENTSDK_SCRIPTED_FLOW_H_
#define TESTS_CLIENTSDK_SCRIPTED_FLOW_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "clientsdk/tunnel_provider.h"
#include "foundation/packet_tunnel_flow.h"

namespace brevanto_test {

// A packet flow the test drives: it counts armed reads, hands batches the test gives it to
// the read handler, and records writes (bytes and family).
class ScriptedFlow : public brevanto::TunnelPacketFlow {
 public:
  struct Write {
    std::vector<uint8_t> bytes;
    int family;
  };

  void setReadHandler(ReadHandler handler) override {
    handler_ = std::move(handler);
    ++handlers_set;
  }
  void readPackets() override { ++reads_armed; }
  int writePacket(const uint8_t* bytes, size_t length, int family) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back({std::vector<uint8_t>(bytes, bytes + length), family});
    return 0;
  }

  // Hands `packets` over as one read's batch, as the flow's thread would.
  void Deliver(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<foundation::FlowPacket> batch;
    for (const std::vector<uint8_t>& packet : packets) batch.push_back({packet.data(), packet.size()});
    handler_(std::span<const foundation::FlowPacket>(batch));
  }
  std::vector<Write> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  std::atomic<int> reads_armed{0};
  std::atomic<int> handlers_set{0};

 private:
  ReadHandler handler_;
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_SCRIPTED_FLOW_H_
