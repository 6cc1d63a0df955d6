// Signing out, the stored credentials (whether there are any, forgetting them, the
// keep-no-credentials switch) and the sign-in method and token times of the accounting data.
// On "main", except that the token metadata flag is set from any thread.

#include <memory>
#include <string>

#include "app/connect/auto_connect.h"
#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr int kLogoutRepostMs = 500;
const Json::StaticString kUserContext("user");

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Adds the "iat" and "exp" claims of `token` to `metadata` with `suffix` appended to their
// names; nothing when the payload is not a JSON object.
void AddTokenTimes(const std::string& token, const char* suffix, Json::Value& metadata) {
  Json::Value claims;
  if (ParseJsonBounded(ServerRequest::TokenPayload(token), JsonParseLimits(), &claims) != JsonParseResult::kOk ||
      !claims.isObject()) {
    return;
  }
  metadata[std::string("iat") + suffix] = claims["iat"];
  metadata[std::string("exp") + suffix] = claims["exp"];
}

}  // namespace

void Brevanto::OnLogout(rtc::Message* msg) {
  auto* given = dynamic_cast<BoolMessageData*>(msg->pdata);
  std::string reason = "LOGOUT";
  if (given && given->data) {
    RTC_LOG(LS_INFO) << "Got a user-initiated logout request";
    reason = "USERINITIATED";
    checkForPrivateServerReset();
  }
  RTC_LOG(LS_INFO) << "Got a logout request";
  ClearFromMain(nullptr, MSG_LOGOUT);
  ClearFromMain(nullptr, MSG_AUTO_CONNECT);
  ClearFromMain(nullptr, MSG_AUTO_CONNECT_LAST);
  ClearFromMain(nullptr, MSG_CONNECT_REQUEST);
  switch (current_state) {
    case LOGGED_OUT:
      RTC_LOG(LS_WARNING) << "Already logged out, cleaning up adding saved credentials";
      Logout(true);
      break;
    case LOGGING_IN:
    case CONNECTING:
    case DISCONNECTING:
      RTC_LOG(LS_WARNING) << "In transient state, waiting for completion before logging out";
      PostToMain(MSG_LOGOUT, nullptr, kLogoutRepostMs);
      break;
    case LOGGED_IN:
      if (serverRequest) serverRequest->completeUserReports(true);
      Logout(true);
      break;
    case AUTO_CONNECTING:
    case CONNECTED:
    case OVERLIMIT:
      addDisconnectEvent(reason, true, "", "daemon_logout");
      if (serverRequest) serverRequest->completeUserReports(true);
      RTC_LOG(LS_WARNING) << (current_state == AUTO_CONNECTING ? "Cancelling autoconnect before logging out"
                                                                : "Disconnecting before logging out");
      LogoutKeepingAutoConnect(true);
      break;
    default:
      break;
  }
}

void Brevanto::LogoutKeepingAutoConnect(bool clear_credentials) {
  const bool was = shouldAutoConnect;
  shouldAutoConnect = false;
  Logout(clear_credentials);
  shouldAutoConnect = was;
}

void Brevanto::Logout(bool clear_credentials) {
  RTC_LOG(LS_INFO) << "Logging out, clearCredentials = " << BoolText(clear_credentials);
  const bool was = shouldAutoConnect;
  shouldAutoConnect = false;
  connectMethod = AutoConnect::METHOD_BYSETTING;
  localOnlyLogin = false;
  Disconnect(true);
  if (autoConnect) autoConnect->cancel(true);
  if (Location::Instance) Location::Instance->resetRequestState();
  shouldAutoConnect = was || clear_credentials;
  rankedServers.reset();
  if (serverRequest) {
    serverRequest->ClearCredentials();
    serverRequest->ClearConnectionHandles(true);
  }
  eventLogger.RemoveContext(kUserContext);
  featureFlagsRetryStep = 0;
  if (serverRequest) serverRequest->RequestFeatureFlags();
  if (clear_credentials) ClearSavedCredentials();
  UpdateCurrentState(LOGGED_OUT);
  UpdateAccountingData(true, false);
}

void Brevanto::ClearSavedCredentials() {
  const std::string token_key = GetOauthSessionTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  writeSecureStorage(keys::Secure::USERNAME, std::string());
  writeSecureStorage(keys::Secure::PASSWORD, std::string());
  writeSecureStorage(token_key, std::string());
  writeSecureStorage(refresh_key, std::string());
  {
    settings* store = settings::Instance();
    {
      rtc::CritScope lock(&store->_lock);
      (*store)[keys::ACCOUNTING_DATA] = Json::Value();
    }
    store->save(true);
  }
  UpdateLoginParams();
  shouldAutoConnect = false;
  connectMethod = AutoConnect::METHOD_BYSETTING;
  pendingNag.clear();
  loginConnectTimeoutStep = 0;
}

void Brevanto::OnSetDoNotStoreCredentials(rtc::Message* msg) {
  // The lock-down check of this message ran before it came here (RefusedAsLocked).
  auto* given = dynamic_cast<BoolMessageData*>(msg->pdata);
  if (!given) return;
  const std::string token_key = GetOauthSessionTokenKey();
  const std::string refresh_key = GetOauthRefreshTokenKey();
  settings* store = settings::Instance();
  {
    rtc::CritScope lock(&store->_lock);
    Json::Value& privacy = (*store)[keys::PRIVACY_SETTINGS];
    if (!privacy.isObject()) privacy = Json::Value(Json::objectValue);
    privacy[keys::DO_NOT_STORE_CREDENTIALS] = given->data;
    if (given->data) {
      // The user name stays: it is not a secret and the sign-in screen shows it.
      writeSecureStorage(token_key, std::string());
      writeSecureStorage(refresh_key, std::string());
      writeSecureStorage(keys::Secure::PASSWORD, std::string());
      writeSecureStorage(keys::Secure::SAFE_BROWSING_INIT_SETTINGS, std::string());
    }
  }
  if (given->data) store->save(true);
  UpdatePrivacySettings(false);
}

void Brevanto::refreshAuthTokenMetadataCache() {
  Json::Value metadata(Json::objectValue);
  const std::string token = getSecureStorage(GetOauthSessionTokenKey());
  if (!token.empty()) {
    metadata["authMethod"] = "oauth";
    AddTokenTimes(token, "Session", metadata);
    const std::string refresh = getSecureStorage(GetOauthRefreshTokenKey());
    if (!refresh.empty()) {
      metadata["authMethod"] = "oauth_with_refresh";
      AddTokenTimes(refresh, "Refresh", metadata);
    }
  } else {
    metadata["authMethod"] = getSecureStorage(keys::Secure::PASSWORD).empty() ? "none" : "password";
  }
  authTokenMetadataCache = std::move(metadata);
}

}  // namespace brevanto
