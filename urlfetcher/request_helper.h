#ifndef URLFETCHER_REQUEST_HELPER_H_
#define URLFETCHER_REQUEST_HELPER_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"

namespace brevanto {

// How the transfers of one URL are started.
enum Mode : int32_t {
  MODE_PARALLEL = 0,
  MODE_TIERED = 1,
  MODE_SEQUENTIAL = 2,
};

enum SupportedAuth : int32_t {
  AUTH_NONE = 0,
  // authValue_ holds "user:password".
  AUTH_BASIC = 1,
  // authValue_ holds the bearer token.
  AUTH_OAUTH = 2,
};

// Transfer failures, derived from libcurl's result codes.
enum RequestErrorType : uint32_t {
  ERR_NONE = 0,
  ERR_PROXY_RESOLVE = 1,
  ERR_HOST_RESOLVE = 2,
  ERR_NOT_CONNECT = 3,
  ERR_ACCESS_DENIED = 4,
  ERR_TIMED_OUT = 5,
  ERR_SSL_CONNECT = 6,
  ERR_SSL_CERT = 7,
  ERR_SSL_CACERT = 8,
  ERR_SSL_CACERT_BADFILE = 9,
  ERR_HTTP_ERROR = 10,
  ERR_OTHER = 11,
};

// The name of `error`; "ERR_OTHER" for every value above ERR_HTTP_ERROR.
const char* RequestErrorToString(RequestErrorType error);

// Turns the JSON body of a service request into what is sent: the body merged into the
// engine's description of the installation, enciphered when `encrypt` is set.
class RequestDataEnricher {
 public:
  virtual ~RequestDataEnricher() = default;
  virtual Json::Value EnrichData(Json::Value payload, bool encrypt) = 0;
};

// One service request: the URLs to try, the body, headers and form, the authentication, the
// interfaces to send over, how the host is found (system resolver, DNS over HTTPS, pinned
// addresses), the time limits and the start mode; and, once carried out, its result. It is
// configured and carried out on one request thread; only cancel() comes from another thread.
// URLFetcher is the implementation that carries it out over libcurl.
class RequestHelper {
 public:
  // One network interface a request may go out on.
  struct InterfaceEntry {
    // The interface to bind the transfer to; empty means not bound.
    std::string name;
    // The interface's local address; a transfer for an entry without one is not made.
    std::string address;
    // An IPv6 interface whose network reaches IPv4 through NAT64: pinned IPv4 addresses are
    // offered to it in synthesised form.
    bool nat64 = false;
    rtc::AdapterType type = rtc::ADAPTER_TYPE_UNKNOWN;
    // "user:password" for the proxy; sent only with a proxy.
    std::string proxyCredentials;
    std::string proxyUrl;
    uint32_t scopeId = 0;

    // Entries are the same interface when address, name and type agree.
    bool operator==(const InterfaceEntry& other) const {
      return address == other.address && name == other.name && type == other.type;
    }
    bool operator!=(const InterfaceEntry& other) const { return !(*this == other); }
  };

  // One response kept while all responses are saved.
  struct MultiResult {
    // Empty for the unbound default route.
    std::optional<InterfaceEntry> interfaceEntry;
    int64_t httpStatus = 0;
    std::string body;
  };

  // One multipart form field. A file field is only ever made by sendFile(); a value given to
  // addFormField() is sent as it is, whatever its first character.
  struct FormField {
    std::string value;
    bool isFile = false;
    // The name announced for a file part; empty leaves libcurl's own (the path's last part).
    std::string fileName;
  };

  RequestHelper() = default;
  virtual ~RequestHelper();
  RequestHelper(const RequestHelper&) = delete;
  RequestHelper& operator=(const RequestHelper&) = delete;

  virtual void addURL(const std::string& url);
  virtual void addURLs(const std::vector<std::string>& urls);
  virtual void setMode(Mode mode);
  virtual Mode getMode();
  // Milliseconds; a value <= 0 stores 0.
  virtual void tierDelay(int64_t ms);
  // A value below 2 stores 1.
  virtual void tierStep(int32_t n);
  virtual std::string getURL();
  virtual std::string getHostname();
  // Both forms mark the request as a POST.
  virtual void requestData(const Json::Value& body, const std::string& label);
  virtual void requestData(const std::string& body);
  virtual void setAuthBasic(const std::string& user, const std::string& password);
  virtual void setAuthOauth(const std::string& token);
  virtual void setAuth(SupportedAuth kind, const std::string& value);
  virtual void isPut();
  virtual void isPost();
  virtual void addInterface(const std::string& name, const std::string& address, rtc::AdapterType type);
  virtual void setInterface(const std::string& name, const std::string& address, rtc::AdapterType type);
  virtual void setInterfaces(const std::vector<InterfaceEntry>& interfaces, bool useDefaultRoute);
  virtual void setIp(const std::string& host, int32_t port, const std::string& addresses, bool attemptDns) = 0;
  virtual void setIp(const std::string& host, int32_t port, const Json::Value& addresses, int32_t index,
                     bool attemptDns) = 0;
  virtual void setDOH(bool on);
  virtual void setDohFallback(bool on);
  virtual void setAttemptHeader(bool on);
  virtual void setUserAgent(bool on);
  virtual void setAttemptDns(bool on);
  // Carries the request out; returns when it has ended.
  virtual void exec() = 0;
  // Ends a running request from another thread.
  virtual void cancel() = 0;
  virtual RequestErrorType getErrorCode() = 0;
  virtual int32_t getRawErrorCode() = 0;
  virtual int64_t getHttpStatus();
  virtual std::string getResultBody();
  virtual std::string getError() = 0;
  virtual bool isSuccess() = 0;
  // Seconds; a value <= 0 stores 0.
  virtual void setTimeout(int64_t seconds);
  virtual void perRequestTimeout(int64_t seconds);
  virtual void connectTimeout(int64_t seconds);
  virtual int64_t getTimeout();
  virtual int64_t getPerRequestTimeout();
  virtual int64_t getConnectTimeout();
  virtual bool timedOut() = 0;
  virtual uint32_t GetRequestDuration();
  virtual bool wasCanceled();
  // Sent only while attemptHeader_ is on.
  virtual void addHeader(const std::string& name, const std::string& value);
  // Keeps every response; also switches to MODE_PARALLEL.
  virtual void saveAllSuccessfulResultBodies(int64_t secondsAfterFirstResponse);
  virtual bool saveAllSuccessfulResultBodies();
  // Key: an interface's address; value: a JSON array of {"header", "value"} objects.
  virtual void setPerRequestHeaders(const std::map<std::string, Json::Value>& headers);
  virtual int64_t timeoutAfterFirstResponse();
  virtual std::vector<MultiResult>& getAllSuccessfulResultBodies();
  virtual void setExpectedHttpCodes(const std::vector<int64_t>& codes);
  virtual void setTag(const std::string& tag);
  // A plain form field; the value is data, never a file name.
  virtual void addFormField(const std::string& name, const std::string& value);
  // A form field that carries the file at `path`. A field of the same name is replaced.
  virtual void sendFile(const std::string& name, const std::string& path);
  // Skips certificate checks, but only while URLFetcher::setAllowUnverifiedSelfHostedServers
  // is on; otherwise the request is verified as any other.
  virtual void acceptSelfSignedCertificates(bool accept);
  virtual void setContentType(const std::string& type);

  // A file field whose part announces `fileName` (empty: the path's last part). The path is
  // taken as it is; nothing in it is read as a file name.
  void sendFile(const std::string& name, const std::string& path, const std::string& fileName);

  // Host and port of a URL: see the rules of rtc::Url, except that a bracketed IPv6 host
  // is kept whole with its brackets. A text that is not a URL gives "" and 80.
  static std::string hostnameFromURL(const std::string& url);
  static uint16_t portFromURL(const std::string& url);

  bool usedDNS() const { return usedDns_; }
  bool usedDOH() const { return usedDoh_; }
  std::string getRemoteIp() const { return remoteIp_; }
  // Null removes it. Not owned; it must outlive the request.
  void setRequestDataEnricher(RequestDataEnricher* enricher) { enricher_ = enricher; }

  // The language every request asks for with "Accept-Language"; empty sends none. Written on
  // the engine thread while request threads read it, so it is kept under a lock.
  static void setPreferredLanguage(const std::string& language);
  static std::string getPreferredLanguage();

  // Emitted on the request thread after each URL that was tried.
  sigslot::signal1<RequestHelper*> SignalUrlAttemptDone;

 protected:
  std::string url_;
  std::string hostname_;
  uint16_t port_ = 0;
  std::vector<std::string> urls_;
  Mode mode_ = MODE_TIERED;
  int64_t tierDelay_ = 1000;
  int32_t tierStep_ = 2;
  std::string requestLabel_;
  SupportedAuth authType_ = AUTH_NONE;
  std::string authValue_;
  Json::Value requestJson_;
  std::string requestBody_;
  int64_t httpStatus_ = 0;
  int64_t timeout_ = 20;
  int64_t perRequestTimeout_ = 0;
  int64_t connectTimeout_ = 0;
  std::string resultBody_;
  bool put_ = false;
  bool post_ = false;
  bool canceled_ = false;
  RequestDataEnricher* enricher_ = nullptr;
  std::vector<InterfaceEntry> interfaces_;
  bool usedDns_ = false;
  bool usedDoh_ = false;
  std::string remoteIp_;
  bool doh_ = false;
  bool dohFallback_ = true;
  bool attemptHeader_ = true;
  bool userAgent_ = true;
  bool attemptDns_ = true;
  std::vector<std::string> headers_;
  bool saveAllBodies_ = false;
  std::vector<MultiResult> results_;
  int64_t timeoutAfterFirstResponse_ = 0;
  std::vector<int64_t> expectedHttpCodes_;
  bool useDefaultRoute_ = true;
  std::string tag_ = "Request";
  std::map<std::string, FormField> formFields_;
  std::map<std::string, Json::Value> perRequestHeaders_;
  bool acceptSelfSigned_ = false;
  std::string contentType_;
};

}  // namespace brevanto

#endif  // URLFETCHER_REQUEST_HELPER_H_
