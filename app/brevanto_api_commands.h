#ifndef APP_BREVANTO_API_COMMANDS_H_
#define APP_BREVANTO_API_COMMANDS_H_

// The command callbacks of the local API, registered by BrevantoAPI::Initialize in the
// order of its command table (brevanto_api.cc). Each owns the whole command it is given
// and moves what the engine keeps of it into the record rather than copying it; it reads
// the payload with the field readers (brevanto_api_field_readers.h), posts one engine
// message with its record through PostToMainFromApi and returns: it never
// replies, never blocks and keeps no state. Callbacks run on the thread that delivers the
// command ("ws-srv", or an in-process caller) while the event protocol holds its
// callback-registry lock, so they must not register or deliver commands themselves.

#include <cstdint>
#include <memory>

#include <json/value.h>

#include "app/brevanto_api_field_readers.h"
#include "app/engine_message_data.h"
#include "app/engine_post.h"

namespace brevanto {
namespace api_commands {

// Commands without fields: the message alone.
template <uint32_t kMessageId>
void post_only_cb(Json::Value) {
  PostToMainFromApi(kMessageId);
}

// Commands that hand the engine their whole payload (null when there is none), whatever
// its type.
template <uint32_t kMessageId>
void post_payload_cb(Json::Value command) {
  PostToMainFromApi(kMessageId, std::make_unique<JsonResultMsgData>(TakeCommandPayload(command)));
}

// Session, sign-in and account (brevanto_api_commands_session.cc).
void login_cb(Json::Value command);
void logout_cb(Json::Value command);
void accounting_cb(Json::Value command);
void set_accounting_data_cb(Json::Value command);
void handle_nag_cb(Json::Value command);
void account_check_cb(Json::Value command);
void account_link_cb(Json::Value command);
void account_create_cb(Json::Value command);
void allow_auto_account_cb(Json::Value command);
void login_auto_cb(Json::Value command);
void login_oauth_cb(Json::Value command);
void update_oauth_cb(Json::Value command);
void set_user_messagehandled_cb(Json::Value command);
void set_do_not_store_credentials_cb(Json::Value command);
void handle_url_scheme_cb(Json::Value command);
void request_activation_code_cb(Json::Value command);

// Connecting, servers and directory (brevanto_api_commands_connect.cc).
void disconnect_cb(Json::Value command);
void dir_req_cb(Json::Value command);
void set_server_connectbest_cb(Json::Value command);
void set_connection_algorithm_cb(Json::Value command);
void server_auto_connect_cb(Json::Value command);
void set_startup_connect_cb(Json::Value command);
void set_disconnect_on_exit_cb(Json::Value command);
void set_directory_domain_cb(Json::Value command);
void set_directory_gateway_uri(Json::Value command);
void request_disconnect_reason_cb(Json::Value command);
void exit_cb(Json::Value command);

// The remaining families, whose field readers are still to be written: networks and
// adapters, vendor settings and miscellany, connection and transport settings, privacy,
// traffic steering, network sharing, statistics and diagnostics. Until then each of their
// commands that carries a record posts its message without one, so that no setting is
// ever changed to a default the client did not send. A family takes over its rows of the
// command table by declaring its callbacks here, under its own heading, and defining them
// in brevanto_api_commands_<family>.cc; its commands without fields already post
// through post_only_cb and its whole-payload commands through post_payload_cb.
template <uint32_t kMessageId>
void fields_pending_cb(Json::Value) {
  PostToMainFromApi(kMessageId);
}

}  // namespace api_commands
}  // namespace brevanto

#endif  // APP_BREVANTO_API_COMMANDS_H_
