#ifndef APP_SETTINGS_BYPASS_BUILTIN_LISTS_H_
#define APP_SETTINGS_BYPASS_BUILTIN_LISTS_H_

// The built-in bypass lists: one row per outside service, with the names its owner
// publishes for it. Rows are static data; safe on any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevanto {

// Members of a bypass entry.
namespace bypass_keys {
inline constexpr char ID[] = "id";
inline constexpr char TITLE[] = "title";
inline constexpr char ENABLED[] = "enabled";
inline constexpr char DEFAULT[] = "default";
inline constexpr char VERSION[] = "version";
inline constexpr char WATCHED_DOMAINS[] = "watchedDomains";
inline constexpr char PROXIED_DOMAINS[] = "proxiedDomains";
inline constexpr char PROXIED_APPLICATIONS[] = "proxiedApplications";
inline constexpr char EXCLUDED_DOMAINS[] = "excludedDomains";
inline constexpr char PREFERRED_ISPS[] = "preferredIsps";
inline constexpr char IP_CACHE[] = "ipCache";
inline constexpr char REMOTE[] = "remote";
inline constexpr char OLD[] = "old";
inline constexpr char WEBSITE[] = "website";
inline constexpr char CATEGORY_ID[] = "categoryId";
inline constexpr char CATEGORY_NAME[] = "categoryName";
}  // namespace bypass_keys

struct BuiltinBypassList {
  const char* title;
  const char* id;
  bool enabled_by_default;
  int version;
  // Members whose absence or emptiness forces a refill besides an older version.
  std::vector<const char*> keys;
  // Each list is written as a whole, in this order, when present; an absent one keeps what
  // the entry held.
  std::optional<std::vector<const char*>> watched_domains;
  std::optional<std::vector<const char*>> proxied_domains;
  std::optional<std::vector<const char*>> proxied_applications;
  std::optional<std::vector<const char*>> preferred_isps;
  // Host name to address, known before any lookup.
  std::optional<std::vector<std::pair<const char*, const char*>>> ip_cache;
};

// Every built-in list, those that PopulateStreamingDomains applies and the ones it leaves
// out; found by id.
const BuiltinBypassList& FindBuiltinBypassList(const std::string& id);

}  // namespace brevanto

#endif  // APP_SETTINGS_BYPASS_BUILTIN_LISTS_H_
