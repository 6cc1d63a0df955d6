// Links of the URL scheme, handed over whole by the local API: sign-in credentials or a
// token, a development image, another service directory, or a device sign-in code to check.
// The engine waits for a stable user state, then turns the link into ordinary engine
// messages. On "main".

#include <memory>
#include <string>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/service/server_request.h"
#include "app/settings/connection_settings_write.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/url_encode.h"
#include "rtc_base/logging.h"
#include "rtc_base/url.h"

namespace brevanto {
namespace {

using connection_settings::RecordOf;

constexpr int32_t kUnstableStateRepostMs = 500;
constexpr char kVersionPrefix[] = "/V2.0/";
constexpr char kLoginCommand[] = "login";
constexpr char kActivationCheckCommand[] = "activationCheck";
// The image choices the development-image message takes for "latest".
constexpr char kLatestImage[] = "latest";
constexpr char kVersionImage[] = "version";

bool IsStableState(UserState state) {
  return state == LOGGED_OUT || state == LOGGED_IN || state == CONNECTED || state == OVERLIMIT;
}

// The URL-decoded value of attribute `name`; false when the link has none.
bool Attribute(const rtc::Url& url, const char* name, std::string* value) {
  std::string raw;
  if (!url.get_attribute(name, &raw)) return false;
  *value = UrlDecodeString(raw);
  return true;
}

}  // namespace

void Brevanto::OnHandleUrlScheme(rtc::Message* msg) {
  auto* record = RecordOf<StringMessageData>(msg);
  if (!record) return;
  const UserState state = GetUserState();
  if (IsStableState(state)) {
    parseUrlScheme(record->data);
    return;
  }
  RTC_LOG(LS_INFO) << "deferring url scheme until in stable state, current state is " << ToStr(state);
  // The same record waits in the queue; a link has no other memory.
  msg->pdata = nullptr;
  PostToMain(MSG_HANDLE_URL_SCHEME, std::unique_ptr<rtc::MessageData>(record), kUnstableStateRepostMs);
}

void Brevanto::parseUrlScheme(const std::string& link) {
  RTC_LOG(LS_INFO) << "URL Scheme parsing url";
  const rtc::Url url(link);
  const std::string& path = url.path();
  if (url.host().empty() || path.compare(0, sizeof(kVersionPrefix) - 1, kVersionPrefix) != 0) return;
  const std::string command = path.substr(sizeof(kVersionPrefix) - 1);

  if (command == kActivationCheckCommand) {
    std::string code;
    if (!Attribute(url, "activationCode", &code)) return;
    const std::string uuid = getUuid();
    if (!uuid.empty() && serverRequest) serverRequest->RequestActivationCodeCheck(uuid, code);
    return;
  }
  if (command != kLoginCommand) return;

  bool credentials_given = false;
  std::string user_name;
  std::string password;
  if (Attribute(url, "username", &user_name) && Attribute(url, "password", &password)) {
    RTC_LOG(LS_INFO) << "Parsed username " << LogSafePrefix(user_name) << " and password";
    credentials_given = true;
  }
  std::string token;
  if (Attribute(url, "oauth", &token)) {
    RTC_LOG(LS_INFO) << "Parsed oauth token";
    credentials_given = true;
  }

  std::string value;
  if (Attribute(url, "latest", &value)) {
    RTC_LOG(LS_INFO) << "Setting latest server: " << LogSafePrefix(value) << " from parsed url";
    const bool latest = value == "true" || value == "1";
    PostToMain(MSG_DEV_REQUEST_IMAGE, std::make_unique<StringMessageData>(latest ? kLatestImage : kVersionImage));
  } else if (Attribute(url, "image", &value)) {
    RTC_LOG(LS_INFO) << "Setting request image: " << LogSafePrefix(value) << " from parsed url";
    PostToMain(MSG_DEV_REQUEST_IMAGE, std::make_unique<StringMessageData>(value));
  }

  // The sign-out goes first, so that nothing of the account signed in now reaches the
  // directory the link names; a sign-in the link carries then runs against that directory.
  if (Attribute(url, "directoryDomain", &value)) {
    RTC_LOG(LS_INFO) << "Setting directory domain " << LogSafePrefix(value) << " from parsed url";
    PostToMain(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
    PostToMain(MSG_SET_DIRECTORY_DOMAIN, std::make_unique<DirectoryOverrideData>(value, !credentials_given));
  }
  if (Attribute(url, "directoryGatewayURI", &value)) {
    RTC_LOG(LS_INFO) << "Setting directory gateway uri " << LogSafePrefix(value) << " from parsed url";
    PostToMain(MSG_LOGOUT, std::make_unique<BoolMessageData>(true));
    PostToMain(MSG_SET_DIRECTORY_GATEWAY_URI, std::make_unique<DirectoryOverrideData>(value, !credentials_given));
  }

  if (!credentials_given) return;
  if (!user_name.empty() && !password.empty()) {
    PostToMain(MSG_USER_LOGIN, std::make_unique<LoginMessageData>(user_name, password, false, false, true));
  }
  if (!token.empty()) {
    PostToMain(MSG_USER_LOGIN, std::make_unique<LoginMessageData>(std::string(), token, false, true, true));
  }
}

}  // namespace brevanto
