/*
 * A function-local static gives every caller the same lazily built decoder object.
 */
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {

WebsocketMessageHandler& WebsocketMessageHandler::sharedInstance() {
  static WebsocketMessageHandler instance;
  return instance;
}

}  // namespace brevanto::client
