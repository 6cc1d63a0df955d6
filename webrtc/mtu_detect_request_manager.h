#ifndef WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_
#define WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace brevanto {

class MtuRequest;
class MtuRequestFactory;

// Receives the result of one path MTU measurement: the measured MTU, 0 for none.
class MtuResponseHandler {
 public:
  virtual void OnMtuResult(size_t mtu) = 0;

 protected:
  MtuResponseHandler() = default;
  ~MtuResponseHandler() = default;
};

// The data of the manager's MSG_COMPLETE: the request that finished and its result (0: none).
struct MtuResultMessageData : public rtc::MessageData {
  MtuResultMessageData(MtuRequest* request, int mtu) : request(request), mtu(mtu) {}
  MtuRequest* request;
  int mtu;
};

// Runs the path MTU measurements of the tunnel connections, one request (and one "mtudetect"
// thread) per connection, and hands each result to its connection. Lives on the network
// thread: requests start, stop and report there, so the table needs no lock. The destructor
// stops every request still running and waits for its thread (each notices within 250 ms).
class MtuDetectRequestManager : public rtc::MessageHandler {
 public:
  enum : uint32_t { MSG_COMPLETE = 1 };

  MtuDetectRequestManager();
  explicit MtuDetectRequestManager(std::unique_ptr<MtuRequestFactory> factory);
  ~MtuDetectRequestManager() override;
  MtuDetectRequestManager(const MtuDetectRequestManager&) = delete;
  MtuDetectRequestManager& operator=(const MtuDetectRequestManager&) = delete;

  // Measures the path from `local` to `target`:`port` for `handler`, which hears the result on
  // the calling thread unless the request is stopped first.
  virtual void StartMtuRequest(MtuResponseHandler* handler, const rtc::IPAddress& target, int port,
                               const rtc::IPAddress& local, int candidate_family, const std::string& binding_name);
  // Marks the request of `handler` terminated; its result is never delivered.
  virtual void StopMtuRequest(MtuResponseHandler* handler);
  virtual void StopAllRequests();
  void OnMessage(rtc::Message* msg) override;

  // Requests started and not yet reported.
  size_t pending_requests() const { return requests_.size(); }

 private:
  std::unique_ptr<MtuRequestFactory> factory_;
  std::map<MtuRequest*, MtuResponseHandler*> requests_;
  // Where results are reported: the thread the requests were started on.
  rtc::Thread* report_thread_ = nullptr;  // network thread only
};

}  // namespace brevanto

#endif  // WEBRTC_MTU_DETECT_REQUEST_MANAGER_H_
