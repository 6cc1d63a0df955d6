// The application's messages to the tunnel host: the readiness poll, the version, the
// settings wipe, the application's own words and local-API commands for the engine.

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/hostbridge/host_bridge.h"
#include "base/build_version.h"
#include "clientsdk/tunnel_host.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/notification_center.h"
#include "foundation/tunnel_dns.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kReassert[] = "reassert";
constexpr char kClearSettings[] = "clear_settings";
constexpr char kRequestVersion[] = "request_extension_version";
constexpr char kPoll[] = "[]";
constexpr char kGoodbye[] = "goodbye";
constexpr char kHello[] = "hello";
constexpr char kRequestCurrentState[] = "request_current_state";
constexpr char kReportCurrentState[] = "report_current_state";
// How long a state request waits for the engine to make its report.
constexpr int64_t kStateReportWaitMs = 2000;

// The engine's state files in its persistent-data and log folders, and in its private-data
// folder, in this order.
constexpr const char* kDataStateFiles[] = {
    "settings.txt",         "settings.txt.lastGoodWrite", "settings.txt.lastGoodRead",
    "lastUsedSettings.txt", "BrevantoLogs.backup",        "BrevantoLogs.json"};
constexpr const char* kPrivateStateFiles[] = {"sql.db", "sql.db-wal", "sql.db-shm", "sql.db-journal"};

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// [[type, payload]]: every reply is a list of events.
std::string EventList(const char* type, const Json::Value& payload) {
  Json::Value event(Json::arrayValue);
  event.append(type);
  event.append(payload);
  Json::Value list(Json::arrayValue);
  list.append(event);
  return Compact(list);
}

std::string Joined(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// Whether anything, a dangling link included, is at `path`.
bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// The folder's path without "." or ".." steps and without a trailing separator.
std::filesystem::path Normal(const std::string& folder) {
  std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// Whether `text` is the local-API command or event `name`: a JSON array whose first element
// is it.
bool IsNamed(const std::string& text, const char* name) {
  if (text.empty() || text.front() != '[' || text.find(name) == std::string::npos) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value command;
  return reader->parse(text.data(), text.data() + text.size(), &command, nullptr) && command.isArray() &&
         !command.empty() && command[0].isString() && command[0].asString() == name;
}

std::string FolderOf(char* path) {
  std::string folder = path ? path : "";
  std::free(path);
  return folder;
}

}  // namespace

std::optional<std::string> TunnelHost::handleCallBackResponse(const std::string& text) {
  if (text == kReassert) {
    std::shared_ptr<TunnelProvider> tunnel_provider = provider();
    if (tunnel_provider && !tunnel_provider->reasserting()) tunnel_provider->setReasserting(true);
    return std::nullopt;
  }
  if (text == kClearSettings) return clearSettings();
  if (text == kRequestVersion) return extensionVersion();
  if (text == kPoll && daemonReady() && !daemonSignalledReady()) return signalDaemonReadyMessage();
  if (text == kGoodbye) {
    env_.commandHandler->startExtensionMessaging();
    return std::nullopt;
  }
  if (text == kHello) {
    RTC_LOG(LS_INFO) << "Stopping extension timer";
    env_.commandHandler->suspendExtensionMessagingTimer();
    return std::nullopt;
  }
  if (IsNamed(text, kRequestCurrentState)) return currentStateReply(text);
  return deliver(text, true);
}

std::optional<std::string> TunnelHost::currentStateReply(const std::string& text) {
  // The engine makes its state report on its own thread and publishes it to the local API's
  // clients; the reply waits for it, so that the asker gets the state in answer.
  std::string report;
  for (const std::string& event : env_.askEngine(text, kStateReportWaitMs)) {
    if (IsNamed(event, kReportCurrentState)) report = event;
  }
  if (report.empty()) {
    RTC_LOG(LS_WARNING) << "The engine did not report its state within " << kStateReportWaitMs << " ms";
    return std::string("[]");
  }
  return "[" + report + "]";
}

std::optional<std::string> TunnelHost::sendExtMessage(const std::optional<std::string>& command, bool returnMessages) {
  if (!command) return std::nullopt;
  return deliver(*command, returnMessages);
}

std::string TunnelHost::signalDaemonReadyMessage() {
  daemon_signalled_ready_.store(true);
  Json::Value payload(Json::objectValue);
  payload["ready"] = true;
  return EventList("report_daemon_is_ready", payload);
}

std::string TunnelHost::extensionVersion() {
  Json::Value payload(Json::objectValue);
  payload["version"] = BUILD_VERSION;
  return EventList("report_extension_version", payload);
}

std::string TunnelHost::clearSettingsReply(const Json::Value& payload) {
  return EventList("report_clear_settings", payload);
}

std::string TunnelHost::clearSettings() {
  clearing_settings_.store(true);
  const std::string reply = wipeSettings();
  clearing_settings_.store(false);
  return reply;
}

std::string TunnelHost::wipeSettings() {
  Json::Value payload(Json::objectValue);
  const DaemonExitOutcome outcome = exitDaemon();
  if (!outcome.confirmed) {
    RTC_LOG(LS_WARNING) << "Clear Settings: daemon never confirmed it stopped; nothing wiped";
    payload["succeeded"] = false;
    payload["error"] = "daemon did not stop";
    return clearSettingsReply(payload);
  }

  const StateFolders folders = env_.stateFolders();
  bool removal_failed = false;
  if (!folders.data.empty()) {
    for (const std::string& name : settingFiles(folders.data)) {
      // The machine's own resolv.conf, kept while the tunnel manages it, is no setting: it
      // goes back in place when the tunnel's settings are cleared.
      if (name == foundation::TunnelDns::kSavedOriginalName) continue;
      std::error_code error;
      // A link goes as a link; its target stays.
      std::filesystem::remove_all(Joined(folders.data, name), error);
      if (error) {
        RTC_LOG(LS_ERROR) << "Error: " << error.message();
        payload["error"] = error.message();
        removal_failed = true;
      }
    }
  }
  const std::vector<std::string> left = wipeDaemonState(daemonStatePaths(folders));
  if (!left.empty()) {
    std::string list;
    for (const std::string& path : left) list += (list.empty() ? "" : ", ") + path;
    RTC_LOG(LS_ERROR) << "Clear Settings: " << left.size() << " daemon state file(s) left behind: " << list;
    payload["error"] = "could not remove " + std::to_string(left.size()) + " daemon state file(s)";
    payload["succeeded"] = false;
  } else if (removal_failed) {
    payload["succeeded"] = false;
  } else {
    payload["succeeded"] = true;
    addDisconnectEvent("USERINITIATED", false, "ext_settings_cleared");
  }
  foundation::NotificationCenter::Default().Post(daemonSettingsWiped);
  return clearSettingsReply(payload);
}

std::vector<std::string> TunnelHost::settingFiles(const std::string& settingsDirectory) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(settingsDirectory, error);
  if (error) {
    RTC_LOG(LS_ERROR) << "Error searching for setting files. " << error.message();
    return names;
  }
  for (const std::filesystem::directory_entry& entry : entries) names.push_back(entry.path().filename().string());
  return names;
}

std::vector<std::string> TunnelHost::daemonStatePaths(const StateFolders& folders) {
  std::vector<std::string> paths;
  auto add = [&paths](const std::string& folder, const auto& names) {
    if (folder.empty()) return;
    for (const char* name : names) paths.push_back(Joined(folder, name));
  };
  add(folders.data, kDataStateFiles);
  // The engine writes its last-used settings and event-log state to the log folder.
  if (Normal(folders.log) != Normal(folders.data)) {
    add(folders.log, kDataStateFiles);
  }
  add(folders.privateData, kPrivateStateFiles);
  return paths;
}

TunnelHost::StateFolders TunnelHost::processStateFolders() {
  const HostFolders folders = hostFolders();
  StateFolders state;
  state.data = folders.data;
  state.log = folders.log;
  state.privateData = FolderOf(discoverPrivateDataPath());
  return state;
}

std::vector<std::string> TunnelHost::wipeDaemonState() {
  return wipeDaemonState(daemonStatePaths(processStateFolders()));
}

std::vector<std::string> TunnelHost::wipeDaemonState(const std::vector<std::string>& paths) {
  std::vector<std::string> left;
  for (const std::string& path : paths) {
    if (!Exists(path)) continue;
    std::error_code error;
    std::filesystem::remove(path, error);
    if (!error) {
      RTC_LOG(LS_INFO) << "Clear Settings: removed daemon state file " << path;
      continue;
    }
    RTC_LOG(LS_ERROR) << "Clear Settings: failed to remove " << path << ": " << error.message();
    if (Exists(path)) left.push_back(path);
  }
  return left;
}

}  // namespace brevanto
