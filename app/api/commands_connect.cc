// Local API commands that disconnect the tunnel, choose how a server is picked, set the
// directory overrides, ask why a session ended, and stop the engine. The requests of this
// family without fields post through post_only_cb, the test location through
// post_payload_cb.

#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "app/packetpath/appmonitor.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace api_commands {

void disconnect_cb(Json::Value command) {
  std::string reason;
  if (command.size() >= 2) reason = ReadTextField(CommandPayload(command), "extendedDisconnectReason");
  // Without a reason the engine records its own ("host_unspecified").
  if (reason.empty()) {
    PostToMainFromApi(MSG_SERVER_DISCONNECT);
  } else {
    PostToMainFromApi(MSG_SERVER_DISCONNECT, std::make_unique<StringMessageData>(std::move(reason)));
  }
}

void dir_req_cb(Json::Value command) {
  const bool ignore_cache = ReadBoolField(CommandPayload(command), "ignore_cache");
  PostToMainFromApi(MSG_REQUEST_DIRECTORY, std::make_unique<BoolMessageData>(ignore_cache));
}

void set_server_connectbest_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  // The payload names the method with the settings document's own key.
  std::string method = ReadTextField(payload, "connect_to_best_method");
  std::string country = ReadTextField(payload, "countryCode");
  PostToMainFromApi(MSG_SET_SERVER_CONNECTBEST,
                    std::make_unique<ConnectSettingsData>(std::move(method), std::move(country)));
}

void set_connection_algorithm_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_CONNECTION_ALGORITHM,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "algorithm")));
}

void server_auto_connect_cb(Json::Value command) {
  std::string server = ReadTextField(CommandPayload(command), "server");
  if (command.isArray() && command.size() == 3 && command[2].isString()) {
    RTC_LOG(LS_INFO) << "received server_auto_connect from " << LogSafePrefix(command[2].asString());
  }
  PostToMainFromApi(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>(std::move(server)));
}

void set_startup_connect_cb(Json::Value command) {
  const bool connect = ReadBoolField(CommandPayload(command), "connect");
  PostToMainFromApi(MSG_SET_STARTUP_CONNECT, std::make_unique<BoolMessageData>(connect));
}

void set_disconnect_on_exit_cb(Json::Value command) {
  const bool disconnect = ReadBoolField(CommandPayload(command), "disconnect");
  PostToMainFromApi(MSG_SET_DISCONNECT_ON_EXIT, std::make_unique<BoolMessageData>(disconnect));
}

// Both overrides are kept in the settings as well as taken into use.
void set_directory_domain_cb(Json::Value command) {
  PostToMainFromApi(MSG_SET_DIRECTORY_DOMAIN,
                    std::make_unique<DirectoryOverrideData>(ReadTextField(CommandPayload(command), "domain"), true));
}

void set_directory_gateway_uri(Json::Value command) {
  PostToMainFromApi(MSG_SET_DIRECTORY_GATEWAY_URI,
                    std::make_unique<DirectoryOverrideData>(ReadTextField(CommandPayload(command), "url"), true));
}

void request_disconnect_reason_cb(Json::Value command) {
  PostToMainFromApi(MSG_REQUEST_DISCONNECT_REASON,
                    std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), "sessionUUID")));
}

// The one command that acts at once: the watchdog begins the engine's exit on its own
// thread, which in the end stops the server whose thread delivers this command. Without a
// watchdog nothing happens.
void exit_cb(Json::Value) {
  if (AppMonitor* monitor = AppMonitor::pInstance_.load()) monitor->Stop();
}

}  // namespace api_commands
}  // namespace brevanto
