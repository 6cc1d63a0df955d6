// The tunnel host: the Linux stand-in for the packet-tunnel extension. For now it only
// runs a message loop until it is told to stop; the engine is started here once it exists.

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace {

rtc::Thread* g_main_thread = nullptr;

void OnStopSignal(int) {
  if (g_main_thread) g_main_thread->Quit();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s\nRuns until interrupted (Ctrl-C).\n", argv[0]);
      return 0;
    }
  }
  rtc::LogMessage::ConfigureLogging("tstamp thread info");
  rtc::AutoThread main_thread;
  main_thread.SetName("host");
  g_main_thread = &main_thread;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  RTC_LOG(LS_INFO) << "Tunnel host started; press Ctrl-C to stop";
  main_thread.ProcessMessages(rtc::Thread::kForever);
  RTC_LOG(LS_INFO) << "Tunnel host stopped";
  return 0;
}
