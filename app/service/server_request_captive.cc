// The captive-portal check: which networks worth checking (those that do not carry the
// tunnel, neither cellular nor shared) answer a plain-HTTP probe with the expected 204. The
// check runs on a thread of its own, "captiveRequest", made on demand and stopped once its
// result has been delivered and nothing is queued on it.

#include <set>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

using Networks = std::vector<RequestHelper::InterfaceEntry>;

constexpr char kCaptiveThreadName[] = "captiveRequest";
constexpr char kCaptiveTag[] = "Captivity Check";
constexpr char kProbePath[] = "/generate_204";
constexpr int64_t kProbeStatus = 204;
constexpr int64_t kProbeTimeoutSeconds = 20;
constexpr int32_t kRetryDelayMs = 5000;

struct CaptivityKeys {
  static constexpr const char* kCaptive = "captive";
  static constexpr const char* kNotCaptive = "not_captive";
  static constexpr const char* kErrored = "errored";
  // Members of a tunnel connection.
  static constexpr const char* kGuid = "guid";
  static constexpr const char* kConnected = "cnnct";
};

// Whether a connection of the tunnel over the network named `name` is up.
bool CarriesTheTunnel(const Json::Value& tunnel_connections, const std::string& name) {
  if (!tunnel_connections.isArray()) return false;
  for (const Json::Value& connection : tunnel_connections) {
    if (!connection.isObject()) continue;
    const Json::Value& guid = connection[CaptivityKeys::kGuid];
    const Json::Value& up = connection[CaptivityKeys::kConnected];
    if (guid.isString() && guid.asString() == name && up.isBool() && up.asBool()) return true;
  }
  return false;
}

}  // namespace

bool ServerRequest::OngoingCaptivityCheck() const {
  rtc::CritScope lock(&captive_lock_);
  return captive_check_ongoing_;
}

void ServerRequest::SetOngoingCaptivityCheck(bool ongoing) {
  rtc::CritScope lock(&captive_lock_);
  captive_check_ongoing_ = ongoing;
}

void ServerRequest::CheckForCaptivePortal(BrevantoTransportChannel* channel, const std::string& network_name) {
  Json::Value tunnel_connections(Json::arrayValue);
  if (channel) channel->GetTunnelConnectionsJson(tunnel_connections);
  CheckForCaptivePortalAmong(tunnel_connections, network_name);
}

void ServerRequest::CheckForCaptivePortalAmong(const Json::Value& tunnel_connections,
                                               const std::string& network_name) {
  Networks candidates;
  for (const RequestHelper::InterfaceEntry& network : RequestNetworks()) {
    // A network that carries the tunnel is not held by a portal; cellular and shared networks
    // are not checked.
    if (CarriesTheTunnel(tunnel_connections, network.name)) continue;
    if (network.type == rtc::ADAPTER_TYPE_CELLULAR || network.type == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT) continue;
    if (!network_name.empty() && network.name != network_name) continue;
    candidates.push_back(network);
  }
  if (candidates.empty()) {
    ReportNoCaptiveNetworksResult();
    return;
  }
  if (stopping_.load()) return;
  // The running check reports; none is queued behind it.
  if (OngoingCaptivityCheck()) return;
  CreateRequestThread(captive_thread_, kCaptiveThreadName);
  captive_thread_->Clear(this, SR_CAPTIVE_PORTAL_CHECK);
  PostToThread(captive_thread_.get(), SR_CAPTIVE_PORTAL_CHECK, new CaptivePortalRequest(candidates), 0);
  RaiseRequestActive();
}

void ServerRequest::ReportNoCaptiveNetworksResult() {
  RTC_LOG(LS_INFO) << "Reporting no captive networks";
  PostToMain(SR_CAPTIVITY_RESULTS, std::make_unique<JsonResultMsgData>(Json::Value(Json::arrayValue)), 0);
}

void ServerRequest::RunCaptivePortalCheckRequest(CaptivePortalRequest* request) {
  SetOngoingCaptivityCheck(true);
  if (rtc::Thread* current = rtc::Thread::Current()) current->Clear(this, SR_CAPTIVE_PORTAL_CHECK);
  RTC_LOG(LS_INFO) << "checking for captivity...";

  RequestHelper* helper = CreateRequestHelper();
  helper->setTag(kCaptiveTag);
  helper->setInterfaces(request->interfaces, false);
  // Every network's answer counts, not only the first one.
  helper->saveAllSuccessfulResultBodies(0);
  helper->setTimeout(kProbeTimeoutSeconds);
  helper->addURL("http://" + ServiceClientSettings::Load().captive_probe_host + kProbePath);
  helper->setExpectedHttpCodes({kProbeStatus});
  helper->exec();
  if (helper->wasCanceled() || stopping_.load()) {
    SetOngoingCaptivityCheck(false);
    RTC_LOG(LS_INFO) << "Captivity check canceled";
    ReleaseRequestHelper(helper);
    return;
  }

  Json::Value result(Json::objectValue);
  result[CaptivityKeys::kCaptive] = Json::Value(Json::arrayValue);
  result[CaptivityKeys::kNotCaptive] = Json::Value(Json::arrayValue);
  result[CaptivityKeys::kErrored] = Json::Value(Json::arrayValue);
  // A network counts once, by its first answer.
  std::set<std::string> answered;
  for (const RequestHelper::MultiResult& answer : helper->getAllSuccessfulResultBodies()) {
    if (!answer.interfaceEntry) continue;
    const std::string& name = answer.interfaceEntry->name;
    if (!answered.insert(name).second) continue;
    if (answer.httpStatus == kProbeStatus) {
      RTC_LOG(LS_INFO) << "Interface " << name << " is not captive";
      result[CaptivityKeys::kNotCaptive].append(name);
    } else {
      RTC_LOG(LS_INFO) << "Interface " << name << " is captive";
      result[CaptivityKeys::kCaptive].append(name);
    }
  }
  std::set<std::string> errored;
  for (const RequestHelper::InterfaceEntry& network : request->interfaces) {
    if (answered.count(network.name) != 0 || !errored.insert(network.name).second) continue;
    RTC_LOG(LS_INFO) << "Interface " << network.name << " had a non-http error during captive check";
    result[CaptivityKeys::kErrored].append(network.name);
  }
  ReleaseRequestHelper(helper);

  if (request->retried || !answered.empty()) {
    SetOngoingCaptivityCheck(false);
    PostResult(SR_CAPTIVITY_RESULTS, std::make_unique<JsonResultMsgData>(result));
    return;
  }
  // Nothing answered at all: once more a little later; the flag stays set meanwhile, so that
  // no other check is queued.
  RTC_LOG(LS_INFO) << "No captive portal results, retrying...";
  rtc::Thread* current = rtc::Thread::Current();
  current->Clear(this, SR_CAPTIVE_PORTAL_CHECK);
  auto* retry = new CaptivePortalRequest(request->interfaces);
  retry->retried = true;
  PostToThread(current, SR_CAPTIVE_PORTAL_CHECK, retry, kRetryDelayMs);
}

void ServerRequest::StopCaptivePortalThread() {
  if (!captive_thread_) return;
  if (stopping_.load()) {
    captive_thread_->Clear(this);
  } else if (!captive_thread_->empty()) {
    // A retry waits, or a new check was posted: the thread is still needed.
    return;
  }
  RTC_LOG(LS_INFO) << "Stopping captive portal request thread";
  // Stop lets the reset run first, so that the thread drops its kept connections.
  captive_thread_->Post(RTC_FROM_HERE, this, SR_RESET_CONNECTION_HANDLES);
  captive_thread_->Stop();
  captive_thread_.reset();
  SetOngoingCaptivityCheck(false);
}

}  // namespace brevanto
