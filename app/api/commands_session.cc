// Local API commands about the user's session with the service: account data, the
// sign-in commands, sign-out, account requests and credential keeping. The requests of
// this family without fields post through post_only_cb.

#include <memory>
#include <string>
#include <utility>

#include "app/api/brevanto_api.h"
#include "app/api/commands.h"
#include "app/api/websocket_event_protocol.h"
#include "base/enum_names.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace api_commands {

namespace {

// The password (or OAuth token) word that asks the engine to sign in with the credentials
// it has stored.
constexpr char kUseExistingCredentials[] = "USE_EXISTING";
// The optional member of "login" and "login_oauth" naming the directory to sign in at.
constexpr char kDirectoryKey[] = "directory";

constexpr char kInvalidCredentialsMessage[] = "{{SERVERREQ.LOGIN.INVALID_CREDENTIALS}}";

// The sign-in request of "login" and "login_oauth": with the directory when the payload
// names one (even as null or empty), else without.
std::unique_ptr<LoginMessageData> SignInRecord(const Json::Value& payload, std::string user, std::string secret,
                                               bool oauth) {
  if (HasField(payload, kDirectoryKey)) {
    return std::make_unique<LoginMessageData>(std::move(user), std::move(secret), ReadTextField(payload, kDirectoryKey),
                                              oauth, true);
  }
  return std::make_unique<LoginMessageData>(std::move(user), std::move(secret), false, oauth, true);
}

// Asking for the stored credentials while naming a directory would hand them to a host
// the caller chose. Such a request is refused here, before it reaches the engine, and the
// client is told as for any refused sign-in.
bool RefuseStoredCredentialsForNewDirectory(const char* command, const Json::Value& payload,
                                            const std::string& secret) {
  if (secret != kUseExistingCredentials || !HasField(payload, kDirectoryKey)) return false;
  RTC_LOG(LS_WARNING) << "Refusing " << command << ": stored credentials are not reused with a directory named"
                      << " in the same request";
  WebsocketEventProtocol::sendEvent(BrevantoAPI::LoginErrorEvent(ACCOUNT_ERROR, kInvalidCredentialsMessage));
  return true;
}

}  // namespace

void login_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string user = ReadTextField(payload, "username");
  std::string password = ReadTextField(payload, "password");
  if (RefuseStoredCredentialsForNewDirectory("login", payload, password)) return;
  PostToMainFromApi(MSG_USER_LOGIN, SignInRecord(payload, std::move(user), std::move(password), false));
}

void logout_cb(Json::Value) { PostToMainFromApi(MSG_LOGOUT, std::make_unique<BoolMessageData>(true)); }

void accounting_cb(Json::Value command) {
  const bool refresh = ReadBoolField(CommandPayload(command), "refresh");
  PostToMainFromApi(MSG_ACCOUNTING, std::make_unique<BoolMessageData>(refresh));
}

void set_accounting_data_cb(Json::Value command) {
  Json::Value payload = TakeCommandPayload(command);
  PostToMainFromApi(MSG_SET_ACCOUNTING_DATA, std::make_unique<JsonResultMsgData>(TakeJsonField(payload, "userData")));
}

void handle_nag_cb(Json::Value command) {
  PostToMainFromApi(MSG_HANDLE_NAG,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "type")));
}

void account_check_cb(Json::Value command) {
  PostToMainFromApi(MSG_ACCOUNT_CHECK,
                    std::make_unique<AccountManagerData>(ReadTextField(CommandPayload(command), "username"),
                                                         std::string(), std::string(), false));
}

void account_link_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string user = ReadTextField(payload, "username");
  std::string password = ReadTextField(payload, "password");
  const bool create = ReadBoolField(payload, "create");
  PostToMainFromApi(MSG_ACCOUNT_LINK,
                    std::make_unique<AccountManagerData>(std::move(user), std::move(password), std::string(), create));
}

void account_create_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string user = ReadTextField(payload, "username");
  std::string password = ReadTextField(payload, "password");
  PostToMainFromApi(MSG_ACCOUNT_CREATE,
                    std::make_unique<AccountManagerData>(std::move(user), std::move(password), std::string(), false));
}

void allow_auto_account_cb(Json::Value command) {
  const bool allow_check = ReadBoolField(CommandPayload(command), "allowCheck");
  PostToMainFromApi(MSG_ALLOW_AUTO_ACCOUNT, std::make_unique<BoolMessageData>(allow_check));
}

void login_auto_cb(Json::Value command) {
  // Both go through the same queue, so the engine settles the permission before the
  // sign-in asks for it.
  allow_auto_account_cb(command);
  PostToMainFromApi(MSG_LOGIN_AUTO,
                    std::make_unique<LoginMessageData>(std::string(), std::string(), true, false, true));
}

void login_oauth_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string session_token = ReadTextField(payload, "oauth");
  std::string refresh_token = ReadTextField(payload, "refresh_token");
  if (RefuseStoredCredentialsForNewDirectory("login_oauth", payload, session_token)) return;
  PostToMainFromApi(MSG_USER_LOGIN, SignInRecord(payload, std::move(refresh_token), std::move(session_token), true));
}

void update_oauth_cb(Json::Value command) {
  PostToMainFromApi(MSG_UPDATE_OAUTH,
                    std::make_unique<LoginMessageData>(std::string(), ReadTextField(CommandPayload(command), "oauth"),
                                                       false, true, false));
}

void set_user_messagehandled_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_USER_MESSAGEHANDLED,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "message_id")));
}

void set_do_not_store_credentials_cb(Json::Value command) {
  const bool do_not_store = ReadBoolField(CommandPayload(command), "do_not_store_credentials");
  PostToMainFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, std::make_unique<BoolMessageData>(do_not_store));
}

void handle_url_scheme_cb(Json::Value command) {
  PostToMainFromApi(MSG_HANDLE_URL_SCHEME,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "url")));
}

void request_activation_code_cb(Json::Value command) {
  PostToMainFromApi(MSG_REQUEST_ACTIVATION_CODE,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "role")));
}

}  // namespace api_commands
}  // namespace brevanto
