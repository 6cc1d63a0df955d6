#include "app/api/websocket_http_protocol.h"

namespace brevanto {

namespace {

std::string resource_path;

}  // namespace

rtc::RecursiveCriticalSection WebsocketHTTPProtocol::callback_guard_;
bool WebsocketHTTPProtocol::api_protection_enabled_ = true;

int WebsocketHTTPProtocol::callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void*, size_t) {
  if (reason != LWS_CALLBACK_HTTP) return 0;
  lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
  return -1;
}

void WebsocketHTTPProtocol::setResourcePath(const std::string& path) { resource_path = path; }

void WebsocketHTTPProtocol::cleanupResourceScanner() {}

void WebsocketHTTPProtocol::setApiProtection(bool enabled) {
  rtc::CritScope guard(&callback_guard_);
  api_protection_enabled_ = enabled;
}

bool WebsocketHTTPProtocol::isApiProtectionEnabled() {
  rtc::CritScope guard(&callback_guard_);
  return api_protection_enabled_;
}

}  // namespace brevanto
