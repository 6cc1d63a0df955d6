// The watchdog object, its thread "self-check", the tick and the exit sequence.

#include "app/packetpath/appmonitor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"

namespace brevanto {

std::atomic<AppMonitor*> AppMonitor::pInstance_{nullptr};

void AppMonitor::CreateInstance() {
  if (pInstance_.load()) {
    RTC_LOG(LS_ERROR) << "Trying to create AppMonitor instance when one already exists";
    return;
  }
  RTC_LOG(LS_INFO) << "Creating new AppMonitor instance";
  pInstance_.store(new AppMonitor());
}

void AppMonitor::DeleteInstance() {
  AppMonitor* monitor = pInstance_.load();
  if (!monitor) {
    RTC_LOG(LS_ERROR) << "Trying to delete AppMonitor instance when it doesn't exist";
    return;
  }
  RTC_LOG(LS_INFO) << "Deleting AppMonitor instance";
  delete monitor;
  pInstance_.store(nullptr);
}

AppMonitor::AppMonitor() {
  AppMonitor* none = nullptr;
  // Registers this object only when the slot is empty, so a monitor constructed directly beside a
  // registered one does not displace it. The destructor likewise clears the slot only when it
  // names this object.
  pInstance_.compare_exchange_strong(none, this);
}

AppMonitor::~AppMonitor() {
  AppMonitor* self = this;
  pInstance_.compare_exchange_strong(self, nullptr);
  // The thread goes first: its handlers use every other member.
  ThreadStop();
}

// Must run on the thread that main_thread stands for, since the native id recorded is the
// caller's. The new thread is only created and named here; Start sets it running.
void AppMonitor::Initialize(WebsocketServer* ws_server, rtc::Thread* main_thread) {
  ws_server_ = ws_server;
  main_thread_ = main_thread;
  main_thread_native_id_ = CaptureCurrentThreadId();
  RTC_LOG(LS_INFO) << "AppMonitor captured main-thread native id " << main_thread_native_id_;
  std::unique_ptr<rtc::Thread> previous;
  {
    rtc::CritScope lock(&crit_);
    previous = std::move(thread_);
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->SetName("self-check");
  }
  // Joined outside the lock, which a tick of the previous thread may be waiting for.
  previous.reset();
}

void AppMonitor::Start() {
  rtc::CritScope lock(&crit_);
  if (!thread_) return;
  thread_->Start();
  // Queued ahead of the exit message below, so OnStart resets its state before BeginExit changes
  // it.
  thread_->Post(RTC_FROM_HERE, this, MSG_START);
  // An "exit" that came before there was a thread; a second begin is ignored.
  if (exit_requested_) thread_->Post(RTC_FROM_HERE, this, MSG_BEGIN_EXIT);
}

void AppMonitor::Stop() {
  RTC_LOG(LS_INFO) << "Posting MSG_BEGIN_EXIT to App Monitor thread";
  rtc::CritScope lock(&crit_);
  // Remembered as well as posted, because before Initialize there is no thread to take the
  // message; Start then posts it.
  exit_requested_ = true;
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_BEGIN_EXIT);
}

void AppMonitor::SignalWSExited() {
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_WS_EXITED);
}

void AppMonitor::SignalBrevantoExited() {
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_ENGINE_EXITED);
}

bool AppMonitor::IsShuttingDown() const {
  rtc::CritScope lock(&crit_);
  return shutting_down_;
}

void AppMonitor::SetShuttingDown(bool shutting_down) {
  rtc::CritScope lock(&crit_);
  shutting_down_ = shutting_down;
}

void AppMonitor::ThreadStop() {
  std::unique_ptr<rtc::Thread> thread;
  {
    rtc::CritScope lock(&crit_);
    // Taking the pointer out makes later posts and a second ThreadStop find null and do nothing.
    thread = std::move(thread_);
  }
  // Joined outside the lock, which a tick may be waiting for.
  if (thread) thread->Stop();
}

// Runs on the "self-check" thread, so the waiting flags and the exit start time, used only by
// these handlers, need no lock. The lock guards what other threads touch too: the thread pointer,
// the shutdown flag and the exit request.
void AppMonitor::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_BEGIN_EXIT:
      BeginExit();
      break;
    case MSG_ENGINE_EXITED:
      waiting_for_brevanto_ = false;
      Run();
      break;
    case MSG_WS_EXITED:
      OnWSExited();
      break;
    case MSG_START:
      OnStart();
      break;
    case MSG_RUN:
      Run();
      break;
    default:
      RTC_LOG(LS_ERROR) << "AppMonitor received unknown message id " << msg->message_id;
      break;
  }
}

void AppMonitor::Run() {
  const int64_t now_wall = ClockTime64();
  if (!IsShuttingDown()) {
    const int64_t now = ProcessTime64();
    const int64_t diff = now - now_wall;
    const int64_t diff_diff = diff - last_clock_diff_;
    // Both clocks normally advance together, so their difference stays put unless the wall clock
    // is set. With a last difference of -995000, a process time of 6000 and a wall time of 1061000
    // give -1055000, a jump of 60000 to hold against the limit. A last difference of 0 means there
    // is no earlier reading.
    if (last_clock_diff_ != 0 && std::llabs(diff_diff) >= kClockJumpMs) {
      RTC_LOG(LS_INFO) << "Clock adjusted, Process: " << now << ", Clock: " << now_wall << ", diff = " << diff
                       << ", lastDiff = " << last_clock_diff_ << ", diffDiff = " << diff_diff
                       << ", abs = " << std::llabs(diff_diff);
    }
    last_clock_diff_ = diff;
    CheckProbe(now);
    Rearm();
    return;
  }

  // SetShuttingDown(true) can lead here without BeginExit; the time is then counted from this
  // tick.
  if (exit_start_ms_ == 0) exit_start_ms_ = now_wall;
  // Both partners must have reported before the clean finish. As an example of the unsigned test,
  // a start of 10000 and a clock of 9000 give -1000, which wraps to a huge number and ends the
  // wait.
  if (waiting_for_brevanto_ || waiting_for_ws_) {
    // Compared unsigned: a wall clock set back during the exit counts as timed out.
    if (static_cast<uint64_t>(now_wall - exit_start_ms_) <= static_cast<uint64_t>(kExitTimeoutMs)) {
      Rearm();
      return;
    }
    RTC_LOG(LS_ERROR) << "Timed out waiting for everything to exit (waiting_for_brevanto="
                      << (waiting_for_brevanto_ ? 1 : 0) << ", waiting_for_ws=" << (waiting_for_ws_ ? 1 : 0) << ")";
    FinishExit(true);
    return;
  }
  FinishExit(false);
}

// Each post is delayed and fires once, so Run must call this again to keep ticking. Once the
// thread pointer is gone, the chain ends here.
void AppMonitor::Rearm() {
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->PostDelayed(RTC_FROM_HERE, shutting_down_ ? kExitTickMs : kTickMs, this, MSG_RUN);
}

void AppMonitor::OnStart() {
  RTC_LOG(LS_INFO) << "AppMonitor started";
  // An exit asked for before the start has begun already: its state and ticks stay.
  if (IsShuttingDown()) return;
  SetShuttingDown(false);
  waiting_for_ws_ = false;
  waiting_for_brevanto_ = false;
  last_clock_diff_ = 0;
  exit_start_ms_ = 0;
  probe_post_ms_.store(0);
  probe_outstanding_.store(false);
  probe_latency_ms_.store(-1);
  report_taken_ = false;
  starvation_logged_ = false;
  last_report_ms_ = 0;
  tasks_at_post_ = 0;
  dispatch_ms_at_post_ = 0;
  post_cpu_ = ThreadCpuStats();
  cpu_samples_.clear();
  probe_outcomes_.clear();
  // Taken only now, for the thread pointer; SetShuttingDown above takes the lock itself.
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->Post(RTC_FROM_HERE, this, MSG_RUN);
}

void AppMonitor::BeginExit() {
  {
    rtc::CritScope lock(&crit_);
    // Test and set share one lock scope, so a repeated exit message changes nothing and cannot
    // restart the timeout.
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  RTC_LOG(LS_INFO) << "Beginning exit process...";
  // The engine's answer arrives as a message to this same thread, so it cannot be handled before
  // this function returns. The flag is set even with no engine to post to; the wait then lasts
  // until SignalBrevantoExited or the timeout.
  waiting_for_brevanto_ = true;
  rtc::MessageHandler* engine = Engine();
  if (engine && main_thread_) main_thread_->Post(RTC_FROM_HERE, engine, MSG_EXIT);
  waiting_for_ws_ = ws_server_ != nullptr;
  if (ws_server_) ws_server_->Stop();
  exit_start_ms_ = ClockTime64();
  Rearm();
}

void AppMonitor::OnWSExited() {
  if (!ws_server_) {
    waiting_for_ws_ = false;
    return;
  }
  const bool expected = waiting_for_ws_;
  waiting_for_ws_ = false;
  // Forgotten so that neither BeginExit nor FinishExit uses a server that has ended. In an
  // expected exit the next tick notices the cleared flag; otherwise Stop starts the exit, which
  // then waits for the engine alone.
  ws_server_ = nullptr;
  if (!expected) {
    RTC_LOG(LS_ERROR) << "websocket server exited unexpectedly";
    Stop();
  }
}

void AppMonitor::FinishExit(bool timed_out) {
  RTC_LOG(LS_INFO) << "App Monitor thread exiting";
  {
    rtc::CritScope lock(&crit_);
    if (thread_) {
      // Quit only ends the message loop after the current handler returns, so the rest of this
      // function still runs.
      thread_->Quit();
      // The other tick chains must not finish the exit a second time.
      thread_->Clear(this);
    }
  }
  if (timed_out) {
    RTC_LOG(LS_INFO) << "Exit timeout";
    // Needed first because _exit runs no exit handlers or destructors and leaves stdio buffers
    // unwritten.
    FlushLogs();
    _exit(0);
  }
  RTC_LOG(LS_INFO) << "Telling websocket threads to stop";
  // After a wait begun by BeginExit this is already null, as OnWSExited cleared it.
  if (ws_server_) {
    if (rtc::Thread* ws_thread = ws_server_->WebsockThread()) ws_thread->Stop();
  }
  RTC_LOG(LS_INFO) << "Telling main thread to stop";
  rtc::MessageHandler* engine = Engine();
  if (engine && main_thread_) {
    // Drops the engine's pending messages before the cleanup is posted; the other way round would
    // remove the cleanup too.
    main_thread_->Clear(engine);
    main_thread_->Post(RTC_FROM_HERE, engine, MSG_CLEANUP_THREAD);
  }
}

// The test engine takes precedence. The result is looked up afresh on each call and may be null,
// which both callers check.
rtc::MessageHandler* AppMonitor::Engine() const {
  if (engine_for_testing_) return engine_for_testing_;
  return Brevanto::pInstance_.load();
}

void AppMonitor::FlushLogs() {
  std::clog.flush();
  std::cerr.flush();
  std::cout.flush();
  std::fflush(nullptr);
}

}  // namespace brevanto
