#ifndef APP_API_WS_MESSAGE_QUEUE_H_
#define APP_API_WS_MESSAGE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace brevanto {

// One queued event, shared by every client queue that holds it.
struct MessageElement {
  std::string text;
  // A writer has written part of the text and will continue; such a front message is not
  // trimmed by size.
  bool partly_sent = false;
  // Enqueue time (engine monotonic ms); refreshed when a part is written.
  int64_t time = 0;
};

// The events waiting to be written to the local API's clients: one queue per client, all
// fed at once by push_message. A message older than kMaxAgeMs is never handed out and a
// full queue drops its oldest message, so a slow client costs bounded memory.
// Not thread-safe: the event protocol calls it under its queue lock.
class WsMessageQueue {
 public:
  using Queue = std::deque<std::shared_ptr<MessageElement>>;

  static constexpr int64_t kMaxAgeMs = 3000;

  WsMessageQueue(size_t max_queues, size_t max_messages);
  WsMessageQueue(const WsMessageQueue&) = delete;
  WsMessageQueue& operator=(const WsMessageQueue&) = delete;

  // A new empty queue, or 0 when max_queues exist.
  uint8_t register_queue();
  void deregister_queue(uint8_t id);

  // Appends the text to every queue; dropped when there is none.
  void push_message(const std::string& text);

  // The front message after dropping expired ones, or nullptr.
  std::shared_ptr<MessageElement> get_message(uint8_t id);
  // Marks the front message partly sent and restarts its age.
  void keep_message(uint8_t id);
  void pop_message(uint8_t id);

  size_t size(uint8_t id) const;
  bool empty(uint8_t id) const;

  size_t num_queues() const { return queues_.size(); }
  size_t max_queues() const { return max_queues_; }

 private:
  Queue* Find(uint8_t id);
  const Queue* Find(uint8_t id) const;

  std::unordered_map<uint8_t, Queue> queues_;
  const size_t max_queues_;
  const size_t max_messages_;
  uint8_t next_id_ = 0;
};

}  // namespace brevanto

#endif  // APP_API_WS_MESSAGE_QUEUE_H_
