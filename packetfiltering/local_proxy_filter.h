#ifndef PACKETFILTERING_LOCAL_PROXY_FILTER_H_
#define PACKETFILTERING_LOCAL_PROXY_FILTER_H_

// Which new flows and DNS names go to the local flow proxy instead of the tunnel, from the
// traffic rules with the action "bypass", the domain watch list of the local-proxy settings and
// the proxy mode the classifier passes in. It also tells the classifier when a domain or an
// application belongs to a disabled service of the watch list, and asks the proxy's network
// selection to carry a service's flows over its preferred ISPs.
// The packet classifier owns one. Settings arrive on "main", questions on the classifier's
// threads; one recursive lock guards the whole of each call (but shouldFilterForCaptive, which
// reads no state). Lock order: this filter's lock, then the DNS cache's, then the proxy's
// network-list lock.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packetfiltering/domain_index.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/critical_section.h"

namespace Json {
class Value;
}

namespace brevanto::packetfiltering {

class SniffedDnsCache;
class TrafficRuleFilter;

class LocalProxyFilter {
 public:
  struct Keys {
    // Members of a watch-list entry.
    static constexpr char ENABLED[] = "enabled";
    static constexpr char PROXIEDDOMAINS[] = "proxiedDomains";
    static constexpr char WATCHEDDOMAINS[] = "watchedDomains";
    static constexpr char EXCLUDEDDOMAINS[] = "excludedDomains";
    static constexpr char TITLE[] = "title";
    static constexpr char PROXIEDAPPLICATIONS[] = "proxiedApplications";
    static constexpr char PREFERREDISPS[] = "preferredIsps";
    static constexpr char IPCACHE[] = "ipCache";  // {domain: address text}
    // Members of "local_proxy_settings_v3" that the filter reads.
    static constexpr char MATCHMODE[] = "matchMode";
    static constexpr char WATCHLIST_ENABLED[] = "watchlist_enabled";
    static constexpr char DOMAIN_WATCHLIST[] = "domain_watchlist";
    static constexpr char PROXY_PRIVATE_IP[] = "proxy_private_ip";
  };
  // Values of "matchMode".
  static constexpr char MATCH_DENYLIST[] = "denylist";
  static constexpr char MATCH_ALLOWLIST[] = "allowlist";

  // Allowlist, watch list disabled and empty, private addresses proxied, no rules. `cache` is
  // the sniffed-DNS cache that names flows without a domain; it must outlive the filter.
  explicit LocalProxyFilter(SniffedDnsCache& cache);
  LocalProxyFilter();
  ~LocalProxyFilter();
  LocalProxyFilter(const LocalProxyFilter&) = delete;
  LocalProxyFilter& operator=(const LocalProxyFilter&) = delete;

  // Installs the rules of `trafficRules` that carry "bypass" and everything the filter reads
  // from `settings` ("local_proxy_settings_v3"). While the watch list is enabled, the
  // addresses of the enabled entries' "ipCache" go into the DNS cache and get mapping rules
  // for the entries' preferred ISPs; those stay when the settings change again.
  void setSettings(const Json::Value& settings, const Json::Value& trafficRules);

  // The new flow of `info` goes to the local proxy. May write a domain into `info`: the name
  // from the DNS cache that decided it.
  bool shouldFilter(PacketInformation& info, proxyproto::ProxyMode mode);
  // Queries for `name` go to the local proxy. An empty name never does.
  bool shouldFilterDNS(const std::string& name);
  // A captive-portal sign-in is under way and the flow is one it needs (port 53, 80 or 443).
  bool shouldFilterForCaptive(const PacketInformation& info, proxyproto::ProxyMode mode) const;

  // Calls `callback`, with the lock held, with the title of the disabled entry that watches
  // the domain of an IPv4 view. Callbacks must not change the filter's settings.
  void checkSignalLPDomainWatchlistHit(const PacketInformation& info,
                                       const std::function<void(const std::string&)>& callback);
  // Calls `callback`, with the lock held, with the title of every disabled entry one of whose
  // application endings ends `application` (case-sensitive).
  void checkSignalLPApplicationWatchlistHit(const std::string& application,
                                            const std::function<void(const std::string&)>& callback);

 private:
  enum class MatchMode { kAllowlist, kDenylist };

  SniffedDnsCache& cache_;
  rtc::RecursiveCriticalSection lock_;  // guards everything below
  std::unique_ptr<TrafficRuleFilter> rules_;  // made by the first setSettings
  // Also read without the lock by the two watch-list checks, so that a disabled watch list
  // costs no lock per packet.
  std::atomic<bool> watchlistEnabled_{false};
  std::vector<WatchlistEntry> watchlist_;  // replaced only together with both indexes
  DomainIndex proxiedIndex_;
  DomainIndex watchedIndex_;
  MatchMode matchMode_ = MatchMode::kAllowlist;
  bool proxyPrivateAddresses_ = true;
  // Scratch space, kept so that a decision that matches nothing allocates nothing: the names
  // the DNS cache holds for a flow's address, the lower-case form of a name, and the view that
  // holds nothing but a DNS name.
  std::vector<std::string> candidates_;
  std::string lowered_;
  PacketInformation nameOnly_{static_cast<const socketInformation*>(nullptr)};
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_LOCAL_PROXY_FILTER_H_
