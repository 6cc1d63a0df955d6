#ifndef URLFETCHER_URL_FETCHER_H_
#define URLFETCHER_URL_FETCHER_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "urlfetcher/request_helper.h"

namespace brevanto {

struct SockAllocationInfo;

// The engine's HTTPS client: carries a RequestHelper out over libcurl, racing transfers over
// the default route and each allowed interface. This part holds the pinned addresses, the
// address lists a transfer gets and how one transfer is built and tied to its interface.
// Configured and run on one request thread; only cancel() comes from another thread.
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
    // libcurl resolves the host with the system resolver.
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

  URLFetcher();
  ~URLFetcher() override;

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
  // it reuses only connections that were opened over that interface. (libcurl lets a transfer
  // over the default route ride on any kept connection, a bound one included.)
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
  uint32_t startMs_ = 0;
  uint32_t endMs_ = 0;
  int nextFetcherId_ = 0;
  // Guards canceled_.
  std::recursive_mutex lock_;
  int rawCode_ = CURLE_FAILED_INIT;
  bool success_ = false;
  AddressMap ipv4Mappings_;
  AddressMap ipv6Mappings_;
  CURLSH* share_ = nullptr;
  string rawRequest_;
  string rawResult_;
};

}  // namespace brevanto

#endif  // URLFETCHER_URL_FETCHER_H_
