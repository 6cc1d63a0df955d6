// The tunnel host: the Linux stand-in for the packet-tunnel extension. It opens the provider
// channel (refusing to start when another host serves it), opens the tunnel device, and runs
// the provider's start at launch: the engine starts through the engine host with its folders,
// ports and start options. SIGINT/SIGTERM, a channel "stop" or an engine that ended through
// the local API's "exit" run the provider's stop; the process then ends itself shortly after
// (status 0), as it does after a refused second start. The speed and streaming tests that the
// engine asks its clients for run in this process. Status 1: a refused start, another
// running host, or an engine that could not start (its API port cannot be bound); 2: a bad
// command line. With --cleanup it only removes what a run that did not stop in order left of
// the tunnel's settings.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <systemd/sd-daemon.h>

#include "PacketTunnel/channel_requests.h"
#include "PacketTunnel/crash_reporter.h"
#include "PacketTunnel/group_folder.h"
#include "PacketTunnel/host_status.h"
#include "PacketTunnel/log_file.h"
#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "PacketTunnel/sleep_monitor.h"
#include "PacketTunnel/utilities.h"
#include "app/api/local_user_admission.h"
#include "app/engine/main.h"
#include "app/hostbridge/host_bridge.h"
#include "app/hostbridge/paths.h"
#include "app/service/server_request.h"
#include "base/secret_encryption.h"
#include "clientsdk/connection/client_process.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/facade/static_version.h"
#include "clientsdk/linux_tunnel_provider.h"
#include "clientsdk/tunnel_host.h"
#include "clientsdk/vpn/start_options_record.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "proxyproto/proxy_device.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "speedtest/external_speedtest_handler.h"

namespace {

constexpr uint16_t kDefaultApiPort = 9330;
constexpr uint16_t kHighestPort = 65535;
// How often the loop looks whether the engine has stopped by itself.
constexpr int64_t kStopPollMs = 200;
// How often the loop looks whether the host's log file has grown to its size.
constexpr int64_t kLogSizePollMs = 1000;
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
  std::string provider_socket;
  std::string provider_group = brevanto::provider_channel::kDefaultGroup;
  uint16_t api_port = kDefaultApiPort;
  bool suppress_startup_connect = false;
  bool ui_started = false;
  // Development only: the local API serves every local user.
  bool api_allow_any_user = false;
  // Only take away what a run that ended without its stop left of the tunnel's settings.
  bool cleanup = false;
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
               "                        (no CAP_NET_ADMIN, or the name is busy) the engine runs without a tunnel;\n"
               "                        the local proxy's device is named after it (brevantopx0 for brevanto0)\n"
               "  --ui-started          the start was asked for by the user interface\n"
               "  --no-startup-connect  do not connect at start, whatever the settings say\n"
               "  --provider-socket PATH  the provider channel's socket (default %s as root,\n"
               "                        else $XDG_RUNTIME_DIR/brevanto/provider.sock)\n"
               "  --provider-group NAME members of this group may use the channel and the local API\n"
               "                        besides root and this program's user (default \"%s\")\n"
               "  --api-allow-any-user  development only: every local user may use the local API\n"
               "  --cleanup             only remove what a run that did not stop in order left of the\n"
               "                        tunnel's settings (policy rules, routes, the managed resolv.conf;\n"
               "                        give the same --tun-name and --data-dir), then end\n"
               "The application's \"clear_settings\" message empties the data folder: --data-dir must\n"
               "name a folder of its own.\n"
               "Environment: %s (16 characters or 32 hexadecimal digits) names the key of\n"
               "settings files written by old versions, when it is not the default one.\n"
               "At launch, start options that the application left in the group folder's defaults\n"
               "(\"startOptions\", less than a minute old) are taken and go over --ui-started and\n"
               "--no-startup-connect. When the provider group exists, the group folder is given to it\n"
               "(2770, files 0660).\n"
               "Prints \"daemonReady\" on standard output once the engine's API listens. Ends with\n"
               "status 0 after a stop, 1 when the start failed (one line on standard error says why),\n"
               "2 for a bad command line.\n",
               program, kDefaultApiPort, brevanto::LinuxTunnelProvider::kDefaultDeviceName,
               brevanto::provider_channel::kRootSocketPath, brevanto::provider_channel::kDefaultGroup,
               kLegacyKeyVariable);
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
    } else if (arg == "--provider-socket") {
      if (!value(&options->provider_socket)) return false;
    } else if (arg == "--provider-group") {
      if (!value(&options->provider_group)) return false;
    } else if (arg == "--ui-started") {
      options->ui_started = true;
    } else if (arg == "--no-startup-connect") {
      options->suppress_startup_connect = true;
    } else if (arg == "--api-allow-any-user") {
      options->api_allow_any_user = true;
    } else if (arg == "--cleanup") {
      options->cleanup = true;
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

// The client's resource folder, which holds its version file: beside the program, as the build
// lays it out, or <prefix>/share/brevanto of an installed program; empty (the client's
// default) when neither has the file.
std::string ClientResourceFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  const std::filesystem::path bin = program.parent_path();
  const std::filesystem::path share("share/brevanto");
  for (const std::filesystem::path& candidate : {bin / share, bin.parent_path() / share}) {
    if (std::filesystem::is_regular_file(candidate / brevanto::client::kStaticVersionFile, error)) {
      return candidate.string();
    }
  }
  return std::string();
}

// The tunnel's settings for the device and the data folder (where the original resolv.conf is
// kept while the tunnel manages it).
brevanto::LinuxTunnelProvider::Options ProviderOptions(const Options& options, const std::string& data_folder) {
  brevanto::LinuxTunnelProvider::Options provider;
  provider.deviceName = options.tun_name;
  provider.dns.stateFolder = data_folder;
  return provider;
}

// --cleanup: 0 when nothing of the tunnel's settings is left, else 1 after one line.
int RemoveLeftovers(const Options& options, const std::string& data_folder, const char* program) {
  std::string error;
  if (brevanto::LinuxTunnelProvider::RemoveLeftovers(ProviderOptions(options, data_folder), &error)) return 0;
  std::fprintf(stderr, "%s: cannot remove the tunnel's settings: %s\n", program, error.c_str());
  return 1;
}

// The service manager's notices; nothing without NOTIFY_SOCKET.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

// The provider channel's options for this user and the command line.
bool ChannelOptions(const Options& options, brevanto::ProviderChannel::Options* channel, const char* program) {
  const bool root = geteuid() == 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!root && options.provider_socket.empty() && (!runtime || runtime[0] != '/')) {
    std::fprintf(stderr, "%s: XDG_RUNTIME_DIR is not set; name the channel with --provider-socket\n", program);
    return false;
  }
  *channel = brevanto::ProviderChannel::DefaultOptions(root, runtime ? runtime : "");
  if (!options.provider_socket.empty()) {
    channel->path = options.provider_socket;
    channel->ownsFolder = false;
  }
  channel->ownUid = geteuid();
  if (struct group* found = getgrnam(options.provider_group.c_str())) {
    channel->group = found->gr_gid;
  } else {
    std::fprintf(stderr,
                 "%s: no group \"%s\": only root and this user may use the provider channel and the local API\n",
                 program, options.provider_group.c_str());
  }
  return true;
}

// Hands the client facade's reports that the host's helpers need to them: the settings
// (the start-up connect), the last disconnect and the result of a log report.
class FacadeReports : public brevanto::client::BrevantoSettingsDelegate,
                      public brevanto::client::BrevantoDisconnectEventDelegate,
                      public brevanto::client::BrevantoLoggerDelegate {
 public:
  explicit FacadeReports(brevanto::Utilities& utilities) : utilities_(utilities) {}
  void settingsDidUpdate(const brevanto::client::Settings& settings) override {
    utilities_.settingsDidUpdate(settings.startUpConnect);
  }
  void eventDidUpdate(const brevanto::client::DisconnectEvent& event) override {
    const std::string reason(brevanto::disconnectReasonText(event.reason));
    RTC_LOG(LS_INFO) << "Last disconnect event: " << reason;
    utilities_.eventDidUpdate(reason);
  }
  void resultReported(const brevanto::client::ErrorType& error) override {
    std::string code = "nil";
    if (error.errorType) code = std::to_string(static_cast<int64_t>(*error.errorType));
    utilities_.resultReported("ErrorType(errorType: " + code + ", message: " + error.message.value_or("nil") + ")");
  }

 private:
  brevanto::Utilities& utilities_;
};

// A support bundle waiting for the facade's local-API socket, which drops what it cannot write:
// it connects some seconds after the engine starts and again after every reconnection.
struct LogReport {
  std::string fileUrl;
  std::string message;
  std::string email;
};
constexpr int kLogReportConnectWaitMs = 250;
constexpr int kLogReportConnectWaits = 240;  // one minute

void SendLogReportOnceConnected(foundation::MainLoop& loop, LogReport report, int waits_left) {
  loop.post([&loop, report = std::move(report), waits_left]() mutable {
    if (brevanto::client::BrevantoSocket::sharedInstance()->isConnected()) {
      brevanto::client::Brevanto::sharedInstance()->sendLogReport(report.fileUrl, report.message, report.email);
      return;
    }
    if (waits_left == kLogReportConnectWaits) {
      RTC_LOG(LS_INFO) << "The log report waits for the local API socket to connect";
    }
    if (waits_left == 0) {
      RTC_LOG(LS_ERROR) << "The log report was not sent: the local API socket did not connect";
      return;
    }
    loop.postDelayed(kLogReportConnectWaitMs, [&loop, report = std::move(report), waits_left]() mutable {
      SendLogReportOnceConnected(loop, std::move(report), waits_left - 1);
    });
  });
}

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
  if (options.cleanup) {
    brevanto::HostFolders folders;
    folders.data = options.data_dir;
    brevanto::setHostFolders(folders);
    return RemoveLeftovers(options, brevanto::hostFolders().data, argv[0]);
  }
  brevanto::ProviderChannel::Options channel_options;
  if (!ChannelOptions(options, &channel_options, argv[0])) return 2;

  RaiseOpenFileLimit(argv[0]);

  // The engine runs privileged: its API serves the same users as the channel.
  brevanto::LocalUserAdmission::Policy api_users;
  api_users.checkUsers = !options.api_allow_any_user;
  api_users.ownUid = channel_options.ownUid;
  api_users.group = channel_options.group;
  api_users.groupName = options.provider_group;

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

  // One host per channel: a host that serves it already refuses this start before the
  // tunnel device is touched.
  rtc::LogMessage::ConfigureLogging("tstamp thread info");
  brevanto::LocalUserAdmission::setPolicy(api_users);
  brevanto::ProviderChannel channel(channel_options);
  std::string channel_error;
  switch (channel.open(&channel_error)) {
    case brevanto::ProviderChannel::OpenResult::kOpened:
      break;
    case brevanto::ProviderChannel::OpenResult::kAnotherHostRunning:
      std::fprintf(stderr, "%s: %s\n", argv[0], channel_error.c_str());
      return 1;
    case brevanto::ProviderChannel::OpenResult::kFailed:
      std::fprintf(stderr, "%s: cannot open the provider channel: %s\n", argv[0], channel_error.c_str());
      return 1;
  }

  foundation::MainLoop& loop = foundation::MainLoop::shared();
  brevanto::HostStatus host_status;

  // Standard error goes to the host's log file once the tunnel starts; a start that fails is
  // still told where the host was started from.
  const int console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  foundation::NotificationCenter::Default().AddObserver(brevanto::kDaemonReadyNotification,
                                                        [&host_status](const std::string& name, const std::string&) {
                                                          host_status.setReady();
                                                          std::printf("%s\n", name.c_str());
                                                          std::fflush(stdout);
                                                          Notify("READY=1");
                                                        });
  // The engine ends by itself; the process then ends with status 1, so that a service
  // manager sees a failed start.
  std::atomic<int> exit_status{0};
  foundation::NotificationCenter::Default().AddObserver(
      brevanto::kDaemonStartFailedNotification,
      [&exit_status, console, program = argv[0]](const std::string&, const std::string& reason) {
        if (exit_status.exchange(1) != 0) return;
        if (console >= 0) dprintf(console, "%s: the engine cannot start: %s\n", program, reason.c_str());
        Notify("STATUS=The engine cannot start: " + reason);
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
  folders.groupId = channel_options.group;
  brevanto::setHostFolders(folders);
  const brevanto::HostFolders in_force = brevanto::hostFolders();
  // The application side writes the group defaults (the start options) as a group member.
  if (channel_options.group) {
    std::string share_error;
    if (!brevanto::ShareGroupFolder(in_force.group, *channel_options.group, &share_error)) {
      std::fprintf(stderr, "%s: the group folder stays private: %s\n", argv[0], share_error.c_str());
    }
  }
  // The client layer's command handler talks to the engine of this process; its defaults are
  // the host's own.
  brevanto::client::setProcessRole(brevanto::client::ProcessRole::tunnelHost);
  brevanto::client::setStandardDefaults(brevanto::standardDefaults());
  // The client layer's socket reaches the engine on the port it finds stored; this host's
  // engine listens on its own API port, also on a first start, before anything was stored.
  brevanto::client::standardDefaults()->setInt64(brevanto::client::BrevantoSocket::kPortKey, options.api_port);
  // Speed and streaming tests run here, wherever the engine runs: the client layer of this
  // process answers the engine's test events, and the test's traffic to the tunnel gateway
  // goes through the tunnel like any other program's.
  brevanto::InstallExternalSpeedtestHandler();

  brevanto::TunnelHost& host = brevanto::TunnelHost::sharedInstance();
  brevanto::LoggingCrashReporter sentry;
  brevanto::Utilities::Environment utilities_env;
  utilities_env.logFolder = in_force.log;
  utilities_env.dataFolder = in_force.data;
  utilities_env.groupFolder = in_force.group;
  utilities_env.groupDefaults = [] { return brevanto::groupDefaults(); };
  utilities_env.wipeDaemonState = [] { return brevanto::TunnelHost::wipeDaemonState(); };
  // The support bundle goes to the engine through the client facade, made below before
  // anything can ask for a bundle.
  utilities_env.sendLogReport = [&loop](const std::string& fileUrl, const std::string& message,
                                        const std::string& email) {
    SendLogReportOnceConnected(loop, LogReport{fileUrl, message, email}, kLogReportConnectWaits);
  };
  utilities_env.reopenLog = [log = in_force.log] {
    RTC_LOG(LS_INFO) << "Reopening log " << brevanto::kHostLogName << " after the log directory was cleared";
    brevanto::RedirectLogToFile(brevanto::kHostLogName, log);
  };
  utilities_env.isCollectedLogFile = [](const std::string& name) { return brevanto::isCollectedLogFileName(name); };
  brevanto::Utilities utilities(utilities_env);

  // The client facade of this process, through which the engine's reports reach the helpers.
  // The host is the tunnel itself: it has no VPN profile to manage, and the application's
  // foreground flag in the group defaults is not its to write.
  brevanto::client::Brevanto::Environment facade_env;
  facade_env.tunnelHelper = std::shared_ptr<brevanto::client::TunnelHelper>();
  facade_env.securityDefaults = std::shared_ptr<foundation::DefaultsStore>();
  facade_env.resourceFolder = ClientResourceFolder();
  const std::shared_ptr<brevanto::client::Brevanto> facade =
      brevanto::client::Brevanto::sharedInstance(std::move(facade_env));
  const auto facade_reports = std::make_shared<FacadeReports>(utilities);
  facade->settingsDelegate = facade_reports;
  facade->lastDisconnectEventDelegate = facade_reports;
  facade->loggerDelegate = facade_reports;

  const brevanto::LinuxTunnelProvider::Options provider_options = ProviderOptions(options, in_force.data);
  // The local proxy's device goes with this host's tunnel device, so that hosts with tunnels
  // of their own do not contend for one proxy device.
  proxyproto::SetDefaultProxyDeviceName(proxyproto::ProxyDeviceNameFor(options.tun_name));
  std::shared_ptr<brevanto::LinuxTunnelProvider> tunnel;
  const uint16_t api_port = options.api_port;

  brevanto::PacketTunnelProvider::Environment env;
  env.sentry = &sentry;
  env.utilities = &utilities;
  env.daemonHasRunInThisProcess = [] { return daemonHasRunInThisProcess(); };
  env.runDaemon = [&](const Json::Value* start_options,
                      std::function<void(const std::optional<std::string>&)> completion) {
    tunnel = std::make_shared<brevanto::LinuxTunnelProvider>(provider_options);
    // Service requests go over the networks the engine's adapter manager finds.
    brevanto::ServerRequest::UseNetworkManagerForRequests(true);
    host.runDaemon(api_port, tunnel, start_options, false, std::move(completion));
  };
  env.tunnelWillStop = [&host](int reason, std::function<void(const brevanto::DaemonExitOutcome&)> done) {
    host.tunnelWillStop(reason, std::move(done));
  };
  env.willSleep = [&host] { host.willSleep(); };
  env.willWake = [&host] { host.willWake(); };
  env.handleCallBackResponse = [&host](const std::string& text) { return host.handleCallBackResponse(text); };
  env.redirectLog = [log = in_force.log] { brevanto::RedirectLogToFile(brevanto::kHostLogName, log); };
  env.notifyStopping = [&host_status] {
    host_status.setStopping();
    Notify("STOPPING=1");
    Notify("STATUS=Stopping");
  };
  env.notifyStatus = [](const std::string& status) { Notify("STATUS=" + status); };
  // The process ends without unwinding (the engine's threads may still run): the channel's
  // socket goes first, so that no stale socket is left behind.
  env.exitProcess = [path = channel_options.path, &exit_status] {
    unlink(path.c_str());
    _exit(exit_status.load());
  };
  brevanto::PacketTunnelProvider provider(env);
  brevanto::StopOnce stop_once(provider);

  // The stop blocks for up to about 13 s; it runs on a thread of its own while the main loop
  // keeps serving. The process ends through the provider's forced exit afterwards.
  std::thread stopper;
  bool stop_requested = false;  // loop thread only
  auto run_stop = [&] {
    if (stop_requested) return;
    stop_requested = true;
    stopper = std::thread([&stop_once] {
      pthread_setname_np(pthread_self(), "tunnel-stop");
      stop_once.stop(kStopReasonUserInitiated);
    });
  };
  std::unique_ptr<foundation::FdWatch> signal_watch = loop.watchReadable(signal_fd, [&run_stop, signal_fd] {
    signalfd_siginfo info;
    bool stop = false;
    while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) stop = true;
    if (stop) run_stop();
  });
  if (!signal_watch) {
    std::fprintf(stderr, "%s: cannot watch the stop signals\n", argv[0]);
    return 1;
  }
  // An engine that stopped by itself (an API client's "exit") still gets the provider's stop.
  std::shared_ptr<foundation::LoopTimer> stop_poll = loop.scheduledTimer(kStopPollMs, [&] {
    host_status.setReasserting(tunnel && tunnel->reasserting());
    if (!stop_requested && !stop_once.started() && daemonHasRunInThisProcess() && daemonStopped() &&
        !host.clearingSettings()) {
      RTC_LOG(LS_INFO) << "The engine has stopped; stopping the tunnel";
      run_stop();
    }
  });

  // Standard error has no size of its own: the file behind it is replaced when it is full.
  std::shared_ptr<foundation::LoopTimer> log_rotation = loop.scheduledTimer(kLogSizePollMs, [log = in_force.log] {
    brevanto::RotateLogFile(brevanto::kHostLogName, log, brevanto::kHostLogFileBytes);
  });

  // Sleep and wake from logind when there is a system bus; the channel's come in any case.
  std::unique_ptr<brevanto::LogindSleepMonitor> sleep_monitor;
  if (sd_bus* system_bus = brevanto::LogindSleepMonitor::OpenSystemBus()) {
    sleep_monitor = std::make_unique<brevanto::LogindSleepMonitor>(
        system_bus, [&provider] { provider.sleep(nullptr); }, [&provider] { provider.wake(); });
  }

  channel.start([&provider, &stop_once, &host_status](const brevanto::ChannelFrame& request) {
    if (request.kind == brevanto::provider_channel::kStatus) {
      return std::optional<brevanto::ChannelFrame>(brevanto::HandleStatusRequest(host_status, request));
    }
    return brevanto::HandleChannelRequest(provider, stop_once, request);
  });

  // What the application left for this start goes over the command line's flags.
  Json::Value start_options(Json::objectValue);
  if (options.ui_started) start_options[brevanto::TunnelHost::UIStarted] = true;
  if (options.suppress_startup_connect) start_options[brevanto::TunnelHost::suppressStartupConnectKey] = true;
  const Json::Value stored_options =
      brevanto::client::takeStartOptions(*brevanto::groupDefaults(), rtc::TimeUTCMillis() / 1000.0);
  for (const std::string& name : stored_options.getMemberNames()) start_options[name] = stored_options[name];
  provider.startTunnel(&start_options, [](const std::optional<brevanto::ProviderError>& error) {
    if (error) {
      RTC_LOG(LS_ERROR) << "The tunnel did not start: " << error->description;
      Notify("STATUS=The tunnel did not start: " + error->description);
    } else {
      RTC_LOG(LS_INFO) << "The tunnel has started";
      Notify("STATUS=The tunnel has started");
    }
  });

  loop.run();
  log_rotation->invalidate();
  stop_poll->invalidate();
  signal_watch.reset();
  close(signal_fd);
  if (stopper.joinable()) stopper.join();
  sleep_monitor.reset();
  host_status.close();
  channel.close();
  return exit_status.load();
}

// libiperf 3.12 leaks a few bytes per stream it creates; sanitizer builds of this program are
// told, so that their leak check still covers the rest.
extern "C" const char* __lsan_default_suppressions() { return "leak:iperf_create_streams\n"; }
