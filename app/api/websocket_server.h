#ifndef APP_API_WEBSOCKET_SERVER_H_
#define APP_API_WEBSOCKET_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc_base/critical_section.h"
#include "rtc_base/thread.h"

struct lws_context;

namespace brevanto {

// The engine's local control API server: one libwebsockets context listening on the
// loopback address and port the engine gives it, serving the user-interface files
// (WebsocketHTTPProtocol, "http-only") and the command and event protocol
// (WebsocketEventProtocol, "event-protocol") on the same port. All library work happens
// on the service thread "ws-srv"; Start, Stop, CancelService, Reinit and setApiProtection
// may be called from any engine thread. Client state lives in the protocol classes.
//
// Lock order: this server's lock, then the event protocol's locks.
class WebsocketServer {
 public:
  // Consecutive failed context creations after which the server gives up.
  static constexpr int kMaxContextFailures = 10;
  static constexpr int kContextRetryDelayMs = 500;

  // `port` -1: the loop never services the context. A non-empty `socket_path` creates the
  // context without a listening socket. With `notify_watchdog` the watchdog is told when
  // the service loop ends.
  WebsocketServer(const std::string& listen_address, int port, const std::string& resource_path,
                  const std::string& socket_path, bool notify_watchdog);
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  // Told once, on the service thread: true when the first context exists (the port is
  // bound and listening), or false with the reason when the server gives up creating one.
  using ListenOutcome = std::function<void(bool listening, const std::string& error)>;
  // Set before Start.
  void SetListenOutcome(ListenOutcome outcome);

  // Starts the service thread. Called once.
  void Start();
  // Asks the service loop to end; returns at once.
  void Stop();
  // Wakes the service loop.
  void CancelService();
  // Destroys and recreates the context on the loop's next turn: every client is
  // disconnected and its queue discarded.
  void Reinit();
  // Switches the Host and Origin checks of both protocols.
  void setApiProtection(bool enabled);

  // Sees every line the library logs; false when the line is not to be logged. An accept
  // that failed for want of descriptors or memory makes the service loop back off before it
  // tries again, and is reported at most once per ApiConnectionLimits::kRefusalLogIntervalMs
  // with a count, since the library would report it on every try. Any thread.
  static bool FilterLibraryLog(const std::string& line);
  static constexpr int kAcceptBackoffMs = 250;

  // The service thread "ws-srv", or nullptr before Start.
  rtc::Thread* WebsockThread() const;

  // The port the listening socket is bound to (the kernel's choice when the server was
  // given port 0), or -1 while there is none.
  int BoundPort() const;

 private:
  void run();
  void AttemptToCreateContext();
  int CreateContext();
  bool StopRequested() const;
  bool ReinitRequested() const;
  // Waits on the service thread without servicing, until `until` on the engine clock or
  // until Stop is called.
  void WaitOnServiceThreadUntil(int64_t until);
  void WakeServiceThread();

  const std::string listen_address_;
  const int port_;
  mutable rtc::RecursiveCriticalSection crit_;
  const std::string resource_path_;
  const std::string socket_path_;
  std::unique_ptr<rtc::Thread> thread_;  // guarded by crit_
  struct lws_context* context_ = nullptr;  // guarded by crit_
  int failure_count_ = 0;                  // service thread only
  bool stop_ = false;                      // guarded by crit_
  bool reinit_ = false;                    // guarded by crit_
  const bool notify_watchdog_;
  bool api_protection_ = true;  // guarded by crit_
  ListenOutcome listen_outcome_;  // service thread once started; taken when told
  std::string bind_error_;        // service thread: why the last context creation failed
};

}  // namespace brevanto

#endif  // APP_API_WEBSOCKET_SERVER_H_
