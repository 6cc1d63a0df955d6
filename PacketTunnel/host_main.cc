// The tunnel host: the Linux stand-in for the packet-tunnel extension. It opens the tunnel
// device, starts the engine through the engine host with its folders, ports and start options,
// and runs its main loop until the host's stop has run: on SIGINT/SIGTERM, or once the engine
// ended through the local API's "exit" command. It then ends with status 0.

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/host_bridge.h"
#include "app/main.h"
#include "base/secret_encryption.h"
#include "clientsdk/linux_tunnel_provider.h"
#include "clientsdk/tunnel_host.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "rtc_base/logging.h"

namespace {

constexpr uint16_t kDefaultApiPort = 9330;
constexpr uint16_t kHighestPort = 65535;
// How often the loop looks whether the engine has stopped by itself.
constexpr int64_t kStopPollMs = 200;
// The stop reason of a stop the user asked for.
constexpr int kStopReasonUserInitiated = 1;
// Names the key that settings written by old versions were enciphered with, when it is
// not the default one. An environment variable rather than an option, so that the key does
// not show in the process list.
constexpr char kLegacyKeyVariable[] = "BREVANTO_LEGACY_SETTINGS_KEY";

struct Options {
  std::string resource_dir;
  std::string data_dir;
  std::string log_dir;
  std::string group_dir;
  std::string tun_name = brevanto::LinuxTunnelProvider::kDefaultDeviceName;
  uint16_t api_port = kDefaultApiPort;
  bool suppress_startup_connect = false;
  bool ui_started = false;
};

void PrintUsage(FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [options]\n"
               "  --api-port N          local API port on 127.0.0.1 (default %u)\n"
               "  --data-dir DIR        settings and persistent data (default: $XDG_DATA_HOME/brevanto,\n"
               "                        /var/lib/brevanto as root)\n"
               "  --log-dir DIR         log files (default: $XDG_CACHE_HOME/brevanto/logs,\n"
               "                        /var/log/brevanto as root)\n"
               "  --group-dir DIR       folder shared with the client side: its defaults and collected\n"
               "                        logs (default: $XDG_STATE_HOME/brevanto,\n"
               "                        /var/lib/brevanto-group as root)\n"
               "  --resource-dir DIR    user-interface files served over HTTP (default: resources\n"
               "                        beside this program)\n"
               "  --tun-name NAME       the tunnel device, made when missing (default %s); without it\n"
               "                        (no CAP_NET_ADMIN, or the name is busy) the engine runs without a tunnel\n"
               "  --ui-started          the start was asked for by the user interface\n"
               "  --no-startup-connect  do not connect at start, whatever the settings say\n"
               "Environment: %s (16 characters or 32 hexadecimal digits) names the key of\n"
               "settings files written by old versions, when it is not the default one.\n"
               "Prints \"daemonReady\" on standard output once the engine serves its API.\n",
               program, kDefaultApiPort, brevanto::LinuxTunnelProvider::kDefaultDeviceName, kLegacyKeyVariable);
}

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > kHighestPort) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Fills `options`; false (after a message) on a bad command line. `exit_now` is set for --help.
bool ParseOptions(int argc, char** argv, Options* options, bool* exit_now) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* target) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
        return false;
      }
      *target = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout, argv[0]);
      *exit_now = true;
      return true;
    } else if (arg == "--api-port") {
      std::string port;
      if (!value(&port)) return false;
      if (!ParsePort(port.c_str(), &options->api_port)) {
        std::fprintf(stderr, "%s: --api-port needs a port number from 1 to 65535, not \"%s\"\n", argv[0],
                     port.c_str());
        return false;
      }
    } else if (arg == "--data-dir") {
      if (!value(&options->data_dir)) return false;
    } else if (arg == "--log-dir") {
      if (!value(&options->log_dir)) return false;
    } else if (arg == "--group-dir") {
      if (!value(&options->group_dir)) return false;
    } else if (arg == "--resource-dir") {
      if (!value(&options->resource_dir)) return false;
    } else if (arg == "--tun-name") {
      if (!value(&options->tun_name)) return false;
    } else if (arg == "--ui-started") {
      options->ui_started = true;
    } else if (arg == "--no-startup-connect") {
      options->suppress_startup_connect = true;
    } else {
      std::fprintf(stderr, "%s: unknown option \"%s\" (see --help)\n", argv[0], arg.c_str());
      return false;
    }
  }
  return true;
}

// Every tunnel socket, file and local API client takes a descriptor; the usual soft limit
// of 1024 is far below what the system allows the process.
void RaiseOpenFileLimit(const char* program) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "%s: cannot raise the open-file limit from %llu: %s\n", program,
                 static_cast<unsigned long long>(soft), std::strerror(errno));
  }
}

// The stop of the process. SIGINT and SIGTERM run the engine host's stop with the reason
// "user initiated"; so does an engine that ended without it (an API client's "exit"), so
// that the run counts as ended in order. The stop blocks for up to about 11 s and runs on a
// thread of its own while the main loop keeps serving; the loop ends once it returned.
class StopControl {
 public:
  explicit StopControl(foundation::MainLoop& loop) : loop_(loop) {}
  ~StopControl() {
    if (stopper_.joinable()) stopper_.join();
  }

  void OnStopSignal() { RunStop(); }

  // On the loop: an engine that has stopped by itself still gets the host's stop.
  void Poll() {
    if (!stop_started_ && daemonStopped()) {
      RTC_LOG(LS_INFO) << "The engine has stopped; stopping the tunnel";
      RunStop();
    }
  }

 private:
  void RunStop() {
    if (stop_started_) return;
    stop_started_ = true;
    stopper_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tunnel-stop");
      brevanto::TunnelHost::sharedInstance().tunnelWillStop(
          kStopReasonUserInitiated, [](const brevanto::DaemonExitOutcome& outcome) {
            RTC_LOG(LS_INFO) << "Tunnel stop finished; daemonStoppedCleanly=" << (outcome.confirmed ? "true" : "false")
                             << " outcome=" << outcome.outcome << " elapsedMs=" << outcome.elapsedMs
                             << " duration=" << outcome.durationBucket();
          });
      loop_.post([this] { loop_.quit(); });
    });
  }

  foundation::MainLoop& loop_;
  bool stop_started_ = false;  // loop thread only
  std::thread stopper_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool exit_now = false;
  if (!ParseOptions(argc, argv, &options, &exit_now)) return 2;
  if (exit_now) return 0;
  // The engine logs and reports its folders; absolute paths say where they really are.
  for (std::string* dir : {&options.resource_dir, &options.data_dir, &options.log_dir, &options.group_dir}) {
    std::error_code error;
    if (dir->empty()) continue;
    const std::filesystem::path absolute = std::filesystem::absolute(*dir, error);
    if (!error) *dir = absolute.lexically_normal().string();
  }
  if (const char* legacy_key = std::getenv(kLegacyKeyVariable)) {
    if (!brevanto::setLegacyEncryptionKey(legacy_key)) {
      std::fprintf(stderr, "%s: %s must hold 16 characters or 32 hexadecimal digits\n", argv[0], kLegacyKeyVariable);
      return 2;
    }
  }

  RaiseOpenFileLimit(argv[0]);

  // The engine's threads inherit this mask, so the stop signals reach only the loop below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "%s: cannot watch the stop signals: %s\n", argv[0], std::strerror(errno));
    return 1;
  }

  foundation::MainLoop& loop = foundation::MainLoop::shared();
  StopControl stop(loop);
  std::unique_ptr<foundation::FdWatch> signal_watch = loop.watchReadable(signal_fd, [&stop, signal_fd] {
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) stop.OnStopSignal();
    stop.Poll();
  });
  if (!signal_watch) {
    std::fprintf(stderr, "%s: cannot watch the stop signals\n", argv[0]);
    return 1;
  }
  std::shared_ptr<foundation::LoopTimer> stop_poll = loop.scheduledTimer(kStopPollMs, [&stop] { stop.Poll(); });

  foundation::NotificationCenter::Default().AddObserver(brevanto::kDaemonReadyNotification,
                                                        [](const std::string& name, const std::string&) {
                                                          std::printf("%s\n", name.c_str());
                                                          std::fflush(stdout);
                                                        });
  // A desktop would show these to the user; here they go to the log.
  for (const char* name : brevanto::kUserNoticeNames) {
    foundation::NotificationCenter::Default().AddObserver(name, [](const std::string& notice,
                                                                   const std::string& object) {
      RTC_LOG(LS_INFO) << "User notice (" << notice << "): " << object;
    });
  }

  brevanto::HostFolders folders;
  folders.resource = options.resource_dir;
  folders.data = options.data_dir;
  folders.log = options.log_dir;
  folders.group = options.group_dir;
  brevanto::setHostFolders(folders);

  // The host's own lines before the engine sets its logging up go to standard error too.
  rtc::LogMessage::ConfigureLogging("tstamp thread info");
  brevanto::LinuxTunnelProvider::Options provider_options;
  provider_options.deviceName = options.tun_name;
  auto provider = std::make_shared<brevanto::LinuxTunnelProvider>(provider_options);
  Json::Value start_options(Json::objectValue);
  if (options.ui_started) start_options[brevanto::TunnelHost::UIStarted] = true;
  if (options.suppress_startup_connect) start_options[brevanto::TunnelHost::suppressStartupConnectKey] = true;
  brevanto::TunnelHost::sharedInstance().runDaemon(
      options.api_port, provider, &start_options, false, [](const std::optional<std::string>& error) {
        if (error) {
          RTC_LOG(LS_ERROR) << "The tunnel did not start: " << *error;
        } else {
          RTC_LOG(LS_INFO) << "The tunnel has started";
        }
      });

  loop.run();
  stop_poll->invalidate();
  signal_watch.reset();
  close(signal_fd);
  return 0;
}
