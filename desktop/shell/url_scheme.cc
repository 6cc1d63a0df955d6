/*
 * Holds application URLs until the engine's messaging is ready, then sends them to the tunnel host
 * as JSON commands. handleV2Url queues a URL and tries a flush at once; two notifications trigger
 * later flushes for URLs that came too early. The static functions keep no state: they parse text,
 * classify parsed URLs and shorten links for log lines. The queue does not classify what it is
 * given, so that choice belongs to the caller.
 */
#include "desktop/shell/url_scheme.h"

#include <gio/gio.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "desktop/shell/shell_facade.h"
#include "desktop/shell/shell_services.h"
#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {

UrlScheme::UrlScheme(ShellFacade& facade, foundation::NotificationCenter& center, ShellLog& log)
    : facade_(facade), center_(center), log_(log) {}

UrlScheme::~UrlScheme() {
  // The observers capture this object, so they are removed before its members go.
  for (uint64_t token : observers_) center_.RemoveObserver(token);
}

void UrlScheme::handleV2Url(const SchemeUrl& url) {
  // Registration comes before the push, so a readiness notice that arrives between the push and
  // the flush already has an observer.
  std::call_once(observers_once_, [this] {
    observers_.push_back(
        center_.AddObserver(notification::kReadyDaemon, [this](const std::string&, const std::string&) {
          flushPendingUrls();
        }));
    observers_.push_back(center_.AddObserver(
        notification::kExtensionStateUpdated,
        [this](const std::string&, const std::string& object) { extensionStateUpdated(object); }));
  });
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    pending_.push_back(url);
  }
  flushPendingUrls();
}

void UrlScheme::extensionStateUpdated(const std::string& object) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(object.data(), object.data() + object.size(), &value, &errors)) return;
  // JsonCpp's lookup by name needs an object (or null), so an array or a number has to be turned
  // away first.
  if (!value.isObject()) return;
  const Json::Value& state = value["ExtensionState"];
  if (state.isString() && state.asString() == "Connected") flushPendingUrls();
}

void UrlScheme::flushPendingUrls() {
  if (facade_.daemonMessagingIsReady()) {
    std::vector<SchemeUrl> taken;
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      // The swap under the lock gives a URL to a single flush even when two threads flush at once,
      // and sending then needs no lock.
      taken.swap(pending_);
    }
    for (const SchemeUrl& url : taken) sendUrlMessage(url);
    return;
  }
  size_t count;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    count = pending_.size();
  }
  if (count > 0) log_.log("Daemon not ready; holding " + std::to_string(count) + " url scheme message(s)");
}

size_t UrlScheme::pendingCount() const {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return pending_.size();
}

void UrlScheme::sendUrlMessage(const SchemeUrl& url) {
  log_.log("Sending url scheme message for " + schemeAndHost(url));
  // jsoncpp writes any text as valid UTF-8 JSON, so there is no serialisation failure here.
  facade_.sendMessageToExtension(message(url.text));
}

std::string UrlScheme::message(const std::string& url) {
  Json::Value argument(Json::objectValue);
  argument["url"] = url;
  Json::Value command(Json::arrayValue);
  command.append(kCommand);
  command.append(argument);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, command);
}

std::optional<SchemeUrl> UrlScheme::parse(const std::string& text) {
  // Only the characters a URL may hold (RFC 3986, with percent escapes); blanks, quotes,
  // angle brackets and control characters make the text no URL.
  static constexpr char kAllowed[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  if (text.empty() || text.find_first_not_of(kAllowed) != std::string::npos) return std::nullopt;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  SchemeUrl url;
  url.text = text;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const char* path = g_uri_get_path(uri);
  url.scheme = scheme ? scheme : "";
  url.host = host ? host : "";
  url.path = path ? path : "";
  g_uri_unref(uri);
  return url;
}

bool UrlScheme::admitsFromOutside(const SchemeUrl& url) {
  // The text before the query is compared too, because GLib decodes percent escapes: a path
  // written "/V2.0/activation%43heck" parses as the admitted path but fails the comparison with
  // the written text.
  const std::string written = url.text.substr(0, url.text.find('?'));
  const std::string_view path(kActivationCheckPath);
  return url.scheme == kScheme && url.path == path && written.find('#') == std::string::npos &&
         written.size() >= path.size() && written.compare(written.size() - path.size(), path.size(), path) == 0;
}

bool UrlScheme::isDeepLink(const SchemeUrl& url) {
  // Tested first, so "/V2.0/in-app/x" is no deep link although it holds the marker.
  if (url.path.rfind(kEnginePathPrefix, 0) == 0) return false;
  return url.host == kDeepLinkHost || url.path.find(kDeepLinkMarker) != std::string::npos;
}

std::string UrlScheme::schemeAndHost(const SchemeUrl& url) {
  auto part = [](const std::string& text) { return text.empty() ? std::string("?") : forLog(text, kLoggedLinkBytes); };
  return part(url.scheme) + "://" + part(url.host);
}

std::string UrlScheme::forLog(const std::string& text, size_t max_bytes) {
  static constexpr char kLinkEnd[] = " \t\r\n\"'<>";
  std::string out;
  size_t at = 0;
  for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", at)) {
    const size_t end = std::min(text.find_first_of(kLinkEnd, mark), text.size());
    const size_t query = std::min(text.find_first_of("?#", mark), end);
    out.append(text, at, mark - at);
    const size_t kept = std::min(query - mark, kLoggedLinkBytes);
    out.append(text, mark, kept);
    if (kept < query - mark) out += "...";
    at = end;
  }
  out.append(text, at, std::string::npos);
  // The dots come after the cut, so a shortened result is max_bytes + 3 bytes long.
  if (out.size() > max_bytes) out.replace(max_bytes, std::string::npos, "...");
  return out;
}

}  // namespace brevanto::desktop
