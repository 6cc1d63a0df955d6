#ifndef URLFETCHER_URL_FETCHER_H_
#define URLFETCHER_URL_FETCHER_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "urlfetcher/request_helper.h"

namespace brevanto {

struct SockAllocationInfo;

// The engine's HTTPS client: carries a RequestHelper out over libcurl. For each URL it races
// transfers over the default route and each allowed interface, each finding the server by
// pinned addresses, DNS over HTTPS or the system resolver, and keeps the first acceptable
// answer. Configured and run on one request thread (exec blocks it); only cancel() comes from
// another thread. The thread's ShareableCurlMulti keeps connections between requests.
class URLFetcher : public RequestHelper {
 public:
  // Bytes with their length; the pointer may be null when the length is 0.
  struct string {
    char* ptr = nullptr;
    size_t len = 0;
  };

  // How a transfer finds the server's address; the values key the transfers of a race.
  enum CurlRequestType : int32_t {
    DOH_A = 1,
    DOH_AAAA = 28,
    UNSET = 100,
    // The transfer is handed fixed addresses through CURLOPT_RESOLVE.
    PINNED = 101,
    // libcurl finds the address itself: through the system resolver for a name, and from
    // the text alone for an IP address.
    SYSTEM_DNS = 102,
  };

  // Order of transfers in MODE_SEQUENTIAL; the lower value runs first.
  enum RequestPriority : int32_t {
    DEFAULT_ROUTE_PINNED = 1,
    INTERFACE_PINNED = 2,
    DEFAULT_ROUTE_LOOKUP = 3,
    INTERFACE_LOOKUP = 4,
    PRIORITY_UNSET = 5,
  };

  // Everything one transfer owns; libcurl's private pointer of its easy handle. Destroying
  // it ends the transfer's handle and frees its lists, form and buffers; the handle must be
  // out of any multi handle by then.
  struct CurlHelpers {
    CurlHelpers();
    ~CurlHelpers();
    CurlHelpers(const CurlHelpers&) = delete;
    CurlHelpers& operator=(const CurlHelpers&) = delete;

    // "default" without an interface.
    std::string getInterfaceName() const;

    bool added = false;
    bool usedDoh = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlRequestType requestType = UNSET;
    curl_slist* headerList = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* resolveList = nullptr;
    // Always zero-terminated; starts as an empty text.
    string response;
    CURL* easy = nullptr;
    std::string postBody;
    int32_t fetcherId = -1;
    RequestPriority priority = PRIORITY_UNSET;
    // None for the unbound default route.
    std::unique_ptr<InterfaceEntry> interfaceEntry;
  };

  // The DNS-over-HTTPS resolver every query goes to. Its addresses are handed to libcurl, so
  // its own name is never looked up; each query picks one of `ipv4` at random.
  struct DohResolver {
    std::string host;
    uint16_t port = 443;
    std::vector<std::string> ipv4;
    std::string ipv6;
  };

  // One cached answer.
  struct DoHCacheContent {
    std::string host;
    // DOH_A or DOH_AAAA.
    CurlRequestType type = UNSET;
    // UTC milliseconds (ClockTime64) from which the answer is no longer fresh.
    int64_t expiresAtMs = 0;
    std::string address;
  };

  // The answers of every DNS-over-HTTPS query of the process, shared by all fetchers on all
  // request threads; every operation takes the cache's own lock. An expired answer is still
  // handed out (while a new query refreshes it) until it is replaced or evicted.
  class DoHCache {
   public:
    // Records kept before an insertion; the ones nearest their expiry are evicted first.
    static constexpr size_t kMaxRecords = 100;

    // Made on first use, never destroyed.
    static DoHCache& getInstance();

    // True when there is no answer for host and type or it is past its expiry.
    bool isCacheExpired(const std::string& host, CurlRequestType type);
    // The cached address, fresh or not; empty when there is none.
    std::string LookupCache(const std::string& host, CurlRequestType type);
    // Evicts down to kMaxRecords, then stores the answer in `body` when it holds a usable one.
    void InsertCache(const string& body, const std::string& host, CurlRequestType type);
    // Evicts the records nearest their expiry until at most kMaxRecords are left. The entry
    // of an evicted record's host goes, even when it holds a newer answer.
    void ClearCache();
    // The first record of `type` in the JSON answer: its address and expiry (now + TTL). An
    // empty address when there is none.
    static DoHCacheContent ParseQueryResponse(const string& body, CurlRequestType type);

    // For tests: forgets every answer.
    void ResetForTesting();
    size_t recordCount();

   private:
    DoHCache();

    // Guards both members.
    std::recursive_mutex lock_;
    std::map<CurlRequestType, std::map<std::string, DoHCacheContent>> entries_;
    // One record per insertion; the smallest expiry on top.
    std::vector<DoHCacheContent> evictionHeap_;
  };

  URLFetcher();
  ~URLFetcher() override;

  // ---- The request race.

  // Tries the URLs in order on the calling thread until one succeeds or the server says it
  // rate limits; the getters then describe the deciding answer of the last URL tried.
  void exec() override;
  // Ends a running exec() within one wait; safe from any thread.
  void cancel() override;
  bool isCanceled();
  // The same, read under the fetcher's lock.
  bool wasCanceled() override;

  // ---- DNS over HTTPS.

  // The resolver of the process; the service client fills it from its settings.
  static void setDohResolver(const DohResolver& resolver);
  static DohResolver dohResolver();
  // The resolver built in, used until setDohResolver() is called.
  static DohResolver defaultDohResolver();
  // Whether `host` is an IPv4 or IPv6 address (the IPv6 one bracketed or not): there is
  // nothing to look up, and no resolver is asked for it.
  static bool isIpLiteral(const std::string& host);
  // Whether `host` may be put into a query: a plain DNS name that is no IP literal.
  static bool isQueryableHost(const std::string& host);
  // The query for the current host's `type` (DOH_A or DOH_AAAA) over `iface` (null: the
  // default route), with its record as private pointer; TLS 1.3 only. Null for an interface
  // without an address, another type, a host that is not queryable or a resolver without an
  // address for the interface's family.
  CURL* CreateDoHRequest(const InterfaceEntry* iface, CurlRequestType type);

  // ---- Pinned addresses.

  // Pins `addresses` (IPv4 and IPv6 literals joined by ",") to host:port and sets
  // attemptDns_ to `attemptDns`. Nothing for an empty host or address text or port 0.
  void setIp(const std::string& host, int32_t port, const std::string& addresses, bool attemptDns) override;
  // Pins element `index` of the JSON array `addresses`; nothing when it has none.
  void setIp(const std::string& host, int32_t port, const Json::Value& addresses, int32_t index,
             bool attemptDns) override;
  using AddressMap = std::map<std::pair<std::string, int32_t>, std::string>;
  // Appends each IPv4 or IPv6 literal of `addresses` to its family's entry for (host, port);
  // other pieces (host names, empty pieces) are ignored.
  static void setIPMappings(const std::string& host, int32_t port, const std::string& addresses,
                            AddressMap& ipv4Map, AddressMap& ipv6Map);
  const AddressMap& ipv4Mappings() const { return ipv4Mappings_; }
  const AddressMap& ipv6Mappings() const { return ipv6Mappings_; }

  // ---- Address lists (texts of addresses joined by ",").

  // Makes `url` the URL being fetched: url_, hostname_ and port_. exec() calls it for each URL.
  void selectURL(const std::string& url);
  // Whether pinned addresses exist for the current host and port that a transfer over
  // `iface` (null: the default route) can use.
  bool isMappedAddress(const InterfaceEntry* iface) const;
  // The addresses a transfer over `iface` gets: an IPv4 interface the IPv4 list; an IPv6
  // interface the IPv6 list and then the IPv4 list (in NAT64 form when the interface is
  // flagged nat64); the default route the IPv6 list and then the IPv4 list.
  static std::string constructIPList(const InterfaceEntry* iface, const std::string& ipv4List,
                                     const std::string& ipv6List);
  std::string constructIPList(const InterfaceEntry* iface, const AddressMap& ipv4Map,
                              const AddressMap& ipv6Map) const;
  // hostname_ ":" port_ ":" the list for `iface`: the resolve entry of a pinned transfer.
  std::string constructResolveIPString(const InterfaceEntry* iface) const;
  static std::string concatenateIPLists(const std::string& first, const std::string& second);
  static std::string nat64AddressList(const std::string& ipv4List);
  // The IPv6 address under which the current network's NAT64 reaches `ipv4`: the prefix
  // found for "ipv4only.arpa" (see urlfetcher/nat64.h), else the well-known 64:ff9b::/96.
  static std::string performNat64(const std::string& ipv4);

  // ---- Transfers.

  // A service transfer over `iface` (null: the default route) with its record as private
  // pointer; null for an interface without an address. With `withResolve` it is handed the
  // pinned addresses for its interface.
  CURL* CreateCurlRequest(const InterfaceEntry* iface, bool withResolve, CurlRequestType type, bool added,
                          RequestPriority priority);
  // The base of every transfer: TLS, certificates, time limits, the write hook and the
  // socket hooks.
  CURL* createRequestCommon(const InterfaceEntry* iface);
  // Destroys a transfer made by CreateCurlRequest together with its record.
  static void DestroyCurlRequest(CURL* easy);
  // Ties `easy` to the interface: every socket it opens is bound to the interface's name, and
  // it reuses only connections that were opened over that interface. Unbound transfers carry
  // the bare prefix, so they too reuse only connections of their own.
  static void mac_bind_interface(CURL* easy, const InterfaceEntry& iface, const std::string& tag);
  static curl_socket_t mac_opensocket_callback(void* record, curlsocktype purpose, curl_sockaddr* address);
  static int mac_closesocket_callback(void* record, curl_socket_t fd);
  // The open-socket hook of transfers over the default route: the socket only gets the mark.
  static curl_socket_t default_route_opensocket_callback(void* record, curlsocktype purpose,
                                                         curl_sockaddr* address);
  static size_t writefunc(void* data, size_t size, size_t count, void* target);
  void PrintCurlInfo(CURL* easy, const InterfaceEntry* iface, CurlRequestType type) const;
  static RequestErrorType ConvertCurlErrorToRequestError(int code);

  // Whether requests that accept self-signed certificates may skip verification. Off by
  // default; the service client sets it from its settings. Safe from any thread.
  static void setAllowUnverifiedSelfHostedServers(bool allow);
  static bool allowUnverifiedSelfHostedServers();

  // ---- Results.

  RequestErrorType getErrorCode() override;
  int32_t getRawErrorCode() override;
  std::string getError() override;
  bool isSuccess() override;
  // True exactly when the recorded code is libcurl's "could not connect".
  bool timedOut() override;
  uint32_t GetRequestDuration() override;
  // The bytes are not copied: the caller keeps them alive until exec() returns.
  virtual void rawRequestData(string bytes);
  // The deciding response of a request that was given raw bytes; empty otherwise.
  virtual string getRawResultBody();

 protected:
  // The race's steps, in the order exec() takes them.
  void SetupCurlHelperSet();
  void ComputeIfaceToTier();
  void CreateRequestsForInterface(const InterfaceEntry& iface);
  void AppendRequestToMap(const InterfaceEntry* iface, CurlRequestType type, RequestPriority priority);
  // Starts a transfer by mode; true when it went into the multi handle now.
  bool addRequest(CURL* easy);
  void RunCurl(CURLM* multi);
  // Starts the next non-empty tier when it is due; adds what it starts to `running`.
  void ShouldActivateNextTier(CURLM* multi, int& running, bool done);
  bool TiersLeft() const;
  void HandleFinishedLookup(CURLM* multi, CurlHelpers* record, CURLcode code, long status, int& running);
  // True when the transfer counts as a success.
  bool HandleFinishedTransfer(CURL* easy, CurlHelpers* record, CURLcode code, long status, int running,
                              bool done, bool& firstResponseSeen, uint32_t& firstResponseAt);
  void CleanUpTransfers(CURLM* multi);
  // Whether the current URL's host is looked up over DNS over HTTPS: doh_ is on and the host
  // is a name, not an address.
  bool UsesDoh() const;
  // "host:port:address" of a DNS-over-HTTPS answer (an IPv6 address in brackets).
  std::string DohResolveEntry(const std::string& address, CurlRequestType type) const;

  uint32_t startMs_ = 0;
  uint32_t endMs_ = 0;
  int nextFetcherId_ = 0;
  // Guards canceled_ and activeMulti_.
  std::recursive_mutex lock_;
  int rawCode_ = CURLE_FAILED_INIT;
  bool success_ = false;
  AddressMap ipv4Mappings_;
  AddressMap ipv6Mappings_;
  CURLSH* share_ = nullptr;
  string rawRequest_;
  string rawResult_;

  // The race of the current URL; empty between URLs.
  std::map<CurlRequestType, std::list<CURL*>> transfersByType_;
  // A heap, the lowest priority value on top.
  std::vector<CurlHelpers*> sequentialQueue_;
  // Transfers waiting for their tier; index = tier.
  std::vector<std::list<CurlHelpers*>> tiers_;
  std::unordered_map<std::string, int> interfaceTier_;
  int currentTier_ = 0;
  uint32_t nextTierAtMs_ = 0;
  // Whether a transfer of the current URL got an HTTP answer that was recorded.
  bool responseRecorded_ = false;
  CURLM* activeMulti_ = nullptr;
};

}  // namespace brevanto

#endif  // URLFETCHER_URL_FETCHER_H_
