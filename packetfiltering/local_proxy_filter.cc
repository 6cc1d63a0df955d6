#include "packetfiltering/local_proxy_filter.h"

#include <json/value.h>

#include <cstring>
#include <optional>

#include "net/networkdata.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/filter_support.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "packetfiltering/traffic_rule_json.h"
#include "proxyproto/net/network_manager.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {
namespace {

using Action = TrafficRuleAction;
using rulejson::Member;

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmpv6 = 58;

// Settings come from the user and the service, so values of any JSON type turn up where a bool
// or a text is expected. The JSON library throws on most of them; these reads never do.

// A bool, or a number that is not zero; anything else (missing, text, array, object) is false.
bool ReadBool(const Json::Value* value) {
  if (!value) return false;
  if (value->isBool() || value->isNumeric()) return value->asBool();
  return false;
}

// A text, or the text of a number or bool; nothing for a missing value, an array or an object.
std::optional<std::string> ReadText(const Json::Value* value) {
  if (!value || value->isArray() || value->isObject()) return std::nullopt;
  return value->asString();
}

// The texts of the array `value`, elements that are no text skipped; lower-cased when asked.
std::vector<std::string> ReadTextList(const Json::Value* value, bool lowerCase) {
  std::vector<std::string> texts;
  if (!value || !value->isArray()) return texts;
  for (const Json::Value& element : *value) {
    std::optional<std::string> text = ReadText(&element);
    if (!text) continue;
    if (lowerCase) filtersupport::LowerInPlace(*text);
    texts.push_back(std::move(*text));
  }
  return texts;
}

WatchlistEntry ReadEntry(const Json::Value& object) {
  using Keys = LocalProxyFilter::Keys;
  WatchlistEntry entry;
  entry.enabled = ReadBool(Member(object, Keys::ENABLED));
  entry.title = ReadText(Member(object, Keys::TITLE)).value_or(std::string());
  entry.proxiedDomains = ReadTextList(Member(object, Keys::PROXIEDDOMAINS), true);
  entry.watchedDomains = ReadTextList(Member(object, Keys::WATCHEDDOMAINS), true);
  entry.excludedDomains = ReadTextList(Member(object, Keys::EXCLUDEDDOMAINS), true);
  entry.proxiedApplications = ReadTextList(Member(object, Keys::PROXIEDAPPLICATIONS), false);
  entry.preferredIsps = ReadTextList(Member(object, Keys::PREFERREDISPS), false);
  return entry;
}

void AddPreferredIspRules(const rtc::IPAddress& address, const std::vector<std::string>& isps) {
  for (const std::string& isp : isps) {
    NetworkData rule;
    rule.isp = isp;
    proxyproto::net::AddCustomMappingRule(address, rule);
  }
}

bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

LocalProxyFilter::LocalProxyFilter(SniffedDnsCache& cache) : cache_(cache) {}
LocalProxyFilter::LocalProxyFilter() : LocalProxyFilter(SniffedDnsCache::Default()) {}
LocalProxyFilter::~LocalProxyFilter() = default;

void LocalProxyFilter::setSettings(const Json::Value& settings, const Json::Value& trafficRules) {
  rtc::CritScope lock(&lock_);
  if (!rules_) rules_ = std::make_unique<TrafficRuleFilter>();
  rules_->SetRules(trafficRules, TrafficActions(Action::BYPASS));

  watchlistEnabled_ = ReadBool(Member(settings, Keys::WATCHLIST_ENABLED));

  // The indexes point into the list, so the list is complete before they are built.
  watchlist_.clear();
  const Json::Value* list = Member(settings, Keys::DOMAIN_WATCHLIST);
  if (list && !list->isArray()) list = nullptr;
  if (list) {
    for (const Json::Value& element : *list) {
      if (element.isObject()) watchlist_.push_back(ReadEntry(element));
    }
  }
  proxiedIndex_.Build(watchlist_, DomainIndex::PROXIED);
  watchedIndex_.Build(watchlist_, DomainIndex::WATCHED);

  if (watchlistEnabled_ && list) {
    size_t position = 0;  // of the element's entry: one per object element
    for (const Json::Value& element : *list) {
      if (!element.isObject()) continue;
      const WatchlistEntry& entry = watchlist_[position++];
      const Json::Value* ipCache = Member(element, Keys::IPCACHE);
      if (!entry.enabled || !ipCache || !ipCache->isObject()) continue;
      for (auto it = ipCache->begin(); it != ipCache->end(); ++it) {
        std::optional<std::string> text = ReadText(&*it);
        rtc::IPAddress address;
        if (!text || !rtc::IPFromString(*text, &address)) continue;
        const std::string domain = it.name();
        if (address.family() == AF_INET) {
          cache_.addDnsCache(address.ipv4_address(), domain);
        } else {
          cache_.addDnsCache(address.ipv6_address(), domain);
        }
        AddPreferredIspRules(address, entry.preferredIsps);
      }
    }
  }

  const std::optional<std::string> matchMode = ReadText(Member(settings, Keys::MATCHMODE));
  if (matchMode == MATCH_DENYLIST) {
    matchMode_ = MatchMode::kDenylist;
  } else if (matchMode == MATCH_ALLOWLIST) {
    matchMode_ = MatchMode::kAllowlist;
  }

  proxyPrivateAddresses_ = ReadBool(Member(settings, Keys::PROXY_PRIVATE_IP));
}

bool LocalProxyFilter::shouldFilter(PacketInformation& info, proxyproto::ProxyMode mode) {
  if (mode == proxyproto::PROXY_ALL) return true;
  if (mode == proxyproto::PROXY_OFF) return false;
  if (info.protocol != kIcmp && info.protocol != kTcp && info.protocol != kUdp && info.protocol != kIcmpv6) {
    return false;
  }

  rtc::CritScope lock(&lock_);
  if (proxyPrivateAddresses_) {
    const rtc::IPAddress remote = filtersupport::RemoteAddress(info);
    if (rtc::IPIsPrivate(remote) && proxyproto::net::IsForLocalNetwork(remote)) {
      RTC_LOG(LS_INFO) << "identified new local flow for proxy";
      return true;
    }
  }

  bool matched = false;
  if (rules_ && rules_->CheckPacketInfo(info).HasAction(Action::BYPASS)) {
    if (!info.hostname.empty()) filtersupport::RecordDomain(cache_, info, info.hostname);
    matched = true;
  }

  // The names the flow may go by: its own, else those the DNS cache holds for its address.
  const bool ownName = !info.hostname.empty();
  size_t cachedCount = 0;
  if (!matched && !ownName) {
    cachedCount = filtersupport::LookupDomains(cache_, info, candidates_);
    if (rules_ && rules_->GetNumberOfRules() > 0 &&
        filtersupport::CheckUnderCandidates(*rules_, Action::BYPASS, info, candidates_, cachedCount)) {
      filtersupport::RecordDomain(cache_, info, info.hostname);
      matched = true;
    }
  }

  if (!matched && matchMode_ == MatchMode::kAllowlist && watchlistEnabled_) {
    const size_t count = ownName ? 1 : cachedCount;
    for (size_t i = 0; i < count && !matched; ++i) {
      const std::string& candidate = ownName ? info.hostname : candidates_[i];
      const DomainIndex::TrieEntry* answer = proxiedIndex_.Lookup(filtersupport::LowerInto(candidate, lowered_));
      if (!answer) continue;
      if (filtersupport::IsIp(info)) {
        AddPreferredIspRules(filtersupport::RemoteAddress(info), watchlist_[answer->position].preferredIsps);
      }
      if (!ownName) info.hostname.swap(candidates_[i]);
      filtersupport::RecordDomain(cache_, info, *answer->domain);
      matched = true;
    }
  }

  return matchMode_ == MatchMode::kAllowlist ? matched : !matched;
}

bool LocalProxyFilter::shouldFilterDNS(const std::string& name) {
  if (name.empty()) return false;
  rtc::CritScope lock(&lock_);
  if (rules_) {
    nameOnly_.hostname.assign(name);
    if (rules_->CheckPacketInfo(nameOnly_).HasAction(Action::BYPASS)) return matchMode_ == MatchMode::kAllowlist;
  }
  if (matchMode_ == MatchMode::kAllowlist && watchlistEnabled_) {
    return proxiedIndex_.Lookup(filtersupport::LowerInto(name, lowered_)) != nullptr;
  }
  return matchMode_ == MatchMode::kDenylist;
}

bool LocalProxyFilter::shouldFilterForCaptive(const PacketInformation& info, proxyproto::ProxyMode mode) const {
  if (mode != proxyproto::PROXY_CAPTIVE) return false;
  const uint16_t port = filtersupport::RemotePort(info);
  return port == 53 || port == 80 || port == 443;
}

void LocalProxyFilter::checkSignalLPDomainWatchlistHit(const PacketInformation& info,
                                                       const std::function<void(const std::string&)>& callback) {
  if (!watchlistEnabled_.load(std::memory_order_relaxed) || info.family != 4 || info.hostname.empty()) return;
  rtc::CritScope lock(&lock_);
  if (!watchlistEnabled_) return;
  const DomainIndex::TrieEntry* answer = watchedIndex_.Lookup(filtersupport::LowerInto(info.hostname, lowered_));
  if (answer) callback(watchlist_[answer->position].title);
}

void LocalProxyFilter::checkSignalLPApplicationWatchlistHit(
    const std::string& application, const std::function<void(const std::string&)>& callback) {
  if (!watchlistEnabled_.load(std::memory_order_relaxed)) return;
  rtc::CritScope lock(&lock_);
  if (!watchlistEnabled_) return;
  for (const WatchlistEntry& entry : watchlist_) {
    if (entry.enabled) continue;
    for (const std::string& ending : entry.proxiedApplications) {
      // An empty ending would end every identifier; it names no application.
      if (!ending.empty() && EndsWith(application, ending)) {
        callback(entry.title);
        break;
      }
    }
  }
}

}  // namespace brevanto::packetfiltering
