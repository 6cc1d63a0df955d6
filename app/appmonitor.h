#ifndef APP_APPMONITOR_H_
#define APP_APPMONITOR_H_

#include <atomic>
#include <memory>

#include "rtc_base/critical_section.h"
#include "rtc_base/thread.h"

namespace brevanto {

class WebsocketServer;

// The engine's watchdog: it drives the orderly exit, which begins when the "exit" command
// calls Stop or when the local API server's thread ends without being asked to. Its own
// thread is "self-check"; Stop, SignalWSExited and IsShuttingDown may be called from any
// thread.
class AppMonitor : public rtc::MessageHandler {
 public:
  // The one watchdog of the process, or nullptr. The local API sends no events without it.
  static std::atomic<AppMonitor*> pInstance_;

  AppMonitor();
  ~AppMonitor() override;

  // Keeps the API server (which it stops at exit) and the engine's main thread, and starts
  // the watchdog thread.
  void Initialize(WebsocketServer* ws_server, rtc::Thread* main_thread);
  // Stops the watchdog thread.
  void ThreadStop();

  // True once the exit sequence has begun.
  bool IsShuttingDown() const;
  // Begins the exit on the watchdog thread and returns at once.
  void Stop();
  // The API server's service loop has ended.
  void SignalWSExited();

  void OnMessage(rtc::Message* msg) override;

 private:
  enum : uint32_t {
    MSG_BEGIN_EXIT = 1,
    MSG_WS_EXITED = 2,
  };

  void BeginExit();
  void OnWSExited();

  mutable rtc::RecursiveCriticalSection crit_;
  std::unique_ptr<rtc::Thread> thread_;  // guarded by crit_
  WebsocketServer* ws_server_ = nullptr;  // guarded by crit_
  rtc::Thread* main_thread_ = nullptr;    // guarded by crit_
  bool shutting_down_ = false;            // guarded by crit_
  bool ws_exit_expected_ = false;         // guarded by crit_
};

}  // namespace brevanto

#endif  // APP_APPMONITOR_H_
