#ifndef WEBRTC_MTU_REQUEST_H_
#define WEBRTC_MTU_REQUEST_H_

#include <memory>
#include <string>

#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace brevanto {

// One path MTU measurement: on a thread "mtudetect" of its own it connects a TCP socket from
// the local address (pinned to the network's interface) to the target and reads the segment
// size the kernel negotiated; the estimate is reported to the result handler on the report
// thread as MtuDetectRequestManager::MSG_COMPLETE. Everything but the terminated flag is
// fixed at construction; the flag is shared with the network thread under `lock_`.
class MtuRequest {
 public:
  // Polls of the connect, each up to kPollIntervalMs: a terminated request notices within one.
  static constexpr int kMaxConnectPolls = 240;
  static constexpr int kPollIntervalMs = 250;

  MtuRequest(const rtc::IPAddress& target, int target_port, const rtc::IPAddress& local, int candidate_family,
             const std::string& binding_name, rtc::MessageHandler* result_handler, rtc::Thread* report_thread);
  // Waits for the thread to end.
  virtual ~MtuRequest();
  MtuRequest(const MtuRequest&) = delete;
  MtuRequest& operator=(const MtuRequest&) = delete;

  virtual void Start();
  // The measurement; reports exactly once.
  virtual void Run();

  void SetTerminated();
  bool IsTerminated() const;

  // The estimate for a segment size read from a connection to `target_family`, where the
  // connection's server candidate has `candidate_family`.
  static int EstimateFromSegmentSize(int segment_size, int target_family, int candidate_family);

 protected:
  // Posts the result to the report thread and ends the request's thread.
  void Report(int mtu);

 private:
  // The measured estimate, 0 for none. `fd` is closed by the caller.
  int Measure(int fd);

  std::unique_ptr<rtc::Thread> thread_;
  const rtc::IPAddress target_;
  const int target_port_;
  const rtc::IPAddress local_;
  const int candidate_family_;
  const std::string binding_name_;
  rtc::MessageHandler* const result_handler_;
  rtc::Thread* const report_thread_;
  rtc::RecursiveCriticalSection lock_;
  bool terminated_ = false;  // guarded by lock_
};

// Makes the manager's requests; tests put requests of their own behind it.
class MtuRequestFactory {
 public:
  virtual ~MtuRequestFactory() = default;
  virtual MtuRequest* Create(const rtc::IPAddress& target, int target_port, const rtc::IPAddress& local,
                             int candidate_family, const std::string& binding_name,
                             rtc::MessageHandler* result_handler, rtc::Thread* report_thread);
};

}  // namespace brevanto

#endif  // WEBRTC_MTU_REQUEST_H_
