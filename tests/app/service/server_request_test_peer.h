#ifndef TESTS_APP_SERVICE_SERVER_REQUEST_TEST_PEER_H_
#define TESTS_APP_SERVICE_SERVER_REQUEST_TEST_PEER_H_

// Reaches the service client's threads and state for its tests, and holds a request thread
// so that what is posted to it can be taken from its queue.

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "urlfetcher/ip_bank.h"

namespace brevanto {

class ServerRequestTestPeer {
 public:
  explicit ServerRequestTestPeer(ServerRequest* client) : client_(client) {}
  rtc::Thread* Thread0() const { return client_->request_thread_.get(); }
  rtc::Thread* Thread1() const { return client_->secondary_request_thread_.get(); }
  // "captiveRequest"; read it on "main", where it is made and removed.
  rtc::Thread* CaptiveThread() const { return client_->captive_thread_.get(); }
  // Makes "captiveRequest" ahead of a check (on "main").
  void CreateCaptiveThread() { client_->CreateRequestThread(client_->captive_thread_, "captiveRequest"); }
  // The captive check's choice of networks, given the tunnel's connections (on "main").
  void CheckForCaptivePortalAmong(const Json::Value& tunnel_connections, const std::string& network_name) {
    client_->CheckForCaptivePortalAmong(tunnel_connections, network_name);
  }
  IPBank* Bank() const { return client_->ip_bank_.get(); }
  // Shortens the feature-flag lookup's connect limit (seconds).
  void SetFeatureFlagsConnectTimeout(int64_t seconds) { client_->feature_flags_connect_timeout_s_ = seconds; }
  // The connection-attempt reports waiting, read on "web-req-1".
  size_t UlpQueueSize() const {
    return client_->secondary_request_thread_->BlockingCall([this] { return client_->ulp_queue_.size(); });
  }

 private:
  ServerRequest* client_;
};

// Keeps a thread busy until released (or 20 s passed), so that what is posted meanwhile
// stays in its queue.
class HeldThread {
 public:
  explicit HeldThread(rtc::Thread* thread) {
    if (!thread) return;
    std::shared_future<void> released = release_.get_future().share();
    thread->PostTask([released] { released.wait_for(std::chrono::seconds(20)); });
  }
  ~HeldThread() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// A message taken out of a queue, with its record.
struct Taken {
  uint32_t id = 0;
  std::unique_ptr<rtc::MessageData> record;
};

// The messages of `handler` pending on `thread`, start markers and connection resets left out.
inline std::vector<Taken> Take(rtc::Thread* thread, rtc::MessageHandler* handler) {
  std::vector<Taken> taken;
  if (!thread) return taken;
  rtc::MessageList removed;
  thread->Clear(handler, rtc::MQID_ANY, &removed);
  for (rtc::Message& msg : removed) {
    std::unique_ptr<rtc::MessageData> record(msg.pdata);
    if (msg.message_id == SR_THREAD_CREATED || msg.message_id == SR_RESET_CONNECTION_HANDLES) continue;
    taken.push_back({msg.message_id, std::move(record)});
  }
  return taken;
}

}  // namespace brevanto

#endif  // TESTS_APP_SERVICE_SERVER_REQUEST_TEST_PEER_H_
