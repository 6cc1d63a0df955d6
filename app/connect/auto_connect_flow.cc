// The connect commands and the server-choice settings: the connect command with its lock
// checks and debounce, the auto-connect request, the stored connect method, the private-only
// directory filter and the hand-over of a directory. On "main".

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int64_t kConnectDebounceMs = 3200;

const char kConnectCommand[] = "server_auto_connect";
const char kConnectMethodCommand[] = "set_server_connectbest";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Splits "a|b|c" at every "|".
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// True when every field of `selection` equals the field of `current` at the same place: a
// country matches every server of that country, a country and city every server of that
// city, but a city whose name begins another city's does not match it.
bool SelectionMatches(const std::string& selection, const std::string& current) {
  const std::vector<std::string> wanted = Fields(selection);
  const std::vector<std::string> have = Fields(current);
  if (wanted.size() > have.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] != have[i]) return false;
  }
  return true;
}

std::string MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value& value = object[name];
  if (value.isString()) return value.asString();
  // A number names a server as its text does; anything else names none.
  if (value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

}  // namespace

bool Brevanto::SavedMethodIsNotProxy() {
  const Json::Value method = settings::Instance()->groupMember(keys::SERVER_SETTINGS, keys::SERVER_BESTCONNECTMETHOD);
  return !(method.isString() && method.asString() == AutoConnect::METHOD_PROXY);
}

void Brevanto::OnServerAutoConnect(rtc::Message* msg) {
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  const std::string s = record ? record->data : std::string();

  const LoginErrorType connect_lock = ignoreSettingRequest(msg, rtc::ADAPTER_TYPE_UNKNOWN);
  if (connect_lock != OK_NO_ERROR && s != AutoConnect::METHOD_BYSETTING) {
    SendSettingsLockedError(kConnectCommand, connect_lock);
    return;
  }
  // The connect method is locked as the method setting is.
  rtc::Message as_method_setting = *msg;
  as_method_setting.message_id = MSG_SET_SERVER_CONNECTBEST;
  as_method_setting.pdata = nullptr;
  const LoginErrorType method_lock = ignoreSettingRequest(&as_method_setting, rtc::ADAPTER_TYPE_UNKNOWN);
  if (method_lock != OK_NO_ERROR) {
    const bool passes = s == AutoConnect::METHOD_STARTUP || s == AutoConnect::METHOD_BYSETTING ||
                        s == AutoConnect::METHOD_LAST || s == AutoConnect::METHOD_IGNORE_LAST ||
                        ((s == AutoConnect::METHOD_FASTEST || s == AutoConnect::METHOD_P2P) && SavedMethodIsNotProxy());
    if (!passes) {
      SendSettingsLockedError(kConnectCommand, method_lock);
      return;
    }
  }

  const int64_t now = rtc::TimeMillis();
  if (lastUserAutoConnect != 0) {
    const int64_t diff = now - lastUserAutoConnect;
    RTC_LOG(LS_INFO) << "lastUserAutoConnect: " << lastUserAutoConnect << ", now: " << now << ", diff: " << diff;
    if (diff < kConnectDebounceMs) {
      RTC_LOG(LS_INFO) << "User auto connect last called " << diff << "ms ago, waiting " << (kConnectDebounceMs - diff)
                       << "ms";
      std::unique_ptr<rtc::MessageData> data(msg->pdata);
      msg->pdata = nullptr;
      PostToMain(MSG_SERVER_AUTO_CONNECT, std::move(data), static_cast<int32_t>(kConnectDebounceMs - diff));
      return;
    }
  }
  lastUserAutoConnect = now;

  // An empty text names no method and no place: nothing is stored, and the auto-connect
  // request below refuses it.
  if (record && !s.empty()) {
    std::string selection;
    if (s == AutoConnect::METHOD_STARTUP || s == AutoConnect::METHOD_BYSETTING || s == AutoConnect::METHOD_LAST ||
        s == AutoConnect::METHOD_IGNORE_LAST) {
      // Nothing to store.
    } else if (s == AutoConnect::METHOD_FASTEST || s == AutoConnect::METHOD_PUBLIC ||
               s == AutoConnect::METHOD_PRIVATE || s == AutoConnect::METHOD_P2P || s == AutoConnect::METHOD_PROXY) {
      PostToMain(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>(s, ""));
    } else if (StartsWith(s, "#")) {
      selection = s.substr(1);
      PostToMain(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>(AutoConnect::METHOD_EXACT, selection));
    } else {
      selection = s;
      PostToMain(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>(AutoConnect::METHOD_COUNTRY, s));
    }
    if (!selection.empty() && !isExternalMessage(msg) && (current_state == CONNECTED || current_state == OVERLIMIT)) {
      const Json::Value server = serverRequest->getLastAllocatedServerJsonObj();
      const std::string current =
          MemberText(server, "country") + "|" + MemberText(server, "city") + "|" + MemberText(server, "num");
      if (SelectionMatches(selection, current)) {
        RTC_LOG(LS_INFO) << "Already connected to " << current << ", not reconnecting";
        UpdateConnectedServer();
        ReportCurrentState();
        return;
      }
    }
  }

  loginConnectTimeoutStep = 0;
  ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  PostToMain(MSG_AUTO_CONNECT, std::move(data));
}

void Brevanto::OnAutoConnectMessage(rtc::Message* msg) {
  ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  auto* record = dynamic_cast<StringMessageData*>(msg->pdata);
  std::string s = record ? record->data : std::string();
  RTC_LOG(LS_INFO) << "Got auto connect request for server: " << LogSafePrefix(s);
  if (s.empty()) return;
  const bool ignore_last = s == AutoConnect::METHOD_IGNORE_LAST;
  if (ignore_last) s = AutoConnect::METHOD_BYSETTING;
  if (s == AutoConnect::METHOD_STARTUP &&
      !settings::Instance()->groupFlag(keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT)) {
    RTC_LOG(LS_INFO) << "connect at startup disabled, not connecting";
    ReportCurrentState();
    return;
  }
  if (current_state < LOGGED_IN) {
    connectMethod = s;
    shouldAutoConnect = true;
    // The reason first, then the state that shows the connect kept for after the sign-in.
    if (current_state == LOGGED_OUT && api) api->SendConnectError(CREDENTIAL_ERROR, "{{SERVERREQ.NOCREDS}}");
    ReportCurrentState();
    if (connectReportsEnabled) {
      vpnServerCfg.selection.selection_parameter = s;
      vpnServerCfg.selection.task.MarkComplete(CREDENTIAL_ERROR);
      SendUlpMsg(ulp::ClientConnects::From(vpnServerCfg, transportChannel->GetConnectionUUID()));
    }
    return;
  }
  RTC_LOG(LS_INFO) << "doAutoConnect from MSG_AUTO_CONNECT";
  lastUserAutoConnect = rtc::TimeMillis();
  doAutoConnect(s, false, ignore_last);
}

void Brevanto::OnAutoConnectLast(rtc::Message*) {
  RTC_LOG(LS_INFO) << "doAutoConnect from MSG_AUTO_CONNECT_LAST";
  doAutoConnect(connectMethod, true, false);
}

void Brevanto::OnUuidSet(rtc::Message*) {
  const std::string uuid = getUuid();
  if (uuid.empty()) return;
  Json::Value analytics;
  {
    rtc::CritScope lock(&stateLock);
    analytics = baseAnalytics;
  }
  const Json::Value stored = analytics.isObject() && analytics["environment"].isObject()
                                 ? analytics["environment"]["uuid"]
                                 : Json::Value();
  if (stored.isNull() || (stored.isString() && stored.asString().empty())) {
    if (!analytics.isObject()) analytics = Json::Value(Json::objectValue);
    analytics["environment"]["uuid"] = uuid;
    setBaseAnalytics(analytics, true);
  }
  checkPolicyReported();
  if (shouldAutoConnect && (current_state == LOGGED_IN || current_state == AUTO_CONNECTING)) {
    RTC_LOG(LS_INFO) << "doAutoConnect from set uuid";
    doAutoConnect(connectMethod, true, false);
  }
}

void Brevanto::OnAutoConnectTimeout(rtc::Message*) {
  if (current_state != AUTO_CONNECTING) return;
  RTC_LOG(LS_INFO) << "Short circuiting autoconnect from timeout";
  if (autoConnect) autoConnect->shortCircuit();
}

void Brevanto::OnReqServerSettings(rtc::Message*) { UpdateServerSettings(); }

void Brevanto::OnSetServerConnectBest(rtc::Message* msg) {
  auto* record = dynamic_cast<ConnectSettingsData*>(msg->pdata);
  const LoginErrorType method_lock = ignoreSettingRequest(msg, rtc::ADAPTER_TYPE_UNKNOWN);
  if (method_lock != OK_NO_ERROR) {
    const bool passes = record &&
                        (record->method == AutoConnect::METHOD_FASTEST || record->method == AutoConnect::METHOD_P2P) &&
                        SavedMethodIsNotProxy();
    if (!passes) {
      SendSettingsLockedError(kConnectMethodCommand, method_lock);
      return;
    }
  }
  rtc::Message as_connect = *msg;
  as_connect.message_id = MSG_SERVER_AUTO_CONNECT;
  as_connect.pdata = nullptr;
  const LoginErrorType connect_lock = ignoreSettingRequest(&as_connect, rtc::ADAPTER_TYPE_UNKNOWN);
  if (connect_lock != OK_NO_ERROR) {
    SendSettingsLockedError(kConnectMethodCommand, connect_lock);
    return;
  }
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_SET_SERVER_CONNECTBEST without a method from " << msg->posted_from.ToString();
    return;
  }
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    RTC_LOG(LS_INFO) << "setting connectbest to " << LogSafePrefix(record->method) << ", "
                     << LogSafePrefix(record->argument);
    Json::Value& server_settings = (*store)[keys::SERVER_SETTINGS];
    if (!server_settings.isObject()) server_settings = Json::Value(Json::objectValue);
    server_settings[keys::SERVER_COUNTRY] = record->argument;
    server_settings[keys::SERVER_BESTCONNECTMETHOD] = record->method;
    store->save(false);
  }
  UpdateServerSettings();
}

void Brevanto::OnSetRestrictToPrivate(rtc::Message* msg) {
  auto* record = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_SET_RESTRICT_TO_PRIVATE without a flag from " << msg->posted_from.ToString();
    return;
  }
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    RTC_LOG(LS_INFO) << "setting restrict_to_private to " << (record->data ? "true" : "false");
    Json::Value& server_settings = (*store)[keys::SERVER_SETTINGS];
    if (!server_settings.isObject()) server_settings = Json::Value(Json::objectValue);
    server_settings[keys::RESTRICT_TO_PRIVATE] = record->data;
    store->save(false);
  }
  reapplyDirectoryCacheFromSettings();
}

void Brevanto::filterDirectoryCache(const std::shared_ptr<Json::Value>& directory) {
  if (!directory || !directory->isArray()) return;
  if (!settings::Instance()->groupFlag(keys::SERVER_SETTINGS, keys::RESTRICT_TO_PRIVATE)) return;
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& entry : *directory) {
    const bool is_private = entry.isObject() && entry["private"].isString() && entry["private"].asString() == "yes";
    if (is_private) kept.append(entry);
  }
  *directory = std::move(kept);
}

void Brevanto::applyDirectoryCache(std::shared_ptr<Json::Value> directory) {
  filterDirectoryCache(directory);
  if (!mainThread) return;
  mainThread->PostTask(
      [this, directory] {
        serverRequest->SetDirectoryCache(directory);
        if (autoConnect) autoConnect->UpdateDirectoryList(directory);
        if (api) api->UpdateDirectoryList(directory.get());
      },
      RTC_FROM_HERE);
}

void Brevanto::OnAutoConnectSuccessMessage(rtc::Message* msg) {
  auto* record = dynamic_cast<ServerTestData*>(msg->pdata);
  OnAutoConnectSuccess(record ? std::move(record->servers) : nullptr);
}

void Brevanto::OnAutoConnectFailureMessage(rtc::Message* msg) {
  auto* record = dynamic_cast<LoginConnectErrorData*>(msg->pdata);
  if (!record) {
    RTC_LOG(LS_ERROR) << "MSG_AUTO_CONNECT_FAILURE without an error from " << msg->posted_from.ToString();
    return;
  }
  const LoginConnectErrorData error = *record;
  OnAutoConnectFailure(error);
}

void Brevanto::OnRunAutoConnectTests(rtc::Message* msg) {
  auto* record = dynamic_cast<ServerTestData*>(msg->pdata);
  if (!record) return;
  msg->pdata = nullptr;
  serverRequest->RunAutoConnect(autoConnect, record);
}

}  // namespace brevanto
