#ifndef DESKTOP_NOTICES_STREAM_MANAGER_H_
#define DESKTOP_NOTICES_STREAM_MANAGER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/streaming_stats.h"
#include "desktop/settings/app_settings.h"

namespace foundation {
class DefaultsStore;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class PTunnelUserNotificationManager;

// Follows the engine's streaming statistics: tells the user when a stream starts and when
// the last one ends, and once a stream that the bonding saved has ended soon after, invites
// the user to share the product, at most twice a day ("streamNotifications" in the
// application group's defaults). The engine state comes from the facade's "stateDidUpdate".
// Main loop only: the facade calls it and posts its state there.
class StreamManager : public client::BrevantoStreamingStatsDelegate,
                      public std::enable_shared_from_this<StreamManager> {
 public:
  static constexpr char kStreamNotificationsKey[] = "streamNotifications";
  static constexpr char kCurrentStreamKey[] = "currentStream";
  static constexpr char kTestStreamName[] = "stream_test";

  struct Environment {
    // The application's switch record, read afresh on each update; nullopt when none.
    std::function<std::optional<AppSettings>()> appSettings;
    // The application-group suite; null when there is none.
    std::shared_ptr<foundation::DefaultsStore> myDefaults;
    // Where the notices go; null or unset: none are shown.
    std::function<std::shared_ptr<PTunnelUserNotificationManager>()> notices;
    // Where the facade posts "stateDidUpdate"; null: the state is never seen.
    foundation::NotificationCenter* center = nullptr;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
    // One line to the system log; unset: the system log.
    std::function<void(const std::string& line)> log;
  };

  // Starts observing "stateDidUpdate".
  static std::shared_ptr<StreamManager> create(Environment environment);
  ~StreamManager() override;

  void streamingStatsDidUpdate(const client::StreamingStats& sessionStats) override;
  // The observer of "stateDidUpdate"; `object` is its JSON text {"state": Int}.
  void stateUpdated(const std::string& object);

  int64_t lastActiveStream() const { return lastActiveStream_; }
  const std::string& lastStreamingAppName() const { return lastStreamingAppName_; }
  std::optional<double> currentConnectedTime() const { return currentConnectedTime_; }

  // The stream's record as the invitation carries it: its fields under snake_case names.
  static std::string streamRecordText(const client::StreamStats& stream);
  // The day text of `seconds` (since 1970): the locale's short date in the local time zone.
  static std::string dayText(double seconds);

 private:
  explicit StreamManager(Environment environment);
  void TrackStartAndEnd(const client::StreamingStats& stats);
  void CheckSavedStreams(const client::StreamingStats& stats);
  std::shared_ptr<PTunnelUserNotificationManager> Notices() const;

  const std::function<std::optional<AppSettings>()> appSettings_;
  const std::shared_ptr<foundation::DefaultsStore> myDefaults_;
  const std::function<std::shared_ptr<PTunnelUserNotificationManager>()> notices_;
  foundation::NotificationCenter* const center_;
  const std::function<double()> now_;
  const std::function<void(const std::string&)> log_;
  uint64_t stateObserver_ = 0;

  int64_t lastActiveStream_ = 0;
  std::string lastStreamingAppName_;
  std::optional<double> currentConnectedTime_;
  // No state seen yet.
  int64_t currentBrevantoState_ = 8;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_STREAM_MANAGER_H_
