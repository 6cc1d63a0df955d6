// The request race: for each URL, plan the transfers over the default route and every
// interface, start them by mode and tier, drive them on the thread's multi handle and keep
// the deciding answer.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "base/timefunc.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

// The longest single wait of the race, so that time limits are checked at least this often.
constexpr int kMaxWaitMs = 1000;
constexpr const char* kDefaultRouteName = "default route";

URLFetcher::CurlHelpers* RecordOf(CURL* easy) {
  URLFetcher::CurlHelpers* record = nullptr;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &record);
  return record;
}

int RaceAddressFamily(const std::string& address) {
  rtc::IPAddress ip;
  if (address.empty() || !rtc::IPFromString(address, &ip)) return AF_UNSPEC;
  return ip.family();
}

// Milliseconds from `earlier` to `later` on the 32-bit process clock.
int64_t Elapsed(uint32_t later, uint32_t earlier) { return static_cast<uint32_t>(later - earlier); }

// Heap order of MODE_SEQUENTIAL: the lowest priority value on top.
struct CmpHelperPtrs {
  bool operator()(const URLFetcher::CurlHelpers* a, const URLFetcher::CurlHelpers* b) const {
    return a->priority > b->priority;
  }
};

}  // namespace

// ---- exec and cancel

void URLFetcher::exec() {
  startMs_ = ProcessTime32();
  for (const std::string& url : urls_) {
    usedDns_ = false;
    usedDoh_ = false;
    rawCode_ = CURLE_FAILED_INIT;
    url_ = url;
    if (url.empty()) {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "url_ is empty";
      continue;
    }
    selectURL(url);
    if (!attemptDns_ && !isMappedAddress(nullptr)) {
      RTC_LOG(LS_WARNING) << tag_ << ": "
                          << "No DNS allow or known ips for this address, usage error? Moving to next url";
      endMs_ = ProcessTime32();
      continue;
    }
    CURLM* multi = ShareableCurlMulti::Shared().GetOrCreateMulti();
    if (multi == nullptr) {
      RTC_LOG(LS_ERROR) << tag_ << ": " << "libcurl gave no multi handle";
      endMs_ = ProcessTime32();
      continue;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      activeMulti_ = multi;
    }
    transfersByType_.clear();
    for (const CurlRequestType type : {PINNED, SYSTEM_DNS, DOH_A, DOH_AAAA}) transfersByType_[type];
    responseRecorded_ = false;

    RTC_LOG(LS_INFO) << tag_ << ": " << "Starting CURL Process...";
    SetupCurlHelperSet();
    RunCurl(multi);
    CleanUpTransfers(multi);

    RTC_LOG(LS_INFO) << tag_ << ": " << "Ending CURL Process... Http Status: " << httpStatus_;
    endMs_ = ProcessTime32();
    SignalUrlAttemptDone(this);
    if (isSuccess()) break;
    if (getHttpStatus() == 429) {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "Rate limited";
      break;
    }
    RTC_LOG(LS_WARNING) << tag_ << ": " << "URL failed";
  }
}

void URLFetcher::cancel() {
  RTC_LOG(LS_INFO) << tag_ << ": " << "Cancelling Request";
  std::lock_guard<std::recursive_mutex> lock(lock_);
  canceled_ = true;
  if (activeMulti_ != nullptr) curl_multi_wakeup(activeMulti_);
}

bool URLFetcher::isCanceled() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return canceled_;
}

bool URLFetcher::wasCanceled() { return isCanceled(); }

// ---- Planning

void URLFetcher::ComputeIfaceToTier() {
  const int with_default_route = useDefaultRoute_ && (attemptDns_ || isMappedAddress(nullptr)) ? 1 : 0;
  const int step = tierStep_ < 2 ? 1 : tierStep_;
  interfaceTier_.clear();
  for (size_t i = 0; i < interfaces_.size(); ++i) {
    const int index = static_cast<int>(i);
    const int tier = index == 0 ? with_default_route : (with_default_route - 1 + index) / step + 1;
    interfaceTier_[interfaces_[i].name] = tier;
  }
}

void URLFetcher::SetupCurlHelperSet() {
  if (mode_ == MODE_TIERED) ComputeIfaceToTier();
  const bool doh = UsesDoh();
  if (attemptDns_ && doh_ && !doh)
    RTC_LOG(LS_INFO) << tag_ << ": " << "DoH: the host is an IP address, connecting to it without a lookup";
  bool ipv6_interface = false;
  for (const InterfaceEntry& iface : interfaces_) {
    if (attemptDns_ && doh && RaceAddressFamily(iface.address) == AF_INET6) ipv6_interface = true;
    CreateRequestsForInterface(iface);
  }
  if (useDefaultRoute_) {
    if (attemptDns_) {
      if (doh) {
        AppendRequestToMap(nullptr, DOH_A, DEFAULT_ROUTE_LOOKUP);
        if (ipv6_interface) AppendRequestToMap(nullptr, DOH_AAAA, DEFAULT_ROUTE_LOOKUP);
      } else {
        AppendRequestToMap(nullptr, SYSTEM_DNS, DEFAULT_ROUTE_LOOKUP);
      }
    }
    if (isMappedAddress(nullptr)) AppendRequestToMap(nullptr, PINNED, DEFAULT_ROUTE_PINNED);
  }
  if (mode_ != MODE_TIERED) return;

  const bool default_route_in_tier0 = useDefaultRoute_ && (attemptDns_ || isMappedAddress(nullptr));
  int highest = 0;
  for (const auto& [name, tier] : interfaceTier_) highest = std::max(highest, tier);
  std::ostringstream plan;
  plan << tag_ << ": " << "Tiered plan (delay=" << tierDelay_ << "ms, step=" << tierStep_ << "):";
  for (int tier = 0; tier <= highest; ++tier) {
    plan << " tier " << tier << "=[";
    bool first = true;
    if (tier == 0 && default_route_in_tier0) {
      plan << kDefaultRouteName;
      first = false;
    }
    std::set<std::string> listed;
    for (const InterfaceEntry& iface : interfaces_) {
      if (interfaceTier_[iface.name] != tier || !listed.insert(iface.name).second) continue;
      plan << (first ? "" : ", ") << iface.name;
      first = false;
    }
    plan << "]";
  }
  RTC_LOG(LS_INFO) << plan.str();
  RTC_LOG(LS_INFO) << tag_ << ": " << "Tiered: tier 0 started";
}

void URLFetcher::CreateRequestsForInterface(const InterfaceEntry& iface) {
  if (attemptDns_) {
    if (UsesDoh()) {
      const int family = RaceAddressFamily(iface.address);
      if (family == AF_INET) AppendRequestToMap(&iface, DOH_A, INTERFACE_LOOKUP);
      if (family == AF_INET6) AppendRequestToMap(&iface, DOH_AAAA, INTERFACE_LOOKUP);
    } else {
      AppendRequestToMap(&iface, SYSTEM_DNS, INTERFACE_LOOKUP);
    }
  }
  if (isMappedAddress(&iface)) {
    AppendRequestToMap(&iface, PINNED, INTERFACE_PINNED);
  } else if (isMappedAddress(nullptr)) {
    RTC_LOG(LS_INFO) << tag_ << ": " << "Skipping interface " << iface.name << ", " << iface.address
                     << ", because there is no mapped address for address family";
  }
}

void URLFetcher::AppendRequestToMap(const InterfaceEntry* iface, CurlRequestType type, RequestPriority priority) {
  if (type == PINNED || type == SYSTEM_DNS) {
    if (type == PINNED && !isMappedAddress(nullptr)) return;
    CURL* easy = CreateCurlRequest(iface, type == PINNED, type, true, priority);
    if (easy == nullptr) return;
    PrintCurlInfo(easy, iface, type);
    transfersByType_[type].push_back(easy);
    addRequest(easy);
    return;
  }
  if (type != DOH_A && type != DOH_AAAA) return;

  // The host name would go into the query's URL: a name that is no plain DNS name is never
  // asked; its transfer takes the system resolver or none, as for a failed query.
  if (!isQueryableHost(hostname_)) {
    if (dohFallback_) {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "DoH: the host is not a plain DNS name, using the system resolver";
      AppendRequestToMap(iface, SYSTEM_DNS, priority);
    } else {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "DoH: the host is not a plain DNS name and fallback is off, no transfer";
    }
    return;
  }

  DoHCache& cache = DoHCache::getInstance();
  if (cache.isCacheExpired(hostname_, type)) {
    CURL* query = CreateDoHRequest(iface, type);
    if (query == nullptr) {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "Failed to Create DoH Request";
      return;
    }
    PrintCurlInfo(query, iface, type);
    transfersByType_[type].push_back(query);
    // Queries start at once, whatever the mode and the interface's tier.
    curl_multi_add_handle(activeMulti_, query);
  }

  CURL* easy = CreateCurlRequest(iface, false, PINNED, false, priority);
  if (easy == nullptr) return;
  CurlHelpers* record = RecordOf(easy);
  const std::string address = cache.LookupCache(hostname_, type);
  if (!address.empty()) {
    // Fresh, or expired while a query refreshes it: either way the transfer starts now.
    record->resolveList = curl_slist_append(nullptr, ("+" + DohResolveEntry(address, type)).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, record->resolveList);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    record->added = true;
    record->usedDoh = true;
    PrintCurlInfo(easy, iface, type);
    transfersByType_[PINNED].push_back(easy);
    addRequest(easy);
  } else {
    // Waits, filed under its family, for the first answer of that family; its own type stays
    // PINNED, which tells it apart from the queries in the same list.
    PrintCurlInfo(easy, iface, type);
    transfersByType_[type].push_back(easy);
  }
}

bool URLFetcher::addRequest(CURL* easy) {
  CurlHelpers* record = RecordOf(easy);
  if (record == nullptr) return false;
  if (mode_ == MODE_TIERED) {
    int tier = 0;
    if (record->interfaceEntry) {
      const auto it = interfaceTier_.find(record->interfaceEntry->name);
      if (it != interfaceTier_.end()) tier = it->second;
    }
    if (tier > currentTier_) {
      if (tiers_.size() < static_cast<size_t>(tier) + 1) tiers_.resize(static_cast<size_t>(tier) + 1);
      tiers_[static_cast<size_t>(tier)].push_back(record);
      return false;
    }
  } else if (mode_ == MODE_SEQUENTIAL) {
    sequentialQueue_.push_back(record);
    std::push_heap(sequentialQueue_.begin(), sequentialQueue_.end(), CmpHelperPtrs());
    return false;
  }
  curl_multi_add_handle(activeMulti_, easy);
  return true;
}

// ---- The race

bool URLFetcher::TiersLeft() const {
  return mode_ == MODE_TIERED && static_cast<size_t>(currentTier_) + 1 < tiers_.size();
}

void URLFetcher::ShouldActivateNextTier(CURLM* multi, int& running, bool done) {
  while (!done && TiersLeft() &&
         (running == 0 || static_cast<int32_t>(ProcessTime32() - nextTierAtMs_) >= 0)) {
    ++currentTier_;
    std::list<CurlHelpers*>& tier = tiers_[static_cast<size_t>(currentTier_)];
    if (tier.empty()) {
      RTC_LOG(LS_INFO) << tag_ << ": " << "Tiered: tier " << currentTier_ << " empty, skipping";
      continue;
    }
    const bool was_running = running > 0;
    std::set<std::string> names;
    size_t count = 0;
    for (CurlHelpers* record : tier) {
      curl_multi_add_handle(multi, record->easy);
      ++running;
      ++count;
      names.insert(record->interfaceEntry ? record->interfaceEntry->name : kDefaultRouteName);
    }
    tier.clear();
    nextTierAtMs_ = ProcessTime32() + static_cast<uint32_t>(tierDelay_);
    std::ostringstream joined;
    for (const std::string& name : names) joined << (joined.tellp() > 0 ? ", " : "") << name;
    RTC_LOG(LS_INFO) << tag_ << ": " << "Tiered: tier " << currentTier_ << " activated (" << count
                     << " requests over [" << joined.str()
                     << "]; trigger: " << (was_running ? "delay-elapsed" : "fast-fail") << ")";
    break;
  }
}

void URLFetcher::RunCurl(CURLM* multi) {
  httpStatus_ = 0;
  remoteIp_.clear();
  resultBody_.clear();
  rawResult_.len = 0;
  int running = 0;
  bool first_response_seen = false;
  uint32_t first_response_at = 0;
  bool done = false;
  const uint32_t start = ProcessTime32();
  if (mode_ == MODE_TIERED) nextTierAtMs_ = start + static_cast<uint32_t>(tierDelay_);

  curl_multi_perform(multi, &running);
  if (isCanceled()) {
    RTC_LOG(LS_INFO) << tag_ << ": " << "URLFetcher is cancelled";
    return;
  }
  while (true) {
    const uint32_t now = ProcessTime32();
    if (Elapsed(now, start) > timeout_ * 1000) {
      RTC_LOG(LS_WARNING) << tag_ << ": " << "URLFetcher has timed out";
      return;
    }
    if (saveAllBodies_ && first_response_seen && timeoutAfterFirstResponse_ > 0 &&
        Elapsed(now, first_response_at) > timeoutAfterFirstResponse_ * 1000) {
      RTC_LOG(LS_INFO) << tag_ << ": " << "Received a successful result body";
      return;
    }
    ShouldActivateNextTier(multi, running, done);
    if (mode_ == MODE_SEQUENTIAL && running == 0 && !sequentialQueue_.empty()) {
      std::pop_heap(sequentialQueue_.begin(), sequentialQueue_.end(), CmpHelperPtrs());
      CurlHelpers* next = sequentialQueue_.back();
      sequentialQueue_.pop_back();
      curl_multi_add_handle(multi, next->easy);
      ++running;
    }

    // Wake for the next tier, the end of the race or the end of the after-first-answer
    // window, whichever comes first.
    int64_t wait_ms = kMaxWaitMs;
    const uint32_t before_wait = ProcessTime32();
    if (TiersLeft()) wait_ms = static_cast<int32_t>(nextTierAtMs_ - before_wait);
    wait_ms = std::min(wait_ms, timeout_ * 1000 - Elapsed(before_wait, start) + 1);
    if (saveAllBodies_ && first_response_seen && timeoutAfterFirstResponse_ > 0)
      wait_ms = std::min(wait_ms, timeoutAfterFirstResponse_ * 1000 - Elapsed(before_wait, first_response_at) + 1);
    wait_ms = std::clamp<int64_t>(wait_ms, 1, kMaxWaitMs);
    // curl_multi_poll (not curl_multi_wait) so that cancel()'s wake-up ends the wait. Unlike
    // curl_multi_wait it also waits when no transfer runs, so then there is nothing to wait
    // for: the transfers have ended and their messages are read at once.
    const CURLMcode waited =
        running > 0 ? curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr) : CURLM_OK;
    if (isCanceled()) {
      RTC_LOG(LS_INFO) << tag_ << ": " << "URLFetcher is cancelled";
      return;
    }
    if (waited != CURLM_CALL_MULTI_PERFORM) curl_multi_perform(multi, &running);

    int queued = 0;
    while (!isCanceled()) {
      CURLMsg* message = curl_multi_info_read(multi, &queued);
      if (message == nullptr) break;
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      CurlHelpers* record = RecordOf(easy);
      if (record == nullptr) continue;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (record->requestType == DOH_A || record->requestType == DOH_AAAA) {
        HandleFinishedLookup(multi, record, code, status, running);
      } else if (HandleFinishedTransfer(easy, record, code, status, running, done, first_response_seen,
                                        first_response_at)) {
        done = true;
        // Without saving every answer the race is decided; later messages stay unread.
        if (!saveAllBodies_) break;
      }
    }
    if (isCanceled()) {
      RTC_LOG(LS_INFO) << tag_ << ": " << "URLFetcher is cancelled";
      return;
    }
    if ((running == 0 && sequentialQueue_.empty() && !TiersLeft()) || (done && !saveAllBodies_)) return;
  }
}

void URLFetcher::HandleFinishedLookup(CURLM* multi, CurlHelpers* finished, CURLcode code, long status,
                                      int& running) {
  const CurlRequestType type = finished->requestType;
  DoHCache& cache = DoHCache::getInstance();
  if (status == 200 && code == CURLE_OK) {
    RTC_LOG(LS_INFO) << tag_ << ": " << "Fetcher #" << finished->fetcherId
                     << ", Received DoH IP Successfully for Request Helper Type: " << type
                     << ", Interface Name: " << finished->getInterfaceName();
    cache.InsertCache(finished->response, hostname_, type);
  } else {
    RTC_LOG(LS_WARNING) << tag_ << ": " << "Fetcher #" << finished->fetcherId << ", Failed to receive DoH: "
                        << "yielded curl result " << code << ", http code " << status
                        << " for Request Helper Type: " << type << ", Interface Name: " << finished->getInterfaceName();
  }
  const std::string address = cache.LookupCache(hostname_, type);

  // The first answer of a family, good or bad, ends every query of that family and releases
  // every transfer that waits for it.
  std::list<CURL*>& waiting = transfersByType_[type];
  for (auto it = waiting.begin(); it != waiting.end();) {
    CURL* easy = *it;
    CurlHelpers* record = RecordOf(easy);
    if (record == nullptr || record->requestType == type) {
      curl_multi_remove_handle(multi, easy);
      DestroyCurlRequest(easy);
      it = waiting.erase(it);
      continue;
    }
    if (address.empty() && !dohFallback_) {
      DestroyCurlRequest(easy);
      it = waiting.erase(it);
      continue;
    }
    record->added = true;
    if (!address.empty()) {
      RTC_LOG(LS_INFO) << tag_ << ": " << "Fetcher #" << record->fetcherId << ", DoH becoming resolved ip";
      record->requestType = PINNED;
      record->usedDoh = true;
      curl_slist_free_all(record->resolveList);
      record->resolveList = curl_slist_append(nullptr, ("+" + DohResolveEntry(address, type)).c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, record->resolveList);
      curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    } else {
      RTC_LOG(LS_INFO) << tag_ << ": " << "Creating New Fetcher #" << record->fetcherId
                       << ", DoH falling back to DNS";
      record->requestType = SYSTEM_DNS;
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, record);
    if (addRequest(easy)) ++running;
    ++it;
  }
}

bool URLFetcher::HandleFinishedTransfer(CURL* easy, CurlHelpers* record, CURLcode code, long status, int running,
                                        bool done, bool& firstResponseSeen, uint32_t& firstResponseAt) {
  const std::string name = record->getInterfaceName();
  const bool redirect = status >= 301 && status <= 303;
  if (code != CURLE_OK && !redirect) {
    RTC_LOG(LS_WARNING) << tag_ << ": " << "Skipping Fetcher #" << record->fetcherId
                        << "... Received curl error: " << curl_easy_strerror(code) << ", http code " << status
                        << " for Request Helper Type: " << record->requestType << ", Interface Name: " << name
                        << ", doh: " << record->usedDoh;
    if (code == CURLE_SSL_CONNECT_ERROR) {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      RTC_LOG(LS_WARNING) << tag_ << ": " << "SSL error: " << record->errorBuffer << " errno:" << os_error << ","
                          << std::strerror(static_cast<int>(os_error));
    }
    // Until an HTTP answer is recorded, the failure itself is the URL's outcome.
    if (!responseRecorded_) rawCode_ = code;
    return false;
  }

  if (redirect) {
    curl_header* location = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location != nullptr)
      RTC_LOG(LS_INFO) << "Fetcher #" << record->fetcherId << ", Redirected to " << location->value;
  }
  if (saveAllBodies_ && !firstResponseSeen && timeoutAfterFirstResponse_ > 0) {
    firstResponseSeen = true;
    firstResponseAt = ProcessTime32();
  }
  char* primary_ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip != nullptr &&
      *primary_ip != '\0') {
    remoteIp_ = primary_ip;
  }
  const bool successful = status == 200 || std::find(expectedHttpCodes_.begin(), expectedHttpCodes_.end(),
                                                      static_cast<int64_t>(status)) != expectedHttpCodes_.end();
  if (successful) {
    success_ = true;
  } else if (!done) {
    success_ = false;
  }
  // The body as text stops at its first zero byte.
  const std::string body = record->response.ptr != nullptr ? std::string(record->response.ptr) : std::string();
  if (saveAllBodies_) {
    MultiResult result;
    if (record->interfaceEntry) result.interfaceEntry = *record->interfaceEntry;
    result.httpStatus = status;
    result.body = body;
    results_.push_back(std::move(result));
  }

  auto record_outcome = [&] {
    rawCode_ = code;
    httpStatus_ = status;
    resultBody_ = body;
    responseRecorded_ = true;
    RTC_LOG(LS_INFO) << tag_ << ": " << "Fetcher #" << record->fetcherId << ", yielded curl result " << code
                     << ", http code " << status << ", body length " << record->response.len
                     << ", type: " << record->requestType << ", doh: " << record->usedDoh
                     << ", Interface Name: " << name;
  };
  if (successful) {
    record_outcome();
    usedDns_ = record->requestType == SYSTEM_DNS;
    usedDoh_ = record->usedDoh;
    if (rawRequest_.len > 0) {
      std::free(rawResult_.ptr);
      rawResult_.ptr = static_cast<char*>(std::malloc(record->response.len + 1));
      rawResult_.len = 0;
      if (rawResult_.ptr != nullptr) {
        std::memcpy(rawResult_.ptr, record->response.ptr, record->response.len);
        rawResult_.ptr[record->response.len] = '\0';
        rawResult_.len = record->response.len;
      }
    }
  } else if (!done) {
    // A 0 or a 429 never hides an answer already recorded; any other status is kept.
    const bool keeps_earlier = (status == 0 || status == 429) && httpStatus_ != 0;
    if (!keeps_earlier) record_outcome();
  }
  RTC_LOG(LS_INFO) << tag_ << ": " << "Fetcher #" << record->fetcherId << ", Request Completed for "
                   << record->requestType << ", HTTP Status is: " << status << ", Total Requests Running: " << running
                   << ", Interface Name: " << name << " used DoH: " << record->usedDoh;
  return successful;
}

void URLFetcher::CleanUpTransfers(CURLM* multi) {
  sequentialQueue_.clear();
  sequentialQueue_.shrink_to_fit();
  tiers_.clear();
  interfaceTier_.clear();
  currentTier_ = 0;
  nextTierAtMs_ = 0;
  for (auto& [type, transfers] : transfersByType_) {
    for (CURL* easy : transfers) {
      // Harmless for a transfer that never went in; a handle must be out before it is freed.
      curl_multi_remove_handle(multi, easy);
      DestroyCurlRequest(easy);
    }
  }
  transfersByType_.clear();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  activeMulti_ = nullptr;
}

}  // namespace brevanto
