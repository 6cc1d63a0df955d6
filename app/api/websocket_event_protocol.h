#ifndef APP_API_WEBSOCKET_EVENT_PROTOCOL_H_
#define APP_API_WEBSOCKET_EVENT_PROTOCOL_H_

#include <libwebsockets.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "rtc_base/critical_section.h"

namespace brevanto {

class WsMessageQueue;

// A command callback: receives the whole command array (element 0 is the name).
struct ws_event_callback {
  std::string name;
  std::function<void(Json::Value)> fn;
};

// A command callback that receives the command as styled JSON text.
struct ws_event_str_callback {
  std::string name;
  std::function<void(const char*)> fn;
};

// The WebSocket side of the local control API (subprotocol "event-protocol"): admits
// connections (loopback Host, allowed Origin; never one whose local user the HTTP side
// refused, LocalUserAdmission), reassembles each inbound message and hands
// it to the command callbacks registered under its name or "*", and writes every outbound
// event to every client through per-client queues. The same delivery and queues serve an
// in-process host without a socket. Process-wide: all members are static.
//
// Threads: `callback` runs on the server thread "ws-srv"; deliverEvent there or on the
// in-process host's thread; sendEvent on any thread.
// Locks, in this order: callback_crit_ (held while command callbacks run), msg_queue_cs_
// (the queue object), callback_guard_ (protection and wake flags).
class WebsocketEventProtocol {
 public:
  // Outbound queue limits.
  static constexpr size_t kMaxClients = 32;
  static constexpr size_t kMaxQueuedEvents = 64;
  // Largest WebSocket frame payload written; longer events are fragmented.
  static constexpr size_t kMaxFramePayload = 65536;
  // Whole messages written per writable callback.
  static constexpr int kMaxMessagesPerPass = 64;
  // Largest inbound command; a client that sends more is disconnected. The largest
  // commands are list uploads (traffic rules, domain lists, the domain watch list as the
  // engine reports it), tens of kilobytes; this leaves room for lists of some 30,000 names.
  static constexpr size_t kMaxCommandBytes = 1024 * 1024;
  // What a command may cost once parsed: nesting and values (every array, object, member
  // name and scalar). A command past either is logged as malformed and dropped.
  static constexpr int kMaxCommandDepth = 64;
  static constexpr size_t kMaxCommandValues = 32768;
  // Bytes of unfinished commands all clients together may hold; the connection whose
  // message would pass it is closed.
  static constexpr size_t kMaxUnfinishedBytes = 4 * kMaxCommandBytes;
  // Commands a connection has handed to the engine that the engine has not handled yet, and
  // those of all connections together. Past either, reading from the connection pauses until
  // the engine has caught up, so that the kernel's buffers hold its sender back and no client
  // keeps the engine's thread from its other work.
  static constexpr int kMaxCommandBacklog = 16;
  static constexpr int kMaxCommandsInFlight = 64;

  // Runs `passed` on the engine's thread once the engine has handled everything it was handed
  // before, or when the engine drops it; never before. Set by the engine with its commands;
  // without it commands are never held back.
  using CommandFence = std::function<void(std::function<void()> passed)>;

  // The library callback of the protocol: 0 to go on, -1 to refuse or close.
  static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

  // Adds a callback for `name` ("*": every command). Callbacks run in registration order.
  static void registerCallback(const std::string& name, std::function<void(Json::Value)> fn);
  static void registerStrCallback(const std::string& name, std::function<void(const char*)> fn);
  static void setCommandFence(CommandFence fence);
  // Runs `passed` as the command fence does, after every command handed over so far; false,
  // and `passed` is dropped, when no fence is set.
  static bool afterCommandsHandled(std::function<void()> passed);
  // Removes the callbacks and the command fence.
  static void clearCallbacks();
  // Calls the first callback registered under exactly `name` ("*" does not match), or else
  // the first string callback. False when there is none.
  static bool triggerCallback(const std::string& name, const Json::Value& value);

  // Parses one complete inbound message and hands it to the matching callbacks.
  static void deliverEvent(const std::string& text);
  // True once the local API's server has set up the queue that deliverEvent feeds.
  static bool hasMessageQueue();
  // Queues one event text for every client: 0, or -1 when refused (no watchdog, shutting
  // down, or no queue object).
  static int sendEvent(const std::string& text);

  static void setContext(struct lws_context* context);
  static void setProtocol(const struct lws_protocols* protocol);

  static void setApiProtection(bool enabled);
  static bool isApiProtectionEnabled();

  // Creates (initialize) or destroys (cleanup) the queue object.
  static void initialize();
  static void cleanup();

  // The in-process host's client queue.
  static uint8_t setupQueue();
  static void cleanupQueue(uint8_t id);
  // The oldest unexpired event of that queue, removed; empty when there is none.
  static std::string popEvent(uint8_t id);

  // The service loop's side of the wake-up handshake (under callback_guard_):
  // true when events wait to be written; the write request is then taken.
  static bool takeWriteRequest();
  // After a service step: the next event must wake the loop again, unless one already
  // arrived meanwhile.
  static void markPassDone();
  // Forgets a pending write request and lets the next event wake the loop.
  static void resetWakeFlags();

 private:
  class Connection;

  static int Admit(struct lws* wsi, enum lws_callback_reasons reason);
  static int WritePass(struct lws* wsi, Connection* connection);
  static int Receive(struct lws* wsi, Connection* connection, const void* in, size_t len);
  // Delivers a complete command of the connection and counts it until the engine has handled
  // it; pauses reading from the connection while too many are waiting.
  static void HandOver(struct lws* wsi, Connection* connection, const std::string& text);
  // Reading goes on for the paused connections whose commands the engine has caught up with.
  static void ResumeDrained();
  // Wakes the service loop when a connection waits for the engine.
  static void WakeForPaused();

  static rtc::RecursiveCriticalSection msg_queue_cs_;
  static std::unique_ptr<WsMessageQueue> msg_queue_;  // guarded by msg_queue_cs_

  static rtc::RecursiveCriticalSection callback_guard_;
  static bool api_protection_enabled_;  // guarded by callback_guard_
  static bool doCallback_;              // guarded by callback_guard_
  static bool previousDone_;            // guarded by callback_guard_

  static std::atomic<bool> have_context_;
  static struct lws_context* context_;  // written under callback_guard_
  static std::atomic<bool> have_protocol_;
};

}  // namespace brevanto

#endif  // APP_API_WEBSOCKET_EVENT_PROTOCOL_H_
