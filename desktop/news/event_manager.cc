/*
 * Pulls the news feed over https, filters the reply, stores it and passes it on for scheduling.
 * getNewsAndEvents() goes through the gate of canPullNews() and the loading flag, builds the
 * request from the stored defaults and the post data, and gets the answer back through
 * TransferEnded(), which leads to handleResponse(). remoteSettingsDidUpdate() writes the feed
 * switch and the URL into the same defaults, so it decides whether and where the next pull goes.
 * The loading flag and the retry count are atomic; the last messaging URL has its own mutex.
 */
#include "desktop/news/event_manager.h"

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/process_paths.h"
#include "desktop/crash/brevanto_sentry.h"
#include "desktop/news/brevanto_statistics.h"
#include "desktop/news/news_event.h"
#include "desktop/news/news_facade.h"
#include "desktop/settings/brevanto_settings.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/user_notification_center.h"

namespace brevanto::desktop {
namespace {

constexpr char kUserAgentProduct[] = "Brevanto/";
constexpr char kUserAgentPlatform[] = " (Linux)";
constexpr char kUserAgentHeader[] = "User-Agent";
constexpr char kCaBundleName[] = "cacert.pem";

constexpr char kBodyErrorDomain[] = "Please check your parameters and try again";
constexpr int64_t kBodyErrorCode = 1002;
constexpr char kNoSelfDomain[] = "Unable to assign self";
constexpr char kBadResponseDomain[] = "com.quindlevar.brevanto bad http response";
constexpr char kNoDataDomain[] = "com.quindlevar.brevanto unable to assign data";
constexpr char kSerializeDomain[] = "com.quindlevar.Brevanto failure to serialize news and events data";
constexpr int64_t kSerializeCode = -2;

constexpr char kWeeklyActiveTag[] = "weeklyNotification_";
constexpr char kWeeklyInactiveTag[] = "weeklyNotification-inactive";
constexpr char kMarketingTopic[] = "marketing";
constexpr char kLiveTopic[] = "brevantoLive";

constexpr char kDefaultSource[] = "brevanto";

std::mutex g_shared_mutex;
std::shared_ptr<EventManager> g_shared;  // guarded by g_shared_mutex

double SystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// JSON as the platform's serialiser reads it: any value at the top, no comments, nothing
// after the value.
bool ParseJson(const std::string& text, Json::Value* value) {
  // strictMode() turns on both options that are switched off again below. Without that, a bare
  // string or number would be refused, and so would an object that repeats a key; as it is, the
  // last value of a repeated key stays.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  builder["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Percent-encodes everything but the unreserved characters of a URL.
std::string QueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a signed one from 0x80 up would give a negative index into kHex.
  // A space, 0x20, has the high half 2 and the low half 0 and becomes "%20"; a two-byte UTF-8
  // character becomes two such groups.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Whether `url` is an https URL with a host ("https:///x" is none, although libcurl would
// take "x" for the host).
bool IsHttpsUrl(const std::string& url) {
  static constexpr char kPrefix[] = "https://";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  // The prefix has 8 characters, so a usable URL has at least 9 and url[8] is where the host
  // begins. The prefix is compared without regard to case.
  if (url.size() <= kPrefixLength || url[kPrefixLength] == '/' ||
      strncasecmp(url.c_str(), kPrefix, kPrefixLength) != 0) {
    return false;
  }
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool https = false;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      https = std::string(scheme) == "https" && host[0] != '\0';
    }
    // Both pointers start as null and curl_free() accepts null, so this also covers a URL whose
    // scheme or host could not be read.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return https;
}

bool IsArrayOfObjects(const Json::Value& value) {
  // An empty array passes, so a reply of "[]" counts as valid and replaces the stored events with
  // an empty list.
  if (!value.isArray()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json::Value& item) { return item.isObject(); });
}

}  // namespace

std::shared_ptr<EventManager> EventManager::create(Environment environment) {
  std::shared_ptr<EventManager> manager(new EventManager(std::move(environment)));
  // The registration cannot move into the constructor: weak_from_this() yields an empty pointer
  // until a shared_ptr owns the manager.
  if (manager->env_.facade) manager->env_.facade->setVendorRemoteSettingsDelegate(manager->weak_from_this());
  return manager;
}

// Replaces unset members of the environment with the application's own sources, so that the
// methods can call these unchecked. The facade and scheduleNews stay optional and are tested where
// they are used. standardDefaults gets no substitute and is dereferenced without a test, so the
// creator has to supply it.
EventManager::EventManager(Environment environment) : env_(std::move(environment)) {
  if (!env_.postData) {
    env_.postData = [] {
      const std::shared_ptr<BrevantoSettings> settings = BrevantoSettings::shared();
      return settings ? settings->postData() : std::string();
    };
  }
  if (!env_.appSettings) {
    env_.appSettings = []() -> std::optional<AppSettings> {
      const std::shared_ptr<BrevantoSettings> settings = BrevantoSettings::shared();
      return settings ? settings->appSettings() : std::nullopt;
    };
  }
  if (!env_.statistics) env_.statistics = std::make_shared<BrevantoStatistics>();
  if (!env_.center) env_.center = &foundation::NotificationCenter::Default();
  if (!env_.afterOnMain) {
    env_.afterOnMain = [](double seconds, std::function<void()> job) {
      // Seconds become whole milliseconds, rounded to the nearest: 2.5 gives 2500.
      foundation::MainLoop::shared().postDelayed(static_cast<int64_t>(std::llround(seconds * 1000)), std::move(job));
    };
  }
  if (!env_.getNotificationSettings) {
    env_.getNotificationSettings = [](std::function<void(bool)> answer) {
      foundation::UserNotificationCenter::getNotificationSettings(std::string(), std::move(answer));
    };
  }
  if (!env_.now) env_.now = SystemNow;
  if (!env_.log) env_.log = [](const std::string& line) { BVLog(line); };
}

EventManager::~EventManager() = default;

std::shared_ptr<EventManager> EventManager::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // The caller gets its own reference, so a manager it is using stays alive when installShared()
  // replaces it.
  return g_shared;
}

void EventManager::installShared(std::shared_ptr<EventManager> manager) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  g_shared = std::move(manager);
}

void EventManager::Log(const std::string& line) const { env_.log(line); }

std::string EventManager::lastMessagingTestSuite() const {
  std::lock_guard<std::mutex> lock(suite_mutex_);
  return last_messaging_test_suite_;
}

// Tells whether a pull may start now, but also has an effect: with the feed switched off, or its
// switch never stored, it empties the stored events. With the feed on, a running pull blocks, and
// otherwise more than pullTimeoutPeriod must have passed since the last one; exactly that period
// is not enough. A last pull of 0 stands for none and skips the time test.
bool EventManager::canPullNews() {
  foundation::DefaultsStore& defaults = *env_.standardDefaults;
  const bool feedOn = defaults.getBool(kShouldPullNewsEventsKey).value_or(false);
  const double now = env_.now();
  if (!feedOn) {
    defaults.setString(newsEventsKey, std::string());
    return false;
  }
  if (loading_news_in_progress_.load()) return false;
  const double lastPull = defaults.getDouble(lastNewsPullKey).value_or(0);
  if (lastPull == 0) return true;
  return now - lastPull > pullTimeoutPeriod;
}

// Writes the 0 that canPullNews() takes for "no pull yet". This opens only the time gate: the feed
// switch and a running pull still block.
void EventManager::clearPullThreshold() { env_.standardDefaults->setDouble(lastNewsPullKey, 0); }

std::string EventManager::userAgent() const {
  client::Version version;
  if (env_.facade) version = env_.facade->version().value_or(client::Version{});
  return kUserAgentProduct + std::to_string(version.maj) + "." + std::to_string(version.min) + "." +
         std::to_string(version.bug) + "." + std::to_string(version.build) + kUserAgentPlatform;
}

std::optional<std::string> EventManager::RequestUrl() const {
  const foundation::DefaultsStore& defaults = *env_.standardDefaults;
  const std::string base = defaults.getString(kNewsMessagingUrlKey).value_or(std::string());
  const bool testSuite = defaults.getBool(kUseMessagingTestSuiteKey).value_or(false);
  // The path is appended with no separator added, and the check is made on the joined text, which
  // is what will be requested.
  const std::string url = base + (testSuite ? kTestSuitePath : kMessagesPath);
  if (!IsHttpsUrl(url)) return std::nullopt;
  return url;
}

std::string EventManager::CaBundle() const {
  std::string folder = env_.resourceFolder;
  if (folder.empty()) folder = getResourcePath();
  if (folder.empty()) return std::string();
  const std::string bundle = folder + "/" + kCaBundleName;
  // An unreadable bundle is treated like a missing one: the request then carries an empty
  // caBundle.
  return access(bundle.c_str(), R_OK) == 0 ? bundle : std::string();
}

void EventManager::getNewsAndEvents(double timeoutSeconds, NewsCompletion completion) {
  const bool available = canPullNews();
  // One request at a time, also when two callers pass the gate together.
  bool expected = false;
  // The exchange lets exactly one caller turn the flag from false to true. From here on that
  // caller owns it: each return before fetcher_->start() must clear it, and TransferEnded() clears
  // it after the transfer. A flag left set would make canPullNews() refuse every later pull.
  if (!available || !loading_news_in_progress_.compare_exchange_strong(expected, true)) {
    Log(std::string("News not pulling, available: ") + BoolText(available) + ", in grace period " +
        BoolText(loading_news_in_progress_.load()));
    return;
  }
  if (env_.facade) env_.facade->setVendorRemoteSettingsDelegate(weak_from_this());

  const std::optional<std::string> url = RequestUrl();
  if (!url) {
    // Only an https endpoint is asked, as for the remote configuration that names it.
    Log("The news messaging URL is not an https URL; no news request sent");
    loading_news_in_progress_.store(false);
    const NewsError error{kUrlErrorDomain, kUrlErrorUnsupportedUrl, "The news messaging URL is not an https URL."};
    if (completion) completion({error, error.localizedDescription(), std::nullopt});
    return;
  }

  NewsHttpRequest request;
  request.url = *url;
  request.method = requestMethod;
  request.headers = {{contentField, contentType}, {kUserAgentHeader, userAgent()}};
  request.timeoutSeconds = timeoutSeconds;
  request.caBundle = CaBundle();

  Json::Value parameters;
  // The post data is parsed and written out again rather than sent as it stands, so a body that is
  // not JSON never leaves the machine.
  if (!ParseJson(env_.postData(), &parameters)) {
    const NewsError bodyError{kBodyErrorDomain, kBodyErrorCode, {}};
    const std::string line = "Error retrieving parameters " + bodyError.description();
    Log(line);
    loading_news_in_progress_.store(false);
    if (completion) completion({NewsError{line, -1, {}}, line, std::nullopt});
    return;
  }
  request.body = Compact(parameters);
  // The time is stamped before the transfer, so a request that fails on the way also starts the
  // waiting period. The two error returns above come earlier and leave the old stamp, so a bad URL
  // or body does not delay the next attempt.
  env_.standardDefaults->setDouble(lastNewsPullKey, env_.now());

  // The transfer holds the manager weakly and so does not prolong its life. The log function is
  // copied into the callback, which lets the response line be written even when the manager has
  // gone; the completion then gets the "Unable to assign self" error.
  fetcher_->start(std::move(request), [weak = weak_from_this(), log = env_.log,
                                       completion = std::move(completion)](NewsTransferResult result) {
    log("News response " + (result.response ? result.response->description() : std::string("none")) +
        ". Error: " + (result.error ? result.error->description() : std::string("none")));
    std::shared_ptr<EventManager> self = weak.lock();
    if (!self) {
      if (completion) completion({NewsError{kNoSelfDomain, -1, {}}, std::string(kNoSelfDomain), std::nullopt});
      return;
    }
    self->TransferEnded(std::move(result), completion);
  });
}

void EventManager::TransferEnded(NewsTransferResult result, const NewsCompletion& completion) {
  // Cleared before any completion runs, so a completion that asks for news again is not turned
  // away by this finished pull.
  loading_news_in_progress_.store(false);
  if (result.error) {
    if (result.error->code == kUrlErrorNotConnectedToInternet) {
      // Claims one retry without exceeding maxRetry when several threads count at once. A failed
      // exchange reloads `made` and the loop tests it again; a successful one leaves `made` at the
      // old count. With a maxRetry of 3, the counts 0, 1 and 2 would each win a retry, while 3
      // ends the loop with nothing claimed.
      int made = current_retry_.load();
      while (made < maxRetry && !current_retry_.compare_exchange_weak(made, made + 1)) {
      }
      if (made < maxRetry) {
        // The retry is only a notification posted after the delay; whoever observes it has to
        // start the pull. The job captures the center's pointer and not the manager, so the center
        // must outlive the delay.
        env_.afterOnMain(kRetryDelaySeconds, [center = env_.center] { center->Post(kGetNewsNotification); });
      }
    }
    // The caller hears of the error at once, whether or not a retry was arranged.
    if (completion) completion({result.error, result.error->localizedDescription(), std::nullopt});
    return;
  }
  handleResponse(result.data, result.response, completion);
}

void EventManager::handleResponse(const std::optional<std::string>& data,
                                  const std::optional<NewsHttpResponse>& response, const NewsCompletion& completion) {
  if (!response) {
    if (completion) completion({NewsError{kBadResponseDomain, -1, {}}, std::string(kBadResponseDomain), std::nullopt});
    return;
  }
  // The HTTP status becomes the error's code: a 404 reports 404, and a 200 that came without data
  // reports 200.
  if (response->statusCode != 200 || !data) {
    if (completion) {
      completion({NewsError{kNoDataDomain, response->statusCode, {}}, std::string(kNoDataDomain), std::nullopt});
    }
    return;
  }
  Json::Value reply;
  if (!ParseJson(*data, &reply)) {
    Log("Could not serialize the news and events data");
    const NewsError error{kSerializeDomain, kSerializeCode, {}};
    if (completion) completion({error, error.localizedDescription(), std::nullopt});
    return;
  }
  if (!IsArrayOfObjects(reply)) return;

  Json::Value passing(Json::arrayValue);
  for (const Json::Value& object : reply) {
    const NewsEvent event = NewsEvent::fromServer(object);
    if (std::find(supportedNotifications.begin(), supportedNotifications.end(), event.type) ==
        supportedNotifications.end()) {
      Log("Unsupported notification type");
      continue;
    }
    const std::string& tag = event.message.contentTag;
    // The tags are searched as substrings, so text may follow the underscore. The two do not
    // overlap: "weeklyNotification-inactive" has a hyphen where the active tag has its underscore.
    // Events with neither tag pass without a look at the statistics.
    if (tag.find(kWeeklyActiveTag) != std::string::npos) {
      if (!env_.statistics->shouldShowActiveNotification(event)) continue;
    } else if (tag.find(kWeeklyInactiveTag) != std::string::npos) {
      if (!env_.statistics->shouldShowInactiveNotification(event)) continue;
    }
    passing.append(object);
  }
  // Stored before the user's alert choices are applied, so the defaults can hold marketing or live
  // events that the scheduler and the completion do not get.
  env_.standardDefaults->setString(newsEventsKey, Compact(passing));

  Json::Value list(Json::arrayValue);
  const std::optional<AppSettings> settings = env_.appSettings();
  for (const Json::Value& object : passing) {
    const std::string topic = NewsEvent::fromServer(object).topic;
    // While the application settings are unknown, neither topic is filtered out.
    if (settings && !settings->hasMarketingAlerts && topic == kMarketingTopic) continue;
    if (settings && !settings->hasBrevantoLiveAlerts && topic == kLiveTopic) continue;
    list.append(object);
  }

  // The callback works on copies and does not touch the manager, so it may be answered after the
  // manager is gone. The completion below does not wait for this answer and receives the list even
  // when notifications are not authorized.
  env_.getNotificationSettings([schedule = env_.scheduleNews, log = env_.log, list](bool authorized) {
    if (!authorized) {
      log("Not authorized. Not scheduling notifications");
      return;
    }
    if (schedule) schedule(list);
  });
  if (completion) completion({std::nullopt, std::nullopt, list});
}

void EventManager::remoteSettingsDidUpdate(const Json::Value& remoteSettings) {
  foundation::DefaultsStore& defaults = *env_.standardDefaults;
  const Json::Value* live = JsonMember(remoteSettings, kShouldUseLiveActivitiesKey);
  // A missing or non-boolean value leaves the stored one alone, unlike the feed switch below,
  // which then falls back to off.
  if (live && live->isBool()) defaults.setBool(kShouldUseLiveActivitiesKey, live->asBool());

  const Json::Value* pull = JsonMember(remoteSettings, kShouldPullNewsEventsKey);
  if (pull && pull->isBool()) {
    defaults.setBool(kShouldPullNewsEventsKey, pull->asBool());
  } else {
    // Without a usable switch the events go at once. An explicit false only stores the switch, and
    // canPullNews() empties the events when it is next asked.
    defaults.setString(newsEventsKey, std::string());
    defaults.setBool(kShouldPullNewsEventsKey, false);
  }

  const Json::Value* url = JsonMember(remoteSettings, kNewsMessagingUrlKey);
  if (url && url->isString()) {
    const std::string value = url->asString();
    // The URL has to be in the defaults before the notification goes out, because a pull started
    // by an observer reads it from there in RequestUrl().
    defaults.setString(kNewsMessagingUrlKey, value);
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(suite_mutex_);
      // Only a URL that differs from the last one asks for news, so repeated reports of the same
      // settings stay quiet. The post is made after the lock is released, so an observer may call
      // lastMessagingTestSuite().
      changed = value != last_messaging_test_suite_;
      last_messaging_test_suite_ = value;
    }
    if (changed) env_.center->Post(kGetNewsNotification);
  } else {
    {
      std::lock_guard<std::mutex> lock(suite_mutex_);
      // Forgetting the last URL makes the same one count as changed when it is reported again
      // later.
      last_messaging_test_suite_.clear();
    }
    defaults.setString(kNewsMessagingUrlKey, std::string());
  }
}

std::string EventManager::decoratedLink(const std::string& link, const std::string& contentTag) const {
  return decorateLink(link, contentTag, env_.postData(), env_.log);
}

std::string EventManager::decorateLink(const std::string& link, const std::string& contentTag,
                                       const std::string& postData,
                                       const std::function<void(const std::string&)>& log) {
  // The default survives unreadable post data, a missing referrer and a source that is no string.
  std::string source = kDefaultSource;
  Json::Value object;
  if (ParseJson(postData, &object)) {
    const Json::Value* referrer = JsonMember(object, "referrer");
    const Json::Value* given = referrer ? JsonMember(*referrer, "source") : nullptr;
    if (given && given->isString()) source = given->asString();
  } else if (log) {
    log("Could not serialize post data object");
  }
  // A link that already has a query is continued with "&". For example "page?id=5" with the tag "a
  // b" and the default source becomes
  // "page?id=5&utm_source=brevanto&utm_medium=brevanto_app&utm_campaign=notification&utm_content=a%20b".
  // Only the source and the tag are encoded; the link itself is taken as it is.
  return link + (link.find('?') != std::string::npos ? "&" : "?") + "utm_source=" + QueryValue(source) +
         "&utm_medium=brevanto_app&utm_campaign=notification&utm_content=" + QueryValue(contentTag);
}

}  // namespace brevanto::desktop
