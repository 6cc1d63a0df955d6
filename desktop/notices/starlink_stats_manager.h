#ifndef DESKTOP_NOTICES_STARLINK_STATS_MANAGER_H_
#define DESKTOP_NOTICES_STARLINK_STATS_MANAGER_H_

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/delegates.h"
#include "desktop/notifications/user_notification_center.h"
#include "desktop/settings/app_settings.h"

namespace brevanto::desktop {

// Watches the adapter reports for satellite-dish alerts meant for the user and raises one
// notice when a dish reports one, at most once an hour, and withdraws it when no dish of a
// report has an active alert any more. Main loop only (the facade calls it there); the
// center's completions touch no field.
class StarlinkStatsManager : public client::BrevantoAdapterDelegate,
                             public std::enable_shared_from_this<StarlinkStatsManager> {
 public:
  static constexpr char kCategory[] = "starlinkError";
  static constexpr char kViewDetailsAction[] = "VIEW_STARLINK_DETAILS";
  static constexpr char kNotificationId[] = "starlink_generic_error";
  static constexpr char kAdapterPath[] = "/in-app/adapter";

  struct Environment {
    // The application's switch record, read afresh on each report; nullopt when none.
    std::function<std::optional<AppSettings>()> appSettings;
    // The user-notification center; null: notices are neither shown nor withdrawn.
    std::shared_ptr<UserNotificationCenter> center;
    // The service's web base for in-app links, such as "https://brevanto.example".
    std::string webBase;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
    // One line to the system log; unset: the system log.
    std::function<void(const std::string& line)> log;
    // One line to standard output; unset: standard output.
    std::function<void(const std::string& line)> print;
  };

  // Registers the dish category with the center.
  static std::shared_ptr<StarlinkStatsManager> create(Environment environment);
  // The process's manager, once the program installed it; null before.
  static std::shared_ptr<StarlinkStatsManager> shared();
  static void installShared(std::shared_ptr<StarlinkStatsManager> manager);

  void adapterDataDidUpdate(const std::vector<client::AdapterData>& adapterData) override;
  // The alerts of one dish: the names of its active alerts, recorded for it; true when one
  // of them is meant for the user. Nothing happens, and nullopt comes back, while dish
  // alerts are switched off.
  std::optional<bool> evaluateDishAlerts(const client::AdapterData& adapter, const Json::Value& ispStats);
  void postDishNotification(const std::string& adapterID, const std::string& isp);
  void removeDishNotification();

  // Active alert names by adapter id, as the latest evaluation of each dish found them.
  const std::map<std::string, std::vector<std::string>>& activeAlerts() const { return activeAlerts_; }
  const std::optional<std::string>& currentNotificationId() const { return currentNotificationId_; }
  const std::optional<double>& lastNotificationTimestamp() const { return lastNotificationTimestamp_; }
  double minimumAlertInterval() const { return minimumAlertInterval_; }

  // The dish notice's in-app link, with the query values percent-encoded.
  static std::string adapterLink(const std::string& webBase, const std::string& adapterID, const std::string& isp);
  static NotificationCategory category();

 private:
  explicit StarlinkStatsManager(Environment environment);
  void RegisterCategory();
  bool AlertsOn() const;

  const std::function<std::optional<AppSettings>()> appSettings_;
  const std::shared_ptr<UserNotificationCenter> center_;
  const std::string webBase_;
  const std::function<double()> now_;
  const std::function<void(const std::string&)> log_;
  const std::function<void(const std::string&)> print_;

  std::map<std::string, std::vector<std::string>> activeAlerts_;
  std::optional<std::string> currentNotificationId_;
  std::optional<double> lastNotificationTimestamp_;
  const double minimumAlertInterval_ = 3600;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_STARLINK_STATS_MANAGER_H_
