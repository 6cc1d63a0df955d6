#ifndef CLIENTSDK_VPN_PROVIDER_LIFETIME_H_
#define CLIENTSDK_VPN_PROVIDER_LIFETIME_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace foundation {
class DefaultsStore;
}

namespace brevanto::client {

// The life of each tunnel-host process as the application sees it: when its start was
// asked for, when it first showed signs of life and when the tunnel went down. systemd's
// start-rate limit holds back a host that is started again too soon after a short-lived one;
// the record answers how old the running host is and how long the next start is expected to
// wait. Times are seconds since 1970 (UTC). Main loop only; not thread-safe.
class ProviderLifetime {
 public:
  using Time = double;
  // A host that lived at least this long (seconds) is started again at once.
  static constexpr double kMinLifetimeForInstantRespawn = 10;
  // Standard defaults keys: the last recorded life, seconds since 1970.
  static constexpr char kSpawnKey[] = "providerLifetime.spawn";
  static constexpr char kStopKey[] = "providerLifetime.stop";

  struct Run {
    Time spawn = 0;
    Time stop = 0;
  };

  // `defaults` may be null (nothing is kept across restarts); `log` writes one line.
  ProviderLifetime(std::shared_ptr<foundation::DefaultsStore> defaults, std::function<void(const std::string&)> log);

  void noteProviderStartRequested(Time t);
  // Only the first sign of life after each start request counts.
  void noteProviderReplied(Time t);
  // Closes the open life, if any, and keeps it in memory and in the defaults.
  void noteProviderStopped(Time t);

  // Seconds since the running host's spawn; nothing while no start is recorded.
  std::optional<double> currentProviderAge(Time now) const;
  // Seconds (0 or more) that a start at `now` is expected to be held back.
  double predictedProviderSpawnDeferral(Time now) const;
  // The life recorded in this process, else the one in the defaults when both times are set.
  std::optional<Run> loadPreviousProviderRun() const;

  std::optional<Time> providerStartRequestedAt() const { return startRequestedAt_; }
  std::optional<Time> providerFirstReplyAt() const { return firstReplyAt_; }

  // "HH:mm:ss.SSS" in the process's local time.
  static std::string clockText(Time t);

 private:
  const std::shared_ptr<foundation::DefaultsStore> defaults_;
  const std::function<void(const std::string&)> log_;
  std::optional<Time> startRequestedAt_;
  std::optional<Time> firstReplyAt_;
  std::optional<Run> previousRun_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_PROVIDER_LIFETIME_H_
