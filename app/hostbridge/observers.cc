// Sleep and wake of the host, state records in the group defaults and the system's DNS
// servers.

#include "app/hostbridge/observers.h"

#include <arpa/inet.h>
#include <json/value.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/hostbridge/paths.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/timefunc.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "foundation/tunnel_dns.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

std::atomic<uint32_t> sleep_time{0};

namespace {

// The resolver reads this many servers.
constexpr size_t kResolverServers = 3;
constexpr char kResolvedStub[] = "127.0.0.53";

std::mutex g_observer_mutex;
SleepWakeObserver* g_observer = nullptr;  // guarded by g_observer_mutex; never deleted

// Wakes replace each other's pending resume message one at a time.
std::mutex g_wake_mutex;

std::string ObserverText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

SleepWakeObserver::SleepWakeObserver() {
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  wake_token_ = center.AddObserver(kWakingUpNotification,
                                   [this](const std::string&, const std::string&) { packetTunnelWakeUp(); });
  sleep_token_ = center.AddObserver(kGoingToSleepNotification,
                                    [this](const std::string&, const std::string&) { packetTunnelSleep(); });
}

SleepWakeObserver::~SleepWakeObserver() {
  foundation::NotificationCenter::Default().RemoveObserver(wake_token_);
  foundation::NotificationCenter::Default().RemoveObserver(sleep_token_);
}

void SleepWakeObserver::packetTunnelWakeUp() { packetTunnelWokeUp(); }

void SleepWakeObserver::packetTunnelSleep() { packetTunnelSleeping(); }

void SleepWakeObserver::spTimer() { timerForCurrentState(); }

void SleepWakeObserver::startWidgetTimer() {}

void initializeObservers() {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  if (!g_observer) g_observer = new SleepWakeObserver();
}

void packetTunnelSleeping() {
  RTC_LOG(LS_INFO) << "Packet Tunnel Is sleeping";
  sleep_time.store(ClockTime());
  if (Brevanto* engine = Brevanto::pInstance_.load()) engine->SetIsSleeping(true);
}

void packetTunnelWokeUp() {
  RTC_LOG(LS_INFO) << "Packet Tunnel Is waking up";
  Brevanto* engine = Brevanto::pInstance_.load();
  if (!engine) return;
  engine->SetIsSleeping(false);
  const uint32_t slept_at = sleep_time.load();
  const uint32_t now = ClockTime();
  // Unsigned: a wrap of the 32-bit clock between the two still gives the time asleep.
  const uint32_t duration = now - slept_at;
  RTC_LOG(LS_INFO) << "Slept at " << slept_at << ", woke at " << now << ", timeDiff = " << duration;
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  ClearFromMain(MSG_SLEEP_RESUME);
  PostToMain(MSG_SLEEP_RESUME, std::make_unique<UInt64MessageData>(duration));
}

void timerForCurrentState() {
  Brevanto* engine = Brevanto::pInstance_.load();
  if (!engine) return;
  const UserState state = engine->GetUserState();
  RTC_LOG(LS_INFO) << "Getting state for iOS " << state;
  recordUpdatedState(state, "", false);
}

void recordUpdatedState(int state, const char* session_uuid, bool pending_attempt) {
  if (state < 0) return;
  initializeObservers();
  Json::Value object(Json::objectValue);
  object["state"] = state;
  object["sessionUUID"] = ObserverText(session_uuid);
  object["pendingAttempt"] = pending_attempt ? 1 : 0;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  foundation::NotificationCenter::Default().Post(kStateUpdateNotification, Json::writeString(writer, object));

  const std::shared_ptr<foundation::DefaultsStore> defaults = groupDefaults();
  if (!defaults->setInt64(kStateUpdatedKey, state) ||
      !defaults->setDate(kLastRecordedDateKey, static_cast<double>(rtc::TimeUTCMicros()) / 1e6)) {
    RTC_LOG(LS_WARNING) << "Cannot record the state in " << defaults->path();
  }
}

void recordCurrentServer(const char* server_json) {
  const std::string text = ObserverText(server_json);
  if (text.empty()) return;
  Json::Value server;
  if (ParseJsonBounded(text, JsonParseLimits{}, &server) != JsonParseResult::kOk || !server.isObject()) return;
  const Json::Value& long_name = server["longName"];
  if (!long_name.isString()) return;
  const std::shared_ptr<foundation::DefaultsStore> defaults = groupDefaults();
  if (!defaults->setString(kServerSelectionsKey, long_name.asString())) {
    RTC_LOG(LS_WARNING) << "Cannot record the server in " << defaults->path();
  }
}

void addNetworkSSIDObserver() {}

SystemResolverFiles defaultSystemResolverFiles() {
  SystemResolverFiles files;
  files.managedOriginal = foundation::TunnelDns::SavedOriginalPath(hostFolders().data);
  return files;
}

void getCurrentSystemDNSServers(std::vector<std::string>& servers) {
  getCurrentSystemDNSServers(servers, defaultSystemResolverFiles());
}

void getCurrentSystemDNSServers(std::vector<std::string>& servers, const SystemResolverFiles& files) {
  std::ifstream file;
  for (const std::string* path : {&files.resolved, &files.managedOriginal, &files.system}) {
    if (path->empty()) continue;
    file.open(*path);
    if (file.is_open()) break;
    file.clear();
  }
  if (!file.is_open()) return;

  size_t configured = 0;
  std::string line;
  while (configured < kResolverServers && std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    if (!(words >> keyword >> address) || keyword != "nameserver" || address == kResolvedStub) continue;
    in6_addr binary;
    if (inet_pton(AF_INET, address.c_str(), &binary) == 1) {
      ++configured;
      servers.push_back(address);
    } else if (inet_pton(AF_INET6, address.c_str(), &binary) == 1 ||
               (address.find('%') != std::string::npos &&
                inet_pton(AF_INET6, address.substr(0, address.find('%')).c_str(), &binary) == 1)) {
      ++configured;
    }
  }
}

}  // namespace brevanto
