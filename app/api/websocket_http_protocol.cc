/*
 * Turns HTTP requests on the local API port into file responses and tracks connections along the
 * way. setResourcePath starts a scan thread that builds a map from URL path to file and swaps it
 * in under a mutex. HandleRequest takes its own reference to the current map and, when the URL is
 * not in it, resolves the file on disk under the same containment rule. The library callback sees
 * a connection from its start to its destruction, so the local-user decision exists before the
 * first request is answered.
 */
#include "app/api/websocket_http_protocol.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/api/api_connection_limits.h"
#include "app/api/local_user_admission.h"
#include "app/api/loopback_admission.h"
#include "base/jsonutil.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

using AssetMap = std::unordered_map<std::string, CachedAsset>;

constexpr size_t kHttpHeaderBufferSize = 256;
constexpr char kEntryPage[] = "/index.html";
constexpr char kCompressedSuffix[] = ".gz";
// Request paths come from the client: log lines show at most this much of them.
constexpr size_t kLoggedPathBytes = 256;

// These strings go into the response head as they are, so each header line has to end with CRLF.
// With no-cache a browser may store the page but must revalidate it before use.
constexpr char kEntryPageHeaders[] = "Cache-Control: no-cache\r\n";
constexpr char kEntryPageCompressedHeaders[] = "Cache-Control: no-cache\r\nContent-Encoding: gzip\r\n";
// 31536000 seconds is 365 days. Browsers do not ask again in that time, so changed content reaches
// them only under a new URL.
constexpr char kAssetHeaders[] = "Cache-Control: public, max-age=31536000, immutable\r\n";
constexpr char kAssetCompressedHeaders[] =
    "Cache-Control: public, max-age=31536000, immutable\r\nContent-Encoding: gzip\r\n";

// Keys include the dot and are lower case. The values are string literals, so the raw pointers
// kept in CachedAsset stay valid for the life of the process.
const std::unordered_map<std::string, const char*>& MimeTypes() {
  static const auto* table = new std::unordered_map<std::string, const char*>{
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ttf", "application/x-font-ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".gz", "application/gzip"},
      {".mp3", "audio/mpeg"},
  };
  return *table;
}

// The resource folder and what the scan found in it. The mutex guards the members, not the
// map: an installed map is never changed, so a reader keeps using its own reference.
struct ResourceState {
  std::mutex cache_mutex;
  std::string resource_path;              // guarded by cache_mutex
  fs::path canonical_root;                // guarded by cache_mutex; empty when unresolvable
  std::shared_ptr<const AssetMap> asset_cache = std::make_shared<AssetMap>();  // guarded by cache_mutex
};

// Allocated once and never freed, so a scan that is still finishing while static objects are
// destroyed can install its map.
ResourceState& Resources() {
  static auto* state = new ResourceState();
  return *state;
}

// The scanner thread; joined on exit so that a scan still running does not end the process.
struct ScanThread {
  ~ScanThread() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
};
ScanThread scan_thread;  // used from the thread that sets the resource path

// Compares whole path components, not characters: with root /srv/ui, /srv/ui/a.js is inside, but
// /srv/ui-old/a.js is not, since "ui-old" differs from "ui". An empty root would be a prefix of
// every path, so it is rejected first.
bool IsInside(const fs::path& canonical, const fs::path& root) {
  if (root.empty()) return false;
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  return root_end == root.end();
}

enum class Resolved { kInside, kOutside, kMissing };

// Resolves `path` with every link followed and tells whether it lands inside `root`.
Resolved ResolveInside(const fs::path& path, const fs::path& root, fs::path* canonical) {
  std::error_code ec;
  *canonical = fs::canonical(path, ec);
  // canonical() fails for a path that does not exist. Directories and other non-regular files
  // count as missing too, wherever they lie.
  if (ec || !fs::is_regular_file(*canonical, ec)) return Resolved::kMissing;
  return IsInside(*canonical, root) ? Resolved::kInside : Resolved::kOutside;
}

bool IsReadable(const fs::path& path) { return std::ifstream(path).good(); }

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Builds the map without the lock and installs it in one step at the end. If the folder cannot be
// resolved, an empty map is installed, which drops the entries of the previous folder.
void ScanResources(const std::string& path) {
  auto map = std::make_shared<AssetMap>();
  std::error_code ec;
  const fs::path root = fs::canonical(path, ec);
  if (!ec) {
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Separate from `ec`, which ends the walk: an entry that cannot be examined is skipped and
      // the scan goes on.
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec)) continue;
      const std::string name = it->path().filename().string();
      // Compressed variants are found through their uncompressed files.
      if (name.size() >= 4 && EndsWith(name, kCompressedSuffix)) continue;
      const char* mime_type = get_mimetype(name.c_str());
      if (!mime_type) continue;
      fs::path file;
      // A link that leads out of the folder is never served.
      if (ResolveInside(it->path(), root, &file) != Resolved::kInside) continue;

      CachedAsset asset;
      // Path and key come from the resolved file. If a.js links to b.js, the entry is "/b.js", and
      // a request for "/a.js" takes the disk lookup in HandleRequest.
      asset.path = file.string();
      asset.compressed_path = asset.path + kCompressedSuffix;
      asset.mime_type = mime_type;
      fs::path compressed;
      if (ResolveInside(asset.compressed_path, root, &compressed) == Resolved::kInside) {
        asset.compressed_path = compressed.string();
        asset.has_compressed = true;
      }
      (*map)["/" + file.lexically_relative(root).generic_string()] = std::move(asset);
    }
    // The root URL gets a copy of the entry page's record, made after the walk because the page
    // may turn up at any point in it.
    auto index = map->find(kEntryPage);
    if (index != map->end()) (*map)["/"] = index->second;
  }

  ResourceState& state = Resources();
  std::lock_guard<std::mutex> lock(state.cache_mutex);
  state.asset_cache = std::move(map);
}

// Reads a request header; empty when it is absent or 256 bytes or longer.
std::string HeaderText(struct lws* wsi, enum lws_token_indexes token) {
  char buffer[kHttpHeaderBufferSize];
  if (lws_hdr_total_length(wsi, token) <= 0 || lws_hdr_copy(wsi, buffer, sizeof(buffer), token) < 0) return {};
  return buffer;
}

bool AcceptsGzip(struct lws* wsi) {
  return HeaderText(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING).find("gzip") != std::string::npos;
}

// The connections of the current library context; the library tells protocol 0, this one,
// of every connection's start and end. Used on "ws-srv" only.
ApiConnectionLimits& ConnectionLimits() {
  static auto* limits = new ApiConnectionLimits();
  return *limits;
}

// Where a connection comes from, for the per-source handshake cap.
std::string PeerAddress(struct lws* wsi) {
  char address[64] = {};
  return lws_get_peer_simple(wsi, address, sizeof(address)) ? address : std::string();
}

// The library returns nonzero when the connection cannot carry another request; -1 then closes it.
// Otherwise 0 keeps it open for the next one.
int FinishTransaction(struct lws* wsi) { return lws_http_transaction_completed(wsi) ? -1 : 0; }

// Ends the connection after the error status, unlike FinishTransaction, which may keep it.
int Refuse(struct lws* wsi, unsigned int status) {
  lws_return_http_status(wsi, status, nullptr);
  return -1;
}

}  // namespace

// Looks from the last dot to the end of the string: "app.js.gz" gives ".gz", while "/v1.2/readme"
// gives ".2/readme", which is not in the table and yields nullptr.
const char* get_mimetype(const char* path) {
  if (!path) return nullptr;
  const char* dot = std::strrchr(path, '.');
  if (!dot) return nullptr;
  const auto& table = MimeTypes();
  auto it = table.find(dot);
  return it == table.end() ? nullptr : it->second;
}

rtc::RecursiveCriticalSection WebsocketHTTPProtocol::callback_guard_;
bool WebsocketHTTPProtocol::api_protection_enabled_ = true;

void WebsocketHTTPProtocol::setResourcePath(const std::string& path) {
  ResourceState& state = Resources();
  {
    std::error_code ec;
    // Resolved before the lock is taken, so that request handling does not wait for this disk
    // access.
    fs::path root = fs::canonical(path, ec);
    std::lock_guard<std::mutex> lock(state.cache_mutex);
    state.resource_path = path;
    state.canonical_root = ec ? fs::path() : root;
  }
  // The earlier scan must end first: assigning to a std::thread that is still joinable terminates
  // the process, and a late scan would overwrite the map of the new folder.
  scan_thread.Join();
  scan_thread.thread = std::thread(ScanResources, path);
}

void WebsocketHTTPProtocol::cleanupResourceScanner() { scan_thread.Join(); }

void WebsocketHTTPProtocol::setApiProtection(bool enabled) {
  rtc::CritScope guard(&callback_guard_);
  api_protection_enabled_ = enabled;
}

bool WebsocketHTTPProtocol::isApiProtectionEnabled() {
  rtc::CritScope guard(&callback_guard_);
  return api_protection_enabled_;
}

void WebsocketHTTPProtocol::setConnectionLimit(size_t max_connections) {
  // Both records are keyed by connection pointers, and a new context may reuse the addresses of
  // the old one, so they are cleared together.
  ConnectionLimits().Reset(max_connections);
  LocalUserAdmission::ForgetConnections();
}

int WebsocketHTTPProtocol::callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
      // Runs before the connection has an object of its own, so the decision uses the time alone;
      // -1 drops the socket.
      return ConnectionLimits().AdmitConnection(rtc::TimeMillis()) ? 0 : -1;
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
      lws_set_timeout(wsi, PENDING_TIMEOUT_HOLDING_AH, kHandshakeTimeoutSecs);
      // The limits name connections that have to go. The kill is asynchronous: the library closes
      // them later from its loop, not inside this one, where their destroy callback would re-enter
      // the limits.
      for (const void* closed : ConnectionLimits().OnConnectionCreated(wsi, PeerAddress(wsi), rtc::TimeMillis())) {
        lws_set_timeout(static_cast<struct lws*>(const_cast<void*>(closed)), PENDING_TIMEOUT_HOLDING_AH,
                        LWS_TO_KILL_ASYNC);
      }
      // Decided once per connection; its requests are answered 403 when refused.
      LocalUserAdmission::OnConnectionAccepted(wsi, lws_get_socket_fd(wsi));
      return 0;
    case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
      // The request headers are complete, so the connection no longer counts as a pending
      // handshake. Upgrades report the same below.
      ConnectionLimits().OnHandshakeDone(wsi);
      return 0;
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
      ConnectionLimits().OnHandshakeDone(wsi);
      if (LocalUserAdmission::IsRefused(wsi)) {
        // The answer is sent here; the library closes the transaction.
        lws_return_http_status(wsi, HTTP_STATUS_FORBIDDEN, nullptr);
        return 1;
      }
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      // Both entries must go here, because the library may give the freed address to a later
      // connection.
      ConnectionLimits().OnConnectionDestroyed(wsi);
      LocalUserAdmission::OnConnectionDestroyed(wsi);
      return 0;
    case LWS_CALLBACK_HTTP:
      if (LocalUserAdmission::IsRefused(wsi)) return Refuse(wsi, HTTP_STATUS_FORBIDDEN);
      if (!in || len == 0) {
        lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
        return FinishTransaction(wsi);
      }
      // The path ends at the first NUL or after `len` bytes, whichever comes first, so nothing
      // beyond the given length is read.
      return HandleRequest(wsi, std::string(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), len)));
    case LWS_CALLBACK_HTTP_BODY: {
      constexpr size_t kBodyShown = 20;
      // The body is not kept: at most its first 20 bytes reach the log. A null `in` becomes an
      // empty view.
      const std::string_view body(static_cast<const char*>(in), in ? len : 0);
      const std::string start = LogSafePrefix(body.substr(0, kBodyShown), kBodyShown);
      lwsl_notice("LWS_CALLBACK_HTTP_BODY: %s... len %d\n", start.c_str(), static_cast<int>(len));
      return 0;
    }
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
      lwsl_notice("LWS_CALLBACK_HTTP_BODY_COMPLETION\n");
      lws_return_http_status(wsi, HTTP_STATUS_OK, nullptr);
      return FinishTransaction(wsi);
    // Ends the transaction that HandleRequest left open when it returned 0 with the file still
    // being sent.
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
      return FinishTransaction(wsi);
    default:
      return 0;
  }
}

int WebsocketHTTPProtocol::HandleRequest(struct lws* wsi, const std::string& request_path) {
  if (request_path == "/RPC2") return Refuse(wsi, HTTP_STATUS_FORBIDDEN);
  // A web page whose own host name resolves to the loopback address still sends that name in Host,
  // and is turned away here.
  if (isApiProtectionEnabled() && lws_hdr_total_length(wsi, WSI_TOKEN_HOST) > 0 &&
      !IsLoopbackHost(HeaderText(wsi, WSI_TOKEN_HOST), lws_get_vhost_listen_port(lws_get_vhost(wsi)))) {
    return Refuse(wsi, HTTP_STATUS_FORBIDDEN);
  }
  // The body callbacks answer a POST.
  if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) return 0;

  // An empty path is fine: index 0 of an empty string is its terminator, so the result is "/".
  const std::string url = request_path[0] == '/' ? request_path : "/" + request_path;
  ResourceState& state = Resources();
  // Copied under the lock and used after it. The reference keeps the map, and the iterator found
  // in it, valid even if a new scan installs another map meanwhile.
  std::shared_ptr<const AssetMap> cache;
  std::string resource_path;
  fs::path root;
  {
    std::lock_guard<std::mutex> lock(state.cache_mutex);
    cache = state.asset_cache;
    resource_path = state.resource_path;
    root = state.canonical_root;
  }

  std::string file;
  const char* mime_type;
  bool compressed = false;
  auto asset = cache->find(url);
  if (asset != cache->end()) {
    mime_type = asset->second.mime_type;
    compressed = asset->second.has_compressed && AcceptsGzip(wsi);
    file = compressed ? asset->second.compressed_path : asset->second.path;
  } else {
    // A file the scan has not seen: the same rules, checked now.
    const std::string path = resource_path + (url == "/" ? kEntryPage : url);
    // The type comes from the name without ".gz", so a compressed app.js is still sent as
    // application/javascript. An unknown extension is refused before the file is looked up.
    mime_type = get_mimetype(path.c_str());
    if (!mime_type) {
      lwsl_err("Unknown mimetype for %s\n", LogSafePrefix(path, kLoggedPathBytes).c_str());
      return Refuse(wsi, HTTP_STATUS_UNSUPPORTED_MEDIA_TYPE);
    }
    fs::path resolved;
    // A compressed variant that is missing, unreadable or outside the folder is not an error; the
    // plain file is then tried and decides the answer.
    if (AcceptsGzip(wsi) && ResolveInside(path + kCompressedSuffix, root, &resolved) == Resolved::kInside &&
        IsReadable(resolved)) {
      compressed = true;
    } else {
      switch (ResolveInside(path, root, &resolved)) {
        case Resolved::kOutside:
          RTC_LOG(LS_WARNING) << "Refusing a file outside the resource folder: "
                              << LogSafePrefix(path, kLoggedPathBytes);
          return Refuse(wsi, HTTP_STATUS_FORBIDDEN);
        case Resolved::kMissing:
          lwsl_err("File not found: %s\n", LogSafePrefix(path, kLoggedPathBytes).c_str());
          return Refuse(wsi, HTTP_STATUS_NOT_FOUND);
        case Resolved::kInside:
          if (!IsReadable(resolved)) {
            lwsl_err("File not found: %s\n", LogSafePrefix(path, kLoggedPathBytes).c_str());
            return Refuse(wsi, HTTP_STATUS_NOT_FOUND);
          }
          break;
      }
    }
    // The resolved path is served, not the requested one, so the file opened is the one that was
    // checked.
    file = resolved.string();
  }

  const bool entry_page = url == "/" || url == kEntryPage;
  const char* headers = entry_page ? (compressed ? kEntryPageCompressedHeaders : kEntryPageHeaders)
                                   : (compressed ? kAssetCompressedHeaders : kAssetHeaders);
  const int result = lws_serve_http_file(wsi, file.c_str(), mime_type, headers, static_cast<int>(std::strlen(headers)));
  // Negative means failure. Positive means the response is already complete, so the transaction
  // ends here. Zero means sending goes on, and LWS_CALLBACK_HTTP_FILE_COMPLETION ends it.
  if (result < 0) return -1;
  if (result > 0) return FinishTransaction(wsi);
  return 0;
}

}  // namespace brevanto
