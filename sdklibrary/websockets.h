#ifndef SDKLIBRARY_WEBSOCKETS_H_
#define SDKLIBRARY_WEBSOCKETS_H_

#include <json/value.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace easywsclient {
class WebSocket;
}

namespace brevantosdk {

inline constexpr int64_t kDefaultRequestTimeoutMs = 5000;

// What a registration's callback answers for one delivery. A plain bool converts to it: true
// finishes the registration, and either answer counts the event as answered.
struct Delivery {
  Delivery(bool finished) : finished(finished) {}  // NOLINT(google-explicit-constructor)
  // The event did not concern the registration: it stays, and its time-out keeps running.
  static Delivery Declined() {
    Delivery delivery(false);
    delivery.answered = false;
    return delivery;
  }

  bool finished;         // the registration is done and is removed
  bool answered = true;  // false: declined; the link goes on timing the registration
};

// Called on the link's reader thread for every event delivered to a registration (and for the
// link's own "sdk_error").
using EventCallback = std::function<Delivery(const std::string& event, const std::string& raw,
                                             const Json::Value& message)>;

// What a call sends and which events it waits for. Built on the caller's stack and copied
// into the link by getResult.
struct EventDescription {
  std::vector<Json::Value> awaitedEvents;     // {"event": name, "members": [filter objects]}
  std::vector<std::string> subscribedEvents;  // delivered by name alone
  std::vector<std::string> requests;          // request texts, sent in order
  EventCallback callback;
  // ms of getTimeMillis, set by getResult; 0: not timing. Cleared by the first delivery that
  // the callback answered; a declined delivery leaves it running.
  int64_t startTime = 0;
  int64_t timeout = kDefaultRequestTimeoutMs;  // ms; 0: never times out
  bool rawTextOnly = false;  // the callback reads the raw text; the message is not parsed for it
};

// The client library's one connection to the engine's local control API. A reader thread keeps
// a WebSocket connected (reconnecting every 250 ms while the engine is away), sends the queued
// request texts, hands every event to the registrations that wait for it and ends those that
// wait too long, or at once when a connection attempt is refused, with a synthetic "sdk_error"
// event. Callers never touch the socket.
// Thread-safe. Callbacks run with the registration lock held (a recursive lock, so they may
// register and remove); the send-queue lock is only ever taken after it.
class WebsocketImpl {
 public:
  friend struct WebsocketImplTestPeer;  // tests read the registrations

  static constexpr char kOrigin[] = "easywsclient://";
  static constexpr char kClientTag[] = "brevanto_sdk";
  static constexpr char kErrorEvent[] = "sdk_error";
  // Longest wait for one connection attempt (connect and handshake).
  static constexpr int kConnectTimeoutMs = 1000;

  WebsocketImpl(const char* host, uint16_t port);
  // Stops and joins the reader thread (which first sends what is still queued while the
  // socket is open) and drops every registration without calling it.
  ~WebsocketImpl();
  WebsocketImpl(const WebsocketImpl&) = delete;
  WebsocketImpl& operator=(const WebsocketImpl&) = delete;

  // Fire and forget: queues the request text; no reply is awaited.
  void sendRequest(const std::string& name, const Json::Value& payload);
  void sendRequest(const std::string& name);

  // Fill a description; nothing is sent before getResult registers it.
  void sendRequest(EventDescription& description, const std::string& name,
                   const Json::Value& payload);
  void sendRequest(EventDescription& description, const std::string& name);
  void waitForEvent(EventDescription& description, const std::string& name);
  // An event of that name whose payload holds every member of `filter`, with an equal value
  // unless the filter's value is null.
  void waitForEventWithMember(EventDescription& description, const std::string& name,
                              const Json::Value& filter);
  void subscribeToEvent(EventDescription& description, const std::string& name);

  // Registers the description with `callback` and queues its request texts; returns the
  // registration id (never reused within the process). Reports no failure: requests made
  // while the engine is unreachable wait for a connection, and their registration times out.
  uint64_t getResult(EventDescription& description, EventCallback callback);
  // Removes a registration; waits for a delivery to it that is under way, and none follows.
  // An unknown id is ignored.
  void removeCallback(uint64_t id);

  // True when a socket to the engine exists and is not closed.
  bool isConnected() const { return connected_.load(); }

  // True on the reader thread of any link, where a caller must not wait for a reply.
  static bool isInReaderThread();

  // ["name",payload,"brevanto_sdk"] and a line feed, compact; a null payload is written null.
  static std::string requestToString(const std::string& name, const Json::Value& payload);

 private:
  static void* readerRunnerEntry(void* self);
  void readerRunner();
  // Sleeps up to `ms`, ending early when the link is being destroyed.
  void pause(int ms);
  void sendQueued(easywsclient::WebSocket& socket);
  void handle_message(const std::string& message);
  // Ends the registrations whose time-out has passed, or every timed one when the engine
  // `refused` the connection, with an "sdk_error" event.
  void sweepTimeouts(int64_t now, bool refused = false);
  // Runs one registration's callback (an exception it throws counts as a declined delivery),
  // stops its timing unless the callback declined, and ORs its answer into `finished`; false
  // when the registration is gone.
  bool deliver(uint64_t id, const std::string& event, const std::string& raw,
               const Json::Value& message, bool* finished);

  static std::atomic<uint64_t> nextEventId;

  const std::string host_;
  const uint16_t port_;
  std::unique_ptr<easywsclient::WebSocket> socket_;  // reader thread only
  std::atomic<bool> connected_{false};

  std::mutex run_mutex_;
  std::condition_variable run_condition_;
  bool running_ = true;  // guarded by run_mutex_
  pthread_t reader_{};
  bool reader_started_ = false;

  std::recursive_mutex pending_mutex_;
  std::map<uint64_t, EventDescription> pendingRequests;  // guarded by pending_mutex_

  std::mutex queue_mutex_;
  std::deque<std::string> sendQueue;  // guarded by queue_mutex_
};

// Parses `text` into `out` (comments dropped). On failure writes the parser's messages to
// standard error and returns false; never throws.
bool parseJson(Json::Value& out, const std::string& text);

}  // namespace brevantosdk

#endif  // SDKLIBRARY_WEBSOCKETS_H_
