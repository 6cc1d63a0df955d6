#include "urlfetcher/url_fetcher.h"

#include <arpa/inet.h>
#include <json/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/process_paths.h"
#include "net/socketutil.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "urlfetcher/nat64.h"
#include "urlfetcher/shareable_curl_multi.h"

namespace brevanto {
namespace {

constexpr const char* kCaBundleName = "cacert.pem";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kTextContentType = "application/x-www-form-urlencoded";
constexpr const char* kRawContentType = "application/octet-stream";
// libcurl binds nothing for this prefix that our hook has not bound already, and the value
// keeps connections over different interfaces apart in its connection cache.
constexpr const char* kInterfacePrefix = "if!";

std::atomic<bool> g_allow_unverified_self_hosted{false};

// Family of an address text: AF_INET, AF_INET6, or AF_UNSPEC when it does not parse.
int AddressFamilyOf(const std::string& address) {
  rtc::IPAddress ip;
  if (address.empty() || !rtc::IPFromString(address, &ip)) return AF_UNSPEC;
  return ip.family();
}

std::string Lookup(const URLFetcher::AddressMap& map, const std::string& host, int32_t port) {
  const auto it = map.find({host, port});
  return it == map.end() ? std::string() : it->second;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// Creates a stream socket for a transfer, gives it the engine's mark and, with an interface
// name, binds it to that interface. A bind that fails is logged and the socket used anyway.
curl_socket_t OpenTransferSocket(int family, const std::string& interface_name, const std::string& tag,
                                 SockAllocationInfo* record) {
  if (family != AF_INET && family != AF_INET6) {
    RTC_LOG(LS_ERROR) << tag << ": " << "Not able to create socket for family type " << family;
    return CURL_SOCKET_BAD;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (record != nullptr) record->fd = fd;
  if (fd < 0) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << tag << ": " << "Failed to create socket for family " << family << ", "
                      << std::strerror(error) << "(" << error << ")";
    return CURL_SOCKET_BAD;
  }
  ApplyEngineSocketMark(fd);
  if (!interface_name.empty()) BindSocketToNetwork(fd, interface_name.c_str(), family);
  return fd;
}

}  // namespace

// ---- CurlHelpers

URLFetcher::CurlHelpers::CurlHelpers() {
  response.ptr = static_cast<char*>(std::malloc(1));
  if (response.ptr != nullptr) response.ptr[0] = '\0';
}

URLFetcher::CurlHelpers::~CurlHelpers() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headerList);
  curl_slist_free_all(resolveList);
  curl_mime_free(mime);
  std::free(response.ptr);
}

std::string URLFetcher::CurlHelpers::getInterfaceName() const {
  return interfaceEntry ? interfaceEntry->name : "default";
}

// ---- Construction

URLFetcher::URLFetcher() {
  share_ = curl_share_init();
  if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

URLFetcher::~URLFetcher() {
  if (share_ != nullptr) curl_share_cleanup(share_);
  std::free(rawResult_.ptr);
}

// ---- Pinned addresses

void URLFetcher::setIp(const std::string& host, int32_t port, const std::string& addresses, bool attemptDns) {
  if (host.empty() || port == 0 || addresses.empty()) return;
  attemptDns_ = attemptDns;
  setIPMappings(host, port, addresses, ipv4Mappings_, ipv6Mappings_);
}

void URLFetcher::setIp(const std::string& host, int32_t port, const Json::Value& addresses, int32_t index,
                       bool attemptDns) {
  if (port == 0 || host.empty() || !addresses.isArray() || addresses.empty() || index < 0 ||
      static_cast<Json::ArrayIndex>(index) >= addresses.size()) {
    return;
  }
  const Json::Value& element = addresses[static_cast<Json::ArrayIndex>(index)];
  if (!element.isString()) return;
  setIp(host, port, element.asString(), attemptDns);
}

void URLFetcher::setIPMappings(const std::string& host, int32_t port, const std::string& addresses,
                               AddressMap& ipv4Map, AddressMap& ipv6Map) {
  size_t start = 0;
  while (true) {
    const size_t comma = addresses.find(',', start);
    const std::string piece = addresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const int family = AddressFamilyOf(piece);
    AddressMap* map = family == AF_INET ? &ipv4Map : family == AF_INET6 ? &ipv6Map : nullptr;
    if (map != nullptr) {
      std::string& entry = (*map)[{host, port}];
      entry = entry.empty() ? piece : entry + "," + piece;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// ---- Address lists

void URLFetcher::selectURL(const std::string& url) {
  url_ = url;
  hostname_ = hostnameFromURL(url);
  port_ = portFromURL(url);
}

bool URLFetcher::isMappedAddress(const InterfaceEntry* iface) const {
  const bool has_v4 = ipv4Mappings_.count({hostname_, port_}) > 0;
  const bool has_v6 = ipv6Mappings_.count({hostname_, port_}) > 0;
  if (iface == nullptr || iface->address.empty()) return has_v4 || has_v6;
  switch (AddressFamilyOf(iface->address)) {
    case AF_INET:
      return has_v4;
    case AF_INET6:
      return has_v6 || (iface->nat64 && has_v4);
    default:
      return false;
  }
}

std::string URLFetcher::constructIPList(const InterfaceEntry* iface, const std::string& ipv4List,
                                        const std::string& ipv6List) {
  if (iface == nullptr) return concatenateIPLists(ipv6List, ipv4List);
  if (AddressFamilyOf(iface->address) != AF_INET6) return ipv4List;
  if (iface->nat64) return concatenateIPLists(ipv6List, nat64AddressList(ipv4List));
  return concatenateIPLists(ipv6List, ipv4List);
}

std::string URLFetcher::constructIPList(const InterfaceEntry* iface, const AddressMap& ipv4Map,
                                        const AddressMap& ipv6Map) const {
  return constructIPList(iface, Lookup(ipv4Map, hostname_, port_), Lookup(ipv6Map, hostname_, port_));
}

std::string URLFetcher::constructResolveIPString(const InterfaceEntry* iface) const {
  return hostname_ + ":" + std::to_string(port_) + ":" + constructIPList(iface, ipv4Mappings_, ipv6Mappings_);
}

std::string URLFetcher::concatenateIPLists(const std::string& first, const std::string& second) {
  if (second.empty()) return first;
  if (first.empty()) return second;
  return first + "," + second;
}

std::string URLFetcher::nat64AddressList(const std::string& ipv4List) {
  if (ipv4List.empty()) return "";
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t comma = ipv4List.find(',', start);
    const std::string item = ipv4List.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (start > 0) result += ",";
    result += performNat64(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return result;
}

std::string URLFetcher::performNat64(const std::string& ipv4) {
  RTC_LOG(LS_INFO) << "Attempting to convert " << ipv4 << " to IPv6 for NAT64";
  in_addr address{};
  if (inet_pton(AF_INET, ipv4.c_str(), &address) != 1) {
    RTC_LOG(LS_WARNING) << "Not an IPv4 address, kept as it is: " << ipv4;
    return ipv4;
  }
  if (const std::optional<Nat64Prefix> prefix = CurrentNat64Prefix()) {
    const std::string synthesized = SynthesizeNat64Address(*prefix, address);
    RTC_LOG(LS_INFO) << "Using the network's nat64 prefix (length " << prefix->length << "): " << synthesized;
    return synthesized;
  }
  RTC_LOG(LS_INFO) << "Falling back to using well known nat64 prefix";
  return "64:ff9b::" + ipv4;
}

// ---- Transfers

void URLFetcher::setAllowUnverifiedSelfHostedServers(bool allow) { g_allow_unverified_self_hosted.store(allow); }

bool URLFetcher::allowUnverifiedSelfHostedServers() { return g_allow_unverified_self_hosted.load(); }

CURL* URLFetcher::createRequestCommon(const InterfaceEntry* iface) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (acceptSelfSigned_ && allowUnverifiedSelfHostedServers()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    if (acceptSelfSigned_) {
      RTC_LOG(LS_WARNING) << tag_ << ": "
                          << "unverified self-hosted servers are not allowed; verifying the certificate";
    }
    const std::string resources = getResourcePath();
    const std::string bundle = resources + "/" + kCaBundleName;
    // Without a bundle of our own, libcurl's system bundle applies.
    if (!resources.empty() && FileExists(bundle)) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLFetcher::writefunc);
  const int64_t transfer_limit = perRequestTimeout_ > 0 ? perRequestTimeout_ : timeout_;
  if (transfer_limit > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(transfer_limit));
  const int64_t connect_limit = connectTimeout_ > 0 ? connectTimeout_ : transfer_limit;
  if (connect_limit > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_limit));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // libcurl's trace would print request headers, credentials among them.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  // Every socket gets the engine's mark, also over the default route, so that policy
  // routing keeps the engine's own traffic out of the tunnel.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &URLFetcher::default_route_opensocket_callback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  if (iface != nullptr && !iface->name.empty()) {
    mac_bind_interface(easy, *iface, tag_);
  } else {
    // The bare prefix binds nothing, but it keeps unbound transfers off connections opened
    // for an interface: libcurl lets a transfer without the option take any kept connection.
    curl_easy_setopt(easy, CURLOPT_INTERFACE, kInterfacePrefix);
  }
  return easy;
}

void URLFetcher::mac_bind_interface(CURL* easy, const InterfaceEntry& iface, const std::string& tag) {
  if (iface.name.empty()) return;
  if (!iface.address.empty()) {
    const std::string value = kInterfacePrefix + iface.name;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, value.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_ADDRESS_SCOPE, static_cast<long>(iface.scopeId));
  auto info = std::make_unique<SockAllocationInfo>();
  info->interfaceName = iface.name;
  info->tag = tag;
  SockAllocationInfo* record = ShareableCurlMulti::Shared().AddSockInfo(std::move(info));
  RTC_LOG(LS_INFO) << tag << ": Creating SockAllocationInfo with iface name " << iface.name << ", ip "
                   << iface.address << ", 0x" << std::hex << reinterpret_cast<uintptr_t>(record) << std::dec;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, record);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, record);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &URLFetcher::mac_opensocket_callback);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &URLFetcher::mac_closesocket_callback);
}

curl_socket_t URLFetcher::mac_opensocket_callback(void* record, curlsocktype, curl_sockaddr* address) {
  if (record == nullptr || address == nullptr) return CURL_SOCKET_BAD;
  auto* info = static_cast<SockAllocationInfo*>(record);
  return OpenTransferSocket(address->family, info->interfaceName, info->tag, info);
}

int URLFetcher::mac_closesocket_callback(void*, curl_socket_t fd) {
  close(fd);
  return 0;
}

curl_socket_t URLFetcher::default_route_opensocket_callback(void*, curlsocktype, curl_sockaddr* address) {
  if (address == nullptr) return CURL_SOCKET_BAD;
  return OpenTransferSocket(address->family, "", "default route", nullptr);
}

size_t URLFetcher::writefunc(void* data, size_t size, size_t count, void* target) {
  auto* out = static_cast<string*>(target);
  if (out == nullptr) return 0;
  const size_t n = size * count;
  char* grown = static_cast<char*>(std::realloc(out->ptr, out->len + n + 1));
  if (grown == nullptr) return 0;
  std::memcpy(grown + out->len, data, n);
  grown[out->len + n] = '\0';
  out->ptr = grown;
  out->len += n;
  return n;
}

CURL* URLFetcher::CreateCurlRequest(const InterfaceEntry* iface, bool withResolve, CurlRequestType type, bool added,
                                    RequestPriority priority) {
  if (iface != nullptr && iface->address.empty()) return nullptr;
  auto record = std::make_unique<CurlHelpers>();
  record->added = added;
  record->priority = priority;
  CURL* easy = createRequestCommon(iface);
  if (easy == nullptr) return nullptr;
  record->easy = easy;

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, record->errorBuffer);
  if (put_) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  if (post_) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());

  // The body, by the first rule that applies: JSON, text, raw bytes.
  const char* default_type = nullptr;
  if (!requestJson_.isNull()) {
    record->postBody = CompactJson(enricher_ != nullptr ? enricher_->EnrichData(requestJson_, true) : requestJson_);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(record->postBody.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, record->postBody.c_str());
    default_type = kJsonContentType;
  } else if (!requestBody_.empty()) {
    record->postBody = requestBody_;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(record->postBody.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, record->postBody.c_str());
    default_type = kTextContentType;
  } else if (rawRequest_.len > 0) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rawRequest_.len));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, rawRequest_.ptr);
    default_type = kRawContentType;
  }
  if (default_type != nullptr && contentType_.empty()) contentType_ = default_type;

  const std::string language = getPreferredLanguage();
  if (!language.empty()) record->headerList = curl_slist_append(record->headerList, ("Accept-Language: " + language).c_str());
  if (default_type != nullptr)
    record->headerList = curl_slist_append(record->headerList, ("Content-Type: " + contentType_).c_str());
  if (attemptHeader_) {
    for (size_t i = 0; i + 1 < headers_.size(); i += 2)
      record->headerList = curl_slist_append(record->headerList, (headers_[i] + ": " + headers_[i + 1]).c_str());
  }
  if (iface != nullptr) {
    const auto it = perRequestHeaders_.find(iface->address);
    if (it != perRequestHeaders_.end() && it->second.isArray()) {
      for (const Json::Value& header : it->second) {
        if (!header.isObject() || !header["header"].isString() || !header["value"].isString()) continue;
        const std::string line = header["header"].asString() + ": " + header["value"].asString();
        record->headerList = curl_slist_append(record->headerList, line.c_str());
      }
    }
  }

  // Form fields in name order. Only fields made by sendFile() read a file; every other value
  // is sent as data, whatever it starts with.
  if (!formFields_.empty()) {
    record->mime = curl_mime_init(easy);
    for (const auto& [name, field] : formFields_) {
      curl_mimepart* part = curl_mime_addpart(record->mime);
      if (field.isFile) {
        curl_mime_filedata(part, field.value.c_str());
        if (!field.fileName.empty()) curl_mime_filename(part, field.fileName.c_str());
      } else {
        curl_mime_data(part, field.value.data(), field.value.size());
      }
      curl_mime_name(part, name.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, record->mime);
  }

  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, record->headerList);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &record->response);
  // An https request follows redirects to https only, so credentials and bodies never move
  // to plain text; a plain-http request (the portal probe) follows none, so that a portal's
  // redirect is the answer.
  if (StartsWith(url_, "https://")) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (authType_ == AUTH_OAUTH) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, authValue_.c_str());
  } else if (authType_ == AUTH_BASIC) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERPWD, authValue_.c_str());
  }
  if (userAgent_) curl_easy_setopt(easy, CURLOPT_USERAGENT, getUserAgent());
  if (iface != nullptr && !iface->proxyUrl.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, iface->proxyUrl.c_str());
    if (!iface->proxyCredentials.empty())
      curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, iface->proxyCredentials.c_str());
  }

  record->requestType = type;
  record->fetcherId = nextFetcherId_++;
  if (iface != nullptr) record->interfaceEntry = std::make_unique<InterfaceEntry>(*iface);
  if (withResolve) {
    record->resolveList = curl_slist_append(nullptr, ("+" + constructResolveIPString(iface)).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, record->resolveList);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, record.get());
  record.release();
  return easy;
}

void URLFetcher::DestroyCurlRequest(CURL* easy) {
  if (easy == nullptr) return;
  CurlHelpers* record = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &record);
  if (record == nullptr) {
    curl_easy_cleanup(easy);
    return;
  }
  delete record;
}

void URLFetcher::PrintCurlInfo(CURL* easy, const InterfaceEntry* iface, CurlRequestType type) const {
  if (easy == nullptr) {
    RTC_LOG(LS_INFO) << "CURL info is null";
    return;
  }
  CurlHelpers* record = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &record) != CURLE_OK || record == nullptr) {
    RTC_LOG(LS_INFO) << "CURL cannot get CURL_INFO_PRIVATE";
    return;
  }
  std::ostringstream line;
  line << tag_ << ": " << "Creating Fetcher #" << record->fetcherId << ", with type: " << type;
  if ((type == DOH_A || type == DOH_AAAA) && record->requestType != type)
    line << " using cache hence became: " << record->requestType;
  line << ", with Interface Name: " << (iface != nullptr ? iface->name : "default");
  RTC_LOG(LS_INFO) << line.str();
}

RequestErrorType URLFetcher::ConvertCurlErrorToRequestError(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY: return ERR_PROXY_RESOLVE;
    case CURLE_COULDNT_RESOLVE_HOST: return ERR_HOST_RESOLVE;
    case CURLE_COULDNT_CONNECT: return ERR_NOT_CONNECT;
    case CURLE_REMOTE_ACCESS_DENIED: return ERR_ACCESS_DENIED;
    case CURLE_OPERATION_TIMEDOUT: return ERR_TIMED_OUT;
    case CURLE_SSL_CONNECT_ERROR: return ERR_SSL_CONNECT;
    case CURLE_SSL_CERTPROBLEM: return ERR_SSL_CERT;
    case CURLE_PEER_FAILED_VERIFICATION: return ERR_SSL_CACERT;
    case CURLE_SSL_CACERT_BADFILE: return ERR_SSL_CACERT_BADFILE;
    default: return ERR_OTHER;
  }
}

// ---- Results

RequestErrorType URLFetcher::getErrorCode() { return ConvertCurlErrorToRequestError(rawCode_); }
int32_t URLFetcher::getRawErrorCode() { return rawCode_; }
std::string URLFetcher::getError() { return curl_easy_strerror(static_cast<CURLcode>(rawCode_)); }
bool URLFetcher::isSuccess() { return success_; }
bool URLFetcher::timedOut() { return rawCode_ == CURLE_COULDNT_CONNECT; }
uint32_t URLFetcher::GetRequestDuration() { return endMs_ >= startMs_ ? endMs_ - startMs_ : 0; }
void URLFetcher::rawRequestData(string bytes) { rawRequest_ = bytes; }
URLFetcher::string URLFetcher::getRawResultBody() { return rawResult_; }

}  // namespace brevanto
