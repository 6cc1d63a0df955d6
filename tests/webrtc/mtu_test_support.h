#pragma once

#include <cstddef>
#include <vector>

#include "webrtc/mtu_detect_request_manager.h"

namespace brevanto_test {

// Keeps every MTU result it is handed, in order.
class RecordingMtuHandler : public brevanto::MtuResponseHandler {
 public:
  void OnMtuResult(size_t mtu) override { results.push_back(mtu); }
  std::vector<size_t> results;
};

}  // namespace brevanto_test
