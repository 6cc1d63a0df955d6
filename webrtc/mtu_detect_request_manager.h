#ifndef WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_
#define WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_

#include <cstddef>

namespace brevanto {

// Receives the result of one path MTU measurement: the measured MTU, 0 for none.
class MtuResponseHandler {
 public:
  virtual void OnMtuResult(size_t mtu) = 0;

 protected:
  MtuResponseHandler() = default;
  ~MtuResponseHandler() = default;
};

// Runs the path MTU measurements of the tunnel connections, one request per connection. The
// measurement itself comes with the tunnel ports; until then no request is ever started, and
// stopping one only logs. Lives on the network thread.
class MtuDetectRequestManager {
 public:
  MtuDetectRequestManager() = default;
  virtual ~MtuDetectRequestManager() = default;
  MtuDetectRequestManager(const MtuDetectRequestManager&) = delete;
  MtuDetectRequestManager& operator=(const MtuDetectRequestManager&) = delete;

  // Marks the request of `handler` terminated; its result is never delivered.
  virtual void StopMtuRequest(MtuResponseHandler* handler);
  virtual void StopAllRequests();
};

}  // namespace brevanto

#endif  // WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_
