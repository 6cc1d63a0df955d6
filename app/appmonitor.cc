#include "app/appmonitor.h"

#include "app/api/websocket_server.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"

namespace brevanto {

std::atomic<AppMonitor*> AppMonitor::pInstance_{nullptr};

AppMonitor::AppMonitor() { pInstance_.store(this); }

AppMonitor::~AppMonitor() {
  AppMonitor* self = this;
  pInstance_.compare_exchange_strong(self, nullptr);
  ThreadStop();
}

void AppMonitor::Initialize(WebsocketServer* ws_server, rtc::Thread* main_thread) {
  rtc::CritScope lock(&crit_);
  ws_server_ = ws_server;
  main_thread_ = main_thread;
  if (thread_) return;
  thread_ = rtc::Thread::Create();
  thread_->SetName("self-check", this);
  thread_->Start();
}

void AppMonitor::ThreadStop() {
  std::unique_ptr<rtc::Thread> thread;
  {
    rtc::CritScope lock(&crit_);
    thread = std::move(thread_);
  }
  // Joined outside the lock: the thread's handlers take it.
  if (thread) {
    thread->Clear(this);
    thread->Stop();
  }
}

bool AppMonitor::IsShuttingDown() const {
  rtc::CritScope lock(&crit_);
  return shutting_down_;
}

void AppMonitor::Stop() {
  RTC_LOG(LS_INFO) << "Posting MSG_BEGIN_EXIT to App Monitor thread";
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_BEGIN_EXIT);
}

void AppMonitor::SignalWSExited() {
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_WS_EXITED);
}

void AppMonitor::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_BEGIN_EXIT:
      BeginExit();
      break;
    case MSG_WS_EXITED:
      OnWSExited();
      break;
    default:
      break;
  }
}

void AppMonitor::BeginExit() {
  RTC_LOG(LS_INFO) << "Beginning exit process...";
  rtc::CritScope lock(&crit_);
  shutting_down_ = true;
  if (ws_server_) {
    ws_exit_expected_ = true;
    ws_server_->Stop();
  }
}

void AppMonitor::OnWSExited() {
  bool unexpected = false;
  {
    rtc::CritScope lock(&crit_);
    if (!ws_server_) return;
    if (ws_exit_expected_) {
      ws_server_ = nullptr;
    } else {
      unexpected = true;
    }
  }
  if (unexpected) {
    RTC_LOG(LS_ERROR) << "websocket server exited unexpectedly";
    BeginExit();
  }
}

}  // namespace brevanto
