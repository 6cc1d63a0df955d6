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
  // The application's own scheme: the only one whose links other programs may open.
  static constexpr char kScheme[] = "brevanto";
  // The only engine link that other programs may open: a check of the code of a device
  // sign-in that this device asked for, which signs nothing in by itself.
  static constexpr char kActivationCheckPath[] = "/V2.0/activationCheck";
  // Engine links begin their path with this; they are never deep links.
  static constexpr char kEnginePathPrefix[] = "/V2.0/";
  // Deep links into the page: the host "in-app", or a path that holds "/in-app/".
  static constexpr char kDeepLinkHost[] = "in-app";
  static constexpr char kDeepLinkMarker[] = "/in-app/";
  // A link in a log line keeps at most this much before its query.
  static constexpr size_t kLoggedLinkBytes = 256;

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
  // Whether a link opened by another program may reach the engine: only an activation check
  // of the application's scheme, its path kActivationCheckPath as parsed and as written (the
  // engine reads links by rules of its own), without a fragment. Engine links that carry
  // credentials, tokens, an image or a directory must come from inside the application.
  static bool admitsFromOutside(const SchemeUrl& url);
  // Whether the URL is a deep link into the page, by its parsed host and path; a link whose
  // path is an engine command is none.
  static bool isDeepLink(const SchemeUrl& url);
  // `text` for a log line: every link in it (scheme "://" and what follows up to a blank or
  // a quote) without its query and fragment and cut to kLoggedLinkBytes, and the whole cut to
  // `max_bytes`.
  static std::string forLog(const std::string& text, size_t max_bytes = std::string::npos);
  // "<scheme>://<host>" for a log line, "?" for a part that is missing, each cut to
  // kLoggedLinkBytes: all of a link that a log line shows.
  static std::string schemeAndHost(const SchemeUrl& url);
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
