// brevanto_test_app: runs the engine's speed and streaming tests in a process of its own, for
// tests of the bridge over a socket (the tunnel host runs them itself: do not run both). It
// connects to the engine's local API as a client, answers "start_ext_speed_test",
// "start_ext_stream_test" and "cancel_ext_speed_test" with the bridge's own calls, and sends
// the results back over the same connection. The test's traffic goes wherever this process's
// routes send it, like any application's.

#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/hostbridge/host_bridge.h"
#include "rtc_base/logging.h"
#include "sdklibrary/websockets.h"
#include "speedtest/external_speedtest_handler.h"

namespace {

constexpr char kStartSpeedTest[] = "start_ext_speed_test";
constexpr char kStartStreamTest[] = "start_ext_stream_test";
constexpr char kCancelTest[] = "cancel_ext_speed_test";

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: brevanto_test_app [--port N] [--max-seconds N] [--server ADDRESS] [--log LEVEL]\n"
               "  Answers the engine's external speed-test events on the local API at 127.0.0.1:N\n"
               "  (default 9330) until SIGINT or SIGTERM, or N seconds (default 3600).\n"
               "  --server replaces the tests' iperf3 server address (default the tunnel gateway).\n"
               "  --log writes the log to stderr from LEVEL on (verbose, info, warning, error).\n");
}

// Runs the bridge calls off the link's reader thread: a stop joins the test thread, whose
// result is sent through the link.
class BridgeWorker {
 public:
  BridgeWorker() : thread_([this] { Run(); }) {}
  ~BridgeWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 9330;
  long max_seconds = 3600;
  std::string server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--max-seconds" && has_value) {
      max_seconds = std::atol(argv[++i]);
    } else if (arg == "--server" && has_value) {
      server = argv[++i];
    } else if (arg == "--log" && has_value) {
      rtc::LogMessage::ConfigureLogging(argv[++i]);
    } else {
      std::fprintf(stderr, "brevanto_test_app: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (port <= 0 || port > 65535 || max_seconds <= 0) {
    std::fprintf(stderr, "brevanto_test_app: --port must be 1..65535 and --max-seconds positive\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (server.empty()) {
    brevanto::InstallExternalSpeedtestHandler();
  } else {
    brevanto::InstallExternalSpeedtestHandler([server](brevanto::Speedtest& runner) { runner.SetServerIp(server); });
  }
  {
    brevantosdk::WebsocketImpl link("127.0.0.1", static_cast<uint16_t>(port));
    // The handler's text is ["report_ext_speedtest_result", payload]: sent as that command.
    brevanto::registerMessageSendFunction([&link](const char* text) {
      Json::Value message;
      Json::Reader reader;
      if (!text || !reader.parse(text, message) || !message.isArray() || !message[0].isString()) return;
      link.sendRequest(message[0].asString(), message.get(1, Json::Value()));
    });
    BridgeWorker worker;
    brevantosdk::EventDescription events;
    events.timeout = 0;
    link.subscribeToEvent(events, kStartSpeedTest);
    link.subscribeToEvent(events, kStartStreamTest);
    link.subscribeToEvent(events, kCancelTest);
    link.getResult(events, [&worker](const std::string& event, const std::string&, const Json::Value& message) {
      const Json::Value payload = message.isArray() ? message.get(1, Json::Value()) : Json::Value();
      const std::string guid =
          payload.isObject() && payload["guid"].isString() ? payload["guid"].asString() : std::string();
      std::printf("brevanto_test_app: %s\n", event.c_str());
      std::fflush(stdout);
      if (event == kCancelTest) {
        worker.Post([] { stopSpeedTestInstance(); });
      } else {
        const bool streaming = event == kStartStreamTest;
        worker.Post([streaming, guid] { runSpeedTestInstance(streaming, guid.c_str()); });
      }
      return brevantosdk::Delivery(false);
    });
    // From here on the events reach the handler; one sent before would have been dropped.
    std::printf("brevanto_test_app: listening\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (!g_stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.Post([] { stopSpeedTestInstance(); });
    // The worker ends (after the stop) before the link goes; then nothing more is sent.
  }
  brevanto::registerMessageSendFunction({});
  return 0;
}

// libiperf 3.12 leaks a few bytes per stream it creates; sanitizer builds of this program
// are told, so that their leak check still covers the rest.
extern "C" const char* __lsan_default_suppressions() { return "leak:iperf_create_streams\n"; }
