#ifndef WEBRTC_CONNECTION_WEIGHT_MANAGER_H_
#define WEBRTC_CONNECTION_WEIGHT_MANAGER_H_

#include <cstdint>
#include <vector>

namespace brevanto {

class ConnectionInterface;

// Decides how much each connection may be used: sets every connection's cost usage index
// from its priority and upload mode, keeps the target number of connections sending, and
// moves the usage level of SECONDARY connections up while the ALWAYS connections are
// saturated and down while they are relaxed ("overflow"). A member of the channel, which sets
// the first two fields; runs on the channel's network thread, about once a second.
class ConnectionWeightManager {
 public:
  // Clears the level and its counters.
  void Reset();
  // `connections` is sorted in place. `secondary_full`: SECONDARY connections go to full
  // usage (Redundant mode). `threshold_mbps`: the overflow threshold.
  void UpdateConnectionWeights(std::vector<ConnectionInterface*>& connections, bool secondary_full,
                               double threshold_mbps);

  // The server allows an open window (no congestion-window limit) for a lone connection.
  bool allowOpenWindow = false;
  // Connections that should be able to send, at least 1.
  uint32_t numTargetConnections = 1;
  // The usage index of SECONDARY connections, 0 to 4.
  int32_t secondaryUsageLevel = 0;
  int32_t raiseCount = 0;
  int32_t lowerCount = 0;
  // Consecutive updates in which an ALWAYS connection had no detected bandwidth.
  int32_t undetectedUpdates = 0;
  // ProcessTime32 when the level last decayed to 0; 0 when not set.
  uint32_t levelZeroSince = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_CONNECTION_WEIGHT_MANAGER_H_
