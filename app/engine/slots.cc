// The engine's signal slots for what its components find out on their own: the user's
// location, captive portals, the end of a statistics upload, forced notices, request
// activity, finished event logs and the local proxy's watch-list hits. The speed tester's
// and the log report's results have their slots beside their messages
// (engine/speedtest_messages.cc, engine/log_reports.cc).

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/connect/auto_connect.h"
#include "app/connect/location.h"
#include "app/engine/brevanto.h"
#include "app/hostbridge/notices.h"
#include "app/hostbridge/paths.h"
#include "app/service/server_request.h"
#include "base/message_ids.h"
#include "base/process_paths.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

// The service client drops its shared connections once requests pause this long.
constexpr int32_t kConnectionHandlesIdleMs = 60000;
constexpr char kDirectoryLocationSource[] = "directory";
constexpr char kGeoipLocationSource[] = "geoip";

// The texts of `list` (an array of network names); anything else in it is skipped.
std::vector<std::string> NetworkNames(const Json::Value& list) {
  std::vector<std::string> names;
  if (!list.isArray()) return names;
  for (const Json::Value& name : list) {
    if (name.isString()) names.push_back(name.asString());
  }
  return names;
}

}  // namespace

void Brevanto::OnCompleteEventLogs(const JsonEventLogger::CompleteLogs&) {
  cleanupOldLogs(getTemporaryDataPath(), "summary", "txt", eventLogRetentionDays());
}

void Brevanto::OnLPDomainWatchlistHit(std::string domain) {
  if (api) api->ReportLPDomainWatchlistHit(domain);
}

void Brevanto::OnDirectoryLocation(Json::Value location) {
  if (GetUserState() > LOGGED_IN || !Location::Instance) return;
  // A new directory answer starts a new connection: its requests carry a new UUID.
  if (transportChannel) {
    transportChannel->UpdateConnectionUUID();
    if (serverRequest) serverRequest->SetRequestUUID(transportChannel->GetConnectionUUID());
  }
  Location::Instance->setSecondaryLocation(location, kDirectoryLocationSource);
}

void Brevanto::OnGeoipComplete(Json::Value result) {
  RTC_LOG(LS_INFO) << "OnGeoipComplete";
  if (Location::Instance) Location::Instance->setGeoipLocation(result, kGeoipLocationSource);
  if (autoConnect) autoConnect->locationUpdated();
}

void Brevanto::OnDynamicConnectionDataComplete(Json::Value data) {
  RTC_LOG(LS_INFO) << "OnDynamicConnectionDataComplete";
  if (BrevantoNetworkManager* manager = transportChannel ? transportChannel->GetNetworkManager() : nullptr) {
    manager->SetDynamicConnectionData(data);
  }
}

// Networks named "errored" keep what the earlier results said of them; networks no longer
// named are forgotten.
void Brevanto::OnCaptivityResults(Json::Value results) {
  std::vector<std::string> captive;
  if (results.isObject()) {
    std::set<std::string> named;
    for (const std::string& name : NetworkNames(results["captive"])) {
      captiveNetworks[name] = true;
      named.insert(name);
    }
    for (const std::string& name : NetworkNames(results["not_captive"])) {
      captiveNetworks[name] = false;
      named.insert(name);
    }
    for (const std::string& name : NetworkNames(results["errored"])) named.insert(name);
    for (auto it = captiveNetworks.begin(); it != captiveNetworks.end();) {
      it = named.count(it->first) ? std::next(it) : captiveNetworks.erase(it);
    }
    for (const auto& [name, is_captive] : captiveNetworks) {
      if (is_captive) captive.push_back(name);
    }
  } else {
    captiveNetworks.clear();
    captive = NetworkNames(results);
  }

  // The sign-in ends once no network, or not the one being signed in to, is captive.
  bool end_sign_in = captive.empty();
  if (!end_sign_in) {
    const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
    if (proxy && proxy->getMode() == proxyproto::PROXY_CAPTIVE) {
      const std::string current = proxy->getCurrentCaptiveInterface();
      end_sign_in = !current.empty() && std::find(captive.begin(), captive.end(), current) == captive.end();
    }
  }
  if (end_sign_in) {
    PostToMainImpl(RTC_FROM_HERE, nullptr, MSG_SET_CPLOGIN_DISABLE, nullptr, 0);
    clearCaptivePortalNotifications();
  }

  if (!api) return;
  Json::Value list(Json::arrayValue);
  for (const std::string& name : captive) {
    if (transportChannel) transportChannel->UpdateCaptivePortalStats(name, true, false);
    list.append(name);
  }
  api->ReportCaptiveNetworks(std::move(list));
}

void Brevanto::OnForcedNag(std::string text) {
  pendingNag = std::move(text);
  resendNagMessages();
}

void Brevanto::OnServerRequestActive() { RepostAfter(MSG_CLEAR_CONNECTION_HANDLES, kConnectionHandlesIdleMs); }

void Brevanto::OnUserLocation(Json::Value location) {
  if (api) api->UpdateUserLocation(std::move(location));
}

void Brevanto::OnGeoipLocationRequest() {
  // A local-only sign-in asks the service nothing.
  if (localOnlyLogin) {
    OnGeoipComplete(Json::Value());
    return;
  }
  if (!mainThread) return;
  mainThread->PostTask(
      [this] {
        if (!transportChannel || !serverRequest) return;
        Json::Value connections(Json::arrayValue);
        transportChannel->GetTunnelConnectionsJson(connections);
        serverRequest->RequestGeoipLocation(connections);
      },
      webrtc::Location("OnGeoipLocationRequest", __FILE__, __LINE__));
}

}  // namespace brevanto
