#ifndef DESKTOP_NEWS_EVENT_MANAGER_H_
#define DESKTOP_NEWS_EVENT_MANAGER_H_

#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/facade/slot_delegates.h"
#include "desktop/news/news_fetcher.h"
#include "desktop/settings/app_settings.h"

namespace foundation {
class DefaultsStore;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::desktop {

class BrevantoStatistics;
class NewsFacade;

// What a news request ends with: an error and its text, or the list of items handed on to
// the notification scheduler (an array of the server's objects).
struct NewsResult {
  std::optional<NewsError> error;
  std::optional<std::string> text;
  std::optional<Json::Value> list;
};
using NewsCompletion = std::function<void(const NewsResult& result)>;

// The news feed: asks the service's messaging endpoint for the current news items, keeps
// them for the web page under "newsEvents" and hands those that qualify to the news
// notification scheduler. The endpoint and the on/off switch come with the remote settings.
//
// The pull gate, the request and the remote settings are called on the main loop (the gate
// also from the settings' worker); the transfer ends on the fetcher's thread, where the
// reply is evaluated and the completion runs. The in-flight flag and the retry count are
// atomic; the stored values live in the thread-safe defaults store.
class EventManager : public client::BrevantoVendorRemoteSettingsDelegate,
                     public std::enable_shared_from_this<EventManager> {
 public:
  // Standard defaults keys.
  static constexpr char kShouldPullNewsEventsKey[] = "shouldPullNewsEvents";
  static constexpr char kShouldUseLiveActivitiesKey[] = "shouldUseLiveActivities";
  static constexpr char kNewsMessagingUrlKey[] = "newsMessagingUrl";
  static constexpr char kUseMessagingTestSuiteKey[] = "use_messaging_test_suite";
  // Posted (without an object) to ask the shell for a pull.
  static constexpr char kGetNewsNotification[] = "getNews";
  static constexpr char kMessagesPath[] = "/api/1.0/messages";
  static constexpr char kTestSuitePath[] = "/api/1.0/testsuite";
  static constexpr double kRetryDelaySeconds = 60.0;

  struct Environment {
    NewsFacade* facade = nullptr;
    std::shared_ptr<foundation::DefaultsStore> standardDefaults;
    // The settings' post data and application settings; unset: the installed settings
    // store's.
    std::function<std::string()> postData;
    std::function<std::optional<AppSettings>()> appSettings;
    // Unset: one made with its defaults.
    std::shared_ptr<BrevantoStatistics> statistics;
    foundation::NotificationCenter* center = nullptr;
    // Runs `job` on the main loop `seconds` from now; unset: the shared main loop.
    std::function<void(double seconds, std::function<void()> job)> afterOnMain;
    // Asks whether the user lets the application notify; the answer may come on any
    // thread. Unset: whether the session has a notification server.
    std::function<void(std::function<void(bool authorized)> answer)> getNotificationSettings;
    // Hands the items to the news notification scheduler (with the notifications object
    // that carries them out); unset: nothing is scheduled.
    std::function<void(const Json::Value& events)> scheduleNews;
    // The folder whose "cacert.pem" is trusted in place of the system's authorities when it
    // exists; empty: the process's resource folder.
    std::string resourceFolder;
    // Seconds since 1970; unset: the system clock.
    std::function<double()> now;
    // One log line; unset: the application log with a crash-reporter breadcrumb.
    std::function<void(const std::string& line)> log;
  };

  // Makes the manager and registers it as the facade's remote-settings delegate.
  static std::shared_ptr<EventManager> create(Environment environment);
  ~EventManager() override;
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // The process's manager, once the program installed it at start-up.
  static std::shared_ptr<EventManager> shared();
  static void installShared(std::shared_ptr<EventManager> manager);

  const std::string newsEventsKey = "newsEvents";
  const std::string requestMethod = "POST";
  // The news request carries no such header.
  const std::string authField = "authorization";
  const std::string contentField = "content-type";
  const std::string contentType = "application/json";
  const std::vector<std::string> supportedNotifications = {"text-banner", "notification-center", "notification-popup",
                                                           "disconnect"};
  const std::string lastNewsPullKey = "lastNewsPull";
  const int maxRetry = 3;
  const double pullTimeoutPeriod = 60.0;

  // The pull gate: the feed is on, no request is in flight and the last request started
  // more than pullTimeoutPeriod ago (or never). A feed that is off also clears the list.
  bool canPullNews();
  bool isNewsAndEventsAvailable() { return canPullNews(); }
  // Starts one request when the gate is open; the completion is not called when it is
  // closed. It may be null.
  void getNewsAndEvents(double timeoutSeconds, NewsCompletion completion);
  // Evaluates a finished transfer's reply.
  void handleResponse(const std::optional<std::string>& data, const std::optional<NewsHttpResponse>& response,
                      const NewsCompletion& completion);
  // Lets the next request go without waiting for the spacing.
  void clearPullThreshold();
  void remoteSettingsDidUpdate(const Json::Value& remoteSettings) override;
  // `link` with the campaign parameters of a news notification; the referrer source of the
  // post data and the tag are percent-encoded as query values.
  std::string decoratedLink(const std::string& link, const std::string& contentTag) const;
  // The same, from a post-data text; `log` gets the line for post data that is not JSON.
  static std::string decorateLink(const std::string& link, const std::string& contentTag,
                                  const std::string& postData, const std::function<void(const std::string&)>& log);

  bool loadingNewsInProgress() const { return loading_news_in_progress_.load(); }
  int currentRetry() const { return current_retry_.load(); }
  std::string lastMessagingTestSuite() const;
  // "Brevanto/<maj>.<min>.<bug>.<build> (Linux)" from the facade's version (0s without one).
  std::string userAgent() const;

 private:
  explicit EventManager(Environment environment);
  void Log(const std::string& line) const;
  void TransferEnded(NewsTransferResult result, const NewsCompletion& completion);
  // The request URL, when the stored base forms an https URL with the path.
  std::optional<std::string> RequestUrl() const;
  std::string CaBundle() const;

  Environment env_;
  std::atomic<bool> loading_news_in_progress_{false};
  std::atomic<int> current_retry_{0};
  mutable std::mutex suite_mutex_;       // guards last_messaging_test_suite_
  std::string last_messaging_test_suite_;
  // Last, so that it goes first: its thread may still end a transfer.
  std::unique_ptr<NewsFetcher> fetcher_ = std::make_unique<NewsFetcher>();
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_EVENT_MANAGER_H_
