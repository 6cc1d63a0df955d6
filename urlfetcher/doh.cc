// DNS over HTTPS: the resolver setting, the query transfer and the process-wide answer cache.
#include <json/reader.h>
#include <json/writer.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/timefunc.h"
#include "rtc_base/helpers.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

// The resolver built in: a public resolver that serves the JSON form at /dns-query.
struct DefaultResolver {
  const char* host;
  uint16_t port;
  const char* ipv4[3];
  const char* ipv6;
};
constexpr DefaultResolver kDefaultResolver = {
    "cloudflare-dns.com", 443, {"1.1.1.1", "1.0.0.1", "162.159.36.1"}, "2606:4700:4700::1111"};

constexpr const char* kQueryPath = "/dns-query";
constexpr const char* kAcceptHeader = "accept: application/dns-json";
constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr int64_t kMaxTtlSeconds = 0x7fffffff;

std::mutex g_resolver_mutex;
// Guarded by g_resolver_mutex; null until set.
std::unique_ptr<URLFetcher::DohResolver> g_resolver;

int FamilyOf(const std::string& address) {
  rtc::IPAddress ip;
  if (address.empty() || !rtc::IPFromString(address, &ip)) return AF_UNSPEC;
  return ip.family();
}

bool IsDnsName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > kMaxHostLength) return false;
  size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > kMaxLabelLength) return false;
  }
  return label > 0;
}

std::string StyledJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

bool IsAddressOf(const std::string& text, URLFetcher::CurlRequestType type) {
  const int family = FamilyOf(text);
  return (type == URLFetcher::DOH_A && family == AF_INET) || (type == URLFetcher::DOH_AAAA && family == AF_INET6);
}

struct LaterExpiry {
  bool operator()(const URLFetcher::DoHCacheContent& a, const URLFetcher::DoHCacheContent& b) const {
    return a.expiresAtMs > b.expiresAtMs;
  }
};

}  // namespace

// ---- The resolver

URLFetcher::DohResolver URLFetcher::defaultDohResolver() {
  DohResolver resolver;
  resolver.host = kDefaultResolver.host;
  resolver.port = kDefaultResolver.port;
  for (const char* address : kDefaultResolver.ipv4) resolver.ipv4.push_back(address);
  resolver.ipv6 = kDefaultResolver.ipv6;
  return resolver;
}

void URLFetcher::setDohResolver(const DohResolver& resolver) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_resolver = std::make_unique<DohResolver>(resolver);
}

URLFetcher::DohResolver URLFetcher::dohResolver() {
  {
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    if (g_resolver) return *g_resolver;
  }
  return defaultDohResolver();
}

bool URLFetcher::isIpLiteral(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return FamilyOf(host.substr(1, host.size() - 2)) == AF_INET6;
  return FamilyOf(host) != AF_UNSPEC;
}

bool URLFetcher::isQueryableHost(const std::string& host) { return !isIpLiteral(host) && IsDnsName(host); }

bool URLFetcher::UsesDoh() const { return doh_ && !isIpLiteral(hostname_); }

// ---- The query

std::string URLFetcher::DohResolveEntry(const std::string& address, CurlRequestType type) const {
  const std::string written = type == DOH_AAAA ? "[" + address + "]" : address;
  return hostname_ + ":" + std::to_string(port_) + ":" + written;
}

CURL* URLFetcher::CreateDoHRequest(const InterfaceEntry* iface, CurlRequestType type) {
  if (iface != nullptr && iface->address.empty()) return nullptr;
  if (type != DOH_A && type != DOH_AAAA) return nullptr;
  // The host goes into the query's URL: only a plain name may.
  if (!isQueryableHost(hostname_)) return nullptr;
  const DohResolver resolver = dohResolver();
  const std::string ipv4 = resolver.ipv4.empty() ? "" : resolver.ipv4[rtc::CreateRandomId() % resolver.ipv4.size()];
  const std::string addresses = constructIPList(iface, ipv4, resolver.ipv6);
  // Without an address the resolver's own name would go to the system resolver.
  if (resolver.host.empty() || addresses.empty()) return nullptr;

  auto record = std::make_unique<CurlHelpers>();
  record->added = true;
  CURL* easy = createRequestCommon(iface);
  if (easy == nullptr) return nullptr;
  record->easy = easy;

  char* escaped = curl_easy_escape(easy, hostname_.c_str(), static_cast<int>(hostname_.size()));
  if (escaped == nullptr) return nullptr;
  std::string url = "https://" + resolver.host;
  if (resolver.port != 443) url += ":" + std::to_string(resolver.port);
  url += std::string(kQueryPath) + "?name=" + escaped + (type == DOH_A ? "&type=A" : "&type=AAAA");
  curl_free(escaped);

  record->resolveList =
      curl_slist_append(nullptr, (resolver.host + ":" + std::to_string(resolver.port) + ":" + addresses).c_str());
  record->headerList = curl_slist_append(nullptr, kAcceptHeader);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, record->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &record->response);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, record->resolveList);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, record->headerList);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));

  record->requestType = type;
  record->fetcherId = nextFetcherId_++;
  if (iface != nullptr) {
    record->interfaceEntry = std::make_unique<InterfaceEntry>(*iface);
    RTC_LOG(LS_INFO) << tag_ << ": " << "Setting interface name: " << iface->name << ", "
                     << record->interfaceEntry->name;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, record.get());
  record.release();
  return easy;
}

// ---- The cache

URLFetcher::DoHCache::DoHCache() {
  entries_[DOH_A];
  entries_[DOH_AAAA];
}

URLFetcher::DoHCache& URLFetcher::DoHCache::getInstance() {
  static DoHCache* const instance = new DoHCache();
  return *instance;
}

bool URLFetcher::DoHCache::isCacheExpired(const std::string& host, CurlRequestType type) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto by_type = entries_.find(type);
  if (by_type == entries_.end()) return true;
  const auto entry = by_type->second.find(host);
  if (entry == by_type->second.end()) return true;
  return entry->second.expiresAtMs < ClockTime64();
}

std::string URLFetcher::DoHCache::LookupCache(const std::string& host, CurlRequestType type) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto by_type = entries_.find(type);
  if (by_type == entries_.end()) return "";
  const auto entry = by_type->second.find(host);
  return entry == by_type->second.end() ? "" : entry->second.address;
}

void URLFetcher::DoHCache::InsertCache(const string& body, const std::string& host, CurlRequestType type) {
  ClearCache();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto by_type = entries_.find(type);
  if (by_type == entries_.end()) return;
  DoHCacheContent content = ParseQueryResponse(body, type);
  if (content.address.empty()) return;
  content.host = host;
  content.type = type;
  by_type->second[host] = content;
  evictionHeap_.push_back(std::move(content));
  std::push_heap(evictionHeap_.begin(), evictionHeap_.end(), LaterExpiry());
}

void URLFetcher::DoHCache::ClearCache() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  while (evictionHeap_.size() > kMaxRecords) {
    const DoHCacheContent& oldest = evictionHeap_.front();
    const auto by_type = entries_.find(oldest.type);
    if (by_type != entries_.end()) by_type->second.erase(oldest.host);
    std::pop_heap(evictionHeap_.begin(), evictionHeap_.end(), LaterExpiry());
    evictionHeap_.pop_back();
  }
}

void URLFetcher::DoHCache::ResetForTesting() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& [type, hosts] : entries_) hosts.clear();
  evictionHeap_.clear();
}

size_t URLFetcher::DoHCache::recordCount() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return evictionHeap_.size();
}

URLFetcher::DoHCacheContent URLFetcher::DoHCache::ParseQueryResponse(const string& body, CurlRequestType type) {
  DoHCacheContent result;
  if (body.ptr == nullptr) return result;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(body.ptr, body.ptr + body.len, &root, &errors) || !root.isObject()) return result;
  const int64_t now = ClockTime64();
  const Json::Value& answer = root["Answer"];
  if (answer.isNull() || !answer.isArray() || answer.empty()) {
    RTC_LOG(LS_WARNING) << "DoH parse failed, no Answer field. Full response: " << StyledJson(root);
    return result;
  }
  for (const Json::Value& record : answer) {
    if (!record.isObject() || !record["data"].isString() || !record["type"].isInt64() ||
        !record["TTL"].isInt64() || record["type"].asInt64() != type) {
      continue;
    }
    // The address goes into a resolve entry: anything but an address of the family asked for
    // is not an answer.
    const std::string address = record["data"].asString();
    if (!IsAddressOf(address, type)) continue;
    result.address = address;
    // A TTL outside 0 .. 2^31 - 1 counts as 0 (RFC 2181).
    int64_t ttl = record["TTL"].asInt64();
    if (ttl < 0 || ttl > kMaxTtlSeconds) ttl = 0;
    result.expiresAtMs = now + ttl * 1000;
    return result;
  }
  RTC_LOG(LS_WARNING) << "DoH parse failed, Answer field was formatted differently than expected. Full Response: "
                      << StyledJson(root);
  return result;
}

}  // namespace brevanto
