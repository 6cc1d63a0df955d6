#include "app/api/ws_message_queue.h"

#include <algorithm>
#include <utility>

#include "rtc_base/time_utils.h"

namespace brevanto {

namespace {

// Id 0 never names a queue, so at most 254 of the 255 other ids are handed out and a
// free one always exists.
constexpr size_t kMaxQueueLimit = 254;

void RemoveExpiredMessages(WsMessageQueue::Queue& queue, int64_t now) {
  while (!queue.empty() && now - queue.front()->time > WsMessageQueue::kMaxAgeMs) queue.pop_front();
}

}  // namespace

WsMessageQueue::WsMessageQueue(size_t max_queues, size_t max_messages)
    : max_queues_(std::min(max_queues, kMaxQueueLimit)), max_messages_(max_messages) {}

uint8_t WsMessageQueue::register_queue() {
  if (queues_.size() >= max_queues_) return 0;
  uint8_t id = next_id_;
  while (true) {
    if (id == 0) id = 1;
    if (queues_.find(id) == queues_.end()) break;
    ++id;
  }
  queues_.emplace(id, Queue());
  next_id_ = static_cast<uint8_t>(id + 1);
  return id;
}

void WsMessageQueue::deregister_queue(uint8_t id) {
  if (id != 0) queues_.erase(id);
}

void WsMessageQueue::push_message(const std::string& text) {
  if (queues_.empty()) return;
  const int64_t now = rtc::TimeMillis();
  auto element = std::make_shared<MessageElement>();
  element->text = text;
  element->time = now;
  for (auto& [id, queue] : queues_) {
    RemoveExpiredMessages(queue, now);
    while (queue.size() >= max_messages_ && !queue.empty() && !queue.front()->partly_sent) {
      queue.pop_front();
    }
    queue.push_back(element);
  }
}

std::shared_ptr<MessageElement> WsMessageQueue::get_message(uint8_t id) {
  Queue* queue = Find(id);
  if (!queue) return nullptr;
  RemoveExpiredMessages(*queue, rtc::TimeMillis());
  return queue->empty() ? nullptr : queue->front();
}

void WsMessageQueue::keep_message(uint8_t id) {
  Queue* queue = Find(id);
  if (!queue || queue->empty()) return;
  queue->front()->partly_sent = true;
  queue->front()->time = rtc::TimeMillis();
}

void WsMessageQueue::pop_message(uint8_t id) {
  Queue* queue = Find(id);
  if (queue && !queue->empty()) queue->pop_front();
}

size_t WsMessageQueue::size(uint8_t id) const {
  const Queue* queue = Find(id);
  return queue ? queue->size() : 0;
}

bool WsMessageQueue::empty(uint8_t id) const { return size(id) == 0; }

WsMessageQueue::Queue* WsMessageQueue::Find(uint8_t id) {
  return const_cast<Queue*>(std::as_const(*this).Find(id));
}

const WsMessageQueue::Queue* WsMessageQueue::Find(uint8_t id) const {
  if (id == 0) return nullptr;
  auto it = queues_.find(id);
  return it == queues_.end() ? nullptr : &it->second;
}

}  // namespace brevanto
