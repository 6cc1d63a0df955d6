#include "rtc_base/async_packet_socket.h"

#include <algorithm>
#include <utility>

namespace rtc {

AsyncPacketSocket::AsyncPacketSocket() : alive_(std::make_shared<bool>(true)) {}

AsyncPacketSocket::~AsyncPacketSocket() { *alive_ = false; }

void AsyncPacketSocket::SubscribeCloseEvent(const void* tag, std::function<void(AsyncPacketSocket*, int)> callback) {
  close_subscriptions_.push_back({tag, std::move(callback)});
}

void AsyncPacketSocket::UnsubscribeCloseEvent(const void* tag) {
  close_subscriptions_.erase(std::remove_if(close_subscriptions_.begin(), close_subscriptions_.end(),
                                            [tag](const CloseSubscription& s) { return s.tag == tag; }),
                             close_subscriptions_.end());
}

void AsyncPacketSocket::NotifyClosed(int error) {
  // A callback may unsubscribe itself or others, or delete the socket: run a snapshot, skip
  // subscriptions removed meanwhile, and stop once the socket is gone.
  std::shared_ptr<bool> alive = alive_;
  std::vector<CloseSubscription> subscriptions = close_subscriptions_;
  for (CloseSubscription& s : subscriptions) {
    if (!*alive) return;
    const bool subscribed = std::any_of(close_subscriptions_.begin(), close_subscriptions_.end(),
                                        [&s](const CloseSubscription& c) { return c.tag == s.tag; });
    if (subscribed) s.callback(this, error);
  }
}

}  // namespace rtc
