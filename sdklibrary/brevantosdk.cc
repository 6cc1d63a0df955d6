/*
 * Runs the lifetime of the client object and the calls that await no reply. Construction opens the
 * link and starts a thread that, once per interval, repeats the statistics subscription while it
 * is wanted. That thread and callers of enableStatUpdates share the wanted flag under one
 * recursive mutex. Destruction runs in strict order: thread, link, then cached trees.
 */
#include "sdklibrary/brevantosdk.h"

#include <algorithm>

#include "localization/sdklibraryTranslationTable.h"
#include "localization/translator.h"
#include "sdklibrary/isp_stats.h"
#include "sdklibrary/websockets.h"

namespace brevantosdk {
namespace {

constexpr size_t kMaxStatPeriods = 5;

}  // namespace

BrevantoSDK::BrevantoSDK(BrevantoSDK_CreateSettings settings,
                         std::chrono::milliseconds stats_renewal_interval)
    : statsRenewalInterval(stats_renewal_interval) {
  load_sdklibraryTranslationTable();
  copyText(appName, fieldText(settings.appName));
  websocket = std::make_unique<WebsocketImpl>(fieldText(settings.host).c_str(), settings.port);
  if (appName[0] != '\0') setAppName(appName);
  // Held until the constructor returns, so the new thread cannot read `running` or send before
  // then.
  std::lock_guard<std::recursive_mutex> lock(statsMutex);
  running = true;
  statsThread = std::thread(&BrevantoSDK::statsEnabledRunner, this);
}

BrevantoSDK::~BrevantoSDK() {
  {
    std::lock_guard<std::recursive_mutex> lock(statsMutex);
    running = false;
    statsCondition.notify_all();
  }
  // Joined with statsMutex released, because the runner must take it again to leave its wait.
  if (statsThread.joinable()) statsThread.join();
  // The link goes first: its reader thread may be storing a tree right now.
  websocket.reset();
  std::lock_guard<std::mutex> lock(ispStatsMutex());
  for (auto& entry : adapterIspStats) {
    if (entry.second != nullptr) cJSON_Delete(entry.second);
    entry.second = nullptr;
  }
  adapterIspStats.clear();
}

void BrevantoSDK::statsEnabledRunner() {
  for (;;) {
    std::unique_lock<std::recursive_mutex> lock(statsMutex);
    // A notification only makes the thread look at `running` again: it never restarts the
    // interval.
    const auto deadline = std::chrono::steady_clock::now() + statsRenewalInterval;
    // The deadline is fixed per round: with 45 s, a notification after 10 s leaves 35 s to wait.
    while (running && statsCondition.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (!running) return;
    // Called with statsMutex still held, hence the recursive mutex; a concurrent disable cannot
    // slip in between test and send. Renewals carry no periods.
    if (statsEnabled) enableStatUpdates(true, 0, nullptr);
  }
}

BrevantoSDK_BaseResult BrevantoSDK::setAppName(const char* name) {
  BrevantoSDK_BaseResult result{};
  const std::string text = name != nullptr ? name : "";
  // Takes effect even without a link; null counts as empty text.
  brevanto::localization::setProductName(text);
  if (!websocket) {
    noWebsocketImplementation(result);
    return result;
  }
  Json::Value payload;
  payload["name"] = text;
  websocket->sendRequest("set_app_name", payload);
  return result;
}

std::mutex& ispStatsMutex() {
  // Never destroyed, so that a client object that outlives static destruction can still lock.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

BrevantoSDK_BaseResult BrevantoSDK::enableStatUpdates(bool enable, uint8_t count,
                                                      const uint32_t* periods) {
  BrevantoSDK_BaseResult result{};
  if (!websocket) {
    noWebsocketImplementation(result);
    return result;
  }
  std::lock_guard<std::recursive_mutex> lock(statsMutex);
  // Flag and request change under one lock, so requests are issued in the order the flag changed.
  statsEnabled = enable;
  statsCondition.notify_all();
  Json::Value payload;
  payload["enable"] = statsEnabled;
  if (count != 0 && statsEnabled && periods != nullptr) {
    Json::Value& list = payload["periods"];
    // A count of 8 sends periods[0] to periods[4]; a count of 3 sends all three.
    for (size_t i = 0; i < std::min<size_t>(count, kMaxStatPeriods); ++i) {
      list.append(Json::UInt(periods[i]));
    }
  }
  websocket->sendRequest("stat_subscribe", payload);
  return result;
}

void BrevantoSDK::unregisterCallback(uint64_t id) {
  if (websocket) websocket->removeCallback(id);
}

}  // namespace brevantosdk
