#ifndef TESTS_APP_SERVER_REQUEST_TEST_PEER_H_
#define TESTS_APP_SERVER_REQUEST_TEST_PEER_H_

// Reaches the service client's threads and state for its tests.

#include <cstddef>

#include "app/server_request.h"
#include "urlfetcher/ip_bank.h"

namespace brevanto {

class ServerRequestTestPeer {
 public:
  explicit ServerRequestTestPeer(ServerRequest* client) : client_(client) {}
  rtc::Thread* Thread0() const { return client_->request_thread_.get(); }
  rtc::Thread* Thread1() const { return client_->secondary_request_thread_.get(); }
  // "captiveRequest"; read it on "main", where it is made and removed.
  rtc::Thread* CaptiveThread() const { return client_->captive_thread_.get(); }
  IPBank* Bank() const { return client_->ip_bank_.get(); }
  // The connection-attempt reports waiting, read on "web-req-1".
  size_t UlpQueueSize() const {
    return client_->secondary_request_thread_->BlockingCall([this] { return client_->ulp_queue_.size(); });
  }

 private:
  ServerRequest* client_;
};

}  // namespace brevanto

#endif  // TESTS_APP_SERVER_REQUEST_TEST_PEER_H_
