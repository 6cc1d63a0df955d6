#include "desktop/shell/url_scheme.h"

#include <gio/gio.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <utility>

#include "desktop/shell/shell_facade.h"
#include "desktop/shell/shell_services.h"
#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {

UrlScheme::UrlScheme(ShellFacade& facade, foundation::NotificationCenter& center, ShellLog& log)
    : facade_(facade), center_(center), log_(log) {}

UrlScheme::~UrlScheme() {
  for (uint64_t token : observers_) center_.RemoveObserver(token);
}

void UrlScheme::handleV2Url(const SchemeUrl& url) {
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
  if (!value.isObject()) return;
  const Json::Value& state = value["ExtensionState"];
  if (state.isString() && state.asString() == "Connected") flushPendingUrls();
}

void UrlScheme::flushPendingUrls() {
  if (facade_.daemonMessagingIsReady()) {
    std::vector<SchemeUrl> taken;
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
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
  log_.log("Sending url scheme message for " + (url.scheme.empty() ? std::string("?") : url.scheme) + "://" +
           (url.host.empty() ? std::string("?") : url.host));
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
  return url.path == kActivationCheckPath || isDeepLink(url.text);
}

bool UrlScheme::isDeepLink(const std::string& text) {
  const std::string reference = text.substr(0, text.find_first_of("?#"));
  return reference.find(kDeepLinkMarker) != std::string::npos;
}

}  // namespace brevanto::desktop
