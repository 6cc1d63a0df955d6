#ifndef DESKTOP_SETTINGS_BREVANTO_SETTINGS_H_
#define DESKTOP_SETTINGS_BREVANTO_SETTINGS_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/facade_access.h"
#include "desktop/settings/app_settings.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class NewsManager;
class PendingNoticeRemover;

// The application's own settings: the user-interface switches mapped from the engine's vendor
// local settings, the last copy of those settings, the engine's post data for news requests,
// and the last kill-switch value. Works on the main loop, except the post-data handler, which
// runs on the worker pool and writes back through the main loop.
class BrevantoSettings : public BrevantoVendorLocalSettingsDelegate,
                         public BrevantoServerSettingsDelegate,
                         public std::enable_shared_from_this<BrevantoSettings> {
 public:
  static constexpr char kSuiteName[] = "group.com.quindlevar.Brevanto";
  static constexpr char kKillSwitchKey[] = "killswitch";
  static constexpr char kUseMessagingTestSuiteKey[] = "use_messaging_test_suite";
  static constexpr char kStreamingBypassAskedKey[] = "streamingbypass_asked";
  static constexpr char kReportRequestPostData[] = "reportRequestPostData";
  static constexpr char kGetNewsNotification[] = "getNews";
  static constexpr char kDarkModeNotification[] = "darkMode";

  struct Environment {
    FacadeAccess* facade = nullptr;
    // Opens the suite kSuiteName afresh; null when it cannot be opened.
    std::function<std::shared_ptr<foundation::DefaultsStore>()> openSuite;
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    std::shared_ptr<NewsManager> newsManager;
    std::shared_ptr<PendingNoticeRemover> noticeRemover;
    foundation::MainLoop* mainLoop = nullptr;
    foundation::NotificationCenter* center = nullptr;
  };

  // Registers the post-data handler with the notification center.
  static std::shared_ptr<BrevantoSettings> create(Environment environment);
  ~BrevantoSettings() override;

  // The process's store, once the program installed it at start-up; it stays for the life
  // of the process.
  static std::shared_ptr<BrevantoSettings> shared();
  static void installShared(std::shared_ptr<BrevantoSettings> settings);

  const std::string appSettingsKey = "app_settings";
  const std::string rawLocalSettingsKey = "raw_local_settings";
  const std::string postDataKey = "post_data_key";

  // Read afresh from the suite on every call; nullopt when it is missing or undecodable.
  std::optional<AppSettings> appSettings() const;
  Json::Value rawLocalSettings() const;
  void setRawLocalSettings(const Json::Value& settings);
  std::string postData() const;
  void setPostData(const std::string& text);
  PostData currentPostData() const;

  bool killSwitchEnabled();
  bool onDemandEnabled() const;
  // Becomes the facade's vendor local-settings and server-settings delegate.
  void startListening();

  void localSettingsDidUpdate(const Json::Value& localSettings) override;
  void serverSettingsDidUpdate(const client::ServerSettings&) override {}
  // The observer of "reportRequestPostData"; `object` is its compact JSON.
  void reportRequestPostDataUpdated(const std::string& object);

  bool hasSetVendorLocalSettings() const { return has_set_vendor_local_settings_; }
  bool hasSentPostData() const { return has_sent_post_data_.load(); }

 private:
  explicit BrevantoSettings(Environment environment);
  void saveAppSettings(const AppSettings& settings);
  // Compares one alert switch of the old and new records (steps of localSettingsDidUpdate);
  // true when it turned on, or when the record went absent.
  bool AlertSwitchChanged(const std::optional<AppSettings>& before, const AppSettings& after,
                          bool AppSettings::*field, const char* topic);
  void HandlePostData(const std::string& object);  // on the worker pool

  Environment env_;
  std::shared_ptr<foundation::DefaultsStore> mydefaults_;        // may be null
  std::shared_ptr<foundation::DefaultsStore> security_defaults_;  // the group's, else the standard
  bool has_set_vendor_local_settings_ = false;                    // main loop
  bool last_use_messaging_test_suite_ = false;                    // main loop
  std::atomic<bool> has_sent_post_data_{false};                   // worker pool
  uint64_t observer_ = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SETTINGS_BREVANTO_SETTINGS_H_
