// Read-only lookups on "web-req-1": where the computer is and how each network looks from
// outside (geo), the service's global settings (feature flags) and the remote bypass list.

#include <json/reader.h>

#include <map>
#include <memory>

#include "app/connect/location.h"
#include "app/service/https_url.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kGeoPath[] = "/api/v1/location";
constexpr char kGeoTag[] = "Geoip Request";
constexpr int64_t kGeoTimeoutSeconds = 20;
// A connection, the DNS-over-HTTPS query's included, gets half of that: a resolver that
// never answers would otherwise use up the whole lookup, and the fall-back to the system
// resolver would start only as the lookup ends.
constexpr int64_t kGeoConnectTimeoutSeconds = 10;
// Other networks' answers are waited for this long after the first success.
constexpr int64_t kGeoWaitAfterFirstAnswerSeconds = 5;
constexpr char kFeatureFlagsPath[] = "/api/v1/globalSettings";
constexpr char kFeatureFlagsTag[] = "Feature Flags";
constexpr char kBypassListTag[] = "Bypass List";
constexpr int64_t kBypassListTimeoutSeconds = 30;
constexpr int64_t kBypassListPerRequestSeconds = 10;
constexpr int64_t kLookupHttpOk = 200;

bool ParseJson(const std::string& text, Json::Value* value, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), value, errors);
}

// A non-empty string member `key` of the object `outer`[`object`] (or of `outer` itself when
// `object` is null).
const Json::Value* NonEmptyString(const Json::Value& outer, const char* object, const char* key) {
  const Json::Value* holder = &outer;
  if (object) {
    if (!outer.isObject() || !outer[object].isObject()) return nullptr;
    holder = &outer[object];
  }
  if (!holder->isObject()) return nullptr;
  const Json::Value& value = (*holder)[key];
  return value.isString() && !value.asString().empty() ? &value : nullptr;
}

// The per-interface X-Forwarded-For headers: the tunnel's local address, sent over the
// network whose private address it is seen behind.
std::map<std::string, Json::Value> ForwardedForHeaders(const Json::Value& connections) {
  std::map<std::string, Json::Value> headers;
  if (!connections.isArray()) return headers;
  for (const Json::Value& connection : connections) {
    if (!connection.isObject() || !connection["localIp"].isString()) continue;
    const std::string local = connection["localIp"].asString();
    const Json::Value& protocol = connection["protocol"];
    if (protocol.isString() && protocol.asString() == "https") continue;
    const Json::Value& private_ip = connection["privateIp"];
    const std::string private_text = private_ip.isString() ? private_ip.asString() : std::string();
    if (local == private_text) continue;
    Json::Value header(Json::objectValue);
    header["header"] = "X-Forwarded-For";
    header["value"] = local;
    Json::Value list(Json::arrayValue);
    list.append(header);
    headers[private_text] = list;
  }
  return headers;
}

}  // namespace

// ---- Geo location.

void ServerRequest::RunGeoipLocationRequest(GeopipRequest* request) {
  RTC_LOG(LS_INFO) << "fetching geoip...";
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kGeoPath, kGeoTag, nullptr, request, GET, std::string(), NO_AUTH, false);
  helper->setTimeout(kGeoTimeoutSeconds);
  helper->connectTimeout(kGeoConnectTimeoutSeconds);
  helper->setInterfaces(request->interfaces, false);
  helper->saveAllSuccessfulResultBodies(kGeoWaitAfterFirstAnswerSeconds);
  helper->setPerRequestHeaders(ForwardedForHeaders(request->networkInfo));
  helper->exec();
  if (helper->isSuccess()) {
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  if (helper->getHttpStatus() != kLookupHttpOk) {
    PostResult(SR_GEOIP_COMPLETE, std::make_unique<JsonResultMsgData>(Json::Value()));
    ReleaseRequestHelper(helper);
    return;
  }
  Json::Value best;
  Json::Value connection_data(Json::objectValue);
  for (const RequestHelper::MultiResult& answer : helper->getAllSuccessfulResultBodies()) {
    if (answer.httpStatus != kLookupHttpOk) continue;
    Json::Value body;
    if (!ParseJson(answer.body, &body, nullptr) || !body.isObject() || !body["results"].isObject()) continue;
    const Json::Value& results = body["results"];
    for (const std::string& name : results.getMemberNames()) {
      const Json::Value& candidate = results[name];
      if (!candidate.isObject()) continue;
      if (candidate.isMember("latitude") && candidate.isMember("longitude") &&
          (best.isNull() || Location::compareAccuracy(best, candidate) > 0)) {
        best = candidate;
      }
      // A shared network's data is its host's, not its own.
      if (!answer.interfaceEntry || answer.interfaceEntry->type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT) continue;
      Json::Value& entry = connection_data[answer.interfaceEntry->address];
      if (!entry.isObject()) entry = Json::Value(Json::objectValue);
      rtc::IPAddress public_ip;
      if (body["ip"].isString() && rtc::IPFromString(body["ip"].asString(), &public_ip)) {
        entry["publicIp"] = public_ip.ToSensitiveString();
      }
      if (const Json::Value* type = NonEmptyString(candidate, "connectionType", "connection_type")) {
        entry["type"] = *type;
      }
      if (const Json::Value* isp = NonEmptyString(candidate, "isp", "isp")) entry["isp"] = *isp;
      if (const Json::Value* country = NonEmptyString(candidate, nullptr, "countryCode")) {
        entry["countryCode"] = *country;
      }
    }
  }
  PostResult(SR_GEOIP_COMPLETE, std::make_unique<JsonResultMsgData>(best));
  PostResult(SR_DYNAMIC_CONNECTION_DATA, std::make_unique<JsonResultMsgData>(connection_data));
  ReleaseRequestHelper(helper);
}

// ---- Feature flags.

void ServerRequest::RunFeatureFlagsRequest(FeatureFlagsRequest* request) {
  RTC_LOG(LS_INFO) << "pulling feature flags...";
  Json::Value body(Json::objectValue);
  RequestHelper* helper = CreateRequestHelper();
  ConfigureDirectoryRequest(helper, kFeatureFlagsPath, kFeatureFlagsTag, &body, request, POST, std::string(), NO_AUTH,
                            false);
  helper->connectTimeout(feature_flags_connect_timeout_s_.load());
  helper->exec();
  if (helper->isSuccess()) {
    RTC_LOG(LS_INFO) << "Feature flags succeeded";
    PostResult(SR_SUCCESSFUL_DIRECTORY_URL, std::make_unique<StringMessageData>("https://" + helper->getHostname()));
  }
  const int64_t status = helper->getHttpStatus();
  Json::Value flags;
  if (status == kLookupHttpOk && ParseJson(helper->getResultBody(), &flags, nullptr) && flags.isObject()) {
    PostResult(SR_FEATURE_FLAGS_RESULT, std::make_unique<JsonResultMsgData>(flags));
  } else {
    requestErrorPrint("featureflags", helper,
                      status <= 0 ? std::string("Feature flags failed")
                                  : "Feature flags failed with http status " + std::to_string(status));
    PostResult(SR_FEATURE_FLAGS_RESULT, std::make_unique<JsonResultMsgData>(Json::Value()));
  }
  ReleaseRequestHelper(helper);
}

// ---- Bypass list.

void ServerRequest::RunBypassRemoteListRequest(BypassListRequest* request) {
  // The list steers which traffic leaves the tunnel: only a certificate-checked source.
  if (!IsHttpsUrl(request->url)) {
    RTC_LOG(LS_WARNING) << "Bypass remote list URL is not an https URL, not downloading: " << request->url;
    return;
  }
  RequestHelper* helper = CreateRequestHelper();
  helper->addURL(request->url);
  helper->setInterfaces(request->interfaces, true);
  helper->setDOH(true);
  helper->setDohFallback(true);
  helper->setMode(MODE_SEQUENTIAL);
  helper->setTimeout(kBypassListTimeoutSeconds);
  helper->perRequestTimeout(kBypassListPerRequestSeconds);
  helper->setTag(kBypassListTag);
  helper->exec();
  const int64_t status = helper->getHttpStatus();
  if (helper->isSuccess() && status == kLookupHttpOk) {
    Json::Value list;
    std::string errors;
    if (ParseJson(helper->getResultBody(), &list, &errors) && list.isObject()) {
      list["url"] = request->url;
      PostResult(SR_REMOTE_BYPASS_LIST, std::make_unique<JsonResultMsgData>(list));
    } else {
      RTC_LOG(LS_WARNING) << "Failed to parse bypass remote list " << errors;
    }
  } else {
    RTC_LOG(LS_WARNING) << "Failed to download bypass remote list, " << helper->getError() << " ("
                        << static_cast<int>(helper->getErrorCode()) << "), http = " << status;
  }
  ReleaseRequestHelper(helper);
}

// ---- Request messages.

void ServerRequest::OnGeoipRequestMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<GeopipRequest*>(msg->pdata)) RunGeoipLocationRequest(record);
}

void ServerRequest::OnFeatureFlagsMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<FeatureFlagsRequest*>(msg->pdata)) RunFeatureFlagsRequest(record);
}

void ServerRequest::OnBypassListMessage(rtc::Message* msg) {
  if (auto* record = dynamic_cast<BypassListRequest*>(msg->pdata)) RunBypassRemoteListRequest(record);
}

}  // namespace brevanto
