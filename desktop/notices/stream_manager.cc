/*
 * Turns snapshots of streaming statistics into start, end and invitation notices. Each snapshot
 * must pass the hasStreamSaveAlerts switch; TrackStartAndEnd then compares its active count with
 * the previous one, and CheckSavedStreams looks for one finished stream worth an invitation. The
 * engine state arrives separately through stateUpdated, which keeps the state and connection time
 * that CheckSavedStreams depends on. Invitations given are recorded in the defaults store by local
 * day and stream id, so the daily limit outlives this object.
 */
#include "desktop/notices/stream_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/facade/brevanto.h"
#include "desktop/notices/ptunnel_user_notification_manager.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kStateKey[] = "state";
constexpr char kAlertsOff[] = "Streaming stats hasStreamSaveAlerts not enabled";
constexpr int64_t kConnectedState = 6;
constexpr int64_t kLastState = 8;
// An invitation is earned by a stream of at least this length that ended less than
// kRecentEndSeconds ago, at most kInvitationsPerDay times a day.
constexpr uint64_t kMinimumDurationSeconds = 181;
constexpr double kRecentEndSeconds = 1200;
constexpr Json::ArrayIndex kInvitationsPerDay = 2;

double StreamNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::tm LocalTime(double seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

// Compares calendar days, not a 24-hour span: 23:59 and 00:01 two minutes later are different
// days.
bool SameLocalDay(double a, double b) {
  const std::tm first = LocalTime(a);
  const std::tm second = LocalTime(b);
  return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

// "startTime" → "start_time", "groupID" → "group_id": a capital starts a new word unless it
// continues a run of capitals that no lower-case letter follows.
std::string SnakeCase(const std::string& name) {
  std::string snake;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0) {
      const unsigned char previous = static_cast<unsigned char>(name[i - 1]);
      const bool nextLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (!std::isupper(previous) || nextLower) snake += '_';
    }
    snake += static_cast<char>(std::tolower(c));
  }
  return snake;
}

}  // namespace

std::shared_ptr<StreamManager> StreamManager::create(Environment environment) {
  // The observer needs a weak_ptr, which exists only once a shared_ptr owns the manager, so
  // registration happens here and not in the constructor. Capturing a shared_ptr would let the
  // registration keep the manager alive, and the destructor that removes it would not run.
  auto manager = std::shared_ptr<StreamManager>(new StreamManager(std::move(environment)));
  if (manager->center_) {
    manager->stateObserver_ = manager->center_->AddObserver(
        client::Brevanto::kStateDidUpdate,
        [weak = std::weak_ptr<StreamManager>(manager)](const std::string&, const std::string& object) {
          if (const std::shared_ptr<StreamManager> self = weak.lock()) self->stateUpdated(object);
        });
  }
  return manager;
}

// now_ and log_ get defaults here and are called without a test; appSettings_ and notices_ may
// stay empty and are checked at each use.
StreamManager::StreamManager(Environment environment)
    : appSettings_(std::move(environment.appSettings)),
      myDefaults_(std::move(environment.myDefaults)),
      notices_(std::move(environment.notices)),
      center_(environment.center),
      now_(environment.now ? std::move(environment.now) : StreamNow),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }) {}

StreamManager::~StreamManager() {
  if (center_ && stateObserver_ != 0) center_->RemoveObserver(stateObserver_);
}

std::string StreamManager::streamRecordText(const client::StreamStats& stream) {
  const Json::Value keyed = client::encodeKeyed(stream);
  Json::Value record(Json::objectValue);
  for (const std::string& name : keyed.getMemberNames()) record[SnakeCase(name)] = keyed[name];
  return CompactJsonText(record);
}

std::string StreamManager::dayText(double seconds) {
  const std::tm local = LocalTime(seconds);
  char text[64];
  // CheckSavedStreams uses this text as the key of the day's invitations, so another format or
  // locale starts a new count. In the "C" locale 30 December 2024 gives "12/30/24".
  const size_t length = std::strftime(text, sizeof text, "%x", &local);
  return std::string(text, length);
}

std::shared_ptr<PTunnelUserNotificationManager> StreamManager::Notices() const {
  return notices_ ? notices_() : nullptr;
}

void StreamManager::stateUpdated(const std::string& object) {
  Json::Value value;
  if (ParseJsonBounded(object, JsonParseLimits{}, &value) != JsonParseResult::kOk || !value.isObject()) return;
  const Json::Value& state = value[kStateKey];
  // A missing key reads as null and fails here. Rejected input leaves the last state and the
  // connection time as they were.
  if (!state.isIntegral() || !state.isInt64()) return;
  const int64_t raw = state.asInt64();
  if (raw < 0 || raw > kLastState) return;
  currentBrevantoState_ = raw;
  if (raw == kConnectedState) {
    currentConnectedTime_ = now_();
  } else {
    currentConnectedTime_.reset();
  }
}

void StreamManager::streamingStatsDidUpdate(const client::StreamingStats& sessionStats) {
  const std::optional<AppSettings> settings = appSettings_ ? appSettings_() : std::nullopt;
  // A missing settings record counts as switched off. The counters then stay untouched, so the
  // next update that passes is compared with the last one that did.
  if (!settings || !settings->hasStreamSaveAlerts) {
    log_(kAlertsOff);
    return;
  }
  TrackStartAndEnd(sessionStats);
  CheckSavedStreams(sessionStats);
}

// Only changes between none and some are announced. With active counts 0, 2, 1, 0 the start notice
// comes at 2 with the first counted stream's name, nothing happens at 1, and the end notice comes
// at the last 0.
void StreamManager::TrackStartAndEnd(const client::StreamingStats& stats) {
  int64_t active = 0;
  std::string name;
  for (const client::StreamStats& stream : stats.streams) {
    if (!stream.active || stream.name == kTestStreamName || stream.userPriority) continue;
    if (active == 0) name = stream.name;
    ++active;
  }
  const std::shared_ptr<PTunnelUserNotificationManager> notices = Notices();
  if (active > 0) {
    if (lastActiveStream_ == 0 && notices) notices->showStreamStartNotification(name);
  } else if (lastActiveStream_ > 0 && notices) {
    // The current update has no active stream to name, so the previous name is used; this must run
    // before it is overwritten below.
    notices->showStreamEndNotification(lastStreamingAppName_);
  }
  lastActiveStream_ = active;
  lastStreamingAppName_ = name;
}

void StreamManager::CheckSavedStreams(const client::StreamingStats& stats) {
  if (currentBrevantoState_ != kConnectedState) return;
  Json::Value record(Json::objectValue);
  if (myDefaults_) {
    if (std::optional<Json::Value> stored = myDefaults_->getObject(kStreamNotificationsKey)) record = *stored;
  }
  const double now = now_();
  const std::string day = dayText(now);
  // Wait until every stream has ended.
  for (const client::StreamStats& stream : stats.streams) {
    if (stream.active) return;
  }
  std::vector<const client::StreamStats*> candidates;
  for (const client::StreamStats& stream : stats.streams) {
    if (!stream.userPriority) candidates.push_back(&stream);
  }
  // The newest first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const client::StreamStats* a, const client::StreamStats* b) {
                     return a->startTime > b->startTime;
                   });
  // One copy before the loop is enough, because the loop ends with the first invitation.
  const Json::Value dayEntry = record[day].isObject() ? record[day] : Json::Value(Json::objectValue);
  for (const client::StreamStats* stream : candidates) {
    const std::string id = std::to_string(stream->id);
    const uint64_t end = stream->startTime + stream->duration;
    const bool endedInThisConnection =
        currentConnectedTime_ ? static_cast<double>(end) > *currentConnectedTime_ : end != 0;
    // With now at 10000, a stream started at 9000 that ran 300 seconds ended at 9300: long enough,
    // and 700 seconds ago. It also needs at least one save of some kind, a start on today's local
    // date and no entry of its own for today. A length of 180, or an end exactly 1200 seconds ago,
    // fails.
    if (!SameLocalDay(static_cast<double>(stream->startTime), now) || dayEntry.size() >= kInvitationsPerDay ||
        dayEntry.isMember(id) || !endedInThisConnection || stream->active ||
        stream->duration < kMinimumDurationSeconds || now - static_cast<double>(end) >= kRecentEndSeconds ||
        stream->failoverSaves + stream->redundantSaves + stream->speedSaves == 0) {
      continue;
    }
    if (myDefaults_) {
      // Recorded before the notice is shown, so an invitation counts even when there is no manager
      // to show it.
      myDefaults_->update(kStreamNotificationsKey, [&](Json::Value& value) {
        if (!value.isObject()) value = Json::Value(Json::objectValue);
        if (!value[day].isObject()) value[day] = Json::Value(Json::objectValue);
        value[day][id] = true;
      });
    }
    Json::Value userInfo(Json::objectValue);
    userInfo[kCurrentStreamKey] = streamRecordText(*stream);
    if (const std::shared_ptr<PTunnelUserNotificationManager> notices = Notices()) {
      notices->showStreamSavedNotification(userInfo);
    }
    // At most one invitation goes out per update, for the newest stream that qualifies.
    return;
  }
}

}  // namespace brevanto::desktop
