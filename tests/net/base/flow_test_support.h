#ifndef TESTS_NET_BASE_FLOW_TEST_SUPPORT_H_
#define TESTS_NET_BASE_FLOW_TEST_SUPPORT_H_

// Shared pieces of the flow-table tests: the peer that reaches entries, a recording
// application blocker, and packet makers.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "packetfiltering/application_blocker.h"
#include "support/ip_packet_builder.h"

namespace brevanto {

// Reaches the entries of the table.
class FlowManagerTestPeer {
 public:
  static FlowManager::FlowEntry& Entry(FlowManager& manager, uint64_t key) { return manager.flows_.at(key); }
};

}  // namespace brevanto

namespace brevanto_test {

// An application blocker that keeps the priority set in memory and records what it was
// asked; installed as the blocker for its lifetime.
class RecordingBlocker : public brevanto::packetfiltering::AppBlocker {
 public:
  RecordingBlocker() { Instance = this; }
  ~RecordingBlocker() override { Instance = nullptr; }

  void setPriorityId(uint64_t key) override {
    priority.insert(key);
    set_calls.push_back(key);
  }
  void removePriorityId(uint64_t key) override {
    priority.erase(key);
    remove_calls.push_back(key);
  }
  bool isPriority(uint64_t key) override { return priority.count(key) != 0; }
  bool inSubnet(brevanto::Packet* /*packet*/, bool /*incoming*/) override { return subnet; }

  std::set<uint64_t> priority;
  std::vector<uint64_t> set_calls;
  std::vector<uint64_t> remove_calls;
  // What inSubnet answers.
  bool subnet = false;
};

inline constexpr char kUserAddress[] = "10.202.0.2";
inline constexpr char kRemoteAddress[] = "203.0.113.5";

struct FlowPacket {
  uint8_t protocol = kUdp;
  uint16_t local_port = 40000;
  uint16_t remote_port = 5004;
  std::string remote = kRemoteAddress;
  size_t payload = 100;
  uint8_t dscp = 0;
  uint8_t tcp_flags = 0x10;
  uint32_t header_flags = 0;
  // The transport payload; `payload` bytes of filler when empty.
  Bytes data{};
};

// From the user to the remote host.
inline rtc::scoped_refptr<brevanto::Packet> Outgoing(const FlowPacket& p) {
  const Bytes payload = p.data.empty() ? Bytes(p.payload, 0x5A) : p.data;
  IPv4Options options;
  options.src = kUserAddress;
  options.dst = p.remote;
  options.tos = static_cast<uint8_t>(p.dscp << 2);
  const Bytes transport = p.protocol == kTcp ? Tcp(p.local_port, p.remote_port, 1000, 1, p.tcp_flags, payload)
                                              : Udp(p.local_port, p.remote_port, payload);
  return PacketWith(IPv4(p.protocol, transport, options), p.header_flags);
}

// From the remote host to the user, on tunnel flow id `flow_id`.
inline rtc::scoped_refptr<brevanto::Packet> Incoming(const FlowPacket& p, uint16_t flow_id) {
  const Bytes payload = p.data.empty() ? Bytes(p.payload, 0x5A) : p.data;
  IPv4Options options;
  options.src = p.remote;
  options.dst = kUserAddress;
  options.tos = static_cast<uint8_t>(p.dscp << 2);
  const Bytes transport = p.protocol == kTcp ? Tcp(p.remote_port, p.local_port, 7, 1, p.tcp_flags, payload)
                                              : Udp(p.remote_port, p.local_port, payload);
  rtc::scoped_refptr<brevanto::Packet> packet = PacketWith(IPv4(p.protocol, transport, options), p.header_flags);
  packet->SetFlowId(flow_id);
  return packet;
}

}  // namespace brevanto_test

#endif  // TESTS_NET_BASE_FLOW_TEST_SUPPORT_H_
