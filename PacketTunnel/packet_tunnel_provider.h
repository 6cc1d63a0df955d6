#ifndef PACKETTUNNEL_PACKET_TUNNEL_PROVIDER_H_
#define PACKETTUNNEL_PACKET_TUNNEL_PROVIDER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <json/value.h>

#include "clientsdk/daemon_exit_outcome.h"

namespace brevanto {

class CrashReporter;
class Utilities;

// An error handed to the one who asked for a start.
struct ProviderError {
  std::string domain;
  int code = 0;
  std::string description;
};

// The tunnel provider of the host process: the start, stop, sleep, wake and application
// messages that the provider channel, the signals and the launch ask for. One engine per
// process: a start after the engine has run is refused and the process ends itself soon
// after; after a stop it ends itself unless a start came in meanwhile.
//
// Threads: every operation on its caller's thread (the launch, a channel connection, the
// stop thread); the stop blocks until the engine stopped or the host gave up (about 11 s).
// The start generation is guarded by `generationLock_`.
class PacketTunnelProvider {
 public:
  using StartCompletion = std::function<void(const std::optional<ProviderError>& error)>;
  using ReplyCompletion = std::function<void(const std::optional<std::string>& reply)>;

  static constexpr char kRefusedDomain[] = "NEVPNErrorDomain";
  static constexpr int kRefusedCode = 3;
  static constexpr char kRefusedDescription[] = "Extension process already used; restarting";
  static constexpr char kStartErrorDomain[] = "Brevanto tunnel start";
  static constexpr int64_t kRefusedExitMs = 150;
  static constexpr int64_t kStopExitMs = 300;
  static constexpr double kFlushSeconds = 2.0;
  static constexpr char kCrashDistribution[] = "PacketTunnelLinux";

  struct Environment {
    CrashReporter* sentry = nullptr;
    Utilities* utilities = nullptr;
    std::function<bool()> daemonHasRunInThisProcess;
    // The engine host's start (with the API port and the tunnel provider bound) and stop.
    std::function<void(const Json::Value* options, std::function<void(const std::optional<std::string>&)>)>
        runDaemon;
    std::function<void(int reason, std::function<void(const DaemonExitOutcome&)>)> tunnelWillStop;
    std::function<void()> willSleep;
    std::function<void()> willWake;
    std::function<std::optional<std::string>(const std::string& text)> handleCallBackResponse;
    // Opens a new host log file and sends standard error to it.
    std::function<void()> redirectLog;
    // Runs `block` once, `ms` milliseconds from now, on a thread of its own.
    std::function<void(int64_t ms, std::function<void()> block)> scheduleAfter;
    // Ends the process at once with status 0.
    std::function<void()> exitProcess;
    // Readiness notices for the service manager: the stop began (STOPPING=1).
    std::function<void()> notifyStopping;
    // A status line for the service manager.
    std::function<void(const std::string& status)> notifyStatus;
  };

  explicit PacketTunnelProvider(Environment environment);

  void startTunnel(const Json::Value* options, StartCompletion completion);
  void stopTunnel(int reason, std::function<void()> completion);
  // `completion` may be empty: then no reply is wanted.
  void handleAppMessage(const std::string& bytes, ReplyCompletion completion);
  void sleep(std::function<void()> completion);
  void wake();
  void scheduleForcedExit(int64_t ms, const std::string& reason, std::function<bool()> when);

  // The stop reason's name ("userInitiated"), or its number when it has none.
  static std::string stopReasonText(int reason);
  int64_t startGeneration() const;

 private:
  Environment env_;
  mutable std::mutex generationLock_;
  int64_t startGeneration_ = 0;  // guarded by generationLock_
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_PACKET_TUNNEL_PROVIDER_H_
