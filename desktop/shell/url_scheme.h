#ifndef DESKTOP_SHELL_URL_SCHEME_H_
#define DESKTOP_SHELL_URL_SCHEME_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace foundation {
class NotificationCenter;
}

namespace brevanto::desktop {

class ShellFacade;
class ShellLog;

// One URL of the application's scheme, as parsed.
struct SchemeUrl {
  std::string text;  // as received; what the engine gets
  std::string scheme;
  std::string host;  // empty when it has none
  std::string path;
};

// The queue of application URLs for the engine: each URL is sent to the tunnel host as
// ["handle_url_scheme", {"url": ...}] once the engine's messaging is ready, in arrival order
// and once. The pending list is guarded by queue_lock_; the readiness test and the sending
// happen outside it, so handleV2Url and the flushes may run on any thread.
class UrlScheme {
 public:
  static constexpr char kCommand[] = "handle_url_scheme";
  // The only engine links that other programs may open.
  static constexpr char kActivationCheckPath[] = "/V2.0/activationCheck";
  static constexpr char kDeepLinkMarker[] = "/in-app/";

  UrlScheme(ShellFacade& facade, foundation::NotificationCenter& center, ShellLog& log);
  ~UrlScheme();
  UrlScheme(const UrlScheme&) = delete;
  UrlScheme& operator=(const UrlScheme&) = delete;

  // Queues `url` and flushes. The first call registers the flush observers of "readyDaemon"
  // and "extensionStateUpdated" (object {"ExtensionState": "Connected"}).
  void handleV2Url(const SchemeUrl& url);
  void flushPendingUrls();
  size_t pendingCount() const;

  // An absolute URL (scheme and a valid reference); nullopt for other text.
  static std::optional<SchemeUrl> parse(const std::string& text);
  // Whether a link opened by another program may reach the engine: an activation check (path
  // exactly kActivationCheckPath) or a deep link. Engine links that carry credentials, tokens
  // or a directory override must come from inside the application.
  static bool admitsFromOutside(const SchemeUrl& url);
  // Whether the text is a deep link into the page: kDeepLinkMarker before any query or
  // fragment.
  static bool isDeepLink(const std::string& text);
  // The pretty-printed command text for one URL.
  static std::string message(const std::string& url);

 private:
  void sendUrlMessage(const SchemeUrl& url);
  void extensionStateUpdated(const std::string& object);

  ShellFacade& facade_;
  foundation::NotificationCenter& center_;
  ShellLog& log_;
  std::once_flag observers_once_;
  std::vector<uint64_t> observers_;  // written once under observers_once_
  mutable std::mutex queue_lock_;
  std::vector<SchemeUrl> pending_;  // guarded by queue_lock_
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SHELL_URL_SCHEME_H_
