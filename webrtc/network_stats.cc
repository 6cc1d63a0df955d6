#include "webrtc/network_stats.h"

namespace brevanto {

void NetworkStats::LogStatEvents(JsonEventLogger*) {}

void NetworkStats::StartNewStatSet(bool immediate) { SignalStatResults(immediate); }

}  // namespace brevanto
