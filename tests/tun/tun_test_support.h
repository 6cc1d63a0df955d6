#ifndef TESTS_TUN_TUN_TEST_SUPPORT_H_
#define TESTS_TUN_TUN_TEST_SUPPORT_H_

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "proxyproto/proxy_controller.h"
#include "support/ip_packet_builder.h"

namespace brevanto_test {

// A classifier whose verdict is the first byte of the packet's transport payload (packets of
// one flow can thus get different verdicts); no payload means verdict 0.
class StubClassifier : public brevanto::packetfiltering::AppBlocker {
 public:
  brevanto::packetfiltering::PacketVerdict ShouldBlockPacket(brevanto::packetfiltering::PacketInformation& info,
                                                             proxyproto::ProxyMode) override {
    ++classified;
    if (info.payloadLength == 0 || !info.payload) return brevanto::packetfiltering::VERDICT_NONE;
    return static_cast<brevanto::packetfiltering::PacketVerdict>(info.payload[0]);
  }
  bool isUserPriority(uint64_t, std::string& reason) override {
    reason = "user rule";
    return true;
  }
  int classified = 0;
};

// A local proxy whose mode, families and answer the test sets.
class FakeProxy : public proxyproto::ProxyController {
 public:
  proxyproto::ProxyMode getMode() const override { return mode; }
  bool canProxyV4() const override { return v4; }
  bool canProxyV6() const override { return v6; }
  int deliverPacket(brevanto::Packet*) override {
    ++delivered;
    return answer;
  }
  proxyproto::ProxyMode mode = proxyproto::PROXY_SELECTED;
  bool v4 = false;
  bool v6 = false;
  int answer = DELIVER_TAKEN;
  int delivered = 0;
};

// Registers itself as the bridge's write and resume functions and records what the engine
// writes to the packet flow.
class BridgeRecorder {
 public:
  BridgeRecorder() {
    brevanto::registerTunWriteFunction([this](const uint8_t* data, size_t length) {
      std::lock_guard<std::mutex> lock(mutex_);
      written_.emplace_back(data, data + length);
      changed_.notify_all();
      return 0;
    });
    brevanto::registerTunResumeFunction([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++resumes_;
    });
  }
  ~BridgeRecorder() {
    brevanto::registerTunWriteFunction(nullptr);
    brevanto::registerTunResumeFunction(nullptr);
  }
  BridgeRecorder(const BridgeRecorder&) = delete;
  BridgeRecorder& operator=(const BridgeRecorder&) = delete;

  // Waits (bounded) for `count` written packets and returns what was written.
  std::vector<Bytes> WaitForWritten(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= count; });
    return written_;
  }
  std::vector<Bytes> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  int Resumes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> written_;
  int resumes_ = 0;
};

// A UDP packet of the flow 10.202.0.2:`sport` -> 203.0.113.5:`dport` whose first payload
// byte is the stub's verdict.
inline Bytes UdpWithVerdict(uint16_t sport, uint16_t dport, uint8_t verdict, size_t length = 64) {
  Bytes payload(length, 0x55);
  payload[0] = verdict;
  return IPv4(17, Udp(sport, dport, payload));
}

}  // namespace brevanto_test

#endif  // TESTS_TUN_TUN_TEST_SUPPORT_H_
