#ifndef APP_API_WEBSOCKET_HTTP_PROTOCOL_H_
#define APP_API_WEBSOCKET_HTTP_PROTOCOL_H_

#include <libwebsockets.h>

#include <cstddef>
#include <string>

#include "rtc_base/critical_section.h"

namespace brevanto {

// One servable file of the resource folder, found by the resource scan.
struct CachedAsset {
  std::string path;             // canonical path, inside the resource folder
  std::string compressed_path;  // path + ".gz"
  const char* mime_type = nullptr;
  bool has_compressed = false;  // a file at compressed_path, inside the folder, at scan time
};

// The MIME type of the path's extension (from its last "."), or nullptr when it has none
// or the extension is unknown. Case-sensitive.
const char* get_mimetype(const char* path);

// The HTTP side of the local API server ("http-only"): serves the user-interface files of
// the resource folder on the API port, with pre-compressed variants and cache headers that
// keep the entry page fresh and everything else cached for a year. A background scan maps
// URL paths to files once per resource folder. Only files that resolve, links followed,
// inside the resource folder are ever served. Every connection's local user is checked
// once it is accepted (LocalUserAdmission); a refused one gets 403 to every request and to
// an upgrade. Process-wide: all members are static.
// The callback runs on "ws-srv", the scan on its own thread.
class WebsocketHTTPProtocol {
 public:
  // A handshake (request headers) must be complete within this time.
  static constexpr int kHandshakeTimeoutSecs = 3;

  static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

  // Waits for a running scan, then scans `path` on a new thread.
  static void setResourcePath(const std::string& path);
  // Waits for a running scan.
  static void cleanupResourceScanner();

  static void setApiProtection(bool enabled);
  static bool isApiProtectionEnabled();

  // The library reports every connection's start and end to this protocol, the first one:
  // it also caps the connections and the handshakes in progress (ApiConnectionLimits).
  // Sets the cap and forgets all connections; on "ws-srv", before a new library context
  // accepts its first connection.
  static void setConnectionLimit(size_t max_connections);

 private:
  static int HandleRequest(struct lws* wsi, const std::string& request_path);

  static rtc::RecursiveCriticalSection callback_guard_;
  static bool api_protection_enabled_;  // guarded by callback_guard_
};

}  // namespace brevanto

#endif  // APP_API_WEBSOCKET_HTTP_PROTOCOL_H_
