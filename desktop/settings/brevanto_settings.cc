/*
 * Keeps the application's stored settings in step with what the engine reports. Each vendor
 * local-settings update is stored raw, mapped to an AppSettings record that replaces the stored
 * one, and compared with the old record to clear pending notices or ask for news. Post data takes
 * another path: a notification goes to the worker pool, is compared with the stored copy, is
 * written back on the main loop and may lead to a news request. Callbacks hold weak pointers, so
 * late ones do nothing once the store is gone. Without a usable suite, writes are dropped and
 * reads give empty results.
 */
#include "desktop/settings/brevanto_settings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "desktop/settings/news_services.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"

namespace brevanto::desktop {
namespace {

constexpr char kMarketingTopic[] = "marketing";
constexpr char kLiveTopic[] = "brevantoLive";
constexpr char kVendorLocalSettings[] = "vendorLocalSettings";
constexpr char kTheme[] = "theme";
constexpr int kNewsTimeoutSeconds = 20;
// Engine states above this one (signed in and beyond) get news.
constexpr int64_t kNewsStateFloor = 2;

void Log(const std::string& line) { foundation::SystemLog::write(line); }

std::mutex g_shared_mutex;
std::shared_ptr<BrevantoSettings> g_shared;  // guarded by g_shared_mutex

bool ParseSettingsJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Looks a key up without inserting it, and gives null for a parent that is not an object, so
// callers test a missing key and a wrong parent in the same way.
const Json::Value* Member(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

}  // namespace

std::shared_ptr<BrevantoSettings> BrevantoSettings::create(Environment environment) {
  std::shared_ptr<BrevantoSettings> settings(new BrevantoSettings(std::move(environment)));
  std::weak_ptr<BrevantoSettings> weak = settings;
  // Registration waits until a shared_ptr owns the object, because the observer needs a weak
  // pointer to it. A strong pointer here would let the notification center keep the store alive,
  // and the destructor that removes the observer would not run.
  settings->observer_ =
      settings->env_.center->AddObserver(kReportRequestPostData, [weak](const std::string&, const std::string& object) {
        if (auto self = weak.lock()) {
          self->reportRequestPostDataUpdated(object);
        }
      });
  return settings;
}

std::shared_ptr<BrevantoSettings> BrevantoSettings::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // The copy is taken under the lock, so the caller's store stays alive even if installShared
  // replaces the global one right afterwards.
  return g_shared;
}

void BrevantoSettings::installShared(std::shared_ptr<BrevantoSettings> settings) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  g_shared = std::move(settings);
}

BrevantoSettings::BrevantoSettings(Environment environment) : env_(std::move(environment)) {
  if (!env_.newsManager) env_.newsManager = std::make_shared<NewsManager>();
  if (!env_.noticeRemover) env_.noticeRemover = std::make_shared<PendingNoticeRemover>();
  if (env_.openSuite) mydefaults_ = env_.openSuite();
  // An unusable suite is treated like one that could not be opened, so the accessors have to test
  // only for null.
  if (mydefaults_ && !mydefaults_->usable()) mydefaults_.reset();
  security_defaults_ = env_.facade ? env_.facade->securityDefaults() : nullptr;
  if (!security_defaults_ || !security_defaults_->usable()) security_defaults_ = env_.standardDefaults;
}

BrevantoSettings::~BrevantoSettings() {
  if (observer_) env_.center->RemoveObserver(observer_);
}

std::optional<AppSettings> BrevantoSettings::appSettings() const {
  std::shared_ptr<foundation::DefaultsStore> suite = env_.openSuite ? env_.openSuite() : nullptr;
  if (!suite) return std::nullopt;
  const std::optional<std::string> text = suite->getString(appSettingsKey);
  if (!text) return std::nullopt;
  return AppSettings::decode(*text);
}

void BrevantoSettings::saveAppSettings(const AppSettings& settings) {
  if (mydefaults_) mydefaults_->setString(appSettingsKey, settings.encode());
}

Json::Value BrevantoSettings::rawLocalSettings() const {
  const std::optional<std::string> text = mydefaults_ ? mydefaults_->getString(rawLocalSettingsKey) : std::nullopt;
  if (!text) return Json::Value(Json::objectValue);
  Json::Value value;
  if (!ParseSettingsJson(*text, &value)) {
    Log("Unable to serialize local settings");
    return Json::Value(Json::objectValue);
  }
  // Valid JSON of another kind, such as an array, also becomes an empty object, so callers can
  // look up members without checking the type.
  return value.isObject() ? value : Json::Value(Json::objectValue);
}

void BrevantoSettings::setRawLocalSettings(const Json::Value& settings) {
  if (mydefaults_) mydefaults_->setString(rawLocalSettingsKey, Compact(settings));
}

std::string BrevantoSettings::postData() const {
  return mydefaults_ ? mydefaults_->getString(postDataKey).value_or(std::string()) : std::string();
}

void BrevantoSettings::setPostData(const std::string& text) {
  if (mydefaults_) mydefaults_->setString(postDataKey, text);
}

PostData BrevantoSettings::currentPostData() const {
  Json::Value object;
  if (!ParseSettingsJson(postData(), &object) || !object.isObject()) {
    Log("Unable to serialize post data");
    // An absent or unreadable record counts as zeros and an empty user. HandlePostData then sees a
    // first report with, say, daysInstalled 3 as a change.
    return PostData();
  }
  return PostData::fromObject(object);
}

bool BrevantoSettings::killSwitchEnabled() {
  const std::optional<client::PrivacySettings> privacy = env_.facade->privacySettings();
  const bool reported = privacy && privacy->killswitch;
  Log(std::string("Setting killswitch - ") + (reported ? "true" : "false"));
  if (!security_defaults_) return reported;
  // Without an answer from the engine the last stored value counts: after a report of true, a
  // later call that gets no privacy settings still returns true. The stored value is not written
  // on this path, so a missing answer cannot replace it with false.
  if (!privacy) return security_defaults_->getBool(kKillSwitchKey).value_or(false);
  security_defaults_->setBool(kKillSwitchKey, reported);
  return reported;
}

bool BrevantoSettings::onDemandEnabled() const {
  const std::optional<client::PrivacySettings> privacy = env_.facade->privacySettings();
  return privacy && privacy->onDemand;
}

void BrevantoSettings::startListening() {
  env_.facade->setServerSettingsDelegate(weak_from_this());
  env_.facade->setVendorLocalSettingsDelegate(weak_from_this());
}

// Relies on the new record being saved already, since it reads the stored one again. A switch
// going from false to true gives true; one going from true to false has its topic's pending
// notices removed and gives false. With no earlier record, a switch that is off also takes the
// removal path.
bool BrevantoSettings::AlertSwitchChanged(const std::optional<AppSettings>& before, const AppSettings& after,
                                          bool AppSettings::*field, const char* topic) {
  if (before && (*before).*field == after.*field) return false;
  const std::optional<AppSettings> now = appSettings();
  if (now && !((*now).*field)) {
    env_.noticeRemover->removePendingNotices(topic, [] { Log("Marketing alerts have been cleared"); });
    return false;
  }
  return true;
}

void BrevantoSettings::localSettingsDidUpdate(const Json::Value& localSettings) {
  setRawLocalSettings(localSettings);
  // The old record must be read before saveAppSettings replaces it; afterwards both sides of the
  // comparison would be equal and no switch would ever count as changed.
  const std::optional<AppSettings> before = appSettings();
  const AppSettings after = AppSettings::fromVendorLocalSettings(localSettings);
  saveAppSettings(after);
  has_set_vendor_local_settings_ = true;

  bool alertTurnedOn = AlertSwitchChanged(before, after, &AppSettings::hasBrevantoLiveAlerts, kLiveTopic);
  // The call stands left of the || so that it runs even when the first switch turned on; in the
  // other order, short-circuiting would skip the removal of marketing notices.
  alertTurnedOn = AlertSwitchChanged(before, after, &AppSettings::hasMarketingAlerts, kMarketingTopic) || alertTurnedOn;

  if (!localSettings.isObject() || localSettings.empty()) return;

  const Json::Value* suite = Member(localSettings, kUseMessagingTestSuiteKey);
  if (suite && suite->isBool()) {
    const bool value = suite->asBool();
    env_.standardDefaults->setBool(kUseMessagingTestSuiteKey, value);
    // The pull gate then counts the last pull as long past.
    env_.standardDefaults->setDouble(NewsManager::kLastPullKey, 0);
    // The remembered value starts as false, so a first update carrying true counts as a change and
    // one carrying false does not. News is requested only if an alert switch also turned on in
    // this same update.
    if (value != last_use_messaging_test_suite_) {
      env_.noticeRemover->removePendingNotices(kMarketingTopic,
                                               [] { Log("Marketing notifications have been removed"); });
      if (alertTurnedOn) env_.center->Post(kGetNewsNotification);
    }
    last_use_messaging_test_suite_ = value;
  }

  const Json::Value* vendor = Member(localSettings, kVendorLocalSettings);
  if (vendor && vendor->isObject()) {
    const Json::Value* asked = Member(*vendor, kStreamingBypassAskedKey);
    if (asked && asked->isBool()) env_.standardDefaults->setBool(kStreamingBypassAskedKey, asked->asBool());
    const Json::Value* theme = Member(*vendor, kTheme);
    // JsonCpp also calls a real number without a fraction integral, so 2.0 is posted as 2 while
    // 1.5 is ignored. The isInt64 test keeps asInt64 from throwing on an unsigned value beyond its
    // range.
    if (theme && theme->isIntegral() && theme->isInt64()) {
      Json::Value object(Json::objectValue);
      object[kTheme] = theme->asInt64();
      env_.center->Post(kDarkModeNotification, Compact(object));
    }
  }
}

void BrevantoSettings::reportRequestPostDataUpdated(const std::string& object) {
  foundation::WorkerPool::shared().async([weak = weak_from_this(), object] {
    if (std::shared_ptr<BrevantoSettings> self = weak.lock()) self->HandlePostData(object);
  });
}

void BrevantoSettings::HandlePostData(const std::string& text) {
  Json::Value object;
  if (!ParseSettingsJson(text, &object)) return;
  const Json::Value* data = Member(object, "data");
  if (!data || !data->isObject()) return;
  const PostData incoming = PostData::fromObject(*data);
  const PostData stored = currentPostData();
  if (incoming != stored) has_sent_post_data_.store(false);
  // Only the write moves to the main loop; the comparison above has already used the old record.
  // The JSON is serialised now because `data` points into a local object that is gone when the job
  // runs.
  env_.mainLoop->post([weak = weak_from_this(), serialised = Compact(*data)] {
    if (std::shared_ptr<BrevantoSettings> self = weak.lock()) self->setPostData(serialised);
  });
  // The state is tested first, so a report at state 2 leaves the flag alone and a later one at
  // state 3 can still ask for news. The exchange lets only one of several concurrent workers go
  // on, and repeated equal reports stop here until the data changes.
  if (currentBrevantoState(*env_.facade) > kNewsStateFloor && !has_sent_post_data_.exchange(true)) {
    if (env_.newsManager->pullGateAllows()) env_.newsManager->getNewsAndEvents(kNewsTimeoutSeconds, nullptr);
  }
}

}  // namespace brevanto::desktop
