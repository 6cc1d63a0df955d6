#ifndef APP_API_WEBSOCKET_HTTP_PROTOCOL_H_
#define APP_API_WEBSOCKET_HTTP_PROTOCOL_H_

#include <libwebsockets.h>

#include <cstddef>
#include <string>

#include "rtc_base/critical_section.h"

namespace brevanto {

// The HTTP side of the local API server ("http-only"). Process-wide: all members are
// static. The callback runs on "ws-srv".
class WebsocketHTTPProtocol {
 public:
  static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

  static void setResourcePath(const std::string& path);
  static void cleanupResourceScanner();

  static void setApiProtection(bool enabled);
  static bool isApiProtectionEnabled();

 private:
  static rtc::RecursiveCriticalSection callback_guard_;
  static bool api_protection_enabled_;  // guarded by callback_guard_
};

}  // namespace brevanto

#endif  // APP_API_WEBSOCKET_HTTP_PROTOCOL_H_
