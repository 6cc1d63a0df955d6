#include "urlfetcher/request_helper.h"

#include <mutex>
#include <utility>

#include "rtc_base/url.h"

namespace brevanto {
namespace {

constexpr const char* kRequestErrorNames[] = {
    "ERR_NONE",      "ERR_PROXY_RESOLVE", "ERR_HOST_RESOLVE", "ERR_NOT_CONNECT",        "ERR_ACCESS_DENIED",
    "ERR_TIMED_OUT", "ERR_SSL_CONNECT",   "ERR_SSL_CERT",     "ERR_SSL_CACERT",         "ERR_SSL_CACERT_BADFILE",
    "ERR_HTTP_ERROR", "ERR_OTHER",
};

// Guards the text PreferredLanguage() returns.
std::mutex g_language_mutex;
std::string& PreferredLanguage() {
  static std::string* language = new std::string();
  return *language;
}

// Host and port of a URL. rtc::Url ends the host at the first ":", which cuts a bracketed
// IPv6 address ("https://[2001:db8::1]:8443/" would give "[2001" and port 0); such a host is
// kept whole, brackets included, and the port is the number after "]:".
std::pair<std::string, uint16_t> HostAndPort(const std::string& url) {
  const rtc::Url parsed(url);
  if (parsed.host().empty() || parsed.host().front() != '[') return {parsed.host(), parsed.port()};
  // rtc::Url accepted the URL, so "://" is there and the host follows it.
  const size_t begin = url.find("://") + 3;
  std::string address = url.substr(begin, url.find('/', begin) - begin);
  const size_t at = address.find('@');
  if (at != std::string::npos) address.erase(0, at + 1);
  const size_t close = address.find(']');
  if (close == std::string::npos) return {parsed.host(), parsed.port()};
  const bool secure = url.compare(0, 8, "https://") == 0;
  uint16_t port = secure ? 443 : 80;
  if (close + 1 < address.size() && address[close + 1] == ':') {
    // Digits only, kept in 16 bits, as rtc::Url reads a port.
    port = 0;
    for (size_t i = close + 2; i < address.size() && address[i] >= '0' && address[i] <= '9'; ++i)
      port = static_cast<uint16_t>(port * 10 + (address[i] - '0'));
  }
  return {address.substr(0, close + 1), port};
}

}  // namespace

const char* RequestErrorToString(RequestErrorType error) {
  const uint32_t index = static_cast<uint32_t>(error);
  return index <= ERR_HTTP_ERROR ? kRequestErrorNames[index] : kRequestErrorNames[ERR_OTHER];
}

RequestHelper::~RequestHelper() = default;

void RequestHelper::addURL(const std::string& url) { urls_.push_back(url); }

void RequestHelper::addURLs(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) addURL(url);
}

void RequestHelper::setMode(Mode mode) { mode_ = mode; }
Mode RequestHelper::getMode() { return mode_; }
void RequestHelper::tierDelay(int64_t ms) { tierDelay_ = ms > 0 ? ms : 0; }
void RequestHelper::tierStep(int32_t n) { tierStep_ = n >= 2 ? n : 1; }
std::string RequestHelper::getURL() { return url_; }
std::string RequestHelper::getHostname() { return hostname_; }

void RequestHelper::requestData(const Json::Value& body, const std::string& label) {
  isPost();
  requestJson_ = body;
  requestLabel_ = label;
}

void RequestHelper::requestData(const std::string& body) {
  isPost();
  requestBody_ = body;
}

void RequestHelper::setAuthBasic(const std::string& user, const std::string& password) {
  setAuth(AUTH_BASIC, user + ":" + password);
}

void RequestHelper::setAuthOauth(const std::string& token) { setAuth(AUTH_OAUTH, token); }

void RequestHelper::setAuth(SupportedAuth kind, const std::string& value) {
  authType_ = kind;
  authValue_ = value;
}

void RequestHelper::isPut() { put_ = true; }
void RequestHelper::isPost() { post_ = true; }

void RequestHelper::addInterface(const std::string& name, const std::string& address, rtc::AdapterType type) {
  InterfaceEntry entry;
  entry.name = name;
  entry.address = address;
  entry.type = type;
  interfaces_.push_back(entry);
}

void RequestHelper::setInterface(const std::string& name, const std::string& address, rtc::AdapterType type) {
  interfaces_.clear();
  addInterface(name, address, type);
}

void RequestHelper::setInterfaces(const std::vector<InterfaceEntry>& interfaces, bool useDefaultRoute) {
  if (&interfaces != &interfaces_) interfaces_ = interfaces;
  useDefaultRoute_ = useDefaultRoute;
}

void RequestHelper::setDOH(bool on) { doh_ = on; }
void RequestHelper::setDohFallback(bool on) { dohFallback_ = on; }
void RequestHelper::setAttemptHeader(bool on) { attemptHeader_ = on; }
void RequestHelper::setUserAgent(bool on) { userAgent_ = on; }
void RequestHelper::setAttemptDns(bool on) { attemptDns_ = on; }
int64_t RequestHelper::getHttpStatus() { return httpStatus_; }
std::string RequestHelper::getResultBody() { return resultBody_; }
void RequestHelper::setTimeout(int64_t seconds) { timeout_ = seconds > 0 ? seconds : 0; }
void RequestHelper::perRequestTimeout(int64_t seconds) { perRequestTimeout_ = seconds > 0 ? seconds : 0; }
void RequestHelper::connectTimeout(int64_t seconds) { connectTimeout_ = seconds > 0 ? seconds : 0; }
int64_t RequestHelper::getTimeout() { return timeout_; }
int64_t RequestHelper::getPerRequestTimeout() { return perRequestTimeout_; }
int64_t RequestHelper::getConnectTimeout() { return connectTimeout_; }
uint32_t RequestHelper::GetRequestDuration() { return 0; }
bool RequestHelper::wasCanceled() { return canceled_; }

void RequestHelper::addHeader(const std::string& name, const std::string& value) {
  headers_.push_back(name);
  headers_.push_back(value);
}

void RequestHelper::saveAllSuccessfulResultBodies(int64_t secondsAfterFirstResponse) {
  saveAllBodies_ = true;
  timeoutAfterFirstResponse_ = secondsAfterFirstResponse;
  mode_ = MODE_PARALLEL;
}

bool RequestHelper::saveAllSuccessfulResultBodies() { return saveAllBodies_; }

void RequestHelper::setPerRequestHeaders(const std::map<std::string, Json::Value>& headers) {
  if (&headers != &perRequestHeaders_) perRequestHeaders_ = headers;
}

int64_t RequestHelper::timeoutAfterFirstResponse() { return timeoutAfterFirstResponse_; }
std::vector<RequestHelper::MultiResult>& RequestHelper::getAllSuccessfulResultBodies() { return results_; }
void RequestHelper::setExpectedHttpCodes(const std::vector<int64_t>& codes) { expectedHttpCodes_ = codes; }
void RequestHelper::setTag(const std::string& tag) { tag_ = tag; }

void RequestHelper::addFormField(const std::string& name, const std::string& value) {
  formFields_[name] = FormField{value, false, ""};
}

void RequestHelper::sendFile(const std::string& name, const std::string& path) { sendFile(name, path, ""); }

void RequestHelper::sendFile(const std::string& name, const std::string& path, const std::string& fileName) {
  formFields_[name] = FormField{path, true, fileName};
}

void RequestHelper::acceptSelfSignedCertificates(bool accept) { acceptSelfSigned_ = accept; }
void RequestHelper::setContentType(const std::string& type) { contentType_ = type; }

std::string RequestHelper::hostnameFromURL(const std::string& url) { return HostAndPort(url).first; }

uint16_t RequestHelper::portFromURL(const std::string& url) { return HostAndPort(url).second; }

void RequestHelper::setPreferredLanguage(const std::string& language) {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  PreferredLanguage() = language;
}

std::string RequestHelper::getPreferredLanguage() {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  return PreferredLanguage();
}

}  // namespace brevanto
