// The application side of the classifier: the block list from the service, the
// per-application trackers, the recently seen applications, block reports and the debounced
// watch-list signal.

#include <json/writer.h>

#include <algorithm>
#include <utility>

#include "base/inner_ip.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/traffic_rule_json.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace packetfiltering {
namespace {

// Turns the service's block list into static verdicts on the per-application trackers and reports
// blocked sockets. The list arrives as text or as a JSON array, is parsed into block and allow
// entries, and is stamped onto the existing trackers whose identifier matches. Trackers are keyed
// by application identifier; an unresolved application sits under a placeholder key, the prefix
// plus its pid, until its name arrives and it is moved. Trackers, recent applications, the
// notified list and the watch-list times share stateLock, while the report sink and the watch-list
// signal are called after the method's own lock scope has ended.
constexpr char kPlaceholderPrefix[] = "~|";
constexpr char kUsersFolder[] = "/users/";
// sizeof counts the terminating NUL, so the usable length is 8 - 1 = 7.
constexpr size_t kUsersFolderLength = sizeof(kUsersFolder) - 1;
constexpr char kBlockLogPrefix[] = "Blocked Socket | ";

// Keys of a block report beside those of the application record.
struct ReportKeys {
  static constexpr char IPV[] = "ipv";
  static constexpr char PROTOCOL[] = "protocol";
  static constexpr char LOCALPORT[] = "localPort";
  static constexpr char REMOTEPORT[] = "remotePort";
  static constexpr char DETECTIONTYPE[] = "detectionType";
  static constexpr char NAMEFROMTRACKER[] = "nameFromTracker";
  static constexpr char FRIENDLYNAME[] = "friendlyName";
  static constexpr char DYNAMICBLOCKED[] = "dynamicBlocked";
  static constexpr char ISHIGHLIKELIHOOD[] = "isHighLikelihood";
  static constexpr char STATICACTION[] = "staticAction";
  static constexpr char STATICNAME[] = "staticName";
};

// Keys of a recent-applications entry.
struct RecentKeys {
  static constexpr char NAME[] = "name";
  static constexpr char FRIENDLYNAME[] = "friendlyName";
  static constexpr char LASTSEEN[] = "lastSeen";
};

int64_t AppsNowSeconds() { return rtc::TimeUTCMillis() / rtc::kNumMillisecsPerSec; }

std::string Identifier(const Json::Value& description) { return AppLookup::getAppIdentifier(description, false); }

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One line "action,name,path": false when the line is not an entry.
bool ParseLine(const std::string& line, BlockedApp* app) {
  const size_t first = line.find(',');
  // Also rejects a line that ends at its first comma, such as "block,".
  if (first == std::string::npos || first + 1 >= line.size()) return false;
  const size_t second = line.find(',', first + 1);
  if (second == std::string::npos) return false;
  const std::string action = line.substr(0, first);
  if (action == "block") {
    app->action = APP_ACTION_BLOCK;
  } else if (action == "silentblock") {
    app->action = APP_ACTION_SILENTBLOCK;
  } else if (action == "allow") {
    app->action = APP_ACTION_ALLOW;
  } else {
    return false;
  }
  app->name = line.substr(first + 1, second - first - 1);
  // The path is everything after the second comma, so it may hold commas itself while the name
  // cannot. "block,Foo,/Apps/A,b" gives the name "Foo" and the path "/apps/a,b". Only the path is
  // lowercased; the name keeps its case for reports.
  app->path = Lower(line.substr(second + 1));
  return true;
}

// The four-iterator form of std::equal compares lengths too. Order counts as a difference, and has
// to, because the last matching entry decides a tracker's action.
bool SameEntries(const std::vector<BlockedApp>& a, const std::vector<BlockedApp>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const BlockedApp& x, const BlockedApp& y) {
    return x.name == y.name && x.path == y.path && x.action == y.action;
  });
}

const char* StaticActionText(int action) {
  if (action == APP_ACTION_BLOCK) return "BLOCK";
  if (action == APP_ACTION_ALLOW) return "ALLOW";
  // Anything but a plain block or allow reads as NONE, a silent block included.
  return "NONE";
}

}  // namespace

void AppBlocker::SetBlockList(const Json::Value& list) {
  Json::Value lines = list;
  if (list.isString()) {
    lines = Json::Value(Json::arrayValue);
    const std::string text = list.asString();
    size_t start = 0;
    for (;;) {
      const size_t end = text.find('\n', start);
      // For "x\r\ny" the first round finds the break at 2, cuts "x\r" down to "x" and continues at
      // 3; the second finds no break, takes "y" and ends. A trailing newline yields one empty
      // line, which ParseLine rejects.
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      lines.append(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // A number or an object leaves the installed lists alone, whereas an empty string has become an
  // array with one empty line and so installs two empty lists.
  if (!lines.isArray()) return;
  std::vector<BlockedApp> block;
  std::vector<BlockedApp> allow;
  for (const Json::Value& element : lines) {
    if (!element.isString()) continue;
    BlockedApp app;
    // A bad line is dropped on its own; the rest of the list still takes effect.
    if (!ParseLine(element.asString(), &app)) continue;
    (app.action == APP_ACTION_ALLOW ? allow : block).push_back(std::move(app));
  }
  setCachedApps(std::move(block), std::move(allow));
}

void AppBlocker::setCachedApps(std::vector<BlockedApp> block, std::vector<BlockedApp> allow) {
  rtc::CritScope lock(&stateLock);
  // A list whose entries differ is installed even when its counts match the installed one.
  if (SameEntries(block, blockedApps) && SameEntries(allow, allowedApps)) return;
  blockedApps = std::move(block);
  allowedApps = std::move(allow);
  for (auto& [identifier, tracker] : appTrackers) {
    // Block entries first, then allow entries: the last match wins, so allow overrides block.
    for (const std::vector<BlockedApp>* list : {&blockedApps, &allowedApps}) {
      for (const BlockedApp& app : *list) {
        // The path may occur anywhere in the identifier, and an entry without a path applies to
        // every tracker.
        if (!app.path.empty() && identifier.find(app.path) == std::string::npos) continue;
        tracker->staticAction = app.action;
        tracker->staticName = app.name;
      }
    }
  }
}

bool AppBlocker::matchesApp(const BlockedApp& app, const Json::Value& description) {
  return matchesApp(app.path, description);
}

bool AppBlocker::matchesApp(const std::string& entryPath, const Json::Value& description) {
  std::string path = entryPath;
  // A path in a user's folder matches that path in every user's folder.
  if (path.size() > kUsersFolderLength && path.compare(0, kUsersFolderLength, kUsersFolder) == 0) {
    // "/users/al/app/foo" has its next slash at 9, so the path becomes "app/foo". Without a
    // further slash, as in "/users/al", the path is compared whole.
    const size_t slash = path.find('/', kUsersFolderLength);
    if (slash != std::string::npos) path = path.substr(slash + 1);
  }
  const Json::Value* name = rulejson::TextMember(description, AppLookup::Keys::NAME);
  if (name) {
    if (path.empty() || name->asString().find(path) != std::string::npos) return true;
  }
  const Json::Value* service = rulejson::TextMember(description, AppLookup::Keys::SERVICE);
  // Unlike the name, which only has to contain the path, the service must equal it exactly.
  return service && service->asString() == path;
}

// Finds or creates the tracker for an application. It reads and changes appTrackers without taking
// stateLock, so the caller must hold it. A description without an identifier gets a fresh tracker
// that is not stored and lives only as long as the returned pointer or its copies.
std::shared_ptr<appTracker> AppBlocker::getAppTracker(const Json::Value& description) {
  const std::string identifier = Identifier(description);
  std::shared_ptr<appTracker> tracker;
  if (!identifier.empty()) {
    auto it = appTrackers.find(identifier);
    if (it != appTrackers.end()) tracker = it->second;
  }
  if (!tracker) {
    tracker = std::make_shared<appTracker>();
    if (!identifier.empty()) {
      tracker->name = identifier;
      tracker->friendlyName = identifier;
      appTrackers.emplace(identifier, tracker);
    }
  }
  // Filled once and then kept; while it is still empty, each later call tries again.
  if (tracker->matchString.empty()) tracker->matchString = AppLookup::getAppMatchString(description);
  recordRecentApp(description);
  return tracker;
}

void AppBlocker::updateTrackersForNewName(unsigned long pid, std::string name, std::string friendlyName) {
  if (name.empty()) return;
  rtc::CritScope lock(&stateLock);
  auto it = appTrackers.find(kPlaceholderPrefix + std::to_string(pid));
  if (it == appTrackers.end()) return;
  // This reference keeps the tracker alive across the erase. Cached verdicts share the same
  // object, so they see the new name without being touched.
  std::shared_ptr<appTracker> tracker = it->second;
  tracker->name = name;
  tracker->matchString = name;
  tracker->friendlyName = friendlyName;
  appTrackers.erase(it);
  appTrackers.emplace(name, tracker);
}

void AppBlocker::recordRecentApp(const Json::Value& description) {
  const std::string identifier = Identifier(description);
  // Placeholder keys are left out, so the list holds resolved names only. The 2 is the length of
  // the prefix.
  if (identifier.empty() || identifier.compare(0, 2, kPlaceholderPrefix) == 0) return;
  rtc::CritScope lock(&stateLock);
  recentApp& app = recentApps[identifier];
  app.lastSeen = AppsNowSeconds();
  const std::string friendly = rulejson::Text(description, AppLookup::Keys::FRIENDLYNAME);
  // An empty friendly name must not wipe out one learned earlier.
  if (!friendly.empty()) app.friendlyName = friendly;
  // A call adds at most one entry, so removing a single one restores the limit.
  if (recentApps.size() <= kMaxRecentApps) return;
  auto oldest = recentApps.begin();
  for (auto it = recentApps.begin(); it != recentApps.end(); ++it) {
    if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  recentApps.erase(oldest);
}

Json::Value AppBlocker::getRecentApps(int count) const {
  Json::Value apps(Json::arrayValue);
  if (count <= 0) return apps;
  std::vector<std::pair<std::string, recentApp>> copy;
  {
    rtc::CritScope lock(&stateLock);
    // Copied so that sorting and building the JSON happen without the lock.
    copy.assign(recentApps.begin(), recentApps.end());
  }
  std::stable_sort(copy.begin(), copy.end(),
                   [](const auto& a, const auto& b) { return a.second.lastSeen > b.second.lastSeen; });
  // count is positive here, so the cast cannot wrap.
  const size_t shown = static_cast<size_t>(std::min(count, kMaxRecentAppsReported));
  for (size_t i = 0; i < copy.size() && i < shown; ++i) {
    Json::Value app(Json::objectValue);
    app[RecentKeys::NAME] = copy[i].first;
    app[RecentKeys::FRIENDLYNAME] = copy[i].second.friendlyName;
    // A negative time would turn into a huge unsigned number, hence the floor of 0.
    app[RecentKeys::LASTSEEN] = Json::UInt64(std::max<int64_t>(copy[i].second.lastSeen, 0));
    apps.append(app);
  }
  return apps;
}

void AppBlocker::notifyFor(Json::Value description, const PacketInformation& info,
                           const std::shared_ptr<appTracker>& tracker, int detection) {
  if (!blockingEnabled.load() || !tracker || tracker->staticAction == APP_ACTION_SILENTBLOCK) return;
  bool wasDynamic;
  bool forceDisconnect;
  Json::Value report;
  std::string identifier;
  {
    rtc::CritScope lock(&stateLock);
    // Zero means no new detection and leaves the tracker's stored type as it was.
    if (detection != 0 && detection != tracker->detectionType) tracker->detectionType = detection;
    forceDisconnect = tracker->staticAction == APP_ACTION_BLOCK || tracker->isHighLikelihood;
    wasDynamic = tracker->dynamicBlocked;
    // Must be read before the description is moved into the report below.
    identifier = Identifier(description);
    // One report per identifier, until newer ones push it out of the bounded list or
    // cleanupSavedPortLists(true) empties it.
    if (std::find(notifiedApps.begin(), notifiedApps.end(), identifier) != notifiedApps.end()) return;

    report = description.isObject() ? std::move(description) : Json::Value(Json::objectValue);
    if (info.family == 4 || info.family == 6) report[ReportKeys::IPV] = info.family;
    if (info.protocol == ipproto::kUdp) {
      report[ReportKeys::PROTOCOL] = "udp";
    } else if (info.protocol == ipproto::kTcp) {
      report[ReportKeys::PROTOCOL] = "tcp";
    } else {
      report[ReportKeys::PROTOCOL] = info.protocol;
    }
    // Ports are held in network byte order and reported in host order.
    report[ReportKeys::LOCALPORT] = ntohs(info.localPort);
    report[ReportKeys::REMOTEPORT] = ntohs(info.remotePort);
    report[ReportKeys::DETECTIONTYPE] = detection;
    report[ReportKeys::NAMEFROMTRACKER] = tracker->name;
    report[ReportKeys::FRIENDLYNAME] = tracker->friendlyName;
    report[ReportKeys::DYNAMICBLOCKED] = tracker->dynamicBlocked;
    report[ReportKeys::ISHIGHLIKELIHOOD] = tracker->isHighLikelihood;
    const char* action = StaticActionText(tracker->staticAction);
    report[ReportKeys::STATICACTION] = action;
    if (tracker->staticAction == APP_ACTION_BLOCK || tracker->staticAction == APP_ACTION_ALLOW) {
      report[ReportKeys::STATICNAME] = tracker->staticName;
    }

    notifiedApps.push_back(identifier);
    if (notifiedApps.size() > kMaxNotifiedApps) notifiedApps.pop_front();
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  RTC_LOG(LS_INFO) << kBlockLogPrefix << Json::writeString(writer, report);
  // The flags were copied under the lock, so the sink gets values that match the report even if
  // the tracker has changed since.
  if (BlockReportSink sink = blockReportSink.load()) sink(report, wasDynamic, forceDisconnect);
}

void AppBlocker::debounceSignalLPDomainWatchlistHit(const std::string& hit) {
  {
    rtc::CritScope lock(&stateLock);
    const int64_t now = AppsNowSeconds();
    auto it = watchlistHitTimes.find(hit);
    // A held-back hit does not renew its time, so a steady stream signals again once more than
    // kWatchlistDebounceSeconds have passed since the last signal. A gap of exactly that length is
    // still held back.
    if (it != watchlistHitTimes.end() && now - it->second <= kWatchlistDebounceSeconds) return;
    if (it == watchlistHitTimes.end() && watchlistHitTimes.size() >= kMaxWatchlistHitTimes) {
      // Hits older than the debounce no longer hold anything back.
      std::erase_if(watchlistHitTimes, [now](const auto& entry) { return now - entry.second > kWatchlistDebounceSeconds; });
    }
    watchlistHitTimes[hit] = now;
  }
  SignalLPDomainWatchlistHit(hit);
}

}  // namespace packetfiltering
}  // namespace brevanto
