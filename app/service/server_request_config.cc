// How the service client builds a request: which directory hosts exist and to which
// addresses they are pinned, the server entries of the directory, the creation and
// configuration of a request, its authentication, and how an error answer is read.

#include <json/writer.h>
#include <sys/socket.h>

#include "app/engine/service_engine.h"
#include "app/service/remote_config.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "base/build_version.h"
#include "base/test_env.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

constexpr char kAttemptHeader[] = "X-Quindlevar-Connection-Attempt-GUID";
constexpr char kIpv6Member[] = "IPV6";
constexpr int kShortModeTimeoutSeconds = 30;
constexpr int kShortModePerRequestSeconds = 10;
constexpr int kDirectoryPort = 443;
constexpr int kDefaultApiPort = 443;
constexpr int kBackupIpResetSeconds = 40;

Json::Value RemoteValue(ServiceEngine* engine, const std::string& key) {
  RemoteConfig* config = engine ? engine->remote_config() : nullptr;
  return config ? config->GetValue(key) : Json::Value();
}

bool IsServerFlagYes(const Json::Value& server, const char* key) {
  if (!server.isObject()) return false;
  const Json::Value& value = server[key];
  return value.isString() && value.asString() == "yes";
}

// The text of "successful_dir_ip"[host], or of its "IPV6" object's member, under the
// settings lock.
std::string SuccessfulDirectoryIp(const std::string& host, bool ipv6) {
  settings* store = settings::Instance();
  if (!store || host.empty()) return std::string();
  rtc::CritScope lock(&store->_lock);
  Json::Value object =
      store->groupMember(keys::SUCCESSFUL_DIR_IP, Json::StaticString(ipv6 ? kIpv6Member : host.c_str()));
  if (ipv6) object = object.isObject() ? object.get(host, Json::Value()) : Json::Value();
  return object.isString() ? object.asString() : std::string();
}

void MarkMethod(RequestHelper* request, ServerRequest::RequestType type) {
  if (type == ServerRequest::POST) request->isPost();
  if (type == ServerRequest::PUT) request->isPut();
}

}  // namespace

// ---- Directory hosts.

std::string ServerRequest::getDirectoryGatewayUri() const {
  ServiceEngine* engine = engine_.load();
  return engine ? engine->GetDirectoryGatewayUri() : std::string();
}

int ServerRequest::getNumDirectoryUrls() const {
  if (!getDirectoryGatewayUri().empty()) return 1;
  ServiceEngine* engine = engine_.load();
  if (!engine) return 0;
  if (!engine->GetDirectoryOverrideUrl().empty()) return 1;
  const Json::Value urls = RemoteValue(engine, "directory_urls");
  return urls.isArray() ? static_cast<int>(urls.size()) : 0;
}

std::string ServerRequest::getDirectoryHostname(int index) const {
  ServiceEngine* engine = engine_.load();
  if (!engine) return std::string();
  const std::string override_url = engine->GetDirectoryOverrideUrl();
  if (!override_url.empty()) return override_url;
  const Json::Value urls = RemoteValue(engine, "directory_urls");
  if (urls.isArray()) {
    if (urls.empty()) return std::string();
    const Json::ArrayIndex at =
        index >= 0 && static_cast<Json::ArrayIndex>(index) < urls.size() ? static_cast<Json::ArrayIndex>(index) : 0;
    return urls[at].isString() ? urls[at].asString() : std::string();
  }
  const Json::Value url = RemoteValue(engine, "directory_url");
  return url.isString() ? url.asString() : std::string();
}

std::string ServerRequest::getDirectoryUrl(int index) const {
  const std::string gateway = getDirectoryGatewayUri();
  if (!gateway.empty()) return gateway;
  const std::string host = getDirectoryHostname(index);
  return host.empty() ? std::string() : "https://" + host;
}

std::string ServerRequest::getDirectoryIp(int index) const {
  if (!getDirectoryGatewayUri().empty()) return std::string();
  const std::string host = getDirectoryHostname(index);
  if (!host.empty()) {
    const std::string known = SuccessfulDirectoryIp(host, false);
    if (!known.empty()) return known;
  }
  const ServiceClientSettings defaults = ServiceClientSettings::Load();
  if (!host.empty() && host == defaults.directory_host) return defaults.directory_fallback_ip;
  ServiceEngine* engine = engine_.load();
  RemoteConfig* config = engine ? engine->remote_config() : nullptr;
  if (config && config->IsEnabled()) {
    const Json::Value ips = config->GetValue("directory_ips");
    if (ips.isArray() && index >= 0 && static_cast<Json::ArrayIndex>(index) < ips.size() &&
        ips[static_cast<Json::ArrayIndex>(index)].isString()) {
      return ips[static_cast<Json::ArrayIndex>(index)].asString();
    }
  }
  return std::string();
}

std::string ServerRequest::getDirectoryIpv6(int index) const {
  if (!getDirectoryGatewayUri().empty()) return std::string();
  return SuccessfulDirectoryIp(getDirectoryHostname(index), true);
}

void ServerRequest::setDirectoryIp(RequestHelper* request, uint32_t index) const {
  if (TestEnv::isDoHVariableSet()) return;
  const int at = static_cast<int>(index);
  const std::string host = getDirectoryHostname(at);
  const std::string ipv4 = getDirectoryIp(at);
  if (!ipv4.empty()) request->setIp(host, kDirectoryPort, ipv4, true);
  const std::string ipv6 = getDirectoryIpv6(at);
  if (!ipv6.empty()) request->setIp(host, kDirectoryPort, ipv6, true);
}

bool ServerRequest::isDirectoryProduction() const {
  ServiceEngine* engine = engine_.load();
  if (!engine) return true;
  return engine->GetDirectoryGatewayUri().empty() && engine->GetDirectoryOverrideUrl().empty();
}

std::string ServerRequest::getVersionTag(bool use_image_name) const {
  if (!isDirectoryProduction()) {
    settings* store = settings::Instance();
    const Json::Value image = store ? store->groupMember(keys::DEV_SETTINGS, keys::DEV_REQUEST_IMAGE) : Json::Value();
    if (image.isString() && !image.asString().empty() && image.asString() != "version") {
      return use_image_name ? image.asString() : "latest";
    }
  }
  return BUILD_VERSION;
}

// ---- Server entries.

bool ServerRequest::isServerAuth(const Json::Value& server) {
  return server.isObject() && server.isMember("apiGatewayURI");
}

bool ServerRequest::isServerSelfHosted(const Json::Value& server) { return IsServerFlagYes(server, "selfHosted"); }

bool ServerRequest::isServerPrivate(const Json::Value& server) { return IsServerFlagYes(server, "private"); }

std::string ServerRequest::getServerIP(const Json::Value& server, int family, uint32_t first) {
  if (!server.isObject()) return std::string();
  const Json::Value& addresses = server["publicIP"];
  if (!addresses.isArray() || addresses.empty()) return std::string();
  for (Json::ArrayIndex i = first < addresses.size() ? first : 0; i < addresses.size(); ++i) {
    if (!addresses[i].isString()) continue;
    rtc::IPAddress address;
    if (rtc::IPFromString(addresses[i].asString(), &address) && address.family() == family) {
      return addresses[i].asString();
    }
  }
  return std::string();
}

std::string ServerRequest::getServerHost(const Json::Value& server) {
  if (isServerSelfHosted(server)) {
    const std::string ipv4 = getServerIP(server, AF_INET, 0);
    if (!ipv4.empty()) return ipv4;
    const std::string ipv6 = getServerIP(server, AF_INET6, 0);
    if (!ipv6.empty()) return "[" + ipv6 + "]";
  }
  if (!server.isObject() || !server["hostName"].isString()) return std::string();
  return server["hostName"].asString();
}

int ServerRequest::getServerPort(const Json::Value& server) {
  if (!server.isObject()) return kDefaultApiPort;
  const Json::Value& port = server["apiPort"];
  return port.isInt() ? port.asInt() : kDefaultApiPort;
}

std::string ServerRequest::getServerUrl(const Json::Value& server) {
  if (server.isObject() && server["apiGatewayURI"].isString()) return server["apiGatewayURI"].asString();
  return "https://" + getServerHost(server) + ":" + std::to_string(getServerPort(server));
}

// ---- Requests.

RequestHelper* ServerRequest::CreateRequestHelper() {
  auto* request = new URLFetcher();
  std::string uuid;
  {
    rtc::CritScope lock(&active_requests_lock_);
    active_requests_.insert(request);
    uuid = request_uuid_;
    // StopThreads has cancelled the live requests already; this one must not run either.
    if (stopping_.load()) request->cancel();
  }
  ServiceEngine* engine = engine_.load();
  request->setRequestDataEnricher(engine ? engine->requestDataEnricher() : nullptr);
  if (!uuid.empty()) request->addHeader(kAttemptHeader, uuid);
  return request;
}

void ServerRequest::UnregisterRequestHelper(RequestHelper* request) {
  rtc::CritScope lock(&active_requests_lock_);
  active_requests_.erase(request);
}

void ServerRequest::ReleaseRequestHelper(RequestHelper* request) {
  UnregisterRequestHelper(request);
  delete request;
}

void ServerRequest::ConfigureDirectoryRequest(RequestHelper* request, const std::string& path, const std::string& tag,
                                              Json::Value* body, RequestData* data, RequestType type,
                                              const std::string& user_name, AuthSourceType auth, bool short_timeouts) {
  const bool gateway = !getDirectoryGatewayUri().empty();
  std::vector<std::string> urls;
  const int count = getNumDirectoryUrls();
  for (int index = 0; index < count; ++index) {
    std::string url = getDirectoryUrl(index);
    if (url.empty()) continue;
    if (!path.empty() && path.front() == '/' && url.back() == '/') url.pop_back();
    urls.push_back(url + path);
    if (!gateway) setDirectoryIp(request, static_cast<uint32_t>(index));
  }
  request->addURLs(urls);
  request->setDOH(true);
  request->setTag(tag);
  if (short_timeouts) {
    request->setMode(MODE_SEQUENTIAL);
    request->setTimeout(kShortModeTimeoutSeconds);
    request->perRequestTimeout(kShortModePerRequestSeconds);
  }
  const std::string label = user_name.empty() ? GetStoredUsername() : user_name;
  if (body) request->requestData(*body, label);
  MarkMethod(request, type);
  if (data && !data->interfaces.empty()) request->setInterfaces(data->interfaces, true);
  ConfigureAuth(request, auth);
}

void ServerRequest::ConfigureSSRequest(RequestHelper* request, const Json::Value& server, const std::string& path,
                                       const std::string& tag, Json::Value* body, RequestData* data, RequestType type,
                                       const std::string& user_name, AuthSourceType auth, bool short_timeouts) {
  const bool self_hosted = isServerSelfHosted(server);
  const bool gateway = isServerAuth(server);
  request->setDOH(gateway && !self_hosted);
  request->setTag(tag);
  request->acceptSelfSignedCertificates(self_hosted);
  if (short_timeouts) {
    request->setMode(MODE_SEQUENTIAL);
    request->setTimeout(kShortModeTimeoutSeconds);
    request->perRequestTimeout(kShortModePerRequestSeconds);
  }
  if (!self_hosted && !gateway && server.isObject() && server["publicIP"].isArray()) {
    const std::string host = getServerHost(server);
    const int port = getServerPort(server);
    for (int family : {AF_INET, AF_INET6}) {
      const std::string address = getServerIP(server, family, 0);
      if (address.empty()) continue;
      RTC_LOG(LS_INFO) << "Pinning " << host << ":" << port << " to " << address;
      request->setIp(host, port, address, false);
    }
  }
  const std::string label = user_name.empty() ? GetStoredUsername() : user_name;
  if (body) request->requestData(*body, label);
  MarkMethod(request, type);
  if (data && !data->interfaces.empty()) request->setInterfaces(data->interfaces, true);
  ConfigureAuth(request, auth);
  request->addURL(getServerUrl(server) + path);
}

bool ServerRequest::ServiceAccount(std::string* user, std::string* password) const {
  return ServiceClientSettings::ReadServiceAccount(user, password);
}

void ServerRequest::ConfigureAuth(RequestHelper* request, AuthSourceType auth) {
  // The account is deciphered before the lock is taken: the settings lock is never taken
  // while the state lock is held for credentials.
  std::string service_user;
  std::string service_password;
  const bool have_service_account =
      auth == SERVICE_AUTH && !IsUsingOauth() && ServiceAccount(&service_user, &service_password);
  rtc::CritScope lock(&state_lock_);
  switch (auth) {
    case SERVICE_AUTH:
      if (!oauth_token_.empty()) {
        request->setAuthOauth(oauth_token_);
      } else if (have_service_account) {
        request->setAuthBasic(service_user, service_password);
      }
      break;
    case USER_AUTH:
      if (!oauth_token_.empty()) {
        request->setAuthOauth(oauth_token_);
      } else if (!username_.empty() && !password_.empty()) {
        request->setAuthBasic(username_, password_);
      }
      break;
    case NO_AUTH:
      break;
  }
}

void ServerRequest::ipShuffleCallback(RequestHelper* request) {
  if (request->isSuccess()) return;
  RTC_LOG(LS_INFO) << "Resetting backup ip in " << kBackupIpResetSeconds << " seconds";
  PostToThread(secondary_request_thread_.get(), SR_CLEAR_BACKUP_IPS, nullptr, kBackupIpResetSeconds * 1000);
}

// ---- Errors.

void ServerRequest::parseServerErrorBehaviorHints(const Json::Value& answer, ReqestErrorBehaviorFlags& flags,
                                                  LoginErrorType& code) {
  if (!answer.isObject() || !answer.isMember("errorBehaviorHints")) return;
  const Json::Value& hints = answer["errorBehaviorHints"];
  if (!hints.isObject()) return;
  const struct {
    const char* name;
    bool* flag;
  } members[] = {{"noFallback", &flags.noFallback},
                 {"noRetry", &flags.noRetry},
                 {"triggerLogout", &flags.triggerLogout},
                 {"extraRetryDelay", &flags.extraRetryDelay},
                 {"clearSavedCredentials", &flags.clearSavedCredentials}};
  for (const auto& member : members) {
    const Json::Value& value = hints[member.name];
    if (value.isBool()) *member.flag = value.asBool();
  }
  const Json::Value& type = hints["errorType"];
  if (!type.isString()) return;
  static const struct {
    const char* text;
    LoginErrorType code;
  } kTypes[] = {{"NETWORK_ERROR", NETWORK_ERROR},
                {"SERVER_ERROR", SERVER_ERROR},
                {"CREDENTIAL_ERROR", CREDENTIAL_ERROR},
                {"DIRECTORY_ERROR", DIRECTORY_ERROR},
                {"ACCOUNT_ERROR", ACCOUNT_ERROR},
                {"RATELIMITED_ERROR", RATELIMITED_ERROR},
                {"TOKEN_EXPIRED_ERROR", TOKEN_EXPIRED_ERROR},
                {"SERVER_REGION", SERVER_REGION},
                {"DEVICE_LIMIT", DEVICE_LIMIT}};
  for (const auto& entry : kTypes) {
    if (type.asString() == entry.text) {
      code = entry.code;
      return;
    }
  }
}

std::string ServerRequest::retreiveErrorMessage(const Json::Value& answer, const std::string& fallback) {
  if (!answer.isObject()) return fallback;
  if (answer["error"].isString()) return answer["error"].asString();
  if (answer["message"].isString()) return answer["message"].asString();
  return fallback;
}

void ServerRequest::requestErrorPrint(const std::string& request_type, RequestHelper* request,
                                      const std::string& user_message) {
  Json::Value line(Json::objectValue);
  line["requestType"] = request_type;
  line["errCode"] = static_cast<Json::UInt>(request->getErrorCode());
  line["errText"] = request->getError();
  line["httpStatus"] = static_cast<Json::Int64>(request->getHttpStatus());
  line["userErrMsg"] = user_message;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  RTC_LOG(LS_WARNING) << "Request Error | " << Json::writeString(writer, line);
}

}  // namespace brevanto
