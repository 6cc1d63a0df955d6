/*
 * Keeps statistics calls in memory as plain text, so that a test can compare them with expected
 * lines. Each feeder override turns its arguments into strings, in parameter order, and hands them
 * to Record, which appends to one list shared by all networks; Calls filters that list. Ids come
 * from a second list, in which a key's position decides its id. Neither list is guarded by a lock.
 */
#ifndef TESTS_SUPPORT_RECORDING_NETWORK_STATS_H_
#define TESTS_SUPPORT_RECORDING_NETWORK_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/network_stats.h"

namespace brevanto_test {

// A statistics sink that hands out network ids (equal keys share one, as the statistics tell
// networks apart: adapter type, public address where both have one, interface and protocol)
// and records every feeder call as one line of text: the call's name, the id and its
// arguments separated by spaces, for example "UpdatePriority 1 BACKUP".
class RecordingNetworkStats : public brevanto::NetworkStats {
 public:
  // Lines stand in the order the calls came, across all ids, so a test can also check the
  // sequence.
  std::vector<std::string> calls;
  std::vector<NetworkKey> keys;  // by id - 1

  // The recorded lines that start with `name`.
  std::vector<std::string> Calls(const std::string& name) const {
    // This is a plain prefix match, so `name` may be shorter or longer than a call's name:
    // "UpdateCaptivePortal" finds both captive portal calls, and "UpdatePriority 1" finds the
    // lines of id 1 but also those of id 10.
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.compare(0, name.size(), name) == 0) found.push_back(call);
    }
    return found;
  }

  // Searches the known keys from the oldest and returns the first match, or stores the key under a
  // new id. Ids start at 1, so the first key gets 1 and the next different one 2. The request
  // itself adds no line to `calls`.
  uint32_t RequestNetworkId(const NetworkKey& key) override {
    for (size_t i = 0; i < keys.size(); ++i) {
      const NetworkKey& k = keys[i];
      // Family 0 means no address is set, and such a key matches any address. With address A
      // stored as id 1 and B as id 2 on otherwise equal keys, a request without an address gets 1.
      const bool public_match = k.public_address.family() == 0 || key.public_address.family() == 0 ||
                                k.public_address == key.public_address;
      if (k.adapter_type == key.adapter_type && public_match && k.interface_name == key.interface_name &&
          k.protocol == key.protocol) {
        // The stored key stays as first seen, even when the matching request carries an address
        // that it lacks.
        return static_cast<uint32_t>(i + 1);
      }
    }
    keys.push_back(key);
    return static_cast<uint32_t>(keys.size());
  }
  void NetworkActive(uint32_t id) override { Record("NetworkActive", id, ""); }
  void NetworkInactive(uint32_t id) override { Record("NetworkInactive", id, ""); }
  void NetworkFailing(uint32_t id) override { Record("NetworkFailing", id, ""); }
  void SetConnected(uint32_t id) override { Record("SetConnected", id, ""); }
  void UpdatePriority(uint32_t id, const std::string& priority) override { Record("UpdatePriority", id, priority); }
  void UpdateIspInformation(uint32_t id, const std::string& isp, const std::string& type,
                            const std::string& country) override {
    // The three texts are joined as they are, so an empty one still leaves its separating space in
    // the line.
    Record("UpdateIspInformation", id, isp + " " + type + " " + country);
  }
  void UpdateEncryption(uint32_t id, bool encrypted, const std::string& cipher) override {
    // A bool is written as 1 or 0, for example "UpdateEncryption 1 1 " followed by the cipher.
    Record("UpdateEncryption", id, std::to_string(encrypted) + " " + cipher);
  }
  void UpdateSpeedEstimates(uint32_t id, double down, double up, bool down_present, bool up_detected,
                            bool in_utilized, bool out_utilized) override {
    // std::to_string gives a double six decimals: a speed of 1.5 appears as "1.500000", which
    // expected lines must spell out.
    Record("UpdateSpeedEstimates", id,
           Join({std::to_string(down), std::to_string(up), std::to_string(down_present), std::to_string(up_detected),
                 std::to_string(in_utilized), std::to_string(out_utilized)}));
  }
  void UpdatePublicIP(uint32_t id, const rtc::IPAddress& address) override {
    Record("UpdatePublicIP", id, address.ToString());
  }
  void AddRequestError(uint32_t id, int error) override { Record("AddRequestError", id, std::to_string(error)); }
  void AddUsageInfo(uint32_t id, uint64_t wire_sent, uint64_t wire_recv, uint64_t user_sent, uint64_t user_recv,
                    uint64_t packets_sent, uint64_t packets_recv, uint64_t lost_sent, uint64_t lost_recv,
                    uint64_t retrans_sent, uint64_t retrans_recv) override {
    // Ten numbers follow the id, sent before received in each pair: wire, user, packets, lost,
    // retransmitted.
    Record("AddUsageInfo", id,
           Join({std::to_string(wire_sent), std::to_string(wire_recv), std::to_string(user_sent),
                 std::to_string(user_recv), std::to_string(packets_sent), std::to_string(packets_recv),
                 std::to_string(lost_sent), std::to_string(lost_recv), std::to_string(retrans_sent),
                 std::to_string(retrans_recv)}));
  }
  void AddLatencySample(uint32_t id, uint16_t latency, int jitter) override {
    Record("AddLatencySample", id, std::to_string(latency) + " " + std::to_string(jitter));
  }
  void AddTransportSocketCountSample(uint32_t id, uint16_t count) override {
    Record("AddTransportSocketCountSample", id, std::to_string(count));
  }
  void UpdateBandwidth(uint32_t id, uint64_t down, uint64_t up) override {
    Record("UpdateBandwidth", id, std::to_string(down) + " " + std::to_string(up));
  }
  void UpdateBonding(uint32_t id, uint64_t bonded, uint64_t unbonded, uint32_t seconds, uint32_t events) override {
    Record("UpdateBonding", id,
           Join({std::to_string(bonded), std::to_string(unbonded), std::to_string(seconds), std::to_string(events)}));
  }
  void UpdateCaptivePortalDetectInfo(uint32_t id) override { Record("UpdateCaptivePortalDetectInfo", id, ""); }
  void UpdateCaptivePortalSuccessInfo(uint32_t id) override { Record("UpdateCaptivePortalSuccessInfo", id, ""); }

 private:
  // Puts a space before each part once there is text, so the result has no leading or trailing
  // space for the numbers passed here.
  static std::string Join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
  }
  void Record(const std::string& name, uint32_t id, const std::string& args) {
    // Empty arguments add no trailing space: the line is "NetworkActive 1", and an empty priority
    // likewise gives just "UpdatePriority 1".
    calls.push_back(name + " " + std::to_string(id) + (args.empty() ? "" : " " + args));
  }
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_RECORDING_NETWORK_STATS_H_
