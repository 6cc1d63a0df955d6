/*
 * Tracks one open provider life from start request through first reply to stop, and predicts how
 * long systemd will hold back the next start. A stop turns the open life into the previous run,
 * kept in memory and, when there is a store, in the defaults. The predictions read that run back,
 * preferring the copy in memory. Times come from the caller; nothing here reads the clock.
 */
#include "clientsdk/vpn/provider_lifetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/defaults_store.h"

namespace brevanto::client {
namespace {

constexpr char kPrefix[] = "[PROVIDER-LIFETIME] ";

std::string Seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2fs", value);
  return text;
}

}  // namespace

ProviderLifetime::ProviderLifetime(std::shared_ptr<foundation::DefaultsStore> defaults,
                                   std::function<void(const std::string&)> log)
    : defaults_(std::move(defaults)), log_(std::move(log)) {}

// Rounds to whole milliseconds first, so a fraction of .9996 carries into the next second instead
// of printing as 1000. For times before 1970 the remainder is negative: -0.25 gives 0 s and -250
// ms, corrected to -1 s and 750 ms.
std::string ProviderLifetime::clockText(Time t) {
  const long long total_ms = std::llround(t * 1000.0);
  long long seconds = total_ms / 1000;
  long long ms = total_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&whole, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return text;
}

std::optional<ProviderLifetime::Run> ProviderLifetime::loadPreviousProviderRun() const {
  if (previousRun_) return previousRun_;
  if (!defaults_) return std::nullopt;
  // A missing key reads as 0, which the check below treats as not recorded.
  const double spawn = defaults_->getDouble(kSpawnKey).value_or(0);
  const double stop = defaults_->getDouble(kStopKey).value_or(0);
  if (spawn > 0 && stop > 0) return Run{spawn, stop};
  return std::nullopt;
}

void ProviderLifetime::noteProviderStartRequested(Time t) {
  const std::optional<Run> previous = loadPreviousProviderRun();
  if (!previous) {
    log_(std::string(kPrefix) + "startVPNTunnel issued at " + clockText(t) +
         "; no previous provider run in this app process");
  } else {
    const double ran = previous->stop - previous->spawn;
    const double since = t - previous->spawn;
    const double left = kMinLifetimeForInstantRespawn - ran;
    // With a previous spawn at 100 and stop at 104, a start at 105 comes 5 s after the spawn, so
    // the 6 s missing from the 10 s minimum are predicted. A start at 110 or later predicts 0.
    const double predicted = since < kMinLifetimeForInstantRespawn && left >= 0 ? left : 0;
    log_(std::string(kPrefix) + "startVPNTunnel issued at " + clockText(t) + "; previous provider spawn~" +
         clockText(previous->spawn) + " stop " + clockText(previous->stop) + " ran " + Seconds(ran) + ", " +
         Seconds(since) + " since its spawn -> systemd deferral predicted ~" + Seconds(predicted));
  }
  startRequestedAt_ = t;
  // A reply from an earlier life must not count for this start, or noteProviderReplied would
  // ignore the new host's first reply.
  firstReplyAt_.reset();
}

void ProviderLifetime::noteProviderReplied(Time t) {
  if (firstReplyAt_ || !startRequestedAt_) return;
  firstReplyAt_ = t;
  log_(std::string(kPrefix) + "provider alive " + Seconds(t - *startRequestedAt_) + " after startVPNTunnel");
}

void ProviderLifetime::noteProviderStopped(Time t) {
  // Without an open life there is nothing to close, so a repeated stop leaves the recorded run as
  // it is.
  if (!startRequestedAt_) return;
  const Time requested = *startRequestedAt_;
  // A host that never replied is counted from its start request, the only time known for it.
  const Time spawn = firstReplyAt_.value_or(requested);
  const double lived = t - spawn;
  previousRun_ = Run{spawn, t};
  if (defaults_) {
    defaults_->setDouble(kSpawnKey, spawn);
    defaults_->setDouble(kStopKey, t);
  }
  // Closes the life: currentProviderAge returns nothing and replies are ignored until the next
  // start request.
  startRequestedAt_.reset();
  firstReplyAt_.reset();
  const double left = kMinLifetimeForInstantRespawn - lived;
  const double deferral = left >= 0 ? left : 0;
  log_(std::string(kPrefix) + "provider stopped after ~" + Seconds(lived) + " (spawn~" + clockText(spawn) +
       ", start requested " + clockText(requested) + "); a start within the next " + Seconds(deferral) +
       " will be deferred by systemd ~" + Seconds(deferral));
}

std::optional<double> ProviderLifetime::currentProviderAge(Time now) const {
  if (!startRequestedAt_) return std::nullopt;
  return now - firstReplyAt_.value_or(*startRequestedAt_);
}

// Uses the same rule as the log line in noteProviderStartRequested, so the two must change
// together. No known run means no expected wait.
double ProviderLifetime::predictedProviderSpawnDeferral(Time now) const {
  const std::optional<Run> previous = loadPreviousProviderRun();
  if (!previous) return 0;
  if (now - previous->spawn >= kMinLifetimeForInstantRespawn) return 0;
  const double left = kMinLifetimeForInstantRespawn - (previous->stop - previous->spawn);
  return left >= 0 ? left : 0;
}

}  // namespace brevanto::client
